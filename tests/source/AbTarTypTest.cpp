/*
 * Checks the tar reader TAbTarArchive and its items: number fields, names from ustar prefixes, GNU
 * long-name entries and pax headers, entry types, checksums, type probing, damaged input, and the
 * paths extraction writes to. It also checks archives made by GNU tar itself. MemoryTar loads
 * bytes from memory and extracts an item into a string. TarEntry, LongTextEntry and TarEnd build
 * the blocks, and PaxRecord and PaxEntry build the pax records. ForwardOnlyStream throws on any
 * backward seek, so a load through it shows a single forward pass. The GnuTarFormats suite builds
 * a source tree for each format, archives it with the tar tool, and compares both the listing and
 * the bytes with what was written.
 */
#include "AbBrowse.h"
#include "AbExcept.h"
#include "AbTarTyp.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "TestDir.h"
#include "ToolFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

// A tar archive in memory, loaded.
struct MemoryTar {
    // The bytes are written, the stream is rewound, and Load is called at once, so every MemoryTar
    // is already listed when a test receives it.
    explicit MemoryTar(const std::string& bytes)
    {
        Stream.WriteBuffer(bytes.data(), bytes.size());
        Stream.SetPosition(0);
        Archive = std::make_unique<TAbTarArchive>(Stream, "mem.tar");
        Archive->Load();
    }
    // Items gives the base item type; every item of a tar archive is treated here as a TAbTarItem.
    TAbTarItem& Item(int index) const { return static_cast<TAbTarItem&>(*Archive->Items(index)); }
    // Each call extracts into a fresh memory stream, so repeated calls for the same index are
    // independent.
    std::string Data(int index) const
    {
        TMemoryStream out;
        Archive->ExtractItemToStream(index, out);
        return Contents(out);
    }

    TMemoryStream Stream;
    // Archive is declared after Stream, so it is destroyed first and never outlives the stream it
    // reads.
    std::unique_ptr<TAbTarArchive> Archive;
};

// Builds a name of exactly length characters, ending with tail. The letters cycle a to z and every
// twentieth character is '/'. For example, LongName(25) is "abcdefghijklmnopqrs/uvwxy", since
// position 19 is '/' and position 20 is 'a' + 20 % 26 = 'u'.
std::string LongName(std::size_t length, const std::string& tail = "")
{
    std::string name;
    while (name.size() + tail.size() < length)
        name += name.size() % 20 == 19 ? '/' : static_cast<char>('a' + name.size() % 26);
    // A '/' that lands last is turned into 'z', so the name never ends in a slash.
    if (!name.empty() && name.back() == '/')
        name.back() = 'z';
    return name + tail;
}

// --- Fields ---------------------------------------------------------------------------

TEST(TarFields, NumbersInOctalAndBase256)
{
    struct Case {
        std::string Field;
        std::int64_t Octal;
        std::int64_t Number;
    };
    // Octal "1750" is 1·512 + 7·64 + 5·8 = 1000. Leading spaces and trailing NULs are skipped, and
    // all-blank or all-NUL fields give 0. A first byte with its high bit set marks base 256:
    // ParseOctal reads such a field as 0, and ParseTarNumber reads it big-endian, so 0x03E8 gives
    // 1000, 0x02 followed by four zero bytes gives 2 << 32, and all 0xFF ending in 0xFE gives -2.
    const Case cases[] = {
        {std::string("00000001750\0", 12), 1000, 1000},
        {std::string(12, ' '), 0, 0},
        {std::string("   1750 \0\0\0\0", 12), 1000, 1000},
        {std::string("\0\0\0\0\0\0\0\0\0\0\0\0", 12), 0, 0},
        {std::string("\x80\0\0\0\0\0\0\0\0\0\x03\xE8", 12), 0, 1000},
        {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), 0, std::int64_t{2} << 32},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 12), 0, -2},
        {std::string("\x80\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), 0, std::int64_t{1} << 62},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseOctal(c.Field), c.Octal) << testing::PrintToString(c.Field);
        EXPECT_EQ(ParseTarNumber(c.Field), c.Number) << testing::PrintToString(c.Field);
    }
}

// --- Hand-built entries -----------------------------------------------------------------

