#include "UserDialogs.h"

#include "QtDialogs.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

IUserDialogs* InstalledDialogs = nullptr;

} // namespace

IUserDialogs& UserDialogs()
{
    if (InstalledDialogs)
        return *InstalledDialogs;
    static TQtUserDialogs qtDialogs;
    return qtDialogs;
}

TScopedUserDialogs::TScopedUserDialogs(IUserDialogs& dialogs) : FPrevious(InstalledDialogs)
{
    InstalledDialogs = &dialogs;
}

TScopedUserDialogs::~TScopedUserDialogs()
{
    InstalledDialogs = FPrevious;
}

std::string ExecutableFileName()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return self.string();
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath().toStdString();
    return {};
}

std::string ExecutableFolder()
{
    return fs::path(ExecutableFileName()).parent_path().string();
}

std::string ApplicationTitle()
{
    return ApplicationTitleFor(ExecutableFileName());
}

std::string ApplicationTitleFor(const std::string& executableFileName)
{
    std::string name = fs::path(executableFileName).filename().string();
    name.erase(std::min(name.find('.'), name.size()));
    const QString title = QString::fromStdString(name);
    const qsizetype first = !title.isEmpty() && title[0].isHighSurrogate() ? 2 : 1;
    return (title.left(first) + title.mid(first).toLower()).toStdString();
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
    if (fs::path(directory).is_absolute() && fs::is_directory(directory, ec))
        start = directory;
    else
        start = fs::current_path(ec).string();

    const auto acceptOk = [](const std::string& path) {
        std::error_code existsError;
        if (!path.empty() && fs::is_directory(path, existsError))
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
    fs::create_directories(directory, ec);
    return true;
}
