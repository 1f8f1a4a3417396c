/*
 * Reads the zip container: it finds the end-of-directory record, its zip64 extension and any data
 * in front of the archive, then parses local, central and end records from little-endian byte
 * arrays. TAbZipItem turns a central record into an item with a decoded name, 64-bit sizes and a
 * modification time. TAbZipArchive::LoadItems ties this together: it locates the directory, loads
 * the end and zip64 records, and positions the stream, switching to a span stream for volume sets.
 * It then reads every central record through a read-ahead buffer and finishes with SortStarts and
 * FindOverlaps. The extract and test entry points call CheckLayout first, and DataLimit relies on
 * the start order that loading leaves behind.
 */
#include "AbZipTyp.h"

#include "AbBytes.h"
#include "AbCharset.h"
#include "AbExcept.h"
#include "AbSpanSt.h"
#include "AbUtils.h"
#include "CodePages.h"
#include "Dialogs.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Fixed-part sizes of the central record, local header, end record, zip64 locator and zip64
// record, without their variable tails; reading and writing both use them to size byte arrays.
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kDirectoryEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64RecordSize = 56;

std::string ReadTextUpTo(TStream& stream, std::size_t count)
{
    // The string is sized for count bytes and then cut to what was actually read, so a stream that
    // ends early gives a shorter string and no error: asking for 10 bytes with 4 left gives 4
    // characters.
    std::string text(count, '\0');
    text.resize(stream.ReadUpTo(text.data(), count));
    return text;
}

// Reads the central directory through one buffer instead of a call into the
// archive stream per field: an archive may hold a hundred thousand records.
// Only reading forwards and asking for the position are supported.
class TAbReadAheadStream : public TStream {
public:
    // One 64 KiB buffer is reused for the whole life of the stream; FHead and FTail both start at
    // 0, so it begins empty.
    explicit TAbReadAheadStream(TStream& inner) : FInner(inner), FBuffer(64 * 1024) {}

    // Serves bytes from the buffer and refills it only when it is empty; the result falls short of
    // count only when the inner stream returns nothing.
    std::size_t Read(void* buffer, std::size_t count) override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t done = 0;
        while (done < count) {
            if (FHead == FTail) {
                // A request at least as large as the buffer goes straight into the caller's
                // memory, skipping a copy. With an empty buffer, asking for 100000 bytes is one
                // inner read, and whatever that read returns ends the call.
                if (count - done >= FBuffer.size()) {
                    const std::size_t got = FInner.Read(out + done, count - done);
                    FConsumed += static_cast<std::int64_t>(got);
                    return done + got;
                }
                FHead = 0;
                FTail = FInner.Read(FBuffer.data(), FBuffer.size());
                // The inner stream is exhausted, so the bytes copied so far are returned.
                if (FTail == 0)
                    break;
            }
            const std::size_t n = std::min(count - done, FTail - FHead);
            std::copy_n(FBuffer.data() + FHead, n, out + done);
            FHead += n;
            done += n;
            // FConsumed counts bytes handed to the caller, not bytes pulled from the inner stream.
            // LoadItems relies on this to measure the directory's size.
            FConsumed += static_cast<std::int64_t>(n);
        }
        return done;
    }
    std::size_t Write(const void*, std::size_t) override { throw EStreamError("Read-ahead stream is read-only"); }
    // Only a zero move from the current point is allowed. It reports the bytes consumed since
    // construction, not the inner stream's absolute offset, because the buffer may already hold
    // bytes that lie further on.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        if (offset != 0 || origin != soCurrent)
            throw EStreamError("Read-ahead stream only reads forwards");
        return FConsumed;
    }

private:
    TStream& FInner;
    std::vector<std::uint8_t> FBuffer;
    // FHead is the next unread buffer byte and FTail the end of the valid bytes; when they are
    // equal the buffer is empty.
    std::size_t FHead = 0;
    std::size_t FTail = 0;
    std::int64_t FConsumed = 0;
};

