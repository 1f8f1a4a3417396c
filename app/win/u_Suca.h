// The Info dialog on Windows: author, maintainer, version, where the data
// live and a usage note. A fixed layout with one closing button; created
// once, hidden, and shown modally by the main window's "Info" each time.
#pragma once

#include "WinPictures.h"
#include "WinWindow.h"

#include <windows.h>

#include <string>

class TSuca {
public:
    explicit TSuca(HWND owner);
    ~TSuca();
    TSuca(const TSuca&) = delete;
    TSuca& operator=(const TSuca&) = delete;

    HWND Handle() const { return FHandle; }

    // Centres the dialog on the screen and shows it modally; the result is 1
    // for "Chiudi" and Enter, 2 for the title bar's close button.
    int ShowModal();

    // Shows where meta.txt and Cartella_download.txt live, cut in the
    // middle when long, the whole path as its tool tip. ShowModal sets it to
    // DataFolder() each time.
    void SetDataFolder(const std::string& folder);

    // Painted by the dialog itself: the etched panel and the picture in it.
    RECT Panel1{};
    RECT ProgramIcon{};
    HWND ProductName = nullptr;
    HWND Label1 = nullptr;
    HWND Version = nullptr;
    HWND Comments = nullptr;
    HWND lbl1 = nullptr;
    HWND DataPlace = nullptr;
    HWND OKButton = nullptr;

private:
    template <class T>
    friend LRESULT CALLBACK ObjectWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void Layout(unsigned dpi);
    void Paint();
    void EndModal(int result);

    HWND FHandle = nullptr;
    HWND FOwner = nullptr;
    HWND FToolTip = nullptr;
    HFONT FFont = nullptr;
    TBitmap FPicture;
    std::wstring FDataFolder;
    bool FShowing = false;
    int FModalResult = 0;
};
