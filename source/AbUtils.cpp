/*
 * Holds the shared helpers of the archive code: progress percentages; conversions between DOS
 * stamps, Unix seconds, NTFS ticks and TDateTime; file queries and attribute/mode mapping over the
 * Sys layer; path splitting and classification that accept either separator; wildcard matching;
 * and temporary names. TAbReplacementFile writes an extracted file either straight into a newly
 * created target or into a temporary file beside it, which Commit renames over the target; the
 * destructor deletes whatever was not committed. Local times pass through the DOS stamp, so times
 * set or read here share its two-second grain and its 1980 to 2107 year range. A thread-local
 * count with a scoped setter records a number of threads for the current thread.
 */
#include "AbUtils.h"

#include "AbExcept.h"
#include "SysFiles.h"

#include <algorithm>
#include <cmath>
#include <system_error>

// --- Progress ----------------------------------------------------------------

std::uint8_t PercentDone(std::int64_t done, std::int64_t total)
{
    // Scaling both keeps done * 100 inside 32 bits for totals up to 2^31 - 1.
    if (total > 0xFA0000) {
        // Adding 128 before shifting rounds to the nearest 256th. For example, total 0x1000000
        // becomes 0x10000 and done 0x800000 becomes 0x8000, which gives 50.
        done = (done + 128) >> 8;
        total = (total + 128) >> 8;
    }
    // A zero or negative total reports 0 instead of dividing by zero.
    if (total <= 0)
        return 0;
    // A done count past the total is clamped to 100.
    if (done >= total)
        return 100;
    return static_cast<std::uint8_t>(done * 100 / total);
}

// --- Time stamps ---------------------------------------------------------------

TDateTime DosStampToDateTime(std::uint16_t date, std::uint16_t time)
{
    // Date word bits 15-9 hold the years since 1980, bits 8-5 the month and bits 4-0 the day. The
    // time word holds hour in bits 15-11, minute in 10-5, and half the seconds in 4-0, so a field
    // of 29 means 58 seconds.
    const int year = (date >> 9) + 1980;
    const int month = (date >> 5) & 15;
    const int day = date & 31;
    const int hour = time >> 11;
    const int minute = (time >> 5) & 63;
    const int second = (time & 31) * 2;
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, 0);
}

std::uint32_t DateTimeToDosStamp(TDateTime value)
{
    const TDateParts d = DecodeDate(value);
    const TTimeParts t = DecodeTime(value);
    // Years outside 1980 to 2107 do not fit the 7-bit year field, and 0 marks them; callers treat
    // 0 as no stamp.
    if (d.Year < 1980 || d.Year > 2107)
        return 0;
    const std::uint32_t date = static_cast<std::uint32_t>(((d.Year - 1980) << 9) | (d.Month << 5) | d.Day);
    const std::uint32_t timeWord = static_cast<std::uint32_t>((t.Hour << 11) | (t.Minute << 5) | (t.Second >> 1));
    // The date goes in the high word and the time in the low word. The seconds lose their lowest
    // bit, so 59 is stored as 29 and reads back as 58.
    return (date << 16) | timeWord;
}

int LocalBiasSeconds()
{
    return SysLocalBiasSeconds();
}

TDateTime UnixSecondsToLocal(std::int64_t seconds)
{
    // Whole days rounded down, so a time before 1970 keeps a time of day
    // counted forwards from its midnight.
    const std::int64_t t = seconds - LocalBiasSeconds();
    // C++ division truncates toward zero, so t = -1 first gives days 0 and s -1. The fix-up turns
    // this into days -1 and s 86399, the last second of the previous day.
    std::int64_t days = t / SecsPerDay;
    std::int64_t s = t % SecsPerDay;
    if (s < 0) {
        s += SecsPerDay;
        --days;
    }
    // UnixDateDelta moves the day count from the Unix epoch onto TDateTime's day numbering.
    return static_cast<double>(days) + UnixDateDelta + static_cast<double>(s) / SecsPerDay;
}

std::int64_t LocalToUnixSeconds(TDateTime value)
{
    // Only the part past floor is decoded as time of day; milliseconds are dropped.
    const double days = std::floor(value);
    const TTimeParts t = DecodeTime(value - days);
    // Adding the bias undoes its subtraction in UnixSecondsToLocal, so the two functions are
    // inverse to whole seconds.
    return static_cast<std::int64_t>(days - UnixDateDelta) * SecsPerDay + t.Hour * 3600 + t.Minute * 60 + t.Second +
           LocalBiasSeconds();
}

