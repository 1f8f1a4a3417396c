#include "AbBzip2.h"

#include "AbUtils.h"

#include "AbExcept.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// --- Blocks on every core ------------------------------------------------------------------

namespace {

std::atomic<int> gBlockThreads{0};

// Every block starts with the 48-bit signature 0x314159265359 and the
// stream ends with 0x177245385090, then the stream CRC; blocks follow one
// another bit by bit, so a signature may start at any bit.
constexpr std::uint64_t kBlockSignature = 0x314159265359;
constexpr std::uint64_t kEndSignature = 0x177245385090;
constexpr std::uint64_t kSignatureMask = (std::uint64_t{1} << 48) - 1;
constexpr std::size_t kReadPiece = 1 << 20;
// A block holds at most 900,000 symbols of at most 20 bits each, plus its
// tables: data that run longer without a signature are no block of ours.
constexpr std::size_t kMaxBlockBytes = 4 << 20;

// For a signature starting s bits into byte i, byte i + 1 holds its bits
// 8 - s to 15 - s. This table gives, for the value of byte i + 1, the
// shifts s at which either signature could start; most bytes give none.
constexpr std::array<std::uint8_t, 256> kSignatureShifts = [] {
    std::array<std::uint8_t, 256> table{};
    for (int s = 0; s < 8; ++s) {
        table[(kBlockSignature >> (32 + s)) & 0xFF] |= static_cast<std::uint8_t>(1 << s);
        table[(kEndSignature >> (32 + s)) & 0xFF] |= static_cast<std::uint8_t>(1 << s);
    }
    return table;
}();

std::uint64_t LoadBigEndian64(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    for (int k = 0; k < 8; ++k)
        value = value << 8 | p[k];
    return value;
}

// Bit `bit` (counted from the most significant bit of bytes[0]) onwards;
// bytes at `size` and beyond read as zero.
std::uint32_t Bits32(const std::vector<std::uint8_t>& bytes, std::size_t size, std::uint64_t bit)
{
    std::uint64_t value = 0;
    const std::size_t first = static_cast<std::size_t>(bit / 8);
    for (std::size_t k = 0; k < 5; ++k)
        value = value << 8 | (first + k < size ? bytes[first + k] : 0);
    return static_cast<std::uint32_t>(value >> (8 - bit % 8));
}

class TBitWriter {
public:
    explicit TBitWriter(std::vector<std::uint8_t>& out) : FOut(out) {}
    void Put(std::uint64_t value, int count)
    {
        for (int k = count - 1; k >= 0; --k) {
            FByte = static_cast<std::uint8_t>(FByte << 1 | ((value >> k) & 1));
            if (++FBits == 8) {
                FOut.push_back(FByte);
                FByte = 0;
                FBits = 0;
            }
        }
    }
    void Finish()
    {
        if (FBits > 0)
            FOut.push_back(static_cast<std::uint8_t>(FByte << (8 - FBits)));
        FBits = 0;
    }

private:
    std::vector<std::uint8_t>& FOut;
    std::uint8_t FByte = 0;
    int FBits = 0;
};

// One block as a stream of its own, which libbz2 can start at a byte: the
// stream header, the block's bits moved to a byte boundary, the end
// signature, and the block's CRC as the CRC of the whole (for one block the
// two are equal).
std::vector<std::uint8_t> StandaloneBlock(std::uint8_t level, const std::uint8_t* bytes, std::uint64_t startBit,
                                          std::uint64_t endBit, std::uint32_t blockCrc)
{
    const std::uint64_t bits = endBit - startBit;
    const std::size_t whole = static_cast<std::size_t>(bits / 8);
    std::vector<std::uint8_t> out;
    out.reserve(4 + whole + 12);
    out.insert(out.end(), {'B', 'Z', 'h', level});
    const std::uint8_t* from = bytes + startBit / 8;
    const unsigned shift = static_cast<unsigned>(startBit % 8);
    const std::size_t base = out.size();
    out.resize(base + whole);
    if (shift == 0) {
        std::memcpy(out.data() + base, from, whole);
    } else {
        // from[whole] is there: the signature after the block is.
        for (std::size_t k = 0; k < whole; ++k)
            out[base + k] = static_cast<std::uint8_t>(from[k] << shift | from[k + 1] >> (8 - shift));
    }
    TBitWriter writer(out);
    const std::uint64_t rest = bits % 8;
    for (std::uint64_t k = 0; k < rest; ++k) {
        const std::uint64_t bit = startBit + whole * 8 + k;
        writer.Put((bytes[bit / 8] >> (7 - bit % 8)) & 1, 1);
    }
    writer.Put(kEndSignature, 48);
    writer.Put(blockCrc, 32);
    writer.Finish();
    return out;
}

// Decodes one standalone block; false for anything but a clean stream end
// within `cap` bytes of output (libbz2 has then checked the block's CRC).
bool DecodeStandalone(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, std::size_t expected,
                      std::size_t cap)
{
    bz_stream stream{};
    stream.bzalloc = BzAlloc;
    stream.bzfree = BzFree;
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return false;
    struct TEnd {
        bz_stream& Stream;
        ~TEnd() { BZ2_bzDecompressEnd(&Stream); }
    } end{stream};
    stream.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    stream.avail_in = static_cast<unsigned>(in.size());
    out.resize(std::min(expected, cap));
    std::size_t produced = 0;
    for (;;) {
        stream.next_out = reinterpret_cast<char*>(out.data() + produced);
        stream.avail_out = static_cast<unsigned>(out.size() - produced);
        const int result = BZ2_bzDecompress(&stream);
        produced = out.size() - stream.avail_out;
        if (result == BZ_STREAM_END)
            break;
        if (result != BZ_OK)
            return false;
        if (stream.avail_out == 0) {
            if (out.size() >= cap)
                return false;
            out.resize(std::min(out.size() * 2, cap));
        } else if (stream.avail_in == 0) {
            return false;
        }
    }
    out.resize(produced);
    return true;
}

// Decodes standalone blocks on worker threads and hands them back in the
// order they were given.
class TBlockPool {
public:
    struct TJob {
        std::vector<std::uint8_t> In;
        std::vector<std::uint8_t> Out;
        std::uint32_t Crc = 0;
        bool Done = false;
        bool Good = false;
    };

