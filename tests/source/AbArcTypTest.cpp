// The archive model's extraction loop, output paths, events, logging and
// saving, run over a tiny in-memory format.
#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbUtils.h"
#include "SysFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path)
{
    // Reads the whole file as bytes, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next line reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Every regular file below root, relative to it.
std::set<std::string> FilesBelow(const fs::path& root)
{
    // Names use '/' whatever the platform. Directories are left out, so an empty created folder
    // does not appear.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), root).generic_string());
    return files;
}

// --- The tiny format ---------------------------------------------------------------

struct MemItem : TAbArchiveItem {
    MemItem(std::string name, std::string data, bool isDirectory = false) : Data(std::move(data)), Dir(isDirectory)
    {
        HoldFileName(std::move(name));
    }
    bool IsDirectory() const override { return Dir; }

    std::string Data;
    bool Dir;
    bool Corrupt = false;        // fails after writing its data
    bool ReportsProgress = false;  // reports 50 % through the decoder's path
};

// An archive whose items keep their data in memory; extraction writes real files, but only inside
// the sandbox.
class MemArchive : public TAbArchive {
public:
    MemArchive(TStream& stream, fs::path sandbox) : TAbArchive(stream, "mem.arc"), Sandbox(std::move(sandbox)) {}

    // Adds straight into the item list and returns a reference that stays valid while the list
    // owns the item.
    MemItem& AddItem(const std::string& name, const std::string& data = "", bool isDirectory = false)
    {
        auto item = std::make_unique<MemItem>(name, data, isDirectory);
        MemItem& added = *item;
        ItemList().Add(std::move(item));
        return added;
    }
    // Every item these tests add is a MemItem, so the cast holds.
    MemItem& At(int index) { return static_cast<MemItem&>(*Items(index)); }

    std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) override
    {
        return std::make_unique<MemItem>(FileName, "");
    }

    // Writes through a replacement file, so a failing item keeps the earlier
    // file. Paths outside the sandbox are recorded and never touched.
    void ExtractItemToFile(int Index, const std::string& UseName) override
    {
        // Every name asked for is recorded, including those refused below.
        Written.push_back(UseName);
        // lexically_relative gives an empty path when there is no relative way to the sandbox, and
        // a leading ".." when the name lies outside it. Neither case looks at the disk.
        const auto relative = fs::path(UseName).lexically_normal().lexically_relative(Sandbox);
        if (relative.empty() || *relative.begin() == "..")
            return;
        MemItem& item = At(Index);
        if (item.IsDirectory()) {
            ForceDirectoryChain(UseName);
            return;
        }
        // The data goes into a replacement file; only Commit puts it in place, so a throw before
        // Commit leaves the earlier file as it was.
        TAbReplacementFile out(UseName);
        out.Stream().WriteBuffer(item.Data.data(), item.Data.size());
        // Goes through the archive's item progress path; an abort there throws before Commit.
        if (item.ReportsProgress)
            DoInflateProgress(50);
        if (item.Corrupt)
            throw EAbZipBadCRC();
        out.Commit();
    }

    void ExtractItemToStream(int Index, TStream& aStream) override
    {
        MemItem& item = At(Index);
        // The data reaches the stream before the CRC error is thrown, which is why a corrupt item
        // still adds its bytes.
        aStream.WriteBuffer(item.Data.data(), item.Data.size());
        if (item.Corrupt)
            throw EAbZipBadCRC();
    }

    void LoadItems() override
    {
        // The item is added before the failure, so it stays in the list of an invalid archive.
        AddItem("loaded.txt", "L");
        if (LoadFails) {
            FStatus = asInvalid;
            throw EAbZipInvalid();
        }
    }

    // Saving only counts, so tests can see whether a save happened.
    void SaveItems() override { ++SaveCount; }

    void TestItem(int Index) override
    {
        Tested.push_back(Index);
        if (At(Index).Corrupt)
            throw EAbZipBadCRC();
    }

    fs::path Sandbox;
    std::vector<std::string> Written;
    std::vector<int> Tested;
    bool LoadFails = false;
    int SaveCount = 0;
};

const char* ProcessName(TAbProcessType type)
{
    // Indexed by the enum's numeric value, so the array follows the order of TAbProcessType.
    static const char* const names[] = {"add", "delete", "extract", "freshen", "move", "replace", "unhandled"};
    return names[type];
}

class AbArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A random number and the test name keep runs apart; anything left from an earlier run is
        // removed first.
        Sandbox = fs::temp_directory_path() /
                  ("velocarta-arctyp-" + std::to_string(std::random_device{}()) + "-" + info->name());
        fs::remove_all(Sandbox);
        Base = Sandbox / "base";
        fs::create_directories(Base);
        // The archive is given the sandbox so that ExtractItemToFile refuses anything outside it.
        Archive = std::make_unique<MemArchive>(Stream, Sandbox);
        Archive->SetBaseDirectory(Base.string());
        // Tests start with eoCreateDirs and without eoRestorePath, so stored paths are flattened.
        Archive->SetExtractOptions({eoCreateDirs});
    }

    void TearDown() override
    {
        // The archive is destroyed first, so its files and log are closed before the sandbox is
        // removed.
        Archive.reset();
        fs::remove_all(Sandbox);
    }

    // Records every event of the archive as one line.
    void RecordEvents()
    {
        // Every confirmation is checked to come from this archive and to start out as yes.
        Archive->SetOnConfirmProcessItem([this](TObject* sender, TAbArchiveItem* item, TAbProcessType type, bool& confirm) {
            EXPECT_EQ(sender, Archive.get());
            EXPECT_TRUE(confirm);
            Events.push_back("confirm " + item->FileName() + " " + ProcessName(type));
        });
        Archive->SetOnConfirmOverwrite([this](std::string& name, bool& confirm) {
            EXPECT_TRUE(confirm);
            // The name is recorded relative to Base, so the recorded line is the same wherever the
            // sandbox lies.
            Events.push_back("overwrite " + fs::relative(name, Base).generic_string());
        });
        Archive->SetOnProcessItemFailure(
            [this](TObject*, TAbArchiveItem* item, TAbProcessType type, TAbErrorClass errorClass, int errorCode) {
                Events.push_back("failure " + item->FileName() + " " + ProcessName(type) + " " +
                                 std::to_string(errorClass) + " " + std::to_string(errorCode));
            });
        Archive->SetOnArchiveProgress([this](TObject*, std::uint8_t progress, bool& abort) {
            EXPECT_FALSE(abort);
            Events.push_back("progress " + std::to_string(progress));
        });
        Archive->SetOnArchiveItemProgress([this](TObject*, TAbArchiveItem* item, std::uint8_t progress, bool&) {
            Events.push_back("item " + item->FileName() + " " + std::to_string(progress));
        });
        Archive->SetOnConfirmSave([this](TObject*, bool&) { Events.push_back("confirm save"); });
        Archive->SetOnSave([this](TObject*) { Events.push_back("save"); });
        Archive->SetOnLoad([this](TObject*) { Events.push_back("load"); });
    }

    TMemoryStream Stream;
    fs::path Sandbox;
    fs::path Base;
    std::unique_ptr<MemArchive> Archive;
    std::vector<std::string> Events;
};

using Lines = std::vector<std::string>;

TEST_F(AbArchiveTest, EventsComeInLoopOrderAndAFailedItemKeepsTheEarlierFile)
{
    WriteText(Base / "a.txt", "old a");
    WriteText(Base / "b.txt", "old b");
    Archive->AddItem("a.txt", "A");
    Archive->AddItem("b.txt", "B").Corrupt = true;
    Archive->AddItem("c.txt", "C");
    Archive->AddItem("x.doc", "X");
    RecordEvents();

    // With four items, progress rises by 25 after each one. Overwrite is asked only for a.txt and
    // b.txt, which exist. b.txt fails inside its protected step, and the loop goes on.
    Archive->ExtractFiles("*.txt");

    EXPECT_EQ(Events, (Lines{"confirm a.txt extract", "overwrite a.txt", "progress 25",
                             "confirm b.txt extract", "overwrite b.txt", "failure b.txt extract 0 19", "progress 50",
                             "confirm c.txt extract", "progress 75",
                             "progress 100",   // x.doc: not selected, still counted
                             "progress 100"}));
    EXPECT_EQ(ReadText(Base / "a.txt"), "A");
    EXPECT_EQ(ReadText(Base / "b.txt"), "old b");
    EXPECT_EQ(ReadText(Base / "c.txt"), "C");
    EXPECT_EQ(FilesBelow(Sandbox), (std::set<std::string>{"base/a.txt", "base/b.txt", "base/c.txt"}));
    // The last selected item, c.txt, stays current, because the unselected x.doc never becomes
    // current.
    EXPECT_EQ(Archive->CurrentItem(), Archive->Items(2));
}

