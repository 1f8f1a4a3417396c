// xz and Zstandard files and tar archives inside them, made at test time by
// xz, zstd and GNU tar: detected by name and by content, opened as one item
// or as the tar entries, extracted byte for byte by velocarta-unzip, and
// judged as 7-Zip judges them. Zip items of methods 93, 95 and 99 go
// through velocarta-unzip and `7zz t` alike.
#include "AbBrowse.h"
#include "AbExcept.h"
#include "AbUnzper.h"
#include "AbXzZstdTyp.h"
#include "MethodFixtures.h"
#include "TestDir.h"
#include "ToolFixtures.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

// Password of the AES fixtures, passed to velocarta-unzip with -P and to 7zz with -p.
const char kAesPassword[] = "Velocarta-AES-prova";

// a, b and c, and a tar of the three; then the archives of each case.
void MakeSources(const TestDir& dir)
{
    dir.Write("a", SomeBytes(10, 1));
    dir.Write("b", SomeBytes(3000, 2));
    dir.Write("c", SomeBytes(300000, 3));
    // vuoto is empty, so its .xz and .zst check decoding to zero bytes; testo.xz is text with an
    // .xz name that detection must reject.
    dir.Write("vuoto", "");
    dir.Write("testo.xz", "not xz at all, only text that happens to end in .xz\n");
}

// One compressed file or tar made by Command, with the type detection must report and what the
// unzipper must list and extract.
struct ArchiveCase {
    const char* Archive;
    const char* Command; // run in the folder
    TAbArchiveType Type;
    std::vector<std::string> Items;    // with TarAutoHandle
    std::string Content;               // the one item's content without it: sources joined by '+'
};

// The cb cases put two streams or frames in one file, so Content c+b expects the joined data;
// names without a known suffix get an item name from the archive name, such as zstd-data.out, and
// a .tzst that holds no tar is listed as plain-named.tar.
const ArchiveCase kArchives[] = {
    {"a.xz", "xz -k a", atXz, {"a"}, "a"},
    {"c.xz", "xz -k -T1 -9 c", atXz, {"c"}, "c"},
    {"vuoto.xz", "xz -k vuoto", atXz, {"vuoto"}, "vuoto"},
    {"cb.xz", "xz -c c > cb.xz && xz -c b >> cb.xz", atXz, {"cb"}, "c+b"},
    {"a.zst", "zstd -q a", atZstd, {"a"}, "a"},
    {"c.zst", "zstd -q -19 --long=27 c", atZstd, {"c"}, "c"},
    {"vuoto.zst", "zstd -q vuoto", atZstd, {"vuoto"}, "vuoto"},
    {"cb.zst", "zstd -q -c c > cb.zst && zstd -q -c b >> cb.zst", atZstd, {"cb"}, "c+b"},
    {"t.tar.xz", "tar -cJf t.tar.xz a b c", atXzTar, {"a", "b", "c"}, ""},
    {"t.txz", "tar -cJf t.txz a b c", atXzTar, {"a", "b", "c"}, ""},
    {"t.tar.zst", "tar --zstd -cf t.tar.zst a b c", atZstdTar, {"a", "b", "c"}, ""},
    {"t.tzst", "tar --zstd -cf t.tzst a b c", atZstdTar, {"a", "b", "c"}, ""},
    // The content decides, whatever the name says.
    {"tar-in-xz.bin", "tar -cJf tar-in-xz.bin a b c", atXzTar, {"a", "b", "c"}, ""},
    {"zstd-data", "zstd -q -c b > zstd-data", atZstd, {"zstd-data.out"}, "b"},
    {"tar-named.xz", "tar -cJf tar-named.xz a b", atXzTar, {"a", "b"}, ""},
    {"plain-named.tzst", "zstd -q -c b > plain-named.tzst", atZstd, {"plain-named.tar"}, "b"},
};