// NTFS times count 100-nanosecond ticks, so dividing by 10,000,000 gives whole seconds and
// discards the remainder.
std::int64_t NtfsTimeToUnixSeconds(std::uint64_t ntfsTime)
{
    // 1601-01-01 lies 11,644,473,600 seconds before 1970-01-01.
    return static_cast<std::int64_t>(ntfsTime / 10000000) - 11644473600LL;
}

// --- Files -----------------------------------------------------------------------

namespace {

// The local clock fields a file gets for a time, at the DOS stamp's
// two-second grain; false for a time the stamp cannot hold.
struct TLocalFields {
    int Year, Month, Day, Hour, Minute, Second;
};

bool LocalFieldsOf(TDateTime value, TLocalFields& fields)
{
    // Going through the stamp rounds seconds down to even values and rejects out-of-range years
    // through its 0 result.
    const std::uint32_t stamp = DateTimeToDosStamp(value);
    if (stamp == 0)
        return false;
    const std::uint16_t date = static_cast<std::uint16_t>(stamp >> 16);
    const std::uint16_t time = static_cast<std::uint16_t>(stamp);
    // Unpacked with the same bit layout that DosStampToDateTime uses.
    fields = {(date >> 9) + 1980, (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2};
    return true;
}

} // namespace

bool SetFileModTime(const std::string& name, TDateTime value)
{
    TLocalFields f;
    // A time the stamp cannot hold reports false without touching the file.
    return LocalFieldsOf(value, f) &&
           SysSetFileModTimeLocal(name, f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

bool SetFileModTimeUnix(const std::string& name, std::int64_t seconds, std::int32_t nanoseconds)
{
    return SysSetFileModTime(name, seconds, nanoseconds);
}

bool SetFileAttributesByName(const std::string& name, std::uint32_t attributes)
{
    // Only the read-only bit is applied; directory and other flags are ignored.
    return SysSetReadOnly(name, (attributes & faReadOnly) != 0);
}

bool QueryFileInfo(const std::string& name, TFileInfo& info)
{
    // The reset comes first, so a failed query leaves default values in info.
    info = TFileInfo{};
    TSysFileData data;
    if (!SysQueryFile(name, data))
        return false;
    int year, month, day, hour, minute, second;
    // The time goes through a DOS stamp, so it keeps two-second resolution
    // and stays 0 outside the stamp's years.
    if (SysUnixToLocalFields(data.ModTime, year, month, day, hour, minute, second) && year >= 1980 && year <= 2107) {
        const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
        const auto time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second >> 1));
        info.ModTime = DosStampToDateTime(date, time);
    }
    info.Size = data.Size;
    // Only directory and read-only are derived here; faSysFile is never set.
    info.Attributes = (data.IsDirectory ? faDirectory : 0u) | (data.IsReadOnly ? faReadOnly : 0u);
    // Mode is rebuilt from these attributes, not read from the file.
    info.Mode = DosAttributesToUnixMode(info.Attributes);
    return true;
}

std::int64_t FileSizeByName(const std::string& name)
{
    TFileInfo info;
    // -1 for a file that cannot be queried, which keeps it apart from an empty file.
    return QueryFileInfo(name, info) ? info.Size : -1;
}

bool FileExists(const std::string& name)
{
    return SysFileExists(name);
}

TDateTime FileModTimeByName(const std::string& name)
{
    TFileInfo info;
    // A failed query is ignored, and the reset ModTime is returned.
    QueryFileInfo(name, info);
    return info.ModTime;
}

std::uint32_t UnixModeToDosAttributes(std::uint32_t mode)
{
    std::uint32_t attributes = 0;
    // The top four bits of a Unix mode hold the file type; regular files fall to default and get
    // no type flag.
    switch (mode & 0xF000) {
    case 0x4000: attributes = faDirectory; break;
    case 0x1000: // FIFO
    case 0x2000: // character device
    case 0x6000: // block device
    case 0xA000: // symbolic link
    case 0xC000: // socket
        attributes = faSysFile;
        break;
    default: break;
    }
    // 0x80 is the owner-write bit (0200); without it the entry counts as read-only.
    if ((mode & 0x80) == 0)
        attributes |= faReadOnly;
    return attributes;
}

std::uint32_t DosAttributesToUnixMode(std::uint32_t attributes)
{
    // Everyone may read and only the owner may write; directories also get owner search.
    // faDirectory alone gives octal 040744.
    std::uint32_t mode = 0444;
    if ((attributes & faReadOnly) == 0)
        mode |= 0200;
    if (attributes & faDirectory)
        mode |= 0x4000 | 0100;
    return mode;
}

// --- Paths -------------------------------------------------------------------------

std::string EnsureTrailingBackslash(const std::string& path)
{
    if (path.empty())
        return path;
    const char last = path.back();
    // A path already ending in a separator, a drive colon or NUL comes back unchanged, so C: stays
    // C:.
    if (AbIsPathDelim(last) || last == ':' || last == '\0')
        return path;
    return path + AbPathDelim;
}

// Returns the index of the n-th separator, or the length when there are fewer. For example, n = 2
// in a\b\c gives 3.
std::size_t BackslashPrefixLength(std::string_view s, int n)
{
    int seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (AbIsPathDelim(s[i]) && ++seen == n)
            return i;
    return s.size();
}

namespace {

bool HasDoubleDelim(std::string_view s)
{
    for (std::size_t i = 1; i < s.size(); ++i)
        if (AbIsPathDelim(s[i - 1]) && AbIsPathDelim(s[i]))
            return true;
    return false;
}

bool StartsWithDoubleDelim(std::string_view s)
{
    return s.size() >= 2 && AbIsPathDelim(s[0]) && AbIsPathDelim(s[1]);
}

std::size_t LastDelimOrColon(std::string_view s)
{
    for (std::size_t i = s.size(); i > 0; --i)
        if (AbIsPathDelim(s[i - 1]) || s[i - 1] == ':')
            return i - 1;
    return std::string_view::npos;
}

} // namespace

// Besides a leading native slash, a doubled separator anywhere or any colon counts as absolute.
// Otherwise any separator makes the path relative, and none makes it a bare name.
TPathKind ClassifyPath(std::string_view path)
{
    // A leading separator is the root of this platform's single tree.
    if (HasDoubleDelim(path) || path.find(':') != std::string_view::npos ||
        (AbPathDelim == '/' && !path.empty() && path[0] == '/'))
        return pkAbsolute;
    for (char c : path)
        if (AbIsPathDelim(c))
            return pkRelative;
    return pkNameOnly;
}

void SplitFileSpec(std::string_view spec, std::string* drive, std::string* dir, std::string* name)
{
    std::string local(spec);
    SlashesToBackslashes(local);
    // Everything up to and including the last separator or colon is directory; the rest is the
    // name.
    const std::size_t split = LastDelimOrColon(local);
    std::string dirPart = split == std::string::npos ? std::string() : local.substr(0, split + 1);
    std::string namePart = split == std::string::npos ? local : local.substr(split + 1);
    std::string drivePart;
    // Only a leading pair of separators starts a \\server\share prefix; a
    // doubled separator further in is just a redundant one.
    if (StartsWithDoubleDelim(dirPart)) {
        const std::size_t k = BackslashPrefixLength(dirPart, 4);
        drivePart = dirPart.substr(0, k);
        // min covers a prefix with no fourth separator, where k is the whole length.
        dirPart.erase(0, std::min(dirPart.size(), k + 1));
    } else if (const std::size_t colon = dirPart.find(':'); colon != std::string::npos) {
        drivePart = dirPart.substr(0, colon + 1);
        dirPart.erase(0, colon + 1);
        if (!dirPart.empty() && AbIsPathDelim(dirPart[0]))
            dirPart.erase(0, 1);
    }
    if (drive)
        *drive = std::move(drivePart);
    if (dir)
        *dir = std::move(dirPart);
    if (name)
        *name = std::move(namePart);
}

void SplitDirSegments(std::string_view dir, TStrings& list)
{
    if (dir.empty())
        return;
    // One trailing separator is removed. Empty segments from doubled or leading separators are
    // skipped by the i > start test.
    if (AbIsPathDelim(dir.back()))
        dir.remove_suffix(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || AbIsPathDelim(dir[i])) {
            if (i > start)
                list.emplace_back(dir.substr(start, i - start));
            start = i + 1;
        }
    }
}

