/*
 * Holds the text behind each error code and message id, and builds the exceptions whose text needs
 * values. AbStrRes looks an id up in one table built on first use. The leaf exception classes take
 * their text from it, and the constructors here pass the table's placeholder text with their
 * values through Format. EAbBadStream adds the text of a wrapped exception, got by rethrowing it,
 * and ClassifyException goes the other way, from a caught exception to an error class and code.
 */
#include "AbExcept.h"

#include <unordered_map>

namespace {

const std::unordered_map<int, std::string>& MessageTable()
{
    // A function-local static is built once on the first call, and C++ makes that initialisation
    // thread-safe. Entries holding %d, %s or %lld are filled by the constructors below, and the
    // log texts carry their own leading and trailing spaces. The cabinet codes after
    // AbNoCabinetDll have no named constant in the header, so they appear as plain numbers.
    static const std::unordered_map<int, std::string> table = {
        {AbZipVersion, "Cannot extract file - newer version required"},
        {AbZipInvalidMethod, "Cannot extract file - unsupported compression method"},
        {AbZipNoExtraction, "Cannot extract file - no extraction support provided"},
        {AbZipInvalidPassword, "Cannot extract file - invalid password"},
        {AbZipNoInsertion, "Cannot insert file - no insertion support provided"},
        {AbZipInvalidFactor, "Invalid Reduce Factor"},
        {AbZipDuplicateName, "Cannot insert file - duplicates stored name"},
        {AbZipUnsupported, "Cannot insert file - unsupported compression method"},
        {AbUserAbort, "Process aborted by user"},
        {AbArchiveBusy, "Archive is busy - cannot process new requests"},
        {AbZipBadSpanStream, "Spanned archives must be opened as file streams"},
        {AbZipSpanOverwrite, "Cannot update an existing spanned disk set"},
        {AbZipSFXSpanned, "Cannot make a self-extracting spanned disk set"},
        {AbStreamWrite, "Stream write error"},
        {AbNoSuchDirectory, "Directory does not exist"},
        {AbInflateBlock, "Cannot inflate block"},
        {AbBadStream, "Invalid Stream"},
        {AbTruncate, "Error truncating Zip File"},
        {AbZipBadCRC, "Failed CRC Check"},
        {AbStubNotExecutable, "Stub must be an executable"},
        {AbFileNotFound, "File not found"},
        {AbInvalidLFH, "Invalid Local File Header entry"},
        {AbNoArchive, "Archive does not exist - Filename is blank"},
        {AbErrZipInvalid, "Invalid file - not a PKZip file"},
        {AbReadError, "Error reading archive"},
        {AbInvalidIndex, "Invalid archive item index"},
        {AbInvalidThreshold, "Invalid archive size threshold"},
        {AbUnhandledFileType, "Unhandled Archive Type"},
        {AbSpanningNotSupported, "Spanning not supported by this Archive type"},
        {AbZipOverlapped, "invalid zip file with overlapped components (possible zip bomb)"},
        {AbDecompressionBomb, "possible decompression bomb: ratio %lld:1 after %lld MiB"},
        {AbZipUnsupportedEncryption, "Cannot extract file - unsupported encryption (%s)"},
        {AbZipBadAuthCode, "Authentication code mismatch - the item data are damaged"},
        {AbZipBadSize, "Item data do not have the stored size"},
        {AbBBSReadTooManyBytes, "BBS: request to read too many bytes [%d]"},
        {AbBBSSeekOutsideBuffer, "BBS: New position is outside the buffer"},
        {AbBBSInvalidOrigin, "BBS: Invalid Origin value"},
        {AbBBSWriteTooManyBytes, "BBS: request to write too many bytes [%d]"},
        {AbNoCabinetDll, "Cannot load cabinet.dll"},
        {51, "FCI cannot open file"},
        {52, "FCI cannot read file"},
        {53, "FCI cannot write file"},
        {54, "FCI close file error"},
        {55, "FCI file seek error"},
        {56, "FCI file delete error"},
        {57, "FCI cannot add file"},
        {58, "FCI cannot create context"},
        {59, "FCI cannot flush cabinet"},
        {60, "FCI cannot flush folder"},
        {61, "FDI cannot enumerate files"},
        {62, "FDI cannot create context"},
        {63, "Invalid cab file template"},
        {64, "Invalid file - not a cabinet file"},
        {AbSWSNotEndofStream, "TabSlidingWindowStream.Write: Not at end of stream"},
        {AbSWSSeekFailed, "TabSlidingWindowStream.bsWriteChunk: seek failed"},
        {AbSWSWriteFailed, "TabSlidingWindowStream.bsWriteChunk: write failed"},
        {AbSWSInvalidOrigin, "TabSlidingWindowStream.Seek: invalid origin"},
        {AbSWSInvalidNewOrigin, "TabSlidingWindowStream.Seek: invalid new position"},
        {AbVMSReadTooManyBytes, "VMS: request to read too many bytes [%d]"},
        {AbVMSInvalidOrigin, "VMS: invalid origin %d, should be 0, 1, 2"},
        {AbVMSErrorOpenSwap, "VMS: Cannot open swap file %s"},
        {AbVMSSeekFail, "VMS: Failed to seek in swap file %s"},
        {AbVMSReadFail, "VMS: Failed to read %d bytes from swap file %s"},
        {AbVMSWriteFail, "VMS: Failed to write %d bytes to swap file %s"},
        {AbVMSWriteTooManyBytes, "VMS: request to write too many bytes [%d]"},
        {AbGzipInvalid, "Invalid Gzip"},
        {AbGzipBadCRC, "Bad CRC"},
        {AbGzipBadFileSize, "Bad File Size"},
        {AbTarInvalid, "Invalid Tar"},
        {AbTarBadFileName, "File name too long"},
        {AbTarBadLinkName, "Symbolic link path too long"},
        {AbTarBadOp, "Unsupported Operation"},
        {AbLogAdd, " added "},
        {AbLogDelete, " deleted "},
        {AbLogExtract, " extracted "},
        {AbLogFreshen, " freshened "},
        {AbLogMove, " moved "},
        {AbLogReplace, " replaced "},
        {AbLogStart, " logging "},
        {AbLogCreateError, "Error creating Log File"},
        {AbAbortedByUser, "Process aborted by user"},
        {AbLastDiskRequest, "Insert the last disk in the spanned disk set"},
        {AbDiskRequestCaption, "Insert floppy"},
        {AbDiskNumRequest, "Insert disk number %d of the spanned disk set"},
        {SListIndexError, "List index out of bounds (%d)"},
    };
    // The reference stays valid for the rest of the program.
    return table;
}

// Rethrowing is the only way to reach what an exception_ptr holds. A null pointer, or an exception
// not derived from std::exception, yields an empty string.
std::string MessageOf(std::exception_ptr e)
{
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, so null is tested first.
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& inner) {
        return inner.what();
    } catch (...) {
    }
    return {};
}

} // namespace

