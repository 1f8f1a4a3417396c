// Shrunk, reduced and imploded items: fixtures made by tests/legacy/ and
// checked with Info-ZIP, streams derived by hand from the format, damaged
// input, and the sliding window the output passes through.
#include "AbUnzPrc.h"

#include "AbExcept.h"
#include "OpenedZip.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Fixture(const std::string& name)
{
    return ReadFile(std::string(VELOCARTA_TEST_DATA) + "/legacy/" + name);
}

std::string ToString(TMemoryStream& stream)
{
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

// Packs fields least significant bit first, in the order given.
class BitPacker {
public:
    BitPacker& Put(std::uint32_t value, unsigned bits)
    {
        for (unsigned i = 0; i < bits; ++i) {
            if (FCount % 8 == 0)
                FBytes.push_back('\0');
            if ((value >> i) & 1)
                FBytes.back() = static_cast<char>(FBytes.back() | (1 << (FCount % 8)));
            ++FCount;
        }
        return *this;
    }
    // Appends whole bytes; the packer must be at a byte boundary.
    BitPacker& Bytes(const std::string& bytes)
    {
        EXPECT_EQ(FCount % 8, 0u);
        FBytes += bytes;
        FCount += 8 * static_cast<unsigned>(bytes.size());
        return *this;
    }
    const std::string& Data() const { return FBytes; }

private:
    std::string FBytes;
    unsigned FCount = 0;
};

struct Decoded {
    std::string Output;
    std::string Error; // empty when Execute returned
};

Decoded Decode(const std::string& packed, int method, std::int64_t size, TAbZipDictionarySize dictionary = dsInvalid,
               int trees = 0)
{
    TMemoryStream in;
    in.WriteBuffer(packed.data(), packed.size());
    in.SetPosition(0);
    TMemoryStream out;
    TAbUnzipHelper helper(in, out);
    helper.SetCompressionMethod(static_cast<std::uint8_t>(method));
    helper.SetUnCompressedSize(size);
    helper.SetDictionarySize(dictionary);
    helper.SetShannonFanoTreeCount(static_cast<std::uint8_t>(trees));
    Decoded result;
    try {
        helper.Execute();
    } catch (const EAbLegacyDecodeError& e) {
        result.Error = e.Message();
    }
    result.Output = ToString(out);
    return result;
}

// --- Fixtures -----------------------------------------------------------------------------


// The compressed bytes of one item, as the decoder gets them.
std::string PackedData(TAbZipArchive& archive, int index)
{
    std::unique_ptr<TStream> data = OpenZipItemData(archive, *archive.Items(index));
    std::string bytes(static_cast<std::size_t>(archive.Items(index)->CompressedSize()), '\0');
    data->ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

const char* const kFixtures[] = {"shrunk.zip", "imploded.zip", "reduced.zip"};

TEST(LegacyFixtures, EveryItemDecodesToItsSizeAndCrc)
{
    // The CRC-32 comparison raises on a mismatch, so a decoded item is the
    // one the encoder was given (shrunk and imploded items also pass
    // Info-ZIP's unzip -t).
    int methods[7] = {};
    for (const char* name : kFixtures) {
        auto opened = Open(Fixture(name));
        TAbZipArchive& archive = *opened.Archive;
        ASSERT_GT(archive.Count(), 0) << name;
        for (int i = 0; i < archive.Count(); ++i) {
            TAbZipItem& item = *archive.Items(i);
            SCOPED_TRACE(std::string(name) + ": " + item.FileName());
            ++methods[item.CompressionMethod()];
            TMemoryStream out;
            ASSERT_NO_THROW(archive.ExtractItemToStream(i, out));
            EXPECT_EQ(out.Size(), item.UncompressedSize());
            EXPECT_NO_THROW(archive.TestItem(i));
        }
    }
    EXPECT_EQ(methods[zmShrunk], 6);
    for (int m = zmReduced1; m <= zmReduced4; ++m)
        EXPECT_EQ(methods[m], 4) << "reduce factor " << m - 1;
    EXPECT_EQ(methods[zmImploded], 16);
}

TEST(LegacyFixtures, ImplodedItemsCoverBothDictionariesAndTreeCounts)
{
    auto opened = Open(Fixture("imploded.zip"));
    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < opened.Archive->Count(); ++i) {
        const TAbZipItem& item = *opened.Archive->Items(i);
        seen.insert({item.DictionarySize(), item.ShannonFanoTreeCount()});
    }
    EXPECT_EQ(seen, (std::set<std::pair<int, int>>{{ds4K, 2}, {ds4K, 3}, {ds8K, 2}, {ds8K, 3}}));
}

TEST(LegacyFixtures, OutputGoesAtTheDestinationsPosition)
{
    // The destination is never sought: what it held before stays.
    for (const char* name : kFixtures) {
        auto opened = Open(Fixture(name));
        TMemoryStream plain;
        opened.Archive->ExtractItemToStream(0, plain);
        TMemoryStream out;
        out.WriteBuffer("earlier", 7);
        opened.Archive->ExtractItemToStream(0, out);
        EXPECT_EQ(ToString(out), "earlier" + ToString(plain)) << name;
    }
}

TEST(LegacyFixtures, DamagedDataEndsInACrcFailureOrAClearError)
{
    // Truncated at many points, single bytes changed, and random bytes of
    // the same length: the decoder stops, never writes more than the item's
    // size, and anything but the original output is caught by the CRC.
    std::mt19937 random(99);
    for (const char* name : kFixtures) {
        auto opened = Open(Fixture(name));
        TAbZipArchive& archive = *opened.Archive;
        for (int i = 0; i < archive.Count(); ++i) {
            const TAbZipItem& item = *archive.Items(i);
            SCOPED_TRACE(std::string(name) + ": " + item.FileName());
            const std::string packed = PackedData(archive, i);
            const auto size = item.UncompressedSize();
            std::vector<std::string> damaged;
            for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, packed.size() / 3,
                                    packed.size() / 2, packed.size() - 2})
                if (cut < packed.size())
                    damaged.push_back(packed.substr(0, cut));
            for (int k = 0; k < 6; ++k) {
                std::string changed = packed;
                changed[random() % changed.size()] ^= static_cast<char>(1 + random() % 255);
                damaged.push_back(changed);
            }
            std::string noise(packed.size(), '\0');
            for (char& c : noise)
                c = static_cast<char>(random());
            damaged.push_back(noise);

            for (const std::string& bytes : damaged) {
                const Decoded result = Decode(bytes, item.CompressionMethod(), size, item.DictionarySize(),
                                              item.ShannonFanoTreeCount());
                ASSERT_LE(static_cast<std::int64_t>(result.Output.size()), size);
                if (result.Error.empty() && static_cast<std::int64_t>(result.Output.size()) == size &&
                    zipbuilder::Crc(result.Output) == item.CRC32()) {
                    // Only a change the item's bits do not depend on (a
                    // padding bit, a spare tree entry) may decode alike.
                    continue;
                }
                EXPECT_TRUE(result.Error.empty() || result.Error.find("data is corrupt") != std::string::npos)
                    << result.Error;
            }
        }
    }
}

