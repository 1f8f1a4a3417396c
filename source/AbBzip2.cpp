#include "AbBzip2.h"

#include "AbExcept.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

void* BzAlloc(void*, int items, int size)
{
    if (items < 0 || size < 0)
        return nullptr;
    return std::malloc(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
}

void BzFree(void*, void* block)
{
    std::free(block);
}

[[noreturn]] void RaiseLibraryError(int code)
{
    throw EBZDecompressionError(Format("error %d", code));
}

[[noreturn]] void RaiseInvalidOperation()
{
    throw EBZDecompressionError("Invalid stream operation");
}

} // namespace

extern "C" void bz_internal_error(int errcode)
{
    throw EBZip2Error(Format("Compression Error %d", errcode));
}

extern "C" void BZ2_bz__AssertH__fail(int errcode)
{
    bz_internal_error(errcode);
}

TCustomBZip2Stream::TCustomBZip2Stream(TStream& strm) : FStrm(strm), FStrmPos(strm.Position())
{
    FBZRec.bzalloc = BzAlloc;
    FBZRec.bzfree = BzFree;
}

void TCustomBZip2Stream::Progress()
{
    if (FOnProgress)
        FOnProgress(*this);
}

TBZDecompressionStream::TBZDecompressionStream(TStream& source) : TCustomBZip2Stream(source)
{
    StartLibrary();
}

TBZDecompressionStream::~TBZDecompressionStream()
{
    if (FStarted)
        BZ2_bzDecompressEnd(&FBZRec);
}

void TBZDecompressionStream::StartLibrary()
{
    FBZRec.next_in = reinterpret_cast<char*>(FBuffer);
    FBZRec.avail_in = 0;
    // Verbosity 0, and the normal algorithm: the small-memory one is slower.
    const int result = BZ2_bzDecompressInit(&FBZRec, 0, 0);
    if (result < 0)
        RaiseLibraryError(result);
    FStarted = true;
}

std::int64_t TBZDecompressionStream::TotalOut() const
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(FBZRec.total_out_hi32) << 32) | FBZRec.total_out_lo32);
}

std::size_t TBZDecompressionStream::Read(void* buffer, std::size_t count)
{
    auto* out = static_cast<char*>(buffer);
    std::size_t left = count;
    // Someone else may have moved the source since our last refill.
    if (FStrm.Position() != FStrmPos)
        FStrm.SetPosition(FStrmPos);
    while (left > 0) {
        if (FStreamEnded && FStopAtStreamEnd)
            return count - left;
        if (FBZRec.avail_in == 0) {
            const std::size_t got = FStrm.Read(FBuffer, kBufferSize);
            if (got == 0)
                return count - left;
            FBZRec.next_in = reinterpret_cast<char*>(FBuffer);
            FBZRec.avail_in = static_cast<unsigned>(got);
            FStrmPos = FStrm.Position();
        }
        // avail_out is 32-bit: hand over at most 1 GiB per step.
        const unsigned room = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
        FBZRec.next_out = out;
        FBZRec.avail_out = room;
        // After BZ_STREAM_END the library answers every further step with
        // BZ_SEQUENCE_ERROR (-1): more wanted than the stream holds.
        const int result = BZ2_bzDecompress(&FBZRec);
        const std::size_t produced = room - FBZRec.avail_out;
        out += produced;
        left -= produced;
        if (result < 0)
            RaiseLibraryError(result);
        if (result == BZ_STREAM_END)
            FStreamEnded = true;
        Progress();
    }
    return count;
}

std::size_t TBZDecompressionStream::Write(const void*, std::size_t)
{
    RaiseInvalidOperation();
}

void TBZDecompressionStream::Skip(std::int64_t count)
{
    std::uint8_t scrap[8192];
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, sizeof scrap));
        ReadBuffer(scrap, piece);
        count -= static_cast<std::int64_t>(piece);
    }
}

std::int64_t TBZDecompressionStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    if (offset == 0 && origin == soBeginning) {
        BZ2_bzDecompressEnd(&FBZRec);
        FStarted = false;
        FStreamEnded = false;
        StartLibrary();
        FStrm.SetPosition(0);
        FStrmPos = 0;
        return 0;
    }
    if (origin == soCurrent && offset >= 0)
        Skip(offset);
    else if (origin == soBeginning && offset > TotalOut())
        Skip(offset - TotalOut());
    else
        RaiseInvalidOperation();
    return TotalOut();
}

void Bzip2DecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize)
{
    if (uncompressedSize <= 0)
        return;
    TBZDecompressionStream source(input);
    // CopyFrom reads each piece until it is complete and raises EReadError
    // when the source runs dry.
    out.CopyFrom(source, uncompressedSize);
}
