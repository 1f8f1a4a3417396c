/*
 * Checks the bzip2 decoding used for zip items and whole files, using data compressed here with
 * the bzip2 library and zip fixtures. Helpers compress in memory and decode through TrickleStream
 * into SinkStream. Raised turns an exception into a "Class: message" string, so expected failures
 * compare as text. The first group covers the single-stream decoder and TBZDecompressionStream's
 * read and seek rules. The second sets a thread count with BlockThreads and checks that
 * Bzip2DecodeBlocks writes only verified blocks, and that threaded decoding ends with the same
 * bytes and error as one thread.
 */
#include "AbBzip2.h"

#include "AbBzip2Typ.h"
#include "AbExcept.h"
#include "MethodFixtures.h"

#include <bzlib.h>
#include <gtest/gtest.h>

namespace {

std::string Compress(const std::string& data, int level = 9)
{
    // The output buffer is the input size plus a margin, so data that does not shrink still fits;
    // if the call still fails, the helper throws rather than returning a cut stream.
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), level, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    // The library sets size to the number of compressed bytes written, so the string is trimmed to
    // the stream alone.
    out.resize(size);
    return out;
}

// step is handed to TrickleStream and printed by StepName as the read size, so the same data can
// be decoded under different reads; size is the uncompressed size the item declares.
std::string Decode(const std::string& data, std::int64_t size, std::size_t step = SIZE_MAX)
{
    TrickleStream input(data, step);
    SinkStream out;
    Bzip2DecodeZipItem(input, out, size);
    return out.Data();
}

// Runs `body` and returns "Class: message" of what it raised.
template <class F>
std::string Raised(F body)
{
    // Exceptions of any other type are not caught and fail the calling test; a body that returns
    // normally yields "nothing".
    try {
        body();
    } catch (const EBZDecompressionError& e) {
        return "EBZDecompressionError: " + e.Message();
    } catch (const EBZip2Error& e) {
        return "EBZip2Error: " + e.Message();
    } catch (const EReadError& e) {
        return "EReadError: " + e.Message();
    }
    return "nothing";
}

TEST(AbBzip2, FixturesDecodeExactly)
{
    for (const char* zip : {"bzip2_7z.zip", "bzip2_infozip.zip"})
        for (const auto& item : ReadZipItems(MethodFixture(zip))) {
            // Each fixture item must use method 12, so the bzip2 path is what the comparison
            // exercises.
            ASSERT_EQ(item.Method, 12) << zip << " " << item.Name;
            const std::string original = MethodOriginal(item.Name);
            // Every read size from ReadSteps must give identical bytes, so any split of the input
            // across reads is covered.
            for (std::size_t step : ReadSteps())
                EXPECT_EQ(Decode(item.Data, static_cast<std::int64_t>(item.UncompressedSize), step), original)
                    << zip << " " << item.Name << " read " << StepName(step);
        }
}

TEST(AbBzip2, ByteByByteInput)
{
    const auto item = MethodItem("bzip2_infozip.zip", "short.txt");
    // A step of 1 hands the decoder one byte per read.
    EXPECT_EQ(Decode(item.Data, 304, 1), MethodOriginal("short.txt"));
}

TEST(AbBzip2, BytesAfterTheStreamEndAreNeverRead)
{
    const std::string text(5000, 'x');
    // The declared size of 5000 is reached at the stream's end, so neither junk nor a second
    // complete stream adds to the output.
    EXPECT_EQ(Decode(Compress(text) + "trailing junk", 5000), text);
    EXPECT_EQ(Decode(Compress(text) + Compress("second stream"), 5000), text);
}

