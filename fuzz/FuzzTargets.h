// The fuzz targets, callable by libFuzzer and by the regression tests.
#pragma once

#include <cstddef>
#include <cstdint>

using TFuzzFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Pairs a target's name with its entry function, so callers can pick a target by name.
struct TFuzzTarget {
    const char* Name;
    TFuzzFunction Run;
};

// Each target takes the raw fuzz input and returns libFuzzer's int result. FuzzEntry forwards the
// result of the target it is built for.
int FuzzInflate(const std::uint8_t* data, std::size_t size);
int FuzzZip(const std::uint8_t* data, std::size_t size);
int FuzzDetect(const std::uint8_t* data, std::size_t size);
int FuzzDecrypt(const std::uint8_t* data, std::size_t size);
int FuzzShrink(const std::uint8_t* data, std::size_t size);
int FuzzReduce(const std::uint8_t* data, std::size_t size);
int FuzzImplode(const std::uint8_t* data, std::size_t size);
int FuzzPpmd(const std::uint8_t* data, std::size_t size);
int FuzzTar(const std::uint8_t* data, std::size_t size);
int FuzzGzip(const std::uint8_t* data, std::size_t size);
int FuzzBzip2(const std::uint8_t* data, std::size_t size);
int FuzzBzip2Blocks(const std::uint8_t* data, std::size_t size);
int FuzzVMStream(const std::uint8_t* data, std::size_t size);
int FuzzXz(const std::uint8_t* data, std::size_t size);
int FuzzZstd(const std::uint8_t* data, std::size_t size);
int FuzzXzZstdItem(const std::uint8_t* data, std::size_t size);
int FuzzAes(const std::uint8_t* data, std::size_t size);

// As an inline constexpr variable, this table has one definition across all translation units. It
// lists all 17 declared targets, each under a distinct name, so a lookup by Name finds at most
// one.
inline constexpr TFuzzTarget kFuzzTargets[] = {
    {"inflate", FuzzInflate},
    {"zip", FuzzZip},
    {"detect", FuzzDetect},
    {"decrypt", FuzzDecrypt},
    {"shrink", FuzzShrink},
    {"reduce", FuzzReduce},
    {"implode", FuzzImplode},
    {"ppmd", FuzzPpmd},
    {"tar", FuzzTar},
    {"gzip", FuzzGzip},
    {"bzip2", FuzzBzip2},
    {"bzip2blocks", FuzzBzip2Blocks},
    {"vmstream", FuzzVMStream},
    {"xz", FuzzXz},
    {"zstd", FuzzZstd},
    {"xzzstditem", FuzzXzZstdItem},
    {"aes", FuzzAes},
};
