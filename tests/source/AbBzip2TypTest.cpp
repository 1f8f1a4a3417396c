/*
 * Exercises TAbBzip2Archive, which presents a bzip2 stream as a single item, first on streams
 * compressed in memory and then through TAbUnZipper on files written by the bzip2 and tar tools.
 * MemoryBzip2 loads bytes into a memory stream, opens the archive on it and extracts item 0, so
 * each case compares input bytes against an expected name, content or error message. The checks
 * cover names taken from the archive name, concatenated streams and trailing bytes, the messages
 * raised for damage, the file kept when extraction fails, and tar inside bzip2 shown either as one
 * item or as its entries.
 */
#include "AbBrowse.h"
#include "AbBzip2Typ.h"
#include "AbExcept.h"
#include "AbUnzper.h"
#include "TestDir.h"
#include "ToolFixtures.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

std::string Bzip2(const std::string& data)
{
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto size = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned int>(data.size()),
                             9, 0, 0);
    // The library sets size to the compressed length, so the string is trimmed to the stream.
    out.resize(size);
    return out;
}

struct MemoryBzip2 {
    MemoryBzip2(const std::string& bytes, const std::string& name)
    {
        Stream.WriteBuffer(bytes.data(), bytes.size());
        // Rewinding after the write lets Load read the stream from its first byte.
        Stream.SetPosition(0);
        Archive = std::make_unique<TAbBzip2Archive>(Stream, name);
        Archive->Load();
    }
    std::string Data() const
    {
        TMemoryStream out;
        // Each call extracts into a fresh stream, so repeated calls can be compared.
        Archive->ExtractItemToStream(0, out);
        return Contents(out);
    }

    // Stream is declared before Archive, so it is built first and destroyed after the archive.
    TMemoryStream Stream;
    std::unique_ptr<TAbBzip2Archive> Archive;
};

TEST(Bzip2Archive, ItemNames)
{
    struct Case {
        const char* ArchiveName;
        const char* ItemName;
    };
    // Names drop .bz2, turn .tbz2 and .tbz into .tar in any letter case, keep a name without
    // extension and lose any directory; an empty archive name gives "unknown".
    const Case cases[] = {
        {"data.txt.bz2", "data.txt"}, {"backup.TBZ2", "backup.tar"}, {"x.tbz", "x.tar"}, {"X.Tbz", "X.tar"},
        {"", "unknown"},              {"noext", "noext"},            {"/some.dir/file.bz2", "file"},
        {"/some.dir/file", "file"},
    };
    for (const auto& c : cases) {
        MemoryBzip2 bz(Bzip2("content"), c.ArchiveName);
        ASSERT_EQ(bz.Archive->Count(), 1) << c.ArchiveName;
        EXPECT_EQ(bz.Archive->Items(0)->FileName(), c.ItemName) << c.ArchiveName;
        EXPECT_EQ(bz.Archive->Items(0)->DiskFileName(), c.ItemName) << c.ArchiveName;
        // The uncompressed size reads 0 after Load even though the content is 7 bytes.
        EXPECT_EQ(bz.Archive->Items(0)->UncompressedSize(), 0) << c.ArchiveName;
    }
}

TEST(Bzip2Archive, Contents)
{
    const std::string a = SomeBytes(250000, 1);
    const std::string b = SomeBytes(3000, 2);
    struct Case {
        const char* What;
        std::string Bytes;
        std::string Data;
    };
    const Case cases[] = {
        {"one stream", Bzip2(a), a},
        {"no data", Bzip2(""), ""},
        // Concatenated streams, as parallel compressors write them.
        {"two streams", Bzip2(a) + Bzip2(b), a + b},
        // Bytes after the last stream are ignored, as bzip2 does.
        {"trailing zeros", Bzip2(b) + std::string(100, '\0'), b},
    };
    for (const auto& c : cases) {
        MemoryBzip2 bz(c.Bytes, "x.bz2");
        EXPECT_EQ(bz.Data(), c.Data) << c.What;
        // A second extraction gives the same again.
        EXPECT_EQ(bz.Data(), c.Data) << c.What;
        // TestItem is asked only of items that hold data.
        if (!c.Data.empty()) {
            EXPECT_NO_THROW(bz.Archive->TestItem(0)) << c.What;
        }
    }
}

