/*
 * Tests the setting file that holds the chosen download folder and TDownloadFolderChoice, which
 * writes it. ReadDownloadFolder is tried on assorted line endings and bytes; it and
 * WriteDownloadFolder are tried on file-system failures, which must come out as EInOutError with
 * Windows-style codes and texts. The choice is tried on saving, cancelling, a failing save and an
 * empty path, with TFakeDialogs in place of the real dialogs.
 */
#include "DownloadFolder.h"

#include "FakeDialogs.h"
#include "TestDir.h"
#include "Utf8Path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(DownloadFolder, SettingFileLivesBesideTheExecutable)
{
    // The stem check confirms that ExecutableFileName names this test binary.
    EXPECT_EQ(fs::path(DownloadFolderFileName()), fs::path(ExecutableFolder()) / "Cartella_download.txt");
    EXPECT_EQ(fs::path(ExecutableFileName()).stem(), "velocarta_core_tests");
}

TEST(DownloadFolder, ReadsTheFirstLine)
{
    struct Case {
        std::string Content;
        std::string Folder;
    };
    // Only the first line counts: it ends at LF, CR bytes are dropped anywhere in it, so
    // "/stray\rcr" gives /straycr, while blanks, a UTF-8 byte-order mark and a NUL byte are kept;
    // the NUL case passes explicit lengths because a string built from the literal alone would
    // stop at the NUL.
    const Case cases[] = {
        {"/home/anna/Autovelox\r\n", "/home/anna/Autovelox"},
        {"", ""},
        {"\r\n", ""},
        {"\r\n/second/line\r\n", ""},
        {"/first\r\n/second\r\n", "/first"},
        {"/unix/line/end\n/second", "/unix/line/end"},
        {"/no/line/end", "/no/line/end"},
        {"/stray\rcr\r\n", "/straycr"},
        {"/cr/before/cr/lf\r\r\n", "/cr/before/cr/lf"},
        {"  blanks kept  \r\n", "  blanks kept  "},
        {"\xEF\xBB\xBF/with/bom\r\n", "\xEF\xBB\xBF/with/bom"},
        {"/Città/dati\r\n", "/Città/dati"},
        {std::string("/nul\0inside\r\n", 13), std::string("/nul\0inside", 11)},
    };
    TestDir dir;
    // The one file is overwritten per case, so each read sees only that case's content.
    for (const auto& c : cases) {
        dir.Write("Cartella_download.txt", c.Content);
        EXPECT_EQ(ReadDownloadFolder(dir / "Cartella_download.txt"), c.Folder) << c.Content;
    }
}

// Runs action and checks it raises EInOutError with the given code and message; a normal return
// fails the test, and other exception types are not caught here.
void ExpectInOutError(const std::function<void()>& action, int code, const std::string& text)
{
    try {
        action();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, code) << text;
        EXPECT_EQ(e.Message(), text);
    }
}

// The system's errors arrive with the Windows I/O error codes and texts.
TEST(DownloadFolder, IoErrors)
{
    TestDir dir;
    dir.Write("a-file", "x");
    // A folder with the setting file's name, so reading or writing that name meets a directory.
    fs::create_directory(dir.Path() / "Cartella_download.txt");
    const std::string missing = dir / "Cartella_download.txt.missing";
    const std::string underFile = dir / "a-file/Cartella_download.txt";
    const std::string isFolder = dir / "Cartella_download.txt";
    // A 260-character folder name puts the path over the length limit.
    const std::string tooLong = dir / (std::string(260, 'x') + "/Cartella_download.txt");
    // 259 characters in all are still allowed; one more is refused before
    // the file system is asked.
    const std::string longest = dir / std::string(259 - dir.String().size() - 1, 'y');
    // longest is the test folder, a slash and enough y's to make 259 characters: a 30-character
    // folder gets 228 y's, 30 + 1 + 228 = 259; oneMore, at 260, is one past the limit.
    const std::string oneMore = longest + "y";

    // Code 2 for a missing file, 3 with the name for a path through a file or too long, 5 for a
    // directory in the file's place.
    ExpectInOutError([&] { ReadDownloadFolder(missing); }, 2, "The specified file was not found");
    ExpectInOutError([&] { ReadDownloadFolder(underFile); }, 3, "Invalid file name - " + underFile);
    ExpectInOutError([&] { ReadDownloadFolder(isFolder); }, 5, "File access denied");
    ExpectInOutError([&] { ReadDownloadFolder(tooLong); }, 3, "Invalid file name - " + tooLong);
    ExpectInOutError([&] { WriteDownloadFolder("/x", underFile); }, 3, "Invalid file name - " + underFile);
    ExpectInOutError([&] { WriteDownloadFolder("/x", isFolder); }, 5, "File access denied");
    ExpectInOutError([&] { WriteDownloadFolder("/x", oneMore); }, 3, "Invalid file name - " + oneMore);
    // The refused name was never created, so the length check comes before any open.
    EXPECT_FALSE(fs::exists(oneMore));
    WriteDownloadFolder("/x", longest);
    EXPECT_EQ(ReadDownloadFolder(longest), "/x");
    // /dev/full opens but fails every write for lack of space, which must map to code 101; skipped
    // where that device is absent.
    if (fs::exists("/dev/full"))
        ExpectInOutError([&] { WriteDownloadFolder("/x", "/dev/full"); }, 101, "Disk full");
}

