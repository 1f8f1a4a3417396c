/*
 * Drives the main window, TForm1, in-process and checks it through Win32 queries: its frame,
 * layout, tab order, tool tips, download-folder choice, state while a command runs, progress-bar
 * scaling and the shortening of long status text. The fixture starts COM and puts fake dialogs in
 * place for each test, so message boxes and folder prompts are recorded rather than shown. It also
 * gives each test an empty folder to use as the program folder. Commands finish through the
 * window's messages, so a test pumps them until CommandRunning turns false before it looks at the
 * outcome.
 */
#include "win/Unit1.h"

#include "DownloadFolder.h"
#include "UserDialogs.h"
#include "WindowTexts.h"
#include "WindowTestHelpers.h"
#include "app/FakeDialogs.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

class Form1Window : public ::testing::Test {
protected:
    TComForTest Com;
    TFakeDialogs Dialogs;
    // Members are built in declaration order and destroyed in reverse. Declaring the scope after
    // Dialogs means the fakes exist before the scope takes them and still exist when the scope
    // ends.
    TScopedUserDialogs Scope{Dialogs};
    TTestFolder Folder;
};

// The six push buttons, in the designed tab order. The progress bar and status line are left out
// because they stay enabled while a command runs.
std::vector<HWND> Buttons(TForm1& form)
{
    return {form.Bottone1, form.btn1, form.Info, form.Bottone3, form.SelectFolder, form.Button1};
}

std::string ToolTipOf(HWND window, HWND control)
{
    // The tip is a popup and not a child of the window, so every top-level window is walked. The
    // last tool-tip window owned by `window` is kept.
    HWND tip = nullptr;
    // The tool tip is an owned popup of the window.
    for (HWND w = ::GetWindow(::GetDesktopWindow(), GW_CHILD); w; w = ::GetWindow(w, GW_HWNDNEXT)) {
        wchar_t kind[32] = {};
        ::GetClassNameW(w, kind, 32);
        if (::GetWindow(w, GW_OWNER) == window && ::lstrcmpiW(kind, TOOLTIPS_CLASSW) == 0)
            tip = w;
    }
    if (!tip)
        return "(no tool tip)";
    wchar_t text[1024] = {};
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = window;
    // The control's handle serves as the tool id, so TTM_GETTEXTW finds the text only if the tool
    // was registered by handle. The text buffer holds 1024 wide characters, the count passed as
    // wParam.
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = text;
    ::SendMessageW(tip, TTM_GETTEXTW, 1024, reinterpret_cast<LPARAM>(&tool));
    return WinUtf8(text);
}