TEST_F(AbArchiveTest, ExclusionMaskAndAnEmptyArchive)
{
    RecordEvents();
    // On an empty archive, no event fires, not even a final progress.
    Archive->ExtractFiles("*.*");
    Archive->ExtractTaggedItems();
    Archive->TestTaggedItems();
    EXPECT_TRUE(Events.empty());

    Archive->AddItem("a.txt", "A");
    Archive->AddItem("b.txt", "B");
    // The mask elements are trimmed, so " b* " excludes b.txt.
    Archive->ExtractFilesEx("*.*", " b* ; c*");
    EXPECT_EQ(FilesBelow(Base), (std::set<std::string>{"a.txt"}));
}

TEST_F(AbArchiveTest, AbortFromArchiveProgressEndsTheLoopAfterTheCurrentItem)
{
    for (const char* name : {"1", "2", "3", "4"})
        Archive->AddItem(name, name);
    // Progress 50 comes after item 2 of 4, so the abort ends the loop there and 3 and 4 are never
    // written.
    Archive->SetOnArchiveProgress([](TObject*, std::uint8_t progress, bool& abort) { abort = progress == 50; });
    try {
        Archive->ExtractFiles("*.*");
        FAIL() << "nothing raised";
    } catch (const EAbUserAbort& e) {
        EXPECT_EQ(e.ErrorCode, 9);
        EXPECT_EQ(e.Message(), "Process aborted by user");
    }
    EXPECT_EQ(FilesBelow(Base), (std::set<std::string>{"1", "2"}));
}

TEST_F(AbArchiveTest, AbortFromItemProgressFailsOnlyThatItem)
{
    Archive->AddItem("slow.txt", "S").ReportsProgress = true;
    Archive->AddItem("next.txt", "N");
    RecordEvents();
    Archive->SetOnArchiveItemProgress([this](TObject*, TAbArchiveItem* item, std::uint8_t progress, bool& abort) {
        Events.push_back("item " + item->FileName() + " " + std::to_string(progress));
        abort = true;
    });

    // slow.txt's progress call throws before Commit, so the file is never put in place; its
    // failure is reported and next.txt is still extracted.
    Archive->ExtractFiles("*.*");

    // EAbAbortProgress lies outside the archive errors: ecOther, code 0.
    EXPECT_EQ(Events, (Lines{"confirm slow.txt extract", "item slow.txt 50", "failure slow.txt extract 6 0",
                             "progress 50", "confirm next.txt extract", "progress 100", "progress 100"}));
    EXPECT_EQ(FilesBelow(Base), (std::set<std::string>{"next.txt"}));
}

TEST_F(AbArchiveTest, OverwriteQuestionCanSkipOrRedirect)
{
    Archive->AddItem("a.txt", "new");
    WriteText(Base / "a.txt", "old");
    int failures = 0;
    Archive->SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int) { ++failures; });

    // A refusal skips the item before ExtractItemToFile is called, and it counts as no failure.
    Archive->SetOnConfirmOverwrite([](std::string&, bool& confirm) { confirm = false; });
    Archive->ExtractFiles("*.*");
    EXPECT_EQ(ReadText(Base / "a.txt"), "old");
    EXPECT_TRUE(Archive->Written.empty());

    // The handler rewrites the name, and the data goes to b.txt while a.txt keeps "old".
    Archive->SetOnConfirmOverwrite([this](std::string& name, bool&) { name = (Base / "b.txt").string(); });
    Archive->ExtractFiles("*.*");
    EXPECT_EQ(ReadText(Base / "a.txt"), "old");
    EXPECT_EQ(ReadText(Base / "b.txt"), "new");

    // With no handler the file is overwritten without asking.
    Archive->SetOnConfirmOverwrite(nullptr);
    Archive->ExtractFiles("*.*");
    EXPECT_EQ(ReadText(Base / "a.txt"), "new");
    EXPECT_EQ(failures, 0);
}

TEST_F(AbArchiveTest, DefaultOptionsSkipDirectoriesAndFlattenPaths)
{
    Archive->AddItem("sub/", "", true);
    Archive->AddItem("sub/dir/a.txt", "first");
    Archive->AddItem("other/a.txt", "second");
    RecordEvents();

    // Both a.txt items flatten to Base/a.txt. Overwrite is asked only for the second, because the
    // first created the file. Progress is 1 * 100 / 3 = 33 and 2 * 100 / 3 = 66.
    Archive->ExtractFiles("*.*");

    EXPECT_EQ(Events, (Lines{"confirm sub/ extract", "progress 33",
                             "confirm sub/dir/a.txt extract", "progress 66",
                             "confirm other/a.txt extract", "overwrite a.txt", "progress 100", "progress 100"}));
    EXPECT_EQ(ReadText(Base / "a.txt"), "second");
    EXPECT_EQ(FilesBelow(Sandbox), (std::set<std::string>{"base/a.txt"}));
    EXPECT_FALSE(fs::exists(Base / "sub"));

    // Without eoCreateDirs the loop does not even offer directory items.
    Events.clear();
    Archive->SetExtractOptions({});
    Archive->ExtractFiles("sub*");
    EXPECT_EQ(Events, (Lines{"progress 33", "progress 66", "progress 100", "progress 100"}));
}