TEST(TarArchive, NamesFromPrefixLongNamesAndLinks)
{
    // name129 is longer than the 100-character name field and link150 longer than the link field,
    // so they travel in an 'L' entry and a 'K' entry.
    const std::string name129 = LongName(129, ".txt");
    const std::string link150 = LongName(150, ".target");
    TarHeader prefixed{.Name = "f.txt", .Size = 3, .Prefix = "dir1/dir2"};
    // This magic marks an old GNU header, whose prefix area is not a prefix, so "not/a/prefix"
    // must not show in the name.
    TarHeader gnuArea{.Name = "g.txt", .Prefix = "not/a/prefix", .Magic = std::string("ustar  \0", 8)};
    // The pax record in front of posix gives the whole path, so its ustar prefix is not used.
    TarHeader posix{.Name = "p.txt", .Size = 1, .Prefix = "ignored"};
    TarHeader pax{.Name = "PaxHeaders/p.txt", .Size = 29, .Type = 'x'};
    // An all-zero magic makes this a V7 header, and the prefix bytes are not joined to the name.
    TarHeader v7{.Name = "v7.txt", .Prefix = "also/ignored", .Magic = std::string(8, '\0')};
    const std::string bytes = TarEntry(prefixed, "abc") + TarEntry(gnuArea) +
                              LongTextEntry('L', name129) + TarEntry({.Name = "cut", .Size = 2}, "ok") +
                              LongTextEntry('K', link150) + TarEntry({.Name = "sym", .Type = '2', .LinkName = "cut"}) +
                              TarEntry(pax, std::string("29 path=something/else/p.txt\n")) + TarEntry(posix, "p") +
                              TarEntry(v7) + TarEnd();
    MemoryTar tar(bytes);

    struct Expected {
        std::string Name;
        std::string LinkName;
        TAbTarHeaderFormat Format;
        int Headers;
        TAbTarItemType Type;
        std::string Data;
    };
    // Headers counts the 512-byte blocks in front of the data. For a long-name or pax entry that
    // is the meta header, its one data block and the entry's own header, so 3; a plain entry has
    // 1.
    const Expected expected[] = {
        {"dir1/dir2/f.txt", "", USTAR_FORMAT, 1, SUPPORTED_ITEM, "abc"},
        {"g.txt", "", OLDGNU_FORMAT, 1, SUPPORTED_ITEM, ""},
        {name129, "", OLDGNU_FORMAT, 3, SUPPORTED_ITEM, "ok"},
        {"sym", link150, OLDGNU_FORMAT, 3, SUPPORTED_ITEM, ""},
        // An extended header's path replaces the header's name and prefix.
        {"something/else/p.txt", "", POSIX_FORMAT, 3, SUPPORTED_ITEM, "p"},
        {"v7.txt", "", V7_FORMAT, 1, SUPPORTED_ITEM, ""},
    };
    ASSERT_EQ(tar.Archive->Count(), 6);
    for (int i = 0; i < 6; ++i) {
        const auto& e = expected[i];
        // Loading gives every item the archive's format afterwards: ask the
        // entry itself.
        TAbTarItem fresh;
        // Reading again from StreamPosition, the first block of the entry, gives each entry's own
        // format before Load replaced it with the archive's.
        tar.Stream.SetPosition(tar.Item(i).StreamPosition());
        fresh.ReadTarEntry(tar.Stream);
        EXPECT_EQ(fresh.FileName(), e.Name) << i;
        EXPECT_EQ(fresh.LinkName(), e.LinkName) << i;
        EXPECT_EQ(fresh.ArchiveFormat(), e.Format) << i;
        EXPECT_EQ(fresh.HeaderCount(), e.Headers) << i;
        EXPECT_EQ(fresh.ItemType(), e.Type) << i;
        EXPECT_TRUE(fresh.ChkSumPass()) << i;
        // After ReadTarEntry the stream must sit at the entry's data, 512 bytes per header block
        // past its start.
        EXPECT_EQ(tar.Stream.Position(), tar.Item(i).StreamPosition() + 512 * e.Headers)
            << "at the entry's data, never moved back " << i;
        EXPECT_EQ(tar.Data(i), e.Data) << i;
    }
    // DiskFileName swaps each '/' of the stored name for the platform's separator.
    EXPECT_EQ(tar.Item(0).DiskFileName(), std::string("dir1") + AbPathDelim + "dir2" + AbPathDelim + "f.txt");
    EXPECT_EQ(tar.Archive->ArchFormat(), POSIX_FORMAT);
    // One extended header makes the whole archive read-only.
    EXPECT_TRUE(tar.Archive->ArchReadOnly());
    EXPECT_TRUE(tar.Item(0).ItemReadOnly());
    // After loading, even the ustar item reports POSIX_FORMAT, the archive's format.
    EXPECT_EQ(tar.Item(0).ArchiveFormat(), POSIX_FORMAT);
}

// --- pax extended headers ----------------------------------------------------------------------

