/*
 * Tests for the unzip layer: extracting stored and deflated items to streams and files, failure
 * handling, progress, abort, the subset and bit-bucket streams, local-header and data-descriptor
 * checks, and traditional decryption with its password loop. Each test builds an archive in memory
 * with BuildZip from a ZipLayout and opens it with Open. Corruption is simulated by patching fixed
 * offsets in the built bytes. Failures are observed through the thrown exception type and the
 * item-failure, progress and password handlers.
 */
#include "AbUnzPrc.h"

#include "AbDfCryS.h"
#include "AbExcept.h"
#include "AbUtils.h"
#include "OpenedZip.h"
#include "TestDir.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds text of exactly size bytes from the eight-word table, so the same seed gives the same
// text on every run. Whole words are appended until the length is reached, and the last word is
// then cut.
std::string RandomText(std::size_t size, unsigned seed)
{
    static const char kWords[][8] = {"radar", "via ", "km/h ", "45.1,", "9.2;", "fisso ", "mobile\n", "SS36 "};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size)
        text += kWords[random() % 8];
    // Trims the overshoot. For example, with size 10, "radar" followed by "fisso " gives 11
    // characters and is cut to "radarfisso".
    text.resize(size);
    return text;
}


// Copies the whole buffer from Memory() for Size() bytes, whatever the current position is.
std::string ToString(TMemoryStream& stream)
{
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

// Extracts item index into a fresh memory stream and returns its bytes.
std::string ExtractToString(TAbZipArchive& archive, int index)
{
    TMemoryStream out;
    archive.ExtractItemToStream(index, out);
    return ToString(out);
}

TEST(ZipExtraction, StoredAndDeflatedToStreamsAndFiles)
{
    ZipLayout spec;
    // The entries cover a stored item, a method 8 (deflate) item, a zero-length item and a name
    // ending in a slash. Sizes are in the tens and hundreds of thousands so the data spans many
    // reads.
    spec.Entries = {{.Name = "stored.txt", .Data = RandomText(70000, 1)},
                    {.Name = "deflated.txt", .Data = RandomText(300000, 2), .Method = 8},
                    {.Name = "empty.txt", .Data = ""},
                    {.Name = "sub/", .ExternalAttributes = 0x10}};
    auto opened = Open(BuildZip(spec));
    // The reference points into opened, so it is valid only while opened lives.
    TAbZipArchive& archive = *opened.Archive;
    EXPECT_EQ(ExtractToString(archive, 0), spec.Entries[0].Data);
    EXPECT_EQ(ExtractToString(archive, 1), spec.Entries[1].Data);
    // The zero-length item must give an empty string.
    EXPECT_EQ(ExtractToString(archive, 2), "");

    TestDir dir;
    archive.ExtractItemToFile(1, dir / "out.txt");
    EXPECT_EQ(dir.Read("out.txt"), spec.Entries[1].Data);
    // 2025-01-15 12:00:00, as stored.
    EXPECT_DOUBLE_EQ(FileModTimeByName(dir / "out.txt"), EncodeDate(2025, 1, 15) + EncodeTime(12, 0, 0, 0));
    // Index 3 is the slash-ended entry. Extracting it must create the intermediate directory made
    // as well as sub.
    archive.ExtractItemToFile(3, dir / "made/sub");
    EXPECT_TRUE(fs::is_directory(dir.Path() / "made/sub"));
}

TEST(ZipExtraction, AttributesFollowTheHost)
{
    ZipLayout spec;
    // The external attributes are set together with a made-by host value. The check below expects
    // the read-only bit from them on the extracted file.
    spec.Entries = {{.Name = "ro.txt", .Data = "x", .VersionMadeBy = 0x0314, .ExternalAttributes = 0x81240000}};
    auto opened = Open(BuildZip(spec));
    TestDir dir;
    opened.Archive->ExtractItemToFile(0, dir / "ro.txt");
    TFileInfo info;
    ASSERT_TRUE(QueryFileInfo(dir / "ro.txt", info));
    // Only the read-only bit is compared. Other attribute bits may differ by platform.
    EXPECT_EQ(info.Attributes & faReadOnly, static_cast<std::uint32_t>(faReadOnly));
    // A read-only earlier copy is replaced all the same.
    opened.Archive->ExtractItemToFile(0, dir / "ro.txt");
    EXPECT_EQ(dir.Read("ro.txt"), "x");
}

TEST(ZipExtraction, ItemFailuresLeaveTheEarlierFileAlone)
{
    const std::string data = RandomText(5000, 3);
    struct Case {
        const char* Name;
        ZipEntryLayout Entry;
        bool BadCrcOnly; // the CRC test, not an exception of the decoder
    };
    std::string corrupt = zipbuilder::Deflate(data);
    corrupt[10] ^= 0x55;
    // Each case must make ExtractItemToFile throw. Only the wrong-CRC case decodes cleanly and
    // fails at the CRC comparison, which is why only that case runs the handler branch.
    const Case cases[] = {
        {"unsupported method", {.Name = "f", .Data = data, .Method = 7}, false},
        {"newer version", {.Name = "f", .Data = data, .VersionNeeded = 64}, false},
        {"wrong CRC", {.Name = "f", .Data = data, .CrcOverride = 1234}, true},
        {"stored data cut short", {.Name = "f", .Data = data, .CompressedOverride = 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ZipLayout spec;
        spec.Entries = {c.Entry};
        // A fresh archive and directory per case keep a failure in one case from affecting the
        // next.
        auto opened = Open(BuildZip(spec));
        TestDir dir;
        dir.Write("f", "earlier version");
        EXPECT_ANY_THROW(opened.Archive->ExtractItemToFile(0, dir / "f"));
        EXPECT_EQ(dir.Read("f"), "earlier version");
        // The count of one catches any temporary or partial file left beside the earlier copy.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
        if (c.BadCrcOnly) {
            // With a failure handler bound the mismatch is reported and the
            // file kept, but never in place of the earlier one.
            std::vector<int> codes;
            // Once a failure handler is bound, the CRC mismatch no longer throws; it is reported
            // through the handler instead.
            opened.Archive->SetOnProcessItemFailure(
                [&](TObject*, TAbArchiveItem*, TAbProcessType type, TAbErrorClass errorClass, int code) {
                    EXPECT_EQ(type, ptExtract);
                    EXPECT_EQ(errorClass, ecTesmarin);
                    codes.push_back(code);
                });
            opened.Archive->ExtractItemToFile(0, dir / "f");
            // One extraction gives exactly one report.
            EXPECT_EQ(codes, std::vector<int>{19});
            EXPECT_EQ(dir.Read("f"), "earlier version");
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
            // With the earlier file gone, the extraction writes the data. Only the stored CRC is
            // wrong, so the content matches data while a second report is still raised.
            fs::remove(dir / "f");
            opened.Archive->ExtractItemToFile(0, dir / "f");
            EXPECT_EQ(codes, (std::vector<int>{19, 19}));
            EXPECT_EQ(dir.Read("f"), data);
        }
    }
}

TEST(ZipExtraction, FailureKindsByClass)
{
    const std::string data = RandomText(5000, 4);
    ZipLayout spec;
    // Four failure kinds in one archive, each checked separately by index.
    spec.Entries = {{.Name = "method7", .Data = data, .Method = 7},
                    {.Name = "method7-empty", .Data = "", .Method = 7},
                    {.Name = "version", .Data = data, .VersionNeeded = 0x0A3F},
                    {.Name = "crc", .Data = data, .CrcOverride = 7}};
    auto opened = Open(BuildZip(spec));
    TAbZipArchive& archive = *opened.Archive;
    TMemoryStream sink;
    EXPECT_THROW(archive.ExtractItemToStream(0, sink), EAbZipInvalidMethod);
    EXPECT_NO_THROW(archive.ExtractItemToStream(1, sink)) << "an empty item never looks at its method";
    // 0x0A3F has low byte 0x3F, which is 63. The earlier case with 64 was rejected, so 63 is
    // accepted.
    EXPECT_NO_THROW(archive.ExtractItemToStream(2, sink)) << "only the low byte of the version counts";
    // The CRC override makes the decoded data disagree with the directory.
    EXPECT_THROW(archive.ExtractItemToStream(3, sink), EAbZipBadCRC);
}

// A destination that takes only so many bytes, as a full disk does.
class TShortStream : public TMemoryStream {
public:
    // room is the total number of bytes this stream will accept over its lifetime.
    explicit TShortStream(std::int64_t room) : FRoom(room) {}
    // Accepts at most the remaining room and reports the count taken. With room 1000, a write of
    // 4096 returns 1000, and every later write returns 0.
    std::size_t Write(const void* Buffer, std::size_t Count) override
    {
        const std::size_t taken = static_cast<std::size_t>(std::min<std::int64_t>(FRoom, static_cast<std::int64_t>(Count)));
        FRoom -= static_cast<std::int64_t>(taken);
        return TMemoryStream::Write(Buffer, taken);
    }

private:
    // Bytes still accepted. It only decreases and never goes below zero, because taken is never
    // more than FRoom.
    std::int64_t FRoom;
};

// A write that falls short is a write error for every method, never a CRC error.
TEST(ZipExtraction, AShortWriteIsAWriteError)
{
    const std::string data = RandomText(200000, 8);
    ZipLayout spec;
    // 200000 bytes is far beyond the 1000 bytes of room, so both methods hit the short write
    // partway through.
    spec.Entries = {{.Name = "stored", .Data = data}, {.Name = "deflated", .Data = data, .Method = 8}};
    auto opened = Open(BuildZip(spec));
    for (int index : {0, 1}) {
        TShortStream full(1000);
        EXPECT_THROW(opened.Archive->ExtractItemToStream(index, full), EWriteError) << index;
    }
}

TEST(ZipExtraction, CorruptDeflateDataIsAnInflateError)
{
    const std::string data = RandomText(20000, 5);
    // Deflated output computed alongside the archive bytes.
    std::string packed = zipbuilder::Deflate(data);
    ZipLayout spec;
    spec.Entries = {{.Name = "f", .Data = data, .Method = 8}};
    std::string bytes = BuildZip(spec);
    // Scramble the middle of the compressed data.
    for (std::size_t i = 40; i < 60; ++i)
        bytes[30 + 1 + i] = static_cast<char>(bytes[30 + 1 + i] ^ 0xA5);
    auto opened = Open(bytes);
    TMemoryStream sink;
    // Either exception is accepted. Scrambled deflate data may fail to decode or may decode into
    // wrong bytes that only the CRC catches.
    try {
        opened.Archive->ExtractItemToStream(0, sink);
        ADD_FAILURE() << "corrupt data decoded";
    } catch (const EAbInflateError&) {
    } catch (const EAbZipBadCRC&) {
    }
}

TEST(ZipExtraction, ProgressOnlyWhenThePercentageChangesAndAbort)
{
    ZipLayout spec;
    // A 1 MiB stored item gives many writes, so many distinct percentages.
    spec.Entries = {{.Name = "big", .Data = RandomText(1 << 20, 6)}};
    auto opened = Open(BuildZip(spec));
    TAbZipArchive& archive = *opened.Archive;
    std::vector<int> seen;
    archive.SetOnArchiveItemProgress([&](TObject*, TAbArchiveItem*, std::uint8_t p, bool&) { seen.push_back(p); });
    ExtractToString(archive, 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    // Strictly increasing values show that a repeat of the same percentage is never reported.
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_GT(seen[i], seen[i - 1]);

    TestDir dir;
    // The handler sets abort once 50% is reached, so extraction stops midway.
    archive.SetOnArchiveItemProgress([](TObject*, TAbArchiveItem*, std::uint8_t p, bool& abort) { abort = p >= 50; });
    EXPECT_THROW(archive.ExtractItemToFile(0, dir / "big"), EAbUserAbort);
    // An aborted extraction leaves no partial file behind.
    EXPECT_FALSE(fs::exists(dir.Path() / "big"));
    EXPECT_EQ(archive.Status(), asInvalid);
}

// A zip64 item of 4 GiB + 100 bytes is not done after its first 100 bytes.
TEST(ZipExtraction, ProgressCountsItemsBeyondFourGiB)
{
    TMemoryStream sink;
    TAbUnzipOutputStream output(sink);
    // 2^32 + 100 bytes. If the size were cut to 32 bits it would be 100, and writing 100 bytes
    // would look like 100%.
    output.SetUncompressedSize((std::int64_t{1} << 32) + 100);
    std::vector<int> seen;
    output.SetOnProgress([&](std::uint8_t p, bool&) { seen.push_back(p); });
    const std::string bytes(100, 'x');
    // 100 bytes of about 4.3e9 rounds to 0%, so no progress call is expected.
    output.WriteBuffer(bytes.data(), bytes.size());
    // seen.back() is only streamed when the expectation fails, that is when seen is non-empty.
    EXPECT_TRUE(seen.empty()) << "reported " << seen.back() << "%";
}

TEST(ZipExtraction, SubsetStreamStaysInsideTheItem)
{
    TMemoryStream archive;
    archive.WriteBuffer("0123456789", 10);
    archive.SetPosition(2);
    // The window is 5 bytes from the parent's current position 2, so it covers "23456".
    TAbUnzipSubsetStream subset(archive, 5);
    char buffer[16] = {};
    EXPECT_EQ(subset.Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "23456");
    EXPECT_EQ(subset.Read(buffer, sizeof buffer), 0u);
    // Seeking -2 from the 5-byte end gives 3. The byte at window offset 3 is '5'.
    EXPECT_EQ(subset.Seek(-2, soEnd), 3);
    EXPECT_EQ(subset.Read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], '5');
    // Seeks outside the window clamp to 0 or 5 instead of failing.
    EXPECT_EQ(subset.Seek(-100, soCurrent), 0) << "clamped to the start";
    EXPECT_EQ(subset.Seek(100, soBeginning), 5) << "clamped to the end";
    EXPECT_THROW(subset.Write("x", 1), EAbException);
}

TEST(ZipExtraction, BitBucketKeepsTheLatestBytes)
{
    // A ring-buffered stream that reports the full written size and position but keeps only the
    // newest bytes.
    TAbBitBucketStream bucket(4096);
    std::string data = RandomText(20000, 7);
    // Two writes of 3000 and 17000 bytes test that the ring wraps across separate calls.
    bucket.Write(data.data(), 3000);
    bucket.Write(data.data() + 3000, 17000);
    EXPECT_EQ(bucket.Size(), 20000);
    EXPECT_EQ(bucket.Position(), 20000);

    bucket.Seek(-100, soEnd);
    char buffer[200];
    bucket.ReadBuffer(buffer, 100);
    EXPECT_EQ(std::string(buffer, 100), data.substr(19900));
    // The expected window reaches back to 20000 - 5120 + 1 = 14881. Position 14880 is rejected
    // below as no longer held.
    bucket.SetPosition(20000 - 5120 + 1); // the oldest byte still held
    bucket.ReadBuffer(buffer, 10);
    EXPECT_EQ(std::string(buffer, 10), data.substr(20000 - 5120 + 1, 10));

    // Each call must throw EAbException with exactly the given message.
    struct Bad {
        const char* Name;
        std::function<void()> Call;
        const char* Text;
    };
    const Bad bad[] = {
        {"past the end", [&] { bucket.SetPosition(20001); }, "BBS: New position is outside the buffer"},
        {"fallen out of the ring", [&] { bucket.SetPosition(20000 - 5120); }, "BBS: New position is outside the buffer"},
        {"bad origin", [&] { bucket.Seek(0, static_cast<TSeekOrigin>(7)); }, "BBS: Invalid Origin value"},
        {"read past the data", [&] { bucket.Seek(-3, soEnd); bucket.Read(buffer, 4); }, "BBS: request to read too many bytes [4]"},
    };
    for (const auto& b : bad) {
        try {
            b.Call();
            ADD_FAILURE() << b.Name;
        } catch (const EAbException& e) {
            EXPECT_EQ(e.Message(), b.Text) << b.Name;
        }
    }
}

// Testing and extracting an item judge its local header alike.
static void ExpectLocalHeaderVerdict(const std::string& bytes, bool valid, const std::string& what)
{
    auto opened = Open(bytes);
    if (valid) {
        EXPECT_NO_THROW(opened.Archive->TestItem(0)) << what;
        EXPECT_NO_THROW(ExtractToString(*opened.Archive, 0)) << what;
    } else {
        EXPECT_THROW(opened.Archive->TestItem(0), EAbZipInvalidLFH) << what;
        EXPECT_THROW(ExtractToString(*opened.Archive, 0), EAbZipInvalidLFH) << what;
    }
}

TEST(ZipVerify, LocalHeaderMustMatchTheDirectory)
{
    const std::string data = RandomText(3000, 8);
    struct Case {
        const char* Name;
        ZipEntryLayout Entry;
        bool Valid;
    };
    const Case cases[] = {
        {"matching", {.Name = "f", .Data = data, .Method = 8}, true},
        {"matching zip64", {.Name = "f", .Data = data, .Method = 8, .Zip64Sizes = true}, true},
        {"other local name", {.Name = "f", .Data = data, .LocalNameOverride = "g", .HasLocalNameOverride = true}, false},
    };
    for (const auto& c : cases) {
        ZipLayout spec;
        spec.Entries = {c.Entry};
        ExpectLocalHeaderVerdict(BuildZip(spec), c.Valid, c.Name);
    }

    // Each field of the local header, changed alone.
    ZipLayout spec;
    spec.Entries = {{.Name = "f", .Data = data}};
    const std::string good = BuildZip(spec);
    // ZIP local header offsets: 4 version needed, 6 flags, 10 time, 12 date, 14 CRC, 18 compressed
    // size, 22 uncompressed size. Flipping the low bit of any one of them must break the match
    // with the central record.
    for (const std::size_t offset : {4u, 6u, 10u, 12u, 14u, 18u, 22u}) {
        std::string bytes = good;
        bytes[offset] ^= 0x01;
        ExpectLocalHeaderVerdict(bytes, false, "offset " + std::to_string(offset));
    }
}

TEST(ZipVerify, LocalVersionRaisedForItsZip64Field)
{
    // Info-ZIP (zip -fz, or reading standard input) gives the local header a
    // zip64 field and version 4.5, the central record of a folder 1.0.
    const struct {
        const char* What;
        bool LocalZip64;
        std::uint16_t LocalVersion;
        bool Passes;
    } cases[] = {
        {"4.5 for the local zip64 field", true, 45, true},
        {"4.5 without a zip64 field", false, 45, false},
        {"4.6 for the local zip64 field", true, 46, false},
    };
    for (const auto& c : cases) {
        ZipLayout spec;
        spec.Entries = {{.Name = "d/", .VersionNeeded = c.LocalVersion,
                         .LocalExtra = c.LocalZip64 ? zipbuilder::Field(0x0001, std::string(16, '\0')) : ""}};
        std::string bytes = BuildZip(spec);
        const std::size_t central = bytes.find("PK\x01\x02");
        // Byte 6 of the central header is its version-needed field. Setting it to 10 makes the
        // central copy say 1.0 while the local header keeps the case's value.
        bytes[central + 6] = 10;
        auto opened = Open(bytes);
        // Only local 4.5 together with a zip64 field passes. 4.5 without the field, or 4.6 with
        // it, is a mismatch.
        if (c.Passes)
            EXPECT_NO_THROW(opened.Archive->TestItem(0)) << c.What;
        else
            EXPECT_THROW(opened.Archive->TestItem(0), EAbZipInvalidLFH) << c.What;
    }
}

TEST(ZipVerify, DataDescriptorItemsCompareWhatIsWritten)
{
    // Local CRC and sizes left 0, as streaming writers do.
    const std::string data = RandomText(3000, 9);
    ZipLayout spec;
    // Flag 0x0008 marks that sizes and CRC follow the data in a descriptor.
    spec.Entries = {{.Name = "f", .Data = data, .Method = 8, .Flags = 0x0008}};
    std::string bytes = BuildZip(spec);
    // Zeroes local bytes 14 to 25, which are the CRC and both sizes.
    std::fill(bytes.begin() + 14, bytes.begin() + 26, '\0');
    auto opened = Open(bytes);
    EXPECT_NO_THROW(opened.Archive->TestItem(0));

    // Each value may be left 0 on its own (Info-ZIP writing to a pipe fills
    // in the uncompressed size alone); one that is written must be right.
    // Local header fields: CRC at 14, compressed size at 18, uncompressed at 22.
    const std::string good = BuildZip(spec);
    const struct {
        const char* What;
        std::vector<std::pair<std::size_t, std::uint32_t>> Writes;
        bool Passes;
    } cases[] = {
        {"uncompressed size alone written", {{14, 0}, {18, 0}}, true},
        {"CRC left 0, sizes written", {{14, 0}}, true},
        {"wrong CRC written", {{14, 0x12345678}}, false},
        {"wrong compressed size written", {{14, 0}, {18, 5}}, false},
        {"wrong uncompressed size written", {{18, 0}, {22, 2999}}, false},
    };
    for (const auto& c : cases) {
        std::string shaped = good;
        for (const auto& [offset, value] : c.Writes)
            for (int i = 0; i < 4; ++i)
                shaped[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        auto test = Open(shaped);
        if (c.Passes)
            EXPECT_NO_THROW(test.Archive->TestItem(0)) << c.What;
        else
            EXPECT_THROW(test.Archive->TestItem(0), EAbZipInvalidLFH) << c.What;
    }
}

// After the data, a data descriptor that is there must agree with the
// directory, in any of its shapes; none at all is not an error.
TEST(ZipVerify, DataDescriptorMustAgreeWhenThere)
{
    // Ten stored bytes, so the compressed and uncompressed sizes are both 10.
    const std::string data = "autovelox\n";
    ZipLayout layout;
    layout.Entries = {{.Name = "f", .Data = data, .Flags = 0x0008}};
    const std::string good = BuildZip(layout);
    const std::uint32_t crc = zipbuilder::Crc(data);
    // Builds a descriptor in any of the shapes tried: with or without the 4-byte signature, and
    // with 4-byte or 8-byte sizes.
    auto descriptor = [&](bool signature, std::uint32_t crcValue, std::uint64_t compressed, std::uint64_t size,
                          bool wide) {
        std::string d;
        if (signature)
            zipbuilder::Put32(d, 0x08074B50);
        zipbuilder::Put32(d, crcValue);
        if (wide) {
            zipbuilder::Put64(d, compressed);
            zipbuilder::Put64(d, size);
        } else {
            zipbuilder::Put32(d, static_cast<std::uint32_t>(compressed));
            zipbuilder::Put32(d, static_cast<std::uint32_t>(size));
        }
        return d;
    };
    const struct {
        const char* What;
        std::string Descriptor;
        bool Passes;
    } cases[] = {
        {"signature, 4-byte sizes", descriptor(true, crc, 10, 10, false), true},
        {"no signature", descriptor(false, crc, 10, 10, false), true},
        {"8-byte sizes", descriptor(true, crc, 10, 10, true), true},
        {"none written", "", true},
        {"wrong CRC", descriptor(true, crc ^ 1, 10, 10, false), false},
        {"wrong size", descriptor(true, crc, 10, 11, false), false},
        {"something else after the data", std::string(16, 'x'), false},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        // The descriptor goes straight after the data: 30 header bytes, plus the 1-byte name, plus
        // 10 data bytes, which is offset 41.
        bytes.insert(30 + 1 + data.size(), c.Descriptor);
        // The directory follows the descriptor.
        const std::size_t offsetField = bytes.size() - 22 + 16;
        std::uint32_t offset = 0;
        for (int i = 3; i >= 0; --i)
            offset = offset << 8 | static_cast<std::uint8_t>(bytes[offsetField + i]);
        // The directory has moved by the inserted length. For example, 16 bytes for signature plus
        // 4-byte sizes, 24 bytes for 8-byte sizes, and 0 when none is written.
        offset += static_cast<std::uint32_t>(c.Descriptor.size());
        for (int i = 0; i < 4; ++i)
            bytes[offsetField + i] = static_cast<char>(offset >> (8 * i));
        auto opened = Open(bytes);
        if (c.Passes)
            EXPECT_NO_THROW(opened.Archive->TestItem(0)) << c.What;
        else
            EXPECT_THROW(opened.Archive->TestItem(0), EAbZipInvalidLFH) << c.What;
    }
}

// The CRC of no bytes is 0: an empty item that stores another is damaged,
// in a test and in an extraction alike.
TEST(ZipExtraction, EmptyItemWithACrcIsDamaged)
{
    ZipLayout layout;
    // The first item is empty but claims a CRC of 0x12345678. The other two are correct.
    layout.Entries = {{.Name = "vuoto-guasto", .Data = "", .CrcOverride = 0x12345678},
                    {.Name = "vuoto", .Data = ""},
                    {.Name = "pieno.txt", .Data = "fine"}};
    auto opened = Open(BuildZip(layout));
    EXPECT_THROW(opened.Archive->TestItem(0), EAbZipBadCRC);
    EXPECT_NO_THROW(opened.Archive->TestItem(1));
    EXPECT_NO_THROW(opened.Archive->TestItem(2));

    TestDir dir;
    opened.Archive->SetBaseDirectory(dir.String());
    std::vector<std::string> failures;
    // Records the file name and code of each failed item, in order.
    opened.Archive->SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass, int code) {
        failures.push_back(item->FileName() + " " + std::to_string(code));
    });
    // The handler keeps the bad item from stopping the batch, so the items after it are still
    // extracted.
    opened.Archive->ExtractFiles("*");
    EXPECT_EQ(failures, std::vector<std::string>{"vuoto-guasto " + std::to_string(AbZipBadCRC)});
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "vuoto"));
    EXPECT_EQ(dir.Read("pieno.txt"), "fine");
}

