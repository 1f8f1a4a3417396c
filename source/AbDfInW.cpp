/*
 * Collects decoded bytes in one buffer whose last 32 KiB (64 KiB in Deflate64) serve as the
 * history that matches copy from. Literals, matches and stored data are appended at FCurrent. Once
 * FCurrent reaches the write point, Slide writes everything but the history to the destination, or
 * in test-only mode just counts it, updating the CRC-32 or Adler-32 on the way, and moves the
 * history to the front. An optional partial limit tracks the bytes a smaller sliding window would
 * hold and throws when literals or matches reach it.
 */
#include "AbDfInW.h"

#include "AbExcept.h"
#include "AbUtils.h"

#include <algorithm>

namespace {

// Our window writes out all but the history whenever it holds kWritePoint
// bytes; the slack past that point takes the longest match and the overrun
// of the word copies.
constexpr std::size_t kWritePoint = 256 * 1024;

// The partial limit is measured on a window that holds 65,536 (Deflate) or
// 98,304 (Deflate64) bytes before it drops its oldest 32,768.
constexpr std::int64_t kPartWritePoint = 65536;
constexpr std::int64_t kPartWritePoint64 = 98304;
constexpr std::int64_t kPartSlide = 32768;

} // namespace

// The CRC-32 starts with all bits set and is inverted in Checksum; the Adler-32 starts at 1.
TAbDfOutputWindow::TAbDfOutputWindow(TStream* aStream, bool aUseDeflate64, bool aUseCRC32, std::int64_t aPartSize,
                                     bool aTestOnly, TAbLogger* aLog)
    : FHistory(aUseDeflate64 ? 65536 : 32768),
      FChecksum(aUseCRC32 ? 0xFFFFFFFF : 1),
      FUseCRC32(aUseCRC32),
      FPartWritePoint(aUseDeflate64 ? kPartWritePoint64 : kPartWritePoint),
      FTestOnly(aTestOnly),
      FStream(aStream),
      FLog(aLog)
{
    const std::size_t slack = aUseDeflate64 ? AbDfWindowSlack64 : AbDfWindowSlack;
    // The slack lets a symbol start just below the write point: a longest match plus
    // AbDfCopyMatch's 32-byte overrun still fits.
    FBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(kWritePoint + slack);
    FCurrent = FBuffer.get();
    FWritePoint = FBuffer.get() + kWritePoint;
    FBufferEnd = FWritePoint + slack;
    if (aPartSize > 0)
        FPartSize = std::min(aPartSize, FPartWritePoint);
}

TAbDfOutputWindow::~TAbDfOutputWindow()
{
    // The exception is swallowed here because a destructor that throws during unwinding ends the
    // program.
    try {
        Flush();
    } catch (...) {
    }
}

void TAbDfOutputWindow::PartSizeReached()
{
    throw EAbPartSizedInflate("");
}

void TAbDfOutputWindow::DistanceTooFar()
{
    throw EAbInternalInflateError("distance reaches before the start of the data [AddLenDist]");
}

void TAbDfOutputWindow::CountHeld(std::size_t aCount)
{
    FPartHeld += static_cast<std::int64_t>(aCount);
    if (FPartHeld >= FPartSize)
        PartSizeReached();
}

void TAbDfOutputWindow::CountStored(std::size_t aCount)
{
    auto count = static_cast<std::int64_t>(aCount);
    if (FPartHeld >= FPartWritePoint)
        FPartHeld -= kPartSlide;
    while (count > 0) {
        // For example, in Deflate with FPartHeld at 60,000 and 10,000 stored bytes: 5,536 bytes
        // reach 65,536, which slides to 32,768, and the other 4,464 end at 37,232, so stored data
        // never trips the limit.
        const std::int64_t n = std::min(count, FPartWritePoint - FPartHeld);
        FPartHeld += n;
        count -= n;
        if (FPartHeld >= FPartWritePoint)
            FPartHeld -= kPartSlide;
    }
}