TEST_F(Form1Window, FixedWindowWithMinimiseOnly)
{
    TForm1 form;
    RECT client;
    ::GetClientRect(form.Handle(), &client);
    // A client area of 409 by 267 and an outer position of (501, 266) pin the designed window
    // exactly, and not just approximately.
    EXPECT_EQ(client.right, 409);
    EXPECT_EQ(client.bottom, 267);
    EXPECT_EQ(TextOf(form.Handle()), "Velocarta");
    const LONG_PTR style = ::GetWindowLongPtrW(form.Handle(), GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    // No system menu, so no close button; no sizing border, no maximise.
    EXPECT_FALSE(style & WS_SYSMENU);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    RECT outer;
    ::GetWindowRect(form.Handle(), &outer);
    EXPECT_EQ(outer.left, 501);
    EXPECT_EQ(outer.top, 266);
}

TEST_F(Form1Window, ControlsWhereTheLayoutPutsThem)
{
    TForm1 form;
    struct Case {
        const char* Name;
        HWND Control;
        RECT Place;
        std::string Caption;
        bool Wraps;
    };
    const Case cases[] = {
        {"Bottone1", form.Bottone1, {8, 24, 113, 49}, "Aggiorna Meta", false},
        {"ProgressBar1", form.ProgressBar1, {8, 176, 403, 201}, "", false},
        {"btn1", form.btn1, {8, 120, 113, 161}, "Aggiorna autovelox Premium", true},
        {"Info", form.Info, {296, 24, 401, 49}, "Info", false},
        {"Bottone3", form.Bottone3, {8, 64, 113, 105}, "Aggiorna autovelox normali", true},
        {"SelectFolder", form.SelectFolder, {296, 64, 401, 113}, "Seleziona cartella download", true},
        {"Button1", form.Button1, {296, 128, 401, 153}, "Chiudi", false},
        {"StatusLine", form.StatusLine, {8, 202, 403, 216}, FirstRunHint, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(c.Control);
        // On failure, Describe prints the rectangle the control actually has.
        EXPECT_TRUE(SameRect(PlaceOf(c.Control), c.Place)) << Describe(PlaceOf(c.Control));
        // The status line's text depends on the stored folder, which other tests cover, so its
        // caption is not compared here.
        if (c.Control != form.StatusLine) {
            EXPECT_EQ(TextOf(c.Control), c.Caption);
        }
        // Only the three long captions wrap. For the bar and the status line, the bit is expected
        // to be clear.
        EXPECT_EQ((::GetWindowLongPtrW(c.Control, GWL_STYLE) & BS_MULTILINE) != 0, c.Wraps);
        // Tahoma 8 points, the window's font, in every control.
        LOGFONTW font{};
        ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(c.Control, WM_GETFONT, 0, 0)), sizeof(font), &font);
        EXPECT_EQ(WinUtf8(font.lfFaceName), "Tahoma");
        // A negative height is the character height in logical units. At 96 DPI, 8 points come to
        // 8 * 96 / 72 ≈ 10.7, which rounds to 11.
        EXPECT_EQ(font.lfHeight, -11);
    }
    // The pictures, painted by the window at their own size; the banner
    // reaches below the client area and is clipped there.
    EXPECT_TRUE(SameRect(form.Scritta.Bounds, RECT{8, 216, 409, 273})) << Describe(form.Scritta.Bounds);
    EXPECT_TRUE(SameRect(form.Logo.Bounds, RECT{144, 24, 273, 145})) << Describe(form.Logo.Bounds);
    // Each bitmap's size equals its bounds, which shows that the window paints the picture
    // unscaled.
    for (const TForm1::TPicture* picture : {&form.Scritta, &form.Logo}) {
        BITMAP bitmap{};
        ASSERT_TRUE(picture->Bitmap);
        ::GetObjectW(picture->Bitmap.get(), sizeof(bitmap), &bitmap);
        EXPECT_EQ(bitmap.bmWidth, picture->Bounds.right - picture->Bounds.left);
        EXPECT_EQ(bitmap.bmHeight, picture->Bounds.bottom - picture->Bounds.top);
    }
}

TEST_F(Form1Window, TabOrderIsTheDesignedOne)
{
    TForm1 form;
    // The window must be visible, because GetNextDlgTabItem skips invisible controls.
    form.Show(SW_SHOWNOACTIVATE);
    // Not the screen order: Premium comes before Info and the normal archive.
    const std::vector<HWND> order = {form.Bottone1, form.btn1,    form.Info,    form.Bottone3,
                                     form.SelectFolder, form.Button1, form.Bottone1};
    // The last entry repeats the first, so the loop also checks that tabbing wraps from the close
    // button back to the first one.
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        EXPECT_EQ(::GetNextDlgTabItem(form.Handle(), order[i], FALSE), order[i + 1])
            << "after " << TextOf(order[i]);
}