TEST_F(AbArchiveTest, OutputPathsNeverLeaveTheBaseDirectory)
{
    // With eoRestorePath, the stored folders are rebuilt under Base; without it, only the last
    // part of the name is kept.
    const TAbExtractOptions restore{eoCreateDirs, eoRestorePath};
    const TAbExtractOptions flat{eoCreateDirs};
    // Drive, leading separators and empty segments are dropped. Names with ".", "..", a colon, a
    // NUL or no final name are refused. In flat mode a colon splits like a separator, so
    // "x/a.txt:s" gives "s".
    const struct {
        std::string Stored;
        bool IsDirectory;
        TAbExtractOptions Options;
        const char* Expected;   // below Base; nullptr: not extracted
    } cases[] = {
        {"sub/dir/a.txt", false, restore, "sub/dir/a.txt"},
        {"sub\\dir\\a.txt", false, restore, "sub/dir/a.txt"},
        {"../a.txt", false, restore, nullptr},
        {"sub/../../a.txt", false, restore, nullptr},
        {"C:\\x\\a.txt", false, restore, "x/a.txt"},
        {"C:", false, restore, nullptr},
        {"x/a.txt:s", false, restore, nullptr},
        {"/etc/passwd", false, restore, "etc/passwd"},
        {"\\\\srv\\share\\f.txt", false, restore, "srv/share/f.txt"},
        {"a//b", false, restore, "a/b"},
        {"a/..", false, restore, nullptr},
        {"a/.", false, restore, nullptr},
        {"a/", false, restore, nullptr},
        {"", false, restore, nullptr},
        {".", false, restore, nullptr},
        {"..", false, restore, nullptr},
        {std::string("a\0b", 3), false, restore, nullptr},
        {"dir/", true, restore, "dir"},
        {"/", true, restore, nullptr},

        {"sub/dir/a.txt", false, flat, "a.txt"},
        {"../a.txt", false, flat, "a.txt"},
        {"C:\\x\\a.txt", false, flat, "a.txt"},
        {"x/a.txt:s", false, flat, "s"},
        {"/etc/passwd", false, flat, "passwd"},
        {"a//b", false, flat, "b"},
        {"a/..", false, flat, nullptr},
        {"..", false, flat, nullptr},
        {"", false, flat, nullptr},
        {".", false, flat, nullptr},
        {"a/", false, flat, nullptr},
        {"dir/", true, flat, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("stored name \"" + c.Stored + "\"" + (c.Options.Contains(eoRestorePath) ? " restoring paths" : ""));
        // Each case starts from an empty Base and an empty list, with fresh handlers below.
        fs::remove_all(Base);
        fs::create_directories(Base);
        Archive->ItemList().Clear();
        Archive->Written.clear();
        Archive->AddItem(c.Stored, "data", c.IsDirectory);
        Archive->SetExtractOptions(c.Options);
        int failures = 0;
        Archive->SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int) { ++failures; });
        std::vector<TAbSkipReason> skips;
        Archive->SetOnSkipItem([&](TObject*, TAbArchiveItem*, TAbSkipReason reason) { skips.push_back(reason); });
        std::vector<std::string> announced;
        Archive->SetOnExtractingItem(
            [&](TObject*, TAbArchiveItem*, const std::string& name) { announced.push_back(name); });

        // With an empty name the archive builds the output path itself from the stored name and
        // the options.
        Archive->ExtractAt(0, "");

        // A refused name is reported through OnSkipItem, never as a failure.
        EXPECT_EQ(failures, 0);
        if (!c.Expected) {
            EXPECT_TRUE(Archive->Written.empty()) << Archive->Written.front();
            EXPECT_TRUE(FilesBelow(Sandbox).empty());
            EXPECT_TRUE(announced.empty());
            // A folder left out by the options is no refusal; every other item is said.
            const bool leftOutByOptions = c.IsDirectory && !c.Options.Contains(eoRestorePath);
            EXPECT_EQ(skips, leftOutByOptions ? std::vector<TAbSkipReason>{}
                                              : std::vector<TAbSkipReason>{srUnsafePath});
            continue;
        }
        EXPECT_TRUE(skips.empty());
        EXPECT_EQ(announced, std::vector<std::string>{(Base / c.Expected).string()});
        ASSERT_EQ(Archive->Written.size(), 1u);
        // Written holds the name in the platform's preferred separator form.
        EXPECT_EQ(Archive->Written[0], (Base / c.Expected).make_preferred().string());
        if (c.IsDirectory)
            EXPECT_TRUE(fs::is_directory(Base / c.Expected));
        else
            EXPECT_EQ(FilesBelow(Sandbox), std::set<std::string>{"base/" + std::string(c.Expected)});
    }
}

