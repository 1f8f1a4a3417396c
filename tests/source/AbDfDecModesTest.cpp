// Inflate's modes and edge cases: partial runs, count-only runs, progress
// and its abort, the log, the special lengths and distances of Deflate64.
#include "DeflateTestSupport.h"

#include "AbExcept.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace dftest;

namespace {

// Collects what one partial run left behind; Result is what Inflate returned, which the tests
// expect to be 0 when the limit stopped the run and the checksum when the stream ran to its end.
struct PartialRun {
    Bytes Output;
    std::int32_t Result;
    // CompressedSize is the helper's count of input used and SourcePosition is where the source
    // stood afterwards, so the tests can compare the two.
    std::int64_t CompressedSize;
    std::int64_t SourcePosition;
};

// Runs Inflate once over `stream` from a fresh memory source into an empty destination with the
// given partial size; the default options 0x0F equal the helper's own defaults, as
// HelperResultsAreNotInputs checks.
PartialRun RunPartial(const Bytes& stream, std::int64_t partialSize, std::int32_t options = 0x0F)
{
    TMemoryStream source;
    Fill(source, stream);
    TMemoryStream dest;
    TAbDeflateHelper helper;
    helper.SetOptions(options);
    helper.SetPartialSize(partialSize);
    PartialRun run;
    run.Result = Inflate(&source, &dest, &helper);
    run.Output = Contents(dest);
    run.CompressedSize = helper.CompressedSize();
    run.SourcePosition = source.Position();
    // Every run, stopped or not, must report as NormalSize exactly the bytes it wrote.
    EXPECT_EQ(helper.NormalSize(), static_cast<std::int64_t>(run.Output.size()));
    return run;
}

// A final fixed block of `count` literals 'a'..'z'.
void FixedLiterals(BitWriter& w, bool last, int count)
{
    // Block type 1 is the fixed Huffman code, so the literals follow the header with no tables
    // before them.
    w.Header(last, 1);
    for (int i = 0; i < count; ++i)
        w.FixedLitLen('a' + i % 26);
    // Symbol 256 closes the block; with `last` false the decoder goes on to read another block
    // header.
    w.FixedLitLen(256);
}

// Builds the bytes FixedLiterals encodes, in the same 'a'..'z' cycle, so a prefix of it is the
// expected output of a stopped run.
Bytes LiteralsOf(int count)
{
    Bytes out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>('a' + i % 26));
    return out;
}

// With a limit of 512 the output must reach 512 bytes and stay under 512 + 258, because one match
// of up to 258 bytes may finish past the limit; it must be a prefix of the data, and the input
// counted must equal the source position and stop short of the whole stream.
TEST(InflatePartial, StopsAfterTheLimitWithResultZero)
{
    const Bytes data = TextBytes(200000, 21);
    const Bytes packed = ZlibDeflate(data, 6);
    const auto run = RunPartial(packed, 512);
    EXPECT_EQ(run.Result, 0);
    ASSERT_GE(run.Output.size(), 512u);
    EXPECT_LT(run.Output.size(), 512u + 258u);
    EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), data.begin()));
    EXPECT_EQ(run.CompressedSize, run.SourcePosition);
    EXPECT_LT(run.SourcePosition, static_cast<std::int64_t>(packed.size()));
}

// 510 literals and a 10-byte match make 520 bytes, 8 past the limit: the whole match is written
// and the run ends before any 'y'.
TEST(InflatePartial, MatchCrossingTheLimitIsCopiedWhole)
{
    BitWriter w;
    w.Header(true, 1);
    for (int i = 0; i < 510; ++i)
        w.FixedLitLen('x');
    w.FixedLitLen(264); // length 10
    w.FixedDist(0);     // distance 1
    for (int i = 0; i < 100; ++i)
        w.FixedLitLen('y');
    w.FixedLitLen(256);
    const auto run = RunPartial(w.Data(), 512);
    EXPECT_EQ(run.Result, 0);
    EXPECT_EQ(run.Output, Bytes(520, 'x'));
}

TEST(InflatePartial, LiteralReachingTheLimitEndsTheRun)
{
    BitWriter w;
    FixedLiterals(w, true, 600);
    const auto run = RunPartial(w.Data(), 512);
    EXPECT_EQ(run.Result, 0);
    // Literal 512 reaches the limit and is written; the other 88 are not, and (3 + 4,088 + 7) / 8
    // is 512 by integer division.
    EXPECT_EQ(run.Output, LiteralsOf(512));
    // The literal that reached the limit is written, its code not consumed:
    // 3 header bits and 511 codes of 8 bits end inside byte 511.
    EXPECT_EQ(run.SourcePosition, (3 + 511 * 8 + 7) / 8);
}

