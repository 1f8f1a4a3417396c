/*
 * These tests check the zip reader's directory handling and item decoding on archives built in
 * memory. Each test describes a ZipLayout (entries, comment, trailer, prefix, zip64 records),
 * serialises it with BuildZip and wraps the bytes in a TMemoryStream. It then either calls the
 * free functions LocateDirectoryEnd or LocateZipDirectory on the stream or loads a TAbZipArchive
 * from it. The archive reads from the caller's stream, so the stream must outlive it, which Loaded
 * arranges. The directory-end tests cover where the end record lies, cut comments and look-alike
 * signatures. The archive tests cover progress, failures, aborts, stubs, prefix offsets and zip64,
 * and the item tests cover times, names, attributes, zip64 sizes and flag-derived values.
 */
#include "AbZipTyp.h"

#include "AbExcept.h"
#include "AbUtils.h"
#include "TestDir.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using zipbuilder::Field;

// Copies the bytes into a new memory stream and rewinds it, so readers start at offset 0.
std::unique_ptr<TMemoryStream> StreamOf(const std::string& bytes)
{
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(bytes.data(), bytes.size());
    stream->SetPosition(0);
    return stream;
}

// A stored file, a deflated file of 1000 'b' bytes in a subdirectory, and a directory entry marked
// by both a trailing slash and attribute 0x10.
ZipLayout ThreeFiles()
{
    ZipLayout spec;
    spec.Entries = {{.Name = "a.txt", .Data = "alpha"},
                    {.Name = "dir/b.txt", .Data = std::string(1000, 'b'), .Method = 8},
                    {.Name = "dir/", .Data = "", .ExternalAttributes = 0x10}};
    return spec;
}

// Loads an archive from bytes, keeping the stream alive beside it.
struct Loaded {
    // Declared before Archive, so it is destroyed after the archive that reads from it.
    std::unique_ptr<TMemoryStream> Stream;
    std::unique_ptr<TAbZipArchive> Archive;
};

Loaded Load(const std::string& bytes)
{
    Loaded loaded{StreamOf(bytes), nullptr};
    // The archive is built on the stream owned by the same struct and loaded at once; a failing
    // Load throws out of here.
    loaded.Archive = std::make_unique<TAbZipArchive>(*loaded.Stream, "test.zip");
    loaded.Archive->Load();
    return loaded;
}

class ScopedCodePages {
public:
    // Sets VELOCARTA_CODEPAGES for the object's lifetime, replacing any value, and removes it on
    // exit. Tests pass a pair such as "1252,850".
    explicit ScopedCodePages(const char* pair) { ::setenv("VELOCARTA_CODEPAGES", pair, 1); }
    ~ScopedCodePages() { ::unsetenv("VELOCARTA_CODEPAGES"); }
};

TEST(ZipDirectoryEnd, FoundWherever_ItLies)
{
    struct Case {
        const char* Name;
        std::string Comment;
        std::string Trailer;
    };
    const Case cases[] = {
        {"no comment: the last 22 bytes", "", ""},
        {"100-byte comment: first window", std::string(100, 'c'), ""},
        {"maximum comment", std::string(65535, 'c'), ""},
        {"record behind a 200 KiB trailer", "", std::string(200 * 1024, 't')},
    };
    for (const auto& c : cases) {
        ZipLayout spec = ThreeFiles();
        spec.Comment = c.Comment;
        spec.Trailer = c.Trailer;
        const std::string bytes = BuildZip(spec);
        auto stream = StreamOf(bytes);
        // The start position is arbitrary. On success the stream must be left at the record found.
        stream->SetPosition(7);
        // The record starts 22 bytes before the comment, which precedes any trailer. With no
        // comment and a 200 KiB trailer, it starts 22 + 204800 bytes before the end.
        const std::int64_t expected =
            static_cast<std::int64_t>(bytes.size() - c.Trailer.size() - c.Comment.size() - 22);
        EXPECT_EQ(LocateDirectoryEnd(*stream), expected) << c.Name;
        EXPECT_EQ(stream->Position(), expected) << c.Name;
    }
}