TEST_F(AbArchiveTest, APathThroughALinkIsRefusedAndSaidSo)
{
    fs::create_directories(Sandbox / "elsewhere");
    // A link inside Base that points outside it: restoring linked/a.txt would write through it, so
    // it is refused with srLinkInPath.
    fs::create_symlink(Sandbox / "elsewhere", Base / "linked");
    Archive->AddItem("linked/a.txt", "data");
    Archive->SetExtractOptions({eoCreateDirs, eoRestorePath});
    std::vector<TAbSkipReason> skips;
    Archive->SetOnSkipItem([&](TObject*, TAbArchiveItem*, TAbSkipReason reason) { skips.push_back(reason); });
    Archive->ExtractAt(0, "");
    EXPECT_EQ(skips, std::vector<TAbSkipReason>{srLinkInPath});
    EXPECT_TRUE(fs::is_empty(Sandbox / "elsewhere"));
}

// Output folders are looked at once per run, not once per file: a folder
// that became a link before the next run is refused there.
TEST_F(AbArchiveTest, AFolderTurnedIntoALinkBetweenRunsIsRefused)
{
    fs::create_directories(Sandbox / "elsewhere");
    Archive->AddItem("d/a.txt", "A");
    Archive->AddItem("d/b.txt", "B");
    Archive->SetExtractOptions({eoCreateDirs, eoRestorePath});
    std::vector<TAbSkipReason> skips;
    Archive->SetOnSkipItem([&](TObject*, TAbArchiveItem*, TAbSkipReason reason) { skips.push_back(reason); });
    Archive->ExtractFiles("*.*");
    EXPECT_EQ(FilesBelow(Sandbox), (std::set<std::string>{"base/d/a.txt", "base/d/b.txt"}));
    fs::remove_all(Base / "d");
    // The folder is replaced by a link between runs; both items of the second run are refused.
    fs::create_directory_symlink(Sandbox / "elsewhere", Base / "d");
    Archive->ExtractFiles("*.*");
    EXPECT_EQ(skips, (std::vector<TAbSkipReason>{srLinkInPath, srLinkInPath}));
    EXPECT_TRUE(fs::is_empty(Sandbox / "elsewhere"));
}

TEST_F(AbArchiveTest, CallerGivenNamesAreTakenAsTheyAre)
{
    Archive->AddItem("dir/a.txt", "A");
    // A relative name is taken under Base and an absolute one as given; neither goes through the
    // path checks of stored names.
    Archive->ExtractAt(0, "renamed.txt");
    Archive->ExtractAt(0, (Sandbox / "outside.txt").string());
    EXPECT_EQ(FilesBelow(Sandbox), (std::set<std::string>{"base/renamed.txt", "outside.txt"}));
}

TEST_F(AbArchiveTest, MissingOutputDirectoryWithoutCreateDirsEndsTheLoop)
{
    Archive->AddItem("a.txt", "A");
    Archive->AddItem("sub/b.txt", "B");
    Archive->AddItem("c.txt", "C");
    Archive->SetExtractOptions({eoRestorePath});
    // Without eoCreateDirs the missing folder sub throws out of the whole loop instead of failing
    // one item, so c.txt is never reached.
    EXPECT_THROW(Archive->ExtractFiles("*.*"), EAbNoSuchDirectory);
    EXPECT_EQ(FilesBelow(Base), (std::set<std::string>{"a.txt"}));

    // A directory level blocked by a file is the platform's I/O error.
    Archive->SetExtractOptions({eoCreateDirs, eoRestorePath});
    WriteText(Base / "sub", "a file");
    // A file named sub is in the way of the folder, and ExtractAt throws EInOutError.
    EXPECT_THROW(Archive->ExtractAt(1, ""), EInOutError);
}