void TAbDfOutputWindow::AddLiteral(std::uint8_t aCh)
{
    *FCurrent++ = aCh;
    if (FPartSize > 0)
        CountHeld(1);
    if (FCurrent >= FWritePoint)
        Slide();
}

void TAbDfOutputWindow::AddLenDist(int aLen, int aDist)
{
    // A distance may reach any byte still held, the history included. With 10 bytes produced so
    // far, distance 11 fails.
    if (aDist < 1 || aDist > FCurrent - FBuffer.get())
        DistanceTooFar();
    if (aLen > 0) {
        AbDfCopyMatch(FCurrent, static_cast<std::size_t>(aDist), static_cast<std::size_t>(aLen));
        FCurrent += aLen;
        if (FPartSize > 0)
            CountHeld(static_cast<std::size_t>(aLen));
    }
    if (FCurrent >= FWritePoint)
        Slide();
}

void TAbDfOutputWindow::AddBuffer(const void* aBuffer, std::size_t aCount)
{
    const auto* in = static_cast<const std::uint8_t*>(aBuffer);
    if (FPartSize > 0)
        CountStored(aCount);
    while (aCount > 0) {
        // Copies in chunks that end at the write point, so each full chunk slides before the next
        // one is copied.
        const std::size_t n = std::min(aCount, static_cast<std::size_t>(FWritePoint - FCurrent));
        std::memcpy(FCurrent, in, n);
        FCurrent += n;
        in += n;
        aCount -= n;
        if (FCurrent >= FWritePoint)
            Slide();
    }
}

std::uint8_t* TAbDfOutputWindow::ReserveBuffer(std::size_t aCount)
{
    if (static_cast<std::size_t>(FBufferEnd - FCurrent) < aCount)
        Slide();
    // After Slide, the room is the whole buffer minus the history; a request larger than that
    // fails.
    if (static_cast<std::size_t>(FBufferEnd - FCurrent) < aCount)
        throw EAssertionFailed("TAbDfOutputWindow.ReserveBuffer: no room for the data");
    return FCurrent;
}

void TAbDfOutputWindow::CommitBuffer(std::size_t aCount)
{
    FCurrent += aCount;
    if (FPartSize > 0)
        CountStored(aCount);
    if (FCurrent >= FWritePoint)
        Slide();
}

void TAbDfOutputWindow::WriteOut(const std::uint8_t* aData, std::size_t aCount)
{
    if (aCount == 0)
        return;
    // The checksum covers every byte in the order it leaves the window, in test-only runs too.
    if (FUseCRC32)
        Crc32Update(FChecksum, aData, static_cast<std::int64_t>(aCount));
    else
        Adler32Update(FChecksum, aData, static_cast<std::int64_t>(aCount));
    if (FTestOnly)
        FStreamPos += static_cast<std::int64_t>(aCount);
    else
        FStream->WriteBuffer(aData, aCount);
}

void TAbDfOutputWindow::Slide()
{
    const std::size_t held = static_cast<std::size_t>(FCurrent - FBuffer.get());
    if (held <= FHistory)
        return;
    const std::size_t out = held - FHistory;
    WriteOut(FBuffer.get(), out);
    std::memmove(FBuffer.get(), FBuffer.get() + out, FHistory);
    FCurrent -= out;
}

void TAbDfOutputWindow::Flush()
{
    const std::size_t held = static_cast<std::size_t>(FCurrent - FBuffer.get());
    // Emptied before writing, so a failing write is not repeated.
    FCurrent = FBuffer.get();
    WriteOut(FBuffer.get(), held);
}

std::int64_t TAbDfOutputWindow::Position()
{
    const std::int64_t held = FCurrent - FBuffer.get();
    return (FTestOnly ? FStreamPos : FStream->Position()) + held;
}

std::int32_t TAbDfOutputWindow::Checksum()
{
    Flush();
    // The CRC-32 is finished by inverting its bits; the Adler-32 is returned as it stands.
    return static_cast<std::int32_t>(FUseCRC32 ? ~FChecksum : FChecksum);
}