// One record: its length counts itself, the space, the "=" and the newline.
std::string PaxRecord(const std::string& keyword, const std::string& value)
{
    // body holds everything but the length digits. length grows until its own digits plus body
    // equal it. For "uname"/"anna" the body is 12 bytes: 13 fails (2 + 12 = 14), 14 fits, giving
    // "14 uname=anna\n".
    const std::string body = " " + keyword + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

std::string PaxEntry(char type, const std::string& records)
{
    // Size is the records' length, so the records fill the entry's data.
    return TarEntry({.Name = "PaxHeaders/x", .Size = static_cast<std::int64_t>(records.size()), .Type = type}, records);
}

TEST(TarArchive, PaxRecordsReplaceHeaderFields)
{
    const std::string name300 = LongName(300, ".txt");
    struct Case {
        const char* What;
        std::string Records;
        TarHeader Header;
        std::string Name, LinkName;
        std::int64_t Size, ModTime;
        std::int32_t Nanoseconds;
        std::uint32_t Uid, Gid;
        std::string User, Group;
    };
    // With no records, every row expects what this header carries: size 4, mtime 1700000000, ids
    // 1000, "user" and "group". Each record changes only its own field.
    const TarHeader plain{.Name = "short.txt", .Size = 4, .Prefix = "pre"};
    // A negative fractional mtime counts down to the next whole second: -1.25 is -2 seconds plus
    // 750000000 nanoseconds. 2208988800 is past what a 32-bit signed second count holds, and uid
    // 4000000000 is past the signed 32-bit range.
    const Case cases[] = {
        {"no records: ustar prefix and name", "", plain, "pre/short.txt", "", 4, 1700000000, 0, 1000, 1000, "user",
         "group"},
        {"300-character path", PaxRecord("path", name300), plain, name300, "", 4, 1700000000, 0, 1000, 1000, "user",
         "group"},
        {"non-ASCII path", PaxRecord("path", "città è ü.txt"), plain, "città è ü.txt", "", 4, 1700000000, 0, 1000,
         1000, "user", "group"},
        {"link path", PaxRecord("linkpath", name300), {.Name = "l", .Type = '2', .LinkName = "cut"}, "l", name300, 0,
         1700000000, 0, 1000, 1000, "user", "group"},
        {"size beyond the header's", PaxRecord("size", "4"), {.Name = "s", .Size = 0}, "s", "", 4, 1700000000, 0, 1000,
         1000, "user", "group"},
        {"mtime 2040 with a fraction", PaxRecord("mtime", "2208988800.25"), plain, "pre/short.txt", "", 4,
         2208988800, 250000000, 1000, 1000, "user", "group"},
        {"mtime 1960", PaxRecord("mtime", "-315619200"), plain, "pre/short.txt", "", 4, -315619200, 0, 1000, 1000,
         "user", "group"},
        {"negative mtime with a fraction counts down", PaxRecord("mtime", "-1.25"), plain, "pre/short.txt", "", 4, -2,
         750000000, 1000, 1000, "user", "group"},
        {"owner", PaxRecord("uid", "4000000000") + PaxRecord("gid", "7") + PaxRecord("uname", "anna") +
                      PaxRecord("gname", "ufficio"),
         plain, "pre/short.txt", "", 4, 1700000000, 0, 4000000000u, 7, "anna", "ufficio"},
        {"values that do not parse keep the header's",
         PaxRecord("size", "12x") + PaxRecord("mtime", "soon") + PaxRecord("uid", "-3"), plain, "pre/short.txt", "",
         4, 1700000000, 0, 1000, 1000, "user", "group"},
        {"a malformed record ends the records", PaxRecord("uname", "anna") + "99 path=never\n", plain,
         "pre/short.txt", "", 4, 1700000000, 0, 1000, 1000, "anna", "group"},
        {"unknown keywords are passed over", PaxRecord("SCHILY.xattr.user.x", "y") + PaxRecord("path", "p"), plain,
         "p", "", 4, 1700000000, 0, 1000, 1000, "user", "group"},
    };
    for (const auto& c : cases) {
        // Only regular entries get four 'd' bytes. For "s" the header says 0 and the pax record
        // says 4, so the record decides how many bytes are read.
        const std::string data = c.Header.Type == '0' ? std::string(4, 'd') : std::string();
        // The "after" entry follows each variant, so a wrong size or header count shows up as a
        // misplaced second entry.
        const std::string bytes = (c.Records.empty() ? "" : PaxEntry('x', c.Records)) + TarEntry(c.Header, data) +
            TarEntry({.Name = "after", .Size = 5}, "after") + TarEnd();
        MemoryTar tar(bytes);
        ASSERT_EQ(tar.Archive->Count(), 2) << c.What;
        const TAbTarItem& item = tar.Item(0);
        EXPECT_EQ(item.FileName(), c.Name) << c.What;
        EXPECT_EQ(item.LinkName(), c.LinkName) << c.What;
        EXPECT_EQ(item.UncompressedSize(), c.Size) << c.What;
        EXPECT_EQ(item.ModTime(), c.ModTime) << c.What;
        EXPECT_EQ(item.ModTimeNanoseconds(), c.Nanoseconds) << c.What;
        EXPECT_EQ(item.UserID(), c.Uid) << c.What;
        EXPECT_EQ(item.GroupID(), c.Gid) << c.What;
        EXPECT_EQ(item.UserName(), c.User) << c.What;
        EXPECT_EQ(item.GroupName(), c.Group) << c.What;
        EXPECT_EQ(item.ItemType(), SUPPORTED_ITEM) << c.What;
        if (c.Header.Type == '0') {
            EXPECT_EQ(tar.Data(0), std::string(static_cast<std::size_t>(c.Size), 'd')) << c.What;
        }
        EXPECT_EQ(tar.Item(1).FileName(), "after") << c.What;
        EXPECT_EQ(tar.Data(1), "after") << c.What;
    }
}

TEST(TarArchive, PaxGlobalHeadersHoldForTheEntriesAfterThem)
{
    // Global 'g' records apply to every later entry, while 'x' records apply only to the next
    // entry.
    const std::string bytes = TarEntry({.Name = "before", .Size = 1}, "b") +
                              PaxEntry('g', PaxRecord("uname", "globale") + PaxRecord("mtime", "100")) +
                              TarEntry({.Name = "first", .Size = 1}, "1") +
                              PaxEntry('x', PaxRecord("uname", "locale")) + TarEntry({.Name = "second", .Size = 1}, "2") +
                              // An empty value takes the keyword back to the header's field.
                              PaxEntry('x', PaxRecord("uname", "")) + TarEntry({.Name = "third", .Size = 1}, "3") +
                              PaxEntry('g', PaxRecord("mtime", "")) + TarEntry({.Name = "fourth", .Size = 1}, "4") +
                              TarEnd();
    MemoryTar tar(bytes);
    struct Expected {
        const char* Name;
        const char* User;
        std::int64_t ModTime;
    };
    // "before" precedes any global record and keeps the header values. "first" takes both globals.
    // "second"'s local uname beats the global one. "third"'s empty local uname returns to the
    // header's "user", not to the global. The empty global mtime removes it, so "fourth" gets
    // 1700000000 while the global uname still holds.
    const Expected expected[] = {{"before", "user", 1700000000}, {"first", "globale", 100}, {"second", "locale", 100},
                                 {"third", "user", 100}, {"fourth", "globale", 1700000000}};
    ASSERT_EQ(tar.Archive->Count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tar.Item(i).FileName(), expected[i].Name);
        EXPECT_EQ(tar.Item(i).UserName(), expected[i].User) << expected[i].Name;
        EXPECT_EQ(tar.Item(i).ModTime(), expected[i].ModTime) << expected[i].Name;
        // "b1234"[i] is the one data byte each entry carries, in archive order.
        EXPECT_EQ(tar.Data(i), std::string(1, "b1234"[i])) << expected[i].Name;
    }
}

