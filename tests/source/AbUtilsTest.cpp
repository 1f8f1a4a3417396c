/*
 * Tests the shared helpers behind archive work. Time is covered by percent math, DOS date and time
 * stamps, Unix and NTFS seconds, and local time under zones set by ScopedTimeZone. Paths are
 * covered by attribute and mode mapping, classification, splitting, wildcard masks and folder
 * creation. Files are covered by size, time and attribute queries, temporary names and
 * TAbReplacementFile, which writes into a temporary file and puts it in place of the target only
 * on Commit. Most tests feed a table of cases through one loop and print the failing input.
 */
#include "AbUtils.h"

#include "AbExcept.h"
#include "SysFiles.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Stored-name spellings use '\'; the native form is what the helpers give back.
std::string Native(std::string path)
{
    // The expected spellings go through the same helper as the code under test, so they use the
    // native separator the helpers return.
    SlashesToBackslashes(path);
    return path;
}

TEST(AbUtils, PercentDone)
{
    struct Case {
        std::int64_t Done, Total;
        int Expected;
    };
    // A zero or negative total gives 0, a count above the total gives 100, and results are cut
    // down, not rounded: 1/3 gives 33 and 16,000,000/16,384,001 gives 97. The last row checks
    // totals beyond 32 bits.
    const Case cases[] = {
        {5, 10, 50},          {10, 10, 100},       {11, 10, 100},       {7, 0, 0},
        {7, -5, 0},           {1, 3, 33},          {16'000'000, 16'384'001, 97},
        {100, 16'384'001, 0}, {2'147'483'646, 2'147'483'647, 100} /* equal after scaling */,   {5'000'000'000LL, 10'000'000'000LL, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PercentDone(c.Done, c.Total), c.Expected) << c.Done << "/" << c.Total;
}

TEST(AbUtils, DosStampToDateTime)
{
    // A DOS date packs the year minus 1980 into 7 bits, then the month into 4 and the day into 5,
    // so 0x0021 is 1980-01-01. The time packs hours into 5 bits, minutes into 6 and seconds/2 into
    // 5, so 0xBF7D is 23:59:58.
    EXPECT_DOUBLE_EQ(DosStampToDateTime(0x0021, 0), EncodeDate(1980, 1, 1));
    EXPECT_DOUBLE_EQ(DosStampToDateTime(0x0021, 0xBF7D), EncodeDate(1980, 1, 1) + EncodeTime(23, 59, 58, 0));
    // 2107-12-31, the last day a stamp can hold.
    EXPECT_DOUBLE_EQ(DosStampToDateTime(0xFF9F, 0), EncodeDate(2107, 12, 31));

    struct Bad {
        std::uint16_t Date, Time;
        const char* Text;
    };
    const Bad bad[] = {
        {0x0000, 0, "Invalid argument to date encode"},      // month 0, day 0
        {0x01A1, 0, "Invalid argument to date encode"},      // month 13
        {0x005E, 0, "Invalid argument to date encode"},      // 1980-02-30
        {0x0021, 0xBF7E, "Invalid argument to time encode"}, // seconds field 30
        {0x0021, 0xC000, "Invalid argument to time encode"}, // hour 24
        {0x0021, 0x0780, "Invalid argument to time encode"}, // minute 60
    };
    // Each bad stamp must throw EConvertError with the text of the encode step that refused it.
    for (const auto& b : bad) {
        try {
            DosStampToDateTime(b.Date, b.Time);
            ADD_FAILURE() << std::hex << b.Date << " " << b.Time;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), b.Text);
        }
    }
}

