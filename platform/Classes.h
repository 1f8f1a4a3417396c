// Framework stand-ins: streams and the string list.
#pragma once

#include "SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Seek origins. A plain enum on purpose: callers may pass any integer, and
// streams that check the origin report the value they were given.
enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Abstract stream with 64-bit positions. Read and Write move up to `count`
// bytes and return how many they moved; ReadBuffer and WriteBuffer insist on
// the exact count and raise EReadError / EWriteError otherwise.
class TStream : public TObject {
public:
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, soBeginning); }
    // The base form measures by seeking to the end and back.
    virtual std::int64_t Size();
    // Streams that cannot change size raise EStreamError.
    virtual void SetSize(std::int64_t newSize);

    void ReadBuffer(void* buffer, std::size_t count);
    // Reads until `count` bytes are there or the stream ends; returns how
    // many arrived. Some streams deliver less than asked before their end.
    std::size_t ReadUpTo(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);
    // Copies `count` bytes from `source`'s current position; a count of 0
    // copies the whole of `source` from its start. Returns the bytes copied.
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// File open modes: one access mode, optionally or-ed with a share mode. On
// Windows the share mode limits what other openers may do; POSIX systems
// have no mandatory locking, so there it restricts nobody.
enum : std::uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareCompat = 0x0000,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyRead = 0x0030,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

// Over a C runtime file descriptor (on Windows one that wraps a system handle).
class THandleStream : public TStream {
public:
    // `position`: where the handle stands, when the caller knows it.
    explicit THandleStream(int handle, std::int64_t position = -1) : FHandle(handle), FPosition(position) {}
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t newSize) override;
    int Handle() const { return FHandle; }

protected:
    int FHandle;
    // Where the handle stands, -1 until known (kept on POSIX systems):
    // decoders ask for the position of every file they write, and each
    // answer costs a system call otherwise.
    std::int64_t FPosition;
};

// A file opened by name. Opening failures raise EFOpenError (or EFCreateError
// with fmCreate), whose message names the file and the system's reason.
class TFileStream : public THandleStream {
public:
    TFileStream(const std::string& fileName, std::uint16_t mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// A file read through a block buffer: small reads and seeks inside the
// block cost no system call. Reads go to the file at the stream's own
// position (pread), so no seek is ever issued; writes go straight through
// and drop the block.
class TBufferedFileStream : public TFileStream {
public:
    TBufferedFileStream(const std::string& fileName, std::uint16_t mode, std::size_t bufferSize = 65536);
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override;
    void SetSize(std::int64_t newSize) override;

private:
    // The system's side: positioned reads and writes that move no file
    // position, and cutting or growing the file.
    std::size_t ReadAt(std::int64_t position, std::uint8_t* out, std::size_t count);
    std::size_t WriteAt(std::int64_t position, const std::uint8_t* in, std::size_t count);
    void Truncate(std::int64_t size);

    std::unique_ptr<std::uint8_t[]> FBuffer;
    std::size_t FBufferSize;
    std::int64_t FBufferStart = 0; // file position of FBuffer[0]
    std::size_t FBufferFill = 0;   // valid bytes in FBuffer
    std::int64_t FPosition = 0;
};

// A growable block of memory.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
    void SetSize(std::int64_t newSize) override;

    std::uint8_t* Memory() { return FData.data(); }
    const std::uint8_t* Memory() const { return FData.data(); }
    void Clear();
    void LoadFromStream(TStream& source);

private:
    std::vector<std::uint8_t> FData;
    std::int64_t FPosition = 0;
};

// An ordered list of strings.
using TStrings = std::vector<std::string>;
