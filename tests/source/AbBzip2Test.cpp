#include "AbBzip2.h"

#include "AbExcept.h"
#include "MethodFixtures.h"

#include <bzlib.h>
#include <gtest/gtest.h>

namespace {

std::string Compress(const std::string& data)
{
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(size);
    return out;
}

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
            ASSERT_EQ(item.Method, 12) << zip << " " << item.Name;
            const std::string original = MethodOriginal(item.Name);
            for (std::size_t step : ReadSteps())
                EXPECT_EQ(Decode(item.Data, static_cast<std::int64_t>(item.UncompressedSize), step), original)
                    << zip << " " << item.Name << " read " << StepName(step);
        }
}

TEST(AbBzip2, ByteByByteInput)
{
    const auto item = MethodItem("bzip2_infozip.zip", "short.txt");
    EXPECT_EQ(Decode(item.Data, 304, 1), MethodOriginal("short.txt"));
}

TEST(AbBzip2, BytesAfterTheStreamEndAreNeverRead)
{
    const std::string text(5000, 'x');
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
    badMagic[1] = 'X';
    std::string badBlock = packed;
    badBlock[100] ^= 0x55;
    std::string badCombinedCrc = packed;
    badCombinedCrc[badCombinedCrc.size() - 2] ^= 0x01;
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
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
}

TEST(AbBzip2, SeekRules)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += std::to_string(i) + ",";
    TrickleStream input(Compress(text));
    TBZDecompressionStream stream(input);
    char buffer[100];

    stream.ReadBuffer(buffer, 10);
    EXPECT_EQ(stream.Position(), 10);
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

    EXPECT_EQ(stream.Seek(0, soBeginning), 0); // starts over
    stream.ReadBuffer(buffer, 20);
    EXPECT_EQ(std::string(buffer, 20), text.substr(0, 20));
    EXPECT_EQ(Raised([&] { stream.Seek(text.size() + 1, soBeginning); }), "EReadError: Stream read error");
}

TEST(AbBzip2, SourceMovedBetweenReadsIsPutBack)
{
    const std::string text(100000, 'q');
    TrickleStream input("xyz" + Compress(text));
    input.SetPosition(3);
    TBZDecompressionStream stream(input);
    char buffer[1000];
    stream.ReadBuffer(buffer, sizeof buffer);
    input.SetPosition(0);
    stream.ReadBuffer(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), text.substr(0, 1000));
}

TEST(AbBzip2, InternalErrorHookRaises)
{
    EXPECT_EQ(Raised([] { bz_internal_error(1007); }), "EBZip2Error: Compression Error 1007");
    EXPECT_EQ(Raised([] { BZ2_bz__AssertH__fail(3003); }), "EBZip2Error: Compression Error 3003");
}

} // namespace
