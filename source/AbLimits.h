// Bounds on what extraction may write: the expansion-ratio guard that stops
// a decoder whose output outgrows its compressed input, and the reserve of
// free space kept on the target's volume.
#pragma once

#include "Classes.h"

#include <cstdint>
#include <exception>
#include <string>

// An archive's limits; a number of 0 turns its limit off.
struct TAbExtractLimits {
    // An item stops once it has produced more than RatioWindow bytes and
    // more than MaxRatio times the compressed bytes read for it so far.
    std::int64_t MaxRatio = 1000;
    std::int64_t RatioWindow = std::int64_t{100} << 20;
    // Writing a file stops where it would leave less free on its volume
    // than the larger of these two.
    std::int64_t FreeSpaceReserve = std::int64_t{256} << 20;
    int FreeSpaceReservePercent = 1;
};

// Watches one decoder: it reads its compressed input through In() and
// writes its output through Out(). A write that takes the output past the
// limits raises EAbDecompressionBomb and writes nothing.
//
// Decoders read ahead, so the bytes read run ahead of the bytes consumed.
// Deflate of a run of zeros reaches only 1032:1, near the usual limit: once
// the output is at least an eighth of the limit's ratio, In() hands out at
// most kCloseReadSize bytes per read, so that what is read stays close to
// what is consumed. Each of those reads yields over 100 KiB of output.
class TAbRatioGuard {
public:
    TAbRatioGuard(TStream& Source, TStream& Dest, const TAbExtractLimits& Limits);
    TAbRatioGuard(const TAbRatioGuard&) = delete;
    TAbRatioGuard& operator=(const TAbRatioGuard&) = delete;

    TStream& In() { return FIn; }
    TStream& Out() { return FOut; }
    std::int64_t BytesRead() const { return FBytesRead; }
    std::int64_t BytesWritten() const { return FBytesWritten; }

    static constexpr std::size_t kCloseReadSize = 1024;

private:
    // Positions and seeks pass through unchanged: the decoders see the
    // source and the destination themselves.
    class TIn : public TStream {
    public:
        explicit TIn(TAbRatioGuard& Guard) : FGuard(Guard) {}
        std::size_t Read(void* Buffer, std::size_t Count) override;
        std::size_t Write(const void* Buffer, std::size_t Count) override;
        std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
        std::int64_t Size() override;

    private:
        TAbRatioGuard& FGuard;
    };
    class TOut : public TStream {
    public:
        explicit TOut(TAbRatioGuard& Guard) : FGuard(Guard) {}
        std::size_t Read(void* Buffer, std::size_t Count) override;
        std::size_t Write(const void* Buffer, std::size_t Count) override;
        std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
        std::int64_t Size() override;
        void SetSize(std::int64_t NewSize) override;

    private:
        TAbRatioGuard& FGuard;
    };

    // Whether `output` bytes are more than MaxRatio times the bytes read.
    bool Exceeds(std::int64_t output, std::int64_t ratio) const;

    TStream& FSource;
    TStream& FDest;
    std::int64_t FMaxRatio;
    std::int64_t FWindow;
    std::int64_t FBytesRead = 0;
    std::int64_t FBytesWritten = 0;
    TIn FIn;
    TOut FOut;
};

// Writes through to a file on the volume of Path and keeps the reserve of
// the limits free there. The free space is asked for again after every MiB
// written, and whenever a write is larger than what the last answer left.
// A write that would eat into the reserve raises EInOutError 101 "Disk
// full" and writes nothing.
class TAbFreeSpaceGuard : public TStream {
public:
    TAbFreeSpaceGuard(TStream& Dest, std::string Path, const TAbExtractLimits& Limits);
    std::size_t Read(void* Buffer, std::size_t Count) override;
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override;
    void SetSize(std::int64_t NewSize) override;

    static constexpr std::int64_t kCheckInterval = std::int64_t{1} << 20;

private:
    void Recheck(std::int64_t count);

    TStream& FDest;
    std::string FPath;
    std::int64_t FReserve;
    int FReservePercent;
    bool FOn;
    // Bytes that may be written before the next question.
    std::int64_t FAllowance = 0;
};

// Whether an error is the disk-full error (EInOutError 101).
bool IsDiskFull(const std::exception& E);
