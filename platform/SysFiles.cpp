/*
 * POSIX forms of the platform's file helpers: status queries, names, time stamps, permissions,
 * free space, special folders, and writing, renaming and syncing files. Most calls return an errno
 * value (0 on success) or false, leaving the message to the caller. Local calendar times become
 * Unix seconds through mktime, with the last answer cached per thread. Read-only changes keep the
 * permission bits within the umask read at load. On Linux the sync helpers use sync_file_range and
 * syncfs; elsewhere they fsync file by file.
 */
#include "SysFiles.h"
#include "SysFilesPrivate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// stat follows symbolic links, so a link reports its target; a directory reports size 0, and
// read-only means only that the owner's write bit is clear.
bool SysQueryFile(const std::string& name, TSysFileData& data)
{
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0)
        return false;
    data.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
    data.ModTime = st.st_mtime;
    data.IsDirectory = S_ISDIR(st.st_mode);
    data.IsReadOnly = (st.st_mode & S_IWUSR) == 0;
    return true;
}

bool SysFileExists(const std::string& name)
{
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool SysDirectoryExists(const std::string& name)
{
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int SysCreateDirectory(const std::string& name)
{
    return ::mkdir(name.c_str(), 0777) == 0 ? 0 : errno;
}

bool SysIsSymbolicLink(const std::string& name)
{
    struct stat st {};
    return !name.empty() && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string SysExpandFileName(const std::string& name)
{
    std::error_code ec;
    // An empty name means the current folder; if absolute fails, the name comes back unchanged.
    const auto full = std::filesystem::absolute(name.empty() ? std::string(".") : name, ec);
    return ec ? name : full.string();
}

bool SysIsAbsolutePath(const std::string& name)
{
    return !name.empty() && name[0] == '/';
}

// Trailing slashes are cut before the last component is taken: "/a/b/" gives "b", while "/" stays
// "/" because a single character is never cut.
std::string SysShortName(const std::string& name)
{
    if (!SysFileExists(name) && !SysDirectoryExists(name))
        return {};
    std::string entry = name;
    while (entry.size() > 1 && entry.back() == '/')
        entry.pop_back();
    const std::size_t cut = entry.find_last_of('/');
    return cut == std::string::npos || entry.size() == 1 ? entry : entry.substr(cut + 1);
}

std::string SysUnusableName(const std::string&)
{
    // Any byte but NUL and '/' makes a name here.
    return {};
}

namespace {

// The local calendar time as Unix seconds, daylight saving time as the
// system's rules say for that date.
bool LocalFieldsToUnix(int year, int month, int day, int hour, int minute, int second, std::time_t& utc)
{
    // The files of an archive often share one stamp, and every mktime asks
    // the system about the zone file again: the last answer is kept, for
    // as long as the zone asked for stays the same.
    struct TAnswer {
        int Fields[6];
        std::string Zone;
        std::time_t Utc;
    };
    thread_local std::optional<TAnswer> last;
    const int fields[6] = {year, month, day, hour, minute, second};
    const char* zone = std::getenv("TZ");
    // The '=' prefix keeps an unset TZ ("") apart from a set but empty one ("="), which the C
    // library reads differently.
    const std::string zoneName = zone ? std::string("=") + zone : std::string();
    if (last && std::equal(fields, fields + 6, last->Fields) && last->Zone == zoneName) {
        utc = last->Utc;
        return true;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    utc = std::mktime(&local);
    if (utc == static_cast<std::time_t>(-1))
        return false;
    last = TAnswer{{year, month, day, hour, minute, second}, zoneName, utc};
    return true;
}

// The umask can only be read by setting it, and for that moment files that
// other threads create would get no mask at all: it is read once, while
// the program loads, before any thread of ours runs. Neither program
// changes it later.
const mode_t kProcessUmask = [] {
    // umask(0) returns the old mask, which is put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

// The permissions with write taken away or given back to whoever may read,
// within the process's umask.
mode_t ReadOnlyMode(mode_t mode, bool readOnly)
{
    // Only permission bits are kept, so the result compares with st_mode & 07777. Made writable,
    // 0444 becomes 0664 under umask 002 and 0644 under umask 022; made read-only, 0664 becomes
    // 0444.
    mode &= 07777;
    if (readOnly) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        const mode_t mask = kProcessUmask;
        mode |= S_IWUSR;
        if (mode & S_IRGRP) mode |= S_IWGRP & ~mask;
        if (mode & S_IROTH) mode |= S_IWOTH & ~mask;
    }
    return mode;
}

} // namespace

int SysCreateNewFile(const std::string& name)
{
    // O_EXCL makes creation fail when the name already exists, even as a dangling symbolic link;
    // the 0666 mode is then reduced by the umask.
    return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

void SysCloseFile(int handle)
{
    if (handle >= 0)
        ::close(handle);
}

bool SysSetHandleModTimeLocal(int handle, int year, int month, int day, int hour, int minute, int second)
{
    std::time_t utc;
    if (!LocalFieldsToUnix(year, month, day, hour, minute, second, utc))
        return false;
    // UTIME_OMIT leaves the access time as it is; only the modification time is set, in whole
    // seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {utc, 0}};
    return ::futimens(handle, times) == 0;
}

bool SysSetHandleModTime(int handle, std::int64_t seconds, std::int32_t nanoseconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(seconds), nanoseconds}};
    return ::futimens(handle, times) == 0;
}

bool SysSetHandleReadOnly(int handle, bool readOnly)
{
    struct stat st {};
    if (::fstat(handle, &st) != 0)
        return false;
    const mode_t mode = ReadOnlyMode(st.st_mode, readOnly);
    // No chmod is issued when the bits already match, so an unchanged file succeeds even where the
    // caller may not change its mode.
    return mode == (st.st_mode & 07777) || ::fchmod(handle, mode) == 0;
}

bool SysSetFileModTimeLocal(const std::string& name, int year, int month, int day, int hour, int minute, int second)
{
    std::time_t utc;
    if (!LocalFieldsToUnix(year, month, day, hour, minute, second, utc))
        return false;
    const timespec times[2] = {{0, UTIME_OMIT}, {utc, 0}};
    return ::utimensat(AT_FDCWD, name.c_str(), times, 0) == 0;
}

bool SysSetFileModTime(const std::string& name, std::int64_t seconds, std::int32_t nanoseconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(seconds), nanoseconds}};
    return ::utimensat(AT_FDCWD, name.c_str(), times, 0) == 0;
}

bool SysUnixToLocalFields(std::time_t seconds, int& year, int& month, int& day, int& hour, int& minute, int& second)
{
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return false;
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
    hour = local.tm_hour;
    minute = local.tm_min;
    // A leap second (tm_sec 60) is clamped to 59, so callers get a value in 0-59.
    second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return true;
}

bool SysSetReadOnly(const std::string& name, bool readOnly)
{
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
        return false;
    const mode_t mode = ReadOnlyMode(st.st_mode, readOnly);
    return mode == (st.st_mode & 07777) || ::chmod(name.c_str(), mode) == 0;
}

bool SysSetPermissions(const std::string& name, unsigned mode)
{
    // Only the nine rwx bits are applied, so setuid, setgid and sticky bits are cleared.
    return ::chmod(name.c_str(), static_cast<mode_t>(mode & 0777)) == 0;
}

void SysRemoveTrackedName(const char* name)
{
    ::unlink(name);
}

int SysLocalBiasSeconds()
{
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local))
        return 0;
    // tzset picks up a changed TZ first. tm_gmtoff counts seconds east of UTC, so the bias is its
    // negation: UTC+2 gives -7200.
    return static_cast<int>(-local.tm_gmtoff);
}