// Choosing a folder writes exactly its path and CR LF, then says so.
TEST(DownloadFolder, ChoosingAFolderSavesIt)
{
    TestDir dir;
    const std::string setting = dir / "Cartella_download.txt";
    // The second name has a blank and a non-ASCII letter, so the path must survive the round trip
    // between UTF-8 text and the file system; PathOf makes the file-system path from the text.
    const std::string folders[] = {dir / "Dati", dir / "Città dei dati"};
    for (const auto& folder : folders) {
        fs::create_directory(PathOf(folder));
        TFakeDialogs dialogs;
        const TScopedUserDialogs scope(dialogs);
        dialogs.TypedFolders = {folder};
        // A new choice and a fresh fake per folder, so Boxes holds only this save's message.
        TDownloadFolderChoice choice(setting);
        choice.SelectFolderClick(nullptr);
        EXPECT_EQ(choice.DownloadFolder(), folder);
        EXPECT_EQ(dir.Read("Cartella_download.txt"), folder + "\r\n");
        ASSERT_EQ(dialogs.Boxes.size(), 1u);
        EXPECT_EQ(dialogs.Boxes[0].Text, "Hai selezionato " + folder);
        EXPECT_EQ(dialogs.Boxes[0].Type, mtNone);
        EXPECT_EQ(dialogs.Boxes[0].Buttons, mbOK);
        EXPECT_EQ(dialogs.Boxes[0].Caption, ApplicationTitle());
    }
}

TEST(DownloadFolder, CancelLeavesEverythingAsItWas)
{
    TestDir dir;
    dir.Write("Cartella_download.txt", "/earlier\r\n");
    fs::create_directory(dir.Path() / "first");
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    TDownloadFolderChoice choice(dir / "Cartella_download.txt");

    // The first selection succeeds; the second finds no typed folder left and acts as a cancel.
    dialogs.TypedFolders = {dir / "first"};
    choice.SelectFolderClick(nullptr);
    // Clears the first message, so only the cancel's remains.
    dialogs.Boxes.clear();
    choice.SelectFolderClick(nullptr);
    // The cancel keeps the folder and the file from the first choice.
    EXPECT_EQ(choice.DownloadFolder(), dir / "first");
    EXPECT_EQ(dir.Read("Cartella_download.txt"), dir / "first" + "\r\n");
    EXPECT_EQ(dialogs.Texts(), std::vector<std::string>{"Non hai selezionato alcuna cartella"});
    EXPECT_EQ(dialogs.Boxes[0].Type, mtNone);
    // The first showing starts in the current folder, the next in the choice.
    EXPECT_EQ(dialogs.ChooserStarts, (std::vector<std::string>{fs::current_path().string(), dir / "first"}));
}

// A setting file that cannot be written: the error travels to the caller,
// the confirmation is not shown, and the choice still holds for this run.
TEST(DownloadFolder, SaveFailureKeepsTheChoiceForTheRun)
{
    TestDir dir;
    fs::create_directory(dir.Path() / "Cartella_download.txt");
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    dialogs.TypedFolders = {dir.String()};
    TDownloadFolderChoice choice(dir / "Cartella_download.txt");
    // The setting name is a folder, so the write fails with code 5, the error leaves
    // SelectFolderClick, and no message is shown.
    ExpectInOutError([&] { choice.SelectFolderClick(nullptr); }, 5, "File access denied");
    // The choice was stored before the write, so it still holds for this run.
    EXPECT_EQ(choice.DownloadFolder(), dir.String());
    EXPECT_TRUE(dialogs.Boxes.empty());
}

TEST(DownloadFolder, EmptyPathFieldFailsWithoutWriting)
{
    TestDir dir;
    dir.Write("Cartella_download.txt", "/earlier\r\n");
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    dialogs.TypedFolders = {""};
    TDownloadFolderChoice choice(dir / "Cartella_download.txt");
    ExpectInOutError([&] { choice.SelectFolderClick(nullptr); }, 3, "Unable to create directory");
    // After the failure the choice reads empty, while the setting file keeps its earlier line, as
    // nothing was written.
    EXPECT_EQ(choice.DownloadFolder(), "");
    EXPECT_EQ(dir.Read("Cartella_download.txt"), "/earlier\r\n");
}

} // namespace
