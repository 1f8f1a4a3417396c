// Bit input of the Deflate decoder: the source read in 16 KiB blocks and
// handed out bit by bit, first bit in bit 0.
#pragma once

#include "AbDfBase.h"
#include "Classes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct TAbDfDecodeLoop;

class TAbDfInBitStream {
public:
    // The progress handler is kept only when aStreamSize > 0.
    TAbDfInBitStream(TStream* aStream, TAbProgressStep aOnProgress, std::int64_t aStreamSize);
    // Moves the source back as RestoreSourcePosition does; a failing seek is
    // ignored here, so callers that care call it first.
    ~TAbDfInBitStream();
    TAbDfInBitStream(const TAbDfInBitStream&) = delete;
    TAbDfInBitStream& operator=(const TAbDfInBitStream&) = delete;

    bool ReadBit();
    // 1 to 16 bits.
    std::uint32_t ReadBits(int aCount);
    // 0 to 32 bits without consuming them; input past the end reads as 0.
    std::uint32_t PeekBits(int aCount);
    // 1 to 32 bits, no more than the last peek covered.
    void DiscardBits(int aCount);
    void AlignToByte();
    // Whole bytes, only on a byte boundary.
    void ReadBuffer(void* aBuffer, std::size_t aCount);

    std::uint64_t BitBuffer() const { return FBitBuffer & ((std::uint64_t{1} << FBitsLeft) - 1); }
    int BitsLeft() const { return static_cast<int>(FBitsLeft); }

    // Sets the source's position to the first byte not even partly consumed.
    void RestoreSourcePosition();
    // The zero bytes that complete the last word are not input: a stream
    // whose last block ended in them was cut short, even though the zeros
    // happened to decode.
    void CheckEndWithinInput() const;

    static constexpr std::size_t kBufferSize = 16384;

private:
    friend struct TAbDfDecodeLoop;

    // Moves the unread bytes to the buffer start and reads the rest of the
    // buffer; returns the bytes read.
    std::size_t FillBuffer();
    // Loads whole bytes until at least 56 bits are held or the input,
    // including its padding, is used up.
    void LoadBytes();
    [[noreturn]] static void NoMoreData(const char* aOperation);

    std::unique_ptr<std::uint8_t[]> FBuffer;
    const std::uint8_t* FBufPos;
    const std::uint8_t* FBufEnd;
    // Bits at and above FBitsLeft are 0 or the input's next bits: the fast
    // refill loads whole words ahead of what it counts.
    std::uint64_t FBitBuffer = 0;
    unsigned FBitsLeft = 0;
    std::int64_t FByteCount = 0;
    // The source seen as 32-bit words: its last word is completed with zero
    // bytes, counted here as they are taken.
    std::int64_t FFakeCount = 0;
    int FPadLeft = -1; // padding bytes not yet taken; -1 until the end is met
    TAbProgressStep FOnProgress;
    int FPeekCount = 0;
    TStream* FStream;
    std::int64_t FStreamSize;
    std::int64_t FStartPosition;
    std::int64_t FBufferOffset = 0; // input offset of FBuffer[0]
    std::int64_t FWordOrigin = 0;   // input offset where whole words start
    bool FAtEnd = false;            // the source returned nothing
    bool FRestored = false;
};