    TBlockPool(int threads, std::size_t expected, std::size_t cap)
        : FMaxThreads(std::max(threads, 1)), FExpected(expected), FCap(cap)
    {
    }
    ~TBlockPool()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
        }
        FWork.notify_all();
        for (auto& thread : FThreads)
            thread.join();
    }
    TBlockPool(const TBlockPool&) = delete;
    TBlockPool& operator=(const TBlockPool&) = delete;

    std::size_t InFlight() const { return FOrder.size(); }
    std::size_t Window() const { return 2 * static_cast<std::size_t>(FMaxThreads) + 1; }

    void Submit(std::unique_ptr<TJob> job)
    {
        TJob* raw = job.get();
        std::lock_guard<std::mutex> lock(FLock);
        FOrder.push_back(std::move(job));
        FQueue.push_back(raw);
        // The caller's thread is one of them; a helper starts only when a
        // second block waits, so a one-block stream costs no thread.
        if (FThreads.size() + 1 < static_cast<std::size_t>(FMaxThreads) && FQueue.size() > FIdle + 1) {
            try {
                FThreads.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // No thread to be had: the caller's own decodes the rest.
            }
        }
        FWork.notify_one();
    }

    // The oldest job once decoded; the caller's thread decodes a waiting
    // one itself rather than sit idle.
    std::unique_ptr<TJob> TakeOldest()
    {
        std::unique_lock<std::mutex> lock(FLock);
        TJob* oldest = FOrder.front().get();
        while (!oldest->Done) {
            if (!FQueue.empty()) {
                TJob* job = FQueue.front();
                FQueue.pop_front();
                lock.unlock();
                Decode(*job);
                lock.lock();
                job->Done = true;
                continue;
            }
            FDone.wait(lock);
        }
        std::unique_ptr<TJob> job = std::move(FOrder.front());
        FOrder.pop_front();
        return job;
    }

