/*
 * Turns a byte stream into the bit source of a Deflate decoder, least significant bit first.
 * FillBuffer reads the source in kBufferSize blocks, LoadBytes moves bytes from the block into a
 * 64-bit bit buffer, and the read, peek and discard calls take bits from its low end, while
 * ReadBuffer copies aligned bytes straight from the block. Past the end of the input, the last
 * 32-bit word counted from FWordOrigin is completed with zero bytes, which FPadLeft and FFakeCount
 * track. RestoreSourcePosition runs once and seeks the source back to the first byte the decoder
 * did not consume.
 */
#include "AbDfStrm.h"

#include "AbExcept.h"

#include <algorithm>
#include <cstring>

TAbDfInBitStream::TAbDfInBitStream(TStream* aStream, TAbProgressStep aOnProgress, std::int64_t aStreamSize)
    : FStream(aStream), FStreamSize(aStreamSize)
{
    if (!aStream)
        throw EAssertionFailed("TAbDfInBitStream.Create: Cannot create a bit stream wrapping a nil stream");
    // Keeping the handler only for a positive size keeps FillBuffer's division by 2 * FStreamSize
    // away from zero.
    if (aStreamSize > 0)
        FOnProgress = std::move(aOnProgress);
    FStartPosition = aStream->Position();
    FBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    // The block starts empty, so the first load calls FillBuffer.
    FBufPos = FBufEnd = FBuffer.get();
}

TAbDfInBitStream::~TAbDfInBitStream()
{
    // A throwing destructor would end the program, so a failed seek is dropped here.
    try {
        RestoreSourcePosition();
    } catch (...) {
    }
}

void TAbDfInBitStream::RestoreSourcePosition()
{
    if (FRestored)
        return;
    FRestored = true;
    // This counts the bytes taken from the block, less the whole bytes still held in the bit
    // buffer. Padding bytes sit in FBitsLeft without being input, so FFakeCount adds them back.
    // With 10 bytes taken and 20 bits left, 10 - 2 = 8: the half-used eighth byte counts as
    // consumed.
    const std::int64_t consumed = FBufferOffset + (FBufPos - FBuffer.get()) + FFakeCount - FBitsLeft / 8;
    FStream->SetPosition(FStartPosition + consumed);
}

// With two padding bytes loaded, 16 or more bits left means none of them was read, and 15 means
// one was.
void TAbDfInBitStream::CheckEndWithinInput() const
{
    // The padding bytes are the last ones loaded, so any of their bits
    // consumed means FBitsLeft fell below them.
    if (FBitsLeft < 8 * static_cast<std::uint64_t>(FFakeCount))
        NoMoreData("DiscardBits");
}

void TAbDfInBitStream::NoMoreData(const char* aOperation)
{
    throw EAbInternalInflateError(std::string("no more compressed data in stream [TAbDfInBitStream.") + aOperation + "]");
}

std::size_t TAbDfInBitStream::FillBuffer()
{
    const std::size_t unread = static_cast<std::size_t>(FBufEnd - FBufPos);
    // FBufferOffset moves by the bytes taken before the block is shifted, so it stays the input
    // offset of FBuffer[0].
    FBufferOffset += FBufPos - FBuffer.get();
    std::memmove(FBuffer.get(), FBufPos, unread);
    FBufPos = FBuffer.get();
    FBufEnd = FBuffer.get() + unread;
    if (FAtEnd)
        return 0;
    const std::size_t got = FStream->Read(FBuffer.get() + unread, kBufferSize - unread);
    FBufEnd += got;
    if (got == 0) {
        FAtEnd = true;
        return 0;
    }
    if (FOnProgress) {
        FByteCount += static_cast<std::int64_t>(got);
        // This is the percent of FStreamSize read, rounded to nearest: 16384 of 40000 bytes gives
        // 3316800 / 80000 = 41.
        FOnProgress(static_cast<int>((FByteCount * 200 + FStreamSize) / (2 * FStreamSize)));
    }
    return got;
}

void TAbDfInBitStream::LoadBytes()
{
    // At most 63 bits: the fast loop's refill counts on it.
    while (FBitsLeft <= 55) {
        if (FBufPos < FBufEnd) {
            // FBitsLeft is at most 55 here, so the shift stays inside 64 bits and the total stays
            // at most 63.
            FBitBuffer |= std::uint64_t{*FBufPos++} << FBitsLeft;
            FBitsLeft += 8;
            continue;
        }
        if (!FAtEnd) {
            FillBuffer();
            continue;
        }
        if (FPadLeft < 0) {
            const std::int64_t end = FBufferOffset + (FBufEnd - FBuffer.get());
            // Padding completes the last 4-byte word counted from FWordOrigin: input ending at
            // offset 10 with origin 0 gets 2 zero bytes, and input ending at 12 gets none.
            FPadLeft = static_cast<int>((4 - (end - FWordOrigin) % 4) % 4);
        }
        // LoadBytes can return holding fewer bits than asked, so every caller checks FBitsLeft
        // itself.
        if (FPadLeft == 0)
            return;
        // A zero byte: the bits above FBitsLeft are already 0 past the end.
        --FPadLeft;
        ++FFakeCount;
        FBitsLeft += 8;
    }
}

