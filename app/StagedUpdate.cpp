#include "StagedUpdate.h"

#include "SysFiles.h"
#include "SysUtils.h"
#include "Utf8Path.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

// The journal lists the moves of one update: for each, the staged file
// (relative to the staging folder) and its name in the download folder, each
// written as "<length>:<bytes>" so that any byte may appear in a name. While
// it exists, the update is under way; removing it is the commit. The file
// the move of entry i replaces is kept as "old/<i>" until then.
//
// Undo, entry by entry from the last: a staged file that is gone from the
// staging folder was moved in, so it is moved back; then a kept file goes back
// to its name. Each step checks the disk first, so an undo cut short can
// simply be run again.

namespace {

constexpr const char* JournalName = "journal";
constexpr const char* JournalHeader = "velocarta update 1";
constexpr const char* KeptFolderName = "old";

std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string StagingOf(const std::string& folder)
{
    return Join(folder, TStagedUpdate::StagingName);
}

bool Exists(const std::string& name)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(PathOf(name), error));
}

std::string ErrorText(int error)
{
    return std::system_category().message(error);
}

// The update's own failure: which file, and the system's reason (its error
// code, or SysErrorCode of a condition found here).
[[noreturn]] void RaiseUpdateError(int error, const std::string& name)
{
    throw EInOutError(Format("Impossibile aggiornare %s: %s", name.c_str(), ErrorText(error).c_str()),
                      WindowsErrorCode(error));
}

void Check(int error, const std::string& name)
{
    if (error != 0)
        RaiseUpdateError(error, name);
}

void WriteField(std::ostream& out, const std::string& field)
{
    out << field.size() << ':' << field;
}

bool ReadField(std::istream& in, std::string& field)
{
    std::size_t length = 0;
    char colon = 0;
    if (!(in >> length) || !in.get(colon) || colon != ':' || length > 4096)
        return false;
    field.assign(length, '\0');
    return static_cast<bool>(in.read(field.data(), static_cast<std::streamsize>(length)));
}

void WriteJournal(const std::string& staging, const std::vector<TStagedFile>& files)
{
    const std::string temporary = Join(staging, std::string(JournalName) + ".tmp");
    {
        std::ofstream out(PathOf(temporary), std::ios::binary | std::ios::trunc);
        out << JournalHeader << '\n';
        for (const TStagedFile& file : files) {
            WriteField(out, Utf8Of(PathOf(file.Source).lexically_relative(PathOf(staging)).generic_u8string()));
            out << ' ';
            WriteField(out, file.Name);
            out << '\n';
        }
        out.flush();
        if (!out)
            RaiseUpdateError(SysErrorCode(std::errc::io_error), temporary);
    }
    Check(SysSyncFile(temporary), temporary);
    Check(SysRenameReplacing(temporary, Join(staging, JournalName)), temporary);
    Check(SysSyncDirectory(staging), staging);
}

// False when there is no journal; raises when it cannot be read whole.
bool ReadJournal(const std::string& staging, std::vector<TStagedFile>& files)
{
    const std::string name = Join(staging, JournalName);
    if (!Exists(name))
        return false;
    std::ifstream in(PathOf(name), std::ios::binary);
    std::string header;
    if (!std::getline(in, header) || header != JournalHeader)
        RaiseUpdateError(SysErrorCode(std::errc::invalid_argument), name);
    files.clear();
    for (;;) {
        TStagedFile file;
        in >> std::ws;
        if (in.peek() == std::char_traits<char>::eof())
            break;
        std::string source;
        if (!ReadField(in, source) || in.get() != ' ' || !ReadField(in, file.Name))
            RaiseUpdateError(SysErrorCode(std::errc::invalid_argument), name);
        file.Source = Join(staging, source);
        files.push_back(std::move(file));
    }
    return true;
}

// Undoes the moves of a journal; see the note at the top.
void Undo(const std::string& folder, const std::string& staging, const std::vector<TStagedFile>& files)
{
    const std::string kept = Join(staging, KeptFolderName);
    for (std::size_t i = files.size(); i-- > 0;) {
        const std::string target = Join(folder, files[i].Name);
        const std::string backup = Join(kept, std::to_string(i));
        if (!Exists(files[i].Source) && Exists(target))
            Check(SysRenameReplacing(target, files[i].Source), target);
        if (Exists(backup))
            Check(SysRenameReplacing(backup, target), target);
    }
    Check(SysSyncDirectory(folder), folder);
}

