#include "DownloadFolder.h"

#include "DataLocation.h"
#include "SysFiles.h"
#include "UserDialogs.h"
#include "Utf8Path.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

// Names longer than the Windows path limit (260 characters with the
// terminating zero) are refused before the file is opened.
constexpr std::size_t MaxPathCharacters = 259;

std::size_t CharacterCount(const std::string& utf8)
{
    std::size_t count = 0;
    for (const char c : utf8)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

void CheckPathLength(const std::string& fileName)
{
    if (CharacterCount(fileName) > MaxPathCharacters)
        throw EInOutError(InOutErrorText(3, fileName), 3);
}

// A write that finds no room is I/O error code 101, "Disk full".
[[noreturn]] void RaiseWriteError(int error, const std::string& fileName)
{
    if (error == SysErrorCode(std::errc::no_space_on_device))
        throw EInOutError(InOutErrorText(101), 101);
    RaiseInOutError(error, fileName);
}

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

} // namespace

std::string DownloadFolderFileName()
{
    return DownloadFolderFileName(DataFolder());
}

std::string DownloadFolderFileName(const std::string& programFolder)
{
    return Utf8Of(PathOf(programFolder) / "Cartella_download.txt");
}

std::string ReadDownloadFolder(const std::string& fileName)
{
    CheckPathLength(fileName);
    int error = 0;
    const TFilePtr file(SysOpenFile(fileName, "rb", error));
    if (!file)
        RaiseInOutError(error, fileName);
    // The line ends at the first LF; a CR is dropped wherever it stands, so
    // CR LF ends the line too. The text is UTF-8, used as it is.
    std::string line;
    for (;;) {
        const int c = std::getc(file.get());
        if (c == EOF) {
            if (std::ferror(file.get()))
                RaiseInOutError(SysStreamError(), fileName);
            break;
        }
        if (c == '\n')
            break;
        if (c != '\r')
            line.push_back(static_cast<char>(c));
    }
    return line;
}

void WriteDownloadFolder(const std::string& folder, const std::string& fileName)
{
    CheckPathLength(fileName);
    int error = 0;
    TFilePtr file(SysOpenFile(fileName, "wb", error));
    if (!file)
        RaiseInOutError(error, fileName);
    const std::string content = folder + "\r\n";
    if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() || std::fflush(file.get()) != 0)
        RaiseWriteError(SysStreamError(), fileName);
    if (std::fclose(file.release()) != 0)
        RaiseWriteError(SysStreamError(), fileName);
}

void TDownloadFolderChoice::SaveDownloadFolder()
{
    MakeDataFolder(Utf8Of(PathOf(FSettingFileName).parent_path()));
    WriteDownloadFolder(FDownloadFolder, FSettingFileName);
    ShowMessage("Hai selezionato " + FDownloadFolder);
}

void TDownloadFolderChoice::SelectFolderClick(TObject*)
{
    if (SelectDirectory("Select Directory", FDownloadFolder))
        SaveDownloadFolder();
    else
        ShowMessage("Non hai selezionato alcuna cartella");
}
