#include "StagedUpdate.h"

#include "SysUtils.h"
#include "TestDir.h"
#include "TmpfsFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using TFiles = std::map<std::string, std::string>;

// The folder before the update, the files the update brings, and the
// folder after it.
const TFiles Before = {
    {"Autovelox_Normali.zip", "archivio vecchio"},
    {"autovelox_fissi.csv", "fissi vecchi"},
    {"tutor.csv", "tutor vecchi"},
    {"note.txt", "dell'utente"},
};
const TFiles Brought = {
    {"Autovelox_Normali.zip", "archivio nuovo"},
    {"autovelox_fissi.csv", "fissi nuovi, più lunghi"},
    {"tutor.csv", ""},
    {"mobili.csv", "file nuovo"},
};

TFiles After()
{
    TFiles after = Before;
    for (const auto& [name, data] : Brought)
        after[name] = data;
    return after;
}

TFiles Contents(const fs::path& folder)
{
    TFiles contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        contents[entry.path().filename().string()] =
            entry.is_directory() ? "<folder>" : std::string(std::istreambuf_iterator<char>(in), {});
    }
    return contents;
}

void Fill(const fs::path& folder, const TFiles& files)
{
    for (const auto& entry : fs::directory_iterator(folder))
        fs::remove_all(entry.path());
    for (const auto& [name, data] : files)
        std::ofstream(folder / name, std::ios::binary) << data;
}

// Begins an update and stages the files it brings.
std::vector<TStagedFile> Stage(TStagedUpdate& update)
{
    update.Begin();
    std::vector<TStagedFile> files;
    for (const auto& [name, data] : Brought) {
        const std::string source = (fs::path(update.UnpackFolder()) / name).string();
        std::ofstream(source, std::ios::binary) << data;
        files.push_back({source, name});
    }
    return files;
}

bool StagingLeft(const fs::path& folder)
{
    return fs::exists(folder / TStagedUpdate::StagingName);
}

TEST(StagedUpdate, MovesEveryFileAndCleansUp)
{
    TestDir folder;
    Fill(folder.Path(), Before);
    TStagedUpdate update(folder.String());
    update.Apply(Stage(update));
    EXPECT_EQ(Contents(folder.Path()), After());
    EXPECT_FALSE(StagingLeft(folder.Path()));
}

// The replaced files left for the caller to remove: the folder already
// holds exactly the new files; a leftover nobody removed goes with the
// next update.
TEST(StagedUpdate, RemovesTheReplacedFilesLater)
{
    TestDir folder;
    Fill(folder.Path(), Before);
    TStagedUpdate update(folder.String());
    update.SetRemoveLater(true);
    update.Apply(Stage(update));
    const std::string leftover = update.TakeLeftover();
    EXPECT_EQ(fs::path(leftover), folder.Path() / TStagedUpdate::LeftoverName);
    EXPECT_EQ(update.TakeLeftover(), "");
    TFiles now = Contents(folder.Path());
    EXPECT_EQ(now.erase(TStagedUpdate::LeftoverName), 1u);
    EXPECT_EQ(now, After());
    EXPECT_FALSE(StagingLeft(folder.Path()));

    TStagedUpdate next(folder.String());
    next.Apply(Stage(next));
    EXPECT_EQ(Contents(folder.Path()), After());

    next.SetRemoveLater(true);
    next.Apply(Stage(next));
    TStagedUpdate::RemoveLeftover(next.TakeLeftover());
    EXPECT_EQ(Contents(folder.Path()), After());
}

TEST(StagedUpdate, DiscardLeavesTheFolderAsItWas)
{
    TestDir folder;
    Fill(folder.Path(), Before);
    TStagedUpdate update(folder.String());
    Stage(update);
    update.Discard();
    EXPECT_EQ(Contents(folder.Path()), Before);
}

// A read-only file is replaced like any other: the folder's permissions
// decide, as for a file written straight into it.
TEST(StagedUpdate, ReplacesAReadOnlyFile)
{
    TestDir folder;
    Fill(folder.Path(), Before);
    fs::permissions(folder.Path() / "tutor.csv", fs::perms::owner_read);
    TStagedUpdate update(folder.String());
    update.Apply(Stage(update));
    EXPECT_EQ(Contents(folder.Path()), After());
}

// A file of the folder that another program (a navigator's software) holds
// open. Where the holder lets others delete or rename it, the update goes
// through; where it does not (Windows' default sharing), the update stops
// and the folder stays as it was, nothing of the attempt left behind.
class THeldFile {
public:
    THeldFile(const fs::path& name, bool shareDelete)
    {
#ifdef _WIN32
        const DWORD share = FILE_SHARE_READ | (shareDelete ? FILE_SHARE_DELETE : 0);
        FHandle = ::CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(FHandle, INVALID_HANDLE_VALUE) << name;
#else
        (void)shareDelete;
        FFile.open(name, std::ios::binary);
        EXPECT_TRUE(FFile.is_open()) << name;
#endif
    }
    ~THeldFile()
    {
#ifdef _WIN32
        if (FHandle != INVALID_HANDLE_VALUE)
            ::CloseHandle(FHandle);
#endif
    }
    THeldFile(const THeldFile&) = delete;
    THeldFile& operator=(const THeldFile&) = delete;

private:
#ifdef _WIN32
    HANDLE FHandle = INVALID_HANDLE_VALUE;
#else
    std::ifstream FFile;
#endif
};

