/*
 * Tests for a portability layer. It covers date values as day counts with time as the fraction of
 * a day, memory, file and buffered streams that report errors by typed exceptions, I/O error texts
 * and code pages, large zeroed blocks, temporary-file tracking, and file, folder and permission
 * calls. Those calls return the system's error code, where 0 means success. Each test is
 * independent and works in a fresh TestDir or in a temporary name made unique by the process id.
 * Failures carry the case name or step through SCOPED_TRACE or streamed text.
 */
#include "Classes.h"
#include "CodePages.h"
#include "SysFiles.h"
#include "SysUtils.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>
#include <thread>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

TEST(Platform, DatesEncodeAndDecode)
{
    // Day 0 is 1899-12-30, and UnixDateDelta is the day number of 1970-01-01.
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), UnixDateDelta);
    // 2000 is a leap year, so Feb 28 to Mar 1 spans two days.
    EXPECT_DOUBLE_EQ(EncodeDate(2000, 3, 1) - EncodeDate(2000, 2, 28), 2.0);
    EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);

    // Each value is split into date and time parts and rebuilt, and must come back within 1e-8 of
    // a day (under a millisecond). The values include day 0, a quarter-day fraction, a value just
    // below the next day, and one second past noon.
    for (const TDateTime value : {0.0, 1.0, 25569.75, 36526.0, 73050.999988, 45291.5 + 1.0 / 86400}) {
        const TDateParts d = DecodeDate(value);
        const TTimeParts t = DecodeTime(value);
        EXPECT_NEAR(EncodeDate(d.Year, d.Month, d.Day) + EncodeTime(t.Hour, t.Minute, t.Second, t.MSec), value, 1e-8)
            << value;
    }
    const TDateParts leap = DecodeDate(EncodeDate(2024, 2, 29));
    EXPECT_EQ(leap.Year, 2024);
    EXPECT_EQ(leap.Month, 2);
    EXPECT_EQ(leap.Day, 29);
    // A value a hair below midnight rounds to the next day as a whole.
    const TDateParts next = DecodeDate(EncodeDate(2023, 12, 31) + 0.9999999999);
    EXPECT_EQ(next.Year, 2024);
    EXPECT_EQ(DecodeTime(EncodeDate(2023, 12, 31) + 0.9999999999).Hour, 0);

    try {
        // 2023 is not a leap year. ADD_FAILURE flags the case where no exception is thrown.
        EncodeDate(2023, 2, 29);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Invalid argument to date encode");
    }
    try {
        // Seconds run 0 to 59, so 60 is rejected.
        EncodeTime(0, 0, 60, 0);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
    // Fields are zero-padded in year-month-day hour:minute:second order.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2026, 12, 15) + EncodeTime(9, 5, 7, 0)), "2026-12-15 09:05:07");
}

TEST(Platform, MemoryStreamReadsWritesAndCopies)
{
    TMemoryStream stream;
    stream.WriteBuffer("hello world", 11);
    EXPECT_EQ(stream.Size(), 11);
    EXPECT_EQ(stream.Position(), 11);
    stream.SetPosition(6);
    char word[5];
    stream.ReadBuffer(word, 5);
    EXPECT_EQ(std::string(word, 5), "world");
    // At the end, Read returns a short count of 0, while ReadBuffer throws.
    EXPECT_EQ(stream.Read(word, 5), 0u);
    try {
        stream.ReadBuffer(word, 1);
        ADD_FAILURE();
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), "Stream read error");
    }

    // Writing past the end grows the stream; a gap reads as zeros.
    stream.Seek(2, soEnd);
    stream.WriteBuffer("!", 1);
    EXPECT_EQ(stream.Size(), 14);
    EXPECT_EQ(stream.Memory()[11], 0);

    TMemoryStream copy;
    stream.SetPosition(6);
    // CopyFrom reads from the source's current position, here bytes 6 to 10.
    EXPECT_EQ(copy.CopyFrom(stream, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 5), "world");
    TMemoryStream whole;
    EXPECT_EQ(whole.CopyFrom(stream, 0), 14) << "a count of 0 copies everything from the start";
    stream.SetPosition(10);
    // From position 10 only 4 of 14 bytes remain, so asking for 5 throws.
    EXPECT_THROW(whole.CopyFrom(stream, 5), EReadError);

    stream.SetSize(3);
    // Shrinking below the position pulls the position back to the new size.
    EXPECT_EQ(stream.Position(), 3);
}