// A comment cut short by the end of the file: the record ends a directory,
// so it is taken, and its comment is what is there.
TEST(ZipDirectoryEnd, CommentRunningPastTheEnd)
{
    struct Case {
        const char* Name;
        ZipLayout Layout;
        std::size_t Cut;
    };
    // No entries at all, only a 300-byte comment, cut by one byte.
    ZipLayout empty;
    empty.Comment = std::string(300, 'c');
    ZipLayout three = ThreeFiles();
    three.Comment = "Aggiornamento autovelox";
    // 100 junk bytes that the stored offsets do not count, plus a 2000-byte comment cut by 1500.
    ZipLayout stub = ThreeFiles();
    stub.Comment = std::string(2000, 'c');
    stub.Prefix = std::string(100, 'j');
    stub.OffsetsCountPrefix = false;
    const Case cases[] = {
        {"three files, comment cut by 8", three, 8},
        {"three files, comment cut to nothing", three, 23},
        {"empty archive", empty, 1},
        {"junk in front, long comment cut", stub, 1500},
    };
    for (const auto& c : cases) {
        std::string bytes = BuildZip(c.Layout);
        // Cutting from the end removes comment bytes. "Aggiornamento autovelox" is 23 characters,
        // so a cut of 23 leaves none.
        bytes.resize(bytes.size() - c.Cut);
        auto stream = StreamOf(bytes);
        // The record stays where it was before the cut: the uncut size minus the comment minus 22.
        const std::int64_t expected = static_cast<std::int64_t>(bytes.size() + c.Cut - c.Layout.Comment.size() - 22);
        EXPECT_EQ(LocateDirectoryEnd(*stream), expected) << c.Name;
        auto loaded = Load(bytes);
        EXPECT_EQ(loaded.Archive->Count(), static_cast<int>(c.Layout.Entries.size())) << c.Name;
        // The loaded comment is whatever remains, its first size - Cut characters.
        EXPECT_EQ(loaded.Archive->ZipfileComment(), c.Layout.Comment.substr(0, c.Layout.Comment.size() - c.Cut)) << c.Name;
    }
}

TEST(ZipDirectoryEnd, NotFound)
{
    // An empty stream, one shorter than an end record (21 bytes), and 100000 bytes with no
    // signature.
    for (const std::string& bytes : {std::string(), std::string(21, 'x'), std::string(100000, 'x')}) {
        auto stream = StreamOf(bytes);
        // Set midway so the test can check the position is restored after a failed search.
        stream->SetPosition(bytes.size() / 2);
        EXPECT_EQ(LocateDirectoryEnd(*stream), -1);
        EXPECT_EQ(stream->Position(), static_cast<std::int64_t>(bytes.size() / 2)) << "position restored";
    }
}

TEST(ZipDirectoryEnd, OnlyTheHighestCandidateOfAWindowIsWeighed)
{
    // A valid record, then within the same 512-byte window a fake signature
    // claiming a comment longer than the rest of the stream.
    const std::string valid = BuildZip(ThreeFiles());
    // A look-alike end record: signature, 16 zero bytes, then a comment length of 0xFFFF. That
    // claims 65535 comment bytes where only 30 follow.
    std::string fake = "PK\x05\x06";
    fake += std::string(16, '\0');
    fake += "\xFF\xFF";
    // The fake starts 3 bytes after the valid record ends, well within one 512-byte window.
    const std::string bytes = valid + "pad" + fake + std::string(30, 'z');
    auto stream = StreamOf(bytes);
    // The fake is rejected and the valid record in the same window is not weighed, so the search
    // fails.
    EXPECT_EQ(LocateDirectoryEnd(*stream), -1) << "the valid record shares the window with the fake one";

    // Far enough back, a later window holds the valid record without the fake.
    const std::string spaced = valid + std::string(2000, 'p') + fake + std::string(30, 'z');
    auto spacedStream = StreamOf(spaced);
    EXPECT_EQ(LocateDirectoryEnd(*spacedStream), static_cast<std::int64_t>(valid.size() - 22));
}

