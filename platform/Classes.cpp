/*
 * Stream classes are built on three virtual calls, Read, Write and Seek, and TStream's helpers
 * (Size, ReadBuffer, ReadUpTo, WriteBuffer, CopyFrom) use only those. THandleStream reads and
 * writes a POSIX descriptor and caches the offset in FPosition, where a negative value is what a
 * failed lseek left. TBufferedFileStream keeps one read block filled by positioned reads, tracks
 * its position only in FPosition, and drops the block on every write or resize. TMemoryStream
 * keeps its bytes in a vector, and its position may go negative or past the end, where reads
 * return nothing.
 */
#include "Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

std::int64_t TStream::Size()
{
    // Size seeks to the end and then restores the position, e.g. at 10 in a 100-byte stream the
    // seeks return 10, 100, then 10 again.
    const std::int64_t position = Seek(0, soCurrent);
    const std::int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

void TStream::SetSize(std::int64_t)
{
    // Streams that cannot be resized inherit this; the memory, handle and buffered file streams
    // override it.
    throw EStreamError("Stream size cannot be changed");
}

void TStream::ReadBuffer(void* buffer, std::size_t count)
{
    // ReadBuffer requires all count bytes and raises EReadError when the end comes first, while
    // ReadUpTo just returns the shorter count.
    if (ReadUpTo(buffer, count) != count)
        throw EReadError();
}

std::size_t TStream::ReadUpTo(void* buffer, std::size_t count)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // The loop is needed because one Read may return fewer bytes than asked; the first 0 ends it.
    while (done < count) {
        const std::size_t got = Read(out + done, count - done);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

void TStream::WriteBuffer(const void* buffer, std::size_t count)
{
    // A zero-byte write is skipped, so a Write that answers 0 for count 0, as TMemoryStream's
    // does, raises nothing.
    if (count != 0 && Write(buffer, count) != count)
        throw EWriteError();
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count)
{
    // A count of 0 means the whole source from its start; any other count copies from the source's
    // current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr std::size_t kBufferSize = 64 * 1024;
    // The buffer holds min(count, 64 KiB), e.g. 200000 bytes go through as three 65536-byte chunks
    // and one of 3392.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(count, kBufferSize)));
    const std::int64_t total = count;
    while (count > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, kBufferSize));
        // ReadBuffer raises if the source runs short, so total is returned only when every chunk
        // got through.
        source.ReadBuffer(buffer.data(), chunk);
        WriteBuffer(buffer.data(), chunk);
        count -= static_cast<std::int64_t>(chunk);
    }
    return total;
}

// ---------------------------------------------------------------------------
// File streams over POSIX descriptors; the Windows ones are in win/FileStreams.cpp.

#ifndef _WIN32

namespace {

// Calls `part(done)` (one read or write of what is left after `done`
// bytes) until `count` bytes are through, the end is reached or it fails;
// an interrupted call is repeated.
template <typename TPart>
std::size_t Transfer(std::size_t count, TPart part)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t moved = part(done);
        // errno is examined only after a failed call; a return of 0 (end of file) or any other
        // error ends the loop with the partial count.
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            break;
        done += static_cast<std::size_t>(moved);
    }
    return done;
}

} // namespace

std::size_t THandleStream::Read(void* buffer, std::size_t count)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::size_t moved =
        Transfer(count, [&](std::size_t done) { return ::read(FHandle, out + done, count - done); });
    // A negative FPosition, left by a failed lseek, is not advanced.
    if (FPosition >= 0)
        FPosition += static_cast<std::int64_t>(moved);
    return moved;
}

std::size_t THandleStream::Write(const void* buffer, std::size_t count)
{
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::size_t moved =
        Transfer(count, [&](std::size_t done) { return ::write(FHandle, in + done, count - done); });
    if (FPosition >= 0)
        FPosition += static_cast<std::int64_t>(moved);
    return moved;
}