TEST(Platform, FileStreamModesAndErrors)
{
    TestDir dir;
    const std::string name = dir / "f.bin";
    {
        TFileStream out(name, fmCreate);
        std::vector<std::uint8_t> data(200000);
        // The values wrap every 256 in uint8_t, so the last byte is 199999 mod 256.
        std::iota(data.begin(), data.end(), 0);
        out.WriteBuffer(data.data(), data.size());
        EXPECT_EQ(out.Size(), 200000);
    }
    {
        TFileStream in(name, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(in.Size(), 200000);
        in.Seek(-1, soEnd);
        std::uint8_t last = 0;
        in.ReadBuffer(&last, 1);
        EXPECT_EQ(last, static_cast<std::uint8_t>(199999));
        EXPECT_EQ(in.Seek(0, soCurrent), 200000);
        // The stream was opened read-only.
        EXPECT_THROW(in.WriteBuffer("x", 1), EWriteError);
    }
    try {
        TFileStream missing(dir / "missing", fmOpenRead);
        ADD_FAILURE();
    } catch (const EFOpenError& e) {
        // The message quotes the full file name.
        EXPECT_NE(e.Message().find("Cannot open file \"" + dir / "missing" + "\""), std::string::npos);
    }
    EXPECT_THROW(TFileStream(dir / "no/such/dir", fmCreate), EFCreateError);
}

// The buffered stream must answer every read and seek as the plain file
// does, whether the bytes come from its block, from the file directly or
// from a new block.
TEST(Platform, BufferedFileStreamAnswersAsTheFileDoes)
{
    TestDir dir;
    const std::string name = dir / "f.bin";
    std::vector<std::uint8_t> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    dir.Write("f.bin", std::string(data.begin(), data.end()));

    TFileStream plain(name, fmOpenRead);
    TBufferedFileStream buffered(name, fmOpenRead, 4096);
    EXPECT_EQ(buffered.Size(), plain.Size());
    // Fixed-seed linear congruential steps give the same 400 operations on every run. The shift
    // drops the weakest low bits.
    std::uint32_t seed = 1;
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % bound;
    };
    // Sizes below, at and above the 4096-byte block, and one larger than the whole 200000-byte
    // file, so some reads are cut short.
    const std::size_t sizes[] = {1, 7, 100, 4095, 4096, 5000, 70000, 250000};
    for (int step = 0; step < 400; ++step) {
        switch (next(4)) {
        case 0: {
            // Offsets up to 210000 may land past the end. Both streams must then agree on the
            // short reads that follow.
            const std::int64_t offset = static_cast<std::int64_t>(next(210000));
            ASSERT_EQ(buffered.Seek(offset, soBeginning), plain.Seek(offset, soBeginning)) << step;
            break;
        }
        case 1: {
            // Offsets run from -10000 to 9999, so some land before the start and must fail the
            // same way on both streams.
            const std::int64_t offset = static_cast<std::int64_t>(next(20000)) - 10000;
            ASSERT_EQ(buffered.Seek(offset, soCurrent), plain.Seek(offset, soCurrent)) << step;
            break;
        }
        case 2: {
            const std::int64_t offset = -static_cast<std::int64_t>(next(5000));
            ASSERT_EQ(buffered.Seek(offset, soEnd), plain.Seek(offset, soEnd)) << step;
            break;
        }
        default: {
            const std::size_t count = sizes[next(std::size(sizes))];
            std::vector<std::uint8_t> a(count), b(count);
            const std::size_t gotA = buffered.Read(a.data(), count);
            ASSERT_EQ(gotA, plain.Read(b.data(), count)) << step;
            // Only the bytes actually read are compared.
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(gotA), b.begin())) << step;
        }
        }
        ASSERT_EQ(buffered.Position(), plain.Position()) << step;
    }
    // A seek before the start fails and moves nothing, as the system call does.
    buffered.SetPosition(10);
    EXPECT_EQ(buffered.Seek(-11, soCurrent), -1);
    EXPECT_EQ(buffered.Position(), 10);

    // Writes go through and are seen by the next read, also inside the block.
    {
        TBufferedFileStream both(name, fmOpenReadWrite, 4096);
        std::uint8_t byte = 0;
        // The one-byte read loads a block, so the write at position 1 must show in the block that
        // later reads use.
        both.ReadBuffer(&byte, 1);
        both.WriteBuffer("XYZ", 3);
        EXPECT_EQ(both.Position(), 4);
        both.SetPosition(0);
        char head[5] = {};
        both.ReadBuffer(head, 4);
        EXPECT_EQ(std::string(head + 1, 3), "XYZ");
        both.SetSize(100);
        EXPECT_EQ(both.Size(), 100);
        // Position 4 lies below the new size of 100, yet the read returns nothing, so the stream
        // stands at the new end after SetSize.
        EXPECT_EQ(both.Read(head, 4), 0u);
    }
}

