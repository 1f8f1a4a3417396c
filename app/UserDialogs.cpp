/*
 * Routes every modal message and folder request to one replaceable IUserDialogs, falls back to
 * console lines on standard error when none is installed, and builds the shared helpers on it: the
 * box caption from the executable's name, plain and error messages, the handler wrapper and the
 * folder chooser with its creation question. TScopedUserDialogs installs an implementation and
 * puts back the one before it, so scopes must end in the reverse order they began.
 */
#include "UserDialogs.h"

#include "CodePages.h"
#include "SysFiles.h"
#include "Utf8Path.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

IUserDialogs* InstalledDialogs = nullptr;

} // namespace

IUserDialogs& UserDialogs()
{
    if (InstalledDialogs)
        return *InstalledDialogs;
    // Built on the first call that finds nothing installed, and kept for the rest of the run.
    static TConsoleDialogs consoleDialogs(std::cerr);
    return consoleDialogs;
}

TScopedUserDialogs::TScopedUserDialogs(IUserDialogs& dialogs) : FPrevious(InstalledDialogs)
{
    InstalledDialogs = &dialogs;
}

TScopedUserDialogs::~TScopedUserDialogs()
{
    InstalledDialogs = FPrevious;
}

TModalResult TConsoleDialogs::MessageBox(const std::string& caption, const std::string& text, TMsgDlgType,
                                         TMsgDlgButtons buttons)
{
    FOut << caption << ": " << text << std::endl;
    // Nobody can answer on a console, so Yes/No gives No and OK/Cancel gives Cancel; OK alone
    // gives OK.
    switch (buttons) {
    case mbYesNo: return mrNo;
    case mbOKCancel: return mrCancel;
    case mbOK: break;
    }
    return mrOk;
}

std::optional<std::string> TConsoleDialogs::ChooseFolder(const std::string&, const std::string&, const TAcceptFolder&)
{
    return std::nullopt;
}

std::string ExecutableFileName()
{
    return SysProgramFileName();
}

std::string ExecutableFolder()
{
    return Utf8Of(PathOf(ExecutableFileName()).parent_path());
}

std::string ApplicationTitle()
{
    return ApplicationTitleFor(ExecutableFileName());
}

std::string ApplicationTitleFor(const std::string& executableFileName)
{
#ifdef _WIN32
    const char* const delimiters = "\\/";
#else
    const char* const delimiters = "/";
#endif
    const std::size_t cut = executableFileName.find_last_of(delimiters);
    std::string name = cut == std::string::npos ? executableFileName : executableFileName.substr(cut + 1);
    // Cuts at the first full stop; with none, find gives npos and std::min keeps the whole name.
    name.erase(std::min(name.find('.'), name.size()));
    // The first character whole, however many bytes it takes.
    std::size_t first = name.empty() ? 0 : 1;
    // Skips UTF-8 continuation bytes (10xxxxxx), so the first character stays whole;
    // "/usr/bin/VELOCARTA.bin" gives "Velocarta".
    while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80)
        ++first;
    return name.substr(0, first) + Utf8LowerCase(name.substr(first));
}

void RouteMessageBoxes()
{
    SetMessageBoxHook([](const std::string& text, const std::string& caption, TMsgDlgButtons buttons,
                         TMsgDlgType type) { return UserDialogs().MessageBox(caption, text, type, buttons); });
}

void ShowMessage(const std::string& text)
{
    UserDialogs().MessageBox(ApplicationTitle(), text, mtNone, mbOK);
}

void ShowException(const std::exception& error)
{
    // The program's own Exception carries Message(); any other error shows its what() text.
    const auto* own = dynamic_cast<const Exception*>(&error);
    const std::string message = own ? own->Message() : std::string(error.what());
    UserDialogs().MessageBox(ApplicationTitle(), ExceptionDisplayText(message), mtError, mbOK);
}

void RunHandler(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        ShowException(error);
    }
}

bool SelectDirectory(const std::string& caption, std::string& directory)
{
    std::error_code ec;
    std::string start;
    // The error_code overloads report a failure as false instead of throwing, so an unreadable
    // folder falls back to the current one.
    if (PathOf(directory).is_absolute() && fs::is_directory(PathOf(directory), ec))
        start = directory;
    else
        start = Utf8Of(fs::current_path(ec));

    const auto acceptOk = [](const std::string& path) {
        std::error_code existsError;
        // An existing folder closes the chooser at once; any other text, empty included, closes it
        // only on Yes.
        if (!path.empty() && fs::is_directory(PathOf(path), existsError))
            return true;
        return UserDialogs().MessageBox("Conferma", "The specified directory does not exist. Create it?",
                                        mtQuestion, mbYesNo) == mrYes;
    };
    const std::optional<std::string> chosen = UserDialogs().ChooseFolder(caption, start, acceptOk);
    if (!chosen)
        return false;

    directory = *chosen;
    // The caller's variable already holds the empty text when this raises.
    if (directory.empty())
        throw EInOutError("Unable to create directory", 3);
    // A folder that cannot be created is not reported; the caller finds out
    // when it first writes there.
    fs::create_directories(PathOf(directory), ec);
    return true;
}
