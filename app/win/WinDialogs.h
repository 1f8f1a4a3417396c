// The message boxes and the folder chooser on Windows: MessageBoxW and the
// shell's folder dialog.
#pragma once

#include "UserDialogs.h"

#include <windows.h>
// IUserDialogs::MessageBox, not the system's macro for MessageBoxW.
#undef MessageBox

class TWinUserDialogs : public IUserDialogs {
public:
    // The window that owns a box when none of the calling thread's windows is
    // active.
    void SetMainWindow(HWND window) { FMainWindow = window; }

    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override;
    // The shell's folder dialog (IFileOpenDialog picking folders) opened in
    // `startFolder`. Its "OK" hands the folder, also one typed that does not
    // exist yet, to `acceptOk` while the dialog is still open.
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& startFolder,
                                            const TAcceptFolder& acceptOk) override;

private:
    HWND Owner() const;

    HWND FMainWindow = nullptr;
};
