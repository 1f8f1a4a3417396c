// The archive layer's errors: one class per failure, each with its code and
// text from one message table, and the rule that reduces a caught exception
// to an error source and code.
#pragma once

#include "SysUtils.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

enum TAbErrorClass { ecTesmarin, ecInOutError, ecFilerError, ecFileCreateError, ecFileOpenError, ecCabError, ecOther };

// Error codes. Families: 1-34 general and zip, 40-43 bit bucket stream,
// 50-64 cabinet, 80-84 sliding window stream, 100-106 virtual memory stream,
// 200-202 gzip, 220-223 tar.
enum : int {
    AbZipVersion = 1,
    AbZipInvalidMethod = 2,
    AbZipNoExtraction = 3,
    AbZipInvalidPassword = 4,
    AbZipNoInsertion = 5,
    AbZipInvalidFactor = 6,
    AbZipDuplicateName = 7,
    AbZipUnsupported = 8,
    AbUserAbort = 9,
    AbArchiveBusy = 10,
    AbZipBadSpanStream = 11,
    AbZipSpanOverwrite = 12,
    AbZipSFXSpanned = 13,
    AbStreamWrite = 14,
    AbNoSuchDirectory = 15,
    AbInflateBlock = 16,
    AbBadStream = 17,
    AbTruncate = 18,
    AbZipBadCRC = 19,
    AbStubNotExecutable = 20,
    AbFileNotFound = 21,
    AbInvalidLFH = 22,
    AbNoArchive = 23,
    AbErrZipInvalid = 24,
    AbReadError = 25,
    AbInvalidIndex = 26,
    AbInvalidThreshold = 27,
    AbUnhandledFileType = 28,
    AbSpanningNotSupported = 29,
    AbZipOverlapped = 30,
    AbDecompressionBomb = 31,
    AbZipUnsupportedEncryption = 32,
    AbZipBadAuthCode = 33,
    AbZipBadSize = 34,
    AbBBSReadTooManyBytes = 40,
    AbBBSSeekOutsideBuffer = 41,
    AbBBSInvalidOrigin = 42,
    AbBBSWriteTooManyBytes = 43,
    AbNoCabinetDll = 50,
    AbSWSNotEndofStream = 80,
    AbSWSSeekFailed = 81,
    AbSWSWriteFailed = 82,
    AbSWSInvalidOrigin = 83,
    AbSWSInvalidNewOrigin = 84,
    AbVMSReadTooManyBytes = 100,
    AbVMSInvalidOrigin = 101,
    AbVMSErrorOpenSwap = 102,
    AbVMSSeekFail = 103,
    AbVMSReadFail = 104,
    AbVMSWriteFail = 105,
    AbVMSWriteTooManyBytes = 106,
    AbGzipInvalid = 200,
    AbGzipBadCRC = 201,
    AbGzipBadFileSize = 202,
    AbTarInvalid = 220,
    AbTarBadFileName = 221,
    AbTarBadLinkName = 222,
    AbTarBadOp = 223,
};

// Texts of the message table that are not error codes.
enum : int {
    AbLogAdd = 65105,
    AbLogDelete = 65106,
    AbLogExtract = 65107,
    AbLogFreshen = 65108,
    AbLogMove = 65109,
    AbLogReplace = 65110,
    AbLogStart = 65111,
    AbLogCreateError = 65137,
    AbAbortedByUser = 65177,
    AbLastDiskRequest = 65179,
    AbDiskRequestCaption = 65180,
    AbDiskNumRequest = 65182,
    SListIndexError = 65394,
};

// The message text for a code or resource id; empty for an unknown id.
const std::string& AbStrRes(int id);

class EAbException : public Exception {
public:
    explicit EAbException(std::string message, int errorCode = 0)
        : Exception(std::move(message)), ErrorCode(errorCode) {}
    std::int32_t ErrorCode;
};

