/*
 * Tests the gzip archive type on in-memory members built by hand and on files made by the gzip and
 * tar tools. GzipMember assembles a member byte by byte, so the optional header fields (name,
 * comment, extra field, header CRC) can be switched on one at a time. MemoryGzip copies those
 * bytes into a memory stream, wraps it in a TAbGzipArchive, applies the tar flags and only then
 * calls Load. The tests cover header parsing, item properties, damaged and truncated members,
 * concatenated members, and a gzipped tar shown either as one item or as its tar entries.
 */
#include "AbBrowse.h"
#include "AbExcept.h"
#include "AbGzTyp.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "TestDir.h"
#include "ToolFixtures.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

// A gzip member made by hand around zlib's raw deflate, with the optional
// header parts that the gzip tool never writes.
struct GzipMember {
    // Uncompressed payload: it is deflated at Level into the member body and also feeds the
    // trailer CRC and size.
    std::string Data;
    std::string Name;
    // Kept apart from Name so that an empty name can still be written as a lone terminator, as the
    // "empty name" case needs.
    bool HasName = false;
    std::string Comment;
    bool HasComment = false;
    // Written only when non-empty; an empty Extra leaves the FEXTRA flag clear.
    std::string Extra;
    bool HeaderCrc = false;
    // Header OS byte, which ItemProperties maps to a TAbGzFileSystem value.
    std::uint8_t OS = 3;
    // Header MTIME, in seconds since the Unix epoch.
    std::uint32_t ModTime = 1700000000;
    // Passed to zipbuilder::Deflate; level 0 gives stored blocks, which DamagedMembers relies on
    // to place its byte change.
    int Level = 6;

    std::string Bytes() const
    {
        // gzip magic bytes 1F 8B, then compression method 8 (deflate).
        std::string header = "\x1F\x8B\x08";
        // Flag bits in gzip order: FHCRC 0x02, FEXTRA 0x04, FNAME 0x08, FCOMMENT 0x10.
        const std::uint8_t flags = (HeaderCrc ? 0x02 : 0) | (!Extra.empty() ? 0x04 : 0) | (HasName ? 0x08 : 0) |
                                   (HasComment ? 0x10 : 0);
        header += static_cast<char>(flags);
        zipbuilder::Put32(header, ModTime);
        // XFL byte, left at 0.
        header += '\0';
        header += static_cast<char>(OS);
        // Optional fields follow in the fixed order extra, name, comment, header CRC; the extra
        // field is preceded by its 16-bit length.
        if (!Extra.empty()) {
            zipbuilder::Put16(header, static_cast<std::uint32_t>(Extra.size()));
            header += Extra;
        }
        if (HasName)
            header += Name + '\0';
        if (HasComment)
            header += Comment + '\0';
        if (HeaderCrc)
            zipbuilder::Put16(header, zipbuilder::Crc(header) & 0xFFFF);
        std::string member = header + zipbuilder::Deflate(Data, Level);
        // Trailer: CRC-32 of the uncompressed data, then its size modulo 2^32.
        zipbuilder::Put32(member, zipbuilder::Crc(Data));
        zipbuilder::Put32(member, static_cast<std::uint32_t>(Data.size()));
        return member;
    }
};

// Loads a gzip image from memory. Stream is declared before Archive, so it is destroyed after the
// archive that reads it.
struct MemoryGzip {
    explicit MemoryGzip(const std::string& bytes, bool tarAutoHandle = false, bool gzippedTar = false)
    {
        Stream.WriteBuffer(bytes.data(), bytes.size());
        // Rewound so that Load starts at the first byte.
        Stream.SetPosition(0);
        Archive = std::make_unique<TAbGzipArchive>(Stream, std::string());
        // Both tar flags are applied before Load.
        Archive->SetIsGzippedTar(gzippedTar);
        Archive->SetTarAutoHandle(tarAutoHandle);
        Archive->Load();
    }
    // Dereferences item 0 directly, so it needs an archive that loaded at least one item.
    TAbGzipItem& Item() const { return static_cast<TAbGzipItem&>(*Archive->Items(0)); }
    // Extracts the given item into a fresh memory stream and returns its bytes; extraction errors
    // propagate to the caller, as DamagedMembers expects.
    std::string Data(int index = 0) const
    {
        TMemoryStream out;
        Archive->ExtractItemToStream(index, out);
        return Contents(out);
    }

