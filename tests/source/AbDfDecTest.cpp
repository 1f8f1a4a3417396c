// Inflate against zlib: the same streams must give the same bytes, CRC-32,
// Adler-32 and count of input bytes, whatever level, strategy, window size,
// data and source read size.
#include "DeflateTestSupport.h"

#include "AbExcept.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace dftest;

namespace {

// One parameterised case; Data makes the input only when the case runs, and Name becomes the test
// name, so it holds only letters, digits and underscores.
struct AgreementCase {
    std::string Name;
    std::function<Bytes()> Data;
    int Level;
    int Strategy;
    int WindowBits;
    int MemLevel;
};

// Gives the name part for a zlib strategy; Z_DEFAULT_STRATEGY and any other value fall to
// "default".
std::string StrategyName(int strategy)
{
    switch (strategy) {
    case Z_FILTERED: return "filtered";
    case Z_HUFFMAN_ONLY: return "huffman";
    case Z_RLE: return "rle";
    case Z_FIXED: return "fixed";
    default: return "default";
    }
}

// Random letters out of the first `letters` of the base64 alphabet.
Bytes AlphabetBytes(std::size_t size, std::uint32_t seed, unsigned letters)
{
    // `letters` must not exceed the 64 characters here; with 2 the data holds only 'A' and 'B'.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(kAlphabet[random() % letters]);
    return data;
}

// Builds 136 cases: 60 for ten levels over six kinds, 36 for four strategies by three levels over
// three kinds, 36 for 18 sizes over two kinds, and 4 large ones.
std::vector<AgreementCase> AgreementCases()
{
    struct Kind {
        const char* Name;
        std::function<Bytes(std::size_t, std::uint32_t)> Make;
    };
    const Kind kinds[] = {
        {"text", TextBytes},
        {"binary", [](std::size_t n, std::uint32_t) { return BinaryBytes(n); }},
        {"random", RandomBytes},
        {"repetitive", RepetitiveBytes},
        // Short literal codes: two of them share one table entry.
        {"base64", [](std::size_t n, std::uint32_t seed) { return AlphabetBytes(n, seed, 64); }},
        {"twoletters", [](std::size_t n, std::uint32_t seed) { return AlphabetBytes(n, seed, 2); }},
    };
    std::vector<AgreementCase> cases;
    // In the level loop below windowBits is 9 + level % 7 (level 0 gives 9, level 6 gives 15,
    // level 7 gives 9 again) and memLevel is 1 + level % 9 (1 at levels 0 and 9, 9 at level 8).
    auto add = [&](const Kind& kind, std::size_t size, int level, int strategy, int windowBits, int memLevel) {
        // The seed is the case's index plus one, so each case gets its own data and a rerun gets
        // the same data.
        const std::uint32_t seed = static_cast<std::uint32_t>(cases.size() + 1);
        // The generator captures the maker, size and seed by value, so it can run long after this
        // lambda returns.
        cases.push_back({std::string(kind.Name) + "_" + std::to_string(size) + "_l" + std::to_string(level) + "_" +
                             StrategyName(strategy) + "_w" + std::to_string(windowBits) + "_m" + std::to_string(memLevel),
                         [make = kind.Make, size, seed] { return make(size, seed); }, level, strategy, windowBits, memLevel});
    };
    // Every level on every kind of data, window sizes and block sizes varied.
    for (int level = 0; level <= 9; ++level)
        for (const auto& kind : kinds)
            add(kind, 200000, level, Z_DEFAULT_STRATEGY, 9 + level % 7, 1 + level % 9);
    // Every strategy.
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
        for (int level : {1, 6, 9})
            for (const auto& kind : {kinds[0], kinds[1], kinds[3]})
                add(kind, 150000, level, strategy, 15, 8);
    // Sizes around the window, the match length and our buffer sizes.
    for (std::size_t size : {0u, 1u, 2u, 3u, 257u, 258u, 259u, 16383u, 16384u, 16385u, 32767u, 32768u, 32769u, 65536u,
                             262143u, 262144u, 262145u, 300000u})
        for (const auto& kind : {kinds[0], kinds[3]})
            add(kind, size, 6, Z_DEFAULT_STRATEGY, 15, 8);
    // Several MiB.
    add(kinds[0], 4u << 20, 6, Z_DEFAULT_STRATEGY, 15, 8);
    add(kinds[1], 5u << 20, 9, Z_DEFAULT_STRATEGY, 15, 9);
    // A window of 4 KiB (windowBits 12) on repetitive data.
    add(kinds[3], 3u << 20, 1, Z_DEFAULT_STRATEGY, 12, 8);
    add(kinds[2], 2u << 20, 6, Z_DEFAULT_STRATEGY, 15, 8);
    return cases;
}

class InflateAgreesWithZlib : public ::testing::TestWithParam<AgreementCase> {};

// zlib's own inflate first confirms the stream and reports how many input bytes it used; every run
// of Inflate below must stop at that same position although five trailer bytes follow.
TEST_P(InflateAgreesWithZlib, SameBytesChecksumsAndInputUsed)
{
    const auto& c = GetParam();
    const Bytes data = c.Data();
    const Bytes packed = ZlibDeflate(data, c.Level, c.Strategy, c.WindowBits, c.MemLevel);
    std::size_t zlibConsumed = 0;
    ASSERT_EQ(ZlibInflate(packed, &zlibConsumed), data);
    // Bytes after the deflate data stay unread.
    const Bytes trailer = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    const auto expectedPosition = static_cast<std::int64_t>(zlibConsumed);

    // Options 0x0F give CRC-32; adding dfoUseAdler32 gives Adler-32, and adding dfoTestOnly only
    // counts.
    const auto crc = RunInflate(packed, 0x0F, trailer);
    EXPECT_TRUE(crc.Output == data) << "output differs";
    EXPECT_EQ(crc.Checksum, ZlibCrc32(data));
    EXPECT_EQ(crc.SourcePosition, expectedPosition);
    EXPECT_EQ(crc.CompressedSize, expectedPosition);
    EXPECT_EQ(crc.NormalSize, static_cast<std::int64_t>(data.size()));

    const auto adler = RunInflate(packed, 0x0F | dfoUseAdler32, trailer);
    EXPECT_TRUE(adler.Output == data);
    EXPECT_EQ(adler.Checksum, ZlibAdler32(data));
    EXPECT_EQ(adler.SourcePosition, expectedPosition);

    const auto counted = RunInflate(packed, 0x0F | dfoTestOnly, trailer);
    EXPECT_TRUE(counted.Output.empty());
    EXPECT_EQ(counted.Checksum, ZlibCrc32(data));
    EXPECT_EQ(counted.NormalSize, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(counted.SourcePosition, expectedPosition);

    // A source that hands out a few bytes per read.
    const auto chunked = RunInflate(packed, 0x0F, trailer, packed.size() < 100000 ? 7 : 4093);
    // The last argument of that run sets the bytes per read: 7 for streams under 100,000 bytes,
    // 4,093 for larger ones.
    EXPECT_TRUE(chunked.Output == data);
    EXPECT_EQ(chunked.Checksum, ZlibCrc32(data));
    EXPECT_EQ(chunked.SourcePosition, expectedPosition);
}

// Each instantiated test is named by its case's Name.
INSTANTIATE_TEST_SUITE_P(Streams, InflateAgreesWithZlib, ::testing::ValuesIn(AgreementCases()),
                         [](const ::testing::TestParamInfo<AgreementCase>& p) { return p.param.Name; });

// Streams written in pieces with flushes: empty stored blocks, block
// boundaries at every kind of position, several blocks of each type.
TEST(Inflate, FlushedStreamsAgreeWithZlib)
{
    const Bytes data = RepetitiveBytes(400000, 77);
    for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK, Z_PARTIAL_FLUSH}) {
        SCOPED_TRACE(flush);
        z_stream z{};
        // windowBits -15 makes zlib write raw deflate data with no zlib header; the buffer gets
        // 100,000 bytes over deflateBound, which does not allow for the extra bytes of many
        // flushes.
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        Bytes packed(deflateBound(&z, static_cast<uLong>(data.size())) + 100000);
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        std::mt19937 random(5);
        std::size_t at = 0;
        while (at < data.size()) {
            // Pieces of 1 to 5,000 bytes from a generator seeded with 5, so the block boundaries
            // are the same on every run.
            const std::size_t n = std::min<std::size_t>(1 + random() % 5000, data.size() - at);
            z.next_in = const_cast<Bytef*>(data.data() + at);
            z.avail_in = static_cast<uInt>(n);
            at += n;
            // Each piece but the last ends with the flush under test; the last one finishes the
            // stream and must return Z_STREAM_END.
            ASSERT_EQ(deflate(&z, at == data.size() ? Z_FINISH : flush), at == data.size() ? Z_STREAM_END : Z_OK);
        }
        packed.resize(z.total_out);
        deflateEnd(&z);
        // Two trailer bytes follow and must stay unread.
        const auto r = RunInflate(packed, 0x0F, {7, 7});
        EXPECT_TRUE(r.Output == data);
        EXPECT_EQ(r.Checksum, ZlibCrc32(data));
        EXPECT_EQ(r.SourcePosition, static_cast<std::int64_t>(packed.size()));
    }
}