// A stream that refuses to move backwards, as compressed data read in place
// would have to decode again from the start.
class ForwardOnlyStream : public TStream {
public:
    explicit ForwardOnlyStream(const std::string& bytes) : FBytes(bytes) {}
    std::size_t Read(void* buffer, std::size_t count) override
    {
        // A position at or past the end reads nothing. Otherwise at most the remaining bytes are
        // copied.
        const std::size_t n = FPosition >= static_cast<std::int64_t>(FBytes.size())
                                  ? 0
                                  : std::min(count, FBytes.size() - static_cast<std::size_t>(FPosition));
        std::copy_n(FBytes.data() + FPosition, n, static_cast<char*>(buffer));
        FPosition += static_cast<std::int64_t>(n);
        return n;
    }
    std::size_t Write(const void*, std::size_t) override { throw EStreamError("read only"); }
    std::int64_t Size() override { return static_cast<std::int64_t>(FBytes.size()); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        const std::int64_t target = origin == soBeginning ? offset
                                    : origin == soCurrent ? FPosition + offset
                                                          : static_cast<std::int64_t>(FBytes.size()) + offset;
        // Any backward target throws, whatever the origin. Forward skips and seeks to the same
        // spot are allowed.
        if (target < FPosition)
            throw EStreamError("moved back from " + std::to_string(FPosition) + " to " + std::to_string(target));
        FPosition = target;
        return FPosition;
    }

private:
    std::string FBytes;
    std::int64_t FPosition = 0;
};

TEST(TarArchive, LoadsInOneForwardPass)
{
    // The 'L' entry names "cut"; the global and local pax headers give "b" its 200-character path.
    // "dir/" is listed, and the unknown type 'A' is left out, so three items remain.
    const std::string bytes = LongTextEntry('L', LongName(300)) + TarEntry({.Name = "cut", .Size = 700}, SomeBytes(700, 1)) +
                              PaxEntry('g', PaxRecord("uname", "g")) + PaxEntry('x', PaxRecord("path", LongName(200))) +
                              TarEntry({.Name = "b", .Size = 10}, SomeBytes(10, 2)) +
                              TarEntry({.Name = "dir/", .Type = '5'}) + TarEntry({.Name = "A", .Type = 'A'}) + TarEnd();
    ForwardOnlyStream stream(bytes);
    TAbTarArchive archive(stream, "forward.tar");
    ASSERT_NO_THROW(archive.Load());
    ASSERT_EQ(archive.Count(), 3);
    EXPECT_EQ(archive.Items(0)->FileName(), LongName(300));
    EXPECT_EQ(archive.Items(1)->FileName(), LongName(200));
    EXPECT_EQ(archive.Items(2)->FileName(), "dir/");
}

