#include "DataLocation.h"

#include "SysFiles.h"
#include "UserDialogs.h"
#include "Utf8Path.h"

#include <filesystem>
#include <system_error>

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
    if (folder.empty() || !fs::is_directory(PathOf(folder), ec))
        return false;
    // Asked of the system rather than read from the permission bits, so
    // read-only mounts and access lists count too.
    if (!SysCanWriteDirectory(folder))
        return false;
#ifdef _WIN32
    // The installer leaves its uninstaller beside the program.
    return !fs::exists(PathOf(folder) / "uninstall.exe", ec);
#else
    const fs::path installedEntry = PathOf(folder).parent_path() / "share/applications/velocarta.desktop";
    return PathOf(folder).filename() != "bin" || !fs::exists(installedEntry, ec);
#endif
}

std::string PerUserDataFolder()
{
    // Named after the program whatever the executable is called; on Windows
    // as its folders are, with a capital.
#ifdef _WIN32
    const char* const name = "Velocarta";
#else
    const char* const name = "velocarta";
#endif
    const std::string root = SysUserDataDirectory();
    return root.empty() ? std::string() : Utf8Of(PathOf(root) / name);
}

void MakeDataFolder(const std::string& folder)
{
    std::error_code ec;
    if (!folder.empty())
        fs::create_directories(PathOf(folder), ec);
}
