// The kernels behind Crc32Update. Internal to the archive layer: exposed so
// that tests and benchmarks can run each kernel this CPU has, not only the
// one Crc32Update picks.
#pragma once

#include <cstddef>
#include <cstdint>

enum TAbCrc32Kernel {
    ckPortable, // slicing-by-16 over constant tables; any CPU
    ckPclmul,   // 128-bit carry-less multiply folding (x86 PCLMULQDQ)
    ckVpclmul,  // 512-bit carry-less multiply folding (x86 AVX-512 + VPCLMULQDQ)
};

// Whether this CPU (and its operating system) can run the kernel.
bool AbCrc32KernelAvailable(TAbCrc32Kernel kernel);

// The kernel Crc32Update uses here: the widest one available.
TAbCrc32Kernel AbCrc32ActiveKernel();

// Same contract as Crc32Update with the register passed by value; an
// unavailable kernel falls back to ckPortable.
std::uint32_t AbCrc32UpdateWith(TAbCrc32Kernel kernel, std::uint32_t crc, const void* buffer, std::size_t count);