TEST(AbUtils, DateTimeToDosStamp)
{
    // Times before 1980 or after 2107 cannot be stored, so the result is 0.
    EXPECT_EQ(DateTimeToDosStamp(EncodeDate(1979, 12, 31) + EncodeTime(23, 59, 59, 0)), 0u);
    EXPECT_EQ(DateTimeToDosStamp(EncodeDate(2108, 1, 1)), 0u);
    // The date sits in the high 16 bits, so 1980-01-01 gives 0x0021 shifted left by 16.
    EXPECT_EQ(DateTimeToDosStamp(EncodeDate(1980, 1, 1)), 0x00210000u);
    // An odd second is stored as the even one below it.
    EXPECT_EQ(DateTimeToDosStamp(EncodeDate(1980, 1, 1) + EncodeTime(12, 0, 59, 0)) & 0xFFFF,
              (12u << 11) | 29u);
    // Round trip through the stamp.
    const std::uint32_t stamp = DateTimeToDosStamp(EncodeDate(2024, 2, 29) + EncodeTime(13, 37, 42, 999));
    EXPECT_DOUBLE_EQ(DosStampToDateTime(static_cast<std::uint16_t>(stamp >> 16), static_cast<std::uint16_t>(stamp)),
                     EncodeDate(2024, 2, 29) + EncodeTime(13, 37, 42, 0));
}

TEST(AbUtils, UnixSecondsInTwoZones)
{
    {
        // The zone is set for the scope of this block only, and each block that follows sets its
        // own.
        ScopedTimeZone zone("UTC0");
        // LocalBiasSeconds is UTC minus local time in seconds, so it is 0 here, -3600 one hour
        // east, and +18000 five hours west.
        EXPECT_EQ(LocalBiasSeconds(), 0);
        // 25569.0 is the TDateTime day count of 1970-01-01.
        EXPECT_DOUBLE_EQ(UnixSecondsToLocal(0), 25569.0);
        // 86400 + 3661 seconds is one day plus 1 h 1 min 1 s.
        EXPECT_DOUBLE_EQ(UnixSecondsToLocal(86400 + 3661), 25570.0 + EncodeTime(1, 1, 1, 0));
        EXPECT_EQ(LocalToUnixSeconds(25570.0 + EncodeTime(1, 1, 1, 0)), 86400 + 3661);
        // Before 1970 and after 2038 (beyond 32 bits): real times both ways.
        struct Case {
            std::int64_t Seconds;
            TDateTime Local;
        };
        // The rows use negative seconds and, in the last two, values past 2^31, so each conversion
        // must work beyond 32 bits in both directions.
        const Case cases[] = {
            {-1, EncodeDate(1969, 12, 31) + EncodeTime(23, 59, 59, 0)},
            {-315619195, EncodeDate(1960, 1, 1) + EncodeTime(0, 0, 5, 0)},
            {-2208988800, EncodeDate(1900, 1, 1)},
            {2147483648, EncodeDate(2038, 1, 19) + EncodeTime(3, 14, 8, 0)},
            {2208988800, EncodeDate(2040, 1, 1)},
        };
        for (const Case& c : cases) {
            EXPECT_NEAR(UnixSecondsToLocal(c.Seconds), c.Local, 1e-9) << c.Seconds;
            EXPECT_EQ(LocalToUnixSeconds(c.Local), c.Seconds);
        }
    }
    {
        // One hour east of UTC, no daylight rules: local = UTC + 1 h.
        ScopedTimeZone zone("XST-1");
        EXPECT_EQ(LocalBiasSeconds(), -3600);
        EXPECT_DOUBLE_EQ(UnixSecondsToLocal(0), 25569.0 + EncodeTime(1, 0, 0, 0));
        EXPECT_EQ(LocalToUnixSeconds(25569.0 + EncodeTime(1, 0, 0, 0)), 0);
        const std::int32_t now = 1'765'000'000;
        // The round trip only holds when the bias used in each direction is the same.
        EXPECT_EQ(LocalToUnixSeconds(UnixSecondsToLocal(now)), now);
    }
    {
        // West of UTC: seconds that fall before the epoch locally are the
        // evening before.
        ScopedTimeZone zone("YST5");
        EXPECT_EQ(LocalBiasSeconds(), 5 * 3600);
        // 3600 is 01:00 UTC on 1970-01-01; minus five hours, that is 20:00 on the evening before.
        EXPECT_NEAR(UnixSecondsToLocal(3600), EncodeDate(1969, 12, 31) + EncodeTime(20, 0, 0, 0), 1e-9);
        EXPECT_EQ(LocalToUnixSeconds(EncodeDate(1969, 12, 31) + EncodeTime(20, 0, 0, 0)), 3600);
    }
}