TEST(LegacyFixtures, RandomStreamsEndForEveryMethod)
{
    // Garbage of every length class against a huge declared size: decoding
    // must end with the input.
    std::mt19937 random(7);
    struct Variant {
        int Method;
        TAbZipDictionarySize Dictionary;
        int Trees;
    };
    const Variant variants[] = {{1, dsInvalid, 0}, {2, dsInvalid, 0}, {3, dsInvalid, 0}, {4, dsInvalid, 0},
                                {5, dsInvalid, 0}, {6, ds4K, 2},      {6, ds4K, 3},      {6, ds8K, 2},
                                {6, ds8K, 3}};
    for (const Variant& v : variants) {
        for (std::size_t length : {1u, 3u, 50u, 700u, 5000u}) {
            for (int round = 0; round < 20; ++round) {
                std::string noise(length, '\0');
                for (char& c : noise)
                    c = static_cast<char>(random());
                const Decoded result = Decode(noise, v.Method, std::int64_t{1} << 40, v.Dictionary, v.Trees);
                EXPECT_TRUE(result.Error.empty() || result.Error.find("data is corrupt") != std::string::npos)
                    << result.Error;
            }
        }
    }
}

// --- Shrinking -----------------------------------------------------------------------------

std::string Codes9(std::initializer_list<std::uint32_t> codes)
{
    BitPacker bits;
    for (std::uint32_t c : codes)
        bits.Put(c, 9);
    return bits.Data();
}