TEST(AbBzip2, ShortAndDamagedItems)
{
    const std::string text = MethodOriginal("text.txt").substr(0, 200000);
    const std::string packed = Compress(text);
    struct Case {
        const char* Name;
        std::string Data;
        std::int64_t Size;
        const char* Expected;
    };
    std::string badMagic = packed;
    // Byte 1 is the second byte of the stream header.
    badMagic[1] = 'X';
    std::string badBlock = packed;
    badBlock[100] ^= 0x55;
    std::string badCombinedCrc = packed;
    // The second-to-last byte lies in the stream's trailing check, so the blocks decode and only
    // the final comparison fails.
    badCombinedCrc[badCombinedCrc.size() - 2] ^= 0x01;
    // Sizes of 200001 are one more than the text holds, so decoding must go past the stream's end;
    // the error then depends on whether bytes follow the stream.
    const Case cases[] = {
        {"stream ends before the size", packed, 200001, "EReadError: Stream read error"},
        {"more input after the end", packed + "junk", 200001, "EBZDecompressionError: error -1"},
        {"cut in the middle", packed.substr(0, packed.size() / 2), 200000, "EReadError: Stream read error"},
        {"wrong signature", badMagic, 200000, "EBZDecompressionError: error -5"},
        {"damaged block", badBlock, 200000, "EBZDecompressionError: error -4"},
        {"damaged stream CRC", badCombinedCrc, 200000, "EBZDecompressionError: error -4"},
        {"empty item", "", 10, "EReadError: Stream read error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised([&] { Decode(c.Data, c.Size); }), c.Expected) << c.Name;
}

// A cut stream raises, unless the cut spares the whole block: the end marker
// behind it is never needed.
TEST(AbBzip2, EveryPrefixFailsCleanly)
{
    const std::string text = "abcabcabd hello hello hello";
    const std::string packed = Compress(text);
    for (std::size_t n = 0; n < packed.size(); ++n) {
        std::string out;
        // Only prefixes that decode without raising are checked, and those must give the full
        // text, never part of it.
        if (Raised([&] { out = Decode(packed.substr(0, n), 27); }) == "nothing") {
            EXPECT_EQ(out, text) << n;
        }
    }
}

TEST(AbBzip2, EmptyStreamReadsNothing)
{
    TrickleStream input(Compress(""));
    TBZDecompressionStream stream(input);
    char buffer[16];
    // A stream holding no data returns 0 on the first Read instead of raising.
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
}

TEST(AbBzip2, SeekRules)
{
    std::string text;
    // The text "0,1,2,...,2999," is 13890 bytes long, so offsets up to 9005 lie inside it.
    for (int i = 0; i < 3000; ++i)
        text += std::to_string(i) + ",";
    TrickleStream input(Compress(text));
    TBZDecompressionStream stream(input);
    char buffer[100];

    stream.ReadBuffer(buffer, 10);
    EXPECT_EQ(stream.Position(), 10);
    // Forward seeks succeed both relative and absolute: from 10, +90 lands at 100, then 9000 from
    // the start moves on from there.
    EXPECT_EQ(stream.Seek(90, soCurrent), 100);          // forward from here
    EXPECT_EQ(stream.Seek(9000, soBeginning), 9000);     // forward from the start
    stream.ReadBuffer(buffer, 5);
    EXPECT_EQ(std::string(buffer, 5), text.substr(9000, 5));

    const struct {
        std::int64_t Offset;
        TSeekOrigin Origin;
    } refused[] = {{-1, soCurrent}, {100, soBeginning}, {9005, soBeginning}, {0, soEnd}, {-10, soEnd}};
    for (const auto& r : refused)
        EXPECT_EQ(Raised([&] { stream.Seek(r.Offset, r.Origin); }), "EBZDecompressionError: Invalid stream operation")
            << r.Offset << " from " << r.Origin;
    EXPECT_EQ(Raised([&] { stream.Write(buffer, 1); }), "EBZDecompressionError: Invalid stream operation");

    // Seeking to 0 from the start is the one backward move allowed, and reading resumes from the
    // first byte.
    EXPECT_EQ(stream.Seek(0, soBeginning), 0); // starts over
    stream.ReadBuffer(buffer, 20);
    EXPECT_EQ(std::string(buffer, 20), text.substr(0, 20));
    // A forward seek one byte past the text's end runs out of data and raises a read error, not
    // the invalid-operation error.
    EXPECT_EQ(Raised([&] { stream.Seek(text.size() + 1, soBeginning); }), "EReadError: Stream read error");
}

TEST(AbBzip2, SourceMovedBetweenReadsIsPutBack)
{
    const std::string text(100000, 'q');
    // Three bytes precede the stream and the input is placed at 3, so the decoder must start from
    // the input's current position.
    TrickleStream input("xyz" + Compress(text));
    input.SetPosition(3);
    TBZDecompressionStream stream(input);
    char buffer[1000];
    stream.ReadBuffer(buffer, sizeof buffer);
    // Moving the input between reads must not change what the next read returns.
    input.SetPosition(0);
    stream.ReadBuffer(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), text.substr(0, 1000));
}

TEST(AbBzip2, InternalErrorHookRaises)
{
    // Both library fault hooks raise EBZip2Error carrying the code they were given.
    EXPECT_EQ(Raised([] { bz_internal_error(1007); }), "EBZip2Error: Compression Error 1007");
    EXPECT_EQ(Raised([] { BZ2_bz__AssertH__fail(3003); }), "EBZip2Error: Compression Error 3003");
}

// --- Blocks decoded apart ----------------------------------------------------------------

// Sets how many threads decode a stream's blocks, for one test.
class BlockThreads {
public:
    explicit BlockThreads(int count) { SetBzip2BlockThreads(count); }
    // Setting 0 on destruction keeps the count from carrying into later tests.
    ~BlockThreads() { SetBzip2BlockThreads(0); }
};

// Letters without two equal neighbours: no runs, so at level 1 every block
// but the last holds exactly 99,981 bytes (the block size less 19).
constexpr std::int64_t kBlockBytes = 99981;

std::string RunlessText(std::size_t size)
{
    std::string text(size, 'a');
    std::uint32_t seed = 12345;
    // A fixed seed gives the same text on every run; each letter is one of 16, 'a' to 'p'.
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        char c = static_cast<char>('a' + (seed >> 16) % 16);
        // A letter equal to its neighbour moves up one, with 'p' wrapping to 'a': after 'c', a
        // drawn 'c' becomes 'd'.
        if (i > 0 && c == text[i - 1])
            c = c == 'p' ? 'a' : static_cast<char>(c + 1);
        text[i] = c;
    }
    return text;
}

