#include "AbDcStrm.h"
#include "ToolFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// A decoder stand-in: writes `Data` in pieces of `Piece` bytes and, with
// FailAt set, raises once that many bytes were written. Counts its runs.
struct FakeDecoder {
    std::string Data;
    std::size_t Piece = 1000;
    std::size_t FailAt = std::string::npos;
    std::shared_ptr<std::atomic<int>> Runs = std::make_shared<std::atomic<int>>(0);

    std::unique_ptr<TAbDecompressingStream> Stream(std::size_t blockSize, std::size_t blocksAhead) const
    {
        auto runs = Runs;
        return std::make_unique<TAbDecompressingStream>(
            [runs] {
                ++*runs;
                return std::make_unique<TMemoryStream>();
            },
            [data = Data, piece = Piece, failAt = FailAt](TStream&, TStream& dest) {
                for (std::size_t at = 0; at < data.size(); at += piece) {
                    const std::size_t n = std::min(piece, data.size() - at);
                    if (failAt != std::string::npos && at + n > failAt) {
                        dest.WriteBuffer(data.data() + at, failAt - at);
                        throw EReadError();
                    }
                    dest.WriteBuffer(data.data() + at, n);
                }
            },
            blockSize, blocksAhead);
    }
};

std::string ReadAll(TStream& stream, std::size_t readSize)
{
    std::string out;
    std::string buffer(readSize, '\0');
    for (;;) {
        const std::size_t got = stream.Read(buffer.data(), buffer.size());
        if (got == 0)
            return out;
        out.append(buffer.data(), got);
    }
}

TEST(DecompressingStream, DeliversEveryByteInOrder)
{
    const FakeDecoder decoder{.Data = fixtures::SomeBytes(100000, 7), .Piece = 777};
    // Blocks smaller and larger than the reads, and a queue of one block,
    // so that the worker waits for the reader and the reader for the worker.
    for (const std::size_t blockSize : {100u, 4096u, 65536u}) {
        for (const std::size_t readSize : {1u, 7u, 4096u, 200000u}) {
            auto stream = decoder.Stream(blockSize, 1);
            EXPECT_EQ(ReadAll(*stream, readSize), decoder.Data) << blockSize << " " << readSize;
            EXPECT_EQ(stream->Position(), 100000);
            EXPECT_EQ(stream->Size(), 100000);
        }
    }
}

TEST(DecompressingStream, MovesLikeAFileAndStartsOverOnlyWhenItMust)
{
    const FakeDecoder decoder{.Data = fixtures::SomeBytes(50000, 8)};
    auto stream = decoder.Stream(4096, 2);
    struct Step {
        std::int64_t Offset;
        TSeekOrigin Origin;
        int RunsAfter;
    };
    // Forward skips and short moves back stay in the same run; a move
    // further back than the two blocks held starts the decoder over.
    const Step steps[] = {
        {0, soBeginning, 1},      {30000, soBeginning, 1}, {-5000, soCurrent, 1}, {20000, soBeginning, 2},
        {49990, soBeginning, 2},  {-10, soEnd, 2},         {1000, soBeginning, 3},
    };
    for (const auto& step : steps) {
        const std::int64_t target = stream->Seek(step.Offset, step.Origin);
        char got[10] = {};
        const std::size_t n = stream->Read(got, sizeof got);
        ASSERT_EQ(n, std::min<std::size_t>(10, 50000 - static_cast<std::size_t>(target))) << target;
        EXPECT_EQ(std::string(got, n), decoder.Data.substr(static_cast<std::size_t>(target), n)) << target;
        EXPECT_EQ(*decoder.Runs, step.RunsAfter) << target;
    }
    // Past the end: allowed, and nothing there.
    EXPECT_EQ(stream->Seek(60000, soBeginning), 60000);
    char byte;
    EXPECT_EQ(stream->Read(&byte, 1), 0u);
    EXPECT_THROW(stream->Seek(-1, soBeginning), EStreamError);
    EXPECT_THROW(stream->Write("x", 1), EStreamError);
}

