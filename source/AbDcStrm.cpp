/*
 * A worker thread runs the decoder into a TBlockWriter, which copies its output into fixed-size
 * blocks taken from a free list. It publishes each full block, tagged with its start offset and
 * source progress, to a ready queue. The reader pulls blocks from that queue in NextBlock and
 * keeps the current block and the one before it. Reach maps the read position onto those two
 * blocks and restarts the whole decode when the position falls further back. FLock guards the free
 * list, the ready queue and the finish state, while FBlockFree and FBlockReady wake the two sides;
 * Stop must join the worker before its state is reset or reused.
 */
#include "AbDcStrm.h"

#include "SysUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>

// The decoder's destination on the worker thread: fills blocks and hands
// each full one to the reader.
class TAbDecompressingStream::TBlockWriter : public TStream {
public:
    TBlockWriter(TAbDecompressingStream& aOwner, TStream& aSource)
        : FOwner(aOwner), FSource(aSource), FSourceSize(aSource.Size())
    {
    }

    std::size_t Read(void*, std::size_t) override { return 0; }

    // Always reports the full count. It blocks in TakeFreeBlock until the reader frees a block,
    // which is what holds the decoder back, and a cancel surfaces here as TCancelled thrown out
    // through the decoder.
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        const auto* from = static_cast<const std::uint8_t*>(buffer);
        std::size_t left = count;
        while (left > 0) {
            if (!FData) {
                FData = FOwner.TakeFreeBlock();
                FFill = 0;
            }
            // Example: block size 100 with 80 filled and a 50-byte write: 20 bytes complete the
            // block, which is handed over, and the other 30 start a fresh block on the next pass.
            const std::size_t piece = std::min(left, FOwner.FBlockSize - FFill);
            std::memcpy(FData + FFill, from, piece);
            FFill += piece;
            from += piece;
            left -= piece;
            FWritten += static_cast<std::int64_t>(piece);
            if (FFill == FOwner.FBlockSize)
                Hand();
        }
        return count;
    }

    // Decoders ask only where they stand.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        // Only Seek(0, soCurrent) is accepted, as a position query; FWritten counts every byte
        // written, whether handed over yet or not.
        if (offset != 0 || origin != soCurrent)
            throw EStreamError("Invalid stream operation");
        return FWritten;
    }

    // Hands over the last, partly filled block.
    void Finish()
    {
        if (FData && FFill > 0)
            Hand();
    }

private:
    void Hand()
    {
        std::int64_t percent = 100;
        // Example: 250 of 1000 source bytes read gives 25; a source of size 0 reports 100 at once.
        if (FSourceSize > 0)
            percent = std::clamp<std::int64_t>(FSource.Position() * 100 / FSourceSize, 0, 100);
        // A decoder may go back over its source (bzip2 blocks tried apart,
        // then decoded again in one stream): progress never runs backwards.
        FPercent = std::max(FPercent, percent);
        // The block passes to the reader; the writer takes a fresh one on its next write.
        FOwner.Publish(FData, FFill, static_cast<std::uint8_t>(FPercent));
        FData = nullptr;
        FFill = 0;
    }

    TAbDecompressingStream& FOwner;
    TStream& FSource;
    const std::int64_t FSourceSize;
    std::int64_t FPercent = 0;
    std::uint8_t* FData = nullptr;
    std::size_t FFill = 0;
    std::int64_t FWritten = 0;
};

// Block size is raised to at least 1, because with 0 the piece in TBlockWriter::Write would be
// zero and its loop would never end.
TAbDecompressingStream::TAbDecompressingStream(TOpenSource aOpenSource, TDecompress aDecompress,
                                               std::size_t aBlockSize, std::size_t aBlocksAhead)
    : FOpenSource(std::move(aOpenSource)), FDecompress(std::move(aDecompress)), FBlockSize(std::max<std::size_t>(aBlockSize, 1))
{
    // The reader holds two blocks (for short moves back) besides those ahead.
    FStorage.resize(std::max<std::size_t>(aBlocksAhead, 1) + 2);
}

TAbDecompressingStream::~TAbDecompressingStream()
{
    Stop();
}