TEST(TarArchive, EntryTypes)
{
    struct Case {
        char Type;
        bool Listed;
        TAbTarItemType ItemType;
        bool Directory;
    };
    // Types '0', NUL, '1', '2' and '5' are supported, with '5' a directory. '3', '4', '6', '7' and
    // 'S' are listed but unsupported. Unknown letters such as 'A' and 'z' are left out of the list
    // and reported through OnConfirmProcessItem as ptFoundUnhandled.
    const Case cases[] = {
        {'0', true, SUPPORTED_ITEM, false}, {'\0', true, SUPPORTED_ITEM, false}, {'1', true, SUPPORTED_ITEM, false},
        {'2', true, SUPPORTED_ITEM, false}, {'5', true, SUPPORTED_ITEM, true},   {'3', true, UNSUPPORTED_ITEM, false},
        {'4', true, UNSUPPORTED_ITEM, false}, {'6', true, UNSUPPORTED_ITEM, false}, {'7', true, UNSUPPORTED_ITEM, false},
        {'S', true, UNSUPPORTED_ITEM, false}, {'A', false, UNKNOWN_ITEM, false},  {'z', false, UNKNOWN_ITEM, false},
    };
    for (const auto& c : cases) {
        // Only types whose entries carry data get four bytes, so the "after" entry must still be
        // found behind them.
        const std::string data = c.Type == '0' || c.Type == '\0' || c.Type == '7' || c.Type == 'S' ? "data" : "";
        const std::string bytes = TarEntry({.Name = "entry", .Size = static_cast<std::int64_t>(data.size()), .Type = c.Type},
                                           data) +
                                  TarEntry({.Name = "after", .Size = 5}, "after") + TarEnd();
        TMemoryStream stream;
        stream.WriteBuffer(bytes.data(), bytes.size());
        TAbTarArchive archive(stream, "t.tar");
        std::vector<TAbProcessType> told;
        archive.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem*, TAbProcessType type, bool&) { told.push_back(type); });
        archive.Load();
        ASSERT_EQ(archive.Count(), c.Listed ? 2 : 1) << c.Type;
        EXPECT_EQ(archive.Items(archive.Count() - 1)->FileName(), "after") << "the entry after it is found " << c.Type;
        if (!c.Listed) {
            EXPECT_EQ(told, std::vector<TAbProcessType>{ptFoundUnhandled}) << c.Type;
            continue;
        }
        EXPECT_TRUE(told.empty());
        auto& item = static_cast<TAbTarItem&>(*archive.Items(0));
        EXPECT_EQ(item.ItemType(), c.ItemType) << c.Type;
        EXPECT_EQ(item.IsDirectory(), c.Directory) << c.Type;
    }
}

TEST(TarArchive, LinksAndDevicesExtractAsOrdinaryFiles)
{
    TestDir dir;
    // A link entry whose size field lies: no data follows it in the
    // archive, so none is written.
    const std::string bytes =
        TarEntry({.Name = "sym", .Type = '2', .LinkName = "/etc/passwd", .Mode = 0120777}) +
        TarEntry({.Name = "hard", .Size = 600, .Type = '1', .LinkName = "../../outside"}) +
        TarEntry({.Name = "chr", .Type = '3', .Mode = 0020644}) + TarEntry({.Name = "plain", .Size = 4}, "text") +
        TarEnd();
    dir.Write("links.tar", bytes);
    TAbTarArchive archive(dir / "links.tar", fmOpenRead);
    archive.Load();
    ASSERT_EQ(archive.Count(), 4);
    archive.SetBaseDirectory(dir.String());
    int failures = 0;
    archive.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int) { ++failures; });
    archive.ExtractFiles("*");
    EXPECT_EQ(failures, 0);
    for (const char* name : {"sym", "hard", "chr"}) {
        const fs::path path = dir.Path() / name;
        // symlink_status looks at the path itself, so a symlink on disk would fail this check.
        // Each link or device must come out as a zero-length regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << name;
        EXPECT_EQ(fs::file_size(path), 0u) << name;
    }
    EXPECT_EQ(dir.Read("plain"), "text");
    // The link entry's attributes include faSysFile, while the plain file's are 0.
    EXPECT_EQ(archive.Items(0)->NativeFileAttributes() & faSysFile, faSysFile);
    EXPECT_EQ(archive.Items(3)->NativeFileAttributes(), 0u);
}

TEST(TarArchive, EmptyArchives)
{
    {
        MemoryTar tar(TarEnd());
        EXPECT_EQ(tar.Archive->Count(), 0);
    }
    // A stream with no bytes at all, not even an end block, still loads with no items and
    // V7_FORMAT.
    TMemoryStream empty;
    TAbTarArchive archive(empty, "empty.tar");
    archive.Load();
    EXPECT_EQ(archive.Count(), 0);
    EXPECT_EQ(archive.ArchFormat(), V7_FORMAT);
}

TEST(TarArchive, ChecksumsAndTestItem)
{
    std::string bytes = TarEntry({.Name = "good", .Size = 5}, "hello") +
                        TarEntry({.Name = "bad sum", .Size = 5, .GoodChecksum = false}, "world") +
                        TarEntry({.Name = "last", .Size = 2000}, std::string(2000, 'z'));
    // Damage inside data is not seen (tar data carry no check value); data
    // cut off by the end of the archive are.
    bytes[512 + 1] = 'X';
    // "last" needs 2048 padded bytes for its 2000. Removing 512 leaves 1536, so its data are cut,
    // and there is no end block either.
    bytes.resize(bytes.size() - 512);
    MemoryTar tar(bytes);
    ASSERT_EQ(tar.Archive->Count(), 3);
    EXPECT_TRUE(tar.Item(0).ChkSumPass());
    EXPECT_FALSE(tar.Item(1).ChkSumPass());
    EXPECT_NO_THROW(tar.Archive->TestItem(0));
    // TestItem fails on the bad checksum and on the cut data, both with EAbTarInvalid, but passes
    // item 0, whose damage it cannot see.
    EXPECT_THROW(tar.Archive->TestItem(1), EAbTarInvalid);
    EXPECT_THROW(tar.Archive->TestItem(2), EAbTarInvalid);
    EXPECT_EQ(tar.Data(0), "hXllo");
    EXPECT_THROW(tar.Data(2), EReadError);
    try {
        // Index 3 is one past the three items, so the list's bounds error is raised before
        // anything is written into tar.Stream.
        tar.Archive->ExtractItemToStream(3, tar.Stream);
        ADD_FAILURE();
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (3)");
    }
}