bool TAbDfInBitStream::ReadBit()
{
    if (FBitsLeft < 1) {
        LoadBytes();
        if (FBitsLeft < 1)
            NoMoreData("ReadBit");
    }
    const bool bit = FBitBuffer & 1;
    FBitBuffer >>= 1;
    --FBitsLeft;
    return bit;
}

std::uint32_t TAbDfInBitStream::ReadBits(int aCount)
{
    if (aCount < 1 || aCount > 16)
        throw EAbInternalInflateError("count of bits must be between 1 and 16 inclusive [TAbDfInBitStream.ReadBits]");
    const auto n = static_cast<unsigned>(aCount);
    if (FBitsLeft < n) {
        LoadBytes();
        if (FBitsLeft < n)
            NoMoreData("ReadBits");
    }
    const auto bits = static_cast<std::uint32_t>(FBitBuffer & ((1u << n) - 1));
    FBitBuffer >>= n;
    FBitsLeft -= n;
    return bits;
}

std::uint32_t TAbDfInBitStream::PeekBits(int aCount)
{
    if (aCount < 0 || aCount > 32)
        throw EAssertionFailed("TAbDfInBitStream.PeekBits: count of bits must be between 1 and 32 inclusive");
    const auto n = static_cast<unsigned>(aCount);
    // There is no end check here, so a peek near the end may cover fewer real bits than asked.
    if (FBitsLeft < n)
        LoadBytes();
    FPeekCount = aCount;
    // Short of input, the bits above FBitsLeft are 0.
    return static_cast<std::uint32_t>(FBitBuffer & ((std::uint64_t{1} << n) - 1));
}

void TAbDfInBitStream::DiscardBits(int aCount)
{
    if (aCount < 1 || aCount > 32)
        throw EAbInternalInflateError("count of bits must be between 1 and 32 inclusive [TAbDfInBitStream.DiscardBits]");
    // FPeekCount shrinks with each discard, so all discards after one peek add up to at most its
    // count.
    if (aCount > FPeekCount)
        throw EAssertionFailed("TAbDfInBitStream.DiscardBits: discarding more bits than peeked");
    const auto n = static_cast<unsigned>(aCount);
    if (FBitsLeft < n) {
        LoadBytes();
        if (FBitsLeft < n)
            NoMoreData("DiscardBits");
    }
    FBitBuffer >>= n;
    FBitsLeft -= n;
    FPeekCount -= aCount;
}

void TAbDfInBitStream::AlignToByte()
{
    // This drops the rest of a partly used byte; whole bytes in the bit buffer stay for the next
    // reads.
    const unsigned drop = FBitsLeft % 8;
    FBitBuffer >>= drop;
    FBitsLeft -= drop;
}

void TAbDfInBitStream::ReadBuffer(void* aBuffer, std::size_t aCount)
{
    if (FBitsLeft % 8 != 0)
        throw EAssertionFailed("TAbDfInBitStream.ReadBuffer. cannot read a buffer unless the stream is byte-aligned");
    auto* out = static_cast<std::uint8_t*>(aBuffer);
    // Whole bytes still in the bit buffer come first.
    while (aCount > 0 && FBitsLeft > 0) {
        *out++ = static_cast<std::uint8_t>(FBitBuffer);
        FBitBuffer >>= 8;
        FBitsLeft -= 8;
        --aCount;
    }
    if (aCount > 0) {
        // The bits loaded ahead belong to bytes taken below.
        FBitBuffer = 0;
        for (;;) {
            // Each pass copies what the block holds and then refills. A refill that reads nothing
            // raises an error after part of aBuffer has already been written.
            const std::size_t n = std::min(aCount, static_cast<std::size_t>(FBufEnd - FBufPos));
            std::memcpy(out, FBufPos, n);
            FBufPos += n;
            out += n;
            aCount -= n;
            if (aCount == 0)
                break;
            if (FillBuffer() == 0)
                NoMoreData("ReadBuffer");
        }
    }
    // Words start again after the bytes read.
    if (FFakeCount == 0) {
        // This runs only while no padding byte has been taken. The new word origin is the offset
        // of the next unread byte, and FPadLeft of -1 makes LoadBytes count the padding again from
        // there.
        FWordOrigin = FBufferOffset + (FBufPos - FBuffer.get()) - FBitsLeft / 8;
        FPadLeft = -1;
    }
}
