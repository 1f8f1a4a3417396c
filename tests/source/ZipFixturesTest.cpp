// Archives made by Info-ZIP, 7-Zip and Python's zipfile: every name, comment
// and extracted byte checked against what went in, through the unzipper
// component and through velocarta-unzip.
#include "AbExcept.h"
#include "AbUnzper.h"
#include "AbZipTyp.h"
#include "TestDir.h"
#include "ToolRunner.h"
#include "ZipFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// The names are decoded as on an Italian Windows: ANSI 1252, OEM 850.
constexpr const char* kCodePages = "1252,850";

std::string Slashed(std::string name)
{
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// What a folder extracted with paths must hold: every file with its bytes,
// every folder, and nothing else.
void ExpectTree(const TestDir& fixtures, const fs::path& root, const FixtureArchive& archive, const std::string& how)
{
    int files = 0;
    for (const FixtureItem& item : archive.Items) {
        const fs::path path = root / Slashed(item.Name);
        if (item.Source.empty()) {
            EXPECT_TRUE(fs::is_directory(path)) << how << ": " << item.Name;
            continue;
        }
        ++files;
        std::ifstream in(path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(in.good() || in.eof()) << how << ": " << item.Name << " missing";
        EXPECT_TRUE(got == fixtures.Read(item.Source)) << how << ": " << item.Name << " differs";
    }
    int found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(found, files) << how;
}

void CheckArchive(const TestDir& fixtures, const FixtureArchive& archive)
{
    SCOPED_TRACE(archive.File);
    const std::string path = fixtures / archive.File;
    const std::string tool = VelocartaTool("velocarta-unzip");
    const std::vector<std::string> env = {std::string("VELOCARTA_CODEPAGES=") + kCodePages};

    TAbUnZipper unzipper;
    std::vector<std::string> failures;
    unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass, int code) {
        failures.push_back(item->FileName() + " (" + std::to_string(code) + ")");
    });
    if (!archive.Valid) {
        EXPECT_ANY_THROW(unzipper.SetFileName(path));
        EXPECT_EQ(RunTool({tool, "-tq", path}, env).ExitCode, 2);
        return;
    }
    ASSERT_NO_THROW(unzipper.SetFileName(path));
    ASSERT_EQ(unzipper.Count(), archive.Count);
    auto* zip = dynamic_cast<TAbZipArchive*>(unzipper.ZipArchive());
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip->ZipfileComment(), archive.Comment);
    if (archive.Stub >= 0) {
        EXPECT_EQ(zip->StubSize(), archive.Stub);
    }

    // Names and comments, matched by name: the tools keep their own order.
    std::map<std::string, const FixtureItem*> expected;
    for (const FixtureItem& item : archive.Items)
        expected[item.Name] = &item;
    std::string inOrder;
    for (int i = 0; i < unzipper.Count() && !archive.Items.empty(); ++i) {
        const auto* item = dynamic_cast<TAbZipItem*>(unzipper.Items(i));
        const auto found = expected.find(item->FileName());
        if (found == expected.end()) {
            ADD_FAILURE() << "unexpected name " << item->FileName();
            continue;
        }
        EXPECT_EQ(item->FileComment(), found->second->Comment) << item->FileName();
        if (!found->second->Source.empty())
            inOrder += fixtures.Read(found->second->Source);
    }

    const ToolResult tested = RunTool({tool, "-tq", path}, env);
    EXPECT_EQ(tested.ExitCode, 0) << tested.Err;
    if (!archive.Extract) {
        unzipper.TagItems("*");
        EXPECT_NO_THROW(unzipper.TestTaggedItems());
        EXPECT_TRUE(failures.empty());
        return;
    }

    TestDir out;
    unzipper.SetBaseDirectory(out.String());
    unzipper.SetExtractOptions({eoCreateDirs, eoRestorePath});
    unzipper.ExtractFiles("*");
    EXPECT_TRUE(failures.empty()) << failures.front();
    ExpectTree(fixtures, out.Path(), archive, "component");

    TestDir cli;
    const ToolResult extracted = RunTool({tool, "-oq", "--restore-paths", "-d", cli.String(), path}, env);
    EXPECT_EQ(extracted.ExitCode, 0) << extracted.Err;
    ExpectTree(fixtures, cli.Path(), archive, "velocarta-unzip");

    const ToolResult piped = RunTool({tool, "-p", path}, env);
    EXPECT_EQ(piped.ExitCode, 0) << piped.Err;
    EXPECT_TRUE(piped.Out == inOrder) << "velocarta-unzip -p";
}

void CheckGroup(const std::string& group, std::size_t archives)
{
    ScopedEnv pages("VELOCARTA_CODEPAGES", kCodePages);
    TestDir fixtures;
    const std::vector<FixtureArchive> made = MakeZipFixtures(fixtures, {group});
    ASSERT_EQ(made.size(), archives);
    for (const FixtureArchive& archive : made)
        CheckArchive(fixtures, archive);
}

// Stored, levels 1 to 9, streamed with data descriptors, standard input
// (zip64 local fields, sizes left 0 when piped), forced zip64, comments,
// UTF-8 names, self-extracting copies and junk in front with and without
// zip -A (a zip64 one too), a comment cut short by the end of the file.
TEST(ZipFixtures, InfoZipArchivesExtractByteForByte)
{
    CheckGroup("infozip", 23);
}

// Deflate64 at level 9 with UTF-8 flagged names, and a thousand entries.
TEST(ZipFixtures, SevenZipArchivesExtractByteForByte)
{
    CheckGroup("7zip", 2);
}

// CP850 names from an MS-DOS host, 8-bit names from a Unix host read as
// ANSI or as OEM, Info-ZIP's Unicode name field and the NUCX field, a Unix folder;
// stored and deflated items written to a pipe, each with a data descriptor.
TEST(ZipFixtures, PythonShapedNamesDecode)
{
    CheckGroup("python", 2);
}

// Exactly 65,535 entries: with the zip64 records the count comes from them;
// without, the saturated count claims zip64 and the archive is refused.
TEST(ZipFixtures, ExactlyFullEntryCount)
{
    CheckGroup("entries65535", 2);
}

} // namespace