TEST_F(AbArchiveTest, TaggedItemsAndStreams)
{
    Archive->AddItem("a.txt", "A");
    Archive->AddItem("b.txt", "B").Corrupt = true;
    Archive->AddItem("c.doc", "C");
    // Tags every name matching either element, and UnTagItems then removes c.doc again.
    Archive->TagItems("*.txt;*.doc");
    Archive->UnTagItems("c*");
    EXPECT_TRUE(Archive->At(0).Tagged());
    EXPECT_TRUE(Archive->At(1).Tagged());
    EXPECT_FALSE(Archive->At(2).Tagged());

    // b.txt's CRC error is caught as an item failure, so only a.txt is written.
    Archive->ExtractTaggedItems();
    EXPECT_EQ(FilesBelow(Base), (std::set<std::string>{"a.txt"}));

    // Tests are not protected: the first failure ends the loop.
    EXPECT_THROW(Archive->TestTaggedItems(), EAbZipBadCRC);
    EXPECT_EQ(Archive->Tested, (std::vector<int>{0, 1}));
    EXPECT_EQ(Archive->CurrentItem(), Archive->Items(1));
    Archive->ClearTags();
    EXPECT_FALSE(Archive->At(0).Tagged());

    RecordEvents();
    TMemoryStream out;
    // Found by folded name. "missing" is found by no item and raises no event. b.txt's failure is
    // reported, not thrown, after its bytes were already written.
    Archive->ExtractToStream("A.TXT", out);
    Archive->ExtractToStream("missing", out);
    Archive->ExtractToStream("b.txt", out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size())), "AB");
    EXPECT_EQ(Events, (Lines{"confirm a.txt extract", "confirm b.txt extract", "failure b.txt extract 0 19"}));
}

TEST_F(AbArchiveTest, FindAndExtractAnItemAmongEqualNames)
{
    MemItem& first = Archive->AddItem("a.txt", "first");
    Archive->AddItem("A.TXT", "second");
    // Among equal names, FindFile gives the later one.
    EXPECT_EQ(Archive->FindFile("a.txt"), 1);
    EXPECT_EQ(Archive->FindItem(&first), 0);
    MemItem stranger("A.txt", "");
    // An item not in the list is looked up by name, and that lookup gives the later of the equal
    // names.
    EXPECT_EQ(Archive->FindItem(&stranger), 1);

    Archive->Extract(&first, "out.txt");
    EXPECT_EQ(ReadText(Base / "out.txt"), "first");
}

TEST_F(AbArchiveTest, InvalidArchiveRefusesEveryReadingOperation)
{
    RecordEvents();
    Archive->LoadFails = true;
    // Load fires its event and then fails, leaving the status asInvalid.
    EXPECT_THROW(Archive->Load(), EAbZipInvalid);
    EXPECT_EQ(Archive->Status(), asInvalid);
    EXPECT_EQ(Events, Lines{"load"});

    TMemoryStream out;
    // Every operation that reads items throws EAbNoArchive on an invalid archive.
    const std::function<void()> operations[] = {
        [&] { Archive->ExtractFiles("*.*"); },
        [&] { Archive->ExtractFilesEx("*.*", ""); },
        [&] { Archive->ExtractAt(0, ""); },
        [&] { Archive->Extract(Archive->Items(0), ""); },
        [&] { Archive->ExtractToStream("loaded.txt", out); },
        [&] { Archive->ExtractTaggedItems(); },
        [&] { Archive->TestTaggedItems(); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "nothing raised";
        } catch (const EAbNoArchive& e) {
            EXPECT_EQ(e.Message(), "Archive does not exist - Filename is blank");
        }
    }
    // Tagging and lookup still work, but Save does nothing: no confirm, no save event and no
    // SaveItems call.
    Archive->TagItems("*.*");
    EXPECT_EQ(Archive->FindFile("LOADED.TXT"), 0);
    Archive->Save();
    EXPECT_EQ(Archive->SaveCount, 0);
    EXPECT_EQ(Events, Lines{"load"});
}

