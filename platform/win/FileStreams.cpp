// File streams on Windows: files are opened with CreateFileW (long paths,
// real share modes) and kept as C runtime descriptors, so a stream over a
// standard handle (descriptor 1) and one over a file look the same.
#include "Classes.h"

#include "WinText.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>

namespace {

// An unknown descriptor gives INVALID_HANDLE_VALUE, which the system calls then reject with an
// error.
HANDLE SystemHandle(int descriptor)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
}

// FormatMessageW allocates the text itself, which is why it is freed with LocalFree; the trailing
// line break and spaces of system messages are trimmed, and with no text at all code 5 reads as
// "System error 5".
std::string SystemErrorText(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    if (message.empty())
        return Format("System error %lu", static_cast<unsigned long>(error));
    return WinUtf8(message);
}

// Only bits 0xF0 choose the share mode; the access bits in the low nibble play no part here.
DWORD ShareFor(std::uint16_t mode)
{
    switch (mode & 0xF0) {
    case fmShareExclusive: return 0;
    case fmShareDenyWrite: return FILE_SHARE_READ;
    case fmShareDenyRead: return FILE_SHARE_WRITE;
    case fmShareDenyNone: return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    default:
        // No share mode given: others may do anything, as on every other
        // platform, so callers written for those behave the same here.
        return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    }
}

// ReadFile counts in DWORD, so the request is split into pieces of at most 1 GiB; it stops at the
// first error or at end of file (zero bytes read) and returns the bytes gathered so far.
std::size_t ReadHandle(HANDLE handle, std::uint8_t* out, std::size_t count, std::int64_t* position)
{
    std::size_t done = 0;
    while (done < count) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
        DWORD got = 0;
        OVERLAPPED at{};
        // With an explicit position, each piece carries its own 64-bit offset in the OVERLAPPED: a
        // position of 0x100000010 with done at 0 gives Offset 0x10 and OffsetHigh 1.
        if (position) {
            const std::int64_t where = *position + static_cast<std::int64_t>(done);
            at.Offset = static_cast<DWORD>(where & 0xFFFFFFFF);
            at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(where) >> 32);
        }
        if (!::ReadFile(handle, out + done, chunk, &got, position ? &at : nullptr) || got == 0)
            break;
        done += got;
    }
    return done;
}

// Writes in the same 1 GiB pieces as ReadHandle; a result below count means a write failed or
// wrote nothing.
std::size_t WriteHandle(HANDLE handle, const std::uint8_t* in, std::size_t count, std::int64_t* position)
{
    std::size_t done = 0;
    while (done < count) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
        DWORD put = 0;
        OVERLAPPED at{};
        if (position) {
            const std::int64_t where = *position + static_cast<std::int64_t>(done);
            at.Offset = static_cast<DWORD>(where & 0xFFFFFFFF);
            at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(where) >> 32);
        }
        if (!::WriteFile(handle, in + done, chunk, &put, position ? &at : nullptr) || put == 0)
            break;
        done += put;
    }
    return done;
}

} // namespace

std::size_t THandleStream::Read(void* buffer, std::size_t count)
{
    return ReadHandle(SystemHandle(FHandle), static_cast<std::uint8_t*>(buffer), count, nullptr);
}

std::size_t THandleStream::Write(const void* buffer, std::size_t count)
{
    return WriteHandle(SystemHandle(FHandle), static_cast<const std::uint8_t*>(buffer), count, nullptr);
}

// Answers the new absolute position; an origin outside the three known values throws rather than
// seeking.
std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    DWORD method = FILE_BEGIN;
    if (origin == soCurrent)
        method = FILE_CURRENT;
    else if (origin == soEnd)
        method = FILE_END;
    else if (origin != soBeginning)
        throw EStreamError(Format("Invalid seek origin %d", static_cast<int>(origin)));
    LARGE_INTEGER distance, result;
    distance.QuadPart = offset;
    // A failed seek (a negative target) answers -1, as on every platform.
    if (!::SetFilePointerEx(SystemHandle(FHandle), distance, &result, method))
        return -1;
    return result.QuadPart;
}

namespace {

// The end of the file moves to `size`, and the system's file position there.
void TruncateHandle(HANDLE handle, std::int64_t size)
{
    LARGE_INTEGER distance;
    distance.QuadPart = size;
    if (!::SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))
        RaiseInOutError(static_cast<int>(::GetLastError()));
}

} // namespace

void THandleStream::SetSize(std::int64_t newSize)
{
    TruncateHandle(SystemHandle(FHandle), newSize);
}

// Create mode is recognized either as fmCreate alone or as fmCreate in the high byte with share
// bits in the low byte; only those share bits reach ShareFor, creating always truncates an
// existing file and opens it for reading and writing, and otherwise the low two bits choose the
// access.
TFileStream::TFileStream(const std::string& fileName, std::uint16_t mode)
    : THandleStream(-1), FFileName(fileName)
{
    const bool create = mode == fmCreate || (mode & 0xFF00) == fmCreate;
    DWORD access = GENERIC_READ;
    if (create || (mode & 3) == fmOpenReadWrite)
        access = GENERIC_READ | GENERIC_WRITE;
    else if ((mode & 3) == fmOpenWrite)
        access = GENERIC_WRITE;
    const HANDLE handle = ::CreateFileW(WinLongPath(fileName).c_str(), access, ShareFor(create ? mode & 0xF0 : mode),
                                        nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const std::string reason = SystemErrorText(::GetLastError());
        if (create)
            throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.c_str(), reason.c_str()));
        throw EFOpenError(Format("Cannot open file \"%s\". %s", fileName.c_str(), reason.c_str()));
    }
    // The descriptor takes ownership of the handle, so _close in the destructor closes both; only
    // a read-only open is marked _O_RDONLY.
    FHandle = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (access == GENERIC_READ ? _O_RDONLY : 0));
    // When no descriptor could be made, the handle still belongs to this constructor and is closed
    // here before throwing.
    if (FHandle < 0) {
        ::CloseHandle(handle);
        throw EFOpenError(Format("Cannot open file \"%s\". %s", fileName.c_str(), "Too many open files"));
    }
}

// A negative FHandle means no descriptor is held, so nothing is closed.
TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::_close(FHandle);
}

// ---------------------------------------------------------------------------
// The system's side of TBufferedFileStream; the buffering is in Classes.cpp.

std::size_t TBufferedFileStream::ReadAt(std::int64_t position, std::uint8_t* out, std::size_t count)
{
    // Each call passes its own absolute offset, so the buffering layer can read anywhere without a
    // separate Seek.
    return ReadHandle(SystemHandle(FHandle), out, count, &position);
}

std::size_t TBufferedFileStream::WriteAt(std::int64_t position, const std::uint8_t* in, std::size_t count)
{
    return WriteHandle(SystemHandle(FHandle), in, count, &position);
}

// Answers -1 when the size cannot be read.
std::int64_t TBufferedFileStream::Size()
{
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(SystemHandle(FHandle), &size))
        return -1;
    return size.QuadPart;
}

// Like SetSize, this also leaves the system's file position at the new end.
void TBufferedFileStream::Truncate(std::int64_t size)
{
    TruncateHandle(SystemHandle(FHandle), size);
}