    TMemoryStream Stream;
    std::unique_ptr<TAbGzipArchive> Archive;
};

TEST(GzipArchive, HeaderParts)
{
    const std::string data = SomeBytes(5000, 1);
    // One extra subfield: ID bytes 'A','P', a 16-bit length of 3, then "xyz". Because the ID bytes
    // are little-endian, it is looked up as 0x5041.
    std::string extra = "AP";
    zipbuilder::Put16(extra, 3);
    extra += "xyz";
    struct Case {
        const char* What;
        GzipMember Member;
        std::string Name;
        std::string Comment;
    };
    // A member without FNAME is listed as "unknown", while an FNAME field holding an empty string
    // gives an empty name.
    const Case cases[] = {
        {"no name", {.Data = data}, "unknown", ""},
        {"name", {.Data = data, .Name = "a/b.txt", .HasName = true}, "a/b.txt", ""},
        {"empty name", {.Data = data, .Name = "", .HasName = true}, "", ""},
        {"name, comment, extra field and header CRC",
         {.Data = data, .Name = "named.txt", .HasName = true, .Comment = "a comment", .HasComment = true,
          .Extra = extra, .HeaderCrc = true},
         "named.txt", "a comment"},
        {"comment and header CRC only",
         {.Data = data, .Comment = "just this", .HasComment = true, .HeaderCrc = true}, "unknown", "just this"},
    };
    for (const auto& c : cases) {
        MemoryGzip gz(c.Member.Bytes());
        ASSERT_EQ(gz.Archive->Count(), 1) << c.What;
        TAbGzipItem& item = gz.Item();
        EXPECT_EQ(item.FileName(), c.Name) << c.What;
        EXPECT_EQ(item.FileComment(), c.Comment) << c.What;
        EXPECT_EQ(item.UncompressedSize(), 5000) << c.What;
        EXPECT_EQ(item.CRC32(), zipbuilder::Crc(data)) << c.What;
        EXPECT_EQ(item.HasExtraField(), !c.Member.Extra.empty()) << c.What;
        EXPECT_EQ(gz.Data(), data) << c.What;
        // TestItem checks the stored CRC and size, so every clean member must pass it.
        EXPECT_NO_THROW(gz.Archive->TestItem(0)) << c.What;
    }
    MemoryGzip named(cases[1].Member.Bytes());
    // DiskFileName turns the stored '/' into the platform separator, while FileName keeps the name
    // as stored.
    EXPECT_EQ(named.Item().DiskFileName(), std::string("a") + AbPathDelim + "b.txt");
    MemoryGzip full(cases[3].Member.Bytes());
    const std::uint8_t* sub = nullptr;
    std::uint16_t subSize = 0;
    // The subfield is found by its ID and returned as a pointer and a length.
    ASSERT_TRUE(full.Item().ExtraField().Get(0x5041, sub, subSize));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sub), subSize), "xyz");
}

TEST(GzipArchive, ItemProperties)
{
    struct Case {
        std::uint8_t OS;
        TAbGzFileSystem FileSystem;
    };
    // OS byte 19 and 30 fall outside the named systems and map to osUndefined, while 255 has its
    // own osUnknown entry.
    const Case cases[] = {{0, osFat}, {3, osUnix}, {11, osNTFS}, {18, osTHEOS}, {19, osUndefined}, {30, osUndefined},
                          {255, osUnknown}};
    for (const auto& c : cases) {
        MemoryGzip gz(GzipMember{.Data = "x", .OS = c.OS}.Bytes());
        EXPECT_EQ(gz.Item().FileSystem(), c.FileSystem) << int(c.OS);
    }
    {
        // A fixed UTC zone makes the conversion exact, so MTIME 0 equals UnixDateDelta.
        ScopedTimeZone zone("UTC");
        MemoryGzip gz(GzipMember{.Data = "x", .ModTime = 0}.Bytes());
        EXPECT_EQ(gz.Item().LastModTimeAsDateTime(), UnixDateDelta);
        // Before 1980: no DOS date.
        EXPECT_EQ(gz.Item().LastModFileDate(), 0);
        MemoryGzip later(GzipMember{.Data = "x", .ModTime = 1700000000}.Bytes());
        // The DOS date packs year minus 1980 from bit 9 up, the month in bits 5 to 8 and the day
        // in bits 0 to 4.
        EXPECT_EQ(later.Item().LastModFileDate(), ((2023 - 1980) << 9) | (11 << 5) | 14);
    }
    MemoryGzip gz(GzipMember{.Data = "only"}.Bytes());
    EXPECT_EQ(gz.Item().ExternalFileAttributes(), 0u);
    EXPECT_EQ(gz.Item().NativeFileAttributes(), 0u);
    EXPECT_FALSE(gz.Item().IsDirectory());
    EXPECT_FALSE(gz.Archive->SupportsEmptyFolders());
    // Only index 0 answers; any index extracts the one item.
    EXPECT_EQ(gz.Archive->Items(1), nullptr);
    EXPECT_EQ(gz.Archive->Items(-1), nullptr);
    TestDir dir;
    // Index 5 is not a listed item, yet it still extracts the single item's data.
    gz.Archive->ExtractItemToFile(5, dir / "five");
    EXPECT_EQ(dir.Read("five"), "only");
}

