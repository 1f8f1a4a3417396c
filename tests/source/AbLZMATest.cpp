/*
 * Checks the zip LZMA decoder LzmaDecodeZipItem against fixture archives and hand-altered items,
 * and checks the two tables that turn result codes into error texts. Decode passes an item's bytes
 * through a TrickleStream into a SinkStream and returns what was written. Raised runs a body and
 * turns the two exception kinds the decoder throws into strings that can be compared. Reframe
 * rebuilds an item with other property bytes, so header checks need no new fixtures. The helpers
 * take an item to be two version bytes, a little-endian 16-bit properties size, the properties,
 * and then the compressed stream.
 */
#include "AbLZMA.h"

#include "AbExcept.h"
#include "MethodFixtures.h"

#include <gtest/gtest.h>
#include <lzma.h>

namespace {

// step goes to TrickleStream, so one item can be decoded under different read sizes. size is the
// expected uncompressed length, or LzmaUnknownSize.
std::string Decode(const std::string& data, std::int64_t size, std::size_t step = SIZE_MAX)
{
    TrickleStream input(data, step);
    SinkStream out;
    LzmaDecodeZipItem(input, out, size);
    return out.Data();
}

// Other exception types escape to the test. "nothing" means the body returned normally, which the
// damage test reads as a possibly wrong result rather than a detected one.
template <class F>
std::string Raised(F body)
{
    try {
        body();
    } catch (const EAbLZMAException& e) {
        return "EAbLZMAException: " + e.Message();
    } catch (const EReadError& e) {
        return "EReadError: " + e.Message();
    }
    return "nothing";
}

// The zip framing: version 2 bytes, properties size, properties, stream.
std::string Reframe(const std::string& item, const std::string& properties)
{
    // std::string{size, '\0'} below is a two-char initializer list, not a repeat count: the low
    // byte of the new size, then a zero high byte.
    const auto size = static_cast<char>(properties.size());
    // oldSize is read little-endian from bytes 2 and 3. For the fixtures' five property bytes it
    // is 5, so the kept tail starts at 4 + 5 = 9.
    const std::size_t oldSize = static_cast<std::uint8_t>(item[2]) | static_cast<std::uint8_t>(item[3]) << 8;
    return item.substr(0, 2) + std::string{size, '\0'} + properties + item.substr(4 + oldSize);
}

TEST(AbLZMA, FixturesDecodeExactly)
{
    // Every item must be method 14 and must decode to its original under each read step, given the
    // item's recorded uncompressed size.
    for (const char* zip : {"lzma_eos.zip", "lzma_noeos.zip", "lzma_lc2lp2pb0.zip"})
        for (const auto& item : ReadZipItems(MethodFixture(zip))) {
            ASSERT_EQ(item.Method, 14) << zip << " " << item.Name;
            const std::string original = MethodOriginal(item.Name);
            for (std::size_t step : ReadSteps())
                EXPECT_EQ(Decode(item.Data, static_cast<std::int64_t>(item.UncompressedSize), step), original)
                    << zip << " " << item.Name << " read " << StepName(step);
        }
}

TEST(AbLZMA, UnknownSizeEndsAtTheEndMarker)
{
    const auto item = MethodItem("lzma_eos.zip", "text.txt");
    // With the size unknown, decoding stops at the end marker, so the appended bytes never reach
    // the output.
    EXPECT_EQ(Decode(item.Data + "trailing", LzmaUnknownSize), MethodOriginal("text.txt"));
    // Without the marker the input simply runs out.
    const auto bare = MethodItem("lzma_noeos.zip", "mixed.bin");
    EXPECT_EQ(Decode(bare.Data, LzmaUnknownSize), MethodOriginal("mixed.bin"));
}

TEST(AbLZMA, EdgeCases)
{
    const auto item = MethodItem("lzma_noeos.zip", "short.txt");
    const std::string original = MethodOriginal("short.txt");
    // The five property bytes follow the 4-byte framing. Bytes 1 to 4 are overwritten below with
    // the two dictionary values the failure messages name.
    const std::string properties = item.Data.substr(4, 5);
    std::string tinyDictionary = properties;
    tinyDictionary.replace(1, 4, std::string("\1\0\0\0", 4));
    std::string hugeDictionary = properties;
    hugeDictionary.replace(1, 4, std::string("\xff\xff\xff\xff", 4));

    // 304 is the size given for short.txt throughout. Input after that many output bytes must be
    // left unread and must not raise an error.
    EXPECT_EQ(Decode(item.Data + std::string(100, '\x5a'), 304), original) << "bytes after the size";
    EXPECT_EQ(Decode(Reframe(item.Data, tinyDictionary), 304), original) << "dictionary raised to 4096";
    EXPECT_EQ(Decode(Reframe(item.Data, hugeDictionary), 304), original) << "4 GiB claimed";
    EXPECT_EQ(Decode(Reframe(item.Data, properties + "extra"), 304), original) << "further property bytes";
    // A cut stream raises nothing. Its output must equal the same-length prefix of the original,
    // and the next check requires that prefix to fall short of 304.
    EXPECT_EQ(Decode(item.Data.substr(0, item.Data.size() - 5), 304), original.substr(0, Decode(item.Data.substr(0, item.Data.size() - 5), 304).size()))
        << "a cut item gives a prefix and no error";
    EXPECT_LT(Decode(item.Data.substr(0, item.Data.size() - 5), 304).size(), 304u);
}

TEST(AbLZMA, RefusedHeaders)
{
    const auto item = MethodItem("lzma_noeos.zip", "short.txt");
    const std::string properties = item.Data.substr(4, 5);
    struct Case {
        const char* Name;
        std::string Data;
        const char* Expected;
    };
    const char* unsupported = "EAbLZMAException: LZMA \"Unsupported\" Error.";
    // Properties of the wrong length, an out-of-range lc/lp/pb byte, or lc plus lp past the
    // decoder's limit are refused as unsupported. Input that ends before the properties are
    // complete is the stream's read error instead, as with six bytes, which keep only two property
    // bytes.
    const Case cases[] = {
        {"properties size 0", Reframe(item.Data, ""), unsupported},
        {"properties size 4", Reframe(item.Data, properties.substr(0, 4)), unsupported},
        {"lc/lp/pb byte 225", Reframe(item.Data, "\xe1" + properties.substr(1)), unsupported},
        // lc 8, lp 4: valid for the format, beyond what liblzma decodes.
        {"lc + lp above 4", Reframe(item.Data, "\x2c" + properties.substr(1)), unsupported},
        {"no header", "", "EReadError: Stream read error"},
        {"properties cut short", item.Data.substr(0, 6), "EReadError: Stream read error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised([&] { Decode(c.Data, 304); }), c.Expected) << c.Name;
}

TEST(AbLZMA, DamagedDataEndsCleanly)
{
    const auto item = MethodItem("lzma_eos.zip", "mixed.bin");
    const std::string original = MethodOriginal("mixed.bin");
    // Offset 9 is the first compressed byte after the 4 framing bytes and 5 property bytes. The
    // later offsets land deeper in mixed.bin.
    for (std::size_t offset : {9u, 10u, 50u, 1000u, 20000u, 35000u}) {
        std::string damaged = item.Data;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0xA5);
        std::string out;
        const std::string raised = Raised([&] { out = Decode(damaged, static_cast<std::int64_t>(original.size())); });
        // Either the decoder notices, or the output differs (the CRC check catches it).
        if (raised == "nothing")
            EXPECT_NE(out, original) << offset;
        else
            EXPECT_EQ(raised, "EAbLZMAException: LZMA Data Error.") << offset;
    }
}

TEST(AbLZMA, ShortWriteIsAWriteError)
{
    const auto item = MethodItem("lzma_eos.zip", "text.txt");
    TrickleStream input(item.Data);
    // The sink is built with a limit of 1000, below text.txt's length. The shortfall must come out
    // as the LZMA write error and not as a silent cut.
    SinkStream out(1000);
    EXPECT_EQ(Raised([&] { LzmaDecodeZipItem(input, out, static_cast<std::int64_t>(item.UncompressedSize)); }),
              "EAbLZMAException: LZMA Write Error.");
}

TEST(AbLZMA, ErrorTexts)
{
    // Codes 13 and -3 have no name, so each falls back to the numbered "Unknown LZMA error" text.
    const std::pair<int, const char*> texts[] = {
        {1, "LZMA Data Error."},        {2, "LZMA Memory Error."},       {3, "LZMA CRC Error."},
        {4, "LZMA \"Unsupported\" Error."}, {5, "LZMA Parameter Error."}, {6, "LZMA Input EOF Error."},
        {7, "LZMA Output EOF Error."},  {8, "LZMA Read Error."},         {9, "LZMA Write Error."},
        {10, "LZMA Progress Error."},   {11, "LZMA \"Fail\" Error."},    {12, "LZMA Thread Error."},
        {16, "LZMA Archive Error."},    {17, "LZMA \"No Archive\" Error."}, {13, "Unknown LZMA error (13)"},
        {-3, "Unknown LZMA error (-3)"},
    };
    for (const auto& [result, text] : texts)
        EXPECT_EQ(LzmaErrorText(result), text) << result;
}

TEST(AbLZMA, EveryLiblzmaResultIsMapped)
{
    // Each pair is a liblzma result and the internal code. Both success results give 0, and 12,
    // 101 and -1 fall through to 11 together with the check-related results.
    const std::pair<int, int> mapping[] = {
        {LZMA_OK, 0},           {LZMA_STREAM_END, 0},    {LZMA_DATA_ERROR, 1},        {LZMA_FORMAT_ERROR, 1},
        {LZMA_BUF_ERROR, 1},    {LZMA_MEM_ERROR, 2},     {LZMA_MEMLIMIT_ERROR, 2},    {LZMA_OPTIONS_ERROR, 4},
        {LZMA_PROG_ERROR, 5},   {LZMA_NO_CHECK, 11},     {LZMA_UNSUPPORTED_CHECK, 11}, {LZMA_GET_CHECK, 11},
        {12 /* LZMA_SEEK_NEEDED */, 11}, {101, 11},      {-1, 11},
    };
    for (const auto& [ret, result] : mapping)
        EXPECT_EQ(LzmaResultFromLiblzma(ret), result) << ret;
}

} // namespace