TEST(Platform, InOutErrorTexts)
{
    // The codes follow Windows numbering: 2 is not found, 3 carries the file name, 5 is access
    // denied, and unknown codes get a generic text.
    EXPECT_EQ(InOutErrorText(2), "The specified file was not found");
    EXPECT_EQ(InOutErrorText(3, "/x/y"), "Invalid file name - /x/y");
    EXPECT_EQ(InOutErrorText(5), "File access denied");
    EXPECT_EQ(InOutErrorText(1234), "I/O error 1234");
    try {
        // The errno value EACCES is reported as code 5 with the same text.
        RaiseInOutError(EACCES);
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, 5);
        EXPECT_EQ(e.Message(), "File access denied");
    }
}

TEST(Platform, CodePagePairsFollowTheLanguage)
{
    struct Case {
        const char* Locale;
        int Ansi, Oem;
    };
    // Only the language picks the pair. Country, charset and @ modifiers change nothing, and "C"
    // and the empty locale fall back to 1252 and 437.
    const Case cases[] = {
        {"it_IT.UTF-8", 1252, 850}, {"en_US.UTF-8", 1252, 437}, {"ru_RU.UTF-8", 1251, 866},
        {"el_GR", 1253, 737},       {"he_IL", 1255, 862},       {"ar_EG", 1256, 720},
        {"pl_PL", 1250, 852},       {"lt_LT", 1257, 775},       {"tr_TR", 1254, 857},
        {"bg_BG", 1251, 855},       {"de_DE@euro", 1252, 850},  {"C", 1252, 437},
        {"", 1252, 437},
    };
    for (const auto& c : cases) {
        const TCodePagePair pair = CodePagesForLanguage(c.Locale);
        EXPECT_EQ(pair.Ansi, c.Ansi) << c.Locale;
        EXPECT_EQ(pair.Oem, c.Oem) << c.Locale;
    }
    ::setenv("VELOCARTA_CODEPAGES", "1251,866", 1);
    EXPECT_EQ(GetACP(), 1251);
    EXPECT_EQ(GetOEMCP(), 866);
    ::unsetenv("VELOCARTA_CODEPAGES");
}

TEST(Platform, CodePageConversions)
{
    EXPECT_EQ(CodePageToUtf8("\x82\x85\x8A", 850), "éàè");
    EXPECT_EQ(CodePageToUtf8("\xE9", 1252), "é");
    EXPECT_EQ(CodePageToUtf8("\x80", 1252), "€");
    EXPECT_EQ(CodePageToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2", 1251), "Привет");
    EXPECT_EQ(Utf8ToCodePage("é", 850), "\x82");
    // A character with no counterpart in the target page becomes '?'.
    EXPECT_EQ(Utf8ToCodePage("ok€", 437), "ok?");
    EXPECT_EQ(CodePageToUtf8("plain", 437), "plain");

    EXPECT_TRUE(IsValidUtf8("ascii"));
    EXPECT_TRUE(IsValidUtf8("été 𝄞"));
    // Latin-1 bytes on their own are not valid UTF-8.
    EXPECT_FALSE(IsValidUtf8("\xE9t\xE9"));
    EXPECT_FALSE(IsValidUtf8("\xC3"));          // cut short
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong '/'
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
}

TEST(Platform, LargeBlocksAreZeroedWritableAndFreed)
{
    // Below and above the huge-page size, and one byte past a multiple of it.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, (std::size_t{4} << 20) + 24}) {
        SCOPED_TRACE(size);
        // Sampling every 4093 bytes lands at a different offset in each 4096-byte page, and the
        // last byte is checked separately.
        TLargeBlock block = AllocLargeBlock(size);
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < size; i += 4093)
            ASSERT_EQ(block[i], 0);
        ASSERT_EQ(block[size - 1], 0);
        block[0] = 1;
        block[size - 1] = 2;
        EXPECT_EQ(block[0] + block[size - 1], 3);
    }
    // An impossible size throws instead of returning null.
    EXPECT_THROW(AllocLargeBlock(std::size_t{1} << 62), EOutOfMemory);
}

