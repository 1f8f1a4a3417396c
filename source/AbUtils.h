// Stateless helpers shared by the whole archive layer: CRC-32, progress
// percentages, DOS and Unix time stamps, file times and attributes, path
// strings, wildcard masks, drive queries and temporary files.
//
// Paths on disk use the native separator (AbPathDelim). Stored archive names
// are parsed the same on every platform: '/' and '\' both separate, ':' marks
// a drive or a stream.
#pragma once

#include "AbLimits.h"
#include "Classes.h"
#include "SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#ifdef _WIN32
constexpr char AbPathDelim = '\\';
#else
constexpr char AbPathDelim = '/';
#endif
constexpr char AbDosPathDelim = '\\';
constexpr char AbUnixPathDelim = '/';

// Either separator of a stored name.
constexpr bool AbIsPathDelim(char c) { return c == '/' || c == '\\'; }
// Stored names, masks and suffixes fold ASCII letters only; every other
// byte compares exact, whatever the locale.
constexpr char AbAsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool AbSameTextAscii(std::string_view a, std::string_view b);

// How many threads the work of the calling thread may keep busy, 0 when
// nothing is set here. A thread that decodes one item while others keep
// every core busy gains nothing from helper threads of its own.
int AbThreadsHere();
// Sets it for the calling thread while it lives.
class TAbThreadsHere {
public:
    explicit TAbThreadsHere(int Count);
    ~TAbThreadsHere();
    TAbThreadsHere(const TAbThreadsHere&) = delete;
    TAbThreadsHere& operator=(const TAbThreadsHere&) = delete;

private:
    int FSaved;
};

// Windows attribute bits.
enum : std::uint32_t {
    faReadOnly = 0x01,
    faHidden = 0x02,
    faSysFile = 0x04,
    faDirectory = 0x10,
    faArchive = 0x20,
};

// --- CRC-32 (reflected, polynomial 0xEDB88320) ------------------------------

extern const std::uint32_t AbCrc32Table[256];

// Feeds `count` bytes into the register; no inversion before or after.
void Crc32Update(std::uint32_t& crc, const void* buffer, std::int64_t count);
inline std::uint32_t Crc32UpdateByte(std::uint8_t b, std::uint32_t crc)
{
    return AbCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}
// CRC-32 of 8-bit text: register all ones, complement at the end.
std::uint32_t Crc32OfText(std::string_view text);

// --- Progress ----------------------------------------------------------------

// Whole percentage 0..100 of done out of total, without 32-bit overflow.
std::uint8_t PercentDone(std::int64_t done, std::int64_t total);

// --- Time stamps ---------------------------------------------------------------

// Raises EConvertError for a stamp that is not a real date or time of day.
TDateTime DosStampToDateTime(std::uint16_t date, std::uint16_t time);
// 0 for years outside 1980..2107; odd seconds round down.
std::uint32_t DateTimeToDosStamp(TDateTime value);

int LocalBiasSeconds();
// 64-bit on both sides: times before 1970 and after 2038 are real times.
TDateTime UnixSecondsToLocal(std::int64_t seconds);
std::int64_t LocalToUnixSeconds(TDateTime value);
// An NTFS time (100 ns units since 1601-01-01 UTC) as Unix seconds.
std::int64_t NtfsTimeToUnixSeconds(std::uint64_t ntfsTime);

// --- Files -----------------------------------------------------------------------

struct TFileInfo {
    TDateTime ModTime = 0;
    std::int64_t Size = -1;
    std::uint32_t Attributes = 0xFFFFFFFF;
    std::uint32_t Mode = 0;
};

bool SetFileModTime(const std::string& name, TDateTime value);
// Sets the last-write time to exactly this instant (UTC), whatever the year.
bool SetFileModTimeUnix(const std::string& name, std::int64_t seconds, std::int32_t nanoseconds = 0);
// Only the read-only bit has a meaning on this platform.
bool SetFileAttributesByName(const std::string& name, std::uint32_t attributes);
bool QueryFileInfo(const std::string& name, TFileInfo& info);
std::int64_t FileSizeByName(const std::string& name);
// A file (symbolic links followed), not a directory.
bool FileExists(const std::string& name);
TDateTime FileModTimeByName(const std::string& name);