// --- Traditional encryption -------------------------------------------------------------

// Encrypts like the writers do, so the tests need no fixture files.
std::string Encrypt(const std::string& plain, const std::string& password, std::uint8_t checkByte)
{
    // Traditional ZIP encryption: three keys start at their fixed values and are updated by each
    // password byte.
    std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    auto update = [&](std::uint8_t c) {
        k0 = Crc32UpdateByte(c, k0);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1u;
        k2 = Crc32UpdateByte(static_cast<std::uint8_t>(k1 >> 24), k2);
    };
    for (char c : password)
        update(static_cast<std::uint8_t>(c));
    // A 12-byte header: 11 fixed filler bytes, which keep the output repeatable, then the check
    // byte that the reader compares after decrypting.
    std::string header = "abcdefghijk";
    header.push_back(static_cast<char>(checkByte));
    std::string out;
    for (char ch : header + plain) {
        // The keystream byte comes from k2 before the update. The keys are then advanced with the
        // plain byte, so encrypt first and update second.
        const std::uint32_t t = (k2 & 0xFFFF) | 2;
        const auto c = static_cast<std::uint8_t>(ch);
        out.push_back(static_cast<char>(c ^ ((t * (t ^ 1)) >> 8)));
        update(c);
    }
    return out;
}

std::string EncryptedZip(const std::string& data, const std::string& password, bool timeCheck)
{
    // Flag bit 0 marks encryption. 0x0009 also sets bit 3, which makes the check byte come from
    // the high byte of the time instead of the CRC.
    ZipEntryLayout entry{.Name = "secret.txt", .Data = data, .Flags = static_cast<std::uint16_t>(timeCheck ? 0x0009 : 0x0001)};
    const std::uint32_t crc = zipbuilder::Crc(data);
    const std::uint8_t check = timeCheck ? static_cast<std::uint8_t>(entry.Time >> 8) : static_cast<std::uint8_t>(crc >> 24);
    const std::string encrypted = Encrypt(data, password, check);
    // Stored method over the encrypted bytes; the CRC stays that of the plain data.
    entry.Data = encrypted;
    entry.CrcOverride = crc;
    ZipLayout spec;
    spec.Entries = {entry};
    std::string bytes = BuildZip(spec);
    // The uncompressed size is that of the plain data.
    auto patch32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(v >> (8 * i));
    };
    // Local offset 22 and central offset 24 hold the uncompressed size. They are set to the plain
    // length, for example 10000, while the compressed size stays 10012.
    patch32(22, static_cast<std::uint32_t>(data.size()));
    // The explicit length of 4 keeps the NUL-free signature exact.
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    patch32(central + 24, static_cast<std::uint32_t>(data.size()));
    return bytes;
}