// The values of a zip64 sub-field, read in order; running past its end is a
// short read, as a cut-off record would be.
class TAbFieldCursor {
public:
    // The cursor does not own data; the extra-field bytes must outlive it.
    TAbFieldCursor(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    std::uint64_t Take(std::size_t width)
    {
        // FUsed grows only after this check passes, so FSize - FUsed never wraps; a field too
        // short for the next value throws EReadError.
        if (FSize - FUsed < width)
            throw EReadError();
        const std::uint8_t* p = FData + FUsed;
        FUsed += width;
        // Width 8 reads 64 bits and any other width reads 32; callers pass only 4 or 8.
        return width == 8 ? AbGetLE64(p) : AbGetLE32(p);
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FUsed = 0;
};

// The zip64 locator sits right before the directory end; it is looked for
// further back only as far as the stream goes. -1 when there is none.
std::int64_t FindZip64Locator(TStream& stream, std::int64_t directoryEnd)
{
    // Scans backwards in windows of 65536 candidate positions, plus 20 more bytes so a locator at
    // the top position is read whole. Within a window the highest position is tested first, so the
    // match nearest the end record wins. With directoryEnd 100, high is 80 and low is 0, so a
    // single 100-byte window covers positions 80 down to 0.
    std::vector<std::uint8_t> window;
    std::int64_t high = directoryEnd - static_cast<std::int64_t>(kZip64LocatorSize);
    while (high >= 0) {
        const std::int64_t low = std::max<std::int64_t>(0, high - 65536);
        window.resize(static_cast<std::size_t>(high - low) + kZip64LocatorSize);
        stream.SetPosition(low);
        const std::size_t got = stream.ReadUpTo(window.data(), window.size());
        for (std::int64_t p = high; p >= low; --p) {
            const auto at = static_cast<std::size_t>(p - low);
            // The at + 4 <= got test keeps a short read at the end of the stream from comparing
            // stale bytes.
            if (at + 4 <= got && AbGetLE32(window.data() + at) == Ab_Zip64EndCentralDirectoryLocatorSignature)
                return p;
        }
        // The next window ends just below this one. The loop stops after the window that starts at
        // offset 0.
        high = low - 1;
    }
    return -1;
}

// Returns false for a negative position or fewer than 4 readable bytes. It moves the stream
// position as a side effect, so callers seek again afterwards.
bool SignatureAt(TStream& stream, std::int64_t position, std::uint32_t signature)
{
    std::array<std::uint8_t, 4> bytes{};
    if (position < 0)
        return false;
    stream.SetPosition(position);
    return stream.ReadUpTo(bytes.data(), bytes.size()) == bytes.size() && AbGetLE32(bytes.data()) == signature;
}

// The zip64 record: where the locator says, or, when data in front of the
// archive moved it, right before the locator. The stored offset when
// neither holds one (reading it then fails).
std::int64_t Zip64RecordPosition(TStream& stream, std::int64_t storedOffset, std::int64_t locator)
{
    // A record at the stored offset always wins. The spot right before the locator, found by
    // assuming a record of exactly the fixed 56 bytes, is used only when the stored offset lacks
    // the signature and that spot has it.
    const std::int64_t beforeLocator = locator - static_cast<std::int64_t>(kZip64RecordSize);
    if (!SignatureAt(stream, storedOffset, Ab_Zip64EndCentralDirectorySignature) &&
        SignatureAt(stream, beforeLocator, Ab_Zip64EndCentralDirectorySignature))
        return beforeLocator;
    return storedOffset;
}

// A record whose comment runs past the end of the file is a real one cut
// short when it ends a directory: its first central record right before
// it (where its size says), or, for an empty archive, nothing before it.
// Signature bytes that merely occur in data seldom pass.
bool EndsADirectory(TStream& stream, const std::uint8_t* record, std::int64_t position)
{
    // The end record's total entry count sits at offset 10, the directory size at 12 and the
    // directory offset at 16. An empty archive passes only with size 0 and an offset equal to this
    // record's own position; otherwise the first central record must start size bytes before it.
    const std::int64_t size = AbGetLE32(record + 12);
    if (AbGetLE16(record + 10) == 0)
        return size == 0 && AbGetLE32(record + 16) == position;
    return SignatureAt(stream, position - size, Ab_ZipCentralDirectoryFileHeaderSignature);
}

} // namespace

// --- TAbZipFileHeader ---------------------------------------------------------------------

TAbZipDeflationOption TAbZipFileHeader::DeflationOption() const
{
    // Bits 1 and 2 of the general purpose flag pick the deflate level. A flag of 0x0004 gives (0x4
    // >> 1) & 3 = 2, which is doFast.
    if (FCompressionMethod != zmDeflated)
        return doInvalid;
    switch ((FGeneralPurposeBitFlag >> 1) & 3) {
    case 0: return doNormal;
    case 1: return doMaximum;
    case 2: return doFast;
    default: return doSuperFast;
    }
}

// For imploded data, bit 1 selects the 8K dictionary and bit 2 selects three Shannon-Fano trees
// instead of two.
TAbZipDictionarySize TAbZipFileHeader::DictionarySize() const
{
    if (FCompressionMethod != zmImploded)
        return dsInvalid;
    return (FGeneralPurposeBitFlag & 0x0002) ? ds8K : ds4K;
}

std::uint8_t TAbZipFileHeader::ShannonFanoTreeCount() const
{
    if (FCompressionMethod != zmImploded)
        return 0;
    return (FGeneralPurposeBitFlag & 0x0004) ? 3 : 2;
}

double TAbZipFileHeader::CompressionRatio() const
{
    // An empty item reports 0 rather than dividing by zero.
    if (FUncompressedSize == 0)
        return 0.0;
    // The 12-byte encryption header is not compressed data.
    const double packed = static_cast<double>(FCompressedSize) - (IsEncrypted() ? 12.0 : 0.0);
    // Percent saved. 30 packed bytes of 100 give 70. An encrypted item stored as 42 bytes also
    // gives 70, since 42 - 12 = 30. Data that grew gives a negative ratio.
    return (1.0 - packed / static_cast<double>(FUncompressedSize)) * 100.0;
}

// --- Local and central records --------------------------------------------------------------

void TAbZipLocalFileHeader::LoadFromStream(TStream& stream)
{
    std::array<std::uint8_t, kLocalHeaderSize> fixed{};
    // A short read leaves the rest of the zero-initialised array as zeros, so a cut-off header
    // fails the signature and IsValid check below rather than throwing here.
    stream.ReadUpTo(fixed.data(), fixed.size());
    const std::uint8_t* p = fixed.data();
    FSignature = AbGetLE32(p);
    FVersionNeededToExtract = AbGetLE16(p + 4);
    FGeneralPurposeBitFlag = AbGetLE16(p + 6);
    FCompressionMethod = AbGetLE16(p + 8);
    FLastModFileTime = AbGetLE16(p + 10);
    FLastModFileDate = AbGetLE16(p + 12);
    FCRC32 = AbGetLE32(p + 14);
    FCompressedSize = AbGetLE32(p + 18);
    FUncompressedSize = AbGetLE32(p + 22);
    const std::uint16_t nameLength = AbGetLE16(p + 26);
    const std::uint16_t extraLength = AbGetLE16(p + 28);
    // The name is kept as raw bytes. TAbZipItem::DecodeName decides later how to read them.
    FFileName = ReadTextUpTo(stream, nameLength);
    FExtraField.LoadFromStream(stream, extraLength);
    if (!IsValid())
        throw EAbZipInvalid();
}

// The signature comes from ValidSignature, not FSignature, so a header always goes out with the
// right signature whatever was loaded. Name and extra lengths are written as the sizes of what
// follows.
void TAbZipLocalFileHeader::SaveToStream(TStream& stream)
{
    std::array<std::uint8_t, kLocalHeaderSize> fixed{};
    std::uint8_t* p = fixed.data();
    AbPutLE32(p, ValidSignature());
    AbPutLE16(p + 4, FVersionNeededToExtract);
    AbPutLE16(p + 6, FGeneralPurposeBitFlag);
    AbPutLE16(p + 8, FCompressionMethod);
    AbPutLE16(p + 10, FLastModFileTime);
    AbPutLE16(p + 12, FLastModFileDate);
    AbPutLE32(p + 14, FCRC32);
    AbPutLE32(p + 18, FCompressedSize);
    AbPutLE32(p + 22, FUncompressedSize);
    AbPutLE16(p + 26, static_cast<std::uint16_t>(FFileName.size()));
    AbPutLE16(p + 28, static_cast<std::uint16_t>(FExtraField.Buffer().size()));
    stream.WriteBuffer(fixed.data(), fixed.size());
    stream.WriteBuffer(FFileName.data(), FFileName.size());
    stream.WriteBuffer(FExtraField.Buffer().data(), FExtraField.Buffer().size());
}

void TAbZipDirectoryFileHeader::LoadFromStream(TStream& stream)
{
    std::array<std::uint8_t, kCentralHeaderSize> fixed{};
    // As with the local header, a short read is left to IsValid rather than thrown here.
    stream.ReadUpTo(fixed.data(), fixed.size());
    const std::uint8_t* p = fixed.data();
    FSignature = AbGetLE32(p);
    FVersionMadeBy = AbGetLE16(p + 4);
    FVersionNeededToExtract = AbGetLE16(p + 6);
    FGeneralPurposeBitFlag = AbGetLE16(p + 8);
    FCompressionMethod = AbGetLE16(p + 10);
    FLastModFileTime = AbGetLE16(p + 12);
    FLastModFileDate = AbGetLE16(p + 14);
    FCRC32 = AbGetLE32(p + 16);
    FCompressedSize = AbGetLE32(p + 20);
    FUncompressedSize = AbGetLE32(p + 24);
    const std::uint16_t nameLength = AbGetLE16(p + 28);
    const std::uint16_t extraLength = AbGetLE16(p + 30);
    const std::uint16_t commentLength = AbGetLE16(p + 32);
    FDiskNumberStart = AbGetLE16(p + 34);
    FInternalFileAttributes = AbGetLE16(p + 36);
    FExternalFileAttributes = AbGetLE32(p + 38);
    FRelativeOffset = AbGetLE32(p + 42);
    FFileName = ReadTextUpTo(stream, nameLength);
    FExtraField.LoadFromStream(stream, extraLength);
    // A reused header drops its old comment first; a zero length leaves the pointer null, and
    // FileComment then yields an empty string.
    FFileComment.reset();
    if (commentLength > 0)
        FFileComment = std::make_unique<std::string>(ReadTextUpTo(stream, commentLength));
    if (!IsValid())
        throw EAbZipInvalid();
}

void TAbZipDirectoryFileHeader::SaveToStream(TStream& stream)
{
    std::array<std::uint8_t, kCentralHeaderSize> fixed{};
    std::uint8_t* p = fixed.data();
    AbPutLE32(p, ValidSignature());
    AbPutLE16(p + 4, FVersionMadeBy);
    AbPutLE16(p + 6, FVersionNeededToExtract);
    AbPutLE16(p + 8, FGeneralPurposeBitFlag);
    AbPutLE16(p + 10, FCompressionMethod);
    AbPutLE16(p + 12, FLastModFileTime);
    AbPutLE16(p + 14, FLastModFileDate);
    AbPutLE32(p + 16, FCRC32);
    AbPutLE32(p + 20, FCompressedSize);
    AbPutLE32(p + 24, FUncompressedSize);
    AbPutLE16(p + 28, static_cast<std::uint16_t>(FFileName.size()));
    AbPutLE16(p + 30, static_cast<std::uint16_t>(FExtraField.Buffer().size()));
    // FileComment turns a missing comment into a zero length and no bytes.
    const std::string& comment = FileComment();
    AbPutLE16(p + 32, static_cast<std::uint16_t>(comment.size()));
    AbPutLE16(p + 34, FDiskNumberStart);
    AbPutLE16(p + 36, FInternalFileAttributes);
    AbPutLE32(p + 38, FExternalFileAttributes);
    AbPutLE32(p + 42, FRelativeOffset);
    stream.WriteBuffer(fixed.data(), fixed.size());
    stream.WriteBuffer(FFileName.data(), FFileName.size());
    stream.WriteBuffer(FExtraField.Buffer().data(), FExtraField.Buffer().size());
    stream.WriteBuffer(comment.data(), comment.size());
}

const std::string& TAbZipDirectoryFileHeader::FileComment() const
{
    // The static empty string gives callers a reference that stays valid even when no comment is
    // stored.
    static const std::string none;
    return FFileComment ? *FFileComment : none;
}

void TAbZipDirectoryFileHeader::SetFileComment(const std::string& value)
{
    // An empty comment is stored as none, so an empty comment and an absent one cannot be told
    // apart.
    if (value.empty())
        FFileComment.reset();
    else
        FFileComment = std::make_unique<std::string>(value);
}

// --- Directory end ---------------------------------------------------------------------------

bool TAbZipDirectoryFileFooter::IsZip64() const
{
    // A value at or above its field's saturated maximum, 0xFFFF for 16-bit and 0xFFFFFFFF for
    // 32-bit fields, means the real value lives in the zip64 record. A value of exactly the
    // maximum also counts, since on reading it is the marker itself.
    return FDiskNumber >= 0xFFFF || FStartDiskNumber >= 0xFFFF || FEntriesOnDisk >= 0xFFFF ||
           FTotalEntries >= 0xFFFF || FDirectorySize >= 0xFFFFFFFF || FDirectoryOffset >= 0xFFFFFFFF;
}

void TAbZipDirectoryFileFooter::LoadFromStream(TStream& stream)
{
    std::array<std::uint8_t, kDirectoryEndSize> record{};
    stream.ReadBuffer(record.data(), record.size());
    const std::uint8_t* p = record.data();
    if (AbGetLE32(p) != Ab_ZipEndCentralDirectorySignature)
        throw EAbZipInvalid();
    FDiskNumber = AbGetLE16(p + 4);
    FStartDiskNumber = AbGetLE16(p + 6);
    FEntriesOnDisk = AbGetLE16(p + 8);
    FTotalEntries = AbGetLE16(p + 10);
    FDirectorySize = AbGetLE32(p + 12);
    FDirectoryOffset = AbGetLE32(p + 16);
    // The comment length is the last fixed field, and the comment bytes follow immediately.
    const std::uint16_t commentLength = AbGetLE16(p + 20);
    // A comment length that runs past the end of the file: the bytes there are the comment.
    FZipfileComment = ReadTextUpTo(stream, commentLength);
}

// Must follow LoadFromStream, because only the fields that one left saturated are replaced. With
// FTotalEntries 0xFFFF and FDirectorySize 1234, the entry count comes from offset 32 and the size
// stays 1234.
void TAbZipDirectoryFileFooter::LoadZip64FromStream(TStream& stream)
{
    std::array<std::uint8_t, kZip64RecordSize> record{};
    stream.ReadBuffer(record.data(), record.size());
    const std::uint8_t* p = record.data();
    if (AbGetLE32(p) != Ab_Zip64EndCentralDirectorySignature)
        throw EAbZipInvalid();
    // Only the saturated 32-bit values are replaced.
    if (FDiskNumber == 0xFFFF)
        FDiskNumber = AbGetLE32(p + 16);
    if (FStartDiskNumber == 0xFFFF)
        FStartDiskNumber = AbGetLE32(p + 20);
    if (FEntriesOnDisk == 0xFFFF)
        FEntriesOnDisk = static_cast<std::int64_t>(AbGetLE64(p + 24));
    if (FTotalEntries == 0xFFFF)
        FTotalEntries = static_cast<std::int64_t>(AbGetLE64(p + 32));
    if (FDirectorySize == 0xFFFFFFFF)
        FDirectorySize = static_cast<std::int64_t>(AbGetLE64(p + 40));
    if (FDirectoryOffset == 0xFFFFFFFF)
        FDirectoryOffset = static_cast<std::int64_t>(AbGetLE64(p + 48));
}

void TAbZipDirectoryFileFooter::SaveToStream(TStream& stream, std::int64_t zip64RecordPosition)
{
    // The zip64 record and locator are written only when some value needs them and the caller
    // gives the record's position; a negative position writes the plain end record alone.
    if (IsZip64() && zip64RecordPosition >= 0) {
        std::array<std::uint8_t, kZip64RecordSize> record{};
        std::uint8_t* p = record.data();
        AbPutLE32(p, Ab_Zip64EndCentralDirectorySignature);
        // The size field counts the record after its first 12 bytes (the signature and the size
        // field itself), here 56 - 12 = 44.
        AbPutLE64(p + 4, kZip64RecordSize - 12);
        AbPutLE16(p + 12, 45);
        AbPutLE16(p + 14, 45);
        AbPutLE32(p + 16, FDiskNumber);
        AbPutLE32(p + 20, FStartDiskNumber);
        AbPutLE64(p + 24, static_cast<std::uint64_t>(FEntriesOnDisk));
        AbPutLE64(p + 32, static_cast<std::uint64_t>(FTotalEntries));
        AbPutLE64(p + 40, static_cast<std::uint64_t>(FDirectorySize));
        AbPutLE64(p + 48, static_cast<std::uint64_t>(FDirectoryOffset));
        stream.WriteBuffer(record.data(), record.size());
        std::array<std::uint8_t, kZip64LocatorSize> locator{};
        AbPutLE32(locator.data(), Ab_Zip64EndCentralDirectoryLocatorSignature);
        AbPutLE32(locator.data() + 4, FDiskNumber);
        AbPutLE64(locator.data() + 8, static_cast<std::uint64_t>(zip64RecordPosition));
        // The locator's total disk count is one more than the number of the disk holding the end
        // records.
        AbPutLE32(locator.data() + 16, FDiskNumber + 1);
        stream.WriteBuffer(locator.data(), locator.size());
    }
    std::array<std::uint8_t, kDirectoryEndSize> record{};
    std::uint8_t* p = record.data();
    AbPutLE32(p, Ab_ZipEndCentralDirectorySignature);
    // Each value is clamped to its field's maximum, and a clamped value is what tells a reader to
    // consult the zip64 record written just above.
    AbPutLE16(p + 4, static_cast<std::uint16_t>(std::min<std::uint32_t>(FDiskNumber, 0xFFFF)));
    AbPutLE16(p + 6, static_cast<std::uint16_t>(std::min<std::uint32_t>(FStartDiskNumber, 0xFFFF)));
    AbPutLE16(p + 8, static_cast<std::uint16_t>(std::min<std::int64_t>(FEntriesOnDisk, 0xFFFF)));
    AbPutLE16(p + 10, static_cast<std::uint16_t>(std::min<std::int64_t>(FTotalEntries, 0xFFFF)));
    AbPutLE32(p + 12, static_cast<std::uint32_t>(std::min<std::int64_t>(FDirectorySize, 0xFFFFFFFF)));
    AbPutLE32(p + 16, static_cast<std::uint32_t>(std::min<std::int64_t>(FDirectoryOffset, 0xFFFFFFFF)));
    AbPutLE16(p + 20, static_cast<std::uint16_t>(FZipfileComment.size()));
    stream.WriteBuffer(record.data(), record.size());
    stream.WriteBuffer(FZipfileComment.data(), FZipfileComment.size());
}

void TAbZipDataDescriptor::SaveToStream(TStream& stream)
{
    std::array<std::uint8_t, 24> record{};
    std::uint8_t* p = record.data();
    AbPutLE32(p, Ab_ZipDataDescriptorSignature);
    AbPutLE32(p + 4, FCRC32);
    // Short form: signature, CRC and two 32-bit sizes, 16 bytes. If either size reaches
    // 0xFFFFFFFF, both are written as 64 bits in 24 bytes; a 5 GB compressed size gives the long
    // form.
    std::size_t size = 16;
    if (FCompressedSize < 0xFFFFFFFF && FUncompressedSize < 0xFFFFFFFF) {
        AbPutLE32(p + 8, static_cast<std::uint32_t>(FCompressedSize));
        AbPutLE32(p + 12, static_cast<std::uint32_t>(FUncompressedSize));
    } else {
        AbPutLE64(p + 8, static_cast<std::uint64_t>(FCompressedSize));
        AbPutLE64(p + 16, static_cast<std::uint64_t>(FUncompressedSize));
        size = 24;
    }
    stream.WriteBuffer(record.data(), size);
}

// --- LocateDirectoryEnd ------------------------------------------------------------------------

std::int64_t LocateDirectoryEnd(TStream& stream)
{
    // The starting position is restored when nothing is found, so a failed search leaves the
    // stream where it was.
    const std::int64_t startPosition = stream.Position();

    // Without an archive comment the record is the last 22 bytes.
    {
        std::array<std::uint8_t, kDirectoryEndSize> tail{};
        // On a stream shorter than 22 bytes the seek can report a negative position, and the fast
        // path is then skipped.
        const std::int64_t position = stream.Seek(-static_cast<std::int64_t>(kDirectoryEndSize), soEnd);
        if (position >= 0 && stream.ReadUpTo(tail.data(), tail.size()) == tail.size() &&
            AbGetLE32(tail.data()) == Ab_ZipEndCentralDirectorySignature && AbGetLE16(tail.data() + 20) == 0) {
            // Every successful return leaves the stream at the record, which is where
            // LocateZipDirectory loads it from.
            stream.SetPosition(position);
            return position;
        }
    }

    // Otherwise walk back through windows that grow from 512 bytes to 64 KiB
    // and overlap by 22 bytes, so no record straddles two windows unseen.
    std::int64_t windowSize = 512;
    // distance is how far before the end the current window starts.
    std::int64_t distance = windowSize;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(windowSize));
    const std::int64_t streamSize = stream.Size();
    bool lastWindow = false;
    while (!lastWindow) {
        // Once the window would start at or before offset 0, it is read from offset 0 and becomes
        // the last one.
        std::int64_t position = stream.Seek(-distance, soEnd);
        if (position <= 0) {
            position = stream.Seek(0, soBeginning);
            lastWindow = true;
        }
        // Near the start of the stream the buffer can be longer than what remains, so got bounds
        // the scan.
        const std::size_t got = stream.ReadUpTo(buffer.data(), buffer.size());
        if (got < kDirectoryEndSize)
            break;
        // i runs from the highest offset that still leaves a whole 22-byte record down to 0; with
        // 512 bytes read it starts at 490.
        for (std::size_t i = got - kDirectoryEndSize + 1; i-- > 0;) {
            if (AbGetLE32(buffer.data() + i) != Ab_ZipEndCentralDirectorySignature)
                continue;
            // Only the highest candidate of a window is weighed.
            const std::int64_t recordPosition = position + static_cast<std::int64_t>(i);
            // room is what follows the record's fixed part. A comment length that fits is accepted
            // at once; one that does not must pass EndsADirectory. Otherwise the lower candidates
            // of this window are not tried, and the search moves to the next window further back.
            const std::int64_t room = streamSize - (recordPosition + static_cast<std::int64_t>(kDirectoryEndSize));
            if (AbGetLE16(buffer.data() + i + 20) <= room ||
                EndsADirectory(stream, buffer.data() + i, recordPosition)) {
                stream.SetPosition(recordPosition);
                return recordPosition;
            }
            break;
        }
        // Windows double from 512 bytes until they reach 64 KiB, then stay at that size.
        if (windowSize < 65536) {
            windowSize = std::min<std::int64_t>(windowSize * 2, 65536);
            buffer.resize(static_cast<std::size_t>(windowSize));
        }
        // Each window starts its own size less 22 bytes further back, so the second window starts
        // 512 + 1024 - 22 = 1514 bytes before the end and overlaps the first by 22.
        distance += windowSize - static_cast<std::int64_t>(kDirectoryEndSize);
    }
    stream.SetPosition(startPosition);
    return -1;
}