std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    int whence = SEEK_SET;
    if (origin == soCurrent)
        whence = SEEK_CUR;
    else if (origin == soEnd)
        whence = SEEK_END;
    else if (origin != soBeginning)
        throw EStreamError(Format("Invalid seek origin %d", static_cast<int>(origin)));
    // The current position is answered from FPosition without a system call when it is known,
    // which is what Size's first Seek asks.
    if (origin == soCurrent && offset == 0 && FPosition >= 0)
        return FPosition;
    // A failed seek (a negative target) answers -1, as the system call does.
    FPosition = ::lseek(FHandle, offset, whence);
    return FPosition;
}

void THandleStream::SetSize(std::int64_t newSize)
{
    // The position moves to the new size first, then ftruncate shortens or extends the file; a
    // failure raises with errno.
    Seek(newSize, soBeginning);
    if (::ftruncate(FHandle, newSize) != 0)
        RaiseInOutError(errno);
}

TFileStream::TFileStream(const std::string& fileName, std::uint16_t mode)
    : THandleStream(-1), FFileName(fileName)
{
    // Creation is chosen when mode equals fmCreate or its high byte matches fmCreate, and an
    // existing file is truncated.
    if (mode == fmCreate || (mode & 0xFF00) == fmCreate) {
        FHandle = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (FHandle < 0)
            throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.c_str(), std::strerror(errno)));
        return;
    }
    // Otherwise the low two bits pick the access, and any other value falls back to read-only.
    int flags = O_RDONLY;
    if ((mode & 3) == fmOpenWrite)
        flags = O_WRONLY;
    else if ((mode & 3) == fmOpenReadWrite)
        flags = O_RDWR;
    FHandle = ::open(fileName.c_str(), flags | O_CLOEXEC);
    if (FHandle < 0)
        throw EFOpenError(Format("Cannot open file \"%s\". %s", fileName.c_str(), std::strerror(errno)));
}

TFileStream::~TFileStream()
{
    // The descriptor is closed only if it is valid.
    if (FHandle >= 0)
        ::close(FHandle);
}

std::size_t TBufferedFileStream::ReadAt(std::int64_t position, std::uint8_t* out, std::size_t count)
{
    // pread takes an explicit offset and leaves the descriptor's own offset alone, so this stream
    // keeps its position only in FPosition.
    return Transfer(count, [&](std::size_t done) {
        return ::pread(FHandle, out + done, count - done, position + static_cast<std::int64_t>(done));
    });
}

std::size_t TBufferedFileStream::WriteAt(std::int64_t position, const std::uint8_t* in, std::size_t count)
{
    return Transfer(count, [&](std::size_t done) {
        return ::pwrite(FHandle, in + done, count - done, position + static_cast<std::int64_t>(done));
    });
}

std::int64_t TBufferedFileStream::Size()
{
    struct stat status {};
    if (::fstat(FHandle, &status) != 0)
        return -1;
    return status.st_size;
}

void TBufferedFileStream::Truncate(std::int64_t size)
{
    if (::ftruncate(FHandle, size) != 0)
        RaiseInOutError(errno);
}

#endif

// ---------------------------------------------------------------------------
// The block buffer over each system's positioned reads and writes (ReadAt,
// WriteAt), its size and truncation: above, or in win/FileStreams.cpp.

TBufferedFileStream::TBufferedFileStream(const std::string& fileName, std::uint16_t mode, std::size_t bufferSize)
    : TFileStream(fileName, mode), FBufferSize(std::max<std::size_t>(bufferSize, 512))
{
    // The block is filled before it is read: no need to clear it first.
    FBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(FBufferSize);
}