TEST(ZipArchive, LoadsItemsWithProgress)
{
    auto stream = StreamOf(BuildZip(ThreeFiles()));
    TAbZipArchive archive(*stream, "test.zip");
    std::vector<int> progress;
    // The callback gets a percentage and an abort flag; here every percentage is recorded.
    archive.SetOnArchiveProgress([&](TObject*, std::uint8_t p, bool&) { progress.push_back(p); });
    archive.Load();
    ASSERT_EQ(archive.Count(), 3);
    // One event per item, the integer part of i * 100 / 3 (33, 66, 100), followed by a final 100.
    EXPECT_EQ(progress, (std::vector<int>{33, 66, 100, 100}));
    EXPECT_EQ(archive.Status(), asIdle);
    EXPECT_FALSE(archive.IsExecutable());
    // For an archive with no executable stub, StubSize reports 0xFFFFFFFF.
    EXPECT_EQ(archive.StubSize(), 0xFFFFFFFFu);

    TAbZipItem* b = archive.Items(1);
    EXPECT_EQ(b->FileName(), "dir/b.txt");
    // DiskFileName turns each '/' into a backslash.
    EXPECT_EQ(b->DiskFileName(), "dir\\b.txt");
    EXPECT_EQ(b->UncompressedSize(), 1000);
    EXPECT_EQ(b->CompressionMethod(), zmDeflated);
    EXPECT_EQ(b->CRC32(), zipbuilder::Crc(std::string(1000, 'b')));
    EXPECT_EQ(b->DeflationOption(), doNormal);
    EXPECT_FALSE(b->IsDirectory());
    EXPECT_TRUE(archive.Items(2)->IsDirectory());
    // "DIR/B.TXT" finds "dir/b.txt" at index 1, so the lookup ignores case.
    EXPECT_EQ(archive.FindFile("DIR/B.TXT"), 1);
}

TEST(ZipArchive, LoadFailures)
{
    struct Case {
        const char* Name;
        std::string Bytes;
        TAbArchiveStatus Status;
    };
    // An empty archive is just the 22-byte end record. Bytes size-12 and size-11 are its
    // total-entries field at offset 10, set little-endian to 0xFEFF = 65279.
    std::string manyClaimed = BuildZip(ZipLayout{});
    manyClaimed[manyClaimed.size() - 12] = '\xFF'; // total entries 0xFEFF
    manyClaimed[manyClaimed.size() - 11] = '\xFE';
    // Total entries 2 where three records follow: the third would go unseen.
    std::string fewerClaimed = BuildZip(ThreeFiles());
    // size-14 is the entries-on-this-disk field at offset 8, so both counts become 2.
    fewerClaimed[fewerClaimed.size() - 12] = 2;
    fewerClaimed[fewerClaimed.size() - 14] = 2;
    // Every case throws EAbZipInvalid. All but the 65279-entry claim are expected to leave the
    // archive asInvalid; that one leaves it asIdle.
    const Case cases[] = {
        {"shorter than a directory end", std::string(21, 'x'), asInvalid},
        {"claims fewer entries than the directory holds", fewerClaimed, asInvalid},
        {"text", std::string(3000, 'x'), asInvalid},
        {"claims 65279 entries, holds none", manyClaimed, asIdle},
    };
    for (const auto& c : cases) {
        auto stream = StreamOf(c.Bytes);
        TAbZipArchive archive(*stream, "x.zip");
        EXPECT_THROW(archive.Load(), EAbZipInvalid) << c.Name;
        EXPECT_EQ(archive.Status(), c.Status) << c.Name;
    }
}

TEST(ZipArchive, EmptyStreamIsAnEmptyArchive)
{
    // A zero-byte stream loads as an empty archive with no progress events, although
    // LocateDirectoryEnd returns -1 for empty bytes.
    TMemoryStream empty;
    TAbZipArchive archive(empty, "");
    int events = 0;
    archive.SetOnArchiveProgress([&](TObject*, std::uint8_t, bool&) { ++events; });
    archive.Load();
    EXPECT_EQ(archive.Count(), 0);
    EXPECT_EQ(events, 0);
}

