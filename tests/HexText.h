// Bytes as lowercase hex, the way test vectors are written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

inline std::string HexText(std::span<const std::uint8_t> bytes)
{
    std::string hex;
    for (const std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}
