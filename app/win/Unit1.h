// The main window on Windows, a plain Win32 window: three update commands
// that fetch files from the update server (the two archives are unpacked
// into the download folder), the download-folder choice, Info, Chiudi, a
// progress bar that follows every download, a status line and a banner that
// opens the program's web address. The commands run on the controller's
// worker thread; the window only starts them and shows what they report.
#pragma once

#include "AbUnzper.h"
#include "DownloadFolder.h"
#include "UpdateController.h"
#include "WinPictures.h"
#include "WinWindow.h"

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class TSuca;

class TForm1 {
public:
    TForm1();
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    HWND Handle() const { return FHandle; }
    void Show(int showCommand);

    // Where meta.txt and Cartella_download.txt live (DataFolder()) and where
    // the files come from (UpdateServer). Tests point them elsewhere; the
    // program never changes them.
    const std::string& ProgramFolder() const { return FController.ProgramFolder(); }
    void SetProgramFolder(const std::string& folder);
    void SetUpdateServerAddress(const std::string& address) { FController.SetUpdateServerAddress(address); }

    TUpdateController& Controller() { return FController; }
    // From a command's start until the window has shown its outcome.
    bool CommandRunning() const { return FCommandRunning; }
    // The Info dialog the "Info" button shows, created after this window.
    void SetInfoDialog(TSuca* dialog) { FInfoDialog = dialog; }

    // A picture the window paints itself, as a graphic control: it has no
    // window of its own and lies under the windowed controls.
    struct TPicture {
        RECT Bounds{};
        TBitmap Bitmap;
    };

    // Controls, in creation order (also their stacking and tab order).
    TPicture Scritta;
    TPicture Logo;
    HWND Bottone1 = nullptr;
    HWND ProgressBar1 = nullptr;
    HWND btn1 = nullptr;
    HWND Info = nullptr;
    HWND Bottone3 = nullptr;
    HWND SelectFolder = nullptr;
    HWND Button1 = nullptr;
    TAbUnZipper AbUnZipper1;
    // Below the bar: what the last command did, what the running one does,
    // or on a first run that a folder must be chosen.
    HWND StatusLine = nullptr;

    // Handlers; an error that escapes one is shown by ShowException.
    void Bottone1Click(HWND Sender);
    void Bottone3Click(HWND Sender);
    void btn1Click(HWND Sender);
    void SelectFolderClick(HWND Sender);
    void InfoClick(HWND Sender);
    void Button1Click(HWND Sender);
    void ScrittaClick(TPicture* Sender);

    // What the controller reports, on the window's thread.
    void CommandPhase(TUpdatePhase phase, const std::string& status);
    void CommandProgress(TUpdatePhase phase, std::uint64_t done, std::uint64_t total);
    void CommandFinished(const TUpdateResult& result);

    // The status line's text (the whole of it also as its tool tip); when it
    // is too long, `folder` within it is shortened in its middle.
    void SetStatusText(const std::string& text, const std::string& folder = {});

private:
    template <class T>
    friend LRESULT CALLBACK ObjectWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    // Places every control and sizes the window for `dpi`.
    void Layout(unsigned dpi);
    void Command(HWND control);
    void Paint();
    void SetBar(std::uint32_t maximum, std::uint32_t position);
    bool QueryClose();
    void StartCommand(TUpdateCommand command);
    void SetButtonsEnabled(bool enabled);
    void ShowStartStatus();
    // Runs `call` on the window's thread; callable from any thread.
    void Post(std::function<void()> call);
    void RunPosted();

    HWND FHandle = nullptr;
    HWND FToolTip = nullptr;
    HFONT FFont = nullptr;
    HBRUSH FNavy = nullptr;
    bool FBannerPressed = false;
    unsigned FDpi = 96;
    std::string FStatusText;
    std::string FStatusFolder;
    HWND FFocusBeforeCommand = nullptr;
    HWND FLastFocus = nullptr;

    TDownloadFolderChoice FFolderChoice;
    TSuca* FInfoDialog = nullptr;
    TUpdateController FController{AbUnZipper1};
    bool FCommandRunning = false;

    std::mutex FPostedLock;
    std::deque<std::function<void()>> FPosted;
};

// The message loop: keyboard navigation between the controls of `window`,
// until the application is asked to end. Returns the exit code.
int RunMessageLoop(HWND window);