// A stored block is copied whole even past the limit; only a literal checks the limit, so a stream
// of one 1,000-byte stored block runs to its end and returns the CRC-32.
TEST(InflatePartial, StoredDataIsNotCut)
{
    const Bytes stored = RandomBytes(1000, 1);
    {
        BitWriter w;
        w.Stored(true, stored);
        const auto run = RunPartial(w.Data(), 512);
        EXPECT_EQ(run.Output, stored);
        EXPECT_EQ(static_cast<std::uint32_t>(run.Result), ZlibCrc32(stored)); // no literal came to check the limit
    }
    {
        BitWriter w;
        w.Stored(false, stored);
        FixedLiterals(w, true, 5);
        const auto run = RunPartial(w.Data(), 512);
        // After 1,000 stored bytes the first literal 'a' already meets the limit of 512: it is
        // written and the run returns 0 without the other four.
        EXPECT_EQ(run.Result, 0);
        Bytes expected = stored;
        expected.push_back('a');
        EXPECT_EQ(run.Output, expected);
    }
}

// The limit counts what a window of 64 KiB (Deflate) or 96 KiB (Deflate64)
// would hold, which drops its oldest 32 KiB when stored data fills it.
TEST(InflatePartial, LimitCountsTheBytesHeldInTheWindow)
{
    const Bytes first = RandomBytes(40000, 2);
    const Bytes second = RandomBytes(30000, 3);
    BitWriter w;
    w.Stored(false, first);
    w.Stored(false, second);
    // 20,000 literals are more than either limit can take after the stored data.
    FixedLiterals(w, true, 20000);
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    const Bytes literals = LiteralsOf(20000);
    all.insert(all.end(), literals.begin(), literals.end());

    // Deflate: 70,000 stored bytes leave 37,232 held; 12,768 literals more
    // reach 50,000.
    auto run = RunPartial(w.Data(), 50000);
    EXPECT_EQ(run.Result, 0);
    EXPECT_EQ(run.Output.size(), 70000u + 12768u);
    EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), all.begin()));
    // Deflate64: all 70,000 are held, so the first literal ends the run.
    run = RunPartial(w.Data(), 50000, dfoDeflate64);
    // 98,304 bytes hold all 70,000 stored ones, already past 50,000, so only the first literal is
    // added.
    EXPECT_EQ(run.Output.size(), 70001u);
}

// A limit above the window size acts as the window size: 65,536 bytes for Deflate and 98,304 for
// Deflate64, both below the 120,000 literals on offer.
TEST(InflatePartial, LimitIsCappedAtTheWindowSize)
{
    BitWriter w;
    FixedLiterals(w, true, 120000);
    EXPECT_EQ(RunPartial(w.Data(), 1000000).Output.size(), 65536u);
    EXPECT_EQ(RunPartial(w.Data(), 1000000, dfoDeflate64).Output.size(), 98304u);
    // 0 and negative sizes set no limit.
    EXPECT_EQ(RunPartial(w.Data(), 0).Output.size(), 120000u);
    EXPECT_EQ(RunPartial(w.Data(), -5).Output.size(), 120000u);
}

// With dfoTestOnly alone Inflate still decodes the whole stream, returns its CRC-32 and counts
// NormalSize, but the destination stays empty.
TEST(InflateModes, CountOnlyWritesNothing)
{
    const Bytes data = BinaryBytes(300000);
    TMemoryStream source;
    Fill(source, ZlibDeflate(data, 9));
    TMemoryStream dest;
    TAbDeflateHelper helper;
    helper.SetOptions(dfoTestOnly);
    EXPECT_EQ(static_cast<std::uint32_t>(Inflate(&source, &dest, &helper)), ZlibCrc32(data));
    EXPECT_EQ(dest.Size(), 0);
    EXPECT_EQ(helper.NormalSize(), static_cast<std::int64_t>(data.size()));
}

// A stored block of length 0 yields no output, so the checksum stays at its starting value: 0 for
// CRC-32 and 1 for Adler-32.
TEST(InflateModes, EmptyStoredBlock)
{
    BitWriter w;
    w.Stored(true, {});
    EXPECT_EQ(RunInflate(w.Data()).Checksum, 0u);
    EXPECT_EQ(RunInflate(w.Data(), dfoUseAdler32).Checksum, 1u);
    EXPECT_TRUE(RunInflate(w.Data()).Output.empty());
}

