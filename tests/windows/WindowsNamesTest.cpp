// What only Windows asks of the archive layer: its kinds of names (drive
// letters, shares, \\?\ paths, device names, 8.3 names), OEM and ANSI names,
// and files it protects (read-only, held open by another program).
#include "AbExcept.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "Classes.h"
#include "SysFiles.h"
#include "TestDir.h"
#include "ZipBuilder.h"
#include "win/WinText.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Goes through the wide form, so non-ASCII parts of a path reach UTF-8 without passing through the
// ANSI page.
std::string Utf8Of(const fs::path& path)
{
    return WinUtf8(path.wstring());
}

// Builds an archive in memory from name and data pairs.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries, std::uint8_t host = 0)
{
    ZipLayout layout;
    for (const auto& [name, data] : entries) {
        ZipEntryLayout entry;
        entry.Name = name;
        entry.Data = data;
        // The host goes in the high byte and version 20 in the low one. For example, host 11 gives
        // (11 << 8) | 20 = 2836. The Italian test pairs host 0 with OEM names and host 11 with
        // ANSI ones.
        entry.VersionMadeBy = static_cast<std::uint16_t>(host << 8 | 20);
        layout.Entries.push_back(entry);
    }
    return BuildZip(layout);
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    // The previous value is saved, if there is one, before the new one is set.
    ScopedEnvironment(const char* name, const char* value) : FName(name)
    {
        if (const char* old = std::getenv(name))
            FOld = old;
        ::_putenv_s(name, value);
    }
    // A variable that was unset is restored with an empty value, which _putenv_s treats as
    // removing it.
    ~ScopedEnvironment() { ::_putenv_s(FName.c_str(), FOld.c_str()); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string FName;
    std::string FOld;
};

struct Outcome {
    // Keyed by the item's stored name, so a second failure of the same name would replace the
    // first.
    std::map<std::string, std::pair<TAbErrorClass, int>> Failures; // stored name -> class, code
};

// Extracts every item of `zip` (written to dir/name) into `into`.
Outcome Extract(const TestDir& dir, const std::string& zip, const std::string& into,
                TAbExtractOptions options = {eoCreateDirs, eoRestorePath})
{
    // The archive is written as a.zip inside dir and then opened from there.
    dir.Write("a.zip", zip);
    Outcome outcome;
    TAbUnZipper unzipper;
    unzipper.SetExtractOptions(options);
    // Every failing item is recorded by its stored name together with its error class and code.
    // The extraction goes on to the rest.
    unzipper.SetOnProcessItemFailure(
        [&](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass errorClass, int errorCode) {
            outcome.Failures[item->FileName()] = {errorClass, errorCode};
        });
    unzipper.SetBaseDirectory(into);
    unzipper.SetFileName(dir / "a.zip");
    unzipper.ExtractFiles("*.*");
    return outcome;
}

} // namespace

// --- Names Windows reads another way -------------------------------------------------