std::uint32_t UnixModeToDosAttributes(std::uint32_t mode);
std::uint32_t DosAttributesToUnixMode(std::uint32_t attributes);

// --- Paths -------------------------------------------------------------------------

enum TPathKind { pkNameOnly, pkRelative, pkAbsolute };

std::string EnsureTrailingBackslash(const std::string& path);
// Characters before the n-th separator, or the whole length.
std::size_t BackslashPrefixLength(std::string_view s, int n);
TPathKind ClassifyPath(std::string_view path);
// Each out value is optional. Both separators split; the directory comes back
// with native separators and its trailing one.
void SplitFileSpec(std::string_view spec, std::string* drive, std::string* dir, std::string* name);
void SplitDirSegments(std::string_view dir, TStrings& list);
void DropDrive(std::string& path);
void DropLeadingParentRefs(std::string& path);
// Separators of a stored name to '/', or to the native separator.
void BackslashesToSlashes(std::string& path);
void SlashesToBackslashes(std::string& path);
// Creates every missing level; raises EInOutError for the first that fails.
void ForceDirectoryChain(const std::string& dir);
// The path rebuilt from the short (8.3) names of the entries found on disk;
// an entry without one keeps its own name.
std::string ShortPathForm(const std::string& path);

// --- Masks ---------------------------------------------------------------------------

bool NameMatchesMask(std::string_view name, std::string_view mask);
// Whether name[i-1..] matches mask[j-1..] (1-based positions, as stored).
bool MaskMatches(std::string_view s, std::size_t i, std::string_view m, std::size_t j);

// --- Drives and temporary files ----------------------------------------------------

bool DriveIsRemovable(const std::string& path);
std::int64_t FreeBytesForPath(const std::string& path);
std::string SystemTempDir();
std::string MakeTempFileName(const std::string& dir, bool create = true);

// --- Replacing a file safely ---------------------------------------------------------

// The output of one extracted file. A new file is written under its own name,
// created only if nothing of that name exists; the data for a file that exists
// go to a temporary file beside it instead, and Commit() puts them in its
// place (a read-only target is removed first). Without a commit the new or
// temporary file is deleted, so a failed item never destroys the earlier
// version of its file nor leaves a part of itself. Writes keep the free-space
// reserve of the limits on the target's volume.
class TAbReplacementFile {
public:
    explicit TAbReplacementFile(const std::string& targetName, const TAbExtractLimits& limits = {});
    ~TAbReplacementFile();
    TAbReplacementFile(const TAbReplacementFile&) = delete;
    TAbReplacementFile& operator=(const TAbReplacementFile&) = delete;

    TStream& Stream() { return *FGuard; }
    const std::string& TargetName() const { return FTargetName; }
    // Whether a file of the target's name existed: the data wait beside it.
    bool ReplacesExisting() const { return !FTempName.empty(); }
    // What Commit gives the file, through its open handle where it can (a
    // read-only state is set by name after the rename that replaces a file).
    // Results are not checked, as for the by-name calls.
    void SetModTime(TDateTime Value);
    void SetModTimeUnix(std::int64_t Seconds, std::int32_t Nanoseconds = 0);
    void SetAttributes(std::uint32_t Attributes);
    // Closes the stream and moves the data into place; raises EInOutError.
    void Commit();

private:
    std::string FTargetName;
    // The file being written: the target itself or the temporary file.
    std::string FWrittenName;
    std::string FTempName;
    std::unique_ptr<THandleStream> FStream;
    std::unique_ptr<TAbFreeSpaceGuard> FGuard;
    std::uint32_t FAttributes = 0;
    bool FSetAttributes = false;
};
