#include "DataLocation.h"

#include "UserDialogs.h"

#include <QStandardPaths>

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

std::string DataFolder()
{
    return ChooseDataFolder(ExecutableFolder(), PerUserDataFolder());
}

std::string ChooseDataFolder(const std::string& programFolder, const std::string& perUserFolder)
{
    return IsPortableFolder(programFolder) ? programFolder : perUserFolder;
}

bool IsPortableFolder(const std::string& folder)
{
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        return false;
    // Asked of the system rather than read from the permission bits, so
    // read-only mounts and access lists count too.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return false;
    const fs::path installedEntry = fs::path(folder).parent_path() / "share/applications/velocarta.desktop";
    return fs::path(folder).filename() != "bin" || !fs::exists(installedEntry, ec);
}

std::string PerUserDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
}

void MakeDataFolder(const std::string& folder)
{
    std::error_code ec;
    if (!folder.empty())
        fs::create_directories(folder, ec);
}
