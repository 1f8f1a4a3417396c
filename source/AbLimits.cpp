/*
 * Wraps extraction streams with two guards. TAbRatioGuard sits between a compressed source and its
 * output: TIn counts bytes read and TOut counts bytes written, both in the guard they share. Once
 * output passes the window and exceeds the maximum ratio times input, TOut raises
 * EAbDecompressionBomb. TAbFreeSpaceGuard wraps a destination and asks the volume for free space
 * only when its allowance of bytes is used up. It raises the disk-full EInOutError that IsDiskFull
 * recognises.
 */
#include "AbLimits.h"

#include "AbExcept.h"
#include "SysFiles.h"

#include <algorithm>

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The system's code for a full disk, as a write that finds no room reports it.
constexpr int kDiskFull = 101;

[[noreturn]] void RaiseBomb(std::int64_t output, std::int64_t input)
{
    // The ratio reported is output divided by input, with an input of 0 taken as 1. The size is
    // reported in whole MiB.
    throw EAbDecompressionBomb(output / std::max<std::int64_t>(input, 1), output / kMiB);
}

[[noreturn]] void RaiseDiskFull()
{
    throw EInOutError(InOutErrorText(kDiskFull), kDiskFull);
}

} // namespace

// --- TAbRatioGuard -------------------------------------------------------------------------

TAbRatioGuard::TAbRatioGuard(TStream& Source, TStream& Dest, const TAbExtractLimits& Limits)
    : FSource(Source), FDest(Dest), FMaxRatio(std::max<std::int64_t>(Limits.MaxRatio, 0)),
      FWindow(std::max<std::int64_t>(Limits.RatioWindow, 0)), FIn(*this), FOut(*this)
{
}

bool TAbRatioGuard::Exceeds(std::int64_t output, std::int64_t ratio) const
{
    // output > ratio × read, without the product: it may not fit.
    return output > 0 && FBytesRead <= (output - 1) / ratio;
}

std::size_t TAbRatioGuard::TIn::Read(void* Buffer, std::size_t Count)
{
    TAbRatioGuard& guard = FGuard;
    // Once output runs past an eighth of the maximum ratio, for example 125 for a maximum of 1000,
    // reads are cut to kCloseReadSize.
    if (guard.FMaxRatio > 0 && guard.Exceeds(guard.FBytesWritten, std::max<std::int64_t>(guard.FMaxRatio / 8, 1)))
        Count = std::min(Count, kCloseReadSize);
    const std::size_t got = guard.FSource.Read(Buffer, Count);
    guard.FBytesRead += static_cast<std::int64_t>(got);
    return got;
}

std::size_t TAbRatioGuard::TIn::Write(const void* Buffer, std::size_t Count)
{
    return FGuard.FSource.Write(Buffer, Count);
}

std::int64_t TAbRatioGuard::TIn::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    return FGuard.FSource.Seek(Offset, Origin);
}

std::int64_t TAbRatioGuard::TIn::Size()
{
    return FGuard.FSource.Size();
}

std::size_t TAbRatioGuard::TOut::Read(void* Buffer, std::size_t Count)
{
    return FGuard.FDest.Read(Buffer, Count);
}

std::size_t TAbRatioGuard::TOut::Write(const void* Buffer, std::size_t Count)
{
    TAbRatioGuard& guard = FGuard;
    const std::int64_t after = guard.FBytesWritten + static_cast<std::int64_t>(Count);
    // The check uses the total after this write and is skipped until that total passes the window,
    // so small outputs never raise.
    if (guard.FMaxRatio > 0 && after > guard.FWindow && guard.Exceeds(after, guard.FMaxRatio))
        RaiseBomb(after, guard.FBytesRead);
    const std::size_t written = guard.FDest.Write(Buffer, Count);
    guard.FBytesWritten += static_cast<std::int64_t>(written);
    return written;
}

std::int64_t TAbRatioGuard::TOut::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    return FGuard.FDest.Seek(Offset, Origin);
}

std::int64_t TAbRatioGuard::TOut::Size()
{
    return FGuard.FDest.Size();
}

void TAbRatioGuard::TOut::SetSize(std::int64_t NewSize)
{
    FGuard.FDest.SetSize(NewSize);
}

// --- TAbFreeSpaceGuard ---------------------------------------------------------------------

TAbFreeSpaceGuard::TAbFreeSpaceGuard(TStream& Dest, std::string Path, const TAbExtractLimits& Limits)
    : FDest(Dest), FPath(std::move(Path)), FReserve(std::max<std::int64_t>(Limits.FreeSpaceReserve, 0)),
      FReservePercent(std::clamp(Limits.FreeSpaceReservePercent, 0, 100)), FOn(FReserve > 0 || FReservePercent > 0)
{
}

void TAbFreeSpaceGuard::Recheck(std::int64_t count)
{
    std::int64_t freeBytes = 0;
    std::int64_t totalBytes = 0;
    // A volume that cannot say how full it is is not held back; it is
    // asked again after the next MiB.
    if (!SysVolumeSpace(FPath, freeBytes, totalBytes)) {
        // When the volume cannot report its space, the write proceeds and the space is asked for
        // again once the allowance runs out.
        FAllowance = std::max(count, kCheckInterval);
        return;
    }
    // The reserve is the larger of the fixed bytes and the percentage. For example, 5% of 200 GB
    // total is 10 GB.
    const std::int64_t reserve = std::max(FReserve, totalBytes / 100 * FReservePercent);
    const std::int64_t headroom = freeBytes - reserve;
    if (count > headroom)
        RaiseDiskFull();
    // The allowance never exceeds the headroom, so the space is checked again before the reserve
    // could be reached.
    FAllowance = std::min(headroom, std::max(count, kCheckInterval));
}

std::size_t TAbFreeSpaceGuard::Write(const void* Buffer, std::size_t Count)
{
    const auto count = static_cast<std::int64_t>(Count);
    // Only a write larger than the remaining allowance asks the volume. Smaller writes just use up
    // the allowance.
    if (FOn && count > FAllowance)
        Recheck(count);
    const std::size_t written = FDest.Write(Buffer, Count);
    FAllowance -= static_cast<std::int64_t>(written);
    return written;
}

std::size_t TAbFreeSpaceGuard::Read(void* Buffer, std::size_t Count)
{
    return FDest.Read(Buffer, Count);
}

std::int64_t TAbFreeSpaceGuard::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    return FDest.Seek(Offset, Origin);
}

std::int64_t TAbFreeSpaceGuard::Size()
{
    return FDest.Size();
}

void TAbFreeSpaceGuard::SetSize(std::int64_t NewSize)
{
    FDest.SetSize(NewSize);
}

bool IsDiskFull(const std::exception& E)
{
    const auto* io = dynamic_cast<const EInOutError*>(&E);
    // Only an EInOutError carrying the disk-full code counts, whatever raised it.
    return io && io->ErrorCode == kDiskFull;
}