// What a signal handler removes: tracked files only, and each only while tracked.
TEST(Platform, TrackedTemporaryFilesAreRemovedOnRequest)
{
    const auto dir = std::filesystem::temp_directory_path() / ("velocarta-track-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string kept = (dir / "kept").string(), dropped = (dir / "dropped").string(),
                      plain = (dir / "plain").string();
    for (const auto& name : {kept, dropped, plain})
        std::ofstream(name) << "x";
    // kept is tracked and then untracked, and plain is never tracked, so only dropped may be
    // removed.
    SysTrackTemporaryFile(kept);
    SysTrackTemporaryFile(dropped);
    SysUntrackTemporaryFile(kept);
    SysRemoveTrackedFiles();
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_FALSE(std::filesystem::exists(dropped));
    EXPECT_TRUE(std::filesystem::exists(plain));
    SysUntrackTemporaryFile(dropped);
    std::filesystem::remove_all(dir);
}

// Only read, write and execute bits reach the file.
TEST(Platform, PermissionsNeverSetSpecialBits)
{
    const auto name = std::filesystem::temp_directory_path() / ("velocarta-mode-" + std::to_string(::getpid()));
    std::ofstream(name) << "x";
    // 07755 includes the setuid, setgid and sticky bits, and only 0755 may land.
    ASSERT_TRUE(SysSetPermissions(name.string(), 07755));
#ifdef _WIN32
    // Only the owner's write bit has a counterpart here: the read-only flag.
    TSysFileData data;
    ASSERT_TRUE(SysQueryFile(name.string(), data));
    EXPECT_FALSE(data.IsReadOnly);
    // 0755 includes the owner's write bit, so the file stayed writable, while 0444 lacks it.
    ASSERT_TRUE(SysSetPermissions(name.string(), 0444));
    ASSERT_TRUE(SysQueryFile(name.string(), data));
    EXPECT_TRUE(data.IsReadOnly);
    // The flag is cleared so the file can be removed.
    SysSetReadOnly(name.string(), false);
#else
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
#endif
    std::filesystem::remove(name);
}

#ifndef _WIN32
// A file stream answers its position without asking the system once it
// knows it: after every read, write, seek and resize the answer must be
// where the handle really stands, also after a failed seek and at the end.
TEST(Platform, FileStreamPositionIsWhereTheHandleStands)
{
    TestDir dir;
    const std::string name = dir / "f.bin";
    TFileStream file(name, fmCreate);
    // lseek with offset 0 from SEEK_CUR asks the system where the handle really stands, and the
    // stream's remembered Position is compared with it.
    auto expectHere = [&](const char* after) {
        EXPECT_EQ(file.Position(), ::lseek(file.Handle(), 0, SEEK_CUR)) << after;
    };
    char buffer[100] = {};
    file.WriteBuffer("0123456789", 10);
    expectHere("a write");
    file.Seek(3, soBeginning);
    EXPECT_EQ(file.Read(buffer, 4), 4u);
    expectHere("a read");
    // 3 + 4 = 7, and 7 - 20 falls before the start, so the seek fails and neither position moves.
    EXPECT_EQ(file.Seek(-20, soCurrent), -1);
    expectHere("a failed seek");
    // 10 - 2 = 8, so only 2 of the 100 requested bytes exist.
    file.Seek(-2, soEnd);
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 2u);
    expectHere("a read cut short at the end");
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    expectHere("a read at the end");
    file.WriteBuffer("ab", 2);
    expectHere("a write at the end");
    // Cut from 12 bytes to 5 with the position at 12, so the position follows to 5.
    file.SetSize(5);
    expectHere("a resize");
    EXPECT_EQ(file.Seek(0, soCurrent), 5);
}