TEST(Bzip2Archive, DamagedStreams)
{
    const std::string good = Bzip2(SomeBytes(20000, 3));
    std::string changed = good;
    changed[good.size() / 2] ^= 0x10;
    std::string badCrc = good;
    // A bit changed three bytes from the end sits in the stream's trailing check, so only the
    // final comparison fails.
    badCrc[good.size() - 3] ^= 0x01;
    struct Case {
        const char* What;
        std::string Bytes;
        const char* Error;
        // The test first asks the probe, which needs the first 1024 bytes.
        const char* TestError;
    };
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() / 2), "error -7", "Invalid Gzip"},
        {"cut before its end marker", good.substr(0, good.size() - 6), "error -7", "error -7"},
        {"data changed", changed, "error -4", "error -4"},
        {"stream CRC changed", badCrc, "error -4", "error -4"},
    };
    for (const auto& c : cases) {
        MemoryBzip2 bz(c.Bytes, "x.bz2");
        try {
            bz.Data();
            ADD_FAILURE() << c.What;
        } catch (const EBZDecompressionError& e) {
            EXPECT_EQ(e.Message(), c.Error) << c.What;
        }
        try {
            bz.Archive->TestItem(0);
            ADD_FAILURE() << c.What;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.TestError) << c.What;
        }
    }
    // Cut at every point: an error, never a crash, a hang or silent success.
    for (std::size_t cut = 1; cut < good.size(); cut += 101) {
        MemoryBzip2 bz(good.substr(0, cut), "x.bz2");
        EXPECT_ANY_THROW(bz.Data()) << cut;
    }
    MemoryBzip2 text(std::string(2000, 't'), "x.bz2");
    // Plain text that is not a bzip2 stream fails TestItem with EAbGzipInvalid.
    EXPECT_THROW(text.Archive->TestItem(0), EAbGzipInvalid);
}

TEST(Bzip2Archive, FailedItemKeepsTheEarlierFile)
{
    TestDir dir;
    const std::string good = Bzip2(SomeBytes(20000, 4));
    // The archive is cut 10 bytes short, so the item is listed but its extraction fails.
    dir.Write("x.bz2", good.substr(0, good.size() - 10));
    dir.Write("x", "earlier");
    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir.String());
    unzipper.SetFileName(dir / "x.bz2");
    ASSERT_EQ(unzipper.ArchiveType(), atBzip2);
    int failures = 0;
    unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int) { ++failures; });
    unzipper.ExtractFiles("*");
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(dir.Read("x"), "earlier");
    // Only the archive and the earlier file remain, so no partial output is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(Bzip2Archive, WhatTheBzip2ToolMade)
{
    REQUIRE_TOOL("bzip2");
    REQUIRE_TOOL("tar");
    TestDir dir;
    fs::create_directories(dir.Path() / "src" / "sub");
    const std::string data = SomeBytes(400000, 5);
    dir.Write("src/sub/data.txt", data);
    dir.Write("src/readme", "read me");
    // One plain bzip2 file and two bzip2-compressed tar archives, one made by tar -j and one piped
    // through bzip2.
    ASSERT_TRUE(Shell("cd " + Quoted(dir / "src") + " && bzip2 -k -c sub/data.txt > ../data.txt.bz2 && "
                      "tar -cjf ../x.tbz readme sub && tar -cf - readme sub | bzip2 > ../y.tar.bz2"));
    fs::create_directories(dir.Path() / "out");

    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir / "out");
    unzipper.SetFileName(dir / "data.txt.bz2");
    EXPECT_EQ(unzipper.ArchiveType(), atBzip2);
    ASSERT_EQ(unzipper.Count(), 1);
    unzipper.ExtractFiles("*");
    EXPECT_EQ(dir.Read("out/data.txt"), data);

    for (const char* name : {"x.tbz", "y.tar.bz2"}) {
        // With tar handling off, each archive is one item named after it; with it on, the same
        // file lists its three tar entries.
        unzipper.SetTarAutoHandle(false);
        unzipper.SetFileName(dir / name);
        EXPECT_EQ(unzipper.ArchiveType(), atBzippedTar) << name;
        ASSERT_EQ(unzipper.Count(), 1) << name;
        EXPECT_EQ(unzipper.Items(0)->FileName(), std::string(name) == "x.tbz" ? "x.tar" : "y.tar") << name;
        unzipper.SetTarAutoHandle(true);
        ASSERT_EQ(unzipper.Count(), 3) << name;
        EXPECT_EQ(unzipper.Items(0)->FileName(), "readme") << name;
        EXPECT_EQ(unzipper.Items(2)->FileName(), "sub/data.txt") << name;
        auto* bzip2 = dynamic_cast<TAbBzip2Archive*>(unzipper.ZipArchive());
        ASSERT_NE(bzip2, nullptr);
        EXPECT_TRUE(bzip2->SupportsEmptyFolders());
        fs::remove_all(dir.Path() / "out");
        fs::create_directories(dir.Path() / "out");
        unzipper.ExtractFiles("*");
        EXPECT_EQ(dir.Read("out/readme"), "read me") << name;
        // The extracted data.txt is expected at out/data.txt, without its sub folder.
        EXPECT_EQ(dir.Read("out/data.txt"), data) << name;
    }

    // The same through a caller's stream: no file name to take one from.
    TFileStream file(dir / "data.txt.bz2", fmOpenRead);
    unzipper.SetStream(&file);
    EXPECT_EQ(unzipper.ArchiveType(), atBzip2);
    ASSERT_EQ(unzipper.Count(), 1);
    EXPECT_EQ(unzipper.Items(0)->FileName(), "unknown");
    TMemoryStream out;
    // The item is extracted under the name "unknown" that it was given.
    unzipper.ExtractToStream("unknown", out);
    EXPECT_EQ(Contents(out), data);
    // The stream is detached before file goes out of scope.
    unzipper.SetStream(nullptr);
}

} // namespace