void DropDrive(std::string& path)
{
    std::string dir, name;
    SplitFileSpec(path, nullptr, &dir, &name);
    // Only a drive or UNC prefix is removed, so C:\x\y becomes x\y, while \x\y keeps its leading
    // separator.
    path = dir + name;
}

void DropLeadingParentRefs(std::string& path)
{
    while (path.size() >= 3 && path[0] == '.' && path[1] == '.' && AbIsPathDelim(path[2]))
        path.erase(0, 3);
}

void BackslashesToSlashes(std::string& path)
{
    // Only backslashes change, whereas SlashesToBackslashes maps both kinds to the native
    // separator.
    std::replace(path.begin(), path.end(), '\\', '/');
}

void SlashesToBackslashes(std::string& path)
{
    for (char& c : path)
        if (AbIsPathDelim(c))
            c = AbPathDelim;
}

void ForceDirectoryChain(const std::string& dir)
{
    if (dir.empty() || SysDirectoryExists(dir))
        return;
    // The \\server\share of a UNC path, or the drive before the first
    // separator, is never created.
    int level = StartsWithDoubleDelim(dir) ? 5 : 2;
    // Level 2 starts below the part before the first separator, and level 5 below \\server\share.
    // Each pass takes the prefix up to one more separator, so parents are made before children.
    // For \\srv\share\a\b the first prefix is \\srv\share\a.
    for (;;) {
        const std::string part = dir.substr(0, BackslashPrefixLength(dir, level));
        if (!part.empty() && !SysDirectoryExists(part)) {
            // A failed create is accepted if the directory exists by now, for example one made by
            // another process in between.
            if (const int error = SysCreateDirectory(part); error != 0 && !SysDirectoryExists(part))
                RaiseInOutError(error, part);
        }
        // Stops once the prefix is the whole path.
        if (part.size() == dir.size())
            break;
        ++level;
    }
}