// Files extracted on several threads at once: making one file writable must
// never leave another, created at that moment, without the umask.
TEST(Platform, MakingAFileWritableKeepsTheUmaskForOtherThreads)
{
    TestDir dir;
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::string writable = dir / "writable";
    const int handle = SysCreateNewFile(writable);
    ASSERT_GE(handle, 0);
    std::atomic<bool> done = false;
    // While this thread keeps calling SysSetHandleReadOnly, each file created in the main loop
    // must get 0666 minus the umask. The loop stops at the first wrong mode or after 3000 files.
    std::thread flipper([&] {
        while (!done)
            SysSetHandleReadOnly(handle, false);
    });
    int wrong = 0;
    for (int i = 0; i < 3000 && wrong == 0; ++i) {
        const std::string name = dir / ("new-" + std::to_string(i));
        const int created = SysCreateNewFile(name);
        struct stat st {};
        if (created >= 0 && ::fstat(created, &st) == 0 && (st.st_mode & 0777) != (0666 & ~mask))
            ++wrong;
        SysCloseFile(created);
        std::filesystem::remove(name);
    }
    done = true;
    flipper.join();
    SysCloseFile(handle);
    EXPECT_EQ(wrong, 0) << "a file was created without the umask " << std::oct << mask;
}
#endif

// The steps of an all-or-nothing update: a rename that replaces whatever
// has the name (a read-only file too), the flush of the file's data, and
// failures that carry the system's code.
TEST(Platform, RenameReplacingAndFlushing)
{
    struct Case {
        const char* Name;
        bool TargetExists;
        bool TargetReadOnly;
    };
    const Case cases[] = {
        {"to a new name", false, false},
        {"over a file", true, false},
        {"over a read-only file", true, true},
    };
    TestDir dir;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string source = dir / ("source" + std::to_string(++number));
        const std::string target = dir / ("target" + std::to_string(number));
        dir.Write("source" + std::to_string(number), "new");
        if (c.TargetExists)
            dir.Write("target" + std::to_string(number), "old");
        if (c.TargetReadOnly) {
            // The read-only target must still be replaced.
            ASSERT_TRUE(SysSetReadOnly(target, true));
        }
        EXPECT_EQ(SysRenameReplacing(source, target), 0);
        EXPECT_EQ(dir.Read("target" + std::to_string(number)), "new");
        EXPECT_FALSE(SysFileExists(source));
        EXPECT_EQ(SysSyncFile(target), 0);
    }
    // A read-only file is flushed too, and stays read-only.
    const std::string readOnly = dir / "read-only";
    dir.Write("read-only", "data");
    ASSERT_TRUE(SysSetReadOnly(readOnly, true));
    EXPECT_EQ(SysSyncFile(readOnly), 0);
    TSysFileData data;
    ASSERT_TRUE(SysQueryFile(readOnly, data));
    EXPECT_TRUE(data.IsReadOnly);
    EXPECT_EQ(SysSyncDirectory(dir.String()), 0);

    // The expected errno is translated to the platform's code, so the same expectations hold
    // everywhere.
    const int missing = SysErrorCode(std::errc::no_such_file_or_directory);
    EXPECT_EQ(SysRenameReplacing(dir / "none", dir / "other"), missing);
    EXPECT_EQ(SysRemoveFile(dir / "none"), missing);
    EXPECT_EQ(SysSyncFile(dir / "none"), missing);
    // Only a nonzero code is required for a missing folder.
    EXPECT_NE(SysSyncDirectory(dir / "none"), 0);
}

