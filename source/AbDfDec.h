// Inflate: decodes one Deflate (RFC 1951) or Deflate64 stream.
#pragma once

#include "AbDfBase.h"
#include "Classes.h"

#include <cstdint>

// Decodes from aSource's position into aDest's position and returns the
// CRC-32 (or, with dfoUseAdler32, the Adler-32) of all bytes produced; 0
// after a run stopped by PartialSize or by EAbAbortProgress from the progress
// handler. aHelper (may be null) gives the options and receives NormalSize
// and CompressedSize. Afterwards aSource stands on the first byte after the
// deflate data. Corrupt input raises EAbInflateError; what was decoded
// before it has been written.
std::int32_t Inflate(TStream* aSource, TStream* aDest, TAbDeflateHelper* aHelper);
