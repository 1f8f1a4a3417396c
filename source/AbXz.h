// xz data over liblzma's .xz decoder: zip method 95 and .xz files.
#pragma once

#include "Classes.h"

#include <cstdint>

// The largest dictionary an xz stream may ask for; a larger one is refused
// with EAbXzError before it is allocated.
constexpr std::uint64_t XzMaxDictionary = std::uint64_t{1} << 30;

// Zip method 95: one .xz stream. Its output must be exactly uncompressedSize
// bytes: EAbZipBadSize when it ends before or would run past that size (and
// nothing beyond the size is written). Damaged or cut data raise EAbXzError.
void XzDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize);

// A .xz file from Source's position: stream after stream, with the padding
// xz allows between them, to the end of Source.
void DecompressXz(TStream& Source, TStream& Dest);

// Whether bytes start an .xz stream (6 bytes of magic).
bool StartsXzStream(const std::uint8_t* bytes, std::size_t count);