TEST(GzipArchive, ExtractsWhatTheGzipToolMade)
{
    REQUIRE_TOOL("gzip");
    TestDir dir;
    const std::string data = SomeBytes(300000, 2);
    dir.Write("report.txt", data);
    // two.gz joins two complete members: the level-1 one first, then the default one. Both store
    // the name, whereas -n leaves anonymous.gz without one.
    ASSERT_TRUE(Shell("cd " + Quoted(dir.String()) + " && gzip -c report.txt > named.gz && gzip -n -c report.txt > "
                      "anonymous.gz && gzip -1 -c report.txt > a.gz && cat a.gz named.gz > two.gz"));
    fs::create_directories(dir.Path() / "out");
    struct Case {
        const char* File;
        const char* Item;
        std::string Data;
    };
    const Case cases[] = {
        {"named.gz", "report.txt", data},
        {"anonymous.gz", "unknown", data},
        // Concatenated members give their data one after the other.
        {"two.gz", "report.txt", data + data},
    };
    for (const auto& c : cases) {
        TAbUnZipper unzipper;
        unzipper.SetBaseDirectory(dir / "out");
        unzipper.SetFileName(dir / c.File);
        EXPECT_EQ(unzipper.ArchiveType(), atGzip) << c.File;
        ASSERT_EQ(unzipper.Count(), 1) << c.File;
        EXPECT_EQ(unzipper.Items(0)->FileName(), c.Item) << c.File;
        int failures = 0;
        // Counts item failures; any failure during testing or extraction raises the count above 0.
        unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int) { ++failures; });
        // TestTaggedItems works only on tagged items, so every item is tagged first.
        unzipper.TagItems("*");
        unzipper.TestTaggedItems();
        unzipper.ExtractFiles("*");
        EXPECT_EQ(failures, 0) << c.File;
        EXPECT_EQ(dir.Read(std::string("out/") + c.Item), c.Data) << c.File;
        // Removed so that a file left over from one case cannot satisfy the next case's read.
        fs::remove(dir.Path() / "out" / c.Item);
    }
}

