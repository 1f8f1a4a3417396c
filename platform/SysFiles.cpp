#include "SysFiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

bool SysDeleteFile(const std::string& name)
{
    return ::unlink(name.c_str()) == 0;
}

int SysReplaceFile(const std::string& source, const std::string& target)
{
    if (::rename(source.c_str(), target.c_str()) == 0)
        return 0;
    const int error = errno;
    if (!SysFileExists(target))
        return error;
    // A system that refuses to replace a read-only file: remove it first.
    SysSetReadOnly(target, false);
    ::unlink(target.c_str());
    return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

std::string SysExpandFileName(const std::string& name)
{
    std::error_code ec;
    const auto full = std::filesystem::absolute(name.empty() ? std::string(".") : name, ec);
    return ec ? name : full.string();
}

bool SysIsAbsolutePath(const std::string& name)
{
    return !name.empty() && name[0] == '/';
}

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

bool SysSetFileModTimeLocal(const std::string& name, int year, int month, int day, int hour, int minute, int second)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    const std::time_t utc = std::mktime(&local);
    if (utc == static_cast<std::time_t>(-1))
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
    second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return true;
}

bool SysSetReadOnly(const std::string& name, bool readOnly)
{
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    if (readOnly) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        // Give write back to whoever may read, within the process's umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode |= S_IWUSR;
        if (mode & S_IRGRP) mode |= S_IWGRP & ~mask;
        if (mode & S_IROTH) mode |= S_IWOTH & ~mask;
    }
    return mode == (st.st_mode & 07777) || ::chmod(name.c_str(), mode) == 0;
}

bool SysSetPermissions(const std::string& name, unsigned mode)
{
    return ::chmod(name.c_str(), static_cast<mode_t>(mode & 0777)) == 0;
}

namespace {

// A few slots suffice: an extraction writes one file and holds at most one
// swap file. Lock-free, so a signal handler may read them.
std::atomic<char*> trackedFiles[8];

} // namespace

void SysTrackTemporaryFile(const std::string& name)
{
    char* copy = ::strdup(name.c_str());
    if (!copy)
        return;
    for (auto& slot : trackedFiles) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, copy))
            return;
    }
    std::free(copy);
}

void SysUntrackTemporaryFile(const std::string& name)
{
    for (auto& slot : trackedFiles) {
        char* held = slot.load();
        if (held && name == held && slot.compare_exchange_strong(held, nullptr)) {
            std::free(held);
            return;
        }
    }
}

void SysRemoveTrackedFiles()
{
    for (auto& slot : trackedFiles)
        if (char* held = slot.load())
            ::unlink(held);
}

int SysLocalBiasSeconds()
{
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local))
        return 0;
    return static_cast<int>(-local.tm_gmtoff);
}

bool SysIsRemovable(const std::string& path)
{
    // One tree here: ask about the nearest folder that exists.
    std::filesystem::path probe(path.empty() ? std::string(".") : path);
    std::error_code ec;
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
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        exe = std::filesystem::current_path(ec) / "program";
    return exe.parent_path().string();
}

std::string SysTempDirectory()
{
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty())
        dir = "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

std::string SysTempFileName(const std::string& dir, const std::string& prefix, bool create, unsigned permissions)
{
    std::string base = dir;
    if (!base.empty() && base.back() != '/')
        base += '/';
    auto nameFor = [&](unsigned number) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", number & 0xFFFFu);
        return base + prefix + hex + ".tmp";
    };
    if (!create)
        return nameFor(1);
    // Seeded once per thread: opening the random device for every name
    // costs more than creating the file.
    static thread_local std::minstd_rand next(std::random_device{}());
    for (int attempt = 0; attempt < 65536; ++attempt) {
        const unsigned number = static_cast<unsigned>(next()) & 0xFFFFu;
        if (number == 0)
            continue;
        const std::string name = nameFor(number);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// --- Replacing the user's files step by step ------------------------------------

int SysRenameReplacing(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

int SyncOpened(const std::string& name, int flags)
{
    const int fd = ::open(name.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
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
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
#else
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
        const auto status = it->symlink_status(error);
        if (error)
            break;
        entries.push_back({it->path().filename().string(), std::filesystem::is_directory(status)});
    }
    return error ? error.value() : 0;
}
