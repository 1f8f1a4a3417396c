// Where meta.txt and Cartella_download.txt live: beside the executable when
// the program runs from a folder of its own (the build folder, an unpacked
// copy), else in the user's data folder, e.g. ~/.local/share/velocarta or
// %APPDATA%\Velocarta.
#pragma once

#include <string>

// The folder for meta.txt and Cartella_download.txt on this machine. Only
// decides; MakeDataFolder creates it when something is first written there.
std::string DataFolder();

// The rule behind DataFolder: `programFolder` when it is a folder of the
// program's own, `perUserFolder` otherwise.
std::string ChooseDataFolder(const std::string& programFolder, const std::string& perUserFolder);

// True for a folder the user may write into that is not an installed one: a
// bin/ folder with share/applications/velocarta.desktop beside it, or on
// Windows a folder with the installer's uninstall.exe in it. That folder
// belongs to the package manager, `cmake --install` or the installer, and
// files left in it would outlive an uninstall.
bool IsPortableFolder(const std::string& folder);

// The per-user data folder: the program's folder in SysUserDataDirectory().
std::string PerUserDataFolder();

// Creates `folder` with its missing parents. A failure is not raised here:
// the write that follows reports it with its own error.
void MakeDataFolder(const std::string& folder);