TAbZipLocation LocateZipDirectory(TStream& stream)
{
    // Each early return below keeps the located end record but leaves OffsetDifference as the
    // default TAbZipLocation holds.
    TAbZipLocation found;
    found.DirectoryEnd = LocateDirectoryEnd(stream);
    if (found.DirectoryEnd < 0)
        return found;
    TAbZipDirectoryFileFooter info;
    // LocateDirectoryEnd left the stream on the record, so this reads it in place.
    info.LoadFromStream(stream);
    // Where the directory really ends: at the end record, or at the zip64
    // record when there is one.
    std::int64_t directoryEnd = found.DirectoryEnd;
    if (info.IsZip64()) {
        const std::int64_t locator = FindZip64Locator(stream, found.DirectoryEnd);
        if (locator < 0)
            return found;
        std::array<std::uint8_t, kZip64LocatorSize> record{};
        stream.SetPosition(locator);
        stream.ReadUpTo(record.data(), record.size());
        // A set of several volumes keeps its offsets per volume.
        if (AbGetLE32(record.data() + 16) > 1)
            return found;
        // Offset 8 of the locator holds the zip64 record's stored offset, which
        // Zip64RecordPosition may replace with the spot right before the locator.
        directoryEnd = Zip64RecordPosition(stream, static_cast<std::int64_t>(AbGetLE64(record.data() + 8)), locator);
        // The record must carry its signature and fit inside the stream before it is read.
        if (!SignatureAt(stream, directoryEnd, Ab_Zip64EndCentralDirectorySignature) ||
            directoryEnd + static_cast<std::int64_t>(kZip64RecordSize) > stream.Size())
            return found;
        stream.SetPosition(directoryEnd);
        info.LoadZip64FromStream(stream);
    }
    // Multi-disk and empty archives get no difference; their offsets are not compared.
    if (info.DiskNumber() != 0 || info.TotalEntries() == 0)
        return found;
    // Example: a directory stored at offset 1000 with size 200 should end at 1200. If the end
    // record is really at 1700, 500 bytes were put in front, and this is accepted only when the
    // central signature is missing at 1000 and present at 1500.
    const std::int64_t difference = directoryEnd - (info.DirectoryOffset() + info.DirectorySize());
    // As written, or moved by data in front: the first central record tells.
    if (difference != 0 &&
        !SignatureAt(stream, info.DirectoryOffset(), Ab_ZipCentralDirectoryFileHeaderSignature) &&
        SignatureAt(stream, info.DirectoryOffset() + difference, Ab_ZipCentralDirectoryFileHeaderSignature))
        found.OffsetDifference = difference;
    return found;
}