// Stored, fixed and dynamic blocks from one stream, read through sources
// that hand out 1, 7 or 4096 bytes per read or all at once.
TEST(Inflate, SourceReadSizesDoNotMatter)
{
    const Bytes data = RepetitiveBytes(120000, 31);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes packed(deflateBound(&z, static_cast<uLong>(data.size())) + 10000);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    // Level 0 writes stored blocks, Z_FIXED fixed blocks and the others dynamic ones; five pieces
    // of 24,000 bytes cover all 120,000.
    const int settings[][2] = {{0, Z_DEFAULT_STRATEGY}, {9, Z_FIXED}, {1, Z_HUFFMAN_ONLY}, {6, Z_RLE}, {9, Z_DEFAULT_STRATEGY}};
    std::size_t at = 0;
    for (const auto& setting : settings) {
        ASSERT_EQ(deflateParams(&z, setting[0], setting[1]), Z_OK);
        const std::size_t n = std::min<std::size_t>(24000, data.size() - at);
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(n);
        at += n;
        // Full flushes end each piece on a block boundary before the next parameters apply.
        ASSERT_EQ(deflate(&z, at == data.size() ? Z_FINISH : Z_FULL_FLUSH), at == data.size() ? Z_STREAM_END : Z_OK);
    }
    packed.resize(z.total_out);
    deflateEnd(&z);
    // A read size of 0 hands out the whole stream at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{0}}) {
        SCOPED_TRACE(chunk);
        const auto r = RunInflate(packed, 0x0F, {1, 2, 3}, chunk);
        EXPECT_TRUE(r.Output == data);
        EXPECT_EQ(r.Checksum, ZlibCrc32(data));
        EXPECT_EQ(r.SourcePosition, static_cast<std::int64_t>(packed.size()));
    }
}

