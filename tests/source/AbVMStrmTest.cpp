/*
 * Checks TAbVirtualMemoryStream against what a plain byte buffer would give: the stream keeps up
 * to MaxMemToUse bytes of 4096-byte pages in memory and sends the rest to a swap file. Helpers
 * build seeded random data, read a range after setting the position, and count files whose names
 * start with VMS in a test folder. The tests cover zero-filled gaps, the limits on the page
 * budget, and where the swap file goes, its permissions and its removal. They also cover moving
 * pages out when the limit falls, truncation and regrowth, seek origins, and falling back when the
 * swap folder cannot be used. A long random run is compared step by step with a vector model.
 */
#include "AbExcept.h"
#include "AbVMStrm.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The same seed and size always give the same bytes, so a test can rebuild the data to compare;
// each byte is the low 8 bits of one mt19937 output.
std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> data(size);
    std::mt19937 random(seed);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    return data;
}

// Seeks to from and makes a single Read call for up to count bytes; the vector is then cut to what
// Read returned, so a read that runs past the end yields a shorter result.
std::vector<std::uint8_t> ReadAll(TStream& stream, std::int64_t from, std::size_t count)
{
    std::vector<std::uint8_t> data(count);
    stream.SetPosition(from);
    data.resize(stream.Read(data.data(), data.size()));
    return data;
}

// Adds 1 for each entry whose file name begins with VMS; rfind with start 0 returning 0 is a
// starts-with test.
int SwapFilesIn(const TestDir& dir)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        count += entry.path().filename().string().rfind("VMS", 0) == 0;
    return count;
}

TEST(VirtualMemoryStream, NewStreamAndGaps)
{
    TAbVirtualMemoryStream stream;
    EXPECT_EQ(stream.Size(), 0);
    // The default budget is 0x800000 bytes, 8 MiB, which PageLimits also shows to be the cap.
    EXPECT_EQ(stream.MaxMemToUse(), 0x800000);
    std::uint8_t byte = 0;
    EXPECT_EQ(stream.Read(&byte, 1), 0u);

    // Writing beyond the end leaves zeros in the gap.
    stream.SetPosition(10000);
    const std::uint8_t one = 0xAB;
    stream.WriteBuffer(&one, 1);
    EXPECT_EQ(stream.Size(), 10001);
    const auto all = ReadAll(stream, 0, 20000);
    // Asking for 20000 bytes from 0 of a 10001-byte stream returns just 10001.
    ASSERT_EQ(all.size(), 10001u);
    // all.end() - 1 leaves out the written byte, so a count of 10000 means every gap byte from 0
    // to 9999 reads as zero.
    EXPECT_EQ(std::count(all.begin(), all.end() - 1, 0), 10000);
    EXPECT_EQ(all.back(), 0xAB);

    // Positions before the start give and take nothing.
    EXPECT_EQ(stream.Seek(-5, soBeginning), -5);
    EXPECT_EQ(stream.Read(&byte, 1), 0u);
    EXPECT_THROW(stream.WriteBuffer(&one, 1), EWriteError);
}

TEST(VirtualMemoryStream, PageLimits)
{
    struct Case {
        std::int64_t Asked;
        std::int64_t Kept;
    };
    // Each asked limit is rounded up to whole 4096-byte pages, with at least one page and at most
    // 0x800000: 0 and 1 both keep 4096, 4097 keeps 8192, and 100 MiB falls back to the cap.
    const Case cases[] = {
        {0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {100 * 1024 * 1024, 0x800000},
    };
    for (const auto& c : cases) {
        TAbVirtualMemoryStream stream;
        stream.SetMaxMemToUse(c.Asked);
        EXPECT_EQ(stream.MaxMemToUse(), c.Kept) << c.Asked;
    }
}

TEST(VirtualMemoryStream, OnePageThroughTheSwapFile)
{
    TestDir dir;
    // Three full pages plus 100 bytes, so with a one-page budget at least three pages must sit in
    // the swap file.
    const auto data = Pattern(3 * 4096 + 100, 1);
    std::string swapName;
    {
        TAbVirtualMemoryStream stream;
        stream.SetSwapFileDir(dir.String());
        stream.SetMaxMemToUse(4096);
        stream.WriteBuffer(data.data(), data.size());
        EXPECT_EQ(stream.PagesInMemory(), 1);
        swapName = stream.SwapFileName();
        ASSERT_FALSE(swapName.empty());
        EXPECT_EQ(fs::path(swapName).parent_path(), dir.Path());
        EXPECT_EQ(fs::path(swapName).filename().string().rfind("VMS", 0), 0u);
        // Swap files hold other people's data: owner only.
        struct stat info{};
        ASSERT_EQ(::stat(swapName.c_str(), &info), 0);
        // Only the permission bits are compared; 0600 is read and write for the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        EXPECT_EQ(ReadAll(stream, 0, data.size()), data);
        // Backwards, in odd pieces, across page ends.
        for (std::int64_t at = static_cast<std::int64_t>(data.size()) - 7; at > 0; at -= 4093) {
            const auto piece = ReadAll(stream, at, 7);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + at)) << at;
        }
        // Overwriting a page that lives in the swap file.
        stream.SetPosition(5000);
        stream.WriteBuffer("xyz", 3);
        auto expected = data;
        std::copy_n("xyz", 3, expected.begin() + 5000);
        EXPECT_EQ(ReadAll(stream, 0, data.size()), expected);
    }
    // Leaving the block destroys the stream, which must delete its swap file and leave no VMS file
    // in the folder.
    EXPECT_FALSE(fs::exists(swapName));
    EXPECT_EQ(SwapFilesIn(dir), 0);
}

