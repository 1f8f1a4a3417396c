/*
 * Checks the zip PPMd decoder PpmdDecodeZipItem (method 98) against fixture archives from more
 * than one encoder, through the zip archive's own extraction, and against refused, cut and damaged
 * items. Decode reads an item through a TrickleStream into a SinkStream. Raised turns the archive
 * exception, with its error code, and the stream read error into comparable strings. Each item
 * starts with a two-byte parameter word that selects the model, and the compressed data follow it.
 * A damaged item must end either normally or in one of those two errors.
 */
#include "AbPPMd.h"

#include "AbExcept.h"
#include "MethodFixtures.h"
#include "OpenedZip.h"

#include <gtest/gtest.h>

namespace {

// size defaults to -1. Every test here passes the item's size.
std::string Decode(const std::string& data, std::int64_t size = -1, std::size_t step = SIZE_MAX)
{
    TrickleStream input(data, step);
    SinkStream out;
    PpmdDecodeZipItem(input, out, size);
    return out.Data();
}

template <class F>
std::string Raised(F body)
{
    try {
        body();
    } catch (const EAbException& e) {
        return Format("EAbException %d: ", e.ErrorCode) + e.Message();
    } catch (const EReadError& e) {
        return "EReadError: " + e.Message();
    }
    return "nothing";
}

// Short items, one per encoder and parameter word.
TEST(AbPPMd, ShortItemsDecodeExactly)
{
    const std::string original = MethodOriginal("short.txt");
    for (const char* zip : {"ppmd_o2_1m.zip", "ppmd_o6_16m.zip", "ppmd_python_4.zip"}) {
        const auto item = MethodItem(zip, "short.txt");
        // Steps 1, 7 and SIZE_MAX change how TrickleStream hands out the input. The decoded text
        // must be the same for all three.
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, SIZE_MAX})
            EXPECT_EQ(Decode(item.Data, 304, step), original) << zip << " read " << StepName(step);
    }
}

// Every item of every PPMd fixture: 7-Zip's and python3-ppmd's streams, text
// and binary, orders 2 to 16, restart and cut-off under memory pressure.
TEST(AbPPMd, FixturesDecodeExactly)
{
    for (const char* zip : {"ppmd_o2_1m.zip", "ppmd_o6_16m.zip", "ppmd_o8_1m_restart.zip", "ppmd_o8_1m_cutoff.zip",
                            "ppmd_o16_2m_cutoff.zip", "ppmd_python_0.zip", "ppmd_python_1.zip", "ppmd_python_2.zip",
                            "ppmd_python_3.zip", "ppmd_python_4.zip"})
        for (const auto& item : ReadZipItems(MethodFixture(zip))) {
            ASSERT_EQ(item.Method, 98) << zip << " " << item.Name;
            EXPECT_EQ(Decode(item.Data, static_cast<std::int64_t>(item.UncompressedSize)), MethodOriginal(item.Name))
                << zip << " " << item.Name;
        }
}

// Streams of zero to a dozen bytes: the end marker comes first or nearly so.
TEST(AbPPMd, TinyStreamsDecodeExactly)
{
    for (const auto& item : ReadZipItems(MethodFixture("ppmd_python_tiny.zip")))
        for (std::size_t step : {std::size_t{1}, SIZE_MAX})
            EXPECT_EQ(Decode(item.Data, static_cast<std::int64_t>(item.UncompressedSize), step),
                      MethodOriginal(item.Name))
                << item.Name << " read " << StepName(step);
}

// Method 98 reaches the decoder from the archive's extraction, CRC check
// included.
TEST(AbPPMd, ExtractsThroughTheZipArchive)
{
    auto opened = Open(ReadWholeFile(MethodFixture("ppmd_o6_16m.zip")), "ppmd.zip");
    TAbZipArchive& archive = *opened.Archive;
    const int index = archive.FindFile("short.txt");
    // FindFile gives a negative index when the name is absent, so this stops the test before
    // extraction is tried with a bad index.
    ASSERT_GE(index, 0);
    TMemoryStream out;
    archive.ExtractItemToStream(index, out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size())),
              MethodOriginal("short.txt"));
}