// The four families are caught, never raised.
class EAbZipException : public EAbException { using EAbException::EAbException; };
class EAbCabException : public EAbException { using EAbException::EAbException; };
class EAbTarException : public EAbException { using EAbException::EAbException; };
class EAbGzipException : public EAbException { using EAbException::EAbException; };

#define AB_LEAF_ERROR(Name, Base, Code)                                    \
    class Name : public Base {                                             \
    public:                                                                \
        Name() : Base(AbStrRes(Code), Code) {}                             \
    }

AB_LEAF_ERROR(EAbArchiveBusy, EAbException, AbArchiveBusy);
AB_LEAF_ERROR(EAbFileNotFound, EAbException, AbFileNotFound);
AB_LEAF_ERROR(EAbNoArchive, EAbException, AbNoArchive);
AB_LEAF_ERROR(EAbUserAbort, EAbException, AbUserAbort);
AB_LEAF_ERROR(EAbNoSuchDirectory, EAbException, AbNoSuchDirectory);
AB_LEAF_ERROR(EAbUnhandledType, EAbException, AbUnhandledFileType);
AB_LEAF_ERROR(EAbSpanningNotSupported, EAbException, AbSpanningNotSupported);

AB_LEAF_ERROR(EAbZipBadSpanStream, EAbZipException, AbZipBadSpanStream);
AB_LEAF_ERROR(EAbZipBadCRC, EAbZipException, AbZipBadCRC);
AB_LEAF_ERROR(EAbZipInvalid, EAbZipException, AbErrZipInvalid);
AB_LEAF_ERROR(EAbZipInvalidFactor, EAbZipException, AbZipInvalidFactor);
AB_LEAF_ERROR(EAbZipInvalidLFH, EAbZipException, AbInvalidLFH);
AB_LEAF_ERROR(EAbZipInvalidMethod, EAbZipException, AbZipInvalidMethod);
AB_LEAF_ERROR(EAbZipInvalidPassword, EAbZipException, AbZipInvalidPassword);
AB_LEAF_ERROR(EAbZipNoExtraction, EAbZipException, AbZipNoExtraction);
AB_LEAF_ERROR(EAbZipNoInsertion, EAbZipException, AbZipNoInsertion);
AB_LEAF_ERROR(EAbZipSpanOverwrite, EAbZipException, AbZipSpanOverwrite);
AB_LEAF_ERROR(EAbZipVersion, EAbZipException, AbZipVersion);
// Items whose local headers or data reach into one another: the layout of
// the zip bombs that unpack one run of data under many names.
AB_LEAF_ERROR(EAbZipOverlapped, EAbZipException, AbZipOverlapped);
AB_LEAF_ERROR(EAbReadError, EAbZipException, AbReadError);
// A decoder whose data end before, or run past, the item's stored size.
AB_LEAF_ERROR(EAbZipBadSize, EAbZipException, AbZipBadSize);
AB_LEAF_ERROR(EAbBBSSeekOutsideBuffer, EAbZipException, AbBBSSeekOutsideBuffer);
AB_LEAF_ERROR(EAbBBSInvalidOrigin, EAbZipException, AbBBSInvalidOrigin);

AB_LEAF_ERROR(EAbNoCabinetDll, EAbCabException, AbNoCabinetDll);

AB_LEAF_ERROR(EAbTarInvalid, EAbTarException, AbTarInvalid);
AB_LEAF_ERROR(EAbTarBadFileName, EAbTarException, AbTarBadFileName);
AB_LEAF_ERROR(EAbTarBadLinkName, EAbTarException, AbTarBadLinkName);
AB_LEAF_ERROR(EAbTarBadOp, EAbTarException, AbTarBadOp);

AB_LEAF_ERROR(EAbGzipBadCRC, EAbGzipException, AbGzipBadCRC);
AB_LEAF_ERROR(EAbGzipBadFileSize, EAbGzipException, AbGzipBadFileSize);
AB_LEAF_ERROR(EAbGzipInvalid, EAbGzipException, AbGzipInvalid);