TEST(VirtualMemoryStream, LoweringTheLimitMovesPagesOut)
{
    TestDir dir;
    const auto data = Pattern(10 * 4096, 2);
    TAbVirtualMemoryStream stream;
    stream.SetSwapFileDir(dir.String());
    stream.WriteBuffer(data.data(), data.size());
    // Under the default 8 MiB budget all ten pages fit in memory, so no swap file exists before
    // the limit is lowered.
    EXPECT_EQ(stream.PagesInMemory(), 10);
    EXPECT_TRUE(stream.SwapFileName().empty());
    // Lowering the limit to two pages must move eight pages out at once, creating the swap file
    // before any further access.
    stream.SetMaxMemToUse(2 * 4096);
    EXPECT_EQ(stream.PagesInMemory(), 2);
    EXPECT_EQ(SwapFilesIn(dir), 1);
    EXPECT_EQ(ReadAll(stream, 0, data.size()), data);
}

TEST(VirtualMemoryStream, ShrinkingDropsPagesAndForgetsTheirBytes)
{
    // Run once with a one-page budget, so the cut pages are in the swap file, and once with the
    // default, so they are all in memory.
    for (const std::int64_t limit : {std::int64_t{4096}, std::int64_t{0x800000}}) {
        TestDir dir;
        TAbVirtualMemoryStream stream;
        stream.SetSwapFileDir(dir.String());
        stream.SetMaxMemToUse(limit);
        const auto data = Pattern(20000, 3);
        stream.WriteBuffer(data.data(), data.size());
        stream.SetSize(5000);
        EXPECT_EQ(stream.Size(), 5000);
        // Truncating below the position pulls the position back to the new size.
        EXPECT_EQ(stream.Position(), 5000);
        // 5000 bytes occupy two 4096-byte pages, so no more than two may stay loaded.
        EXPECT_LE(stream.PagesInMemory(), 2);
        EXPECT_TRUE(ReadAll(stream, 6000, 10).empty());
        const auto kept = ReadAll(stream, 0, 10000);
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), data.begin()));
        EXPECT_EQ(kept.size(), 5000u);

        // Growing again shows zeros, not the bytes that were cut off.
        stream.SetPosition(12000);
        stream.WriteBuffer("!", 1);
        const auto grown = ReadAll(stream, 5000, 7001);
        ASSERT_EQ(grown.size(), 7001u) << limit;
        EXPECT_EQ(std::count(grown.begin(), grown.end() - 1, 0), 7000) << limit;

        // Cutting to zero, an empty write, then growing by SetSize alone must also read back as
        // zeros, so SetSize cannot expose old bytes either.
        stream.SetSize(0);
        stream.SetPosition(0);
        stream.WriteBuffer("", 0);
        stream.SetSize(100);
        const auto zeros = ReadAll(stream, 0, 100);
        EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 100) << limit;
    }
}