TEST(GzipArchive, DamagedMembers)
{
    // Stored blocks: a changed data byte keeps the deflate data valid.
    const std::string data = SomeBytes(4000, 3);
    const std::string good = GzipMember{.Data = data, .Name = "d.txt", .HasName = true, .Level = 0}.Bytes();
    // The 10-byte fixed header, then "d.txt" with its terminator (6 bytes), then the 5-byte
    // stored-block header: flag byte, LEN and NLEN. The data therefore begin at byte 21.
    const std::size_t dataStart = 10 + 6 + 5;
    struct Case {
        const char* What;
        std::string Bytes;
        const char* Error;
    };
    std::string badData = good;
    // Flipping bit 0x20 at byte 121 changes only the payload, so the deflate framing stays valid
    // and only the CRC check can catch it.
    badData[dataStart + 100] ^= 0x20;
    std::string badCrc = good;
    // size()-8 is the first byte of the CRC trailer, and size()-4 the first byte of the size
    // field.
    badCrc[good.size() - 8] ^= 1;
    std::string badSize = good;
    badSize[good.size() - 4] ^= 1;
    std::string badBlock = GzipMember{.Data = data}.Bytes();
    // With no optional header field, byte 10 is the first deflate byte; 0xFF sets BTYPE to 3, the
    // reserved block type.
    badBlock[10] = static_cast<char>(0xFF);
    // A null Error checks only the type, which must be EAbInflateError. A cut trailer surfaces as
    // the stream read error text.
    const Case cases[] = {
        {"data changed, trailer intact", badData, "Bad CRC"},
        {"CRC changed", badCrc, "Bad CRC"},
        {"size changed", badSize, "Bad File Size"},
        {"trailer cut", good.substr(0, good.size() - 3), "Stream read error"},
        {"invalid block type", badBlock, nullptr},
    };
    for (const auto& c : cases) {
        MemoryGzip gz(c.Bytes);
        ASSERT_EQ(gz.Archive->Count(), 1) << c.What;
        // Step 0 runs TestItem and step 1 a real extraction; both paths must fail with the same
        // error.
        for (int step = 0; step < 2; ++step) {
            try {
                if (step == 0)
                    gz.Archive->TestItem(0);
                else
                    gz.Data();
                // Reached only if the call did not throw.
                ADD_FAILURE() << c.What << " step " << step;
            } catch (const Exception& e) {
                if (c.Error)
                    EXPECT_EQ(e.Message(), c.Error) << c.What << " step " << step;
                else
                    EXPECT_TRUE(dynamic_cast<const EAbInflateError*>(&e)) << c.What << ": " << e.Message();
            }
        }
    }

    // A failed item leaves the earlier file as it was.
    TestDir dir;
    // The damaged member sits beside an existing d.txt, which its item would replace.
    dir.Write("d.gz", badData);
    dir.Write("d.txt", "earlier");
    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir.String());
    unzipper.SetFileName(dir / "d.gz");
    std::vector<int> codes;
    unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int code) {
        codes.push_back(code);
    });
    unzipper.ExtractFiles("*");
    // The failure handler gets called once, with the gzip CRC error code.
    EXPECT_EQ(codes, std::vector<int>{AbGzipBadCRC});
    EXPECT_EQ(dir.Read("d.txt"), "earlier");
    // Only d.gz and d.txt remain, so no partial or temporary output file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(GzipArchive, CutAnywhereNeverCrashesOrHangs)
{
    const std::string whole = GzipMember{.Data = SomeBytes(3000, 4), .Name = "n", .HasName = true}.Bytes();
    // Every 13th prefix length from 0 up cuts the member at varied points in the header, data and
    // trailer.
    for (std::size_t cut = 0; cut < whole.size(); cut += 13) {
        TMemoryStream stream;
        stream.WriteBuffer(whole.data(), cut);
        TAbGzipArchive archive(stream, std::string());
        try {
            archive.Load();
        } catch (const Exception&) {
            continue;
        }
        // A prefix too short to be recognised may load as an archive without items.
        if (archive.Count() == 0)
            continue;
        TMemoryStream out;
        // cut is always below whole.size(), so any item that loaded has an incomplete trailer and
        // must fail both extraction and testing.
        EXPECT_ANY_THROW(archive.ExtractItemToStream(0, out)) << cut;
        EXPECT_ANY_THROW(archive.TestItem(0)) << cut;
    }
    // Not gzip at all: an archive without items.
    MemoryGzip text(std::string(100, 't'));
    EXPECT_EQ(text.Archive->Count(), 0);
}