// Reads each '+'-separated name from dir and appends the contents in order; for c+b the first find
// gives 1 and reads c, then npos makes substr take b to the end and the loop returns.
std::string Joined(const TestDir& dir, const std::string& names)
{
    std::string data;
    std::size_t from = 0;
    for (;;) {
        const std::size_t plus = names.find('+', from);
        data += dir.Read(names.substr(from, plus - from));
        if (plus == std::string::npos)
            return data;
        from = plus + 1;
    }
}

TEST(XzZstdArchives, DetectedAndOpenedBothWays)
{
    // Both command-line tools are needed to make the archives.
    REQUIRE_TOOL("xz");
    REQUIRE_TOOL("zstd");
    TestDir dir;
    MakeSources(dir);
    for (const ArchiveCase& c : kArchives) {
        SCOPED_TRACE(c.Archive);
        // Each command runs in the test folder through the shell, so redirections such as > and >>
        // work.
        ASSERT_TRUE(Shell("cd " + Quoted(dir.String()) + " && " + c.Command));
        EXPECT_EQ(DetectTypeByName(dir / c.Archive), c.Type);
        {
            TFileStream file(dir / c.Archive, fmOpenRead | fmShareDenyNone);
            EXPECT_EQ(DetectTypeByContent(file), c.Type);
            // Detection by content must leave the file position at 0, so the same stream can still
            // be read from the start.
            EXPECT_EQ(file.Position(), 0);
        }
        TAbUnZipper unzipper;
        // With TarAutoHandle, a tar inside xz or zstd is opened as its entries.
        unzipper.SetTarAutoHandle(true);
        unzipper.SetFileName(dir / c.Archive);
        EXPECT_EQ(unzipper.ArchiveType(), c.Type);
        ASSERT_EQ(unzipper.Count(), static_cast<int>(c.Items.size()));
        for (int i = 0; i < unzipper.Count(); ++i) {
            EXPECT_EQ(unzipper.Items(i)->FileName(), c.Items[static_cast<std::size_t>(i)]);
            TMemoryStream out;
            unzipper.ZipArchive()->ExtractItemToStream(i, out);
            // Tar cases compare each entry with the source file of the same name; the others
            // compare the single item with the joined sources.
            const std::string expected = c.Content.empty() ? dir.Read(c.Items[static_cast<std::size_t>(i)])
                                                           : Joined(dir, c.Content);
            EXPECT_TRUE(Contents(out) == expected) << unzipper.Items(i)->FileName();
        }
        // Without TarAutoHandle a tar inside is one item: the .tar itself.
        unzipper.SetTarAutoHandle(false);
        // Turning TarAutoHandle off on the same unzipper must leave it with one item.
        ASSERT_EQ(unzipper.Count(), 1);
        TMemoryStream whole;
        unzipper.ZipArchive()->ExtractItemToStream(0, whole);
        if (c.Content.empty()) {
            // a is 10 bytes, so bytes 512 to 521 of the tar must be a's data, right after the tar
            // header block.
            EXPECT_EQ(Contents(whole).substr(512, 10), dir.Read("a")) << "the tar's first entry's data follow its header";
        }
    }
    // Text named .xz is nothing the unzipper opens.
    EXPECT_EQ(DetectTypeByName(dir / "testo.xz"), atUnknown);
    TAbUnZipper unzipper;
    // Setting such a file as the archive must throw EAbUnhandledType.
    EXPECT_THROW(unzipper.SetFileName(dir / "testo.xz"), EAbUnhandledType);
}

