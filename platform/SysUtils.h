// Framework stand-ins: the exception classes, message formatting and the
// date-time value that the archive layer and the window build on.
#pragma once

#include <cstdint>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

// Root of every class whose objects are passed around as "Sender".
class TObject {
public:
    virtual ~TObject() = default;
};

// printf-style formatting ("%d", "%s", …) returning a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Exceptions. Every error the program raises derives from Exception, which
// holds the message text; the subclasses form families so
// that callers can tell an I/O error from a stream error from a list error.

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// An operating-system I/O failure with its Windows-numbered error code.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};

class EStreamError : public Exception { using Exception::Exception; };
// Reading or writing an exact count failed.
class EFilerError : public EStreamError { using EStreamError::EStreamError; };
class EReadError : public EFilerError {
public:
    EReadError() : EFilerError("Stream read error") {}
    using EFilerError::EFilerError;
};
class EWriteError : public EFilerError {
public:
    EWriteError() : EFilerError("Stream write error") {}
    using EFilerError::EFilerError;
};
class EFOpenError : public EStreamError { using EStreamError::EStreamError; };
class EFCreateError : public EStreamError { using EStreamError::EStreamError; };

class EListError : public Exception { using Exception::Exception; };
class EConvertError : public Exception { using Exception::Exception; };
class EInvalidCast : public Exception { using Exception::Exception; };
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};
// An internal precondition that does not hold; the text names class and method.
class EAssertionFailed : public Exception { using Exception::Exception; };

// A large zero-filled working block for a decoder whose accesses are
// scattered over all of it: where the system offers huge pages the block is
// aligned to them and asks for them, so address translation stops costing
// a miss per access. Raises EOutOfMemory when the block cannot be had.
struct TLargeBlockFree {
    std::size_t MappedSize = 0; // 0: came from new[]
    void operator()(std::uint8_t* block) const;
};
using TLargeBlock = std::unique_ptr<std::uint8_t[], TLargeBlockFree>;
TLargeBlock AllocLargeBlock(std::size_t size);

// I/O error codes follow the Windows numbering the rest of the program was
// designed around (2 file not found, 3 path not found, 5 access denied, …);
// errno values are mapped onto it, unknown ones pass through unchanged; on
// Windows the system's codes are that numbering already.
int WindowsErrorCode(int posixErrno);
// The I/O error text for a Windows error code; code 3 names the file.
std::string InOutErrorText(int code, const std::string& fileName = {});
[[noreturn]] void RaiseInOutError(int posixErrno, const std::string& fileName = {});

// ---------------------------------------------------------------------------
// Date-time value: days since 1899-12-30 plus the time of day as a fraction,
// always local time. 25569.0 is 1970-01-01.

using TDateTime = double;

constexpr TDateTime UnixDateDelta = 25569.0;
constexpr int SecsPerDay = 86400;
constexpr int MSecsPerDay = SecsPerDay * 1000;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);

struct TDateParts {
    int Year = 0, Month = 0, Day = 0;
};
struct TTimeParts {
    int Hour = 0, Minute = 0, Second = 0, MSec = 0;
};
TDateParts DecodeDate(TDateTime value);
TTimeParts DecodeTime(TDateTime value);

TDateTime Now();
// The default text form of a date-time value, "yyyy-mm-dd hh:nn:ss".
std::string DateTimeToStr(TDateTime value);