// One local time set on a file in two zones, as an archive's stamps are set
// one after another: each zone gives its own instant.
TEST(AbUtils, FileTimesFollowTheZoneInForce)
{
    TestDir dir;
    dir.Write("f.txt", "x");
    const std::string name = dir / "f.txt";
    const TDateTime stamp = EncodeDate(2025, 1, 15) + EncodeTime(12, 0, 0, 0);
    struct Case {
        const char* Zone;
        std::time_t Expected;
    };
    // The same local noon gives an instant 3600 s earlier one hour east and 5 h later five hours
    // west. The repeat of UTC0 after XST-1 checks that the earlier zone's offset is not kept.
    const Case cases[] = {
        {"UTC0", 1736942400}, {"XST-1", 1736942400 - 3600}, {"UTC0", 1736942400}, {"YST5", 1736942400 + 5 * 3600}};
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.Zone);
        ASSERT_TRUE(SetFileModTime(name, stamp)) << c.Zone;
        TSysFileData data;
        ASSERT_TRUE(SysQueryFile(name, data));
        EXPECT_EQ(data.ModTime, c.Expected) << c.Zone;
    }
}

TEST(AbUtils, NtfsTimes)
{
    // 116444736000000000 is the number of 100 ns ticks from 1601 to 1970, so it maps to Unix
    // second 0.
    EXPECT_EQ(NtfsTimeToUnixSeconds(116444736000000000ULL), 0);
    // 9999999 ticks is just under one second, and the conversion cuts it off instead of rounding
    // up.
    EXPECT_EQ(NtfsTimeToUnixSeconds(116444736000000000ULL + 22089888000000000ULL + 9999999), 2208988800);
    // Tick 0 is 1601-01-01, 11644473600 seconds before the epoch.
    EXPECT_EQ(NtfsTimeToUnixSeconds(0), -11644473600LL);
}

TEST(AbUtils, AttributeMapping)
{
    struct Case {
        std::uint32_t Mode, Attributes;
    };
    // A regular file with no owner write bit maps to read-only 0x01, and so does mode 0. A
    // directory maps to 0x10. Symlinks, FIFOs, devices and sockets map to 0x04, while the unknown
    // type 0070000 gives 0.
    const Case toDos[] = {
        {0100644, 0x00}, {0100444, 0x01}, {0040755, 0x10}, {0120777, 0x04}, {0, 0x01},
        {0010644, 0x04}, {0020644, 0x04}, {0060644, 0x04}, {0140644, 0x04}, {0070644, 0x00},
    };
    for (const auto& c : toDos)
        EXPECT_EQ(UnixModeToDosAttributes(c.Mode), c.Attributes) << std::oct << c.Mode;
    // Going back, read-only removes the write bits from 0644. A directory adds 0x4000 (S_IFDIR) to
    // 0744, and to 0544 when it is also read-only.
    EXPECT_EQ(DosAttributesToUnixMode(0x00), 0644u);
    EXPECT_EQ(DosAttributesToUnixMode(0x01), 0444u);
    EXPECT_EQ(DosAttributesToUnixMode(0x10), 0x4000u | 0744u);
    EXPECT_EQ(DosAttributesToUnixMode(0x11), 0x4000u | 0544u);
}