std::string ShortPathForm(const std::string& path)
{
    std::string drive, dir, name;
    SplitFileSpec(path, &drive, &dir, &name);
    TStrings segments;
    SplitDirSegments(dir, segments);
    // Each entry must exist; one without a short name keeps its own.
    const bool rooted = !drive.empty() || (!dir.empty() && AbIsPathDelim(dir[0]));
    std::string probe = drive;
    // probe builds the real path step by step, while result collects the short name of each step.
    std::string result = rooted ? drive + AbPathDelim : std::string();
    for (const auto& segment : segments) {
        // The separator is left out only before the first segment of an unrooted path.
        probe += (probe.empty() && !rooted ? "" : std::string(1, AbPathDelim)) + segment;
        const std::string entry = SysShortName(probe);
        // An empty short name means the entry was not found.
        if (entry.empty())
            throw EAbException("Path not found");
        result += entry + AbPathDelim;
    }
    probe += (probe.empty() && !rooted ? "" : std::string(1, AbPathDelim)) + name;
    const std::string entry = SysShortName(probe);
    if (entry.empty())
        throw EAbFileNotFound();
    return result + entry;
}

// --- Masks ---------------------------------------------------------------------------

bool MaskMatches(std::string_view s, std::size_t i, std::string_view m, std::size_t j)
{
    // Indices i and j are 1-based. An empty name matches only an empty mask.
    if (s.empty())
        return m.empty();
    // A whole mask of * or *.* matches any non-empty name, even one without a dot.
    if (j == 1 && (m == "*.*" || m == "*"))
        return true;
    if (m.empty())
        return i == s.size() + 1;
    // Iterative form of the recursive definition: on a mismatch, let the most
    // recent star swallow one more character. Linear in name x mask, where
    // trying every split after every star would take exponential time.
    std::size_t si = i - 1, mj = j - 1;
    // starMask is the last star seen, npos if none; starText is where the text swallowed by that
    // star ends. For example, AB.C against *.C: the star takes nothing, A fails against the dot,
    // then the star takes A, then AB, and .C matches.
    std::size_t starMask = std::string_view::npos, starText = 0;
    for (;;) {
        if (mj < m.size() && m[mj] == '*') {
            // A trailing star matches whatever is left.
            if (mj + 1 == m.size())
                return true;
            starMask = mj++;
            starText = si;
            continue;
        }
        if (si == s.size() && mj == m.size())
            return true;
        if (si < s.size() && mj < m.size() && (m[mj] == '?' || m[mj] == s[si])) {
            ++si;
            ++mj;
            continue;
        }
        // With no star to fall back on, or with the star already holding the whole rest of the
        // name, there is no match.
        if (starMask == std::string_view::npos || starText >= s.size())
            return false;
        si = ++starText;
        mj = starMask + 1;
    }
}