// Removes what it can. A file another program holds open (sharing its
// deletion) goes only when it is let go, and its folder with it: the next
// Begin removes what is left. (std::filesystem::remove_all does not return
// on Windows when a file there cannot go.)
void RemoveTree(const std::string& name) noexcept
{
    std::vector<TSysDirEntry> entries;
    if (SysListDirectory(name, entries) == 0) {
        for (const TSysDirEntry& entry : entries) {
            const std::string path = Join(name, entry.Name);
            if (entry.IsDirectory)
                RemoveTree(path);
            // Windows removes no read-only file, and a replaced read-only
            // file is kept here.
            else if (SysRemoveFile(path) != 0 && SysSetReadOnly(path, false))
                SysRemoveFile(path);
        }
    }
    SysRemoveDirectory(name);
}

} // namespace

TStagedUpdate::TStagedUpdate(std::string folder) : FFolder(std::move(folder)) {}

std::string TStagedUpdate::StagingFolder() const
{
    return StagingOf(FFolder);
}

std::string TStagedUpdate::IncomingFolder() const
{
    return Join(StagingFolder(), "incoming");
}

std::string TStagedUpdate::UnpackFolder() const
{
    return Join(StagingFolder(), "new");
}

bool TStagedUpdate::Pending(const std::string& folder)
{
    return Exists(StagingOf(folder));
}

void TStagedUpdate::Recover(const std::string& folder)
{
    const std::string staging = StagingOf(folder);
    std::vector<TStagedFile> files;
    if (ReadJournal(staging, files)) {
        Undo(folder, staging, files);
        const std::string journal = Join(staging, JournalName);
        Check(SysRemoveFile(journal), journal);
        Check(SysSyncDirectory(staging), staging);
    }
    RemoveTree(staging);
}

void TStagedUpdate::RemoveLeftover(const std::string& leftover) noexcept
{
    RemoveTree(leftover);
}

void TStagedUpdate::Begin()
{
    Recover(FFolder);
    RemoveTree(Join(FFolder, LeftoverName));
    const std::string staging = StagingFolder();
    if (Exists(staging))
        RaiseUpdateError(SysErrorCode(std::errc::directory_not_empty), staging);
    for (const std::string& name : {staging, IncomingFolder(), UnpackFolder()})
        Check(SysCreateDirectory(name), name);
}

void TStagedUpdate::Step()
{
    if (FStepHook)
        FStepHook(++FStep);
}

void TStagedUpdate::Apply(const std::vector<TStagedFile>& files)
{
    const std::string staging = StagingFolder();
    const std::string kept = Join(staging, KeptFolderName);
    std::set<std::string> names;
    std::set<std::string> sourceFolders;
    for (const TStagedFile& file : files) {
        // Two files of one name, or a folder where a file must go, would
        // make an undo ambiguous; the callers never ask for it.
        if (!names.insert(file.Name).second || file.Name.find('/') != std::string::npos)
            RaiseUpdateError(SysErrorCode(std::errc::invalid_argument), file.Name);
        TSysFileData data;
        const std::string target = Join(FFolder, file.Name);
        if (SysQueryFile(target, data) && data.IsDirectory)
            RaiseUpdateError(SysErrorCode(std::errc::is_a_directory), target);
        sourceFolders.insert(Utf8Of(PathOf(file.Source).parent_path()));
    }
    // The data is on the disk before any name points at it.
    std::vector<std::string> sources;
    for (const TStagedFile& file : files)
        sources.push_back(file.Source);
    Check(SysSyncFiles(sources, staging), staging);
    // So are the staged names: the undo takes a staged file that is missing
    // for one that was moved in.
    for (const std::string& folder : sourceFolders)
        Check(SysSyncDirectory(folder), folder);
    Check(SysCreateDirectory(kept), kept);
    Step();
    WriteJournal(staging, files);

    try {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string target = Join(FFolder, files[i].Name);
            if (Exists(target)) {
                Step();
                Check(SysRenameReplacing(target, Join(kept, std::to_string(i))), target);
            }
            Step();
            Check(SysRenameReplacing(files[i].Source, target), target);
        }
        Step();
        Check(SysSyncDirectory(FFolder), FFolder);
        Check(SysSyncDirectory(kept), kept);
    } catch (...) {
        // Undo now if the disk lets us; otherwise the journal stays for the
        // next run. The first error is the one reported.
        try {
            Recover(FFolder);
        } catch (const std::exception&) {
        }
        throw;
    }

    // The commit: from here on the update is complete.
    Step();
    const std::string journal = Join(staging, JournalName);
    Check(SysRemoveFile(journal), journal);
    SysSyncDirectory(staging);
    Step();
    const std::string leftover = Join(FFolder, LeftoverName);
    if (FRemoveLater && !Exists(leftover) && SysRenameReplacing(staging, leftover) == 0)
        FLeftover = leftover;
    else
        RemoveTree(staging);
}

void TStagedUpdate::Discard() noexcept
{
    try {
        Recover(FFolder);
    } catch (const std::exception&) {
    }
}