#undef AB_LEAF_ERROR

class EAbBadStream : public EAbException {
public:
    EAbBadStream() : EAbException(AbStrRes(AbBadStream), AbBadStream) {}
    // Message: "Invalid Stream", CR LF, the inner exception's message.
    explicit EAbBadStream(std::exception_ptr inner);
    std::exception_ptr FInnerException;
};

// Errors whose text carries values.
class EAbBBSReadTooManyBytes : public EAbZipException {
public:
    explicit EAbBBSReadTooManyBytes(int count);
};
// An item whose output outgrew its compressed input by more than the
// archive allows; the text gives the ratio and the MiB written.
class EAbDecompressionBomb : public EAbException {
public:
    EAbDecompressionBomb(std::int64_t ratio, std::int64_t mebibytes);
};
// Encryption this build cannot undo; the text names which.
class EAbZipUnsupportedEncryption : public EAbZipException {
public:
    explicit EAbZipUnsupportedEncryption(const std::string& what);
};
// A WinZip AES item whose authentication code does not match its data
// (the password passed its check), or whose code is missing.
class EAbZipBadAuthCode : public EAbZipException {
public:
    EAbZipBadAuthCode() : EAbZipException(AbStrRes(AbZipBadAuthCode), AbZipBadAuthCode) {}
    explicit EAbZipBadAuthCode(const std::string& text) : EAbZipException(text, AbZipBadAuthCode) {}
};
class EAbVMSInvalidOrigin : public EAbZipException {
public:
    explicit EAbVMSInvalidOrigin(int origin);
};
class EAbVMSErrorOpenSwap : public EAbZipException {
public:
    explicit EAbVMSErrorOpenSwap(const std::string& swapName);
};
class EAbVMSSeekFail : public EAbZipException {
public:
    explicit EAbVMSSeekFail(const std::string& swapName);
};
class EAbVMSReadFail : public EAbZipException {
public:
    EAbVMSReadFail(int count, const std::string& swapName);
};
class EAbVMSWriteFail : public EAbZipException {
public:
    EAbVMSWriteFail(int count, const std::string& swapName);
};

// Errors of the decoders: outside the EAbException family, no ErrorCode.
class EAbAbortProgress : public Exception {
public:
    EAbAbortProgress() : Exception(AbStrRes(AbAbortedByUser)) {}
    using Exception::Exception;
};
class EAbPartSizedInflate : public Exception { using Exception::Exception; };
class EAbInternalInflateError : public Exception { using Exception::Exception; };
class EAbInflateError : public Exception {
public:
    // The cause is wrapped: "Tesmarin inflate error, … (Internal cause: <cause>)".
    explicit EAbInflateError(const std::string& cause);
};
class EAbInternalDeflateError : public Exception { using Exception::Exception; };
class EAbDeflateError : public Exception { using Exception::Exception; };
class EAbLZMAException : public Exception { using Exception::Exception; };
// xz data (zip method 95, .xz files) and Zstandard data (method 93, .zst
// files) that cannot be decoded; the text names the fault.
class EAbXzError : public Exception { using Exception::Exception; };
class EAbZstdError : public Exception { using Exception::Exception; };
// Shrunk, reduced or imploded data that cannot be decoded; the text names
// the method and the fault.
class EAbLegacyDecodeError : public Exception { using Exception::Exception; };
class EBZip2Error : public Exception { using Exception::Exception; };
class EBZCompressionError : public EBZip2Error { using EBZip2Error::EBZip2Error; };
class EBZDecompressionError : public EBZip2Error { using EBZip2Error::EBZip2Error; };

// Reduces a caught exception to its source and code. A std::bad_alloc counts
// as the platform's out-of-memory error (ecOther, 0).
void ClassifyException(const std::exception& e, TAbErrorClass& errorClass, int& errorCode);
