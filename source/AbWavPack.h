// WavPack decoding over libwavpack: zip method 97.
#pragma once

#include "Classes.h"

#include <cstdint>

// Decodes the WavPack file in `input` into `out`: the packed file's RIFF
// header and trailer (when the WavPack file carries them) around the samples,
// each sample little-endian in its stored width, 8-bit ones unsigned. So a
// WavPack file made from a WAV file gives back that WAV file byte for byte.
//
// A file the library cannot open raises Exception "WavPack decompression
// failed: " + the library's message. Damage found while unpacking raises
// nothing; the output then fails the caller's CRC check. More output than
// `uncompressedSize` (negative: no limit) is damage too and raises the same
// Exception, naming the size.
void WavPackDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize);
