// CRC-32 throughput: ours against zlib's crc32 on the same 64 MiB buffer,
// plus our kernels one by one (the portable one is what a CPU without
// carry-less multiply gets).
#include "AbCrc32Kernels.h"
#include "AbUtils.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

const std::vector<std::uint8_t>& Buffer()
{
    // Built once on first use from seed 42: 64 MiB shared by every benchmark, so each one measures
    // the same bytes.
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(64u << 20);
        std::mt19937_64 random(42);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    return data;
}

void BM_Crc32_Velocarta(benchmark::State& state)
{
    const auto& data = Buffer();
    for (auto _ : state) {
        // Ours starts from 0xFFFFFFFF, while zlib's crc32 is given 0. The values are only timed
        // and never compared.
        std::uint32_t crc = 0xFFFFFFFF;
        Crc32Update(crc, data.data(), static_cast<std::int64_t>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_Crc32_Zlib(benchmark::State& state)
{
    const auto& data = Buffer();
    for (auto _ : state) {
        uLong crc = crc32(0L, data.data(), static_cast<uInt>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_Crc32_VelocartaKernel(benchmark::State& state, TAbCrc32Kernel kernel)
{
    // An unavailable kernel is reported as an error row instead of a timing.
    if (!AbCrc32KernelAvailable(kernel)) {
        state.SkipWithError("this CPU lacks the kernel");
        return;
    }
    const auto& data = Buffer();
    for (auto _ : state) {
        std::uint32_t crc = AbCrc32UpdateWith(kernel, 0xFFFFFFFF, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

} // namespace

BENCHMARK(BM_Crc32_Velocarta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32_Zlib)->Unit(benchmark::kMillisecond);
// Each capture registers one benchmark, named with its suffix, that passes the kernel as the extra
// argument.
BENCHMARK_CAPTURE(BM_Crc32_VelocartaKernel, Portable, ckPortable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32_VelocartaKernel, Pclmul, ckPclmul)->Unit(benchmark::kMillisecond);