TEST_F(AbArchiveTest, LoadAndSave)
{
    RecordEvents();
    Archive->Save();   // valid and empty: saved although nothing changed
    EXPECT_EQ(Archive->SaveCount, 1);
    // Loading adds loaded.txt and puts the status back to asIdle.
    Archive->Load();
    EXPECT_EQ(Archive->Status(), asIdle);
    EXPECT_EQ(Archive->Count(), 1);
    Archive->Save();   // items and nothing changed: nothing happens
    EXPECT_EQ(Events, (Lines{"confirm save", "save", "load"}));
    EXPECT_EQ(Archive->SaveCount, 1);

    // A refused save leaves the archive dirty and SaveItems uncalled.
    Archive->SetOnConfirmSave([](TObject*, bool& confirm) { confirm = false; });
    Archive->SetIsDirty(true);
    Archive->Save();
    EXPECT_EQ(Archive->SaveCount, 1);
    EXPECT_TRUE(Archive->IsDirty());

    // A queued edit is saved before the item is read.
    Archive->SetOnConfirmSave(nullptr);
    Archive->Add(std::make_unique<MemItem>("added.txt", "+"));
    EXPECT_EQ(Archive->At(1).Action(), aaAdd);
    // Reading an item still waiting to be added saves first, which clears the dirty flag.
    Archive->ExtractAt(1, "");
    EXPECT_EQ(Archive->SaveCount, 2);
    EXPECT_FALSE(Archive->IsDirty());
}

TEST_F(AbArchiveTest, ProgressHelpers)
{
    Archive->AddItem("a.txt", "A");
    Archive->TagItems("*");
    // Testing makes item 0 the current item, and the progress calls below report against it.
    Archive->TestTaggedItems();
    std::vector<int> seen;
    Archive->SetOnArchiveItemProgress([&](TObject*, TAbArchiveItem* item, std::uint8_t progress, bool& abort) {
        EXPECT_EQ(item, Archive->Items(0));
        seen.push_back(progress);
        abort = progress == 70;
    });
    bool abort = true;
    // The handler's answer is written back: abort goes in true, and 40 is no reason to abort.
    Archive->OnProgress()(40, abort);   // the decoders' path to the current item
    EXPECT_FALSE(abort);
    Archive->DoDeflateProgress(60);
    try {
        // An abort from the item progress handler becomes EAbAbortProgress.
        Archive->DoInflateProgress(70);
        FAIL() << "nothing raised";
    } catch (const EAbAbortProgress& e) {
        EXPECT_EQ(e.Message(), "Process aborted by user");
    }
    EXPECT_EQ(seen, (std::vector<int>{40, 60, 70}));

    std::string image;
    EXPECT_THROW(Archive->DoSpanningMediaRequest(Archive.get(), 1, image, abort), EAbSpanningNotSupported);
}

TEST_F(AbArchiveTest, BaseDirectorySetter)
{
    const std::string base = Base.string();
    // A trailing separator is removed, while "/" and "" are kept. A folder that does not exist
    // throws and keeps the earlier value.
    const struct {
        std::string Value;
        const char* Stored;   // nullptr: EAbNoSuchDirectory, old value kept
    } cases[] = {
        {base + "/", base.c_str()},
        {base, base.c_str()},
        {"/", "/"},
        {"", ""},
        {base + "/missing", nullptr},
        {base + "/missing/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        // Each case starts from Base, so a refused value can be checked against it.
        Archive->SetBaseDirectory(base);
        if (c.Stored) {
            Archive->SetBaseDirectory(c.Value);
            EXPECT_EQ(Archive->BaseDirectory(), c.Stored);
        } else {
            EXPECT_THROW(Archive->SetBaseDirectory(c.Value), EAbNoSuchDirectory);
            EXPECT_EQ(Archive->BaseDirectory(), base);
        }
    }
}

TEST_F(AbArchiveTest, LogsConfirmedOperationsAsUtf16)
{
    const fs::path log = Sandbox / "arc.log";
    Archive->AddItem("\xC3\xA8.txt", "E");   // è.txt
    Archive->AddItem("skipped.txt", "S");
    Archive->SetOnConfirmProcessItem([](TObject*, TAbArchiveItem* item, TAbProcessType, bool& confirm) {
        // Only confirmed items are logged, so skipped.txt leaves no line.
        confirm = item->FileName() != "skipped.txt";
    });
    Archive->SetLogFile(log.string());
    Archive->SetLogging(true);
    Archive->ExtractFiles("*.*");
    Archive->SetLogging(false);   // closes the log

    const std::string bytes = ReadText(log);
    ASSERT_EQ(bytes.size() % 2, 0u);
    // The log is UTF-16 low byte first; every character here is below 256, so each high byte is 0
    // and è becomes the single byte E8.
    std::string text;   // each unit below 256 becomes one Latin-1 byte
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        ASSERT_EQ(bytes[i + 1], 0) << "unit " << i / 2;
        text += bytes[i];
    }
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\n)";
    // A header line with the archive name and a time stamp, then one line for each extracted item,
    // each ending in CR LF.
    EXPECT_TRUE(std::regex_match(text, std::regex("mem\\.arc logging " + stamp + "\xE8\\.txt extracted " + stamp)))
        << text;

    Archive->SetLogFile((Sandbox / "no" / "such" / "dir.log").string());
    try {
        // The folder for the log does not exist, and enabling logging throws with error code 0.
        Archive->SetLogging(true);
        FAIL() << "nothing raised";
    } catch (const EAbException& e) {
        EXPECT_EQ(e.Message(), "Error creating Log File");
        EXPECT_EQ(e.ErrorCode, 0);
    }
}