const std::string& ManyBlocksText()
{
    // Six full blocks plus 12345 bytes, 612231 in all, so level 1 yields seven blocks; the static
    // is built once and shared by every test.
    static const std::string text = RunlessText(6 * kBlockBytes + 12345);
    return text;
}

const std::string& ManyBlocks()
{
    static const std::string packed = Compress(ManyBlocksText(), 1);
    return packed;
}

// Where the block signatures start, in bits, found one bit at a time.
std::vector<std::size_t> BlockStarts(const std::string& packed)
{
    std::vector<std::size_t> starts;
    std::uint64_t window = 0;
    for (std::size_t bit = 0; bit < packed.size() * 8; ++bit) {
        // Bits are taken high bit first from each byte, and the mask keeps only the last 48 read.
        window = (window << 1 | ((static_cast<unsigned char>(packed[bit / 8]) >> (7 - bit % 8)) & 1)) & 0xFFFFFFFFFFFF;
        // A match ending at bit b started at b - 47: a signature right after the 4-byte stream
        // header ends at bit 79, and 32 is recorded.
        if (bit >= 47 && window == 0x314159265359)
            starts.push_back(bit - 47);
    }
    return starts;
}

// Writes the 48-bit block signature at `bit`.
std::string WithSignatureAt(std::string packed, std::size_t bit)
{
    for (int k = 0; k < 48; ++k, ++bit) {
        const int value = (0x314159265359 >> (47 - k)) & 1;
        // 0x80 >> bit % 8 selects the bit high bit first, as BlockStarts reads it; the bit is
        // cleared, then set to the signature's value.
        auto& byte = reinterpret_cast<unsigned char&>(packed[bit / 8]);
        byte = static_cast<unsigned char>((byte & ~(0x80 >> bit % 8)) | (value << (7 - bit % 8)));
    }
    return packed;
}