bool AbSameTextAscii(std::string_view a, std::string_view b)
{
    // Lengths must be equal too, and only ASCII letters are folded.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return AbAsciiUpper(x) == AbAsciiUpper(y); });
}

bool NameMatchesMask(std::string_view name, std::string_view mask)
{
    // Both strings are upper-cased and given native separators, so matching ignores case and slash
    // style.
    std::string upperName(name), upperMask(mask);
    std::transform(upperName.begin(), upperName.end(), upperName.begin(), AbAsciiUpper);
    std::transform(upperMask.begin(), upperMask.end(), upperMask.begin(), AbAsciiUpper);
    SlashesToBackslashes(upperName);
    SlashesToBackslashes(upperMask);
    const std::size_t maskSplit = LastDelimOrColon(upperMask);
    const std::size_t nameSplit = LastDelimOrColon(upperName);
    const std::string_view maskView(upperMask), nameView(upperName);
    const std::string_view maskDir = maskSplit == std::string::npos ? std::string_view() : maskView.substr(0, maskSplit + 1);
    const std::string_view nameDir = nameSplit == std::string::npos ? std::string_view() : nameView.substr(0, nameSplit + 1);
    const std::string_view maskFile = maskSplit == std::string::npos ? maskView : maskView.substr(maskSplit + 1);
    const std::string_view nameFile = nameSplit == std::string::npos ? nameView : nameView.substr(nameSplit + 1);
    // A mask without a directory matches a name in any directory. Otherwise the directory parts,
    // trailing separators included, must match too, and a name without a directory fails.
    if (!maskDir.empty() && !MaskMatches(nameDir, 1, maskDir, 1))
        return false;
    return MaskMatches(nameFile, 1, maskFile, 1);
}

// --- Drives and temporary files ----------------------------------------------------

namespace {

std::string Expand(const std::string& path)
{
    return SysExpandFileName(path);
}

} // namespace

bool DriveIsRemovable(const std::string& path)
{
    std::string full = Expand(path);
    auto startsWith = [&](std::string_view prefix) {
        return full.size() >= prefix.size() && AbSameTextAscii(std::string_view(full).substr(0, prefix.size()), prefix);
    };
    // The longer prefix is tested first, since it also starts with the shorter one.
    if (startsWith("\\\\?\\UNC\\"))
        full.erase(0, 8);
    else if (startsWith("\\\\?\\"))
        full.erase(0, 4);
    return SysIsRemovable(full);
}

std::int64_t FreeBytesForPath(const std::string& path)
{
    const std::string full = Expand(path);
    std::string dir;
    SplitFileSpec(full, nullptr, &dir, nullptr);
    std::string drive;
    SplitFileSpec(full, &drive, nullptr, nullptr);
    // Drive and directory of the expanded path; with neither, the current directory is used. A
    // missing directory gives -1 instead of a size.
    const std::string where = drive + dir;
    if (!SysDirectoryExists(where.empty() ? std::string(".") : where))
        return -1;
    return SysFreeBytes(where.empty() ? std::string(".") : where);
}

std::string SystemTempDir()
{
    return SysTempDirectory();
}

std::string MakeTempFileName(const std::string& dir, bool create)
{
    // Falls back to the system temp directory when dir does not exist.
    const std::string where = SysDirectoryExists(dir) ? dir : SystemTempDir();
    return SysTempFileName(where, "VMS", create);
}

// --- Replacing a file safely ---------------------------------------------------------

namespace {

// A descriptor of our own making, closed with the stream.
class TAbOwnedHandleStream : public THandleStream {
public:
    // A file just created: the handle stands at its start.
    explicit TAbOwnedHandleStream(int handle) : THandleStream(handle, 0) {}
    // Closes FHandle, the descriptor held by the THandleStream base.
    ~TAbOwnedHandleStream() override { SysCloseFile(FHandle); }
    // Copying would close the one descriptor twice.
    TAbOwnedHandleStream(const TAbOwnedHandleStream&) = delete;
    TAbOwnedHandleStream& operator=(const TAbOwnedHandleStream&) = delete;
};

} // namespace

