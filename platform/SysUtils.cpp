/*
 * Implements the shared helpers declared in SysUtils.h: printf-style formatting, turning errno
 * values into Windows-numbered I/O codes and raising EInOutError, converting between calendar
 * fields and the day-count TDateTime, and allocating large zero-filled blocks. Dates are encoded
 * as days from 0001-01-01, shifted so that 1899-12-30 is zero. DecodeDate and DecodeTime both
 * decode through one rounded millisecond count from ToTimeStamp. On Linux, blocks of 2 MiB or more
 * come from an aligned anonymous mapping whose length the deleter keeps for munmap; elsewhere they
 * come from new[].
 */
#include "SysUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

// Measures the output with a null buffer first, then formats into a string of exactly that size. A
// negative result (a format error) or zero gives an empty string.
std::string Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // A va_list used up by one vsnprintf call cannot be reused, so the measuring call gets a copy
    // and the writing call gets the original.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string result;
    if (needed > 0) {
        result.resize(static_cast<std::size_t>(needed));
        // size()+1 lets vsnprintf put its terminating null in the slot std::string keeps after the
        // last character.
        std::vsnprintf(result.data(), result.size() + 1, fmt, args);
    }
    va_end(args);
    return result;
}

int WindowsErrorCode(int posixErrno)
{
#ifdef _WIN32
    // The platform module hands over the system's own codes here.
    return posixErrno;
#else
    // Known errno values map onto the Windows numbering, for example ENOENT to 2 and EACCES to 5;
    // unlisted values pass through unchanged.
    switch (posixErrno) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EISDIR: // a folder opened as a file
    case EPERM:
    case EROFS: return 5;
    case EBUSY: return 32;
    case EEXIST: return 80;
    case ENOSPC: return 112;
    default: return posixErrno;
    }
#endif
}

std::string InOutErrorText(int code, const std::string& fileName)
{
    // Codes without a fixed text fall back to "I/O error <code>"; only code 3 puts the file name
    // in the message.
    switch (code) {
    case 2: return "The specified file was not found";
    case 3: return "Invalid file name - " + fileName;
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: return Format("I/O error %d", code);
    }
}

void RaiseInOutError(int posixErrno, const std::string& fileName)
{
    const int code = WindowsErrorCode(posixErrno);
    throw EInOutError(InOutErrorText(code, fileName), code);
}

// ---------------------------------------------------------------------------

bool IsLeapYear(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result)
{
    // The day is checked against the month's real length, so 2023-02-29 fails while 2024-02-29
    // passes.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    int dayOfYear = day;
    for (int m = 1; m < month; ++m)
        dayOfYear += DaysInMonth(year, m);
    const int y = year - 1;
    // Days from 0001-01-01 to the date, minus the days up to 1899-12-30.
    result = static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + dayOfYear - 693594);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        return false;
    // Example: 12:00:00.000 is 43200000 / 86400000 = 0.5 of a day.
    result = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime result;
    if (!TryEncodeDate(year, month, day, result))
        throw EConvertError("Invalid argument to date encode");
    return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec)
{
    TDateTime result;
    if (!TryEncodeTime(hour, minute, second, msec, result))
        throw EConvertError("Invalid argument to time encode");
    return result;
}

namespace {

// A date-time value as whole days since 0001-01-01 (day 1) and milliseconds of
// the day, rounded once so that the date and the time agree at midnight.
struct TimeStamp {
    std::int64_t Date;
    std::int64_t Time;
};

TimeStamp ToTimeStamp(TDateTime value)
{
    // Rounding to whole milliseconds before splitting means a value a hair below midnight becomes
    // the next day at 00:00:00.000, with date and time in agreement.
    const std::int64_t ms = std::llround(value * MSecsPerDay);
    std::int64_t days = ms / MSecsPerDay;
    std::int64_t time = ms % MSecsPerDay;
    // Example: -1.25 gives days -1 and time -21600000, which is stored as 21600000 (06:00) on
    // 1899-12-29.
    if (time < 0) {
        // Before 1899-12-30 the fraction still counts forward from midnight.
        time = -time;
    }
    // Adding 693594 undoes the shift in TryEncodeDate, so 0.0 becomes day 693594 on the count
    // where 0001-01-01 is day 1.
    return {days + 693594, time};
}

} // namespace

