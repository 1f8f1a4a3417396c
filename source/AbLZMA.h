// LZMA decoding over liblzma's raw LZMA1 decoder: zip method 14.
#pragma once

#include "Classes.h"

#include <cstdint>
#include <string>

// Results of the decoder, numbered as the LZMA SDK numbers them; every
// non-zero one ends the item with EAbLZMAException.
enum : int {
    LzmaResultOK = 0,
    LzmaErrorData = 1,
    LzmaErrorMem = 2,
    LzmaErrorCrc = 3,
    LzmaErrorUnsupported = 4,
    LzmaErrorParam = 5,
    LzmaErrorInputEof = 6,
    LzmaErrorOutputEof = 7,
    LzmaErrorRead = 8,
    LzmaErrorWrite = 9,
    LzmaErrorProgress = 10,
    LzmaErrorFail = 11,
    LzmaErrorThread = 12,
    LzmaErrorArchive = 16,
    LzmaErrorNoArchive = 17,
};

// The uncompressed size that means "not known: the stream ends with its end
// marker".
constexpr std::int64_t LzmaUnknownSize = -1;

// The message of EAbLZMAException for a result.
std::string LzmaErrorText(int result);
// liblzma's lzma_ret onto the results above; codes liblzma never returns from
// a raw decoder, and codes this build does not know, count as failures.
int LzmaResultFromLiblzma(int lzmaRet);

// Decodes a raw LZMA stream from `input` into `out`. `properties` are the
// stream's property bytes (lc/lp/pb, then the 32-bit dictionary size). With a
// known `uncompressedSize` decoding stops there and whatever input follows is
// ignored; with LzmaUnknownSize it stops at the end marker. Input that ends
// early is not an error here: the short output fails the caller's CRC check.
void LzmaDecodeStream(const std::uint8_t* properties, int propertiesSize, TStream& input,
                      std::int64_t uncompressedSize, TStream& out);

// Zip method 14: a 2-byte version (ignored), a 2-byte properties size n, n
// property bytes, then the raw stream.
void LzmaDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize);
