/*
 * Checks reading of zip sets split into volumes: how volume file names are formed, extraction
 * across volume boundaries, renamed and missing volumes, and the disk-request prompts. VolumeNames
 * turns the stream methods into no-ops so that ImageName can be called on its own. The SplitSets
 * fixture writes a source tree and has the external zip tool split it into 64 KiB volumes.
 * ExpectExtracts then tests every item, extracts the set to disk, and extracts each item to memory
 * in reverse order, comparing bytes with Files each time. DiskRequestTexts swaps the message box
 * for a hook, so the prompt texts and buttons can be read back.
 */
#include "AbBrowse.h"
#include "AbExcept.h"
#include "AbSpanSt.h"
#include "AbUnzper.h"
#include "AbZipTyp.h"
#include "Dialogs.h"
#include "TestDir.h"
#include "ToolFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

// Exposes the volume naming of the span streams.
class VolumeNames : public TAbSpanBaseStream {
public:
    using TAbSpanBaseStream::ImageName;
    using TAbSpanBaseStream::TAbSpanBaseStream;
    // The three stream methods only return 0; naming is the only behaviour used from the base
    // class.
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
};

// A seeded mt19937 gives the same bytes on every run. Random bytes hardly compress, so deflated
// items still span several volumes.
std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>(random());
    return data;
}

TEST(SpannedZip, VolumeNames)
{
    struct Case {
        const char* Archive;
        std::uint32_t Volume;
        const char* Expected;
    };
    // The volume number is padded to two digits and grows to three from 100. The first letter and
    // case of an extension are kept ("ZIP" gives ".Z07"). No extension or a bare trailing dot
    // gives ".NN". A dot in a directory name is not taken for the extension.
    const Case cases[] = {
        {"Data.zip", 1, "Data.z01"},      {"Data.zip", 12, "Data.z12"},     {"Data.zip", 99, "Data.z99"},
        {"Data.zip", 100, "Data.z100"},   {"Data.zip", 123, "Data.z123"},   {"Data", 1, "Data.01"},
        {"Data.", 2, "Data.02"},          {"Data.x", 3, "Data.x03"},        {"dir.v2/Data", 1, "dir.v2/Data.01"},
        {"/a/b/Set.ZIP", 7, "/a/b/Set.Z07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VolumeNames(c.Archive).ImageName(c.Volume), c.Expected) << c.Archive << " " << c.Volume;

    // The image request may rename a volume or stop.
    VolumeNames names("Data.zip");
    // The handler may overwrite the proposed name or set abort. For volume 3, abort makes
    // ImageName throw EAbUserAbort.
    names.SetOnRequestImage([](TObject*, int number, std::string& name, bool& abort) {
        if (number == 2)
            name = "elsewhere/Data.z02";
        abort = number == 3;
    });
    EXPECT_EQ(names.ImageName(1), "Data.z01");
    EXPECT_EQ(names.ImageName(2), "elsewhere/Data.z02");
    EXPECT_THROW(names.ImageName(3), EAbUserAbort);
}

class SplitSets : public testing::Test {
protected:
    // Each test in this fixture needs the external zip program.
    void SetUp() override { REQUIRE_TOOL("zip"); }

    // Files big enough to cross volumes, and a few small ones between them.
    void MakeFiles(std::size_t bigSize)
    {
        // Files maps each relative path to its bytes. ExpectExtracts looks each extracted file up
        // by name here.
        Files = {{"first.txt", "the first file\n"},
                 {"big.bin", RandomBytes(bigSize, 1)},
                 {"sub/middle.txt", SomeBytes(70000, 2)},
                 {"sub/other.bin", RandomBytes(90000, 3)},
                 {"last.txt", "the last file\n"}};
        fs::create_directories(Dir.Path() / "src" / "sub");
        for (const auto& [name, data] : Files)
            Dir.Write("src/" + name, data);
    }

    // zip -s: split files of the given size, stored or deflated.
    void Zip(const std::string& archive, const char* splitSize, bool store)
    {
        // zip runs inside src, so stored paths are relative. With -0 the data are stored, so the
        // volume count follows the raw sizes.
        ASSERT_TRUE(Shell("cd " + Quoted(Dir / "src") + " && zip -q " + (store ? "-0 " : "") + "-s " + splitSize +
                          " " + Quoted(Dir / archive) + " first.txt big.bin sub/middle.txt sub/other.bin last.txt"));
    }

    void ExpectExtracts(TAbUnZipper& unzipper)
    {
        // The count must match Files before anything is extracted, so a misread directory fails
        // first.
        ASSERT_EQ(unzipper.Count(), static_cast<int>(Files.size()));
        std::vector<std::string> failures;
        // Each failing item's name is collected instead of extraction stopping, so every failure
        // can be reported.
        unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass, int) {
            failures.push_back(item->FileName());
        });
        unzipper.TagItems("*");
        unzipper.TestTaggedItems();
        fs::remove_all(Dir.Path() / "out");
        fs::create_directories(Dir.Path() / "out");
        unzipper.SetBaseDirectory(Dir / "out");
        // eoRestorePath with eoCreateDirs keeps the "sub/" paths, so Dir.Read("out/" + name) finds
        // each file.
        unzipper.SetExtractOptions({eoCreateDirs, eoRestorePath});
        unzipper.ExtractFiles("*");
        EXPECT_TRUE(failures.empty()) << failures.front();
        for (const auto& [name, data] : Files)
            EXPECT_EQ(Dir.Read("out/" + name), data) << name;
        // Each item once more, out of order, through the volume switches.
        for (int i = unzipper.Count() - 1; i >= 0; --i) {
            TMemoryStream out;
            unzipper.ExtractToStream(unzipper.Items(i)->FileName(), out);
            EXPECT_EQ(Contents(out), Files.at(unzipper.Items(i)->FileName())) << i;
        }
    }

    TestDir Dir;
    std::map<std::string, std::string> Files;
};

