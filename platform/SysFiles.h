// Operating-system file, time and volume services. The one place where the
// archive layer's needs meet the system's calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

struct TSysFileData {
    std::int64_t Size = 0;
    std::time_t ModTime = 0;   // last write, Unix seconds (UTC)
    bool IsDirectory = false;
    bool IsReadOnly = false;   // no owner write permission
};

// Follows symbolic links. False when the name cannot be queried.
bool SysQueryFile(const std::string& name, TSysFileData& data);
bool SysFileExists(const std::string& name);       // anything but a directory
bool SysDirectoryExists(const std::string& name);
// Creates one directory level; on failure returns the system's error code.
int SysCreateDirectory(const std::string& name);
// True when `name` exists and is a symbolic link (on Windows any reparse
// point: a link or a junction); the link itself is looked at, not its target.
bool SysIsSymbolicLink(const std::string& name);
// The absolute form of a name, relative ones taken from the current folder;
// the name unchanged when it cannot be expanded.
std::string SysExpandFileName(const std::string& name);
bool SysIsAbsolutePath(const std::string& name);
// The short (8.3) name of the entry `name` ends in, or its own name where it
// has none (always, on a system without short names); empty when the entry
// does not exist.
std::string SysShortName(const std::string& name);
// Why the system cannot hold a file of this relative name, or would give it
// another meaning; empty when it can. On Windows: reserved device names
// (CON, NUL, COM1, …), components ending in a dot or a space, the
// characters <>:"|?* and control characters.
std::string SysUnusableName(const std::string& relativeName);

// Sets the last-write time only (access time untouched). The broken-down
// time is local; false when it does not exist locally or the call fails.
bool SysSetFileModTimeLocal(const std::string& name, int year, int month, int day, int hour, int minute, int second);
// Sets the last-write time only, to Unix seconds (UTC) and nanoseconds.
bool SysSetFileModTime(const std::string& name, std::int64_t seconds, std::int32_t nanoseconds);
// --- Through an open file --------------------------------------------------------
// A file being written is stamped before it is closed: no second lookup of
// its name, and nothing to find if the name was replaced meanwhile.

// Creates `name` for reading and writing only when nothing of that name
// exists (others may read and write it; permissions as a plain create
// gives). The descriptor, for THandleStream; -1 on failure.
int SysCreateNewFile(const std::string& name);
void SysCloseFile(int handle);
// As the by-name calls above, on a descriptor open for writing.
bool SysSetHandleModTimeLocal(int handle, int year, int month, int day, int hour, int minute, int second);
bool SysSetHandleModTime(int handle, std::int64_t seconds, std::int32_t nanoseconds);
bool SysSetHandleReadOnly(int handle, bool readOnly);

// Splits Unix seconds into local calendar fields; false when out of range.
bool SysUnixToLocalFields(std::time_t seconds, int& year, int& month, int& day, int& hour, int& minute, int& second);
// Sets or clears the read-only state (owner, group and other write bits).
bool SysSetReadOnly(const std::string& name, bool readOnly);
// Sets the read, write and execute bits of `mode` on the file; set-user-ID,
// set-group-ID and sticky are never set.
bool SysSetPermissions(const std::string& name, unsigned mode);
// Seconds to add to local time to get UTC, by the rule in force now.
int SysLocalBiasSeconds();

// True when the device holding `path` reports itself removable.
bool SysIsRemovable(const std::string& path);
// Bytes available to the calling user on the volume of `path`, -1 on failure.
std::int64_t SysFreeBytes(const std::string& path);
// The bytes available to the calling user and the size of the volume that
// holds `path`; false when the system cannot say.
bool SysVolumeSpace(const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes);
// The folder of the running program, without a trailing separator.
std::string SysProgramDirectory();
// The running program's full name; empty when the system cannot say.
std::string SysProgramFileName();
// The folder for the user's own program data: $XDG_DATA_HOME or
// ~/.local/share here, the roaming application data (%APPDATA%) on Windows.
// Empty when there is none.
std::string SysUserDataDirectory();
// Whether the calling user may create files in `dir`, as the system decides
// (read-only volumes and access lists included).
bool SysCanWriteDirectory(const std::string& dir);
// The temporary folder, with a trailing separator.
std::string SysTempDirectory();
// "<dir>/<prefix><hex>.tmp". With `create` a unique name is picked and the
// file made empty, exclusively, with `permissions` (owner-only by default:
// swap files hold other people's data); without it, number 1 is used.
std::string SysTempFileName(const std::string& dir, const std::string& prefix, bool create, unsigned permissions = 0600);

// std::fopen for a UTF-8 name. On failure null, with the system's error code
// in `error`.
std::FILE* SysOpenFile(const std::string& name, const char* mode, int& error);
// The system's error code of the last failed read, write or close of a C
// stream on this thread.
int SysStreamError();
// The system's code for a failure the program finds itself, so that it is
// reported like one the system gave: the errno value here, the Windows error
// code on Windows.
int SysErrorCode(std::errc condition);

// --- Replacing the user's files step by step ----------------------------------
// What an all-or-nothing update needs of the file system. Each returns 0 or
// the system's error number.

// Gives `from` the name `to` in one step, replacing a file of that name
// (also a read-only one). Both must lie on one volume.
int SysRenameReplacing(const std::string& from, const std::string& to);
// Removes a file, or an empty directory.
int SysRemoveFile(const std::string& name);
int SysRemoveDirectory(const std::string& name);
inline bool SysDeleteFile(const std::string& name)
{
    return SysRemoveFile(name) == 0;
}
// Starts writing the file's data to the disk and returns at once, so that
// a later SysSyncFile finds little left to wait for. Where the system has
// no such call it does nothing.
int SysStartWriteback(const std::string& name);
// Waits until the file's data, or the directory's entries, are on the disk.
int SysSyncFile(const std::string& name);
int SysSyncDirectory(const std::string& name);
// Waits until the data and names of all these files, which lie on the
// volume of `folder`, are on the disk. Where the system can flush a whole
// volume in one call it does so: a wait per file costs a journal commit each.
int SysSyncFiles(const std::vector<std::string>& names, const std::string& folder);

struct TSysDirEntry {
    std::string Name;
    bool IsDirectory = false;  // a link is not followed: it counts as a file
};
// The entries of a directory, without "." and "..".
int SysListDirectory(const std::string& dir, std::vector<TSysDirEntry>& entries);

// Temporary files that an interrupted run must not leave behind. Tracking
// copies the name; SysRemoveTrackedFiles only unlinks and may be called from
// a signal handler.
void SysTrackTemporaryFile(const std::string& name);
void SysUntrackTemporaryFile(const std::string& name);
void SysRemoveTrackedFiles();