// Every block goes back on the free list and the reader's blocks reset, so a restart drops
// whatever the previous worker left. FEnd and FPosition are kept, so a known size survives
// restarts. Buffers are allocated once, uninitialised, and reused.
void TAbDecompressingStream::Start()
{
    FFree.clear();
    for (auto& block : FStorage) {
        if (!block)
            block = std::make_unique_for_overwrite<std::uint8_t[]>(FBlockSize);
        FFree.push_back(block.get());
    }
    FReady.clear();
    FFinished = false;
    FCancel = false;
    FError = nullptr;
    FProduced = 0;
    FCurrent = TBlock{};
    FPrevious = TBlock{};
    FAtEnd = false;
    // Running only once the thread exists: a failed start leaves nothing
    // for Stop to join.
    FWorker = std::thread([this] { Work(); });
    FRunning = true;
}

void TAbDecompressingStream::Stop()
{
    // Nothing to join when never started or already stopped.
    if (!FRunning)
        return;
    {
        std::lock_guard lock(FLock);
        // FCancel is set under the lock before notifying, so a worker waiting in TakeFreeBlock
        // sees it. A worker busy decoding stops only at its next block request.
        FCancel = true;
    }
    FBlockFree.notify_all();
    // Joining first ensures no worker still fills a block or publishes into FReady while they are
    // cleared.
    FWorker.join();
    FRunning = false;
    FReady.clear();
    FCurrent = TBlock{};
    FPrevious = TBlock{};
    FAtEnd = false;
}

void TAbDecompressingStream::Work()
{
    std::exception_ptr error;
    try {
        std::unique_ptr<TStream> source = FOpenSource();
        TBlockWriter writer(*this, *source);
        try {
            // Cancellation skips Finish: the partial block is not handed over.
            FDecompress(*source, writer);
        } catch (const TCancelled&) {
            throw;
        } catch (...) {
            // The bytes decoded before the damage are delivered first.
            writer.Finish();
            throw;
        }
        writer.Finish();
    } catch (const TCancelled&) {
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(FLock);
        // Both are set under one lock so NextBlock sees the end and its cause together. The notify
        // wakes a reader waiting for a block that will not come.
        FFinished = true;
        FError = error;
    }
    FBlockReady.notify_all();
}

std::uint8_t* TAbDecompressingStream::TakeFreeBlock()
{
    std::unique_lock lock(FLock);
    // Waits while every block is ready or held by the reader; this back-pressure caps how far
    // decoding runs ahead.
    FBlockFree.wait(lock, [this] { return FCancel || !FFree.empty(); });
    if (FCancel)
        throw TCancelled{};
    std::uint8_t* data = FFree.back();
    FFree.pop_back();
    return data;
}

void TAbDecompressingStream::Publish(std::uint8_t* data, std::size_t fill, std::uint8_t sourcePercent)
{
    {
        std::lock_guard lock(FLock);
        // A block's start is the count of bytes published before it, so blocks tile the data
        // without gaps: fills of 100 and 40 give starts 0 and 100.
        FReady.push_back(TBlock{data, fill, FProduced, sourcePercent});
    }
    // FProduced is touched only by the worker, so it needs no lock.
    FProduced += static_cast<std::int64_t>(fill);
    FBlockReady.notify_one();
}

bool TAbDecompressingStream::NextBlock()
{
    // After the end, a stored error is raised again on every call, while a clean end just answers
    // false.
    if (FAtEnd) {
        if (FError)
            std::rethrow_exception(FError);
        return false;
    }
    std::unique_lock lock(FLock);
    FBlockReady.wait(lock, [this] { return FFinished || !FReady.empty(); });
    if (FReady.empty()) {
        FAtEnd = true;
        if (FError)
            std::rethrow_exception(FError);
        // Only a clean end is remembered: damaged data raise again next time.
        FEnd = FCurrent.Start + static_cast<std::int64_t>(FCurrent.Fill);
        return false;
    }
    const TBlock next = FReady.front();
    FReady.pop_front();
    // The block two behind goes back to the free list; the reader keeps only the block it leaves
    // and the one it enters.
    if (FPrevious.Data)
        FFree.push_back(FPrevious.Data);
    // Unlocking before notifying lets the woken worker take the lock at once.
    lock.unlock();
    FBlockFree.notify_one();
    FPrevious = FCurrent;
    FCurrent = next;
    return true;
}

