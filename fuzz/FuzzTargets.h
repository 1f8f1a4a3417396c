// The fuzz targets, callable by libFuzzer and by the regression tests.
#pragma once

#include <cstddef>
#include <cstdint>

using TFuzzFunction = int (*)(const std::uint8_t* data, std::size_t size);

struct TFuzzTarget {
    const char* Name;
    TFuzzFunction Run;
};

int FuzzInflate(const std::uint8_t* data, std::size_t size);
int FuzzZip(const std::uint8_t* data, std::size_t size);
int FuzzDetect(const std::uint8_t* data, std::size_t size);
int FuzzDecrypt(const std::uint8_t* data, std::size_t size);

inline constexpr TFuzzTarget kFuzzTargets[] = {
    {"inflate", FuzzInflate},
    {"zip", FuzzZip},
    {"detect", FuzzDetect},
    {"decrypt", FuzzDecrypt},
};
