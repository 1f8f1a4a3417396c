// The download folder: chosen with "Seleziona cartella download" and kept in
// Cartella_download.txt in the data folder, one line ending in CR LF.
#pragma once

#include "SysUtils.h"

#include <string>

// The setting file's full name: the data folder (DataLocation.h; the
// executable's folder when it is the program's own) or the given one, and
// "Cartella_download.txt".
std::string DownloadFolderFileName();
std::string DownloadFolderFileName(const std::string& programFolder);

// The first line of the setting file. Raises EInOutError with the I/O code
// and text of the failing step (2 "The specified file was not found" when the
// file is missing).
std::string ReadDownloadFolder(const std::string& fileName = DownloadFolderFileName());

// Creates or empties the setting file and writes `folder` and CR LF.
// Raises EInOutError like ReadDownloadFolder.
void WriteDownloadFolder(const std::string& folder, const std::string& fileName = DownloadFolderFileName());

// The folder chosen during this run and the command that chooses it.
// DownloadFolder starts empty and is never loaded from the file: the archive
// commands read the file instead.
class TDownloadFolderChoice {
public:
    explicit TDownloadFolderChoice(std::string settingFileName = DownloadFolderFileName())
        : FSettingFileName(std::move(settingFileName))
    {
    }

    const std::string& DownloadFolder() const { return FDownloadFolder; }

    // Writes DownloadFolder to the setting file, then tells the user.
    void SaveDownloadFolder();
    // The handler of "Seleziona cartella download".
    void SelectFolderClick(TObject* Sender);

private:
    std::string FSettingFileName;
    std::string FDownloadFolder;
};
