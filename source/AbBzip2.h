// Bzip2 decompression over libbz2: a read-only stream that inflates a bzip2
// stream from a source stream, and the handler of zip method 12.
#pragma once

#include "Classes.h"

#include <bzlib.h>

#include <cstdint>
#include <functional>

// Holds what both directions share: the source or destination stream, the
// position in it at which the next compressed byte is read, and libbz2's
// stream record. OnProgress is fired after each library step; nothing in this
// program assigns it.
class TCustomBZip2Stream : public TStream {
public:
    explicit TCustomBZip2Stream(TStream& strm);
    TCustomBZip2Stream(const TCustomBZip2Stream&) = delete;
    TCustomBZip2Stream& operator=(const TCustomBZip2Stream&) = delete;

    const std::function<void(TObject&)>& OnProgress() const { return FOnProgress; }
    void SetOnProgress(std::function<void(TObject&)> handler) { FOnProgress = std::move(handler); }

protected:
    void Progress();

    TStream& FStrm;
    std::int64_t FStrmPos;
    bz_stream FBZRec{};
    std::function<void(TObject&)> FOnProgress;
};

// Reads decompressed bytes. Only forward movement is possible: a seek to 0
// starts over from the beginning of the source, a forward seek reads and
// discards, and everything else (and every write) raises EBZDecompressionError
// "Invalid stream operation".
class TBZDecompressionStream : public TCustomBZip2Stream {
public:
    static constexpr std::size_t kBufferSize = 65536;

    // Raises EBZDecompressionError "error %d" when libbz2 cannot start.
    explicit TBZDecompressionStream(TStream& source);
    ~TBZDecompressionStream() override;

    // Fills `buffer` completely unless the source runs dry first; the
    // library's refusal (also of any step after the end of the bzip2 stream)
    // raises EBZDecompressionError "error %d".
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    // With true, reading stops at the end of the bzip2 stream instead of
    // asking the library for more, so that another stream may follow.
    void SetStopAtStreamEnd(bool value) { FStopAtStreamEnd = value; }
    // Whether the library reached the end of the bzip2 stream.
    bool StreamEnded() const { return FStreamEnded; }
    // The source position of the first byte after the end of the stream.
    std::int64_t SourcePositionAfterEnd() const { return FStrmPos - static_cast<std::int64_t>(FBZRec.avail_in); }

private:
    void StartLibrary();
    std::int64_t TotalOut() const;
    void Skip(std::int64_t count);

    bool FStarted = false;
    bool FStopAtStreamEnd = false;
    bool FStreamEnded = false;
    std::uint8_t FBuffer[kBufferSize];
};

// How many threads decode the blocks of one bzip2 stream: the calling
// thread's AbThreadsHere, else the cores unless set (0 goes back to that).
int Bzip2BlockThreads();
void SetBzip2BlockThreads(int count);

struct TBzip2BlocksResult {
    // Everything asked for was written: the whole stream with its block
    // and stream CRCs checked, or `limit` bytes of checked blocks.
    bool Complete = false;
    // The end-of-stream marker was reached; EndPosition is then the source
    // position of the first byte after the stream.
    bool Ended = false;
    std::int64_t Written = 0;
    std::int64_t EndPosition = 0;
};

// Decodes the bzip2 stream at the source's position into `dest`, writing at
// most `limit` bytes (-1: all). The stream is cut at its block signatures
// and each block is decoded on its own, on Bzip2BlockThreads() threads; a
// block's bytes are written, in order, only once its CRC has matched.
// Incomplete when the blocks cannot settle it alone (damage, a cut stream,
// a signature that was only a pattern inside a block): the caller then
// decodes the stream again from its start with one library stream, drops
// the first Written bytes and so meets the damage exactly as before. Bytes
// reach `dest` in whole pieces of `piece` bytes (the last one excepted), as
// the caller's own copy loop writes them: what was written before damage
// is the same either way.
TBzip2BlocksResult Bzip2DecodeBlocks(TStream& source, TStream& dest, std::int64_t limit, std::size_t piece);

// Zip method 12: copies exactly `uncompressedSize` bytes out of the bzip2
// stream in `input`. Bytes after the end of the bzip2 stream are never looked
// at; a stream that ends early raises EReadError, or "error -1" when more
// input follows its end. With `inParallel` the blocks are decoded on every
// core, which needs an input that can go back to its start (not a
// decrypting one).
void Bzip2DecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize, bool inParallel = true);

// libbz2's internal-error hook (the name depends on how the library was
// built): raises EBZip2Error "Compression Error %d".
extern "C" void bz_internal_error(int errcode);
extern "C" void BZ2_bz__AssertH__fail(int errcode);