// --- TAbZipItem ------------------------------------------------------------------------------------

TAbZipItem::TAbZipItem() = default;

TAbExtraField& TAbZipItem::LFHExtraField()
{
    // The local extra field is created on first use.
    if (!FLFHExtraField)
        FLFHExtraField = std::make_unique<TAbExtraField>();
    return *FLFHExtraField;
}

std::string TAbZipItem::DecodeName()
{
    // Tried in order: the UTF-8 flag or UTF-8 detected in the bytes, then the two Unicode path
    // sub-fields, then ASCII as it stands, then an OEM or ANSI code page.
    const std::string& raw = FItemInfo.FileName();
    const TAbCharSet charSet = DetectCharSet(raw);
    if (FItemInfo.IsUTF8() || charSet == csUTF8)
        return Utf8Sanitize(raw);

    TAbExtraField& extra = FItemInfo.ExtraField();
    const std::uint8_t* data = nullptr;
    std::uint16_t size = 0;
    // Info-ZIP's Unicode path: version 1, the CRC-32 of the name it stands for, UTF-8.
    if (extra.Get(Ab_InfoZipUnicodePathSubfieldID, data, size) && size >= 7 && data[0] == 1 &&
        AbGetLE32(data + 1) == Crc32OfText(raw))
        return Utf8Sanitize(std::string_view(reinterpret_cast<const char*>(data) + 5, size - 5u));
    // "NUCX", a count of UTF-16 units, the units.
    if (extra.Get(Ab_NucxUnicodePathSubfieldID, data, size) && size >= 11 &&
        std::equal(data, data + 4, reinterpret_cast<const std::uint8_t*>("NUCX")) &&
        2ull * AbGetLE32(data + 4) == static_cast<std::uint64_t>(size) - 8)
        return CodePageToUtf8(std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8u), 1200);

    // ASCII reads the same in every ANSI and OEM code page.
    if (charSet == csASCII)
        return raw;
    const TCodePagePair pages = SystemCodePages();
    // OEM is used only when the two system pages differ and the item comes from MS-DOS or its
    // bytes look like OEM text; in every other case ANSI is used.
    if (pages.Ansi != pages.Oem && (HostOS() == Ab_HostMSDOS || LooksLikeOEM(raw, pages.Oem)))
        return CodePageToUtf8(raw, pages.Oem);
    return CodePageToUtf8(raw, pages.Ansi);
}