TEST_F(SplitSets, ItemsCrossVolumeBoundaries)
{
    MakeFiles(300000);
    Zip("set.zip", "64k", false);
    // set.z01 to set.z04 plus set.zip make at least five volumes, so big.bin must cross
    // boundaries.
    ASSERT_TRUE(fs::exists(Dir.Path() / "set.z04"));
    EXPECT_EQ(DetectTypeByName(Dir / "set.zip"), atSpannedZip);
    TAbUnZipper unzipper;
    unzipper.SetFileName(Dir / "set.zip");
    EXPECT_EQ(unzipper.ArchiveType(), atSpannedZip);
    EXPECT_TRUE(unzipper.ZipArchive()->Spanned());
    ExpectExtracts(unzipper);
}

TEST_F(SplitSets, ThreeDigitVolumeNumbers)
{
    // More than 99 volumes of 64 KiB: the last ones are .z100 and up.
    MakeFiles(6700000);
    Zip("many.zip", "64k", true);
    // 6700000 / 65536 is about 102.2, so big.bin alone fills more than a hundred stored volumes
    // and many.z100 must exist.
    ASSERT_TRUE(fs::exists(Dir.Path() / "many.z100"));
    TAbUnZipper unzipper;
    unzipper.SetFileName(Dir / "many.zip");
    EXPECT_EQ(unzipper.ArchiveType(), atSpannedZip);
    ExpectExtracts(unzipper);
}

TEST_F(SplitSets, NameWithoutExtension)
{
    MakeFiles(200000);
    Zip("set.zip", "64k", false);
    // Data.z01 becomes Data.01 for an archive named Data.
    for (const auto& entry : fs::directory_iterator(Dir.Path())) {
        // substr(5) is the volume number after "set.z", so set.z01 becomes Data.01 and set.zip
        // becomes Data.
        const std::string name = entry.path().filename().string();
        if (name.rfind("set.z", 0) == 0)
            fs::rename(entry.path(), Dir.Path() / (name == "set.zip" ? "Data" : "Data." + name.substr(5)));
    }
    ASSERT_TRUE(fs::exists(Dir.Path() / "Data.01"));
    TAbUnZipper unzipper;
    unzipper.SetFileName(Dir / "Data");
    EXPECT_EQ(unzipper.ArchiveType(), atSpannedZip);
    ExpectExtracts(unzipper);
}

TEST_F(SplitSets, RenamedVolumesThroughTheImageRequest)
{
    MakeFiles(200000);
    Zip("set.zip", "64k", false);
    fs::create_directories(Dir.Path() / "moved");
    for (const auto& entry : fs::directory_iterator(Dir.Path()))
        if (entry.path().filename().string().rfind("set.z0", 0) == 0)
            fs::rename(entry.path(), Dir.Path() / "moved" / entry.path().filename());
    TAbUnZipper unzipper;
    std::vector<int> asked;
    // The sender must be the zip archive, not the unzipper. Each proposed name is redirected into
    // moved/ with its file name kept.
    unzipper.SetOnRequestImage([&](TObject* sender, int number, std::string& name, bool& abort) {
        EXPECT_NE(dynamic_cast<TAbZipArchive*>(sender), nullptr);
        asked.push_back(number);
        name = (Dir.Path() / "moved" / fs::path(name).filename()).string();
        abort = false;
    });
    unzipper.SetFileName(Dir / "set.zip");
    ExpectExtracts(unzipper);
    EXPECT_FALSE(asked.empty());
    // Volume 3 must have been asked for, so the request is used for the later volumes and not only
    // for the first.
    EXPECT_NE(std::find(asked.begin(), asked.end(), 3), asked.end());

    // Stopping the request during loading stops the load.
    unzipper.SetOnRequestImage([](TObject*, int, std::string&, bool& abort) { abort = true; });
    // Loading already asks for volumes, so a handler that aborts makes SetFileName itself throw
    // EAbUserAbort.
    EXPECT_THROW(unzipper.SetFileName(Dir / "set.zip"), EAbUserAbort);
}