// Symbol 285: length 258 and no extra bits in Deflate; in Deflate64 16 extra
// bits on base 3.
TEST(InflateModes, LengthSymbol285)
{
    // In Deflate the literal 'a' and a match of 258 at distance 1 give 259 'a's before the 'b'.
    BitWriter w;
    w.Header(true, 1);
    w.FixedLitLen('a');
    w.FixedLitLen(285);
    w.FixedDist(0);
    w.FixedLitLen('b');
    w.FixedLitLen(256);
    Bytes expected(259, 'a');
    expected.push_back('b');
    EXPECT_EQ(RunInflate(w.Data()).Output, expected);

    // In Deflate64 the same symbol reads 16 extra bits: 3 + 65,535 = 65,538 copied 'a's, 65,539
    // with the literal.
    BitWriter w64;
    w64.Header(true, 1);
    w64.FixedLitLen('a');
    w64.FixedLitLen(285);
    w64.Bits(65535, 16); // length 65,538
    w64.FixedDist(0);
    w64.FixedLitLen('b');
    w64.FixedLitLen(256);
    expected.assign(65539, 'a');
    expected.push_back('b');
    const auto r = RunInflate(w64.Data(), dfoDeflate64);
    EXPECT_EQ(r.Output, expected);
    EXPECT_EQ(r.Checksum, ZlibCrc32(expected));
}

// Deflate64 distances 30 and 31 reach up to 65,536 bytes back; HDIST may be
// 32.
TEST(InflateModes, Deflate64FarDistances)
{
    // 70,000 random stored bytes give history for matches 65,536 bytes back with no repeats in it,
    // so a wrong distance shows in the output.
    const Bytes first = RandomBytes(40000, 4);
    const Bytes second = RandomBytes(30000, 5);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    // Appends byte by byte from `distance` back, so a copy longer than its distance repeats what
    // it has just written, as the decoder must.
    auto copy = [&expected](std::size_t length, std::size_t distance) {
        for (std::size_t i = 0; i < length; ++i)
            expected.push_back(expected[expected.size() - distance]);
    };

    BitWriter w;
    w.Stored(false, first);
    w.Stored(false, second);
    // A non-final fixed block with two far matches.
    w.Header(false, 1);
    w.FixedLitLen(285);
    w.Bits(997, 16); // length 1,000
    w.FixedDist(31);
    w.Bits(16383, 14); // distance 65,536
    copy(1000, 65536);
    w.FixedLitLen(285);
    // Length 3 + 40,000 = 40,003.
    w.Bits(40000, 16);
    w.FixedDist(30);
    w.Bits(0, 14); // distance 32,769
    copy(40003, 32769);
    w.FixedLitLen(256);

    // A dynamic block with 32 distance codes of 5 bits, so HDIST counts all 32, and a length for
    // every one of the 286 literal/length symbols.
    std::vector<int> distLengths(32, 5);
    std::vector<int> litLengths(286, 0);
    for (int s = 0; s < 256; ++s)
        litLengths[static_cast<std::size_t>(s)] = 9;
    for (int s = 256; s < 286; ++s)
        litLengths[static_cast<std::size_t>(s)] = s < 270 ? 7 : 8;
    const Code lit(litLengths);
    const Code dist(distLengths);
    // Its one match copies 65,538 bytes from 49,153 back, longer than the distance, so the copy
    // overlaps its own output.
    DynamicHeader(w, true, litLengths, distLengths);
    lit.Write(w, 'z');
    expected.push_back('z');
    lit.Write(w, 285);
    w.Bits(65535, 16);
    dist.Write(w, 31);
    w.Bits(0, 14); // distance 49,153
    copy(65538, 49153);
    lit.Write(w, 256);

    // The trailer {9, 9, 9} after the stream must stay unread, so the source ends right after the
    // last block.
    const auto r = RunInflate(w.Data(), dfoDeflate64, {9, 9, 9});
    EXPECT_TRUE(r.Output == expected);
    EXPECT_EQ(r.Checksum, ZlibCrc32(expected));
    EXPECT_EQ(r.SourcePosition, static_cast<std::int64_t>(w.Data().size()));
}

// With a stream size of -1 the test expects at least one step per 16,384 bytes of compressed
// input, in rising order and ending at 100; random data barely compresses, so that is about a
// dozen steps.
TEST(InflateModes, ProgressStepsFollowTheInput)
{
    const Bytes data = RandomBytes(200000, 6);
    const Bytes packed = ZlibDeflate(data, 6);
    TMemoryStream source;
    Fill(source, packed);
    TMemoryStream dest;
    TAbDeflateHelper helper;
    std::vector<int> steps;
    helper.SetOnProgressStep([&steps](int percent) { steps.push_back(percent); });
    helper.SetStreamSize(-1);
    Inflate(&source, &dest, &helper);
    ASSERT_GE(steps.size(), packed.size() / 16384);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EXPECT_EQ(steps.back(), 100);
    EXPECT_EQ(Contents(dest), data);

    // Without a stream size there are no steps.
    steps.clear();
    // The destination is not reset, so this run appends to it; only the absence of steps is
    // checked.
    helper.SetStreamSize(0);
    source.SetPosition(0);
    Inflate(&source, &dest, &helper);
    EXPECT_TRUE(steps.empty());
}