TEST(ZipArchive, AbortDuringLoad)
{
    auto stream = StreamOf(BuildZip(ThreeFiles()));
    TAbZipArchive archive(*stream, "x.zip");
    // Abort is set once the percentage passes 50: 33 lets loading go on and 66 stops it.
    archive.SetOnArchiveProgress([](TObject*, std::uint8_t p, bool& abort) { abort = p > 50; });
    EXPECT_THROW(archive.Load(), EAbUserAbort);
    EXPECT_EQ(archive.Status(), asInvalid);
    // The two items read before the abort stay listed.
    EXPECT_EQ(archive.Count(), 2);
}

TEST(ZipArchive, SelfExtractingStubSize)
{
    // The stubs start with "MZ" and "\x7F" "ELF", the DOS/Windows and ELF executable headers.
    // StubSize must equal the prefix length: 1000 and 304 bytes.
    for (const std::string& stub : {"MZ" + std::string(998, 's'), "\x7F" "ELF" + std::string(300, 's')}) {
        ZipLayout spec = ThreeFiles();
        spec.Prefix = stub;
        auto loaded = Load(BuildZip(spec));
        EXPECT_TRUE(loaded.Archive->IsExecutable());
        EXPECT_EQ(loaded.Archive->StubSize(), stub.size());
        EXPECT_EQ(loaded.Archive->Count(), 3);
    }
}

// Data in front that the stored offsets do not count: the difference
// between where the directory is and where it says it is moves every
// offset, the zip64 record's too. Offsets that count it stay as they are.
TEST(ZipArchive, DataInFrontOfTheArchive)
{
    struct Case {
        const char* Name;
        std::string Prefix;
        bool Counted;
        bool Zip64;
    };
    const Case cases[] = {
        {"self-extractor, offsets of the embedded zip", "MZ" + std::string(100000, 's'), false, false},
        {"self-extractor, offsets adjusted", "MZ" + std::string(100000, 's'), true, false},
        {"junk joined on", std::string(777, 'j'), false, false},
        {"junk joined on a zip64 archive", std::string(777, 'j'), false, true},
        {"junk counted by a zip64 archive", std::string(777, 'j'), true, true},
        {"a single byte", "x", false, false},
    };
    for (const auto& c : cases) {
        ZipLayout layout = ThreeFiles();
        layout.Prefix = c.Prefix;
        layout.OffsetsCountPrefix = c.Counted;
        layout.Zip64End = c.Zip64;
        const std::string bytes = BuildZip(layout);
        // When the offsets ignore the prefix, each stored offset is short by its length, such as
        // 777 for the junk cases. Counted offsets need no shift.
        const std::int64_t difference = c.Counted ? 0 : static_cast<std::int64_t>(c.Prefix.size());
        auto stream = StreamOf(bytes);
        const TAbZipLocation found = LocateZipDirectory(*stream);
        EXPECT_EQ(found.OffsetDifference, difference) << c.Name;

        auto loaded = Load(bytes);
        ASSERT_EQ(loaded.Archive->Count(), 3) << c.Name;
        EXPECT_EQ(loaded.Archive->OffsetDifference(), difference) << c.Name;
        // The first local header follows the prefix directly, so its adjusted offset equals the
        // prefix length in every case.
        EXPECT_EQ(loaded.Archive->Items(0)->RelativeOffset(), static_cast<std::int64_t>(c.Prefix.size())) << c.Name;
        // The raw stored value is the prefix length minus the difference: 0 when the prefix is
        // uncounted, the prefix length when counted.
        EXPECT_EQ(loaded.Archive->Items(0)->ItemInfo().RelativeOffset(), c.Prefix.size() - difference)
            << "the record keeps what it stores: " << c.Name;
    }
}