TEST(Shrink, HandMadeCodeSequences)
{
    struct Case {
        const char* Name;
        std::string Packed;
        std::string Expected;
    };
    BitPacker widened;
    widened.Put('a', 9).Put(256, 9).Put(1, 9).Put('b', 10).Put(257, 10);
    const Case cases[] = {
        {"one code, then the end: one byte", Codes9({'A'}), "A"},
        // 257 = "ab", 258 = "bc", 259 = "ca", 260 = "abc".
        {"plain LZW", Codes9({'a', 'b', 'c', 257, 259, 260}), "abcabcaabc"},
        {"a code for the entry being made: previous string + its first byte", Codes9({'x', 257, 258}),
         "xxxxxx"},
        {"256,1 widens the codes to 10 bits", widened.Data(), "abab"},
        // Before the clear 257 = "ab" (prefix of 260), 258 = "bc", 259 = "ca",
        // 260 = "abc". The clear keeps 257 and frees the rest; then 'd' makes
        // 258 = "cd", 258 makes 259 = "dc", 257 makes 260 = "cda", 'e' and
        // 'f' make 261 and 262, and 260 reads "cda".
        {"256,2 frees the entries that are no prefix and reuses the lowest",
         Codes9({'a', 'b', 'c', 257, 'c', 256, 2, 'd', 258, 257, 'e', 'f', 260}), "abcabcdcdabefcda"},
        {"an unknown control code is skipped", Codes9({'a', 256, 7, 'b'}), "ab"},
    };
    for (const Case& c : cases) {
        const Decoded result = Decode(c.Packed, 1, static_cast<std::int64_t>(c.Expected.size()));
        EXPECT_EQ(result.Error, "") << c.Name;
        EXPECT_EQ(result.Output, c.Expected) << c.Name;
    }
}

TEST(Shrink, CorruptSequencesAreRejected)
{
    BitPacker tooWide;
    tooWide.Put('a', 9);
    for (unsigned size = 9; size <= 13; ++size)
        tooWide.Put(256, size).Put(1, size);
    const struct {
        const char* Name;
        std::string Packed;
        const char* Error;
    } cases[] = {
        {"first code not a byte", Codes9({300}), "Shrunk data is corrupt: the first code 300 is not a byte"},
        {"codes wider than 13 bits", tooWide.Data(), "Shrunk data is corrupt: codes widened beyond 13 bits"},
        // 300 is free: it reads as "aa", and the previous code becomes 300,
        // which 301 (free too) keeps returning to.
        {"a chain that returns to a free previous code", Codes9({'a', 300, 301, 'b'}),
         "Shrunk data is corrupt: a code chain is longer than the table"},
    };
    for (const auto& c : cases) {
        const Decoded result = Decode(c.Packed, 1, 1000);
        EXPECT_EQ(result.Error, c.Error) << c.Name;
    }
}

TEST(Shrink, OutputStopsAtTheDeclaredSize)
{
    const Decoded result = Decode(Codes9({'a', 'b', 'c', 257, 259, 260}), 1, 4);
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(result.Output, "abca");
}