// The source and destination need not start at position 0; the results
// count from where they stood.
TEST(Inflate, StartsAtTheStreamsPositions)
{
    const Bytes data = TextBytes(100000, 3);
    const Bytes packed = ZlibDeflate(data, 9);
    TMemoryStream source;
    // 100 bytes of 0xAA come before the deflate data and 10 bytes of 0xBB after it; reading starts
    // at 100.
    Bytes input(100, 0xAA);
    input.insert(input.end(), packed.begin(), packed.end());
    input.insert(input.end(), 10, 0xBB);
    Fill(source, input);
    source.SetPosition(100);
    TMemoryStream dest;
    dest.WriteBuffer("prefix", 6);
    TAbDeflateHelper helper;
    const auto crc = static_cast<std::uint32_t>(Inflate(&source, &dest, &helper));
    EXPECT_EQ(crc, ZlibCrc32(data));
    // The source ends right after the deflate data, but CompressedSize counts only from position
    // 100.
    EXPECT_EQ(source.Position(), static_cast<std::int64_t>(100 + packed.size()));
    EXPECT_EQ(helper.CompressedSize(), static_cast<std::int64_t>(packed.size()));
    EXPECT_EQ(helper.NormalSize(), static_cast<std::int64_t>(data.size()));
    const Bytes written = Contents(dest);
    // Inflate appends after the 6 bytes already in the destination and leaves them as they were.
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 6), Bytes({'p', 'r', 'e', 'f', 'i', 'x'}));
    EXPECT_TRUE(Bytes(written.begin() + 6, written.end()) == data);
}

// With no helper Inflate still writes the data and returns its CRC-32, as with the default
// options.
TEST(Inflate, WithoutHelper)
{
    const Bytes data = TextBytes(5000, 4);
    TMemoryStream source;
    Fill(source, ZlibDeflate(data, 6));
    TMemoryStream dest;
    EXPECT_EQ(static_cast<std::uint32_t>(Inflate(&source, &dest, nullptr)), ZlibCrc32(data));
    EXPECT_EQ(Contents(dest), data);
}

// Each null stream raises EAssertionFailed with this exact message; FAIL is reached only when
// nothing is raised.
TEST(Inflate, NilStreamsAreAssertionFailures)
{
    TMemoryStream stream;
    try {
        Inflate(nullptr, &stream, nullptr);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "Deflate: aSource stream cannot be nil");
    }
    try {
        Inflate(&stream, nullptr, nullptr);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "Deflate: aDest stream cannot be nil");
    }
}

} // namespace
