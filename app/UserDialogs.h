// Everything the program shows modally goes through IUserDialogs: message
// boxes and the folder chooser. The window installs its toolkit's
// implementation; tests install their own to read what would be shown and to
// answer it.
#pragma once

#include "Dialogs.h"
#include "SysUtils.h"
#include "UpdateController.h"

#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

// The kinds of box, their button sets and results are the archive layer's
// (Dialogs.h), so its requests can take the same road (RouteMessageBoxes).

class IUserDialogs {
public:
    virtual ~IUserDialogs() = default;

    // A modal box; returns the button pressed (mrCancel when closed otherwise).
    virtual TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons) = 0;

    // The modal folder chooser, opened in `startFolder`. Each "OK" hands the
    // path field's text to `acceptOk`, which decides whether the chooser
    // closes with it (true) or stays open (false). Empty on "Cancel".
    using TAcceptFolder = std::function<bool(const std::string& path)>;
    virtual std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& startFolder,
                                                    const TAcceptFolder& acceptOk) = 0;
};

// The dialogs in force: the last ones installed, else console lines on
// standard error (TConsoleDialogs).
IUserDialogs& UserDialogs();

// Puts `dialogs` in force for the life of the object.
class TScopedUserDialogs {
public:
    explicit TScopedUserDialogs(IUserDialogs& dialogs);
    ~TScopedUserDialogs();
    TScopedUserDialogs(const TScopedUserDialogs&) = delete;
    TScopedUserDialogs& operator=(const TScopedUserDialogs&) = delete;

private:
    IUserDialogs* FPrevious;
};

// The boxes as lines on a stream, for a run without a window; nobody is
// there to answer, so the answer is the cautious one (No, Cancel) and the
// folder chooser is cancelled.
class TConsoleDialogs : public IUserDialogs {
public:
    explicit TConsoleDialogs(std::ostream& out) : FOut(out) {}

    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override;
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& startFolder,
                                            const TAcceptFolder& acceptOk) override;

private:
    std::ostream& FOut;
};

// The executable's full name and its folder (without a trailing separator).
std::string ExecutableFileName();
std::string ExecutableFolder();

// The caption of the program's message boxes: the executable's file name up
// to its first full stop, every letter after the first in lower case.
std::string ApplicationTitle();
std::string ApplicationTitleFor(const std::string& executableFileName);

// Sends the archive layer's message boxes (ShowMessageBox, such as the
// requests for the next disk of a spanned set) through UserDialogs().
void RouteMessageBoxes();

// A plain message: no icon, one OK button, the title as caption.
void ShowMessage(const std::string& text);

// The application's default error display: the message, an error icon, one
// OK button, the application title as caption.
void ShowException(const std::exception& error);

// Runs a handler the way the message loop does: an error that escapes it is
// shown by ShowException and goes no further.
void RunHandler(const std::function<void()>& handler);

// The folder chooser with creation allowed, a question before
// creating and creation on "OK". Opens in `directory` when that names an
// existing absolute folder, else in the current folder. True with the chosen
// folder in `directory` (created with every missing parent), false on
// "Cancel" with `directory` unchanged.
bool SelectDirectory(const std::string& caption, std::string& directory);