void TAbZipItem::ReadZip64Values()
{
    const std::uint8_t* data = nullptr;
    std::uint16_t size = 0;
    // Without a zip64 sub-field the 32-bit values loaded earlier stand.
    if (!FItemInfo.ExtraField().Get(Ab_Zip64SubfieldID, data, size))
        return;
    TAbFieldCursor values(data, size);
    // The sub-field holds only the saturated values, in this fixed order. If only the offset is
    // saturated, its first 8 bytes are the offset. A sub-field too short for a needed value throws
    // EReadError from Take.
    if (FItemInfo.UncompressedSize() == 0xFFFFFFFF)
        FUncompressedSize = static_cast<std::int64_t>(values.Take(8));
    if (FItemInfo.CompressedSize() == 0xFFFFFFFF)
        FCompressedSize = static_cast<std::int64_t>(values.Take(8));
    if (FItemInfo.RelativeOffset() == 0xFFFFFFFF)
        FRelativeOffset = static_cast<std::int64_t>(values.Take(8));
    if (FItemInfo.DiskNumberStart() == 0xFFFF)
        FDiskNumberStart = static_cast<std::uint32_t>(values.Take(4));
}

bool TAbZipItem::HasUnixModTime() const
{
    // Both this and UnixModTime repeat the whole lookup; UnixModTime returns 0 when neither
    // sub-field holds a time.
    std::int64_t seconds = 0;
    return FindUnixModTime(seconds);
}

std::int64_t TAbZipItem::UnixModTime() const
{
    std::int64_t seconds = 0;
    FindUnixModTime(seconds);
    return seconds;
}

bool TAbZipItem::FindUnixModTime(std::int64_t& Seconds) const
{
    // Loading walked the whole block once, so looking a sub-field up
    // changes nothing in it any more.
    TAbExtraField& extra = const_cast<TAbZipDirectoryFileHeader&>(FItemInfo).ExtraField();
    const std::uint8_t* data = nullptr;
    std::uint16_t size = 0;
    // NTFS: 4 reserved bytes, then tagged attributes; tag 1 holds the
    // modification, access and creation times, 8 bytes each.
    if (extra.Get(Ab_NtfsTimesSubfieldID, data, size)) {
        // Each attribute has a 2-byte tag and a 2-byte length, then its data. The walk stops once
        // fewer than 4 bytes remain.
        for (std::size_t at = 4; at + 4 <= size;) {
            const std::uint16_t tag = AbGetLE16(data + at);
            const std::uint16_t length = AbGetLE16(data + at + 2);
            if (tag == 1 && length >= 8 && at + 4 + 8 <= size) {
                // Only the first 8 bytes of tag 1, the modification time, are used.
                Seconds = NtfsTimeToUnixSeconds(AbGetLE64(data + at + 4));
                return true;
            }
            // Skips to the next attribute; at 4 with a length of 8 moves to 16.
            at += 4u + length;
        }
    }
    // Extended timestamp: a flags byte, then the modification time (bit 0)
    // as 32 bits. Writers differ on their sign: with the top bit set it is
    // 1901 to 1969 or 2038 to 2106, whichever lies nearer the DOS stamp
    // (which writers clamp to 1980 for older files); without one, the later.
    if (extra.Get(Ab_ExtendedTimestampSubfieldID, data, size) && size >= 5 && (data[0] & 1)) {
        // The unsigned reading, the later date, is the default.
        const std::uint32_t stored = AbGetLE32(data + 1);
        Seconds = stored;
        if (stored >= 0x80000000u) {
            // Example: a stored 0x80000000 is 2147483648 seconds unsigned, which is 2038, and
            // -2147483648 when taken as signed, which is 1901.
            const std::int64_t early = static_cast<std::int64_t>(stored) - (std::int64_t{1} << 32);
            TDateTime dos = 0;
            // The DOS date's year since 1980 is in bits 9 and up, the month in bits 5 to 8 and the
            // day in bits 0 to 4. A zero or invalid date keeps the unsigned reading.
            if (FItemInfo.LastModFileDate() != 0 &&
                TryEncodeDate((FItemInfo.LastModFileDate() >> 9) + 1980, (FItemInfo.LastModFileDate() >> 5) & 15,
                              FItemInfo.LastModFileDate() & 31, dos)) {
                const std::int64_t reference = LocalToUnixSeconds(dos);
                // The earlier reading is chosen only when it lies strictly nearer the DOS date; a
                // tie keeps the later one.
                if (reference - early < Seconds - reference)
                    Seconds = early;
            }
        }
        return true;
    }
    return false;
}

TDateTime TAbZipItem::LastModTimeAsDateTime() const
{
    // A Unix time from the extra field wins over the DOS stamp.
    if (std::int64_t seconds = 0; FindUnixModTime(seconds))
        return UnixSecondsToLocal(seconds);
    // A DOS date and time that are both zero become the Unix epoch in local time instead of an
    // invalid DOS value.
    if (LastModFileDate() == 0 && LastModFileTime() == 0)
        return UnixSecondsToLocal(0);
    return TAbArchiveItem::LastModTimeAsDateTime();
}