TEST_F(Form1Window, FirstRunHintUntilAFolderIsChosen)
{
    TForm1 form;
    // The settings point at the empty test folder, so no download folder is stored yet and the
    // hint stays.
    form.SetProgramFolder(Folder.Name());
    EXPECT_EQ(TextOf(form.StatusLine), FirstRunHint);
    EXPECT_EQ(ToolTipOf(form.Handle(), form.StatusLine), FirstRunHint);

    // A folder that does not exist yet: the question, then the choice.
    const std::string chosen = Folder.Name() + "\\Autovelox";
    // The fake folder prompt answers with this path. The first recorded box is the question about
    // creating it, and the second confirms the choice.
    Dialogs.TypedFolders = {chosen};
    form.SelectFolderClick(form.SelectFolder);
    ASSERT_EQ(Dialogs.Boxes.size(), 2u);
    EXPECT_EQ(Dialogs.Boxes[0].Text, "The specified directory does not exist. Create it?");
    EXPECT_EQ(Dialogs.Boxes[1].Text, "Hai selezionato " + chosen);
    EXPECT_EQ(Dialogs.Boxes[1].Caption, ApplicationTitle());
    EXPECT_EQ(TextOf(form.StatusLine), DownloadFolderStatus(chosen));
    // The choice is written to the download-folder file in the program folder. The folder itself
    // is created after the question is answered.
    EXPECT_EQ(ReadDownloadFolder(DownloadFolderFileName(Folder.Name())), chosen);
    const DWORD attributes = ::GetFileAttributesW(WinWide(chosen).c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(Form1Window, ButtonsOffWhileACommandRunsAndOneMessageAfterIt)
{
    TForm1 form;
    form.SetProgramFolder(Folder.Name());
    form.SetUpdateServerAddress("http://127.0.0.1:9");
    // No setting file: the archive command fails at its first step.
    form.Bottone3Click(form.Bottone3);
    // Right after the click the command is still running: every button is off, while the progress
    // bar stays enabled to show progress.
    EXPECT_TRUE(form.CommandRunning());
    for (HWND button : Buttons(form))
        EXPECT_FALSE(::IsWindowEnabled(button)) << TextOf(button);
    EXPECT_TRUE(::IsWindowEnabled(form.ProgressBar1));

    // The failure is reported through the window's messages, so they are delivered for up to ten
    // seconds until the command ends.
    ASSERT_TRUE(DeliverMessagesUntil([&form] { return !form.CommandRunning(); }));
    for (HWND button : Buttons(form))
        EXPECT_TRUE(::IsWindowEnabled(button)) << TextOf(button);
    ASSERT_EQ(Dialogs.Boxes.size(), 1u);
    EXPECT_EQ(Dialogs.Boxes[0].Caption, ApplicationTitle());
    EXPECT_EQ(Dialogs.Boxes[0].Type, mtError);
    // rfind at position 0 tests for a prefix: the message starts with the system's file-not-found
    // text, and anything may follow.
    EXPECT_EQ(Dialogs.Boxes[0].Text.rfind("The specified file was not found.", 0), 0u) << Dialogs.Boxes[0].Text;
    EXPECT_FALSE(TextOf(form.StatusLine).empty());
}

TEST_F(Form1Window, BarTakesTheMaximumThenThePosition)
{
    TForm1 form;
    struct Case {
        const char* Name;
        TUpdatePhase Phase;
        std::uint64_t Done, Total;
        int Maximum, Position;
    };
    // 2^40. The case with Done = 2^40 and Total = 2^41 overflows the bar's int range, so both
    // values have to be scaled down.
    constexpr std::uint64_t big = std::uint64_t(1) << 40;
    const Case cases[] = {
        {"download under way", TUpdatePhase::Downloading, 50, 200, 200, 50},
        {"total not known yet", TUpdatePhase::Downloading, 0, 0, 0, 0},
        {"unpacking", TUpdatePhase::Unpacking, 3, 4, 4, 3},
        // Both halved until the total fits: 2^41 eleven times.
        {"more than the bar's int holds", TUpdatePhase::Unpacking, big, 2 * big, 1 << 30, 1 << 29},
        {"amount beyond the total is held at the end", TUpdatePhase::Downloading, 300, 200, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each call sets both the range and the position, so the cases run on one form without
        // depending on one another.
        form.CommandProgress(c.Phase, c.Done, c.Total);
        // With wParam FALSE, PBM_GETRANGE returns the upper limit of the range.
        EXPECT_EQ(static_cast<int>(::SendMessageW(form.ProgressBar1, PBM_GETRANGE, FALSE, 0)), c.Maximum);
        EXPECT_EQ(static_cast<int>(::SendMessageW(form.ProgressBar1, PBM_GETPOS, 0, 0)), c.Position);
    }
}

TEST_F(Form1Window, LongFolderShortenedInItsMiddle)
{
    TForm1 form;
    const std::string folder =
        "C:\\Users\\Mario Rossi\\Documents\\Navigatore\\Dati del navigatore\\Autovelox aggiornati\\Ultimi";
    const std::string text = "Aggiornato: 3 file in " + folder + " alle 10:05";
    // The second argument is the part of the text that may be shortened. The tool tip always gets
    // the full text.
    form.SetStatusText(text, folder);
    const std::string shown = TextOf(form.StatusLine);
    EXPECT_NE(shown, text);
    // The leading words and the drive survive, and the middle of the folder becomes "..." before
    // its last level.
    EXPECT_EQ(shown.rfind("Aggiornato: 3 file in C:\\", 0), 0u) << shown;
    EXPECT_NE(shown.find("...\\Ultimi alle 10:05"), std::string::npos) << shown;
    EXPECT_EQ(ToolTipOf(form.Handle(), form.StatusLine), text);

    // What fits is left alone.
    form.SetStatusText("Aggiornato: 3 file in C:\\Dati", "C:\\Dati");
    // A short text is shown as given, with no ellipsis.
    EXPECT_EQ(TextOf(form.StatusLine), "Aggiornato: 3 file in C:\\Dati");
}

} // namespace