private:
    void Decode(TJob& job) const
    {
        try {
            job.Good = DecodeStandalone(job.In, job.Out, FExpected, FCap);
        } catch (const std::exception&) {
            // libbz2's internal-error hook: the sequential decode says it.
            job.Good = false;
        }
        job.In = {};
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(FLock);
        for (;;) {
            ++FIdle;
            FWork.wait(lock, [this] { return FStop || !FQueue.empty(); });
            --FIdle;
            if (FStop)
                return;
            TJob* job = FQueue.front();
            FQueue.pop_front();
            lock.unlock();
            Decode(*job);
            lock.lock();
            job->Done = true;
            FDone.notify_all();
        }
    }

    const int FMaxThreads;
    const std::size_t FExpected;
    const std::size_t FCap;
    std::deque<std::unique_ptr<TJob>> FOrder; // the caller's alone
    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FDone;
    std::deque<TJob*> FQueue;
    std::size_t FIdle = 0;
    bool FStop = false;
    std::vector<std::thread> FThreads;
};

} // namespace

int Bzip2BlockThreads()
{
    if (const int here = AbThreadsHere(); here > 0)
        return here;
    const int shared = gBlockThreads.load(std::memory_order_relaxed);
    if (shared > 0)
        return shared;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void SetBzip2BlockThreads(int count)
{
    gBlockThreads.store(std::max(count, 0), std::memory_order_relaxed);
}

TBzip2BlocksResult Bzip2DecodeBlocks(TStream& source, TStream& dest, std::int64_t limit, std::size_t piece)
{
    TBzip2BlocksResult result;
    const std::int64_t start = source.Position();
    // buf[0] is byte `dropped` of the stream; `size` bytes are data, then
    // at least 8 bytes of zeros so every 64-bit load stays inside.
    std::vector<std::uint8_t> buf;
    std::size_t size = 0;
    std::uint64_t dropped = 0;
    bool atEnd = false;
    auto refill = [&] {
        buf.resize(size + kReadPiece + 8);
        const std::size_t got = source.ReadUpTo(buf.data() + size, kReadPiece);
        size += got;
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(size), buf.end(), std::uint8_t{0});
        if (got < kReadPiece)
            atEnd = true;
        return got > 0;
    };
    refill();
    if (size < 4 || std::memcmp(buf.data(), "BZh", 3) != 0 || buf[3] < '1' || buf[3] > '9')
        return result;
    const std::uint8_t level = buf[3];
    const std::size_t blockSize = static_cast<std::size_t>(level - '0') * 100000;
    // A block's output, run-length coded before the rest, may in theory
    // grow to 50 times the block size; past 16 times the one library
    // stream takes over, which needs no more memory for it.
    TBlockPool pool(Bzip2BlockThreads(), blockSize + blockSize / 8, 16 * blockSize);

    std::uint32_t combined = 0;
    // The limit was reached with the last byte of a block. The one library
    // stream then goes on to read what follows (the next block, or the end
    // and the stream CRC) and fails on damage there: so must we.
    bool filled = false;
    // Output goes on in whole pieces, as the caller's copy loop would write
    // it: after damage the same bytes have reached the destination.
    std::vector<std::uint8_t> pending;
    pending.reserve(piece);
    std::int64_t delivered = 0;
    auto emit = [&](const std::uint8_t* bytes, std::size_t count) {
        if (!pending.empty()) {
            const std::size_t take = std::min(count, piece - pending.size());
            pending.insert(pending.end(), bytes, bytes + take);
            bytes += take;
            count -= take;
            if (pending.size() < piece)
                return;
            dest.WriteBuffer(pending.data(), piece);
            result.Written += static_cast<std::int64_t>(piece);
            pending.clear();
        }
        const std::size_t whole = count / piece * piece;
        if (whole > 0)
            dest.WriteBuffer(bytes, whole);
        result.Written += static_cast<std::int64_t>(whole);
        pending.insert(pending.end(), bytes + whole, bytes + count);
    };
    auto complete = [&] {
        if (!pending.empty())
            dest.WriteBuffer(pending.data(), pending.size());
        result.Written += static_cast<std::int64_t>(pending.size());
        result.Complete = true;
    };
    // Writes finished blocks in order: all of them, or until the window has
    // room. False when the stream cannot be settled here.
    auto deliver = [&](std::size_t keep) {
        while (pool.InFlight() > keep) {
            const std::unique_ptr<TBlockPool::TJob> job = pool.TakeOldest();
            if (!job->Good)
                return false;
            if (filled) {
                complete();
                return false;
            }
            combined = (combined << 1 | combined >> 31) ^ job->Crc;
            auto count = static_cast<std::int64_t>(job->Out.size());
            if (limit >= 0)
                count = std::min(count, limit - delivered);
            emit(job->Out.data(), static_cast<std::size_t>(count));
            delivered += count;
            if (limit >= 0 && delivered == limit) {
                if (count < static_cast<std::int64_t>(job->Out.size())) {
                    complete();
                    return false;
                }
                filled = true;
            }
        }
        return true;
    };

    bool inBlock = false;
    std::uint64_t blockStart = 0; // bits from buf[0]
    std::size_t scan = 4;         // next byte of buf to look at
    for (;;) {
        // A signature starting at byte i needs bytes i to i + 6.
        const std::size_t scanEnd = size >= 7 ? size - 6 : 0;
        std::uint64_t found = 0;
        bool isEnd = false;
        for (std::size_t i = scan; i < scanEnd && found == 0; ++i) {
            const std::uint8_t shifts = kSignatureShifts[buf[i + 1]];
            if (shifts == 0)
                continue;
            const std::uint64_t window = LoadBigEndian64(buf.data() + i);
            for (unsigned s = 0; s < 8; ++s) {
                if (!(shifts >> s & 1))
                    continue;
                const std::uint64_t bit = i * 8 + s;
                if (bit + 48 > size * 8)
                    break;
                const std::uint64_t value = (window >> (16 - s)) & kSignatureMask;
                if (value == kBlockSignature || value == kEndSignature) {
                    found = bit;
                    isEnd = value == kEndSignature;
                    scan = i + 1;
                    break;
                }
            }
        }
        if (found == 0) {
            scan = std::max(scan, scanEnd);
            const std::size_t held = size - (inBlock ? static_cast<std::size_t>(blockStart / 8) : 0);
            if (atEnd || held > kMaxBlockBytes || !refill()) {
                // Cut off before the end signature, or no bzip2 data.
                deliver(0);
                return result;
            }
            continue;
        }
        if (!inBlock) {
            // The first block starts right after the header; a stream
            // without blocks is rare enough for the one library stream.
            if (dropped != 0 || found != 32 || isEnd)
                return result;
            inBlock = true;
            blockStart = found;
            continue;
        }
        auto job = std::make_unique<TBlockPool::TJob>();
        job->Crc = Bits32(buf, size, blockStart + 48);
        job->In = StandaloneBlock(level, buf.data(), blockStart, found, job->Crc);
        pool.Submit(std::move(job));
        if (!deliver(pool.Window() - 1))
            return result;
        if (isEnd) {
            // The stream CRC follows the end signature; the stream ends at
            // the next byte boundary.
            const std::uint64_t endBits = found + 48 + 32;
            while (size * 8 < endBits && !atEnd && refill()) {
            }
            if (!deliver(0))
                return result;
            // Short of the limit: the caller's one library stream says how.
            if (size * 8 < endBits || Bits32(buf, size, found + 48) != combined || (limit >= 0 && !filled))
                return result;
            complete();
            result.Ended = true;
            result.EndPosition = start + static_cast<std::int64_t>(dropped + (endBits + 7) / 8);
            return result;
        }
        blockStart = found;
        // Keep only what the current block needs.
        const std::size_t keepFrom = static_cast<std::size_t>(blockStart / 8);
        if (keepFrom > kReadPiece) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keepFrom));
            size -= keepFrom;
            scan -= keepFrom;
            dropped += keepFrom;
            blockStart -= keepFrom * 8;
        }
    }
}

void Bzip2DecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize, bool inParallel)
{
    // TStream::CopyFrom's piece.
    constexpr std::size_t kCopyPiece = 64 * 1024;
    if (uncompressedSize <= 0)
        return;
    std::int64_t done = 0;
    if (inParallel && Bzip2BlockThreads() > 1) {
        const std::int64_t start = input.Position();
        const TBzip2BlocksResult blocks = Bzip2DecodeBlocks(input, out, uncompressedSize, kCopyPiece);
        if (blocks.Complete)
            return;
        done = blocks.Written;
        input.SetPosition(start);
    }
    TBZDecompressionStream source(input);
    // What the blocks delivered already is decoded again and dropped.
    if (done > 0)
        source.Seek(done, soCurrent);
    // CopyFrom reads each piece until it is complete and raises EReadError
    // when the source runs dry.
    out.CopyFrom(source, uncompressedSize - done);
}