// Entries as the update's clean-up walks them: folders told from files,
// names in UTF-8, nothing for an empty folder, the system's code for a
// missing one.
TEST(Platform, ListDirectory)
{
    TestDir dir;
    std::filesystem::create_directories(dir.Path() / "full" / "sub");
    dir.Write("full/a.txt", "a");
    // The u8 name is stored as UTF-8 on every platform, and the listing must give back the bytes
    // C3 A9.
    std::ofstream(dir.Path() / "full" / std::filesystem::path(u8"perch\u00e9.csv"), std::ios::binary) << "b";
    std::filesystem::create_directories(dir.Path() / "empty");

    std::vector<TSysDirEntry> entries;
    ASSERT_EQ(SysListDirectory(dir / "full", entries), 0);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& entry : entries)
        seen.emplace_back(entry.Name, entry.IsDirectory);
    // Sorted because the listing order is not defined.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"a.txt", false}, {"perch\xC3\xA9.csv", false}, {"sub", true}}));

    // The vector is reused, and the call must leave it empty for an empty folder.
    ASSERT_EQ(SysListDirectory(dir / "empty", entries), 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_NE(SysListDirectory(dir / "none", entries), 0);

    // Only an empty folder is removed.
    EXPECT_NE(SysRemoveDirectory(dir / "full"), 0);
    // The empty folder is removed, while the full one above was refused.
    EXPECT_EQ(SysRemoveDirectory(dir / "empty"), 0);
    EXPECT_FALSE(SysDirectoryExists(dir / "empty"));
}

// Opening by a UTF-8 name; a failure gives the system's code.
TEST(Platform, OpenFileByItsUtf8Name)
{
    TestDir dir;
    const std::string name = dir.String() + "/citt\xC3\xA0.txt";
    int error = -1;
    // error is set to 0 on success and to the system's code on failure.
    std::FILE* file = SysOpenFile(name, "wb", error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(error, 0);
    std::fputs("dati", file);
    std::fclose(file);
    EXPECT_TRUE(SysFileExists(name));

    EXPECT_EQ(SysOpenFile(dir / "none.txt", "rb", error), nullptr);
    EXPECT_EQ(error, SysErrorCode(std::errc::no_such_file_or_directory));
    // WindowsErrorCode maps the system's not-found code to 2, the numbering InOutErrorText uses.
    EXPECT_EQ(WindowsErrorCode(error), 2);
}

TEST(Platform, LowerCaseByUnicodeRules)
{
    struct Case {
        const char* Text;
        const char* Lower;
    };
    // The cases cover text with nothing to change, two-byte Latin, Cyrillic, and a four-byte
    // character that must pass through unchanged beside a letter that is lowered.
    const Case cases[] = {
        {"", ""},
        {"VELOCARTA", "velocarta"},
        {"Velocarta 2.0_x", "velocarta 2.0_x"},
        {"\xC3\x80RCHIVIO", "\xC3\xA0rchivio"},                        // ÀRCHIVIO
        {"CITT\xC3\x80 \xC3\x89", "citt\xC3\xA0 \xC3\xA9"},             // CITTÀ É
        {"\xD0\x94\xD0\x90\xD0\x9D\xD0\x9D\xD0\xAB\xD0\x95", "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"}, // ДАННЫЕ
        {"\xF0\x9F\x9A\x97 A", "\xF0\x9F\x9A\x97 a"},                  // a character beyond the first plane
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8LowerCase(c.Text), c.Lower) << c.Text;
}

// Where the program finds itself and the user's data.
TEST(Platform, ProgramAndUserFolders)
{
    // Built through u8string so the UTF-8 name is read correctly on every platform.
    const std::filesystem::path program = std::filesystem::path(std::u8string(
        reinterpret_cast<const char8_t*>(SysProgramFileName().c_str())));
    // The stem ignores any extension such as .exe.
    EXPECT_EQ(program.stem(), "velocarta_tests");
    EXPECT_EQ(SysProgramDirectory(), SysProgramFileName().substr(0, SysProgramDirectory().size()));
    EXPECT_TRUE(SysIsAbsolutePath(SysUserDataDirectory())) << SysUserDataDirectory();

    TestDir dir;
    // An existing writable folder passes and a missing one fails.
    EXPECT_TRUE(SysCanWriteDirectory(dir.String()));
    EXPECT_FALSE(SysCanWriteDirectory(dir / "none"));
    // The check leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

} // namespace
