// PPMd variant I (revision 1) decoding: zip method 98.
#pragma once

#include "Classes.h"

#include <cstdint>

// Decodes the item in `input`: a 16-bit parameter word (bits 0-3 model order
// - 1, bits 4-11 model memory in MiB - 1, bits 12-15 restoration method),
// then the range-coded data up to its end marker.
//
// An order of 1 or a restoration method other than restart (0) or cut-off (1)
// raises EAbZipInvalidMethod. Input that ends before the end marker raises
// EAbReadError, and so does output beyond `uncompressedSize` (negative: no
// limit). Damaged data end the output early; the caller's CRC check fails.
void PpmdDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize);
