// The file, time and volume services on Windows: wide calls only, every name
// through WinLongPath.
#include "SysFiles.h"

#include "SysFilesPrivate.h"
#include "SysUtils.h"
#include "WinText.h"

#include <windows.h>

#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
// Ten million 100-nanosecond ticks per second, the unit FILETIME counts in.
constexpr std::int64_t kTicksPerSecond = 10000000;

// Joins the two 32-bit halves into one tick count; FileTime below splits it again.
std::int64_t Ticks(const FILETIME& time)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

FILETIME FileTime(std::int64_t ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return time;
}

// An empty name answers false without a system call.
bool QueryAttributes(const std::string& name, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return !name.empty() && ::GetFileAttributesExW(WinLongPath(name).c_str(), GetFileExInfoStandard, &data) != 0;
}

// Opened for its attributes only: works on a read-only file and on one that
// another program holds open, and also on a folder.
HANDLE OpenForAttributes(const std::string& name, DWORD access)
{
    return ::CreateFileW(WinLongPath(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The last-write time only, through the handle.
bool SetWriteTime(const std::string& name, const FILETIME& written)
{
    // FILE_WRITE_ATTRIBUTES is the only right SetFileTime needs; the creation and access times,
    // passed as null, stay as they were.
    const HANDLE handle = OpenForAttributes(name, FILE_WRITE_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool done = ::SetFileTime(handle, nullptr, nullptr, &written) != 0;
    ::CloseHandle(handle);
    return done;
}

// The base is the text before the first dot, with trailing spaces removed and ASCII letters in
// upper case: "Com1 .log" gives "Com1 ", then "COM1", which is a device.
bool HasReservedBase(std::string_view component)
{
    // The device names stay devices with any extension: "con.txt" is CON.
    std::string base(component.substr(0, component.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (base == device)
            return true;
    // Exactly four characters, COM or LPT and one digit, as in "LPT3" or "com9.txt".
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '0' &&
        base[3] <= '9')
        return true;
    // COM and LPT with a superscript one, two or three are devices too.
    if (base.size() == 5 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
        static_cast<unsigned char>(base[3]) == 0xC2 &&
        (base[4] == '\xB9' || base[4] == '\xB2' || base[4] == '\xB3'))
        return true;
    return false;
}

} // namespace

// A directory reports size 0; ModTime is whole seconds since 1970, and the division truncates, so
// 15,000,000 ticks past the Unix epoch give 1 second.
bool SysQueryFile(const std::string& name, TSysFileData& data)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!QueryAttributes(name, attributes))
        return false;
    data.IsDirectory = (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    data.IsReadOnly = (attributes.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    data.Size = data.IsDirectory
                    ? 0
                    : static_cast<std::int64_t>((static_cast<std::uint64_t>(attributes.nFileSizeHigh) << 32) |
                                                attributes.nFileSizeLow);
    data.ModTime = static_cast<std::time_t>((Ticks(attributes.ftLastWriteTime) - kUnixEpochTicks) / kTicksPerSecond);
    return true;
}

bool SysFileExists(const std::string& name)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    return QueryAttributes(name, attributes) && (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SysDirectoryExists(const std::string& name)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    return QueryAttributes(name, attributes) && (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Answers 0 on success, otherwise the Windows error code, for example ERROR_ALREADY_EXISTS for an
// existing folder.
int SysCreateDirectory(const std::string& name)
{
    return ::CreateDirectoryW(WinLongPath(name).c_str(), nullptr) ? 0 : static_cast<int>(::GetLastError());
}

// Any reparse point counts, so a junction answers true as well as a symbolic link.
bool SysIsSymbolicLink(const std::string& name)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    return QueryAttributes(name, attributes) && (attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A plain replacing move comes first, written through to disk before it returns; the slower path
// below runs only when access was denied and the target is an existing read-only file.
int SysRenameReplacing(const std::string& source, const std::string& target)
{
    const std::wstring from = WinLongPath(source);
    const std::wstring to = WinLongPath(target);
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    DWORD error = ::GetLastError();
    TSysFileData data;
    if (error != ERROR_ACCESS_DENIED || !SysQueryFile(target, data) || data.IsDirectory || !data.IsReadOnly)
        return static_cast<int>(error);
    // A read-only target refuses to be replaced: clear the flag and let
    // ReplaceFileW swap the files, which keeps the target until the new one
    // stands in its place.
    SysSetReadOnly(target, false);
    // ReplaceFileW takes the file being replaced first and its replacement second, the reverse of
    // MoveFileExW.
    if (::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return 0;
    error = ::GetLastError();
    // If the swap failed, a plain move is tried once more now that the read-only flag is gone;
    // when that fails too, the flag is restored and the ReplaceFileW error is returned.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    SysSetReadOnly(target, true);
    return static_cast<int>(error);
}

std::string SysExpandFileName(const std::string& name)
{
    return WinShortenLongPath(WinLongPath(name.empty() ? std::string(".") : name));
}

// Absolute means a drive letter with a separator, as in "C:\x" or "c:/x", or two leading
// separators, as in "\\server\share"; "C:x" and "\x" answer false.
bool SysIsAbsolutePath(const std::string& name)
{
    auto delim = [](char c) { return c == '\\' || c == '/'; };
    if (name.size() >= 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
        name[1] == ':' && delim(name[2]))
        return true;
    return name.size() >= 2 && delim(name[0]) && delim(name[1]);
}

// The first call asks for the length needed, including the null; a second result at or above that
// length means the name changed in between and nothing is returned. Only the last component of the
// short path is answered, after trailing backslashes are dropped.
std::string SysShortName(const std::string& name)
{
    const std::wstring full = WinLongPath(name);
    const DWORD needed = ::GetShortPathNameW(full.c_str(), nullptr, 0);
    if (needed == 0)
        return {};
    std::wstring shortPath(needed, L'\0');
    const DWORD length = ::GetShortPathNameW(full.c_str(), shortPath.data(), needed);
    if (length == 0 || length >= needed)
        return {};
    shortPath.resize(length);
    while (shortPath.size() > 1 && shortPath.back() == L'\\')
        shortPath.pop_back();
    const std::size_t cut = shortPath.find_last_of(L'\\');
    return WinUtf8(cut == std::wstring::npos ? shortPath : shortPath.substr(cut + 1));
}

// Checks each component between '\' and '/' and answers the first reason found, or an empty string
// when every component can be used; "a/con.txt" passes "a" and stops at "con.txt". The <= bound
// also visits the empty component after a trailing separator, which passes.
std::string SysUnusableName(const std::string& relativeName)
{
    std::size_t start = 0;
    while (start <= relativeName.size()) {
        std::size_t end = relativeName.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = relativeName.size();
        const std::string_view component = std::string_view(relativeName).substr(start, end - start);
        for (const char c : component) {
            if (static_cast<unsigned char>(c) < 32)
                return "The name holds a control character, which Windows does not allow in a file name";
            if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
                if (c == ':')
                    return "A colon would name a data stream of another file on Windows";
                return Format("The character '%c' is not allowed in a file name on Windows", c);
            }
        }
        // "name." and "name " would become "name" on disk.
        if (!component.empty() && (component.back() == '.' || component.back() == ' '))
            return "Windows drops a dot or a space at the end of a name, which would make it another file";
        if (HasReservedBase(component))
            return Format("\"%.*s\" is a device name on Windows", static_cast<int>(component.size()), component.data());
        start = end + 1;
    }
    return {};
}

namespace {

// Local clock fields as the system's UTC file time.
bool LocalFileTime(int year, int month, int day, int hour, int minute, int second, FILETIME& written)
{
    // The active time zone's rules, daylight saving included, turn the local fields into UTC.
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(year);
    local.wMonth = static_cast<WORD>(month);
    local.wDay = static_cast<WORD>(day);
    local.wHour = static_cast<WORD>(hour);
    local.wMinute = static_cast<WORD>(minute);
    local.wSecond = static_cast<WORD>(second);
    SYSTEMTIME utc;
    return ::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && ::SystemTimeToFileTime(&utc, &written);
}

} // namespace

// Fails when the local time cannot be converted or when the file cannot be opened to set its write
// time.
bool SysSetFileModTimeLocal(const std::string& name, int year, int month, int day, int hour, int minute, int second)
{
    FILETIME written;
    return LocalFileTime(year, month, day, hour, minute, second, written) && SetWriteTime(name, written);
}

namespace {

HANDLE HandleOf(int handle)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(handle));
}

bool SetWrittenTime(HANDLE handle, std::int64_t ticks)
{
    const FILETIME written = FileTime(ticks);
    return handle != INVALID_HANDLE_VALUE && ::SetFileTime(handle, nullptr, nullptr, &written) != 0;
}

} // namespace

// CREATE_NEW fails on an existing name, so this never opens a file that was already there; it
// answers a descriptor that owns the handle, or -1.
int SysCreateNewFile(const std::string& name)
{
    const HANDLE handle = ::CreateFileW(WinLongPath(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0)
        ::CloseHandle(handle);
    return fd;
}

void SysCloseFile(int handle)
{
    if (handle >= 0)
        ::_close(handle);
}

bool SysSetHandleModTimeLocal(int handle, int year, int month, int day, int hour, int minute, int second)
{
    FILETIME written;
    return LocalFileTime(year, month, day, hour, minute, second, written) &&
           SetWrittenTime(HandleOf(handle), Ticks(written));
}

// nanoseconds / 100 drops anything finer than a tick: seconds 0 and 250 ns give kUnixEpochTicks +
// 2.
bool SysSetHandleModTime(int handle, std::int64_t seconds, std::int32_t nanoseconds)
{
    // FILETIME counts from 1601 and stops before year 30828.
    if (seconds < -11644473600LL || seconds > 910692730085LL)
        return false;
    return SetWrittenTime(HandleOf(handle), seconds * kTicksPerSecond + nanoseconds / 100 + kUnixEpochTicks);
}

// Setting the flag that is already in place succeeds without a write; when clearing read-only
// would leave no attribute at all, FILE_ATTRIBUTE_NORMAL is passed, because zero attributes in
// FILE_BASIC_INFO would mean "leave unchanged".
bool SysSetHandleReadOnly(int handle, bool readOnly)
{
    const HANDLE file = HandleOf(handle);
    FILE_BASIC_INFO info{};
    if (file == INVALID_HANDLE_VALUE || !::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info))
        return false;
    const DWORD before = info.FileAttributes;
    DWORD after = readOnly ? (before | FILE_ATTRIBUTE_READONLY) : (before & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (after == before)
        return true;
    if (after == 0)
        after = FILE_ATTRIBUTE_NORMAL;
    // Zero times leave the file's times as they are.
    FILE_BASIC_INFO change{};
    change.FileAttributes = after;
    return ::SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change) != 0;
}

// Converts through ticks since 1601 into UTC fields, then into local fields under the active time
// zone's rules.
bool SysUnixToLocalFields(std::time_t seconds, int& year, int& month, int& day, int& hour, int& minute, int& second)
{
    // FILETIME counts from 1601 and stops before year 30828.
    if (seconds < -11644473600LL || seconds > 910692730085LL)
        return false;
    const FILETIME time = FileTime(static_cast<std::int64_t>(seconds) * kTicksPerSecond + kUnixEpochTicks);
    SYSTEMTIME utc, local;
    if (!::FileTimeToSystemTime(&time, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return false;
    year = local.wYear;
    month = local.wMonth;
    day = local.wDay;
    hour = local.wHour;
    minute = local.wMinute;
    second = local.wSecond;
    return true;
}

// The same attribute change as SysSetHandleReadOnly, on a handle opened here by name and closed
// again whatever the outcome.
bool SysSetReadOnly(const std::string& name, bool readOnly)
{
    const HANDLE handle = OpenForAttributes(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILE_BASIC_INFO info{};
    bool done = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) != 0;
    if (done) {
        const DWORD before = info.FileAttributes;
        DWORD after = readOnly ? (before | FILE_ATTRIBUTE_READONLY) : (before & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        if (after != before) {
            if (after == 0)
                after = FILE_ATTRIBUTE_NORMAL;
            // Zero times leave the file's times as they are.
            FILE_BASIC_INFO change{};
            change.FileAttributes = after;
            done = ::SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change) != 0;
        }
    }
    ::CloseHandle(handle);
    return done;
}

// The bias is minutes added to local time to get UTC, so a zone one hour ahead of UTC has bias -60
// and answers -3600; an unknown zone state adds neither extra bias.
int SysLocalBiasSeconds()
{
    TIME_ZONE_INFORMATION zone;
    const DWORD which = ::GetTimeZoneInformation(&zone);
    LONG bias = zone.Bias;
    if (which == TIME_ZONE_ID_DAYLIGHT)
        bias += zone.DaylightBias;
    else if (which == TIME_ZONE_ID_STANDARD)
        bias += zone.StandardBias;
    return static_cast<int>(bias) * 60;
}

// GetVolumePathNameW finds the root of the volume, such as "D:\", even for a path that does not
// exist yet; only DRIVE_REMOVABLE counts, so an optical or network drive answers false.
bool SysIsRemovable(const std::string& path)
{
    // The root of the volume holding the path, which need not exist yet.
    const std::wstring full = WinLongPath(path.empty() ? std::string(".") : path);
    wchar_t root[MAX_PATH + 1];
    if (!::GetVolumePathNameW(full.c_str(), root, MAX_PATH + 1))
        return false;
    return ::GetDriveTypeW(root) == DRIVE_REMOVABLE;
}

namespace {

// The system asks for a folder; a file's name (the file need not exist yet)
// stands for the folder it lies in.
bool VolumeSpace(const std::string& path, ULARGE_INTEGER& available, ULARGE_INTEGER& total)
{
    // When the full path fails, typically because it names a file yet to be made, the part up to
    // and including the last backslash is tried: "D:\out\new.zip" is retried as "D:\out\".
    const std::wstring full = WinLongPath(path.empty() ? std::string(".") : path);
    if (::GetDiskFreeSpaceExW(full.c_str(), &available, &total, nullptr))
        return true;
    const std::size_t separator = full.find_last_of(L'\\');
    return separator != std::wstring::npos &&
           ::GetDiskFreeSpaceExW(full.substr(0, separator + 1).c_str(), &available, &total, nullptr);
}

} // namespace

// Answers the bytes available to this user, which quotas can make smaller than the volume's free
// space; -1 when unknown.
std::int64_t SysFreeBytes(const std::string& path)
{
    ULARGE_INTEGER available, total;
    if (!VolumeSpace(path, available, total))
        return -1;
    return static_cast<std::int64_t>(available.QuadPart);
}

// GetModuleFileNameW fills the whole buffer when the name does not fit, so only a length below the
// buffer size is final; otherwise the buffer doubles and the call repeats.
std::string SysProgramFileName()
{
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return {};
        if (length < name.size()) {
            name.resize(length);
            return WinShortenLongPath(name);
        }
        name.resize(name.size() * 2);
    }
}

// "." when the program's name has no separator, or could not be found.
std::string SysProgramDirectory()
{
    const std::string name = SysProgramFileName();
    const std::size_t cut = name.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : name.substr(0, cut);
}

// The folder text is freed even when the call fails, as the API asks; an empty string means the
// folder could not be found.
std::string SysUserDataDirectory()
{
    wchar_t* folder = nullptr;
    std::string result;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder)))
        result = WinUtf8(folder);
    ::CoTaskMemFree(folder);
    return result;
}

// The probe name holds the process id and the attempt number; only a name that already exists
// moves on to the next attempt, up to 16, and any other error answers false at once.
// Delete-on-close removes the file when the handle closes.
bool SysCanWriteDirectory(const std::string& dir)
{
    // Access lists, read-only media and folders another program locked only
    // show when a file is made: make one that goes when it is closed.
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        std::wstring name = WinLongPath(dir);
        if (name.back() != L'\\')
            name += L'\\';
        name += L"~velocarta-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(attempt) + L".tmp";
        const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

// _doserrno is cleared first so a stale system code from an earlier call is not reported for this
// one.
std::FILE* SysOpenFile(const std::string& name, const char* mode, int& error)
{
    _doserrno = 0;
    std::FILE* file = ::_wfopen(WinLongPath(name).c_str(), WinWide(mode).c_str());
    error = file ? 0 : SysStreamError();
    return file;
}

// The fallback maps errno: ENOSPC to ERROR_DISK_FULL, ENOENT to ERROR_FILE_NOT_FOUND, anything
// else to ERROR_INVALID_PARAMETER.
int SysStreamError()
{
    // The C runtime keeps the system's code beside errno; a failure of its
    // own (a bad mode) has none.
    const unsigned long system = _doserrno;
    if (system != 0)
        return static_cast<int>(system);
    return errno == ENOSPC ? ERROR_DISK_FULL : errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
}

// Maps portable conditions onto the Windows codes the other functions here return, so callers
// compare against one set of codes; anything unlisted becomes ERROR_GEN_FAILURE.
int SysErrorCode(std::errc condition)
{
    switch (condition) {
    case std::errc::no_such_file_or_directory: return ERROR_FILE_NOT_FOUND;
    case std::errc::permission_denied:
    case std::errc::is_a_directory: return ERROR_ACCESS_DENIED;
    case std::errc::directory_not_empty: return ERROR_DIR_NOT_EMPTY;
    case std::errc::no_space_on_device: return ERROR_DISK_FULL;
    case std::errc::invalid_argument: return ERROR_INVALID_DATA;
    case std::errc::not_enough_memory: return ERROR_NOT_ENOUGH_MEMORY;
    case std::errc::connection_refused: return WSAECONNREFUSED;
    case std::errc::io_error: return ERROR_WRITE_FAULT;
    default: return ERROR_GEN_FAILURE;
    }
}

// Falls back to "C:\" when GetTempPathW fails or needs more room than the buffer; the answer
// always ends with a backslash.
std::string SysTempDirectory()
{
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    std::string dir = length == 0 || length > MAX_PATH + 1 ? std::string("C:\\") : WinUtf8(std::wstring_view(buffer, length));
    if (dir.back() != '\\')
        dir += '\\';
    return dir;
}

// Unlike the descriptor-returning overload above, this one closes the new file at once and reports
// only whether it was made, already existed or failed for another reason.
TNewFile SysCreateNewFile(const std::string& name, unsigned)
{
    // Not shared while it is made: nobody else reads it before we do. The
    // permissions of the folder apply; Windows has no mode bits to give.
    const HANDLE handle = ::CreateFileW(WinLongPath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return TNewFile::Created;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? TNewFile::Exists : TNewFile::Failed;
}

// Any failure is ignored: this runs from the interrupt handler, which has no one to report to.
void SysRemoveTrackedName(const char* name)
{
    ::DeleteFileW(WinLongPath(name).c_str());
}

int SysRemoveFile(const std::string& name)
{
    return ::DeleteFileW(WinLongPath(name).c_str()) ? 0 : static_cast<int>(::GetLastError());
}

int SysRemoveDirectory(const std::string& name)
{
    return ::RemoveDirectoryW(WinLongPath(name).c_str()) ? 0 : static_cast<int>(::GetLastError());
}

// Sets the write time only; nanoseconds are cut to 100 ns ticks as in SysSetHandleModTime.
bool SysSetFileModTime(const std::string& name, std::int64_t seconds, std::int32_t nanoseconds)
{
    return SetWriteTime(name, FileTime(seconds * kTicksPerSecond + kUnixEpochTicks + nanoseconds / 100));
}

// Mode 0644 has the owner's write bit and leaves the file writable; 0444 makes it read-only.
bool SysSetPermissions(const std::string& name, unsigned mode)
{
    // Only the owner's write bit has a Windows counterpart: the read-only flag.
    return SysSetReadOnly(name, (mode & 0200) == 0);
}

// Both values are written only on success; on failure they keep what they held.
bool SysVolumeSpace(const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes)
{
    ULARGE_INTEGER available, total;
    if (!VolumeSpace(path, available, total))
        return false;
    freeBytes = static_cast<std::int64_t>(available.QuadPart);
    totalBytes = static_cast<std::int64_t>(total.QuadPart);
    return true;
}

// --- Replacing the user's files step by step ------------------------------------

int SysStartWriteback(const std::string&)
{
    // No call starts the writing without waiting for it; SysSyncFile does
    // all of it.
    return 0;
}

namespace {

// FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE; the result is 0 or the
// system's error code.
int FlushFile(const std::wstring& name)
{
    const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return static_cast<int>(::GetLastError());
    const int result = ::FlushFileBuffers(handle) ? 0 : static_cast<int>(::GetLastError());
    ::CloseHandle(handle);
    return result;
}

} // namespace

// The retry happens only when the first flush was refused and the file is read-only; the flag is
// put back whether or not the retry succeeded.
int SysSyncFile(const std::string& name)
{
    // Flushing needs write access, which a read-only file refuses: its flag
    // is cleared for the flush and put back after.
    const std::wstring full = WinLongPath(name);
    const int result = FlushFile(full);
    TSysFileData data;
    if (result != ERROR_ACCESS_DENIED || !SysQueryFile(name, data) || !data.IsReadOnly || !SysSetReadOnly(name, false))
        return result;
    const int retried = FlushFile(full);
    SysSetReadOnly(name, true);
    return retried;
}

// Stops at the first file that fails and returns its code; the folder is checked only after every
// file flushed.
int SysSyncFiles(const std::vector<std::string>& names, const std::string& folder)
{
    // A whole volume is flushed only by an administrator: file by file.
    for (const std::string& name : names)
        if (const int error = SysSyncFile(name))
            return error;
    return SysSyncDirectory(folder);
}

int SysSyncDirectory(const std::string& name)
{
    // NTFS writes a folder's entries through its own journal; there is no
    // folder to flush. The folder must still be there.
    return SysDirectoryExists(name) ? 0 : ERROR_PATH_NOT_FOUND;
}

// An existing folder with nothing in it answers 0 and no entries, like one whose search finds no
// match.
int SysListDirectory(const std::string& dir, std::vector<TSysDirEntry>& entries)
{
    entries.clear();
    std::wstring pattern = WinLongPath(dir);
    if (pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                             FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(error);
    }
    DWORD error = 0;
    do {
        // Inside a do-while, continue still evaluates FindNextFileW, so skipping "." and ".." does
        // not end the listing.
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0)
            continue;
        // A link or a junction is not followed: it counts as a file.
        const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        entries.push_back({WinUtf8(found.cFileName), directory});
    } while (::FindNextFileW(search, &found));
    error = ::GetLastError();
    ::FindClose(search);
    // The loop ends when FindNextFileW fails; ERROR_NO_MORE_FILES marks the normal end, and any
    // other code is returned with the entries gathered so far.
    return error == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(error);
}