TEST(AbPPMd, RefusedAndCutItems)
{
    const auto item = MethodItem("ppmd_o6_16m.zip", "short.txt");
    // body drops the two-byte parameter word, so the cases below can put other words in front of
    // the same compressed bytes.
    const std::string body = item.Data.substr(2);
    const char* readError = "EAbException 25: Error reading archive";
    const char* invalidMethod = "EAbException 2: Cannot extract file - unsupported compression method";
    struct Case {
        const char* Name;
        std::string Data;
        std::int64_t Size;
        const char* Expected;
    };
    // A missing or half parameter word fails on the read itself. Words asking for order 1 or for
    // restoration method 2 or 15 are refused as an unsupported method (code 2). No data, data that
    // end before the end marker, or more output than the given size (303 for the 304-byte
    // original) give the archive read error (code 25).
    const Case cases[] = {
        {"no parameter word", "", 304, "EReadError: Stream read error"},
        {"half a parameter word", "\x05", 304, "EReadError: Stream read error"},
        {"order 1", std::string("\x70\x00", 2) + body, 304, invalidMethod},
        {"restoration method 2", std::string("\x75\x20", 2) + body, 304, invalidMethod},
        {"restoration method 15", std::string("\x75\xf0", 2) + body, 304, invalidMethod},
        {"no data", item.Data.substr(0, 2), 304, readError},
        {"data end before the end marker", item.Data.substr(0, item.Data.size() - 4), 304, readError},
        {"more output than the item size", item.Data, 303, readError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised([&] { Decode(c.Data, c.Size); }), c.Expected) << c.Name;
}

// 0x00F5: order 6, 16 MiB, restart; the model takes exactly that.
TEST(AbPPMd, ParameterWordSelectsTheModel)
{
    const auto item = MethodItem("ppmd_o6_16m.zip", "short.txt");
    // Checks that the fixture's first byte is the one the rewrite below assumes, so a changed
    // fixture fails here and not in the decode.
    EXPECT_EQ(static_cast<std::uint8_t>(item.Data[0]), 0x75);
    std::string other = item.Data;
    other[0] = static_cast<char>(0xF5); // the same order and restart, 16 MiB
    other[1] = 0;
    EXPECT_EQ(Decode(other, 304), MethodOriginal("short.txt"));
}

// Every prefix and every single-bit flip of a short item: the decoder either
// ends (the CRC check then decides) or reports the read error, never more.
TEST(AbPPMd, EveryCutAndBitFlipEndsCleanly)
{
    const auto item = MethodItem("ppmd_o6_16m.zip", "short.txt");
    // A normal return passes with no content check, since a damaged stream may still decode to
    // something. Only the kind of exception raised is checked.
    auto check = [&](const std::string& data, const std::string& what) {
        const std::string raised = Raised([&] { Decode(data, 304); });
        if (raised != "nothing") {
            EXPECT_TRUE(raised == "EAbException 25: Error reading archive" || raised == "EReadError: Stream read error")
                << what << ": " << raised;
        }
    };
    // Every length from 0 to one short of the whole item, so cuts inside the parameter word and
    // inside the data are all tried.
    for (std::size_t size = 0; size < item.Data.size(); ++size)
        check(item.Data.substr(0, size), "cut at " + std::to_string(size));
    // Offsets start at 2, so the parameter word stays whole. A flip there would bring the
    // unsupported-method error, which check does not allow.
    for (std::size_t offset = 2; offset < item.Data.size(); ++offset)
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = item.Data;
            damaged[offset] = static_cast<char>(damaged[offset] ^ (1 << bit));
            check(damaged, "flip " + std::to_string(offset) + "." + std::to_string(bit));
        }
}

TEST(AbPPMd, DamagedDataEndsCleanly)
{
    const auto item = MethodItem("ppmd_o2_1m.zip", "text.txt");
    // Offsets 2 and 3 hit the first compressed bytes just after the parameter word. 100000
    // requires text.txt's item to be longer than that.
    for (std::size_t offset : {2u, 3u, 10u, 100u, 5000u, 100000u}) {
        std::string damaged = item.Data;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x3C);
        std::string out;
        const std::string raised = Raised([&] { out = Decode(damaged, static_cast<std::int64_t>(item.UncompressedSize)); });
        if (raised != "nothing") {
            EXPECT_EQ(raised, "EAbException 25: Error reading archive") << offset;
        }
    }
}

} // namespace