TEST(ZipDecryption, RightPasswordOnCrcAndOnTimeCheck)
{
    const std::string data = RandomText(10000, 10);
    // Covers both ways of choosing the check byte.
    for (const bool timeCheck : {false, true}) {
        auto opened = Open(EncryptedZip(data, "segreto", timeCheck));
        opened.Archive->SetPassword("segreto");
        EXPECT_EQ(ExtractToString(*opened.Archive, 0), data) << timeCheck;
        EXPECT_NO_THROW(opened.Archive->TestItem(0));
    }
}

TEST(ZipDecryption, PasswordLoopCountsAttemptsAndRequests)
{
    const std::string data = RandomText(1000, 11);
    // Each case fixes the starting password, the retry count and the handler's answers. It then
    // checks how many times the handler was asked and which outcome resulted.
    struct Case {
        const char* Name;
        std::string Initial;
        int Retries;
        std::vector<std::string> Answers; // what the handler gives, in turn
        bool HasHandler;
        int ExpectedRequests;
        const char* Outcome; // "ok", "invalid", "abort"
    };
    const Case cases[] = {
        {"wrong password kept", "bad", 3, {"bad", "bad", "bad", "bad"}, true, 3, "invalid"},
        {"empty password asks first", "", 3, {"bad", "bad", "bad", "bad"}, true, 3, "invalid"},
        {"no retries", "bad", 0, {"ok"}, true, 0, "invalid"},
        {"empty answer before any attempt", "", 3, {""}, true, 1, "invalid"},
        {"empty answer after a failure", "bad", 3, {""}, true, 1, "abort"},
        {"right on the second request", "bad", 3, {"bad", "giusto"}, true, 2, "ok"},
        {"no handler, no password", "", 3, {}, false, 0, "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto opened = Open(EncryptedZip(data, "giusto", false));
        TAbZipArchive& archive = *opened.Archive;
        archive.SetPassword(c.Initial);
        archive.SetPasswordRetries(static_cast<std::uint8_t>(c.Retries));
        int requests = 0;
        if (c.HasHandler)
            archive.SetOnNeedPassword([&](TObject* sender, std::string& password) {
                EXPECT_EQ(sender, &archive);
                // at() throws if the handler is asked more often than the case lists answers. That
                // exception is not caught below, so the test fails.
                password = c.Answers.at(static_cast<std::size_t>(requests++));
            });
        TMemoryStream out;
        // The lambda maps the outcome to a string: success, an invalid password or a user abort.
        // Any other exception escapes.
        const std::string outcome = [&]() -> std::string {
            try {
                archive.ExtractItemToStream(0, out);
                return "ok";
            } catch (const EAbZipInvalidPassword&) {
                return "invalid";
            } catch (const EAbUserAbort&) {
                return "abort";
            }
        }();
        EXPECT_EQ(outcome, c.Outcome);
        EXPECT_EQ(requests, c.ExpectedRequests);
        if (outcome == "ok") {
            EXPECT_EQ(ToString(out), data);
        }
    }
}

TEST(ZipDecryption, EngineRefusesUseBeforeTheHeaderCheck)
{
    TAbZipDecryptEngine engine;
    std::uint8_t byte = 0;
    // Decoding before any header check is refused.
    EXPECT_THROW(engine.DecodeBuffer(&byte, 1), EAssertionFailed);
    const std::uint8_t header[12] = {};
    EXPECT_THROW(engine.VerifyHeader(header, "", 0), EAssertionFailed);

    TMemoryStream inner;
    // Five bytes are fewer than the 12-byte header that Encrypt writes.
    inner.WriteBuffer("short", 5);
    inner.SetPosition(0);
    TAbDfDecryptStream stream(&inner, 0, "pw");
    // Reading the header runs out of data, so the validity check raises a read error.
    EXPECT_THROW(stream.IsValid(), EReadError);
    char buffer[4];
    // The header was never verified, so reading is refused.
    EXPECT_THROW(stream.Read(buffer, 4), EAssertionFailed);
}

} // namespace