void TAbZipItem::LoadFromStream(TStream& stream)
{
    FItemInfo.LoadFromStream(stream);
    std::string name = DecodeName();
    // The decoded name is held only when it differs from the raw bytes. Otherwise the held name
    // stays empty, and readers such as IsDirectory fall back to the raw name.
    FNameIsRaw = name == FItemInfo.FileName();
    HoldFileName(FNameIsRaw ? std::string() : std::move(name));
    // The 32-bit record values come first so that ReadZip64Values can see which are saturated and
    // replace them.
    FUncompressedSize = FItemInfo.UncompressedSize();
    FCompressedSize = FItemInfo.CompressedSize();
    FRelativeOffset = FItemInfo.RelativeOffset();
    FDiskNumberStart = FItemInfo.DiskNumberStart();
    ReadZip64Values();
    // Called for its effect of walking the whole extra block now. FindUnixModTime's const_cast
    // depends on that walk having happened.
    FItemInfo.ExtraField().Count();
    // Derived from the name when asked for (DiskFileName).
    FDiskFileName.reset();
    FAction = aaNone;
    FTagged = false;
}

std::string TAbZipItem::DiskFileName() const
{
    if (FDiskFileName)
        return *FDiskFileName;
    std::string name = FileName();
    // An explicit disk name set by CreateItem wins. Otherwise "dir/a.txt" becomes "dir\a.txt".
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

bool TAbZipItem::IsDirectory() const
{
    // Either the directory attribute or a name ending in a path delimiter marks a directory.
    if (ExternalFileAttributes() & faDirectory)
        return true;
    const std::string& name = FNameIsRaw ? FItemInfo.FileName() : HeldFileName();
    return !name.empty() && AbIsPathDelim(name.back());
}

std::uint32_t TAbZipItem::NativeFileAttributes() const
{
    const std::uint32_t external = ExternalFileAttributes();
    // On a Unix host, or when any bit above the low 17 is set, the high 16 bits are read as a Unix
    // mode. Otherwise the low byte is taken as DOS attributes, so 0x00000020 gives 0x20.
    if (HostOS() == Ab_HostUnix || external > 0x1FFFF)
        return UnixModeToDosAttributes(external >> 16);
    return external & 0xFF;
}

void TAbZipItem::UpdateZip64ExtraField()
{
    // The sub-field holds, in order, the values whose record fields are saturated.
    std::vector<std::uint8_t> values;
    // The value is written as 64 little-endian bits and only the first width bytes are kept, so
    // width 4 keeps the low 32 bits.
    auto append = [&](std::uint64_t value, std::size_t width) {
        std::uint8_t bytes[8];
        AbPutLE64(bytes, value);
        values.insert(values.end(), bytes, bytes + width);
    };
    // Same order and widths as ReadZip64Values, so a written sub-field reads back into the same
    // members.
    if (FItemInfo.UncompressedSize() == 0xFFFFFFFF)
        append(static_cast<std::uint64_t>(FUncompressedSize), 8);
    if (FItemInfo.CompressedSize() == 0xFFFFFFFF)
        append(static_cast<std::uint64_t>(FCompressedSize), 8);
    if (FItemInfo.RelativeOffset() == 0xFFFFFFFF)
        append(static_cast<std::uint64_t>(FRelativeOffset), 8);
    if (FItemInfo.DiskNumberStart() == 0xFFFF)
        append(FDiskNumberStart, 4);
    // With no saturated field left, the sub-field is removed rather than kept empty.
    if (values.empty())
        FItemInfo.ExtraField().Delete(Ab_Zip64SubfieldID);
    else
        FItemInfo.ExtraField().Put(Ab_Zip64SubfieldID, values.data(), static_cast<std::uint16_t>(values.size()));
}

void TAbZipItem::SetCompressedSize(std::int64_t value)
{
    FCompressedSize = value;
    // The record must be updated before UpdateZip64ExtraField, which reads saturation from it.
    // 5,000,000,000 goes into the record as 0xFFFFFFFF and into the sub-field in full.
    FItemInfo.SetCompressedSize(static_cast<std::uint32_t>(std::min<std::int64_t>(value, 0xFFFFFFFF)));
    UpdateZip64ExtraField();
}

void TAbZipItem::SetUncompressedSize(std::int64_t value)
{
    FUncompressedSize = value;
    FItemInfo.SetUncompressedSize(static_cast<std::uint32_t>(std::min<std::int64_t>(value, 0xFFFFFFFF)));
    UpdateZip64ExtraField();
}

void TAbZipItem::SetRelativeOffset(std::int64_t value)
{
    FRelativeOffset = value;
    FItemInfo.SetRelativeOffset(static_cast<std::uint32_t>(std::min<std::int64_t>(value, 0xFFFFFFFF)));
    UpdateZip64ExtraField();
}

void TAbZipItem::SetDiskNumberStart(std::uint32_t value)
{
    FDiskNumberStart = value;
    FItemInfo.SetDiskNumberStart(static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 0xFFFF)));
    UpdateZip64ExtraField();
}

void TAbZipItem::SetFileName(const std::string& value)
{
    HoldFileName(value);
    FNameIsRaw = false;
    // Bit 11 (0x0800) is set for a name detected as UTF-8; other names leave the flag as it was.
    FItemInfo.SetFileName(value);
    // Stored names are written as UTF-8 and say so.
    if (DetectCharSet(value) == csUTF8)
        FItemInfo.SetGeneralPurposeBitFlag(FItemInfo.GeneralPurposeBitFlag() | 0x0800);
}

// --- TAbZipArchive ----------------------------------------------------------------------------------

TAbZipArchive::TAbZipArchive(const std::string& FileName, std::uint16_t Mode) : TAbArchive(FileName, Mode)
{
    // Both constructors share one setup, so they start in the same state.
    InitZipArchive();
}

TAbZipArchive::TAbZipArchive(TStream& aStream, const std::string& aArchiveName) : TAbArchive(aStream, aArchiveName)
{
    InitZipArchive();
}

TAbZipArchive::~TAbZipArchive() = default;

void TAbZipArchive::InitZipArchive()
{
    FStoreOptions.Include(soStripDrive);
    FTempDir.clear();
    FSpanningThreshold = 0;
    // A fresh end record, which LoadItems fills in.
    FInfo = std::make_unique<TAbZipDirectoryFileFooter>();
}

std::unique_ptr<TAbArchiveItem> TAbZipArchive::CreateItem(const std::string& FileName)
{
    auto item = std::make_unique<TAbZipItem>();
    // The stored name comes from MakeStoredName, while the disk name keeps the path exactly as
    // given.
    item->SetFileName(MakeStoredName(FileName));
    item->SetDiskFileName(FileName);
    item->SetAction(aaAdd);
    return item;
}

void TAbZipArchive::ExtractItemToFile(int Index, const std::string& UseName)
{
    // An archive with overlapping items is refused here unless overlaps were allowed; extraction
    // itself is left to the helper set from outside, and a missing helper raises
    // EAbZipNoExtraction.
    CheckLayout();
    if (!FExtractHelper)
        throw EAbZipNoExtraction();
    FExtractHelper(this, Items(Index), UseName);
}

void TAbZipArchive::ExtractItemToStream(int Index, TStream& aStream)
{
    CheckLayout();
    if (!FExtractToStreamHelper)
        throw EAbZipNoExtraction();
    FExtractToStreamHelper(this, Items(Index), aStream);
}

void TAbZipArchive::TestItem(int Index)
{
    CheckLayout();
    if (!FTestHelper)
        throw EAbZipNoExtraction();
    FTestHelper(this, Items(Index));
}

