// Zstandard data over libzstd: zip method 93 and .zst files.
#pragma once

#include "Classes.h"

#include <cstdint>

// The largest window a frame may ask for: 2^30 bytes. A frame asking for
// more is refused with EAbZstdError before anything is allocated for it.
constexpr unsigned ZstdMaxWindowLog = 30;

// Zip method 93: Zstandard frames to the end of the item's data. The output
// must be exactly uncompressedSize bytes: EAbZipBadSize when it ends before
// or would run past that size (nothing beyond it is written). Damaged or cut
// data raise EAbZstdError.
void ZstdDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize);

// A .zst file from Source's position: frame after frame (skippable frames
// skipped) to the end of Source.
void DecompressZstd(TStream& Source, TStream& Dest);

// Whether bytes start a Zstandard frame or a skippable frame.
bool StartsZstdFrame(const std::uint8_t* bytes, std::size_t count);