std::size_t TBufferedFileStream::Read(void* buffer, std::size_t count)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // A negative position reads nothing.
    while (done < count && FPosition >= 0) {
        const std::int64_t inBlock = FPosition - FBufferStart;
        // The block covers [FBufferStart, FBufferStart + FBufferFill). E.g. with a 4096-byte block
        // at 0 and position 4000, a read of 200 copies 96 bytes, then refills the block from 4096
        // for the last 104.
        if (inBlock >= 0 && inBlock < static_cast<std::int64_t>(FBufferFill)) {
            const std::size_t n = std::min(count - done, FBufferFill - static_cast<std::size_t>(inBlock));
            std::memcpy(out + done, FBuffer.get() + inBlock, n);
            done += n;
            FPosition += static_cast<std::int64_t>(n);
            continue;
        }
        // A long read skips the block; a short one refills it.
        if (count - done >= FBufferSize) {
            // What is left goes straight into the caller's buffer, and the block stays as it was.
            const std::size_t got = ReadAt(FPosition, out + done, count - done);
            done += got;
            FPosition += static_cast<std::int64_t>(got);
            break;
        }
        FBufferStart = FPosition;
        FBufferFill = ReadAt(FPosition, FBuffer.get(), FBufferSize);
        // A fill of 0 means the end of the file: what was copied so far is returned.
        if (FBufferFill == 0)
            break;
    }
    return done;
}

std::size_t TBufferedFileStream::Write(const void* buffer, std::size_t count)
{
    // The block is dropped so that later reads cannot return bytes this write replaced.
    FBufferFill = 0;
    if (FPosition < 0)
        return 0;
    const std::size_t done = WriteAt(FPosition, static_cast<const std::uint8_t*>(buffer), count);
    FPosition += static_cast<std::int64_t>(done);
    return done;
}

std::int64_t TBufferedFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t target;
    switch (origin) {
    case soBeginning: target = offset; break;
    case soCurrent: target = FPosition + offset; break;
    case soEnd: target = Size() + offset; break;
    default: throw EStreamError(Format("Invalid seek origin %d", static_cast<int>(origin)));
    }
    // As the system call does: a negative target fails and moves nothing.
    if (target < 0)
        return -1;
    FPosition = target;
    return FPosition;
}

void TBufferedFileStream::SetSize(std::int64_t newSize)
{
    // The block is dropped for the same reason, and the position moves to the new size, as
    // THandleStream::SetSize does.
    FBufferFill = 0;
    Truncate(newSize);
    FPosition = newSize;
}


// ---------------------------------------------------------------------------

std::size_t TMemoryStream::Read(void* buffer, std::size_t count)
{
    const std::int64_t size = Size();
    // A position before the start or at or past the end reads 0 bytes rather than raising.
    if (FPosition < 0 || FPosition >= size)
        return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), size - FPosition));
    std::memcpy(buffer, FData.data() + FPosition, n);
    FPosition += static_cast<std::int64_t>(n);
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count)
{
    if (FPosition < 0 || count == 0)
        return 0;
    const std::size_t end = static_cast<std::size_t>(FPosition) + count;
    // Writing past the end grows the vector and zero-fills the gap, e.g. 2 bytes at position 10 of
    // 4 bytes give 12 bytes with bytes 4-9 zero.
    if (end > FData.size())
        FData.resize(end);
    std::memcpy(FData.data() + FPosition, buffer, count);
    FPosition = static_cast<std::int64_t>(end);
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    switch (origin) {
    // The target is not checked: a negative position is accepted, and later Read and Write answer
    // 0 there.
    case soBeginning: FPosition = offset; break;
    case soCurrent: FPosition += offset; break;
    case soEnd: FPosition = Size() + offset; break;
    default: throw EStreamError(Format("Invalid seek origin %d", static_cast<int>(origin)));
    }
    return FPosition;
}

void TMemoryStream::SetSize(std::int64_t newSize)
{
    // A negative size becomes 0, and a position beyond the new end is pulled back to it.
    FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(newSize, 0)));
    FPosition = std::min(FPosition, Size());
}

void TMemoryStream::Clear()
{
    FData.clear();
    // shrink_to_fit also asks to give back the storage, not only the contents.
    FData.shrink_to_fit();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source)
{
    source.SetPosition(0);
    const std::int64_t size = source.Size();
    SetSize(size);
    // The position is set explicitly because SetSize only ever lowers it; ReadBuffer raises if the
    // source yields fewer bytes than its Size.
    FPosition = 0;
    if (size > 0)
        source.ReadBuffer(FData.data(), static_cast<std::size_t>(size));
}