TAbReplacementFile::TAbReplacementFile(const std::string& targetName, const TAbExtractLimits& limits)
    : FTargetName(targetName)
{
    // Most files are new: one exclusive create, no rename. When the name is
    // taken (also by a file that appeared a moment ago), or the create fails
    // for another reason, the data go beside it as a temporary file, whose
    // creation reports what is wrong.
    if (const int handle = SysCreateNewFile(targetName); handle >= 0) {
        // FTempName stays empty in this branch, and the file is already at its final name.
        FWrittenName = targetName;
        FStream = std::make_unique<TAbOwnedHandleStream>(handle);
    } else {
        std::string dir;
        SplitFileSpec(targetName, nullptr, &dir, nullptr);
        std::string drive;
        SplitFileSpec(targetName, &drive, nullptr, nullptr);
        // Drive and directory are joined because SplitFileSpec returns them as separate parts.
        dir = drive + dir;
        if (dir.empty())
            dir = std::string(".") + AbPathDelim;
        // Same folder as the target, so the final rename stays on one volume.
        // Permissions as a plain create would give; the owner's umask applies.
        FTempName = SysTempFileName(dir, ".vcx", true, 0666);
        if (FTempName.empty())
            throw EFCreateError(Format("Cannot create file \"%s\". %s", targetName.c_str(), "No temporary name available"));
        FWrittenName = FTempName;
        FStream = std::make_unique<TFileStream>(FTempName, fmOpenReadWrite);
    }
    // The file stays tracked until Commit or the destructor removes it.
    SysTrackTemporaryFile(FWrittenName);
    // FGuard refers to *FStream, so both Commit and the destructor release the guard before the
    // stream.
    FGuard = std::make_unique<TAbFreeSpaceGuard>(*FStream, FWrittenName, limits);
}

TAbReplacementFile::~TAbReplacementFile()
{
    // An empty FWrittenName means Commit finished. Otherwise the partial file, whether new or
    // temporary, is deleted.
    if (FWrittenName.empty())
        return;
    // The guard goes before the stream it refers to, and the handle is closed before the delete.
    FGuard.reset();
    FStream.reset();
    SysDeleteFile(FWrittenName);
    SysUntrackTemporaryFile(FWrittenName);
}

void TAbReplacementFile::SetModTime(TDateTime Value)
{
    TLocalFields f;
    // Times the DOS stamp cannot hold are skipped. After Commit FStream is null, so nothing
    // happens.
    if (FStream && LocalFieldsOf(Value, f))
        SysSetHandleModTimeLocal(FStream->Handle(), f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

void TAbReplacementFile::SetModTimeUnix(std::int64_t Seconds, std::int32_t Nanoseconds)
{
    if (FStream)
        SysSetHandleModTime(FStream->Handle(), Seconds, Nanoseconds);
}

void TAbReplacementFile::SetAttributes(std::uint32_t Attributes)
{
    FAttributes = Attributes;
    // Only recorded here; Commit applies it.
    FSetAttributes = true;
}

void TAbReplacementFile::Commit()
{
    // A new file's attributes go on through its handle; a replacement
    // takes them after the rename, where a read-only temporary file could
    // not be moved on every system.
    if (FSetAttributes && !ReplacesExisting())
        SysSetHandleReadOnly(FStream->Handle(), (FAttributes & faReadOnly) != 0);
    // The handle is released before the rename.
    FGuard.reset();
    FStream.reset();
    if (ReplacesExisting()) {
        // A failed rename raises while FWrittenName is still set, so the destructor deletes the
        // temporary file.
        if (const int error = SysRenameReplacing(FTempName, FTargetName); error != 0)
            RaiseInOutError(error, FTargetName);
        if (FSetAttributes)
            SysSetReadOnly(FTargetName, (FAttributes & faReadOnly) != 0);
    }
    SysUntrackTemporaryFile(FWrittenName);
    // Clearing this tells the destructor the file was committed.
    FWrittenName.clear();
    FTempName.clear();
}

namespace {
// Each thread has its own count, which is 0 until set.
thread_local int tThreadsHere = 0;
} // namespace

int AbThreadsHere()
{
    return tThreadsHere;
}

// The previous value is saved so scopes nest; negative counts become 0.
TAbThreadsHere::TAbThreadsHere(int Count) : FSaved(tThreadsHere)
{
    tThreadsHere = std::max(Count, 0);
}

TAbThreadsHere::~TAbThreadsHere()
{
    // Restores the value in force when this scope began.
    tThreadsHere = FSaved;
}