TEST(AbUtils, PathClassificationAndSplitting)
{
    struct Kind {
        const char* Path;
        TPathKind Expected;
    };
    // A drive letter makes a path absolute, with or without a separator after it. A doubled
    // separator anywhere, as in "a//b", does too. An empty path counts as a bare name.
    const Kind kinds[] = {
        {"a.txt", pkNameOnly},          {"dir/a.txt", pkRelative},  {"dir\\a.txt", pkRelative},
        {"C:\\a.txt", pkAbsolute},      {"c:a.txt", pkAbsolute},    {"\\\\srv\\share\\a", pkAbsolute},
        {"a//b", pkAbsolute},           {"/etc/passwd", pkAbsolute}, {"", pkNameOnly},
    };
    for (const auto& k : kinds)
        EXPECT_EQ(ClassifyPath(k.Path), k.Expected) << k.Path;

    struct Split {
        const char* Spec;
        const char *Drive, *Dir, *Name;
    };
    // A UNC prefix counts as the drive, and a folder part always ends with a separator.
    const Split splits[] = {
        {"C:\\dir\\sub\\a.txt", "C:", "dir\\sub\\", "a.txt"},
        {"\\\\srv\\share\\dir\\a.txt", "\\\\srv\\share", "dir\\", "a.txt"},
        {"dir/sub/a.txt", "", "dir\\sub\\", "a.txt"},
        {"\\a.txt", "", "\\", "a.txt"},
        {"c:a.txt", "c:", "", "a.txt"},
        {"a.txt", "", "", "a.txt"},
        {"dir\\", "", "dir\\", ""},
    };
    for (const auto& s : splits) {
        // The outputs are preset to "x" to show that each is overwritten, even when its part is
        // empty.
        std::string drive = "x", dir = "x", name = "x";
        SplitFileSpec(s.Spec, &drive, &dir, &name);
        EXPECT_EQ(drive, Native(s.Drive)) << s.Spec;
        EXPECT_EQ(dir, Native(s.Dir)) << s.Spec;
        EXPECT_EQ(name, s.Name) << s.Spec;
    }
    std::string onlyName;
    // A null pointer skips that part; only the name is filled.
    SplitFileSpec("x/y/z.bin", nullptr, nullptr, &onlyName);
    EXPECT_EQ(onlyName, "z.bin");
}

TEST(AbUtils, PathStringHelpers)
{
    // An empty path and a bare drive are left as they are, so "C:" does not become the root "C:\".
    EXPECT_EQ(EnsureTrailingBackslash(""), "");
    EXPECT_EQ(EnsureTrailingBackslash("C:"), "C:");
    EXPECT_EQ(EnsureTrailingBackslash(Native("C:\\x\\")), Native("C:\\x\\"));
    EXPECT_EQ(EnsureTrailingBackslash(Native("C:\\x")), Native("C:\\x\\"));

    // The result is the index of the n-th backslash, or the whole length when there are fewer: the
    // fourth backslash here sits at 11, and "a\b" has no second one, so it gives 3.
    EXPECT_EQ(BackslashPrefixLength("\\\\srv\\share\\dir", 4), 11u);
    EXPECT_EQ(BackslashPrefixLength("a\\b", 1), 1u);
    EXPECT_EQ(BackslashPrefixLength("a\\b", 2), 3u);

    TStrings segments;
    // The trailing separator does not yield an empty last segment.
    SplitDirSegments("dir\\sub\\deep\\", segments);
    EXPECT_EQ(segments, (TStrings{"dir", "sub", "deep"}));
    segments.clear();
    SplitDirSegments("", segments);
    EXPECT_TRUE(segments.empty());

    std::string path = "C:\\dir\\a.txt";
    // The drive and the separator after it are removed, and what remains uses the native
    // separator.
    DropDrive(path);
    EXPECT_EQ(path, Native("dir\\a.txt"));
    path = "..\\../x\\..\\a";
    // Only the leading ".." segments go, with either separator; the ".." after x is kept.
    DropLeadingParentRefs(path);
    EXPECT_EQ(path, "x\\..\\a");

    path = "a\\b/c";
    BackslashesToSlashes(path);
    EXPECT_EQ(path, "a/b/c");
    SlashesToBackslashes(path);
    EXPECT_EQ(path, Native("a\\b\\c"));
}