TEST(WindowsNames, UnusableNamesAreRefusedWithAReason)
{
    // A name is usable when SysUnusableName returns an empty reason.
    struct Case {
        std::string Name;
        std::string ReasonPart; // empty: the name is usable
    };
    const Case cases[] = {
        {"plain.txt", ""},
        {"dir\\sub/plain.txt", ""},
        {"CONSOLE.txt", ""},      // only the exact device names are devices
        {"COM10", ""},
        {"LPT", ""},
        {"nul", "device name"},
        {"CON", "device name"},
        {"con.txt", "device name"},  // an extension does not help
        {"Aux .log", "device name"}, // nor a space before it
        {"dir/COM1.log", "device name"},
        {"LPT9", "device name"},
        {"COM\xC2\xB9", "device name"}, // COM with a superscript one
        {"CONIN$", "device name"},
        {"trailing.", "dot or a space"},
        {"trailing ", "dot or a space"},
        {"dir./x", "dot or a space"},
        {"file.txt:stream", "data stream"},
        {"what?.txt", "'?'"},
        {"a<b", "'<'"},
        {"a>b", "'>'"},
        {"say\"hi\"", "'\"'"},
        {"pipe|x", "'|'"},
        {"star*", "'*'"},
        {std::string("tab\there"), "control character"},
        {std::string("bell\x07"), "control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only a fragment of the reason is matched, so the test does not depend on the full
        // wording.
        const std::string reason = SysUnusableName(c.Name);
        if (c.ReasonPart.empty())
            EXPECT_EQ(reason, "");
        else
            EXPECT_NE(reason.find(c.ReasonPart), std::string::npos) << reason;
    }
}

TEST(WindowsNames, ExtractionRefusesEachUnusableItemAndGoesOn)
{
    TestDir dir;
    fs::create_directories(dir.Path() / "out");
    const Outcome outcome = Extract(dir,
                                    ZipOf({{"CON", "1"},
                                           {"nul.txt", "2"},
                                           {"sub/COM1.log", "3"},
                                           {"dots...", "4"},
                                           {"space ", "5"},
                                           {"what?.txt", "6"},
                                           {"pipe|x", "7"},
                                           {"ctl\x01.txt", "8"},
                                           {"sub/fine.txt", "ok"},
                                           {"CONSOLE.txt", "also ok"}}),
                                    dir / "out");
    // Each of the eight unusable names fails as a file-creation error.
    for (const char* refused : {"CON", "nul.txt", "sub/COM1.log", "dots...", "space ", "what?.txt", "pipe|x", "ctl\x01.txt"}) {
        SCOPED_TRACE(refused);
        ASSERT_EQ(outcome.Failures.count(refused), 1u);
        EXPECT_EQ(outcome.Failures.at(refused).first, ecFileCreateError);
    }
    // Exactly eight failures means the two usable items extracted without error.
    EXPECT_EQ(outcome.Failures.size(), 8u);
    EXPECT_EQ(dir.Read("out/sub/fine.txt"), "ok");
    EXPECT_EQ(dir.Read("out/CONSOLE.txt"), "also ok");
    // Nothing reached the system under a changed name.
    for (const char* stray : {"dots", "space", "sub/COM1.log", "nul.txt"})
        EXPECT_FALSE(fs::exists(dir.Path() / "out" / stray)) << stray;
}

// --- Drive letters, shares and \\?\ ------------------------------------------------

TEST(WindowsNames, AbsoluteFormsAndTheirExpansion)
{
    // Relative names expand against the current directory.
    const std::string cwd = Utf8Of(fs::current_path());
    struct Case {
        std::string Name;
        bool Absolute;
        std::string Expanded;
    };
    const Case cases[] = {
        {"C:\\data\\a.zip", true, "C:\\data\\a.zip"},
        {"c:/data/a.zip", true, "c:\\data\\a.zip"},
        {"C:\\data\\..\\a.zip", true, "C:\\a.zip"},
        {"\\\\server\\share\\a.zip", true, "\\\\server\\share\\a.zip"},
        {"//server/share/a.zip", true, "\\\\server\\share\\a.zip"},
        {"\\\\?\\C:\\data\\a.zip", true, "C:\\data\\a.zip"},
        {"\\\\?\\UNC\\server\\share\\a.zip", true, "\\\\server\\share\\a.zip"},
        {"a.zip", false, cwd + "\\a.zip"},
        {"sub\\a.zip", false, cwd + "\\sub\\a.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SysIsAbsolutePath(c.Name), c.Absolute);
        EXPECT_EQ(SysExpandFileName(c.Name), c.Expanded);
    }
}

TEST(WindowsNames, LongPathsGetTheirPrefix)
{
    struct Case {
        std::string Name;
        std::wstring Long;
    };
    const Case cases[] = {
        {"C:\\data\\a.zip", L"\\\\?\\C:\\data\\a.zip"},
        {"C:/data/a.zip", L"\\\\?\\C:\\data\\a.zip"},
        {"\\\\server\\share\\a.zip", L"\\\\?\\UNC\\server\\share\\a.zip"},
        {"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(WinLongPath(c.Name), c.Long);
    }
}

TEST(WindowsNames, ExtractsBelowAFolderWhosePathIsLongerThanMaxPath)
{
    TestDir dir;
    std::string base = Utf8Of(dir.Path());
    const std::string level(60, 'd');
    // Levels of 60 characters are added, each with its separator, until the path reaches at least
    // 300 characters. From a 40-character base that takes five levels, 40 + 5 * 61 = 345, well
    // past MAX_PATH.
    while (base.size() < 300)
        base += "\\" + level;
    ForceDirectoryChain(base);
    ASSERT_TRUE(SysDirectoryExists(base));
    const Outcome outcome = Extract(dir, ZipOf({{"deep/inside.txt", "far down"}}), base);
    // Any failure is reported with its class and code instead of stopping the test, so the read
    // below still runs.
    for (const auto& [name, failure] : outcome.Failures)
        ADD_FAILURE() << name << ": class " << failure.first << ", code " << failure.second;
    TFileStream file(base + "\\deep\\inside.txt", fmOpenRead);
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadBuffer(text.data(), text.size());
    EXPECT_EQ(text, "far down");
}

TEST(WindowsNames, ArchiveOpenedThroughADriveLetterAndThroughTheLongForm)
{
    TestDir dir;
    dir.Write("a.zip", ZipOf({{"x.txt", "x"}}));
    const std::string full = Utf8Of(dir.Path() / "a.zip");
    // A drive-letter path is required, because the third spelling swaps the separator after "X:"
    // for a forward slash.
    ASSERT_TRUE(full.size() > 2 && full[1] == ':');
    for (const std::string& name : {full, "\\\\?\\" + full, full.substr(0, 2) + "/" + full.substr(3)}) {
        SCOPED_TRACE(name);
        TAbUnZipper unzipper;
        unzipper.SetFileName(name);
        EXPECT_EQ(unzipper.Count(), 1);
    }
}

// --- 8.3 names -----------------------------------------------------------------------

TEST(WindowsNames, ShortPathFormUsesShortNamesThatOpenTheSameFile)
{
    TestDir dir;
    fs::create_directories(dir.Path() / "a rather long folder name");
    dir.Write("a rather long folder name/a long file name.text", "same file");
    const std::string longName = Utf8Of(dir.Path() / "a rather long folder name" / "a long file name.text");
    const std::string shortForm = ShortPathForm(longName);
    SCOPED_TRACE(shortForm);
    // The last two levels are 8.3 names: at most eight, a dot, three.
    const std::size_t fileCut = shortForm.find_last_of('\\');
    // The search starts just before the file's separator, to find the one in front of the folder's
    // short name.
    const std::size_t dirCut = shortForm.find_last_of('\\', fileCut - 1);
    for (const std::string& part : {shortForm.substr(fileCut + 1), shortForm.substr(dirCut + 1, fileCut - dirCut - 1)}) {
        const std::size_t dot = part.find('.');
        // The part before the dot has at most eight characters and the part after it at most
        // three. A part with no dot is checked on its length alone.
        EXPECT_LE(dot == std::string::npos ? part.size() : dot, 8u) << part;
        EXPECT_LE(dot == std::string::npos ? 0 : part.size() - dot - 1, 3u) << part;
        EXPECT_EQ(part.find(' '), std::string::npos) << part;
    }
    TFileStream file(shortForm, fmOpenRead);
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadBuffer(text.data(), text.size());
    EXPECT_EQ(text, "same file");
    // SysShortName gives an empty string for a missing file, while ShortPathForm throws
    // EAbFileNotFound for one.
    EXPECT_EQ(SysShortName(Utf8Of(dir.Path() / "short.txt")), ""); // missing
    EXPECT_THROW(ShortPathForm(Utf8Of(dir.Path() / "a rather long folder name" / "none.txt")), EAbFileNotFound);
}

// --- OEM and ANSI names --------------------------------------------------------------

TEST(WindowsNames, ItalianArchiveNamesInOemAndAnsi)
{
    // An Italian Windows: ANSI 1252, OEM 850.
    ScopedEnvironment pages("VELOCARTA_CODEPAGES", "1252,850");
    struct Case {
        std::string Stored;
        std::uint8_t Host;
        std::string Expected;
    };
    const Case cases[] = {
        {"perch\x82.txt", 0, "perché.txt"},      // OEM 850 from an MS-DOS host
        {"citt\x85 vecchia.txt", 0, "città vecchia.txt"},
        {"caff\xE8.txt", 11, "caffè.txt"},       // ANSI 1252 from NTFS
        {"universit\xE0.txt", 11, "università.txt"},
        {"plain.txt", 0, "plain.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        TestDir dir;
        fs::create_directories(dir.Path() / "out");
        // The host byte decides the case: 0 is stored with OEM 850 bytes, and 11 with ANSI 1252
        // bytes.
        const Outcome outcome = Extract(dir, ZipOf({{c.Stored, "dati"}}, c.Host), dir / "out");
        EXPECT_TRUE(outcome.Failures.empty());
        // Looked up by its UTF-16 name, as Explorer would.
        const std::wstring wide = (dir.Path() / "out").wstring() + L"\\" + WinWide(c.Expected);
        // The file must exist under its UTF-16 name, which shows that the stored bytes were
        // converted with the right page.
        EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// --- Protected files -----------------------------------------------------------------

TEST(WindowsFiles, ReadOnlyFileIsReplaced)
{
    TestDir dir;
    fs::create_directories(dir.Path() / "out");
    dir.Write("out/data.csv", "old");
    const std::string target = Utf8Of(dir.Path() / "out" / "data.csv");
    // The flag is set and then read back, so the replacement below really faces a read-only file.
    ASSERT_TRUE(SysSetReadOnly(target, true));
    TSysFileData data;
    ASSERT_TRUE(SysQueryFile(target, data));
    ASSERT_TRUE(data.IsReadOnly);
    // The item is at the top level, so only eoCreateDirs is passed.
    const Outcome outcome = Extract(dir, ZipOf({{"data.csv", "new"}}), dir / "out", {eoCreateDirs});
    EXPECT_TRUE(outcome.Failures.empty());
    EXPECT_EQ(dir.Read("out/data.csv"), "new");
    // Only the new file is there: no temporary one left beside it.
    int entries = 0;
    // Counting the entries catches any temporary file left next to the replaced one.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path() / "out"))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// Run as a child of the test below: holds VELOCARTA_HOLD_FILE open without
// sharing until VELOCARTA_HOLD_RELEASE exists. Does nothing otherwise.
TEST(WindowsFiles, HolderChild)
{
    const char* file = std::getenv("VELOCARTA_HOLD_FILE");
    const char* release = std::getenv("VELOCARTA_HOLD_RELEASE");
    // When run directly, without both variables, this test is skipped.
    if (!file || !release)
        GTEST_SKIP() << "only runs as the holder of WindowsFiles.FileHeldOpenByAnotherProgram";
    // A share mode of 0 denies every other open of the file while this handle lives.
    const HANDLE held = ::CreateFileW(WinWide(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The empty marker file tells the parent that the file is now held.
    const std::string ready = std::string(file) + ".held";
    ::CloseHandle(::CreateFileW(WinWide(ready).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // The child polls every 50 ms for at most 600 rounds, about 30 seconds, for the release file.
    for (int i = 0; i < 600 && ::GetFileAttributesW(WinWide(release).c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        ::Sleep(50);
    ::CloseHandle(held);
}

TEST(WindowsFiles, FileHeldOpenByAnotherProgram)
{
    TestDir dir;
    fs::create_directories(dir.Path() / "out");
    dir.Write("out/held.csv", "kept");
    const std::string held = Utf8Of(dir.Path() / "out" / "held.csv");
    const std::string release = Utf8Of(dir.Path() / "release");

    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // The child is this same test program, limited to the holder test.
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=WindowsFiles.HolderChild";
    ::SetEnvironmentVariableW(L"VELOCARTA_HOLD_FILE", WinWide(held).c_str());
    ::SetEnvironmentVariableW(L"VELOCARTA_HOLD_RELEASE", WinWide(release).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // With a null environment the child inherits the variables set just before. They are cleared
    // again right after, so the parent's later tests do not see them.
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startup, &child);
    ::SetEnvironmentVariableW(L"VELOCARTA_HOLD_FILE", nullptr);
    ::SetEnvironmentVariableW(L"VELOCARTA_HOLD_RELEASE", nullptr);
    ASSERT_TRUE(started);
    // The parent waits up to about 30 seconds for the child's marker before extracting.
    for (int i = 0; i < 600 && !SysFileExists(held + ".held"); ++i)
        ::Sleep(50);
    ASSERT_TRUE(SysFileExists(held + ".held"));

    // The extraction runs while the child still holds held.csv.
    const Outcome outcome = Extract(dir, ZipOf({{"held.csv", "new"}, {"next.csv", "next"}}), dir / "out", {eoCreateDirs});

    // The release file ends the child's wait, and the parent then gives it up to 30 seconds to
    // exit.
    dir.Write("release", "");
    ::WaitForSingleObject(child.hProcess, 30000);
    // This starts at 1, so an exit code that cannot be read counts as a failure.
    DWORD childExit = 1;
    ::GetExitCodeProcess(child.hProcess, &childExit);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    EXPECT_EQ(childExit, 0u);

    // The held file failed alone, as an I/O error, and kept its content; the
    // next item was written; no temporary file stayed behind.
    ASSERT_EQ(outcome.Failures.size(), 1u);
    ASSERT_EQ(outcome.Failures.count("held.csv"), 1u);
    EXPECT_EQ(outcome.Failures.at("held.csv").first, ecInOutError);
    EXPECT_EQ(dir.Read("out/held.csv"), "kept");
    EXPECT_EQ(dir.Read("out/next.csv"), "next");
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir.Path() / "out"))
        entries.push_back(Utf8Of(entry.path().filename()));
    std::sort(entries.begin(), entries.end());
    // The marker the child wrote is the only other file expected.
    EXPECT_EQ(entries, (std::vector<std::string>{"held.csv", "held.csv.held", "next.csv"}));
}

// The update's rename over a file another program holds open is refused,
// whatever the holder shares (moving the held file away is what deletion
// sharing allows: StagedUpdate.FileHeldOpenByAnotherProgram), leaving both
// files (and a read-only flag) as they were.
TEST(WindowsFiles, RenameOverAHeldFile)
{
    struct Case {
        const char* Name;
        DWORD Share;
        bool ReadOnly;
        bool Replaced;
    };
    // Every case shown expects the rename to be refused, whatever share mode the holder uses.
    const Case cases[] = {
        {"shared for deletion", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false},
        {"shared for reading", FILE_SHARE_READ, false, false},
        {"not shared", 0, false, false},
        {"read-only, shared for reading", FILE_SHARE_READ, true, false},
    };
    TestDir dir;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case uses numbered names, so the files from earlier cases never collide.
        const std::string source = Utf8Of(dir.Path() / ("new" + std::to_string(++number)));
        const std::string target = Utf8Of(dir.Path() / ("held" + std::to_string(number)));
        dir.Write("new" + std::to_string(number), "new");
        dir.Write("held" + std::to_string(number), "old");
        if (c.ReadOnly) {
            ASSERT_TRUE(SysSetReadOnly(target, true));
        }
        // The holder opens the target for reading only, with the case's share mode.
        const HANDLE held = ::CreateFileW(WinWide(target).c_str(), GENERIC_READ, c.Share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // The rename is tried while the handle is open, and the handle is closed right after.
        const int error = SysRenameReplacing(source, target);
        ::CloseHandle(held);
        if (c.Replaced) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(dir.Read("held" + std::to_string(number)), "new");
            EXPECT_FALSE(SysFileExists(source));
            continue;
        }
        // Windows may report either a sharing violation or access denied, so both are accepted.
        EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
        EXPECT_EQ(dir.Read("held" + std::to_string(number)), "old");
        EXPECT_EQ(dir.Read("new" + std::to_string(number)), "new");
        TSysFileData data;
        ASSERT_TRUE(SysQueryFile(target, data));
        // The read-only flag is unchanged by the refused rename.
        EXPECT_EQ(data.IsReadOnly, c.ReadOnly);
        // The flag is cleared again so the test folder can be removed.
        SysSetReadOnly(target, false);
    }
}