void TAbZipArchive::SaveItems()
{
    // Writing archives is not part of this program; an archive without
    // items, the only one Save reaches, has nothing to write.
    if (Count() == 0)
        return;
    throw EAbZipNoInsertion();
}

void TAbZipArchive::SetZipfileComment(const std::string& value)
{
    FInfo->SetZipfileComment(value);
    // Only the comment changes; marking the archive dirty is what makes a later save consider it.
    FIsDirty = true;
}

void TAbZipArchive::DoRequestLastDisk(bool& Abort)
{
    // An event handler takes precedence. Without one, a message box asks, and any answer other
    // than OK aborts.
    Abort = false;
    if (FOnRequestLastDisk) {
        FOnRequestLastDisk(this, Abort);
        return;
    }
    Abort = ShowMessageBox(AbStrRes(AbLastDiskRequest), AbStrRes(AbDiskRequestCaption), mbOKCancel) != mrOk;
}

void TAbZipArchive::DoRequestNthDisk(std::uint8_t DiskNumber, bool& Abort)
{
    Abort = false;
    if (FOnRequestNthDisk) {
        FOnRequestNthDisk(this, DiskNumber, Abort);
        return;
    }
    Abort = ShowMessageBox(Format(AbStrRes(AbDiskNumRequest).c_str(), DiskNumber), AbStrRes(AbDiskRequestCaption),
                           mbOKCancel) != mrOk;
}

void TAbZipArchive::DoRequestBlankDisk(bool& Abort)
{
    // Without a handler nothing asks and the request is never aborted.
    Abort = false;
    if (FOnRequestBlankDisk)
        FOnRequestBlankDisk(this, Abort);
}

void TAbZipArchive::DoRequestImage(TObject*, int ImageNumber, std::string& ImageName, bool& Abort)
{
    // Without a handler both ImageName and Abort are left as the caller passed them.
    if (FOnRequestImage)
        FOnRequestImage(this, ImageNumber, ImageName, Abort);
}

void TAbZipArchive::LoadItems()
{
    // An empty stream loads no items and leaves everything else untouched.
    if (FStream->Size() == 0)
        return;

    std::array<std::uint8_t, 4> start{};
    FStream->SetPosition(0);
    FStream->ReadUpTo(start.data(), start.size());
    // The first four bytes serve both the executable test and the removable disk set test below.
    FIsExecutable = AbIsExecutableStart(start.data());

    // What detection found counts for this load only; a reload searches afresh.
    TAbZipLocation where = FDetectedLocation.DirectoryEnd >= 0 ? FDetectedLocation : LocateZipDirectory(*FStream);
    FDetectedLocation = TAbZipLocation{};
    // The first disk of a removable disk set: the directory is on the last one.
    if (where.DirectoryEnd == -1 && AbGetLE32(start.data()) == Ab_ZipSpannedSetSignature && FOwnsStream &&
        DriveIsRemovable(FArchiveName)) {
        do {
            FOwnedStream.reset();
            FStream = nullptr;
            bool abort = false;
            DoRequestLastDisk(abort);
            if (abort) {
                FStatus = asInvalid;
                throw EAbUserAbort();
            }
            FOwnedStream = OpenArchiveFile(FArchiveName, FMode);
            FStream = FOwnedStream.get();
            where = LocateZipDirectory(*FStream);
        } while (where.DirectoryEnd == -1);
    }
    // tail is the end record's position; LoadFromStream reads it there.
    const std::int64_t tail = where.DirectoryEnd;
    if (tail == -1) {
        FStatus = asInvalid;
        throw EAbZipInvalid();
    }

    FStream->SetPosition(tail);
    FInfo->LoadFromStream(*FStream);
    std::int64_t zip64RecordDisk = 0;
    std::int64_t zip64RecordOffset = -1;
    std::int64_t zip64Locator = -1;
    // The locator gives the disk holding the zip64 record at offset 4, the record's offset at 8
    // and the total disk count at 16. The last disk, numbered total - 1, becomes the disk number.
    if (FInfo->IsZip64()) {
        const std::int64_t found = FindZip64Locator(*FStream, tail);
        zip64Locator = found;
        if (found < 0)
            throw EAbZipInvalid();
        std::array<std::uint8_t, kZip64LocatorSize> record{};
        FStream->SetPosition(found);
        FStream->ReadUpTo(record.data(), record.size());
        zip64RecordDisk = AbGetLE32(record.data() + 4);
        zip64RecordOffset = static_cast<std::int64_t>(AbGetLE64(record.data() + 8));
        FInfo->SetDiskNumber(AbGetLE32(record.data() + 16) - 1);
    }

    // A nonzero disk number marks a volume set; only a single file keeps the offset difference.
    FSpanned = FInfo->DiskNumber() != 0;
    FOffsetDifference = FSpanned ? 0 : where.OffsetDifference;
    if (FSpanned) {
        if (!FOwnsStream)
            throw EAbZipBadSpanStream();
        // The span stream takes over the opened file and asks for other volumes through this
        // archive's handlers.
        auto span = std::make_unique<TAbSpanReadStream>(FArchiveName, std::move(FOwnedStream), FInfo->DiskNumber());
        span->SetOnRequestImage([this](TObject* Sender, int ImageNumber, std::string& ImageName, bool& Abort) {
            DoRequestImage(Sender, ImageNumber, ImageName, Abort);
        });
        span->SetOnRequestNthDisk([this](TObject*, std::uint8_t DiskNumber, bool& Abort) {
            DoRequestNthDisk(DiskNumber, Abort);
        });
        // The raw pointer is taken before the move, so FStream stays valid once FOwnedStream owns
        // the span stream.
        FStream = span.get();
        FOwnedStream = std::move(span);
        auto& spanStream = static_cast<TAbSpanReadStream&>(*FStream);
        // On a set, the zip64 record is read from its own volume before seeking to the directory's
        // start volume.
        if (zip64RecordOffset >= 0) {
            spanStream.SeekImage(static_cast<std::uint32_t>(zip64RecordDisk), zip64RecordOffset);
            FInfo->LoadZip64FromStream(*FStream);
        }
        spanStream.SeekImage(FInfo->StartDiskNumber(), FInfo->DirectoryOffset());
    } else {
        if (zip64RecordOffset >= 0) {
            // A single file finds the zip64 record by the same rule detection used, stored offset
            // or right before the locator.
            FStream->SetPosition(Zip64RecordPosition(*FStream, zip64RecordOffset, zip64Locator));
            FInfo->LoadZip64FromStream(*FStream);
        }
        FStream->SetPosition(FInfo->DirectoryOffset() + FOffsetDifference);
    }

    // Starts at the maximum, and each item on disk 0 of an executable archive lowers it to the
    // lowest data offset.
    FStubSize = 0xFFFFFFFF;
    FItemStarts.clear();
    // Sorted on every way out: after a damaged record the items read stay.
    struct SortedOnExit {
        TAbZipArchive& Archive;
        ~SortedOnExit() { Archive.SortStarts(); }
    } sortedOnExit{*this};
    // Central records are read through the read-ahead wrapper, starting where the stream was just
    // positioned, so its consumed count is the directory's length.
    TAbReadAheadStream directory(*FStream);
    const std::int64_t total = FInfo->TotalEntries();
    // Room for the records the file can hold, at most: the count is only a
    // claim. (A set of volumes tells no size.)
    const std::int64_t room =
        FSpanned ? 0 : std::min<std::int64_t>(total, FStream->Size() / static_cast<std::int64_t>(kCentralHeaderSize));
    if (room > 0) {
        FItemList->Reserve(static_cast<int>(std::min<std::int64_t>(room, INT32_MAX)));
        FItemStarts.reserve(static_cast<std::size_t>(room));
    }
    while (Count() < total) {
        auto item = std::make_unique<TAbZipItem>();
        item->LoadFromStream(directory);
        item->SetAction(aaNone);
        // Each item's offset is moved by any data found in front of the archive, so later reads
        // find the local header.
        item->ShiftRelativeOffset(FOffsetDifference);
        TAbZipItem* added = item.get();
        FItemList->Add(std::move(item));
        // Item indexes are stored in list order; SortStarts later puts them into start order.
        FItemStarts.push_back(static_cast<std::uint32_t>(Count() - 1));
        if (FIsExecutable && added->DiskNumberStart() == 0 && added->RelativeOffset() < FStubSize)
            FStubSize = static_cast<std::uint32_t>(added->RelativeOffset());
        bool abort = false;
        // 50 of 200 items loaded reports 25 percent.
        DoArchiveProgress(static_cast<std::uint8_t>(static_cast<std::int64_t>(Count()) * 100 / total), abort);
        if (abort) {
            FStatus = asInvalid;
            throw EAbUserAbort();
        }
    }
    // The bytes consumed from the directory's start, which FindOverlaps uses to find items that
    // point into the directory.
    const std::int64_t directorySize = directory.Position();
    // A count that falls short of the records would leave items unseen, and
    // a test of the rest would pass: another central record right after the
    // last one counted means the directory end is damaged.
    std::array<std::uint8_t, 4> next{};
    if (directory.ReadUpTo(next.data(), next.size()) == next.size() &&
        AbGetLE32(next.data()) == Ab_ZipCentralDirectoryFileHeaderSignature) {
        FStatus = asInvalid;
        throw EAbZipInvalid();
    }
    FindOverlaps(directorySize);
    bool ignored = false;
    DoArchiveProgress(100, ignored);
    FIsDirty = false;
}