TEST(AbUtils, NameMatchesMask)
{
    struct Case {
        const char *Name, *Mask;
        bool Expected;
    };
    // Matching ignores case for ASCII only, so "Ä" does not match "ä". "?" matches exactly one
    // byte, and the multi-byte "ä" does not fit. "/" and "\" are treated as the same, and "*" also
    // spans separators. "*.*" matches a name with no dot. An empty mask matches only an empty
    // name.
    const Case cases[] = {
        {"README", "*.*", true},     {"README", "*", true},        {"DIR\\A.TXT", "*.txt", true},
        {"A.TXT", "dir\\*.txt", false}, {"dir/a.txt", "DIR\\*.TXT", true}, {"ab", "a?c", false},
        {"abc", "a?c", true},        {"abc", "a*c", true},         {"abc", "*c", true},
        {"abc", "a*", true},         {"abc", "**c", true},         {"", "", true},
        {"", "*", false},            {"a", "", false},             {"XXAB", "*AB*B", false},
        {"XXABB", "*AB*B", true},    {"a.txt", "*.txt", true},     {"a.txt.bak", "*.txt", false},
        {"ä.txt", "?.txt", false},   {"ä.TXT", "ä.txt", true},     {"Ä.txt", "ä.txt", false},
        {"sub\\dir\\a", "sub\\*\\a", true}, {"abc", "abcd", false},  {"abcd", "abc", false},
        {"a", "?", true},            {"", "?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NameMatchesMask(c.Name, c.Mask), c.Expected) << c.Name << " ~ " << c.Mask;
}

TEST(AbUtils, MaskWithManyStarsFinishesAtOnce)
{
    // A recursive matcher tries every split after every star: ~C(70, 35) steps.
    const std::string name(70, 'a');
    // The mask is "a", then 35 stars, then "b"; the name has no "b", so every split must fail.
    const std::string mask = std::string(35, '*').insert(0, "a").append("b") ;
    std::string starred;
    // The second mask is "*a" repeated 35 times and then "b", which matches only once the name
    // ends in "b".
    for (int k = 0; k < 35; ++k)
        starred += "*a";
    starred += "b";
    EXPECT_FALSE(NameMatchesMask(name, mask));
    EXPECT_FALSE(NameMatchesMask(name, starred));
    EXPECT_TRUE(NameMatchesMask(name + "b", starred));
}

TEST(AbUtils, ForceDirectoryChain)
{
    TestDir dir;
    const std::string deep = dir / "a/b/c";
    // Every missing level is created, and a second call on an existing chain does nothing.
    ForceDirectoryChain(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    ForceDirectoryChain(deep); // already there: nothing to do
    ForceDirectoryChain(dir / "t/u/");
    EXPECT_TRUE(fs::is_directory(dir / "t/u"));

    // A level that is a file cannot become a directory.
    dir.Write("file", "x");
    EXPECT_THROW(ForceDirectoryChain(dir / "file/sub"), EInOutError);

    // Relative: the first level counts as a drive and is never created.
    const auto cwd = fs::current_path();
    // The working folder is moved into the temporary folder so the relative path resolves there;
    // it is restored at the end.
    fs::current_path(dir.Path());
    try {
        ForceDirectoryChain(Native("x\\y"));
        ADD_FAILURE() << "relative chain without its first level was created";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, 2);
    }
    fs::current_path(cwd);
}

TEST(AbUtils, FileTimesAttributesAndSizes)
{
    TestDir dir;
    const std::string file = dir / "f.bin";
    dir.Write("f.bin", "12345");
    EXPECT_EQ(FileSizeByName(file), 5);
    // A missing file gives -1, not 0.
    EXPECT_EQ(FileSizeByName(dir / "missing"), -1);

    const TDateTime when = EncodeDate(2001, 9, 8) + EncodeTime(7, 6, 5, 0);
    ASSERT_TRUE(SetFileModTime(file, when));
    // Two-second resolution: 7:06:05 is stored as 7:06:04.
    EXPECT_DOUBLE_EQ(FileModTimeByName(file), EncodeDate(2001, 9, 8) + EncodeTime(7, 6, 4, 0));
    // 1975 is before the first time a DOS stamp can hold, so the setter returns false and leaves
    // the file as it was.
    EXPECT_FALSE(SetFileModTime(file, EncodeDate(1975, 1, 1)));
    EXPECT_FALSE(SetFileModTime(dir / "missing", when));

    TFileInfo info;
    ASSERT_TRUE(QueryFileInfo(file, info));
    // A freshly written file has no DOS attributes and mode 0644.
    EXPECT_EQ(info.Attributes, 0u);
    EXPECT_EQ(info.Mode, 0644u);
    ASSERT_TRUE(SetFileAttributesByName(file, faReadOnly));
    ASSERT_TRUE(QueryFileInfo(file, info));
    EXPECT_EQ(info.Attributes, static_cast<std::uint32_t>(faReadOnly));
    // The query on the folder must report faDirectory alone.
    ASSERT_TRUE(SetFileAttributesByName(file, faArchive));
    ASSERT_TRUE(QueryFileInfo(dir.String(), info));
    EXPECT_EQ(info.Attributes, static_cast<std::uint32_t>(faDirectory));

    // A failed query still fills in the sentinels: size -1 and all attribute bits set.
    EXPECT_FALSE(QueryFileInfo(dir / "missing", info));
    EXPECT_EQ(info.Size, -1);
    EXPECT_EQ(info.Attributes, 0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(FileModTimeByName(dir / "missing"), 0.0);
}

TEST(AbUtils, ShortPathFormChecksEveryLevel)
{
    TestDir dir;
    fs::create_directories(dir.Path() / "d");
    dir.Write("d/f.txt", "x");
    // An existing path comes back unchanged.
    EXPECT_EQ(ShortPathForm(dir / "d/f.txt"), dir / "d/f.txt");
    try {
        // A missing folder level gives "Path not found" with code 0, while a missing last level
        // gives EAbFileNotFound.
        ShortPathForm(dir / "nope/f.txt");
        ADD_FAILURE();
    } catch (const EAbException& e) {
        EXPECT_EQ(e.Message(), "Path not found");
        EXPECT_EQ(e.ErrorCode, 0);
    }
    EXPECT_THROW(ShortPathForm(dir / "d/none.txt"), EAbFileNotFound);
}

TEST(AbUtils, DrivesAndTemporaryFiles)
{
    TestDir dir;
    // The free space is taken from the folder of the named file, so the file itself need not
    // exist; a missing folder gives -1.
    EXPECT_GT(FreeBytesForPath(dir / "any-file"), 0);
    EXPECT_EQ(FreeBytesForPath(dir / "no/such/dir/file"), -1);
    EXPECT_FALSE(DriveIsRemovable(dir.String()));

    EXPECT_EQ(SystemTempDir().back(), AbPathDelim);

    // Created names start with "VMS" and the file gets mode 0600; each call yields a new name.
    const std::string created = MakeTempFileName(dir.String());
    EXPECT_EQ(fs::path(created).parent_path(), dir.Path());
    EXPECT_EQ(fs::path(created).filename().string().rfind("VMS", 0), 0u);
    ASSERT_TRUE(fs::exists(created));
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "swap files must be private";
    EXPECT_NE(MakeTempFileName(dir.String()), created);

    // With false, the name is only planned and no file is made; the first number tried gives
    // VMS1.tmp.
    const std::string planned = MakeTempFileName(dir.String(), false);
    EXPECT_EQ(fs::path(planned).filename(), "VMS1.tmp");
    EXPECT_FALSE(fs::exists(planned));
    // When the folder is missing, the name falls back to the system temporary folder, which ends
    // in a separator.
    EXPECT_EQ(fs::path(MakeTempFileName(dir / "missing", false)).parent_path().string() + "/", SystemTempDir());
}

TEST(AbUtils, ReplacementFileKeepsTheOldFileUntilCommit)
{
    TestDir dir;
    const std::string target = dir / "data.txt";
    dir.Write("data.txt", "old");
    {
        // Writes go to a temporary file; without Commit, destruction deletes it and the old file
        // stays.
        TAbReplacementFile out(target);
        out.Stream().WriteBuffer("half", 4);
        // Dropped without a commit: the item failed.
    }
    EXPECT_EQ(dir.Read("data.txt"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "temporary left behind";

    // A read-only target is replaced too.
    ASSERT_TRUE(SetFileAttributesByName(target, faReadOnly));
    {
        TAbReplacementFile out(target);
        out.Stream().WriteBuffer("new!", 4);
        out.Commit();
    }
    EXPECT_EQ(dir.Read("data.txt"), "new!");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    // A directory in the way makes the commit fail and leaves nothing behind.
    fs::create_directories(dir.Path() / "blocked" / "inner");
    {
        // Commit cannot put a file over a non-empty folder, so it throws; the folder is kept and
        // the temporary file is removed.
        TAbReplacementFile out(dir / "blocked");
        out.Stream().WriteBuffer("x", 1);
        EXPECT_THROW(out.Commit(), EInOutError);
    }
    EXPECT_TRUE(fs::is_directory(dir.Path() / "blocked" / "inner"));
    // Only data.txt and the blocked folder remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

// A new file is written under its own name, an existing one is replaced
// only by a complete new version; either way a dropped output leaves the
// folder as it was, and the time and read-only state reach the file.
TEST(AbUtils, ReplacementFileNewOrExisting)
{
    struct Case {
        const char* What;
        bool Existing;
        bool Commit;
        bool ReadOnly;
    };
    const Case cases[] = {
        {"new, committed", false, true, false},
        {"new, dropped", false, false, false},
        {"new, read-only", false, true, true},
        {"existing, committed", true, true, false},
        {"existing, dropped", true, false, false},
        {"existing, read-only", true, true, true},
    };
    // A fixed Unix time, so the stat check below can compare seconds exactly.
    constexpr std::int64_t kStamp = 1500000000;
    for (const auto& c : cases) {
        TestDir dir;
        const std::string target = dir / "data.txt";
        if (c.Existing)
            dir.Write("data.txt", "old");
        {
            TAbReplacementFile out(target);
            EXPECT_EQ(out.ReplacesExisting(), c.Existing) << c.What;
            out.Stream().WriteBuffer("new!", 4);
            out.SetModTimeUnix(kStamp, 0);
            out.SetAttributes(c.ReadOnly ? faReadOnly : 0u);
            if (c.Commit)
                out.Commit();
        }
        const auto entries = std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator());
        if (!c.Commit) {
            // A dropped new file leaves the folder empty, and a dropped replacement leaves only
            // the old file.
            EXPECT_EQ(entries, c.Existing ? 1 : 0) << c.What << ": a part or a temporary left behind";
            if (c.Existing) {
                EXPECT_EQ(dir.Read("data.txt"), "old") << c.What;
            }
            continue;
        }
        EXPECT_EQ(entries, 1) << c.What;
        EXPECT_EQ(dir.Read("data.txt"), "new!") << c.What;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.What;
        EXPECT_EQ(st.st_mtime, kStamp) << c.What;
        // A read-only result must have the owner write bit 0200 cleared, and a writable one must
        // have it set.
        EXPECT_EQ((st.st_mode & 0200) == 0, c.ReadOnly) << c.What;
    }
}

} // namespace