// Detection hands what it found to the archive, which reads the directory
// end there without searching again.
TEST(ZipArchive, LoadsWhereDetectionFoundTheDirectoryEnd)
{
    ZipLayout layout = ThreeFiles();
    layout.Prefix = std::string(500, 'j');
    layout.OffsetsCountPrefix = false;
    const std::string bytes = BuildZip(layout);
    auto stream = StreamOf(bytes);
    const TAbZipLocation found = LocateZipDirectory(*stream);
    // There is no comment, so the end record is the last 22 bytes.
    ASSERT_EQ(found.DirectoryEnd, static_cast<std::int64_t>(bytes.size()) - 22);

    TAbZipArchive archive(*stream, "x.zip");
    // Load starts from this location instead of searching for the end record itself.
    archive.SetDetectedLocation(found);
    archive.Load();
    EXPECT_EQ(archive.Count(), 3);
    EXPECT_EQ(archive.OffsetDifference(), 500);

    // A location that holds no directory end is not searched around.
    TAbZipArchive misled(*stream, "x.zip");
    // Offset 0 holds prefix junk, so Load must throw rather than look elsewhere.
    misled.SetDetectedLocation({.DirectoryEnd = 0, .OffsetDifference = 0});
    EXPECT_THROW(misled.Load(), EAbZipInvalid);
}