TEST(VirtualMemoryStream, SeekOrigins)
{
    TAbVirtualMemoryStream stream;
    stream.WriteBuffer("0123456789", 10);
    // soEnd counts from the size 10 and soCurrent from the new position 7; seeking to 50 passes
    // the end but leaves the size at 10.
    EXPECT_EQ(stream.Seek(-3, soEnd), 7);
    EXPECT_EQ(stream.Seek(2, soCurrent), 9);
    EXPECT_EQ(stream.Seek(50, soBeginning), 50);
    EXPECT_EQ(stream.Size(), 10);
    try {
        // An origin outside the enum must throw EAbVMSInvalidOrigin with exactly this message and
        // code; ADD_FAILURE fails the test if Seek returns.
        stream.Seek(0, static_cast<TSeekOrigin>(7));
        ADD_FAILURE();
    } catch (const EAbVMSInvalidOrigin& e) {
        EXPECT_EQ(e.Message(), "VMS: invalid origin 7, should be 0, 1, 2");
        EXPECT_EQ(e.ErrorCode, AbVMSInvalidOrigin);
    }
}

TEST(VirtualMemoryStream, SwapFileThatCannotBeMade)
{
    // A swap folder that is a file: the temporary folder is used instead.
    TestDir dir;
    dir.Write("plain", "x");
    TAbVirtualMemoryStream stream;
    // This path names a regular file, so the swap file cannot be made there; the stream must still
    // page out, to a folder other than dir, and return the data intact.
    stream.SetSwapFileDir(dir / "plain");
    stream.SetMaxMemToUse(4096);
    const auto data = Pattern(3 * 4096, 4);
    stream.WriteBuffer(data.data(), data.size());
    EXPECT_NE(fs::path(stream.SwapFileName()).parent_path(), dir.Path());
    EXPECT_EQ(ReadAll(stream, 0, data.size()), data);
}

// Random writes, reads and size changes against a plain byte string, with
// page limits that force pages through the swap file in runs of all lengths.
TEST(VirtualMemoryStream, MatchesAPlainByteString)
{
    // Each budget seeds its own generator, so the random run for a given budget replays
    // identically on failure.
    for (const int pages : {1, 3, 8, 40, 300}) {
        TestDir dir;
        TAbVirtualMemoryStream stream;
        stream.SetSwapFileDir(dir.String());
        stream.SetMaxMemToUse(pages * 4096);
        std::vector<std::uint8_t> model;
        std::int64_t position = 0;
        std::mt19937 random(static_cast<unsigned>(pages));
        for (int step = 0; step < 3000; ++step) {
            // Values 0 to 3 write (40%), 4 to 8 read (50%), and 9 resizes (10%).
            const unsigned what = random() % 10;
            if (what < 4) {
                // Mostly forward, sometimes a jump anywhere.
                const std::int64_t at = random() % 4 == 0 ? static_cast<std::int64_t>(random() % 1200000) : position;
                // One write in three may be up to 70000 bytes, over 17 pages, so a single write
                // can cross more pages than a small budget holds.
                const std::size_t length = random() % 3 == 0 ? random() % 70000 : random() % 5000;
                const auto data = Pattern(length, random());
                stream.SetPosition(at);
                stream.WriteBuffer(data.data(), data.size());
                if (model.size() < at + length)
                    model.resize(static_cast<std::size_t>(at) + length, 0);
                std::copy(data.begin(), data.end(), model.begin() + at);
                position = at + static_cast<std::int64_t>(length);
            } else if (what < 9) {
                // Reads may start up to 10000 bytes past the end; the expected length is 0 there
                // and otherwise clipped to what remains, e.g. at 990 of 1000 bytes with length
                // 40000 it is 10.
                const std::int64_t at = static_cast<std::int64_t>(random() % (model.size() + 10000));
                const std::size_t length = random() % 40000;
                const auto got = ReadAll(stream, at, length);
                const std::size_t expected =
                    at >= static_cast<std::int64_t>(model.size()) ? 0 : std::min(length, model.size() - static_cast<std::size_t>(at));
                ASSERT_EQ(got.size(), expected) << pages << " step " << step;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + std::min<std::int64_t>(at, model.size())))
                    << pages << " step " << step;
                // The stream's own position after the read becomes the model position for the next
                // sequential write.
                position = stream.Position();
            } else {
                const std::size_t size = random() % (model.size() + 1);
                stream.SetSize(static_cast<std::int64_t>(size));
                model.resize(size);
                // A cut below the position moves the position to the new size, as the shrinking
                // test showed.
                position = std::min<std::int64_t>(position, static_cast<std::int64_t>(size));
            }
            ASSERT_EQ(stream.Size(), static_cast<std::int64_t>(model.size()));
            // Checked after every step: the size matches the model and the loaded pages never
            // exceed the budget.
            ASSERT_LE(stream.PagesInMemory(), pages);
        }
        const auto all = ReadAll(stream, 0, model.size());
        ASSERT_TRUE(std::equal(all.begin(), all.end(), model.begin())) << pages;
    }
}

} // namespace
