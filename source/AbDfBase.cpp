/*
 * TAbDeflateHelper::Assign copies settings from one helper to another. TAbLogger gathers text in a
 * fixed buffer, writes it to the file whenever the buffer fills and again at destruction, and
 * keeps any part the file refuses at the buffer's front. Adler32Update advances a running Adler-32
 * value over a buffer in bounded runs.
 */
#include "AbDfBase.h"

#include <algorithm>
#include <cstring>

void TAbDeflateHelper::Assign(const TAbDeflateHelper& aHelper)
{
    FOptions = aHelper.FOptions;
    FPartSize = aHelper.FPartSize;
    FStreamSize = aHelper.FStreamSize;
    FOnProgressStep = aHelper.FOnProgressStep;
    FLogFile = aHelper.FLogFile;
    FAmpleLength = aHelper.FAmpleLength;
    FChainLength = aHelper.FChainLength;
    FMaxLazy = aHelper.FMaxLazy;
    FWindowSize = aHelper.FWindowSize;
    FZipOption = aHelper.FZipOption;
}

// ---------------------------------------------------------------------------

TAbLogger::TAbLogger(const std::string& aLogName)
{
    if (aLogName.empty())
        throw EAssertionFailed("TAbLogger.Create: a filename must be provided for the logger");
    FStream = std::make_unique<TFileStream>(aLogName, fmCreate);
    FBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
}

TAbLogger::~TAbLogger()
{
    // A destructor cannot report a failing file; what it refuses is lost.
    try {
        // Loops because the file may take only part of the buffer per write. It stops when the
        // file takes nothing, so a refusing file cannot hang the destructor.
        while (FCurPos > 0 && WriteOut()) {
        }
    } catch (...) {
    }
}

bool TAbLogger::WriteOut()
{
    const std::size_t written = FStream->Write(FBuffer.get(), FCurPos);
    if (written == 0)
        return false;
    // Bytes not taken move to the front: a full 4096-byte buffer with 1000 written leaves 3096 at
    // offset 0.
    std::memmove(FBuffer.get(), FBuffer.get() + written, FCurPos - written);
    FCurPos -= written;
    return true;
}

std::size_t TAbLogger::Read(void*, std::size_t)
{
    throw EAssertionFailed("TAbLogger.Read: loggers are write-only, no reading allowed");
}

std::size_t TAbLogger::Write(const void* buffer, std::size_t count)
{
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t accepted = 0;
    while (count > 0) {
        const std::size_t n = std::min(count, kBufferSize - FCurPos);
        std::memcpy(FBuffer.get() + FCurPos, in + accepted, n);
        FCurPos += n;
        accepted += n;
        count -= n;
        // A full buffer the file refuses ends the loop, and accepted still counts the bytes that
        // fit. Later writes retry the flush first, since n stays 0 while the buffer is full.
        if (FCurPos == kBufferSize && !WriteOut())
            break;
    }
    return accepted;
}

std::int64_t TAbLogger::Seek(std::int64_t offset, TSeekOrigin origin)
{
    if (offset != 0 || (origin != soCurrent && origin != soEnd))
        throw EAssertionFailed("TAbLogger.Seek: loggers are write-only, no seeking allowed");
    // The file position alone would miss bytes still waiting in the buffer.
    return FStream->Position() + static_cast<std::int64_t>(FCurPos);
}

void TAbLogger::WriteLine(const std::string& S)
{
    WriteStr(S);
    WriteStr(FLineDelim == ldCRLF ? "\r\n" : "\n");
}

void TAbLogger::WriteStr(const std::string& S)
{
    Write(S.data(), S.size());
}

// ---------------------------------------------------------------------------

void Adler32Update(std::uint32_t& adler, const void* buffer, std::int64_t count)
{
    constexpr std::uint32_t kBase = 65521;
    // The most bytes whose sums cannot overflow 32 bits before the modulo:
    // 255 n (n + 1) / 2 + (n + 1) (kBase - 1) <= 2^32 - 1.
    constexpr std::int64_t kMaxRun = 5552;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // s1 is the running byte sum and s2 the sum of s1 after each byte.
    std::uint32_t s1 = adler & 0xFFFF;
    std::uint32_t s2 = adler >> 16;
    while (count > 0) {
        // With n = 5552 the bound comes to 4294690200, under 4294967295; at 5553 it would reach
        // 4296171735 and overflow.
        std::int64_t n = std::min(count, kMaxRun);
        count -= n;
        // Sixteen bytes at a time: s2 gains 16 s1 plus the bytes weighted by
        // how many of the sixteen steps each one is part of.
        while (n >= 16) {
            std::uint32_t sum = 0;
            std::uint32_t weighted = 0;
            for (int i = 0; i < 16; ++i) {
                sum += p[i];
                // Byte i is added to s1 before 16 - i of the sixteen s2 updates: the first byte
                // counts 16 times, the last once.
                weighted += static_cast<std::uint32_t>(16 - i) * p[i];
            }
            // The old s1 enters s2 once per step, hence 16 s1.
            s2 += 16 * s1 + weighted;
            s1 += sum;
            p += 16;
            n -= 16;
        }
        while (n-- > 0) {
            s1 += *p++;
            s2 += s1;
        }
        // Reducing after each run keeps both sums below 65521 at the start of the next run, as the
        // overflow bound assumes.
        s1 %= kBase;
        s2 %= kBase;
    }
    adler = (s2 << 16) | s1;
}