const std::string& AbStrRes(int id)
{
    // A static empty string lets an unknown id also return a reference, one that never dangles.
    static const std::string empty;
    const auto& table = MessageTable();
    const auto found = table.find(id);
    return found == table.end() ? empty : found->second;
}

// With an inner exception whose text is "disk full", the message is "Invalid Stream", CR LF, "disk
// full". The pointer itself is kept so a handler can rethrow the original.
EAbBadStream::EAbBadStream(std::exception_ptr inner)
    : EAbException(AbStrRes(AbBadStream) + "\r\n" + MessageOf(inner), AbBadStream), FInnerException(std::move(inner))
{
}

// The arguments follow the placeholders of the table text in order and type; here one int fills
// %d.
EAbBBSReadTooManyBytes::EAbBBSReadTooManyBytes(int count)
    : EAbZipException(Format(AbStrRes(AbBBSReadTooManyBytes).c_str(), count), AbBBSReadTooManyBytes) {}

// Both int64 values are cast to long long to match the two %lld placeholders, so a ratio of 1200
// after 512 MiB reads "ratio 1200:1 after 512 MiB".
EAbDecompressionBomb::EAbDecompressionBomb(std::int64_t ratio, std::int64_t mebibytes)
    : EAbException(Format(AbStrRes(AbDecompressionBomb).c_str(), static_cast<long long>(ratio),
                          static_cast<long long>(mebibytes)),
                   AbDecompressionBomb) {}

EAbVMSInvalidOrigin::EAbVMSInvalidOrigin(int origin)
    : EAbZipException(Format(AbStrRes(AbVMSInvalidOrigin).c_str(), origin), AbVMSInvalidOrigin) {}

// The name goes in as a C string for %s.
EAbVMSErrorOpenSwap::EAbVMSErrorOpenSwap(const std::string& swapName)
    : EAbZipException(Format(AbStrRes(AbVMSErrorOpenSwap).c_str(), swapName.c_str()), AbVMSErrorOpenSwap) {}

EAbVMSSeekFail::EAbVMSSeekFail(const std::string& swapName)
    : EAbZipException(Format(AbStrRes(AbVMSSeekFail).c_str(), swapName.c_str()), AbVMSSeekFail) {}

// The count comes before the name, as %d comes before %s in the text.
EAbVMSReadFail::EAbVMSReadFail(int count, const std::string& swapName)
    : EAbZipException(Format(AbStrRes(AbVMSReadFail).c_str(), count, swapName.c_str()), AbVMSReadFail) {}

EAbVMSWriteFail::EAbVMSWriteFail(int count, const std::string& swapName)
    : EAbZipException(Format(AbStrRes(AbVMSWriteFail).c_str(), count, swapName.c_str()), AbVMSWriteFail) {}

EAbZipUnsupportedEncryption::EAbZipUnsupportedEncryption(const std::string& what)
    : EAbZipException(Format(AbStrRes(AbZipUnsupportedEncryption).c_str(), what.c_str()), AbZipUnsupportedEncryption) {}

// The fixed text wraps the cause, and no error code is kept.
EAbInflateError::EAbInflateError(const std::string& cause)
    : Exception("Tesmarin inflate error, possibly a corrupted compressed stream. (Internal cause: " + cause + ")") {}

void ClassifyException(const std::exception& e, TAbErrorClass& errorClass, int& errorCode)
{
    // The code is reset first, so the classes that carry no code report 0.
    errorCode = 0;
    // The checks run in order and the first matching type decides. EAbException is tested first,
    // so any class derived from it, whatever its family, gets ecTesmarin and its own code.
    if (const auto* ab = dynamic_cast<const EAbException*>(&e)) {
        errorClass = ecTesmarin;
        errorCode = ab->ErrorCode;
    } else if (const auto* io = dynamic_cast<const EInOutError*>(&e)) {
        errorClass = ecInOutError;
        errorCode = io->ErrorCode;
    } else if (dynamic_cast<const EFilerError*>(&e)) {
        errorClass = ecFilerError;
    } else if (dynamic_cast<const EFOpenError*>(&e)) {
        errorClass = ecFileOpenError;
    } else if (dynamic_cast<const EFCreateError*>(&e)) {
        errorClass = ecFileCreateError;
    } else {
        // Anything else, std::bad_alloc included, ends as ecOther with code 0.
        errorClass = ecOther;
    }
}