struct Outcome {
    std::string Data;
    std::string Error;
};

Outcome DecodeItemWith(int threads, const std::string& packed, std::int64_t size)
{
    const BlockThreads use(threads);
    TrickleStream input(packed);
    SinkStream out;
    // Raised catches the error, so bytes written before it are still returned for comparison.
    const std::string error = Raised([&] { Bzip2DecodeZipItem(input, out, size); });
    return {out.Data(), error};
}

Outcome DecodeFileWith(int threads, const std::string& packed)
{
    const BlockThreads use(threads);
    TrickleStream input(packed);
    SinkStream out;
    const std::string error = Raised([&] { DecompressBzip2(input, out); });
    return {out.Data(), error};
}

TEST(AbBzip2Blocks, WholeStreamsAsTheLibraryDecodesThem)
{
    const std::string& text = ManyBlocksText();
    ASSERT_EQ(BlockStarts(ManyBlocks()).size(), 7u);
    const std::string trailing = ManyBlocks() + "after the stream";
    for (int threads : {1, 2, 3, 8})
        for (std::size_t step : {SIZE_MAX, std::size_t{4093}}) {
            const BlockThreads use(threads);
            TrickleStream input(trailing, step);
            SinkStream out;
            // EndPosition must equal the stream's own length, so the trailing text is left
            // unconsumed; 4093-byte reads do not line up with blocks.
            const TBzip2BlocksResult result = Bzip2DecodeBlocks(input, out, -1, 65536);
            EXPECT_TRUE(result.Complete && result.Ended) << threads << " threads";
            EXPECT_EQ(result.Written, static_cast<std::int64_t>(text.size()));
            EXPECT_EQ(result.EndPosition, static_cast<std::int64_t>(ManyBlocks().size()));
            EXPECT_TRUE(out.Data() == text) << threads << " threads, read " << StepName(step);
        }
}

TEST(AbBzip2Blocks, OnlyCheckedBlocksAreWritten)
{
    const std::vector<std::size_t> starts = BlockStarts(ManyBlocks());
    std::string thirdDamaged = ManyBlocks();
    // Averaging the third and fourth signature bits and dividing by 8 picks a byte in the middle
    // of the third block.
    thirdDamaged[(starts[2] + starts[3]) / 16] ^= 0x10;
    // Written counts only blocks before the first bad or missing one: damage in the third leaves
    // two, a cut in the fifth leaves four, and a cut before the stream CRC writes all the text yet
    // is still not Complete.
    const struct {
        const char* Name;
        std::string Data;
        std::int64_t Written;
    } cases[] = {
        {"third block damaged", thirdDamaged, 2 * kBlockBytes},
        {"cut inside the fifth block", ManyBlocks().substr(0, starts[4] / 8 + 1000), 4 * kBlockBytes},
        {"cut before the stream CRC", ManyBlocks().substr(0, ManyBlocks().size() - 3),
         static_cast<std::int64_t>(ManyBlocksText().size())},
        {"not a bzip2 stream", "BZx" + ManyBlocks().substr(3), 0},
    };
    for (const auto& c : cases) {
        const BlockThreads use(2);
        TrickleStream input(c.Data);
        SinkStream out;
        const TBzip2BlocksResult result = Bzip2DecodeBlocks(input, out, -1, 1);
        EXPECT_FALSE(result.Complete) << c.Name;
        EXPECT_EQ(result.Written, c.Written) << c.Name;
        EXPECT_TRUE(out.Data() == ManyBlocksText().substr(0, static_cast<std::size_t>(c.Written))) << c.Name;
    }
}