TEST(GzipArchive, GzippedTarInBothStates)
{
    REQUIRE_TOOL("tar");
    REQUIRE_TOOL("gzip");
    TestDir dir;
    fs::create_directories(dir.Path() / "src" / "sub");
    // More than the paged stream keeps in memory: opened on a stream, the
    // rest goes through its swap file; opened by name, the tar data are
    // read in place and nothing is copied.
    const std::string big = SomeBytes(9 * 1024 * 1024, 5);
    dir.Write("src/sub/big.bin", big);
    dir.Write("src/small.txt", "small");
    ASSERT_TRUE(Shell("cd " + Quoted(dir / "src") + " && tar -cf ../x.tar small.txt sub && cd .. && gzip -c x.tar > x.tgz"));

    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir.String());
    unzipper.SetFileName(dir / "x.tgz");
    // Detected as a gzipped tar, but with TarAutoHandle off the archive lists only the inner
    // x.tar.
    EXPECT_EQ(unzipper.ArchiveType(), atGzippedTar);
    EXPECT_FALSE(unzipper.TarAutoHandle());
    ASSERT_EQ(unzipper.Count(), 1);
    EXPECT_EQ(unzipper.Items(0)->FileName(), "x.tar");

    int changes = 0;
    // OnChange counts reloads; switching TarAutoHandle on must fire it exactly once.
    unzipper.SetOnChange([&](TObject*) { ++changes; });
    unzipper.SetTarAutoHandle(true);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(unzipper.TarAutoHandle());
    ASSERT_EQ(unzipper.Count(), 3);
    EXPECT_EQ(unzipper.Items(0)->FileName(), "small.txt");
    // The directory entry is listed with a trailing slash.
    EXPECT_EQ(unzipper.Items(1)->FileName(), "sub/");
    EXPECT_EQ(unzipper.Items(2)->FileName(), "sub/big.bin");
    auto* gzip = dynamic_cast<TAbGzipArchive*>(unzipper.ZipArchive());
    ASSERT_NE(gzip, nullptr);
    EXPECT_TRUE(gzip->SupportsEmptyFolders());
    // Opened by name, the tar is read in place, so the tar stream stays empty and has no swap
    // file.
    EXPECT_TRUE(gzip->ReadsTarInPlace());
    EXPECT_EQ(gzip->TarStream().Size(), 0);
    EXPECT_TRUE(gzip->TarStream().SwapFileName().empty());

    unzipper.TagItems("*");
    unzipper.TestTaggedItems();
    fs::create_directories(dir.Path() / "out");
    unzipper.SetBaseDirectory(dir / "out");
    unzipper.ExtractFiles("*");
    EXPECT_EQ(dir.Read("out/small.txt"), "small");
    // big.bin is expected directly under out, not under out/sub.
    EXPECT_EQ(dir.Read("out/big.bin"), big);

    unzipper.SetTarAutoHandle(false);
    // Switching back gives the single x.tar item again.
    EXPECT_EQ(unzipper.Count(), 1);
    unzipper.CloseArchive();

    // Opened on a stream, the archive cannot read the tar in place and pages the decompressed tar
    // instead.
    TFileStream file(dir / "x.tgz", fmOpenRead | fmShareDenyNone);
    std::string swapName;
    {
        TAbGzipArchive paged(file, std::string());
        paged.SetIsGzippedTar(true);
        paged.SetTarAutoHandle(true);
        paged.Load();
        ASSERT_EQ(paged.Count(), 3);
        EXPECT_FALSE(paged.ReadsTarInPlace());
        swapName = paged.TarStream().SwapFileName();
        EXPECT_FALSE(swapName.empty());
        // At most 2048 pages stay in memory; the rest of the 9 MiB tar lives in the swap file.
        EXPECT_LE(paged.TarStream().PagesInMemory(), 2048);
        TMemoryStream out;
        paged.ExtractItemToStream(2, out);
        EXPECT_EQ(Contents(out), big);
    }
    // Destroying the archive at the end of the block deletes its swap file.
    EXPECT_FALSE(fs::exists(swapName));
}

TEST(GzipArchive, TarInsideIsFoundWhateverItsFirstEntry)
{
    REQUIRE_TOOL("tar");
    TestDir dir;
    fs::create_directories(dir.Path() / "src");
    const std::string longName(150, 'n');
    dir.Write("src/" + longName, "long");
    dir.Write("src/short", "short");
    // GNU long names and pax extended headers put meta headers before the
    // first entry; only the first 512 bytes are looked at.
    for (const char* format : {"gnu", "pax", "ustar"}) {
        const std::string name = std::string(format) + ".tar.gz";
        // ustar cannot hold the 150-character name, so only the short file goes into that format.
        const std::string files = std::string(format) == "ustar" ? "short" : longName + " short";
        ASSERT_TRUE(Shell("cd " + Quoted(dir / "src") + " && tar --format=" + format + " -czf " + Quoted(dir / name) +
                          " " + files));
        // DetectTypeByName must see through the compression and recognise tar from the first
        // 512-byte header, whichever meta header comes first.
        EXPECT_EQ(DetectTypeByName(dir / name), atGzippedTar) << format;
    }
}

} // namespace