bool SysIsRemovable(const std::string& path)
{
    // One tree here: ask about the nearest folder that exists.
    std::filesystem::path probe(path.empty() ? std::string(".") : path);
    std::error_code ec;
    // Climbs to the nearest existing ancestor, stopping at the root; a relative path that runs out
    // becomes empty, and then "/" is asked.
    while (!probe.empty() && !std::filesystem::exists(probe, ec) && probe != probe.parent_path())
        probe = probe.parent_path();
    struct stat st {};
    if (::stat(probe.empty() ? "/" : probe.c_str(), &st) != 0)
        return false;
    // The block device of the file system, then its whole disk if it is a partition.
    const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    for (const char* relative : {"/removable", "/../removable"}) {
        std::ifstream flag(device + relative);
        int value = 0;
        if (flag >> value)
            return value == 1;
    }
    return false;
}

std::int64_t SysFreeBytes(const std::string& path)
{
    struct statvfs vfs {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0)
        return -1;
    // f_bavail counts the blocks an unprivileged user may still use, in units of f_frsize; -1
    // means statvfs failed.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

bool SysVolumeSpace(const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes)
{
    struct statvfs vfs {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0)
        return false;
    freeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    totalBytes = static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize);
    return true;
}

std::string SysProgramDirectory()
{
    std::error_code ec;
    std::filesystem::path exe = SysProgramFileName();
    if (exe.empty())
        exe = std::filesystem::current_path(ec) / "program";
    return exe.parent_path().string();
}