TAbZipArchive::TAbItemStart TAbZipArchive::StartOf(std::uint32_t Index) const
{
    const TAbZipItem& item = *Items(static_cast<int>(Index));
    // A single file uses volume 0 for every item, whatever volume its record names.
    return {FSpanned ? item.DiskNumberStart() : 0u, item.RelativeOffset()};
}

void TAbZipArchive::SortStarts()
{
    // Writers put the records in the order of the data: usually nothing to sort.
    if (!std::is_sorted(FItemStarts.begin(), FItemStarts.end(), TAbStartOrder{this}))
        std::stable_sort(FItemStarts.begin(), FItemStarts.end(), TAbStartOrder{this});
}

std::int64_t TAbZipArchive::DataLimit(const TAbZipItem& Item, bool& Shared) const
{
    // Overlapping-file zip bombs point many directory records into one run
    // of compressed data. Each item's local header and data must end before
    // the next local header on its volume, and before the directory. The
    // offsets of a single file count from its start, whatever volume number
    // a record names.
    const TAbItemStart key{FSpanned ? Item.DiskNumberStart() : 0u, Item.RelativeOffset()};
    // FItemStarts must be in start order, as SortStarts leaves it. The range is the items that
    // start where this one does; more than one means shared data. With starts 0, 0 and 500, the
    // key 0 is shared and its next start is 500.
    const auto [first, last] = std::equal_range(FItemStarts.begin(), FItemStarts.end(), key, TAbStartOrder{this});
    Shared = last - first > 1;
    if (last == FItemStarts.end())
        return LimitBefore(key, nullptr);
    const TAbItemStart next = StartOf(*last);
    return LimitBefore(key, &next);
}

std::int64_t TAbZipArchive::LimitBefore(const TAbItemStart& Key, const TAbItemStart* Next) const
{
    // INT64_MAX means no bound. A next start on another volume does not bound this item.
    std::int64_t limit = INT64_MAX;
    if (Next && Next->Volume == Key.Volume)
        limit = Next->Offset;
    const std::uint32_t directoryVolume = FSpanned ? FInfo->StartDiskNumber() : 0u;
    const std::int64_t directory = FInfo->DirectoryOffset() + FOffsetDifference;
    // The directory bounds only items on its own volume that start at or before it. With a start
    // of 800, no next start and the directory at 1000, the limit is 1000.
    if (Key.Volume == directoryVolume && directory >= Key.Offset)
        limit = std::min(limit, directory);
    return limit;
}

void TAbZipArchive::FindOverlaps(std::int64_t directorySize)
{
    // The zip bombs that unpack one run of compressed data under many
    // names quote each next local header inside an item's data, or inside
    // its local extra field; the directory alone does not show the second.
    // A local header that cannot be read is no overlap: that item fails on
    // its own when it is extracted.
    FOverlapped = false;
    // The starts are sorted again here, so DataLimit later sees the same order.
    SortStarts();
    // Where the directory really is: data in front moves it like the items.
    const std::int64_t directoryStart = FInfo->DirectoryOffset() + FOffsetDifference;
    std::array<std::uint8_t, 30> local{};
    // In start order (the list's own order in a usual archive, so the local
    // headers are read forwards): items starting at one place form a group,
    // and each group ends where the next one starts.
    const std::size_t count = FItemStarts.size();
    std::size_t groupStart = 0, groupEnd = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& item = static_cast<const TAbZipItem&>(*Items(static_cast<int>(FItemStarts[k])));
        const TAbItemStart here = StartOf(FItemStarts[k]);
        if (k >= groupEnd) {
            groupStart = k;
            groupEnd = k + 1;
            // The group runs while the following starts are not after this one, so equal starts
            // share a group and its bound.
            while (groupEnd < count && !StartsBefore(here, StartOf(FItemStarts[groupEnd])))
                ++groupEnd;
        }
        const bool shared = groupEnd - groupStart > 1;
        TAbItemStart next{};
        if (groupEnd < count)
            next = StartOf(FItemStarts[groupEnd]);
        const std::int64_t limit = LimitBefore(here, groupEnd < count ? &next : nullptr);
        const std::int64_t start = item.RelativeOffset();
        std::int64_t dataStart = start + static_cast<std::int64_t>(local.size());
        // Reading a set's local headers may ask for other volumes: there
        // only their fixed part is counted.
        if (!FSpanned) {
            // An item whose local header would lie inside the central directory is an overlap at
            // once.
            if (start >= directoryStart && start - directoryStart < directorySize) {
                FOverlapped = true;
                return;
            }
            FStream->SetPosition(start);
            if (FStream->ReadUpTo(local.data(), local.size()) < local.size() ||
                AbGetLE32(local.data()) != Ab_ZipLocalFileHeaderSignature)
                continue;
            // Offsets 26 and 28 of the local header hold the name and extra lengths. A start of
            // 100 with a name of 8 bytes and an extra field of 20 puts the data at 158.
            dataStart += AbGetLE16(local.data() + 26) + AbGetLE16(local.data() + 28);
        }
        const std::int64_t size = item.CompressedSize();
        // Written as size > limit - dataStart, with dataStart <= limit checked first, so the sum
        // cannot overflow. Data of 400 bytes at 158 with a limit of 500 needs 400 > 342, which is
        // an overlap. The scan stops at the first overlap found.
        if (shared || (limit != INT64_MAX && size >= 0 && (dataStart > limit || size > limit - dataStart))) {
            FOverlapped = true;
            return;
        }
    }
}

void TAbZipArchive::CheckLayout()
{
    // Overlaps found at load time block every extract and test call that reaches this check unless
    // FAllowOverlap is set.
    if (FOverlapped && !FAllowOverlap)
        throw EAbZipOverlapped();
}
