// Output side of the Deflate decoder: the history window that matches copy
// from, the writes to the destination and the checksum of what was written.
#pragma once

#include "AbDfBase.h"
#include "Classes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

struct TAbDfDecodeLoop;

// A match copy may store up to this many bytes past its end.
constexpr std::size_t AbDfCopyOverrun = 32;
// The longest match: 258 bytes, 65,538 in Deflate64.
constexpr std::size_t AbDfMaxMatch = 258;
constexpr std::size_t AbDfMaxMatch64 = 65538;
// Room past the window's write point: a symbol may start anywhere below it.
constexpr std::size_t AbDfWindowSlack = AbDfMaxMatch + 64;
constexpr std::size_t AbDfWindowSlack64 = AbDfMaxMatch64 + 64;

namespace AbDfDetail {
inline std::uint64_t Load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline void Copy16(std::uint8_t* to, const std::uint8_t* from)
{
    std::uint8_t v[16];
    std::memcpy(v, from, 16);
    std::memcpy(to, v, 16);
}
} // namespace AbDfDetail

// Copies `length` (at least 1) bytes from `distance` (at least 1) bytes back.
// A distance below the length repeats the pattern: the copy runs forwards as
// if byte by byte. Writes whole words, up to AbDfCopyOverrun bytes past the
// end.
inline void AbDfCopyMatch(std::uint8_t* out, std::size_t distance, std::size_t length)
{
    using namespace AbDfDetail;
    std::uint8_t* const end = out + length;
    const std::uint8_t* src = out - distance;
    // Each piece is read only after the pieces it may overlap were written.
    if (distance >= 32) {
        do {
            Copy16(out, src);
            Copy16(out + 16, src + 16);
            out += 32;
            src += 32;
        } while (out < end);
    } else if (distance >= 16) {
        do {
            Copy16(out, src);
            out += 16;
            src += 16;
        } while (out < end);
    } else if (distance >= 8) {
        do {
            Store64(out, Load64(src));
            Store64(out + 8, Load64(src + 8));
            out += 16;
            src += 16;
        } while (out < end);
    } else if (distance == 1) {
        const std::uint64_t v = 0x0101010101010101ull * *src;
        do {
            Store64(out, v);
            Store64(out + 8, v);
            out += 16;
        } while (out < end);
    } else {
        // After the first 8 bytes, the output repeats with a period that is
        // the smallest multiple of the distance not below 8, so whole words
        // can be copied from that far back.
        for (int i = 0; i < 8; ++i)
            out[i] = src[i];
        const std::size_t period = distance * ((8 + distance - 1) / distance);
        out += 8;
        while (out < end) {
            Store64(out, Load64(out - period));
            out += 8;
        }
    }
}

class TAbDfOutputWindow {
public:
    // aPartSize > 0 stops the decoder (EAbPartSizedInflate) once that many
    // bytes are held; the limit is capped at 65,536 (Deflate) or 98,304
    // bytes (Deflate64).
    TAbDfOutputWindow(TStream* aStream, bool aUseDeflate64, bool aUseCRC32, std::int64_t aPartSize, bool aTestOnly,
                      TAbLogger* aLog);
    // Writes out what is still held; a failing write is ignored here, so
    // callers that care call Flush first.
    ~TAbDfOutputWindow();
    TAbDfOutputWindow(const TAbDfOutputWindow&) = delete;
    TAbDfOutputWindow& operator=(const TAbDfOutputWindow&) = delete;

    void AddLiteral(std::uint8_t aCh);
    // Raises EAbInternalInflateError for a distance past the bytes produced.
    void AddLenDist(int aLen, int aDist);
    // Stored data: not subject to the partial limit.
    void AddBuffer(const void* aBuffer, std::size_t aCount);

    // Bytes produced so far: destination position (count-only: bytes counted)
    // plus bytes held.
    std::int64_t Position();
    // Writes out everything held; the final CRC-32 or Adler-32.
    std::int32_t Checksum();
    // Writes out and drops everything held, history included.
    void Flush();
    TAbLogger* Log() const { return FLog; }

    // Stored data read in place: room for aCount bytes at the returned
    // pointer, taken over by CommitBuffer once they are all there.
    std::uint8_t* ReserveBuffer(std::size_t aCount);
    void CommitBuffer(std::size_t aCount);

    [[noreturn]] static void DistanceTooFar();

private:
    friend struct TAbDfDecodeLoop;

    // Writes out all but the history and moves the history to the start.
    void Slide();
    void WriteOut(const std::uint8_t* aData, std::size_t aCount);
    // The partial limit counts the bytes a window of 32 KiB slides would
    // hold: stored data can push it past the limit and slide it back.
    void CountHeld(std::size_t aCount);
    void CountStored(std::size_t aCount);
    [[noreturn]] static void PartSizeReached();

    std::unique_ptr<std::uint8_t[]> FBuffer;
    std::uint8_t* FCurrent;
    std::uint8_t* FWritePoint;
    std::uint8_t* FBufferEnd;
    std::size_t FHistory;
    std::uint32_t FChecksum;
    bool FUseCRC32;
    std::int64_t FPartSize = 0;
    std::int64_t FPartHeld = 0;
    std::int64_t FPartWritePoint;
    bool FTestOnly;
    std::int64_t FStreamPos = 0;
    TStream* FStream;
    TAbLogger* FLog;
};
