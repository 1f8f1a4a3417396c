/*
 * Checks the archive exception hierarchy from the outside. Each leaf exception is thrown through a
 * stored raiser, caught as EAbException, compared with its expected ErrorCode and Message, and
 * then passed to ClassifyException. The remaining tests check four things: family base classes
 * catch their members, a bad-stream error appends a wrapped inner exception's text after a CRLF,
 * decoder errors expose their texts through what(), and ClassifyException sorts exceptions from
 * other sources into an error class and code.
 */
#include "AbExcept.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

namespace {

// One table row: a label for SCOPED_TRACE, a callable that throws the exception under test, and
// the ErrorCode and Message that exception must carry.
struct ErrorCase {
    const char* Name;
    std::function<void()> Raise;
    int Code;
    const char* Text;
};

// Captures the constructor arguments by value, so the throw happens only when the row runs inside
// the test's try block; e.g. Raiser<EAbBBSReadTooManyBytes>(4096) yields a callable that throws
// EAbBBSReadTooManyBytes(4096).
template <class E, class... Args>
std::function<void()> Raiser(Args... args)
{
    return [=] { throw E(args...); };
}

TEST(AbExcept, EveryLeafClassHasItsCodeAndText)
{
    // Codes are not contiguous: 7, 8, 13, 14 and others have no row. Rows with arguments check how
    // the arguments are formatted into the text; e.g. 1031 and 100 become "ratio 1031:1 after 100
    // MiB", and -1 is printed as given.
    const ErrorCase cases[] = {
        {"ZipVersion", Raiser<EAbZipVersion>(), 1, "Cannot extract file - newer version required"},
        {"ZipInvalidMethod", Raiser<EAbZipInvalidMethod>(), 2, "Cannot extract file - unsupported compression method"},
        {"ZipNoExtraction", Raiser<EAbZipNoExtraction>(), 3, "Cannot extract file - no extraction support provided"},
        {"ZipInvalidPassword", Raiser<EAbZipInvalidPassword>(), 4, "Cannot extract file - invalid password"},
        {"ZipNoInsertion", Raiser<EAbZipNoInsertion>(), 5, "Cannot insert file - no insertion support provided"},
        {"ZipInvalidFactor", Raiser<EAbZipInvalidFactor>(), 6, "Invalid Reduce Factor"},
        {"UserAbort", Raiser<EAbUserAbort>(), 9, "Process aborted by user"},
        {"ArchiveBusy", Raiser<EAbArchiveBusy>(), 10, "Archive is busy - cannot process new requests"},
        {"ZipBadSpanStream", Raiser<EAbZipBadSpanStream>(), 11, "Spanned archives must be opened as file streams"},
        {"ZipSpanOverwrite", Raiser<EAbZipSpanOverwrite>(), 12, "Cannot update an existing spanned disk set"},
        {"NoSuchDirectory", Raiser<EAbNoSuchDirectory>(), 15, "Directory does not exist"},
        {"BadStream", Raiser<EAbBadStream>(), 17, "Invalid Stream"},
        {"ZipBadCRC", Raiser<EAbZipBadCRC>(), 19, "Failed CRC Check"},
        {"FileNotFound", Raiser<EAbFileNotFound>(), 21, "File not found"},
        {"ZipInvalidLFH", Raiser<EAbZipInvalidLFH>(), 22, "Invalid Local File Header entry"},
        {"NoArchive", Raiser<EAbNoArchive>(), 23, "Archive does not exist - Filename is blank"},
        {"ZipInvalid", Raiser<EAbZipInvalid>(), 24, "Invalid file - not a PKZip file"},
        {"ReadError", Raiser<EAbReadError>(), 25, "Error reading archive"},
        {"UnhandledType", Raiser<EAbUnhandledType>(), 28, "Unhandled Archive Type"},
        {"SpanningNotSupported", Raiser<EAbSpanningNotSupported>(), 29, "Spanning not supported by this Archive type"},
        {"ZipOverlapped", Raiser<EAbZipOverlapped>(), 30,
         "invalid zip file with overlapped components (possible zip bomb)"},
        {"DecompressionBomb", Raiser<EAbDecompressionBomb>(std::int64_t{1031}, std::int64_t{100}), 31,
         "possible decompression bomb: ratio 1031:1 after 100 MiB"},
        {"ZipUnsupportedEncryption", Raiser<EAbZipUnsupportedEncryption>(std::string("AES strength 4")), 32,
         "Cannot extract file - unsupported encryption (AES strength 4)"},
        {"ZipBadAuthCode", Raiser<EAbZipBadAuthCode>(), 33, "Authentication code mismatch - the item data are damaged"},
        {"ZipBadSize", Raiser<EAbZipBadSize>(), 34, "Item data do not have the stored size"},
        {"BBSReadTooManyBytes", Raiser<EAbBBSReadTooManyBytes>(4096), 40, "BBS: request to read too many bytes [4096]"},
        {"BBSSeekOutsideBuffer", Raiser<EAbBBSSeekOutsideBuffer>(), 41, "BBS: New position is outside the buffer"},
        {"BBSInvalidOrigin", Raiser<EAbBBSInvalidOrigin>(), 42, "BBS: Invalid Origin value"},
        {"NoCabinetDll", Raiser<EAbNoCabinetDll>(), 50, "Cannot load cabinet.dll"},
        {"VMSInvalidOrigin", Raiser<EAbVMSInvalidOrigin>(7), 101, "VMS: invalid origin 7, should be 0, 1, 2"},
        {"VMSErrorOpenSwap", Raiser<EAbVMSErrorOpenSwap>(std::string("X")), 102, "VMS: Cannot open swap file X"},
        {"VMSSeekFail", Raiser<EAbVMSSeekFail>(std::string("X")), 103, "VMS: Failed to seek in swap file X"},
        {"VMSReadFail", Raiser<EAbVMSReadFail>(512, std::string("X")), 104, "VMS: Failed to read 512 bytes from swap file X"},
        {"VMSWriteFail", Raiser<EAbVMSWriteFail>(-1, std::string("X")), 105, "VMS: Failed to write -1 bytes to swap file X"},
        {"GzipInvalid", Raiser<EAbGzipInvalid>(), 200, "Invalid Gzip"},
        {"GzipBadCRC", Raiser<EAbGzipBadCRC>(), 201, "Bad CRC"},
        {"GzipBadFileSize", Raiser<EAbGzipBadFileSize>(), 202, "Bad File Size"},
        {"TarInvalid", Raiser<EAbTarInvalid>(), 220, "Invalid Tar"},
        {"TarBadFileName", Raiser<EAbTarBadFileName>(), 221, "File name too long"},
        {"TarBadLinkName", Raiser<EAbTarBadLinkName>(), 222, "Symbolic link path too long"},
        {"TarBadOp", Raiser<EAbTarBadOp>(), 223, "Unsupported Operation"},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the trace names the row in any failure.
        SCOPED_TRACE(c.Name);
        try {
            c.Raise();
            // Reached only if Raise returned normally.
            FAIL() << "nothing raised";
        } catch (const EAbException& e) {
            EXPECT_EQ(e.ErrorCode, c.Code);
            EXPECT_EQ(e.Message(), c.Text);
            TAbErrorClass errorClass;
            int errorCode;
            // Every leaf in the table must classify as ecTesmarin, with its own ErrorCode passed
            // through as the code.
            ClassifyException(e, errorClass, errorCode);
            EXPECT_EQ(errorClass, ecTesmarin);
            EXPECT_EQ(errorCode, c.Code);
        }
    }
}

TEST(AbExcept, FamiliesAreCatchableAsTheirBase)
{
    // EXPECT_THROW passes when the thrown object is catchable as the named base; the VMS errors
    // are expected under the zip family.
    EXPECT_THROW(throw EAbZipBadCRC(), EAbZipException);
    EXPECT_THROW(throw EAbVMSSeekFail("s"), EAbZipException);
    EXPECT_THROW(throw EAbTarInvalid(), EAbTarException);
    EXPECT_THROW(throw EAbGzipBadCRC(), EAbGzipException);
    EXPECT_THROW(throw EAbNoCabinetDll(), EAbCabException);
}

TEST(AbExcept, BadStreamWithInnerExceptionJoinsBothTexts)
{
    const EAbBadStream plain;
    // Without an argument no inner exception is stored.
    EXPECT_FALSE(plain.FInnerException);
    // make_exception_ptr stores the inner EReadError; the wrapped message is the outer text, CRLF,
    // then the inner text.
    const EAbBadStream wrapped(std::make_exception_ptr(EReadError()));
    EXPECT_EQ(wrapped.Message(), "Invalid Stream\r\nStream read error");
    EXPECT_TRUE(wrapped.FInnerException);
}

TEST(AbExcept, DecoderErrorsCarryTheirTexts)
{
    // These two are read through what() rather than Message(); the inflate error wraps its
    // argument in a fixed sentence with the cause in parentheses.
    EXPECT_EQ(std::string(EAbAbortProgress().what()), "Process aborted by user");
    EXPECT_EQ(std::string(EAbInflateError("bad [X]").what()),
              "Tesmarin inflate error, possibly a corrupted compressed stream. (Internal cause: bad [X])");
}

TEST(AbExcept, ClassifyExceptionBySource)
{
    struct Case {
        const char* Name;
        std::function<void()> Raise;
        TAbErrorClass Class;
        int Code;
    };
    // Only archive exceptions classify as ecTesmarin. I/O, filer, file-open and file-create errors
    // get their own classes, while memory, inflate and conversion errors fall into ecOther.
    // EInOutError passes its second constructor argument (5) as the code; every other row gives 0,
    // including a plain EAbException built from text.
    const Case cases[] = {
        {"zip CRC", [] { throw EAbZipBadCRC(); }, ecTesmarin, 19},
        {"plain archive error", [] { throw EAbException("Path not found"); }, ecTesmarin, 0},
        {"I/O error", [] { throw EInOutError("File access denied", 5); }, ecInOutError, 5},
        {"stream read", [] { throw EReadError(); }, ecFilerError, 0},
        {"stream write", [] { throw EWriteError(); }, ecFilerError, 0},
        {"file open", [] { throw EFOpenError("Cannot open file"); }, ecFileOpenError, 0},
        {"file create", [] { throw EFCreateError("Cannot create file"); }, ecFileCreateError, 0},
        {"out of memory", [] { throw EOutOfMemory(); }, ecOther, 0},
        {"bad_alloc", [] { throw std::bad_alloc(); }, ecOther, 0},
        {"inflate", [] { throw EAbInflateError("x"); }, ecOther, 0},
        {"conversion", [] { throw EConvertError("Invalid argument to date encode"); }, ecOther, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            c.Raise();
        } catch (const std::exception& e) {
            TAbErrorClass errorClass;
            // Starts at -1 so an expected code of 0 shows that ClassifyException wrote the value.
            int errorCode = -1;
            ClassifyException(e, errorClass, errorCode);
            EXPECT_EQ(errorClass, c.Class);
            EXPECT_EQ(errorCode, c.Code);
        }
    }
}

} // namespace