TEST(AbArchive, OpensItsOwnFileAndStartsInTheProgramDirectory)
{
    struct FileArchive : TAbArchive {
        using TAbArchive::TAbArchive;
        std::unique_ptr<TAbArchiveItem> CreateItem(const std::string&) override { return nullptr; }
        void ExtractItemToFile(int, const std::string&) override {}
        void ExtractItemToStream(int, TStream&) override {}
        void LoadItems() override {}
        void SaveItems() override {}
        void TestItem(int) override {}
        // Exposes FOwnsStream, so the test can see that the archive opened its own file.
        bool OwnsStream() const { return FOwnsStream; }
    };
    const fs::path name = fs::temp_directory_path() / ("velocarta-arctyp-own-" + std::to_string(std::random_device{}()));
    WriteText(name, "12345");
    {
        // Opening by name creates and owns a file stream in the given mode. The archive starts
        // idle in the program directory with no extract options.
        FileArchive archive(name.string(), fmOpenRead | fmShareDenyNone);
        EXPECT_TRUE(archive.OwnsStream());
        EXPECT_EQ(archive.ArchiveName(), name.string());
        EXPECT_EQ(archive.Mode(), fmOpenRead | fmShareDenyNone);
        EXPECT_EQ(archive.Stream().Size(), 5);
        EXPECT_EQ(archive.Status(), asIdle);
        EXPECT_EQ(archive.BaseDirectory(), SysProgramDirectory());
        EXPECT_TRUE(archive.ExtractOptions().Empty());
        EXPECT_FALSE(archive.SupportsEmptyFolders());
    }
    fs::remove(name);
    // Once the file is deleted, opening it by name throws EFOpenError.
    EXPECT_THROW(FileArchive(name.string(), fmOpenRead), EFOpenError);
}

// Progress by bytes for formats without their own: once per new percentage,
// clamped when the size field is short of the data, and an abort raises.
TEST(AbItemProgressStream, ReportsEachNewPercentageAndAborts)
{
    const struct {
        std::int64_t Expected;
        std::vector<std::size_t> Writes;
        std::vector<int> Reported;
    } cases[] = {
        {100, {10, 10, 0, 80}, {10, 20, 100}},
        {1000, {1, 1, 8}, {0, 1}},
        {10, {5, 20}, {50, 100}},   // more data than declared: stays at 100
        {0, {5}, {}},               // no size known: nothing to report
    };
    for (const auto& c : cases) {
        TMemoryStream dest;
        std::vector<int> reported;
        // Reports go to the callback while every byte still passes through to dest.
        TAbItemProgressStream progress(dest, c.Expected, [&](std::uint8_t p, bool&) { reported.push_back(p); });
        std::size_t total = 0;
        // With 100 expected, writes of 10, 10, 0 and 80 report 10, 20 and 100, and the empty write
        // adds nothing. With 1000 expected, totals 1, 2 and 10 give 0, 0 and 1, so the repeated 0
        // is not reported.
        for (std::size_t n : c.Writes) {
            progress.WriteBuffer(std::string(n, 'x').data(), n);
            total += n;
        }
        EXPECT_EQ(reported, c.Reported) << c.Expected;
        EXPECT_EQ(dest.Size(), static_cast<std::int64_t>(total));
    }
    TMemoryStream dest;
    TAbItemProgressStream aborting(dest, 10, [](std::uint8_t p, bool& abort) { abort = p >= 50; });
    aborting.WriteBuffer("xxxx", 4);
    // 4 of 10 bytes is 40 %, no abort; the fifth byte reaches 50 %, and the stream throws
    // EAbUserAbort.
    EXPECT_THROW(aborting.WriteBuffer("x", 1), EAbUserAbort);
}

} // namespace