bool TAbDecompressingStream::Reach()
{
    for (;;) {
        // While stopped, FCurrent and FPrevious hold nothing valid.
        if (FRunning) {
            const std::int64_t currentEnd = FCurrent.Start + static_cast<std::int64_t>(FCurrent.Fill);
            if (FPosition >= FCurrent.Start && FPosition < currentEnd)
                return true;
            // Blocks are contiguous, so the previous block covers everything from its start up to
            // the current block's start.
            if (FPrevious.Data && FPosition >= FPrevious.Start && FPosition < FCurrent.Start)
                return true;
        }
        const std::int64_t heldFrom = FPrevious.Data ? FPrevious.Start : FCurrent.Start;
        if (!FRunning || FPosition < heldFrom) {
            // Further back than the blocks held: decode from the start again.
            Stop();
            Start();
        }
        // A position at or past a known end fails without waiting for more blocks.
        if (FEnd >= 0 && FPosition >= FEnd)
            return false;
        // Otherwise the next block is taken and the position tested again; moving forwards drops
        // each passed block this way.
        if (!NextBlock())
            return false;
    }
}

std::size_t TAbDecompressingStream::Read(void* buffer, std::size_t count)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count && Reach()) {
        // Reach leaves FPosition inside FCurrent or, when before its start, inside FPrevious.
        const TBlock& block = FPosition >= FCurrent.Start ? FCurrent : FPrevious;
        const auto offset = static_cast<std::size_t>(FPosition - block.Start);
        // A read spanning blocks copies at most to each block's end, then Reach moves on.
        const std::size_t piece = std::min(count - done, block.Fill - offset);
        std::memcpy(out + done, block.Data + offset, piece);
        done += piece;
        FPosition += static_cast<std::int64_t>(piece);
    }
    return done;
}

std::size_t TAbDecompressingStream::Write(const void*, std::size_t)
{
    throw EStreamError("Invalid stream operation");
}

std::int64_t TAbDecompressingStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t target;
    switch (origin) {
    case soBeginning: target = offset; break;
    case soCurrent: target = FPosition + offset; break;
    // soEnd needs the size, which may decode all the remaining data first.
    case soEnd: target = Size() + offset; break;
    default: throw EStreamError("Invalid stream operation");
    }
    // Targets past the end are allowed; Read there returns 0.
    if (target < 0)
        throw EStreamError("Invalid stream operation");
    FPosition = target;
    return FPosition;
}

std::int64_t TAbDecompressingStream::Size()
{
    // FEnd stays -1 until a clean end is seen; damaged data raise from Drain instead.
    if (FEnd < 0)
        Drain();
    return FEnd;
}

void TAbDecompressingStream::Drain()
{
    const std::int64_t saved = FPosition;
    // The largest position lies past every block, so Reach decodes to the end. The position is
    // restored even on error. A later read there restarts decoding unless it falls within the last
    // two blocks.
    FPosition = std::numeric_limits<std::int64_t>::max();
    try {
        Reach();
    } catch (...) {
        FPosition = saved;
        throw;
    }
    FPosition = saved;
}

void TAbDecompressingStream::CopyTo(TStream& Dest, std::int64_t count)
{
    while (count > 0) {
        // Running out before count bytes is an error here, unlike Read, which just returns short.
        if (!Reach())
            throw EReadError();
        const TBlock& block = FPosition >= FCurrent.Start ? FCurrent : FPrevious;
        const auto offset = static_cast<std::size_t>(FPosition - block.Start);
        // Computed in 64 bits, so a count beyond the block's remaining bytes is capped before
        // narrowing to size_t.
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(block.Fill - offset)));
        Dest.WriteBuffer(block.Data + offset, piece);
        FPosition += static_cast<std::int64_t>(piece);
        count -= static_cast<std::int64_t>(piece);
    }
}

void TAbDecompressingStream::CopyRestTo(TStream& Dest)
{
    while (Reach()) {
        const TBlock& block = FPosition >= FCurrent.Start ? FCurrent : FPrevious;
        const auto offset = static_cast<std::size_t>(FPosition - block.Start);
        Dest.WriteBuffer(block.Data + offset, block.Fill - offset);
        FPosition += static_cast<std::int64_t>(block.Fill - offset);
    }
}

std::uint8_t TAbDecompressingStream::SourcePercent() const
{
    // Gives the source progress from when the block being read was handed over, not from the
    // worker's present position.
    return FCurrent.SourcePercent;
}