// The extended-timestamp (0x5455) and NTFS (0x000A) fields give the time,
// whatever the DOS stamp says; a zero stamp alone is the Unix epoch.
TEST(ZipItem, TimesFromExtraFields)
{
    // UTC0 makes local time equal UTC, so expected instants can be written directly.
    ScopedTimeZone zone("UTC0");
    // Extended timestamp data: a flags byte with bit 0 set (modification time present), then
    // 32-bit seconds.
    auto timestamp = [](std::uint32_t seconds) {
        std::string data(1, '\x01');
        zipbuilder::Put32(data, seconds);
        return zipbuilder::Field(0x5455, data);
    };
    // NTFS data: 4 reserved bytes, then tag 1 of size 24 holding three 64-bit times, the first
    // being modification time; the other two are zero.
    auto ntfs = [](std::uint64_t time) {
        std::string data(4, '\0');
        zipbuilder::Put16(data, 1);
        zipbuilder::Put16(data, 24);
        zipbuilder::Put64(data, time);
        zipbuilder::Put64(data, 0);
        zipbuilder::Put64(data, 0);
        return zipbuilder::Field(0x000A, data);
    };
    struct Case {
        const char* Name;
        std::string Extra;
        std::uint16_t Date, Time;
        bool HasUnix;
        std::int64_t Seconds;
    };
    // NTFS times count 100-ns ticks from 1601, and 116444736000000000 is 1970 in those ticks.
    // 2208988800 s × 10^7 gives the 22089888000000000 added for the 2040 case. In the timestamp
    // cases, the 1960 value with DOS date 0x0021 is expected negative, while 0x80000000 with no
    // DOS date is expected as 2^31.
    const Case cases[] = {
        {"timestamp 2040, beyond 32 signed bits", timestamp(2208988800u), 0x7821, 0, true, 2208988800},
        {"timestamp 1960 as a negative value, DOS clamped to 1980", timestamp(static_cast<std::uint32_t>(-315619200)),
         0x0021, 0, true, -315619200},
        {"timestamp with the top bit and no DOS date: the later reading", timestamp(0x80000000u), 0, 0, true,
         0x80000000LL},
        {"timestamp flag without the modification time", zipbuilder::Field(0x5455, std::string(1, '\x02')), 0x5A2F,
         0x6000, false, 0},
        {"NTFS 2040", ntfs(116444736000000000ULL + 22089888000000000ULL), 0x7821, 0, true, 2208988800},
        {"NTFS 1960", ntfs(116444736000000000ULL - 3156192000000000ULL), 0x0021, 0, true, -315619200},
        {"NTFS field too short", zipbuilder::Field(0x000A, std::string(10, '\0')), 0x5A2F, 0x6000, false, 0},
        {"zero DOS stamp", "", 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        ZipLayout layout;
        // The extra fields go only into the central record.
        layout.Entries = {{.Name = "t.txt", .Data = "x", .Time = c.Time, .Date = c.Date, .CentralExtra = c.Extra}};
        auto loaded = Load(BuildZip(layout));
        const TAbZipItem* item = loaded.Archive->Items(0);
        EXPECT_EQ(item->HasUnixModTime(), c.HasUnix) << c.Name;
        if (c.HasUnix) {
            EXPECT_EQ(item->UnixModTime(), c.Seconds) << c.Name;
            EXPECT_NEAR(item->LastModTimeAsDateTime(), UnixSecondsToLocal(c.Seconds), 1e-9) << c.Name;
        } else if (c.Date == 0) {
            EXPECT_NEAR(item->LastModTimeAsDateTime(), EncodeDate(1970, 1, 1), 1e-9) << c.Name;
        } else {
            EXPECT_NEAR(item->LastModTimeAsDateTime(), EncodeDate(2025, 1, 15) + EncodeTime(12, 0, 0, 0), 1e-9)
                << c.Name;
        }
    }
}

TEST(ZipArchive, Zip64WithExactly65535Entries)
{
    // 65535 is the largest 16-bit entry count, so the archive carries a zip64 end record as well.
    ZipLayout spec;
    spec.Zip64End = true;
    spec.Entries.resize(65535);
    for (std::size_t i = 0; i < spec.Entries.size(); ++i)
        spec.Entries[i].Name = std::to_string(i);
    // Only the last entry stores zip64 size fields, with 4 bytes of data.
    spec.Entries.back().Zip64Sizes = true;
    spec.Entries.back().Data = "last";
    auto loaded = Load(BuildZip(spec));
    ASSERT_EQ(loaded.Archive->Count(), 65535);
    // The total of 65535 entries is the count the loaded archive reports.
    EXPECT_EQ(loaded.Archive->Info().TotalEntries(), 65535);
    TAbZipItem* last = loaded.Archive->Items(65534);
    EXPECT_EQ(last->FileName(), "65534");
    EXPECT_EQ(last->UncompressedSize(), 4);
    EXPECT_EQ(last->CompressedSize(), 4);
    EXPECT_GT(last->RelativeOffset(), 0);
    EXPECT_FALSE(loaded.Archive->Spanned());
}

TEST(ZipArchive, Zip64EndWithoutLocator)
{
    ZipLayout spec = ThreeFiles();
    spec.Zip64End = true;
    std::string bytes = BuildZip(spec);
    // Break the locator's signature.
    const std::size_t locator = bytes.size() - 22 - 20;
    ASSERT_EQ(bytes.substr(locator, 4), std::string("PK\x06\x07"));
    // Changing its last signature byte is enough to break it.
    bytes[locator + 3] = 'x';
    auto stream = StreamOf(bytes);
    TAbZipArchive archive(*stream, "x.zip");
    // Searching back, the only locator-like bytes are gone: not a zip.
    EXPECT_THROW(archive.Load(), EAbZipInvalid);
}

TEST(ZipArchive, SpannedSetOnACallersStream)
{
    ZipLayout spec = ThreeFiles();
    // A disk number of 2 marks a spanned set, which a single stream supplied by the caller cannot
    // serve.
    spec.DiskNumber = 2;
    auto stream = StreamOf(BuildZip(spec));
    TAbZipArchive archive(*stream, "x.zip");
    EXPECT_THROW(archive.Load(), EAbZipBadSpanStream);
}

TEST(ZipItem, NameDecoding)
{
    const ScopedCodePages pages("1252,850");
    const std::string latin = "caf\xE9";                // 1252 "café"
    // Unicode path data: version byte 1, 4 bytes that withCrc fills, then the UTF-8 name.
    const std::string unicodePath = "\x01" + std::string(4, '\0') + "Gr\xC3\xBC\xC3\x9F" "e.txt";
    // Writes the CRC-32 of the given header name into bytes 1-4, least significant first. The
    // stale case uses another name's CRC, so the path is ignored.
    auto withCrc = [](std::string field, const std::string& name) {
        const std::uint32_t crc = Crc32OfText(name);
        for (int i = 0; i < 4; ++i)
            field[1 + i] = static_cast<char>(crc >> (8 * i));
        return field;
    };
    // NUCX data: the tag, a 32-bit count of 3, then 3 UTF-16LE code units.
    std::string nucx = "NUCX";
    zipbuilder::Put32(nucx, 3);
    nucx += std::string("\x3A\x04\x30\x04\x42\x04", 6); // кат

    struct Case {
        const char* Name;
        ZipEntryLayout Entry;
        std::string Expected;
    };
    // The high byte of VersionMadeBy is the host, 0x00 DOS and 0x03 Unix. The DOS name is expected
    // through cp850. The Unix cases are expected through the first page, or through cp850 when the
    // first page leaves a byte unassigned. Under flag 0x0800 an invalid byte becomes U+FFFD in
    // UTF-8.
    const Case cases[] = {
        {"ascii without flag", {.Name = "plain/name.txt"}, "plain/name.txt"},
        {"utf-8 without flag", {.Name = "caf\xC3\xA9"}, "caf\xC3\xA9"},
        {"utf-8 flag with bad bytes", {.Name = "a\xFF", .Flags = 0x0800}, "a\xEF\xBF\xBD"},
        {"DOS host, cp850", {.Name = "\x81" "ber", .VersionMadeBy = 0x0014}, "\xC3\xBC" "ber"},
        {"Unix host, ANSI letters", {.Name = latin, .VersionMadeBy = 0x0314}, "caf\xC3\xA9"},
        {"Unix host, OEM-only letters", {.Name = "\x81" "ber", .VersionMadeBy = 0x0314}, "\xC3\xBC" "ber"},
        {"Info-ZIP unicode path",
         {.Name = "Grusse.txt", .VersionMadeBy = 0x0314, .CentralExtra = Field(0x7075, withCrc(unicodePath, "Grusse.txt"))},
         "Gr\xC3\xBC\xC3\x9F" "e.txt"},
        {"unicode path with a stale CRC",
         {.Name = "Grusse.txt", .CentralExtra = Field(0x7075, withCrc(unicodePath, "other"))}, "Grusse.txt"},
        {"NUCX unicode name", {.Name = "kat", .CentralExtra = Field(0x554E, nucx)}, "\xD0\xBA\xD0\xB0\xD1\x82"},
        {"empty name", {.Name = ""}, ""},
    };
    for (const auto& c : cases) {
        ZipLayout spec;
        spec.Entries = {c.Entry};
        auto loaded = Load(BuildZip(spec));
        EXPECT_EQ(loaded.Archive->Items(0)->FileName(), c.Expected) << c.Name;
    }
}

TEST(ZipItem, SameLanguagePagesUseAnsi)
{
    // With both pages the same, the ANSI page is used even for a DOS host.
    const ScopedCodePages pages("1252,1252");
    ZipLayout spec;
    spec.Entries = {{.Name = "\x81" "ber", .VersionMadeBy = 0x0014}};
    auto loaded = Load(BuildZip(spec));
    EXPECT_EQ(loaded.Archive->Items(0)->FileName(), "?ber") << "0x81 is unassigned in 1252";
}

TEST(ZipItem, DirectoriesAndAttributes)
{
    struct Case {
        const char* Name;
        ZipEntryLayout Entry;
        bool IsDirectory;
        std::uint32_t Native;
    };
    // Unix mode bits in the high 16 bits of the external attributes map to directory (0x10) and
    // read-only (0x01) only for a Unix host. The same high bits from a DOS host are expected to
    // give 0, while plain DOS attributes pass through.
    const Case cases[] = {
        {"trailing slash", {.Name = "docs/"}, true, 0},
        {"trailing backslash", {.Name = "docs\\"}, true, 0},
        {"directory attribute", {.Name = "docs", .ExternalAttributes = 0x10}, true, 0x10},
        {"unix directory", {.Name = "d/", .VersionMadeBy = 0x0314, .ExternalAttributes = 0x41ED0000}, true, 0x10},
        {"unix read-only file", {.Name = "f", .VersionMadeBy = 0x0314, .ExternalAttributes = 0x81240000}, false, 0x01},
        {"unix mode from a DOS host", {.Name = "f", .ExternalAttributes = 0x81A40020}, false, 0},
        {"dos read-only archive", {.Name = "f", .ExternalAttributes = 0x21}, false, 0x21},
        {"empty name", {.Name = ""}, false, 0},
    };
    for (const auto& c : cases) {
        ZipLayout spec;
        spec.Entries = {c.Entry};
        auto loaded = Load(BuildZip(spec));
        EXPECT_EQ(loaded.Archive->Items(0)->IsDirectory(), c.IsDirectory) << c.Name;
        EXPECT_EQ(loaded.Archive->Items(0)->NativeFileAttributes(), c.Native) << c.Name;
    }
}

TEST(ZipItem, Zip64SubFieldSuppliesOnlySaturatedValues)
{
    // Only the compressed size is saturated: the field's first 8 bytes are it.
    ZipLayout spec;
    std::string field;
    zipbuilder::Put64(field, 0x123456789ULL);
    std::string extra = Field(0x0001, field);
    // 0xFFFFFFFF in the compressed-size field sends the reader to the zip64 field. The
    // uncompressed size is not saturated, so it stays 3 and the field's first 8 bytes are the
    // compressed size.
    ZipEntryLayout entry{.Name = "big", .Data = "abc", .CentralExtra = extra, .CompressedOverride = 0xFFFFFFFF};
    spec.Entries = {entry};
    auto loaded = Load(BuildZip(spec));
    TAbZipItem* item = loaded.Archive->Items(0);
    EXPECT_EQ(item->CompressedSize(), 0x123456789LL);
    EXPECT_EQ(item->UncompressedSize(), 3);

    // A field too short for the saturated values is a short read.
    std::string shortField;
    // Only 4 bytes where the saturated compressed size needs 8.
    zipbuilder::Put32(shortField, 1);
    spec.Entries = {{.Name = "big", .Data = "abc", .CentralExtra = Field(0x0001, shortField),
                     .CompressedOverride = 0xFFFFFFFF}};
    auto stream = StreamOf(BuildZip(spec));
    TAbZipArchive archive(*stream, "x.zip");
    EXPECT_THROW(archive.Load(), EReadError);
}

TEST(ZipItem, FlagDerivedValues)
{
    struct Case {
        std::uint16_t Method, Flags;
        TAbZipDeflationOption Deflation;
        TAbZipDictionarySize Dictionary;
        int Trees;
    };
    // For deflate (8), bits 1-2 pick the option: 0 normal, 2 maximum, 4 fast, 6 super fast. For
    // implode (6), bit 1 gives an 8K dictionary (else 4K) and bit 2 gives 3 trees (else 2). Stored
    // (0) has neither.
    const Case cases[] = {
        {8, 0, doNormal, dsInvalid, 0},  {8, 2, doMaximum, dsInvalid, 0}, {8, 4, doFast, dsInvalid, 0},
        {8, 6, doSuperFast, dsInvalid, 0}, {6, 0, doInvalid, ds4K, 2},     {6, 6, doInvalid, ds8K, 3},
        {0, 6, doInvalid, dsInvalid, 0},
    };
    for (const auto& c : cases) {
        TAbZipDirectoryFileHeader header;
        header.SetCompressionMethod(c.Method);
        header.SetGeneralPurposeBitFlag(c.Flags);
        EXPECT_EQ(header.DeflationOption(), c.Deflation);
        EXPECT_EQ(header.DictionarySize(), c.Dictionary);
        EXPECT_EQ(header.ShannonFanoTreeCount(), c.Trees);
    }
    TAbZipDirectoryFileHeader header;
    header.SetUncompressedSize(100);
    header.SetCompressedSize(37);
    // (100 - 37) / 100 is 63 percent saved.
    EXPECT_DOUBLE_EQ(header.CompressionRatio(), 63.0);
    header.SetGeneralPurposeBitFlag(1);
    // Bit 0 marks encryption, and 75 = (100 - (37 - 12)) / 100: 12 bytes of the compressed size
    // are left out of the ratio.
    EXPECT_DOUBLE_EQ(header.CompressionRatio(), 75.0);
    header.SetUncompressedSize(0);
    // A zero uncompressed size gives 0 rather than dividing by zero.
    EXPECT_DOUBLE_EQ(header.CompressionRatio(), 0.0);
}

} // namespace