TEST(DecompressingStream, DamageIsRaisedAfterTheBytesBeforeIt)
{
    const FakeDecoder decoder{.Data = fixtures::SomeBytes(30000, 9), .Piece = 1000, .FailAt = 12345};
    for (const std::size_t readSize : {1u, 4096u, 30000u}) {
        auto stream = decoder.Stream(4096, 2);
        std::string got;
        std::string buffer(readSize, '\0');
        try {
            for (;;) {
                const std::size_t n = stream->Read(buffer.data(), buffer.size());
                ASSERT_NE(n, 0u) << "the end came without the error";
                got.append(buffer.data(), n);
            }
        } catch (const EReadError&) {
        }
        // A read that ends in the damage loses what it had gathered.
        EXPECT_LE(got.size(), 12345u);
        EXPECT_GE(got.size() + readSize, 12345u);
        EXPECT_EQ(got, decoder.Data.substr(0, got.size()));
        // Every later attempt fails the same way, a fresh run too.
        EXPECT_THROW(stream->Read(buffer.data(), 1), EReadError);
        EXPECT_THROW(stream->Drain(), EReadError);
        EXPECT_THROW(stream->Size(), EReadError);
        stream->SetPosition(0);
        ASSERT_EQ(stream->Read(buffer.data(), 1), 1u);
        EXPECT_EQ(buffer[0], decoder.Data[0]);
        EXPECT_THROW(stream->Drain(), EReadError);
        EXPECT_EQ(*decoder.Runs, 2);
        *decoder.Runs = 0;
    }
    // CopyTo raises a short read when the data end first.
    const FakeDecoder sound{.Data = "abc"};
    auto stream = sound.Stream(4096, 2);
    TMemoryStream out;
    EXPECT_THROW(stream->CopyTo(out, 4), EReadError);
}

TEST(DecompressingStream, EndsItsWorkerWhereverItStands)
{
    // Destroyed while the worker waits for room, before any read, and
    // after a stop: no hang, no leak (the sanitizer build checks).
    const FakeDecoder decoder{.Data = fixtures::SomeBytes(1 << 20, 10)};
    {
        auto stream = decoder.Stream(1024, 1);
        char byte;
        ASSERT_EQ(stream->Read(&byte, 1), 1u);
    }
    {
        auto stream = decoder.Stream(1024, 1);
    }
    auto stream = decoder.Stream(1024, 1);
    stream->SetPosition(5000);
    char byte;
    ASSERT_EQ(stream->Read(&byte, 1), 1u);
    stream->Stop();
    ASSERT_EQ(stream->Read(&byte, 1), 1u);
    EXPECT_EQ(byte, decoder.Data[5001]);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define VELOCARTA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELOCARTA_ASAN 1
#endif
#endif

#if !defined(_WIN32) && !defined(VELOCARTA_ASAN)
// Reads once with too little address space left for a new thread's stack
// and exits 0 when the read raised and the stream could still be destroyed.
[[noreturn]] static void ReadWithoutRoomForAThread(const FakeDecoder& decoder)
{
    auto stream = decoder.Stream(4096, 2);
    // New threads ask for a stack larger than any that earlier tests left
    // in the thread library's cache, and the address space has no room for it.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{256} << 20);
    pthread_setattr_default_np(&attributes);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
    rlimit cap{};
    cap.rlim_cur = limit;
    cap.rlim_max = limit;
    setrlimit(RLIMIT_AS, &cap);
    bool raised = false;
    char byte = 0;
    try {
        stream->Read(&byte, 1);
    } catch (const std::exception&) {
        raised = true;
    }
    stream.reset();
    std::exit(raised ? 0 : 3);
}
#endif

// A worker thread that cannot be started is an error of the read, and the
// stream can still be destroyed; the program must not end.
TEST(DecompressingStream, FailedWorkerStartIsAnErrorNotAnEnd)
{
#if defined(_WIN32)
    GTEST_SKIP() << "limits the address space with setrlimit, which Windows lacks";
#elif defined(VELOCARTA_ASAN)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
    const FakeDecoder decoder{.Data = fixtures::SomeBytes(10000, 3)};
    EXPECT_EXIT(ReadWithoutRoomForAThread(decoder), ::testing::ExitedWithCode(0), "");
#endif
}