TEST(TarArchive, DamagedArchivesNeverCrashOrHang)
{
    std::string good;
    good += LongTextEntry('L', LongName(300));
    good += TarEntry({.Name = "a", .Size = 700}, SomeBytes(700, 1));
    good += TarEntry({.Name = "PaxHeaders/b", .Size = 20, .Type = 'x'}, std::string(20, 'p'));
    good += TarEntry({.Name = "b", .Size = 10}, SomeBytes(10, 2));
    good += TarEnd();

    // Cut at every block and inside blocks: a load either lists what is
    // whole or fails with "Unsupported Operation"; items never read beyond
    // the end.
    for (std::size_t cut = 0; cut <= good.size(); cut += 97) {
        TMemoryStream stream;
        stream.WriteBuffer(good.data(), cut);
        TAbTarArchive archive(stream, "cut.tar");
        try {
            archive.Load();
        } catch (const EAbTarBadOp& e) {
            EXPECT_EQ(e.Message(), "Unsupported Operation");
            continue;
        }
        for (int i = 0; i < archive.Count(); ++i) {
            TMemoryStream out;
            try {
                // Read errors from cut data are expected and swallowed. Any other exception fails
                // the test.
                archive.ExtractItemToStream(i, out);
            } catch (const EReadError&) {
            }
        }
    }

    // Sizes that claim far more than there is: nothing is allocated for
    // them, the walk ends at the end of the stream.
    struct Case {
        const char* What;
        std::string Bytes;
        int Count;
    };
    // 077777777777 is the largest value eleven octal digits hold, about 8 GiB. A regular file with
    // such a size is still listed but fails extraction and TestItem. Long-name and pax entries
    // with such a size leave nothing listed, and ReadTarEntry on them throws.
    const Case cases[] = {
        {"file size", TarEntry({.Name = "huge", .Size = 077777777777}, "x") + TarEnd(), 1},
        {"base-256 file size",
         TarEntry({.Name = "huge", .SizeField = std::string("\x80\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12)}), 1},
        {"long name", TarEntry({.Name = "././@LongLink", .Size = 077777777777, .Type = 'L'}, "name") + TarEnd(), 0},
        {"pax header", TarEntry({.Name = "PaxHeaders/x", .Size = 077777777777, .Type = 'x'}, "x") + TarEnd(), 0},
    };
    for (const auto& c : cases) {
        TMemoryStream stream;
        stream.WriteBuffer(c.Bytes.data(), c.Bytes.size());
        TAbTarArchive archive(stream, "lying.tar");
        archive.Load();
        ASSERT_EQ(archive.Count(), c.Count) << c.What;
        if (c.Count == 0) {
            // The entry's own reader refuses the claim.
            TAbTarItem item;
            stream.SetPosition(0);
            EXPECT_THROW(item.ReadTarEntry(stream), EReadError) << c.What;
            continue;
        }
        TMemoryStream out;
        EXPECT_THROW(archive.ExtractItemToStream(0, out), EReadError) << c.What;
        EXPECT_THROW(archive.TestItem(0), EAbTarInvalid) << c.What;
    }
}

TEST(TarArchive, ProbeNeedsGoodChecksumsForEveryHeader)
{
    struct Case {
        const char* What;
        std::string Bytes;
        TAbArchiveType Expected;
    };
    // A header counts only when its checksum holds; an unknown type with a good checksum still
    // counts as tar. Text and zero blocks are rejected. After a long-name entry the next header
    // must also be present and valid. A block shorter than 512 bytes is rejected.
    const Case cases[] = {
        {"plain entry", TarEntry({.Name = "a", .Size = 1}, "a"), atTar},
        {"bad checksum", TarEntry({.Name = "a", .GoodChecksum = false}), atUnknown},
        {"unknown type, good checksum", TarEntry({.Name = "a", .Type = 'Q'}), atTar},
        {"unknown type, bad checksum", TarEntry({.Name = "a", .Type = 'Q', .GoodChecksum = false}), atUnknown},
        {"text", std::string(2048, 'x'), atUnknown},
        {"zeros", std::string(1024, '\0'), atUnknown},
        {"long name, then entry", LongTextEntry('L', LongName(200)) + TarEntry({.Name = "a"}), atTar},
        {"long name with a bad entry header",
         LongTextEntry('L', LongName(200)) + TarEntry({.Name = "a", .GoodChecksum = false}), atUnknown},
        {"long name cut off", LongTextEntry('L', LongName(200)), atUnknown},
        {"short block", TarEntry({.Name = "a"}).substr(0, 300), atUnknown},
    };
    for (const auto& c : cases) {
        TMemoryStream stream;
        stream.WriteBuffer(c.Bytes.data(), c.Bytes.size());
        stream.SetPosition(0);
        EXPECT_EQ(VerifyTar(stream), c.Expected) << c.What;
        // VerifyTar must leave the stream where it started, since later reading starts there.
        EXPECT_EQ(stream.Position(), 0) << c.What;
    }
}

TEST(TarArchive, SampleProbeAcceptsHeadersCutByTheSample)
{
    // The first bytes of a compressed tar may end inside the first entry's
    // meta headers.
    const std::string longName = LongTextEntry('L', LongName(200)) + TarEntry({.Name = "a"});
    const std::string pax = TarEntry({.Name = "PaxHeaders/a", .Size = 30, .Type = 'x'}, std::string(30, 'p')) +
                            TarEntry({.Name = "a"});
    for (const std::string& whole : {longName, pax}) {
        TMemoryStream sample;
        // 1024 bytes hold the meta header and its one data block, and cut off the entry header.
        // VerifyTar rejects this, as in the "long name cut off" case, while VerifyTarSample
        // accepts it.
        sample.WriteBuffer(whole.data(), 1024);
        sample.SetPosition(0);
        EXPECT_EQ(VerifyTar(sample), atUnknown);
        EXPECT_EQ(VerifyTarSample(sample), atTar);
    }
    TMemoryStream bad;
    // A bad checksum still fails the sample probe, even on the first block.
    const std::string badBytes = TarEntry({.Name = "a", .Size = 600, .Type = 'L', .GoodChecksum = false});
    bad.WriteBuffer(badBytes.data(), badBytes.size());
    bad.SetPosition(0);
    EXPECT_EQ(VerifyTarSample(bad), atUnknown);
}

TEST(TarArchive, ExtractionStaysInsideTheBaseDirectory)
{
    TestDir dir;
    fs::create_directories(dir.Path() / "base");
    const std::string bytes = TarEntry({.Name = "../escape.txt", .Size = 1}, "1") +
                              TarEntry({.Name = "/abs/path.txt", .Size = 1}, "2") +
                              TarEntry({.Name = "ok/../../up.txt", .Size = 1}, "3") +
                              TarEntry({.Name = "dir/", .Type = '5'}) + TarEntry({.Name = "dir/in.txt", .Size = 1}, "4") +
                              TarEnd();
    dir.Write("paths.tar", bytes);
    TAbTarArchive archive(dir / "paths.tar", fmOpenRead);
    archive.Load();
    archive.SetBaseDirectory(dir / "base");
    archive.SetExtractOptions({eoCreateDirs, eoRestorePath});
    archive.ExtractFiles("*");
    std::set<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        written.insert(fs::relative(entry.path(), dir.Path()).generic_string());
    // Entries that climb out with ".." produce nothing, not even the "ok" folder. The absolute
    // path loses its leading '/' and lands under base.
    EXPECT_EQ(written, (std::set<std::string>{"paths.tar", "base", "base/abs", "base/abs/path.txt", "base/dir",
                                              "base/dir/in.txt"}));
}

TEST(TarArchive, FailedItemKeepsTheEarlierFile)
{
    TestDir dir;
    std::string bytes = TarEntry({.Name = "keep.txt", .Size = 3000}, std::string(3000, 'n'));
    // 3000 bytes need six 512-byte blocks. Resizing to 2048 keeps the header and 1536 data bytes.
    bytes.resize(2048);
    dir.Write("cut.tar", bytes);
    dir.Write("keep.txt", "earlier version");
    TAbTarArchive archive(dir / "cut.tar", fmOpenRead);
    archive.Load();
    archive.SetBaseDirectory(dir.String());
    std::vector<std::pair<TAbErrorClass, int>> failures;
    archive.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass c, int code) {
        failures.emplace_back(c, code);
    });
    archive.ExtractFiles("*");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, ecFilerError);
    EXPECT_EQ(dir.Read("keep.txt"), "earlier version");
    // Only cut.tar and keep.txt remain, so the failed item leaves no partial or temporary file
    // beside the earlier one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

// --- Archives made by GNU tar ------------------------------------------------------------------

class GnuTarFormats : public testing::TestWithParam<const char*> {};

// A source tree with what each format can hold.
struct SourceTree {
    explicit SourceTree(const TestDir& dir, const std::string& format)
    {
        const fs::path src = dir.Path() / "src";
        fs::create_directories(src / "sub" / "deeper");
        Files = {{"empty", ""},
                 {"one", "1"},
                 {"block", SomeBytes(512, 3)},
                 {"sub/more", SomeBytes(513, 4)},
                 {"sub/deeper/big", SomeBytes(100000, 5)}};
        // Formats that hold long names get the 260-character directory and a long symlink target
        // as well. ustar and these formats get the path that needs a prefix.
        const bool longNames = format == "gnu" || format == "oldgnu" || format == "pax";
        if (format == "ustar" || longNames) {
            // 160 characters: more than a name field, so ustar needs its prefix.
            std::string path = "sub/" + LongName(140) + "/file-with-prefix.txt";
            fs::create_directories(src / fs::path(path).parent_path());
            Files.emplace(path, SomeBytes(3000, 6));
        }
        if (longNames) {
            std::string path = "sub/" + LongName(260) + "/long.txt";
            fs::create_directories(src / fs::path(path).parent_path());
            Files.emplace(path, SomeBytes(1000, 7));
        }
        for (const auto& [name, data] : Files)
            std::ofstream(src / name, std::ios::binary) << data;
        fs::create_symlink("one", src / "link");
        Links.insert("link");
        if (longNames) {
            fs::create_symlink(LongName(150, "/target"), src / "longlink");
            Links.insert("longlink");
        }
        // block and hard share their data. tar stores hard as a link entry, so it is listed in
        // Links rather than in Files.
        fs::create_hard_link(src / "block", src / "hard");
        Links.insert("hard");
        // A character device is added only when running as root and the format is not v7. A failed
        // mknod leaves it out of Links.
        if (::geteuid() == 0 && format != "v7" && Shell("mknod " + Quoted((src / "chr").string()) + " c 1 3"))
            Links.insert("chr");
    }

    std::map<std::string, std::string> Files;
    std::set<std::string> Links;
};

TEST_P(GnuTarFormats, ListsAndExtractsWhatGnuTarStored)
{
    REQUIRE_TOOL("tar");
    const std::string format = GetParam();
    TestDir dir;
    SourceTree tree(dir, format);
    const std::string tarName = dir / "x.tar";
    // tar -tf writes GNU tar's own listing, which must match ours entry for entry and in order.
    ASSERT_TRUE(Shell("cd " + Quoted(dir / "src") + " && tar --format=" + format + " -cf " + Quoted(tarName) +
                    " * && tar -tf " + Quoted(tarName) + " > " + Quoted(dir / "list.txt")));

    TAbTarArchive archive(tarName, fmOpenRead);
    archive.Load();
    std::vector<std::string> ours, theirs;
    for (int i = 0; i < archive.Count(); ++i)
        ours.push_back(archive.Items(i)->FileName());
    std::istringstream list(dir.Read("list.txt"));
    for (std::string line; std::getline(list, line);)
        theirs.push_back(line);
    EXPECT_EQ(ours, theirs);

    // Every file's bytes, and links and devices as empty files.
    int checked = 0;
    for (int i = 0; i < archive.Count(); ++i) {
        auto* item = static_cast<TAbTarItem*>(archive.Items(i));
        const std::string name = item->FileName();
        if (item->IsDirectory())
            continue;
        TMemoryStream out;
        archive.ExtractItemToStream(i, out);
        // Names not in Files must be links or devices, and they must extract as empty data.
        if (tree.Files.count(name)) {
            EXPECT_EQ(Contents(out), tree.Files.at(name)) << format << " " << name;
            EXPECT_NO_THROW(archive.TestItem(i));
            ++checked;
        } else {
            EXPECT_TRUE(tree.Links.count(name)) << format << " " << name;
            EXPECT_EQ(out.Size(), 0) << format << " " << name;
        }
    }
    EXPECT_EQ(checked, static_cast<int>(tree.Files.size()));

    // And through the extraction loop, with the stored folders.
    fs::create_directories(dir.Path() / "out");
    archive.SetBaseDirectory(dir / "out");
    archive.SetExtractOptions({eoCreateDirs, eoRestorePath});
    archive.ExtractFiles("*");
    for (const auto& [name, data] : tree.Files)
        EXPECT_EQ(dir.Read("out/" + name), data) << format << " " << name;
    // The symlink also comes out as a regular file through ExtractFiles, not as a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.Path() / "out" / "link")));
}

INSTANTIATE_TEST_SUITE_P(Formats, GnuTarFormats, testing::Values("v7", "oldgnu", "gnu", "ustar", "pax"));

} // namespace

namespace {

TEST(TarArchive, OpenedByTheUnzipper)
{
    TestDir dir;
    const std::string bytes = TarEntry({.Name = "dir/", .Type = '5'}) + TarEntry({.Name = "dir/a.txt", .Size = 5}, "alpha") +
                              TarEntry({.Name = "b.txt", .Size = 4}, "beta") + TarEnd();
    dir.Write("x.tar", bytes);
    fs::create_directories(dir.Path() / "out");
    TAbUnZipper unzipper;
    unzipper.SetTarAutoHandle(true);
    unzipper.SetBaseDirectory(dir / "out");
    unzipper.SetFileName(dir / "x.tar");
    EXPECT_EQ(unzipper.ArchiveType(), atTar);
    // TarAutoHandle is set before opening, yet reads false once this plain tar is loaded.
    EXPECT_FALSE(unzipper.TarAutoHandle());
    ASSERT_EQ(unzipper.Count(), 3);
    // A tar archive keeps its own extraction options: no folders, files
    // straight into the base folder.
    unzipper.ExtractFiles("*.*");
    EXPECT_EQ(dir.Read("out/a.txt"), "alpha");
    EXPECT_EQ(dir.Read("out/b.txt"), "beta");
    EXPECT_FALSE(fs::exists(dir.Path() / "out" / "dir"));

    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), bytes.size());
    // The tar probe reads at the stream's position.
    stream.SetPosition(0);
    unzipper.SetStream(&stream);
    EXPECT_EQ(unzipper.ArchiveType(), atTar);
    TMemoryStream out;
    unzipper.ExtractToStream("dir/a.txt", out);
    EXPECT_EQ(Contents(out), "alpha");
    // stream is declared after unzipper and is destroyed first, so it is detached here to keep
    // unzipper from holding it after that.
    unzipper.SetStream(nullptr);
}

} // namespace