TDateParts DecodeDate(TDateTime value)
{
    std::int64_t t = ToTimeStamp(value).Date;
    // A value before 0001-01-01 returns all-zero parts.
    if (t <= 0)
        return {};
    // Civil-from-days on the proleptic Gregorian calendar, day 1 = 0001-01-01.
    --t;
    int year = 1;
    const std::int64_t d400 = 146097, d100 = 36524, d4 = 1461;
    // Removes 400-year cycles of 146097 days, then centuries of 36524, four-year blocks of 1461
    // and single years of 365.
    year += static_cast<int>(t / d400) * 400;
    t %= d400;
    std::int64_t n = t / d100;
    // n is 4 only on the last day of a 400-year cycle (or, below, of a four-year block). That day
    // is December 31 of a leap year, so n is clamped to 3 and the leftover 365 lands on it.
    if (n == 4)
        n = 3;
    year += static_cast<int>(n) * 100;
    t -= n * d100;
    year += static_cast<int>(t / d4) * 4;
    t %= d4;
    n = t / 365;
    if (n == 4)
        n = 3;
    year += static_cast<int>(n);
    t -= n * 365;
    int month = 1;
    // Example: 1970-01-01 arrives here as year 1970 with t=0 and yields month 1, day 1.
    while (t >= DaysInMonth(year, month)) {
        t -= DaysInMonth(year, month);
        ++month;
    }
    return {year, month, static_cast<int>(t) + 1};
}

TTimeParts DecodeTime(TDateTime value)
{
    std::int64_t ms = ToTimeStamp(value).Time;
    TTimeParts parts;
    parts.Hour = static_cast<int>(ms / 3600000);
    ms %= 3600000;
    parts.Minute = static_cast<int>(ms / 60000);
    ms %= 60000;
    parts.Second = static_cast<int>(ms / 1000);
    parts.MSec = static_cast<int>(ms % 1000);
    return parts;
}

TDateTime Now()
{
#ifdef _WIN32
    SYSTEMTIME local;
    ::GetLocalTime(&local);
    return EncodeDate(local.wYear, local.wMonth, local.wDay) +
           EncodeTime(local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
#else
    timespec ts{};
    // Milliseconds come from truncating nanoseconds. EncodeDate throws EConvertError if the local
    // year lies outside 1..9999.
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
           EncodeTime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
#endif
}

std::string DateTimeToStr(TDateTime value)
{
    const TDateParts d = DecodeDate(value);
    const TTimeParts t = DecodeTime(value);
    // Milliseconds are dropped, not rounded: 23:59:59.999 prints as 23:59:59.
    return Format("%04d-%02d-%02d %02d:%02d:%02d", d.Year, d.Month, d.Day, t.Hour, t.Minute, t.Second);
}

namespace {

constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

} // namespace

void TLargeBlockFree::operator()(std::uint8_t* block) const
{
#if defined(__linux__)
    // A nonzero MappedSize marks a block from the Linux mapping path. It equals the
    // huge-page-rounded length that remains mapped after trimming.
    if (MappedSize != 0) {
        munmap(block, MappedSize);
        return;
    }
#endif
    delete[] block;
}

TLargeBlock AllocLargeBlock(std::size_t size)
{
#if defined(__linux__)
    // The upper bound keeps the rounding plus the extra page from overflowing size_t. Smaller
    // blocks use new[].
    if (size >= kHugePageSize && size <= SIZE_MAX - 2 * kHugePageSize) {
        // Map one huge page more than needed and trim both ends so the block
        // starts on a huge-page boundary.
        const std::size_t length = (size + kHugePageSize - 1) & ~(kHugePageSize - 1);
        void* raw = mmap(nullptr, length + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw EOutOfMemory();
        auto* const start = static_cast<std::uint8_t*>(raw);
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        // head is the distance to the next 2 MiB boundary, or 0 when raw is already aligned.
        // Example: raw at a boundary plus 4 KiB gives head 2 MiB − 4 KiB, and a 4 KiB tail is cut
        // off after the block.
        const std::size_t head = ((address + kHugePageSize - 1) & ~(kHugePageSize - 1)) - address;
        std::uint8_t* const block = start + head;
        if (head != 0)
            munmap(start, head);
        if (head != kHugePageSize)
            munmap(block + length, kHugePageSize - head);
        // Only advice: without huge pages the block works all the same.
        madvise(block, length, MADV_HUGEPAGE);
        return TLargeBlock(block, TLargeBlockFree{length});
    }
#endif
    // The trailing () value-initializes the array, so this path is zero-filled like the anonymous
    // mapping.
    std::uint8_t* block = new (std::nothrow) std::uint8_t[size]();
    if (!block)
        throw EOutOfMemory();
    return TLargeBlock(block);
}