TEST(StagedUpdate, FileHeldOpenByAnotherProgram)
{
#ifdef _WIN32
    constexpr bool Windows = true;
#else
    constexpr bool Windows = false;
#endif
    struct Case {
        const char* Name;
        bool ShareDelete;
        bool Applied;
    };
    const Case cases[] = {
        {"held, rename allowed", true, true},
        // Only Windows refuses to move a file held this way.
        {"held, rename not allowed", false, !Windows},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestDir folder;
        Fill(folder.Path(), Before);
        TStagedUpdate update(folder.String());
        const auto files = Stage(update);
        {
            const THeldFile held(folder.Path() / "tutor.csv", c.ShareDelete);
            if (c.Applied) {
                EXPECT_NO_THROW(update.Apply(files));
            } else {
                EXPECT_THROW(update.Apply(files), EInOutError);
            }
        }
        // A kept file the holder let others delete goes when it is let go;
        // what that left of the staging folder goes with the next run.
        TStagedUpdate::Recover(folder.String());
        EXPECT_EQ(Contents(folder.Path()), c.Applied ? After() : Before);
        EXPECT_FALSE(StagingLeft(folder.Path()));
    }
}

// A folder where a file must go stops the update before anything moves.
TEST(StagedUpdate, RefusesToReplaceAFolder)
{
    TestDir folder;
    Fill(folder.Path(), Before);
    fs::remove(folder.Path() / "tutor.csv");
    fs::create_directory(folder.Path() / "tutor.csv");
    TStagedUpdate update(folder.String());
    const auto files = Stage(update);
    EXPECT_THROW(update.Apply(files), EInOutError);
    update.Discard();
    TFiles expected = Before;
    expected["tutor.csv"] = "<folder>";
    EXPECT_EQ(Contents(folder.Path()), expected);
    EXPECT_FALSE(StagingLeft(folder.Path()));
}

// The process killed before each step of the apply, then the next run: the
// folder holds exactly the old files (killed before the commit) or exactly
// the new ones (after it), never a mix, and the next update goes through.
TEST(StagedUpdate, KilledAtEveryStep)
{
#ifdef _WIN32
    GTEST_SKIP() << "kills a forked copy of the test; Windows has no fork";
#else
    TestDir folder;
    std::set<std::string> outcomes;
    int step = 1;
    for (;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        Fill(folder.Path(), Before);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            TStagedUpdate update(folder.String());
            const auto files = Stage(update);
            update.SetStepHook([step](int at) {
                if (at == step)
                    ::raise(SIGKILL);
            });
            update.Apply(files);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            // No step left to kill at: the apply ran to its end.
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(Contents(folder.Path()), After());
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        TStagedUpdate::Recover(folder.String());
        const TFiles now = Contents(folder.Path());
        EXPECT_TRUE(now == Before || now == After()) << "a mix of old and new files";
        EXPECT_FALSE(StagingLeft(folder.Path()));
        outcomes.insert(now == Before ? "old" : "new");

        // The next update starts from there and completes.
        TStagedUpdate next(folder.String());
        next.Apply(Stage(next));
        EXPECT_EQ(Contents(folder.Path()), After());
    }
    // Every move was a step of its own.
    EXPECT_GT(step, static_cast<int>(2 * Brought.size()));
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
#endif
}

// The next run finds the update cut short by Begin, without an explicit
// recovery: the folder is back as it was before the new update starts.
TEST(StagedUpdate, BeginUndoesAnUpdateCutShort)
{
#ifdef _WIN32
    GTEST_SKIP() << "kills a forked copy of the test; Windows has no fork";
#else
    TestDir folder;
    Fill(folder.Path(), Before);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        TStagedUpdate update(folder.String());
        const auto files = Stage(update);
        update.SetStepHook([](int at) {
            if (at == 5)
                ::raise(SIGKILL);
        });
        update.Apply(files);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(Contents(folder.Path()), Before) << "the kill came too early to leave a half-applied folder";

    TStagedUpdate next(folder.String());
    next.Begin();
    TFiles now = Contents(folder.Path());
    now.erase(TStagedUpdate::StagingName);
    EXPECT_EQ(now, Before);
    next.Discard();
    EXPECT_FALSE(StagingLeft(folder.Path()));
#endif
}

// The folder turns read-only in the middle of the apply: the update fails,
// the undo cannot run yet, and the next run (the folder writable again)
// brings it back to the old files.
TEST(StagedUpdate, FolderTurnsReadOnlyMidway)
{
    TTmpfsFolder tmpfs(1 << 20);
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Why();
    const fs::path folder = tmpfs.Path();
    Fill(folder, Before);
    TStagedUpdate update(folder.string());
    const auto files = Stage(update);
    update.SetStepHook([&tmpfs](int at) {
        if (at == 4)
            tmpfs.SetReadOnly(true);
    });
    EXPECT_THROW(update.Apply(files), EInOutError);
    EXPECT_TRUE(TStagedUpdate::Pending(folder.string()));

    tmpfs.SetReadOnly(false);
    TStagedUpdate::Recover(folder.string());
    EXPECT_EQ(Contents(folder), Before);
    TStagedUpdate next(folder.string());
    next.Apply(Stage(next));
    EXPECT_EQ(Contents(folder), After());
}

// A disk that fills up while the new files are staged: nothing in the
// folder changes, and nothing of the attempt is left.
TEST(StagedUpdate, DiskFullWhileStaging)
{
    TTmpfsFolder tmpfs(64 << 10);
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Why();
    const fs::path folder = tmpfs.Path();
    Fill(folder, Before);
    TStagedUpdate update(folder.string());
    update.Begin();
    {
        std::ofstream big(fs::path(update.UnpackFolder()) / "grande.csv", std::ios::binary);
        big << std::string(128 << 10, 'x');
        big.flush();
        EXPECT_FALSE(big.good()) << "the small file system took 128 KiB";
    }
    update.Discard();
    EXPECT_EQ(Contents(folder), Before);
}

} // namespace