TEST_F(SplitSets, MissingVolumeFailsOnlyItsItems)
{
    MakeFiles(300000);
    Zip("set.zip", "64k", false);
    fs::remove(Dir.Path() / "set.z02");
    TAbUnZipper unzipper;
    unzipper.SetFileName(Dir / "set.zip");
    std::map<std::string, TAbErrorClass> failed;
    // The handler records each failed item's error class, and extraction goes on past failures.
    unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass c, int) {
        failed[item->FileName()] = c;
    });
    fs::create_directories(Dir.Path() / "out");
    unzipper.SetBaseDirectory(Dir / "out");
    unzipper.ExtractFiles("*");
    // big.bin runs through the missing volume; the first file lies before it.
    ASSERT_TRUE(failed.count("big.bin"));
    // ecFileOpenError is the class reported when the removed volume file cannot be opened.
    EXPECT_EQ(failed["big.bin"], ecFileOpenError);
    EXPECT_EQ(Dir.Read("out/first.txt"), Files["first.txt"]);
    EXPECT_EQ(Dir.Read("out/last.txt"), Files["last.txt"]);
}

TEST_F(SplitSets, CallersStreamIsRefused)
{
    MakeFiles(200000);
    Zip("set.zip", "64k", false);
    TFileStream file(Dir / "set.zip", fmOpenRead);
    TAbUnZipper unzipper;
    try {
        // A spanned set given as a caller's stream is refused with EAbZipBadSpanStream. Reaching
        // ADD_FAILURE means nothing was thrown.
        unzipper.SetStream(&file);
        ADD_FAILURE();
    } catch (const EAbZipBadSpanStream& e) {
        EXPECT_EQ(e.ErrorCode, AbZipBadSpanStream);
        // The message must be the resource text for the same error code.
        EXPECT_EQ(e.Message(), AbStrRes(AbZipBadSpanStream));
    }
}

// The disk requests go through the platform's message box when no event
// handler is bound.
TEST(SpannedZip, DiskRequestTexts)
{
    struct Shown {
        std::string Text, Caption;
        TMsgDlgButtons Buttons;
    };
    std::vector<Shown> shown;
    TModalResult answer = mrOk;
    // SetMessageBoxHook returns the hook it replaces. The lambda captures shown and answer by
    // reference, so changing answer changes the later replies.
    const TMessageBoxHook previous =
        SetMessageBoxHook([&](const std::string& text, const std::string& caption, TMsgDlgButtons buttons, TMsgDlgType) {
            shown.push_back({text, caption, buttons});
            return answer;
        });
    TMemoryStream stream;
    TAbZipArchive archive(stream, "set.zip");
    bool abort = true;
    // abort starts true, so the check shows that an mrOk answer clears it.
    archive.DoRequestLastDisk(abort);
    EXPECT_FALSE(abort);
    answer = mrCancel;
    archive.DoRequestNthDisk(7, abort);
    EXPECT_TRUE(abort);
    // The hook is restored before the ASSERT below, because a failing ASSERT returns early and
    // would leave the hook holding references to this frame's locals.
    SetMessageBoxHook(previous);

    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].Text, "Insert the last disk in the spanned disk set");
    EXPECT_EQ(shown[1].Text, "Insert disk number 7 of the spanned disk set");
    for (const auto& s : shown) {
        EXPECT_EQ(s.Caption, "Insert floppy");
        EXPECT_EQ(s.Buttons, mbOKCancel);
    }

    // A bound handler is asked instead of the box.
    int asked = 0;
    // With a handler bound, DoRequestNthDisk calls it with the archive as sender and the disk
    // number, and the handler's stop value comes back as abort.
    archive.SetOnRequestNthDisk([&](TObject* sender, std::uint8_t disk, bool& stop) {
        EXPECT_EQ(sender, &archive);
        EXPECT_EQ(disk, 3);
        ++asked;
        stop = false;
    });
    archive.DoRequestNthDisk(3, abort);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(abort);
}

} // namespace