// --- Reducing ------------------------------------------------------------------------------

// Follower sets for bytes 255 down to 0, each a 6-bit count and the bytes;
// `sets` maps a byte to its set, every other set is empty.
BitPacker FollowerSets(const std::vector<std::pair<int, std::string>>& sets)
{
    BitPacker bits;
    for (int x = 255; x >= 0; --x) {
        std::string set;
        for (const auto& [owner, members] : sets)
            if (owner == x)
                set = members;
        bits.Put(static_cast<std::uint32_t>(set.size()), 6);
        for (char c : set)
            bits.Put(static_cast<std::uint8_t>(c), 8);
    }
    return bits;
}

std::string Hex(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

TEST(Reduce, StreamsDerivedByHand)
{
    // With every follower set empty the 256 counts are 1,536 zero bits (192
    // zero bytes) and every byte after them is sent as its 8 bits.
    const std::string noSets(192, '\0');

    // Factor 2 reaching 300 back: bytes 0-255 and 0-43 (144 sent as 144 0),
    // then 144, V = 0x42 (distance high byte 0x42 >> 6 = 1, length 2 + 3),
    // 43: distance 256 + 43 + 1 = 300, the very first bytes.
    std::string farStream = noSets;
    std::string farExpected;
    for (int i = 0; i < 300; ++i) {
        const int b = i % 256;
        farExpected.push_back(static_cast<char>(b));
        farStream += b == 144 ? Hex({144, 0}) : Hex({b});
    }
    farStream += Hex({144, 0x42, 43});
    farExpected += Hex({0, 1, 2, 3, 4});

    // Follower sets: byte 0 (the start) {h, e}, 'h' {e}, 'e' {l, x, y},
    // 'l' {x, l, o, y, z}: indexes of 1, 1, 2 and 3 bits. The 1,624 bits of
    // sets end on a byte boundary; then, least significant bit first:
    // h = 0 0, e = 0 0, l = 0 00, l = 0 100, o = 0 010, '!' (empty set) =
    // 10000100, 'h' = 00010110, 'i' (not in h's set) = 1 10010110:
    // 00000000 10000101 00001000 00101101 10010110 = 00 A1 10 B4 69.
    std::string setsStream =
        FollowerSets({{'l', "xloyz"}, {'h', "e"}, {'e', "lxy"}, {0, "he"}}).Data() + Hex({0x00, 0xA1, 0x10, 0xB4, 0x69});

    const struct {
        const char* Name;
        int Factor;
        std::string Packed;
        std::string Expected;
    } cases[] = {
        // "abc", 144 1 2: length 1 + 3 from 3 back, then 144 0: a literal 144.
        {"a match and a literal 144", 1, noSets + Hex({'a', 'b', 'c', 144, 1, 2, 144, 0}),
         "abcabca\x90"},
        // Factor 4 masks lengths with 15: V = 0x0F takes one more byte,
        // 15 + 5 = 20, + 3 = 23 bytes from 2 back. Then V = 0x1F: high byte
        // 1, length 15 + 0; 0: distance 257, before the first byte: 18 zeros.
        {"length escape and a reach before the start", 4,
         noSets + Hex({'x', 'y', 144, 0x0F, 5, 1, 144, 0x1F, 0, 0}),
         "xyxyxyxyxyxyxyxyxyxyxyxyx" + std::string(18, '\0')},
        {"distance high bits", 2, farStream, farExpected},
        // Factor 3: 144 7 0 copies 7 + 3 bytes from 1 back.
        {"an overlapping copy", 3, noSets + Hex({'q', 144, 7, 0}), std::string(11, 'q')},
        {"follower sets of 1 to 5 members", 1, setsStream, "hello!hi"},
    };
    for (const auto& c : cases) {
        const Decoded result = Decode(c.Packed, c.Factor + 1, static_cast<std::int64_t>(c.Expected.size()));
        EXPECT_EQ(result.Error, "") << c.Name;
        EXPECT_EQ(result.Output, c.Expected) << c.Name;
    }
}

TEST(Reduce, CorruptSetsAreRejected)
{
    BitPacker tooBig;
    tooBig.Put(33, 6);
    BitPacker badIndex = FollowerSets({{0, "abc"}});
    badIndex.Put(0, 1).Put(3, 2); // index 3 of a set of 3
    const struct {
        const char* Name;
        std::string Packed;
        const char* Error;
    } cases[] = {
        {"a set of 33", tooBig.Data() + std::string(10, '\0'),
         "Reduced data is corrupt: the follower set of byte 255 has 33 members, more than 32"},
        {"an index beyond its set", badIndex.Data() + std::string(4, '\0'),
         "Reduced data is corrupt: follower index 3 is beyond the set of 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decode(c.Packed, 2, 100).Error, c.Error) << c.Name;
}

// --- Imploding -----------------------------------------------------------------------------

TEST(Implode, CorruptTreesAreRejected)
{
    // Two trees: lengths, then distances, 64 entries each. A byte b gives
    // (b >> 4) + 1 entries of length (b & 15) + 1.
    auto tree = [](BitPacker& bits, std::initializer_list<int> bytes) {
        bits.Put(static_cast<std::uint32_t>(bytes.size() - 1), 8);
        for (int b : bytes)
            bits.Put(static_cast<std::uint32_t>(b), 8);
    };
    BitPacker tooMany, tooFew, overfull, noCode;
    tree(tooMany, {0xF5, 0xF5, 0xF5, 0xF5, 0xF5});
    tree(tooFew, {0xF5});
    tree(overfull, {0xF0, 0xF0, 0xF0, 0xF0});
    // Lengths all 16: codes 0 to 63, whose first bit is 0, so a 1 matches
    // none. Distances all 6 bits: a complete tree. Then a match: flag 0,
    // 6 low distance bits, distance code 111111, and length bits all 1.
    tree(noCode, {0xFF, 0xFF, 0xFF, 0xFF});
    tree(noCode, {0xF5, 0xF5, 0xF5, 0xF5});
    noCode.Put(0, 1).Put(0, 6).Put(0x3F, 6).Put(0xFFFF, 16).Put(0xFFFF, 16);
    const struct {
        const char* Name;
        std::string Packed;
        const char* Error;
    } cases[] = {
        {"80 entries for 64", tooMany.Data() + std::string(40, '\0'),
         "Imploded data is corrupt: a code length table describes more than 64 entries"},
        {"16 entries for 64", tooFew.Data() + std::string(40, '\0'),
         "Imploded data is corrupt: a code length table describes 16 of 64 entries"},
        {"64 codes of one bit", overfull.Data() + std::string(40, '\0'),
         "Imploded data is corrupt: the code lengths are over-subscribed"},
        {"bits that match no code", noCode.Data() + std::string(8, '\xFF'),
         "Imploded data is corrupt: a bit pattern matches no code of its tree"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decode(c.Packed, 6, 1000, ds4K, 2).Error, c.Error) << c.Name;
}

TEST(LegacyHelper, OtherMethodsAreRefused)
{
    for (int method : {0, 7, 8}) {
        TMemoryStream in, out;
        TAbUnzipHelper helper(in, out);
        helper.SetCompressionMethod(static_cast<std::uint8_t>(method));
        helper.SetUnCompressedSize(10);
        EXPECT_THROW(helper.Execute(), EAbZipInvalidMethod) << method;
    }
}

// --- TabSlidingWindowStream ----------------------------------------------------------------

// A destination that cannot seek, like a pipe.
class PipeStream : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        Data.append(static_cast<const char*>(buffer), count);
        ++Writes;
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { throw EStreamError("not seekable"); }
    std::string Data;
    int Writes = 0;
};

std::string Pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST(SlidingWindow, PassesEachByteOnOnceInOrder)
{
    const std::string data = Pattern(100000);
    for (std::size_t piece : {1u, 777u, 8192u, 32768u}) {
        PipeStream pipe;
        {
            TabSlidingWindowStream window(pipe);
            for (std::size_t at = 0; at < data.size(); at += piece)
                ASSERT_EQ(window.Write(data.data() + at, std::min(piece, data.size() - at)),
                          std::min(piece, data.size() - at));
            EXPECT_EQ(window.Size(), 100000);
            // Only whole chunks that left the window have gone on so far.
            EXPECT_EQ(pipe.Data.size() % 8192, 0u);
            EXPECT_GE(data.size() - pipe.Data.size(), 32768u);
            window.Flush();
            EXPECT_EQ(pipe.Data, data) << piece;
            window.Flush(); // nothing more
        }
        EXPECT_EQ(pipe.Data, data) << "freeing adds nothing after a flush";
    }
}

TEST(SlidingWindow, ReadsBackTheWindowAndZerosBeforeTheStart)
{
    PipeStream pipe;
    TabSlidingWindowStream window(pipe);
    const std::string data = Pattern(50000);
    EXPECT_EQ(window.Write(data.data(), 40000), 32768u) << "at most 32 KiB a call";
    window.WriteBuffer(data.data() + 32768, data.size() - 32768);

    char buffer[20000];
    EXPECT_EQ(window.Seek(-20000, soEnd), 30000);
    EXPECT_EQ(window.Read(buffer, sizeof buffer), 20000u);
    EXPECT_EQ(std::string(buffer, 20000), data.substr(30000));
    EXPECT_EQ(window.Read(buffer, 1), 0u) << "at the end";

    // The window holds at least 32 KiB back from the end.
    window.SetPosition(50000 - 32768);
    EXPECT_EQ(window.Read(buffer, 100), 100u);
    EXPECT_EQ(std::string(buffer, 100), data.substr(50000 - 32768, 100));

    PipeStream fresh;
    TabSlidingWindowStream empty(fresh);
    empty.WriteBuffer("abc", 3);
    EXPECT_EQ(empty.Seek(-10, soBeginning), -10);
    EXPECT_EQ(empty.Read(buffer, 13), 13u);
    EXPECT_EQ(std::string(buffer, 13), std::string(10, '\0') + "abc");
}

TEST(SlidingWindow, Errors)
{
    PipeStream pipe;
    TabSlidingWindowStream window(pipe);
    const std::string data = Pattern(60000);
    window.WriteBuffer(data.data(), 32768);
    window.WriteBuffer(data.data() + 32768, 60000 - 32768);
    const struct {
        const char* Name;
        std::function<void()> Call;
        const char* Text;
    } cases[] = {
        {"write not at the end", [&] { window.Seek(-1, soEnd); window.Write("x", 1); },
         "TabSlidingWindowStream.Write: Not at end of stream"},
        {"seek past the end", [&] { window.Seek(1, soEnd); }, "TabSlidingWindowStream.Seek: invalid new position"},
        {"seek before the window", [&] { window.SetPosition(0); }, "TabSlidingWindowStream.Seek: invalid new position"},
        {"bad origin", [&] { window.Seek(0, static_cast<TSeekOrigin>(3)); }, "TabSlidingWindowStream.Seek: invalid origin"},
    };
    for (const auto& c : cases) {
        try {
            c.Call();
            ADD_FAILURE() << c.Name;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Text) << c.Name;
        }
    }
}

TEST(SlidingWindow, AShortWriteOfTheDestinationIsReported)
{
    class FullDisk : public PipeStream {
    public:
        std::size_t Write(const void*, std::size_t count) override { return count / 2; }
    } full;
    TabSlidingWindowStream window(full);
    window.WriteBuffer("abc", 3);
    try {
        window.Flush();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "TabSlidingWindowStream.bsWriteChunk: write failed");
    }
}

} // namespace
