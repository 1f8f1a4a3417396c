// The byte source and the carry-less range decoder under the PPMd model.
#pragma once

#include "Classes.h"

#include <cstddef>
#include <cstdint>

// Hands out the item's bytes one at a time from a 4,098-byte buffer. Running
// out of input raises EAbReadError: a PPMd stream announces its own end, so
// any read beyond the item means the data were cut short.
class PpmdByteReader {
public:
    static constexpr std::size_t kBufferSize = 4098;

    explicit PpmdByteReader(TStream& input) : FInput(input) {}
    PpmdByteReader(const PpmdByteReader&) = delete;
    PpmdByteReader& operator=(const PpmdByteReader&) = delete;

    std::uint8_t ReadByte()
    {
        if (FPosition == FCount)
            Refill();
        return FBuffer[FPosition++];
    }

private:
    void Refill();

    TStream& FInput;
    std::size_t FPosition = 0;
    std::size_t FCount = 0;
    std::uint8_t FBuffer[kBufferSize];
};

// Dmitry Subbotin's carry-less range coder as PPMd variant I uses it: the
// range is renormalised byte by byte whenever the top byte of low is settled,
// or, when the range has shrunk below 2^15, by cutting the range so that it
// becomes settled.
class PpmdRangeDecoder {
public:
    static constexpr std::uint32_t kTop = 1u << 24;
    static constexpr std::uint32_t kBot = 1u << 15;

    // Copyable so that a decoding loop can work on a copy held in registers.
    explicit PpmdRangeDecoder(PpmdByteReader& reader) : FReader(&reader) {}

    // Code starts as the first four bytes, big-endian.
    void Init()
    {
        FLow = 0;
        FRange = 0xFFFFFFFF;
        FCode = 0;
        for (int i = 0; i < 4; ++i)
            FCode = (FCode << 8) | FReader->ReadByte();
    }

    // Scales the range to `total`; false when nothing is left of it, which no
    // encoder could have produced (the caller then treats the data as
    // damaged).
    bool Scale(std::uint32_t total)
    {
        FRange /= total;
        return FRange != 0;
    }

    // Whether the code lies in the first `size` parts of the scaled range: a
    // multiply where the threshold would need a second division.
    bool IsBelow(std::uint32_t size) const { return FCode < std::uint64_t{FRange} * size; }

    // Where the code lies in the scaled range; false when beyond `total`.
    bool GetThreshold(std::uint32_t total, std::uint32_t& count) const
    {
        count = FCode / FRange;
        return count < total;
    }

    // Removes the sub-range [start, start + size) of the scaled range.
    void Decode(std::uint32_t start, std::uint32_t size)
    {
        start *= FRange;
        FLow += start;
        FCode -= start;
        FRange *= size;
        Normalize();
    }

    // A binary decision with `size0` out of 2^`totalBits` for the 0 side.
    unsigned DecodeBit(std::uint32_t size0, unsigned totalBits)
    {
        FRange >>= totalBits;
        // Normalised, the range keeps at least 2^15: no overflow, no zero.
        if (FCode < FRange * size0) {
            FRange *= size0;
            Normalize();
            return 0;
        }
        Decode(size0, (1u << totalBits) - size0);
        return 1;
    }

private:
    void Normalize()
    {
        while ((FLow ^ (FLow + FRange)) < kTop || (FRange < kBot && ((FRange = (0 - FLow) & (kBot - 1)), true))) {
            FCode = (FCode << 8) | FReader->ReadByte();
            FRange <<= 8;
            FLow <<= 8;
        }
    }

    PpmdByteReader* FReader;
    std::uint32_t FLow = 0;
    std::uint32_t FRange = 0;
    // Kept relative to low, so that the threshold is a plain division.
    std::uint32_t FCode = 0;
};