// Bytes without a signature are not gathered up as one endless block: the
// search gives up after a few MiB and leaves the rest to the library stream.
TEST(AbBzip2Blocks, NoSignatureForMegabytesStopsTheSearch)
{
    const std::vector<std::size_t> starts = BlockStarts(ManyBlocks());
    // The stream is cut where the third block's signature starts and 16 MiB of zeros follow, so
    // the second block has no next signature to bound it.
    const std::string data = ManyBlocks().substr(0, starts[2] / 8) + std::string(16 << 20, '\0');
    const BlockThreads use(2);
    TrickleStream input(data);
    SinkStream out;
    const TBzip2BlocksResult result = Bzip2DecodeBlocks(input, out, -1, 1);
    EXPECT_FALSE(result.Complete);
    // Only the first block is bounded by a signature, so only it is written, and less than half of
    // the zeros are read.
    EXPECT_EQ(result.Written, kBlockBytes);
    EXPECT_LT(input.Position(), 8 << 20);
}

// Whatever the damage, decoding the blocks apart gives the bytes and the
// error that one library stream gives.
TEST(AbBzip2Blocks, DamageEndsAsWithOneStream)
{
    const std::string& good = ManyBlocks();
    const std::vector<std::size_t> starts = BlockStarts(good);
    struct Variant {
        std::string Name;
        std::string Data;
    };
    std::vector<Variant> variants = {
        {"sound", good},
        {"two streams", good + Compress("second", 1)},
        {"junk after the end", good + "junk"},
        {"stream CRC damaged", good.substr(0, good.size() - 2) + static_cast<char>(good[good.size() - 2] ^ 1) +
                                   good.back()},
        {"second signature broken", WithSignatureAt(good, starts[1] + 1)},
        // A signature inside a block's data, where no block starts.
        {"false signature in block 3", WithSignatureAt(good, starts[2] + 5000 * 8 + 3)},
        {"false signature in the last block", WithSignatureAt(good, starts[6] + 1000 * 8 + 6)},
        {"header only", good.substr(0, 4)},
        {"level digit zero", "BZh0" + good.substr(4)},
    };
    // About eleven evenly spaced bytes from offset 10 each get bit 2 flipped, one variant apiece.
    for (std::size_t at = 10; at < good.size(); at += good.size() / 11) {
        std::string flipped = good;
        flipped[at] ^= 0x04;
        variants.push_back({"byte " + std::to_string(at) + " flipped", flipped});
    }
    // Cuts fall inside the 4-byte header, at the byte where the second signature starts, seven
    // bytes into the fourth block, and one byte short of the end.
    for (std::size_t cut : {std::size_t{3}, starts[1] / 8, starts[3] / 8 + 7, good.size() - 1})
        variants.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});

    const std::int64_t whole = static_cast<std::int64_t>(ManyBlocksText().size());
    // Item sizes fall one short of, exactly at, and one past block boundaries, plus the whole text
    // and one byte more.
    const std::int64_t sizes[] = {kBlockBytes - 1, kBlockBytes, 3 * kBlockBytes + 1, whole, whole + 1};
    for (const auto& v : variants) {
        // The one-thread result is the reference that each threaded decode must match.
        const Outcome file = DecodeFileWith(1, v.Data);
        for (int threads : {2, 4}) {
            const Outcome parallel = DecodeFileWith(threads, v.Data);
            EXPECT_EQ(parallel.Error, file.Error) << v.Name << ", file, " << threads << " threads";
            EXPECT_TRUE(parallel.Data == file.Data) << v.Name << ", file, " << threads << " threads";
        }
        for (const std::int64_t size : sizes) {
            const Outcome one = DecodeItemWith(1, v.Data, size);
            const Outcome parallel = DecodeItemWith(2, v.Data, size);
            EXPECT_EQ(parallel.Error, one.Error) << v.Name << ", item of " << size;
            EXPECT_TRUE(parallel.Data == one.Data) << v.Name << ", item of " << size;
        }
    }
}

} // namespace