std::string SysProgramFileName()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string SysUserDataDirectory()
{
    // A relative XDG_DATA_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    return home && home[0] ? std::string(home) + "/.local/share" : std::string();
}

bool SysCanWriteDirectory(const std::string& dir)
{
    // Creating an entry in a folder needs both write and search permission.
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::FILE* SysOpenFile(const std::string& name, const char* mode, int& error)
{
    std::FILE* file = std::fopen(name.c_str(), mode);
    error = file ? 0 : errno;
    return file;
}

int SysStreamError()
{
    return errno;
}

int SysErrorCode(std::errc condition)
{
    return static_cast<int>(condition);
}

std::string SysTempDirectory()
{
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty())
        dir = "/tmp";
    // The result always ends in '/', so callers can append a file name directly.
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

TNewFile SysCreateNewFile(const std::string& name, unsigned permissions)
{
    // Unlike the other overload, the file is closed at once; only whether the name was free is
    // reported, with EEXIST told apart from other failures.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd >= 0) {
        ::close(fd);
        return TNewFile::Created;
    }
    return errno == EEXIST ? TNewFile::Exists : TNewFile::Failed;
}

// --- Replacing the user's files step by step ------------------------------------

int SysRenameReplacing(const std::string& from, const std::string& to)
{
    // A read-only file is replaced like any other here: the folder's
    // permissions decide.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int SysRemoveFile(const std::string& name)
{
    return ::unlink(name.c_str()) == 0 ? 0 : errno;
}

int SysRemoveDirectory(const std::string& name)
{
    return ::rmdir(name.c_str()) == 0 ? 0 : errno;
}

namespace {

int SyncOpened(const std::string& name, int flags)
{
    const int fd = ::open(name.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The file is opened only to fsync it; the error reported is fsync's, and close's result is
    // ignored.
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

} // namespace

int SysStartWriteback(const std::string& name)
{
#if defined(__linux__)
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Offsets 0 and 0 cover the whole file; SYNC_FILE_RANGE_WRITE starts writing dirty pages
    // without waiting, so a later fsync has less left to do. On other systems nothing is started
    // and 0 is returned.
    const int result = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
    ::close(fd);
    return result;
#else
    (void)name;
    return 0;
#endif
}

int SysSyncFile(const std::string& name)
{
    return SyncOpened(name, O_RDONLY);
}

int SysSyncDirectory(const std::string& name)
{
    return SyncOpened(name, O_RDONLY | O_DIRECTORY);
}

int SysSyncFiles(const std::vector<std::string>& names, const std::string& folder)
{
#if defined(__linux__)
    (void)names;
    // One syncfs flushes the whole file system that holds the folder, which covers every named
    // file and the folder at once; the names are not used.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
#else
    // Each file is synced in turn, stopping at the first error, and the folder comes last so its
    // entries reach the disk.
    for (const std::string& name : names)
        if (const int error = SysSyncFile(name))
            return error;
    return SysSyncDirectory(folder);
#endif
}

int SysListDirectory(const std::string& dir, std::vector<TSysDirEntry>& entries)
{
    entries.clear();
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // symlink_status does not follow links, so a link to a folder is listed as not a
        // directory.
        const auto status = it->symlink_status(error);
        if (error)
            break;
        entries.push_back({it->path().filename().string(), std::filesystem::is_directory(status)});
    }
    // On an error the entries read so far stay in the vector, and the error's value is returned.
    return error ? error.value() : 0;
}