TEST(XzZstdArchives, DamageIsNamedAndLeavesNoFile)
{
    REQUIRE_TOOL("xz");
    REQUIRE_TOOL("zstd");
    TestDir dir;
    MakeSources(dir);
    ASSERT_TRUE(Shell("cd " + Quoted(dir.String()) +
                      " && xz -k c && zstd -q c && tar -cJf t.tar.xz a b c && tar --zstd -cf t.tar.zst a b c"));
    const std::string tool = VelocartaTool("velocarta-unzip");
    struct Case {
        const char* Source;
        const char* Fault;
        std::function<std::string(std::string)> Damage;
        const char* Message;
    };
    // flipAt XORs 0x40 into the byte at the given fraction of the length; cutAt keeps only that
    // fraction of the file.
    auto flipAt = [](double where) {
        return [where](std::string data) {
            const auto at = static_cast<std::size_t>(static_cast<double>(data.size()) * where);
            data[at] = static_cast<char>(data[at] ^ 0x40);
            return data;
        };
    };
    auto cutAt = [](double where) {
        return [where](std::string data) { return data.substr(0, static_cast<std::size_t>(static_cast<double>(data.size()) * where)); };
    };
    // Extraction and testing must both exit with 2 and name the fault; for damaged c.zst only the
    // zstd: prefix is required.
    const Case cases[] = {
        {"c.xz", "damaged", flipAt(0.5), "xz: data damaged"},
        {"c.xz", "cut", cutAt(0.6), "xz: data cut short"},
        {"c.zst", "damaged", flipAt(0.5), "zstd: "},
        {"c.zst", "cut", cutAt(0.6), "zstd: data cut short"},
        {"t.tar.xz", "damaged", flipAt(0.7), "xz: data damaged"},
        {"t.tar.zst", "cut", cutAt(0.7), "zstd: data cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Source) + " " + c.Fault);
        const std::string name = std::string(c.Fault) + "-" + c.Source;
        dir.Write(name, c.Damage(dir.Read(c.Source)));
        const fs::path out = dir.Path() / (name + ".out");
        // -d gives each damaged file its own output folder, named after it.
        const ToolResult extracted = RunTool({tool, "-q", "-d", out.string(), dir / name});
        EXPECT_EQ(extracted.ExitCode, 2) << extracted.Err;
        EXPECT_NE(extracted.Err.find(c.Message), std::string::npos) << extracted.Err;
        const ToolResult tested = RunTool({tool, "-tq", dir / name});
        EXPECT_EQ(tested.ExitCode, 2) << tested.Err;
        // A plain file fails whole: nothing of it is left behind.
        if (std::string(c.Source).find(".tar") == std::string::npos) {
            EXPECT_FALSE(fs::exists(out / "c")) << "partial output left";
        }
        // 7zz t must also exit nonzero for the same damaged file.
        const ToolResult peer = RunTool({"7zz", "t", dir / name});
        EXPECT_NE(peer.ExitCode, 0) << "7zz found no fault";
    }
}

// Every fixture and archive is tested by velocarta-unzip and by 7-Zip: both
// pass the sound ones, both fail the damaged ones; extraction is byte exact.
TEST(XzZstdArchives, VelocartaUnzipAgreesWith7zz)
{
    REQUIRE_TOOL("7zz");
    REQUIRE_TOOL("xz");
    REQUIRE_TOOL("zstd");
    TestDir dir;
    MakeSources(dir);
    ASSERT_TRUE(Shell("cd " + Quoted(dir.String()) +
                      " && xz -k c && zstd -q b && tar -cJf t.tar.xz a b c && tar --zstd -cf t.tar.zst a b c"));
    const std::string tool = VelocartaTool("velocarta-unzip");
    struct Case {
        std::string Archive;
        bool Zip;
    };
    // Four archives made here plus seven zip fixtures; only the zips are extracted and compared
    // afterwards.
    std::vector<Case> cases = {{dir / "c.xz", false}, {dir / "b.zst", false}, {dir / "t.tar.xz", false},
                               {dir / "t.tar.zst", false}};
    for (const char* zip : {"xz_7z.zip", "zstd.zip", "zstd_19.zip", "aes128_deflate.zip", "aes192_copy.zip",
                            "aes256_deflate.zip", "aes256_copy.zip"})
        cases.push_back({MethodFixture(zip), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Archive);
        // The password is passed in every case, and files without encryption are still expected to
        // pass.
        const ToolResult ours = RunTool({tool, "-tq", "-P", kAesPassword, c.Archive});
        const ToolResult peer = RunTool({"7zz", "t", std::string("-p") + kAesPassword, c.Archive});
        EXPECT_EQ(ours.ExitCode, 0) << ours.Err;
        EXPECT_EQ(peer.ExitCode, 0) << peer.Out;
        // Damaged in the middle of the data: both must object.
        std::string bytes = ReadWholeFile(c.Archive);
        // Zips are damaged at byte 200 and the others in the middle, by XOR 0x10.
        const std::size_t at = c.Zip ? 200 : bytes.size() / 2;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        const std::string damaged = dir / ("damaged-" + fs::path(c.Archive).filename().string());
        dir.Write(fs::path(damaged).filename().string(), bytes);
        const ToolResult oursDamaged = RunTool({tool, "-tq", "-P", kAesPassword, damaged});
        const ToolResult peerDamaged = RunTool({"7zz", "t", std::string("-p") + kAesPassword, damaged});
        EXPECT_NE(oursDamaged.ExitCode, 0) << "velocarta-unzip passed damaged data";
        EXPECT_NE(peerDamaged.ExitCode, 0) << "7zz passed damaged data";
        if (!c.Zip)
            continue;
        // Extracted byte for byte.
        const fs::path out = dir.Path() / ("out-" + fs::path(c.Archive).filename().string());
        const ToolResult extracted = RunTool({tool, "-q", "-P", kAesPassword, "-d", out.string(), c.Archive});
        EXPECT_EQ(extracted.ExitCode, 0) << extracted.Err;
        // Each zip fixture is expected to hold text.txt, mixed.bin and short.txt, equal to
        // MethodOriginal.
        for (const char* name : {"text.txt", "mixed.bin", "short.txt"})
            EXPECT_TRUE(ReadWholeFile((out / name).string()) == MethodOriginal(name)) << name;
    }
}

TEST(XzZstdArchives, VelocartaUnzipNamesPasswordAndEncryptionFaults)
{
    const std::string tool = VelocartaTool("velocarta-unzip");
    TestDir dir;
    const std::string zip = MethodFixture("aes256_deflate.zip");
    // A wrong password must give exit code 82 and say wrong password.
    const ToolResult wrong = RunTool({tool, "-tq", "-P", "sbagliato", zip});
    EXPECT_EQ(wrong.ExitCode, 82) << wrong.Err;
    EXPECT_NE(wrong.Err.find("wrong password"), std::string::npos) << wrong.Err;

    // Strength 9 in text.txt's central field: refused as unsupported,
    // the others still extract.
    std::string bytes = ReadWholeFile(zip);
    // Finds text.txt after the first central directory header, then the 8-byte extra-field prefix
    // after it; the byte that follows is set to 9, which the tool must report as AES strength 9.
    const std::size_t central = bytes.find("text.txt", bytes.find("PK\x01\x02"));
    const std::size_t first = bytes.find(std::string("\x01\x99\x07\x00\x02\x00" "AE", 8), central);
    ASSERT_NE(first, std::string::npos);
    bytes[first + 8] = 9;
    dir.Write("forte.zip", bytes);
    const ToolResult strong = RunTool({tool, "-q", "-P", kAesPassword, "-d", dir / "out", dir / "forte.zip"});
    // Exit 81 with the strength named; text.txt is not written but mixed.bin still extracts byte
    // for byte.
    EXPECT_EQ(strong.ExitCode, 81) << strong.Err;
    EXPECT_NE(strong.Err.find("unsupported encryption (AES strength 9)"), std::string::npos) << strong.Err;
    EXPECT_FALSE(fs::exists(dir.Path() / "out" / "text.txt"));
    EXPECT_TRUE(ReadWholeFile(dir / "out/mixed.bin") == MethodOriginal("mixed.bin"));

    // Listing zstd.zip with -v must name the method Zstd, and --help must mention each format
    // word.
    const ToolResult listed = RunTool({tool, "-v", MethodFixture("zstd.zip")});
    EXPECT_NE(listed.Out.find("Zstd"), std::string::npos) << listed.Out;
    const ToolResult help = RunTool({tool, "--help"});
    for (const char* word : {"xz", "Zstandard", "WinZip AES", ".tzst"})
        EXPECT_NE(help.Out.find(word), std::string::npos) << word;
}

} // namespace