// Three million text bytes give enough input for a third progress step before the end; the
// EAbAbortProgress thrown there makes Inflate return 0 and leave a consistent prefix: the written
// bytes match the data, NormalSize counts them and CompressedSize equals the source position.
TEST(InflateModes, AbortFromProgressEndsTheRunQuietly)
{
    const Bytes data = TextBytes(3000000, 7);
    const Bytes packed = ZlibDeflate(data, 6);
    TMemoryStream source;
    Fill(source, packed);
    TMemoryStream dest;
    TAbDeflateHelper helper;
    int calls = 0;
    helper.SetOnProgressStep([&calls](int) {
        if (++calls == 3)
            throw EAbAbortProgress();
    });
    helper.SetStreamSize(static_cast<std::int64_t>(packed.size()));
    EXPECT_EQ(Inflate(&source, &dest, &helper), 0);
    const Bytes out = Contents(dest);
    EXPECT_FALSE(out.empty());
    EXPECT_LT(out.size(), data.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    EXPECT_EQ(helper.NormalSize(), static_cast<std::int64_t>(out.size()));
    EXPECT_EQ(helper.CompressedSize(), source.Position());

    // Any other error of the handler passes unchanged.
    source.SetPosition(0);
    helper.SetOnProgressStep([](int) { throw EAbUserAbort(); });
    EXPECT_THROW(Inflate(&source, &dest, &helper), EAbUserAbort);
}

TEST(InflateModes, LogFileRecordsTheRunAndItsError)
{
    // The gtest random seed goes into the file name, so runs with different seeds use different
    // files.
    const auto path = std::filesystem::temp_directory_path() / ("velocarta_inflate_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
    auto readLog = [&path] {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    // The log of a run that raised nothing holds only these two lines, each ending in CRLF.
    const std::string header = "INFLATING STREAM...\r\nNeed to recompile the app with UseLogging turned on\r\n";
    TMemoryStream source;
    Fill(source, ZlibDeflate(TextBytes(1000, 1), 6));
    TMemoryStream dest;
    TAbDeflateHelper helper;
    helper.SetLogFile(path.string());
    Inflate(&source, &dest, &helper);
    EXPECT_EQ(readLog(), header);

    // 0x07 has BFINAL set and the next two bits 11, block type 3, which no Deflate block uses, so
    // Inflate raises EAbInflateError.
    Fill(source, {0x07});
    EXPECT_THROW(Inflate(&source, &dest, &helper), EAbInflateError);
    // The header appears once although two runs wrote to the log, so each run starts the file
    // afresh and the error line follows it.
    EXPECT_EQ(readLog(), header + "Internal exception raised: starting new block, but invalid block type [Inflate]\r\n");
    std::filesystem::remove(path);
}

// Assign copies every setting but NormalSize and CompressedSize, which are results of a run and
// come back 0; the defaults of a new helper are checked as well.
TEST(InflateModes, HelperResultsAreNotInputs)
{
    TAbDeflateHelper source;
    source.SetOptions(0x2F);
    source.SetPartialSize(7);
    source.SetStreamSize(-1);
    source.SetLogFile("x.log");
    source.SetNormalSize(5);
    source.SetCompressedSize(6);
    source.SetAmpleLength(1);
    source.SetChainLength(2);
    source.SetMaxLazyLength(3);
    source.SetWindowSize(4);
    source.SetPKZipOption('x');
    TAbDeflateHelper copy;
    copy.Assign(source);
    EXPECT_EQ(copy.Options(), 0x2F);
    EXPECT_EQ(copy.PartialSize(), 7);
    EXPECT_EQ(copy.StreamSize(), -1);
    EXPECT_EQ(copy.LogFile(), "x.log");
    EXPECT_EQ(copy.NormalSize(), 0);
    EXPECT_EQ(copy.CompressedSize(), 0);
    EXPECT_EQ(copy.AmpleLength(), 1);
    EXPECT_EQ(copy.ChainLength(), 2);
    EXPECT_EQ(copy.MaxLazyLength(), 3);
    EXPECT_EQ(copy.WindowSize(), 4);
    EXPECT_EQ(copy.PKZipOption(), 'x');

    const TAbDeflateHelper defaults;
    EXPECT_EQ(defaults.Options(), 0x0F);
    EXPECT_EQ(defaults.AmpleLength(), 8);
    EXPECT_EQ(defaults.ChainLength(), 32);
    EXPECT_EQ(defaults.MaxLazyLength(), 16);
    EXPECT_EQ(defaults.WindowSize(), 32768);
    EXPECT_EQ(defaults.PKZipOption(), 'n');
}

} // namespace
