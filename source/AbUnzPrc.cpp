#include "AbUnzPrc.h"

#include "AbBytes.h"
#include "AbBzip2.h"
#include "AbDfBase.h"
#include "AbDfCryS.h"
#include "AbDfDec.h"
#include "AbExcept.h"
#include "AbLZMA.h"
#include "AbLimits.h"
#include "AbPPMd.h"
#include "AbSpanSt.h"
#include "AbUtils.h"
#include "AbWavPack.h"
#include "AbXz.h"
#include "AbZipAes.h"
#include "AbZstd.h"
#include "SysFiles.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

// --- TAbUnzipSubsetStream ------------------------------------------------------------------

TAbUnzipSubsetStream::TAbUnzipSubsetStream(TStream& aStream, std::int64_t aStreamSize)
    : FStream(aStream), FStartPos(aStream.Position()), FCurPos(FStartPos), FEndPos(FStartPos + aStreamSize)
{
}

std::size_t TAbUnzipSubsetStream::Read(void* Buffer, std::size_t Count)
{
    const std::int64_t left = FEndPos - FCurPos;
    if (left <= 0)
        return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(Count), left));
    const std::size_t got = FStream.Read(Buffer, wanted);
    FCurPos += static_cast<std::int64_t>(got);
    return got;
}

std::size_t TAbUnzipSubsetStream::Write(const void*, std::size_t)
{
    throw EAbException("TAbUnzipSubsetStream.Write not supported");
}

std::int64_t TAbUnzipSubsetStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    std::int64_t target = FCurPos;
    switch (Origin) {
    case soBeginning: target = FStartPos + Offset; break;
    case soCurrent: target = FCurPos + Offset; break;
    case soEnd: target = FEndPos + Offset; break;
    default: break;
    }
    target = std::clamp(target, FStartPos, FEndPos);
    if (target != FCurPos) {
        FStream.SetPosition(target);
        FCurPos = target;
    }
    return FCurPos - FStartPos;
}

// --- TAbUnzipOutputStream ------------------------------------------------------------------

std::size_t TAbUnzipOutputStream::Read(void*, std::size_t)
{
    throw EAbException("TAbUnzipOutputStream.Read not supported");
}

std::size_t TAbUnzipOutputStream::Write(const void* Buffer, std::size_t Count)
{
    // More output than the directory declares is damage, or a bomb that
    // lies about its size: none of it reaches the destination. Decoders
    // that run to their own end marker are held here, all in one place.
    if (static_cast<std::int64_t>(Count) > FUncompressedSize - FBytesWritten)
        throw EAbZipBadCRC();
    const std::size_t written = FStream.Write(Buffer, Count);
    // Decoders do not look at the count: a short write (a full disk) must
    // not pass as written data and end as a CRC error.
    if (written != Count)
        throw EWriteError();
    Crc32Update(FCRC32, Buffer, static_cast<std::int64_t>(Count));
    FBytesWritten += static_cast<std::int64_t>(written);
    if (FOnProgress) {
        bool abort = false;
        // Full 64-bit counts: items beyond 4 GiB are common in zip64.
        const std::uint8_t progress = PercentDone(FBytesWritten, FUncompressedSize);
        if (progress != FCurrentProgress) {
            FOnProgress(progress, abort);
            FCurrentProgress = progress;
        }
        if (abort)
            throw EAbUserAbort();
    }
    return written;
}

// --- TAbBitBucketStream --------------------------------------------------------------------

TAbBitBucketStream::TAbBitBucketStream(std::uint32_t aBufSize)
{
    const std::uint32_t ring = aBufSize == 4096 || aBufSize == 8192 || aBufSize == 32768 ? aBufSize : 32768;
    FBufSize = ring + 1024;
    // Only bytes written are ever read back: the ring needs no clearing.
    FBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(FBufSize));
}

std::size_t TAbBitBucketStream::Write(const void* Buffer, std::size_t Count)
{
    // Only the last FBufSize bytes of a long write can stay in the ring.
    const auto* in = static_cast<const std::uint8_t*>(Buffer);
    std::int64_t count = static_cast<std::int64_t>(Count);
    if (count > FBufSize) {
        in += count - FBufSize;
        FTail = (FTail + (count - FBufSize)) % FBufSize;
        count = FBufSize;
    }
    while (count > 0) {
        const std::int64_t n = std::min(count, FBufSize - FTail);
        std::memcpy(FBuffer.get() + FTail, in, static_cast<std::size_t>(n));
        in += n;
        count -= n;
        FTail = (FTail + n) % FBufSize;
    }
    FSize += static_cast<std::int64_t>(Count);
    FPosn = FSize;
    FBufPosn = FTail;
    return Count;
}

std::int64_t TAbBitBucketStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    std::int64_t target;
    switch (Origin) {
    case soBeginning: target = Offset; break;
    case soCurrent: target = FPosn + Offset; break;
    case soEnd:
        if (Offset == 0) {
            FPosn = FSize;
            FBufPosn = FTail;
            return FPosn;
        }
        target = FSize + Offset;
        break;
    default: throw EAbBBSInvalidOrigin();
    }
    if (target == FPosn)
        return FPosn;
    if (target > FSize || target <= FSize - FBufSize)
        throw EAbBBSSeekOutsideBuffer();
    FBufPosn = ((FTail - (FSize - target)) % FBufSize + FBufSize) % FBufSize;
    FPosn = target;
    return FPosn;
}

std::size_t TAbBitBucketStream::Read(void* Buffer, std::size_t Count)
{
    const std::int64_t count = static_cast<std::int64_t>(Count);
    if (count > FBufSize || FSize - FPosn < count)
        throw EAbBBSReadTooManyBytes(static_cast<int>(std::min<std::size_t>(Count, 0x7FFFFFFF)));
    auto* out = static_cast<std::uint8_t*>(Buffer);
    std::int64_t left = count;
    while (left > 0) {
        const std::int64_t n = std::min(left, FBufSize - FBufPosn);
        std::memcpy(out, FBuffer.get() + FBufPosn, static_cast<std::size_t>(n));
        out += n;
        left -= n;
        FBufPosn = (FBufPosn + n) % FBufSize;
    }
    FPosn += count;
    return Count;
}

// --- Opening and decoding ------------------------------------------------------------------

namespace {

TAbZipArchive& ZipArchiveOf(TObject* Sender)
{
    auto* archive = dynamic_cast<TAbZipArchive*>(Sender);
    if (!archive)
        throw EInvalidCast("Invalid class typecast");
    return *archive;
}

TAbZipItem& ZipItemOf(TAbArchiveItem* Item)
{
    auto* item = dynamic_cast<TAbZipItem*>(Item);
    if (!item)
        throw EInvalidCast("Invalid class typecast");
    return *item;
}

void CheckVersion(const TAbZipItem& Item)
{
    if ((Item.VersionNeededToExtract() & 0xFF) > 63)
        throw EAbZipVersion();
}

void SeekToLocalHeader(TStream& Stream, const TAbZipItem& Item)
{
    if (auto* span = dynamic_cast<TAbSpanReadStream*>(&Stream))
        span->SeekImage(Item.DiskNumberStart(), Item.RelativeOffset());
    else
        Stream.SetPosition(Item.RelativeOffset());
}

// The stream stands at the item's first data byte. Data that run into the
// next item's local header belong to it too: such a record is refused, so
// one run of compressed data is never unpacked under many names. Loading
// has looked at every item already, except for what lies on the other
// volumes of a set.
void CheckDataRange(const TAbZipArchive& Archive, const TAbZipItem& Item, TStream& Stream)
{
    if (Archive.AllowOverlap())
        return;
    bool shared = false;
    const std::int64_t limit = Archive.DataLimit(Item, shared);
    if (shared)
        throw EAbZipOverlapped();
    if (limit == INT64_MAX)
        return;
    // A local header that ended on the next volume is measured there.
    const auto* span = dynamic_cast<TAbSpanReadStream*>(&Stream);
    if (span && span->CurrentImage() != Item.DiskNumberStart())
        return;
    const std::int64_t dataStart = Stream.Position();
    if (Item.CompressedSize() < 0 || dataStart > limit || Item.CompressedSize() > limit - dataStart)
        throw EAbZipOverlapped();
}

// The local header must tell the same story as the directory: a test and
// an extraction of the item check it alike, so a tested archive extracts
// to the very files that were tested.
void CheckLocalHeader(TAbZipLocalFileHeader& local, const TAbZipItem& Item)
{
    const std::uint8_t* zip64 = nullptr;
    std::uint16_t zip64Size = 0;
    const bool localZip64 = local.ExtraField().Get(Ab_Zip64SubfieldID, zip64, zip64Size);
    // A zip64 field needs version 4.5. Info-ZIP puts one in the local header
    // whenever the size was unknown or zip64 was forced, and then gives the
    // central record of a small item (a folder) the version it alone needs.
    const std::uint16_t versionNeeded = Item.VersionNeededToExtract();
    const bool raisedForZip64 = localZip64 && local.VersionNeededToExtract() == ((versionNeeded & 0xFF00) | 45) &&
                                (versionNeeded & 0xFF) < 45;
    if ((local.VersionNeededToExtract() != versionNeeded && !raisedForZip64) ||
        local.GeneralPurposeBitFlag() != Item.GeneralPurposeBitFlag() ||
        local.LastModFileTime() != Item.LastModFileTime() || local.LastModFileDate() != Item.LastModFileDate())
        throw EAbZipInvalidLFH();

    // With a data descriptor (flag bit 3) the writer did not know the CRC
    // and sizes when it wrote the local header and left 0 in their place;
    // some know one of them (Info-ZIP writing to a pipe fills in the
    // uncompressed size alone). A value left 0 is not compared, one
    // written must match.
    const bool deferred = (local.GeneralPurposeBitFlag() & 0x0008) != 0;
    auto differs = [deferred](std::int64_t written, std::int64_t expected) {
        return written != expected && !(deferred && written == 0);
    };
    if (differs(local.CRC32(), Item.CRC32()))
        throw EAbZipInvalidLFH();
    std::int64_t localCompressed = local.CompressedSize();
    std::int64_t localUncompressed = local.UncompressedSize();
    if (localZip64) {
        // Both sizes must be there; a shorter field is never read past its end.
        if (zip64Size < 16)
            throw EAbZipInvalidLFH();
        localUncompressed = static_cast<std::int64_t>(AbGetLE64(zip64));
        localCompressed = static_cast<std::int64_t>(AbGetLE64(zip64 + 8));
    }
    if (differs(localCompressed, Item.CompressedSize()) || differs(localUncompressed, Item.UncompressedSize()))
        throw EAbZipInvalidLFH();
    if (local.FileName() != Item.RawFileName())
        throw EAbZipInvalidLFH();
}

// Method: the item's, or the one under its AES encryption; DataSize: the
// bytes the decoder may read.
void InflateZipItem(TStream& InStream, TStream& OutStream, std::uint16_t Method, std::int64_t DataSize)
{
    TAbDeflateHelper helper;
    if (Method == zmDeflate64)
        helper.SetOptions(helper.Options() | dfoDeflate64);
    helper.SetStreamSize(DataSize);
    // The CRC comparison afterwards is the check; the result is not needed.
    Inflate(&InStream, &OutStream, &helper);
}

} // namespace

void LegacyDecodeZipItem(TStream& InStream, TStream& OutStream, const TAbZipItem& Item)
{
    LegacyDecodeZipItem(InStream, OutStream, Item, Item.CompressionMethod());
}

void LegacyDecodeZipItem(TStream& InStream, TStream& OutStream, const TAbZipItem& Item, std::uint16_t Method)
{
    TAbUnzipHelper helper(InStream, OutStream);
    helper.SetDictionarySize(Item.DictionarySize());
    helper.SetUnCompressedSize(Item.UncompressedSize());
    helper.SetCompressionMethod(static_cast<std::uint8_t>(Method));
    helper.SetShannonFanoTreeCount(Item.ShannonFanoTreeCount());
    helper.Execute();
}

namespace {

// With flag bit 3 the CRC and sizes follow the data: the signature (which
// some writers leave out), the CRC, then both sizes in 4 bytes each, or 8
// after a local zip64 field. One that is there must agree with the
// directory; a record straight after the data means there is none.
void CheckDataDescriptor(TStream& Stream, std::int64_t DataEnd, const TAbZipItem& Item)
{
    std::array<std::uint8_t, 28> bytes{};
    Stream.SetPosition(DataEnd);
    const std::size_t got = Stream.ReadUpTo(bytes.data(), bytes.size());
    auto agrees = [&](std::size_t at, std::size_t width) {
        if (at + 4 + 2 * width > got)
            return false;
        const std::uint8_t* p = bytes.data() + at;
        const auto size = [&](std::size_t i) {
            return width == 8 ? AbGetLE64(p + 4 + 8 * i) : std::uint64_t{AbGetLE32(p + 4 + 4 * i)};
        };
        return AbGetLE32(p) == Item.CRC32() && size(0) == static_cast<std::uint64_t>(Item.CompressedSize()) &&
               size(1) == static_cast<std::uint64_t>(Item.UncompressedSize());
    };
    const std::uint32_t first = got >= 4 ? AbGetLE32(bytes.data()) : 0;
    const bool signature = first == Ab_ZipDataDescriptorSignature;
    if (agrees(0, 4) || agrees(0, 8) || (signature && (agrees(4, 4) || agrees(4, 8))))
        return;
    const bool absent = got < 4 || (!signature && (first == Ab_ZipLocalFileHeaderSignature ||
                                                   first == Ab_ZipCentralDirectoryFileHeaderSignature ||
                                                   first == Ab_ZipEndCentralDirectorySignature));
    if (!absent)
        throw EAbZipInvalidLFH();
}

} // namespace

namespace {

// The item's compressed data as they lie in the archive, after its headers
// were checked; CheckValue is what a traditional encryption header holds.
std::unique_ptr<TStream> OpenZipItemSubset(TAbZipArchive& Archive, TAbZipItem& Item, TStream& stream,
                                           std::uint32_t& CheckValue)
{
    CheckVersion(Item);
    SeekToLocalHeader(stream, Item);
    TAbZipLocalFileHeader local;
    local.LoadFromStream(stream);
    CheckLocalHeader(local, Item);
    CheckDataRange(Archive, Item, stream);
    // A spanned set may have put the descriptor on the next volume; sizes
    // beyond the stream fail in the decoding.
    const std::int64_t dataStart = stream.Position();
    if ((local.GeneralPurposeBitFlag() & 0x0008) && !dynamic_cast<TAbSpanReadStream*>(&stream) &&
        Item.CompressedSize() >= 0 && Item.CompressedSize() <= stream.Size() - dataStart) {
        CheckDataDescriptor(stream, dataStart + Item.CompressedSize(), Item);
        stream.SetPosition(dataStart);
    }
    // With a data descriptor the CRC was unknown when the header was
    // encrypted, so the header checks the modification time instead.
    CheckValue = (local.GeneralPurposeBitFlag() & 0x0008) ? static_cast<std::uint32_t>(local.LastModFileTime()) << 16
                                                          : Item.CRC32();
    return std::make_unique<TAbUnzipSubsetStream>(stream, Item.CompressedSize());
}

} // namespace

std::unique_ptr<TStream> OpenZipItemData(TAbZipArchive& Archive, TAbZipItem& Item)
{
    std::uint32_t checkValue = 0;
    std::unique_ptr<TStream> data = OpenZipItemSubset(Archive, Item, Archive.Stream(), checkValue);
    // WinZip AES names itself by the method, with or without flag bit 0.
    if (Item.CompressionMethod() == zmWinZipAes)
        return DecryptAesZipItemData(Archive, std::move(data), Item.CompressedSize(), ReadZipAesInfo(Item));
    if (!Item.IsEncrypted())
        return data;
    return DecryptZipItemData(Archive, std::move(data), checkValue);
}

std::unique_ptr<TStream> OpenZipItemData(TAbZipArchive& Archive, TAbZipItem& Item, TStream& Stream,
                                         const std::string& Password)
{
    std::uint32_t checkValue = 0;
    std::unique_ptr<TStream> data = OpenZipItemSubset(Archive, Item, Stream, checkValue);
    if (Item.CompressionMethod() == zmWinZipAes)
        return DecryptAesZipItemData(std::move(data), Item.CompressedSize(), ReadZipAesInfo(Item), Password);
    if (Item.IsEncrypted())
        return DecryptZipItemData(std::move(data), checkValue, Password);
    return data;
}

bool CheckZipItemCrc(TAbZipArchive& Archive, TAbZipItem& Item, std::uint32_t Computed)
{
    if (Item.CRC32() == Computed)
        return true;
    if (!Archive.OnProcessItemFailure())
        throw EAbZipBadCRC();
    Archive.OnProcessItemFailure()(&Archive, &Item, ptExtract, ecTesmarin, AbZipBadCRC);
    return false;
}

namespace {

void DecodeByMethod(TStream& input, TAbUnzipOutputStream& out, TAbZipItem& Item, std::uint16_t Method,
                    std::int64_t DataSize)
{
    switch (Method) {
    case zmStored:
        out.CopyFrom(input, Item.UncompressedSize());
        break;
    case zmShrunk:
    case zmReduced1:
    case zmReduced2:
    case zmReduced3:
    case zmReduced4:
    case zmImploded:
        LegacyDecodeZipItem(input, out, Item, Method);
        break;
    case zmDeflated:
    case zmDeflate64:
        InflateZipItem(input, out, Method, DataSize);
        break;
    case zmBzip2:
        // Decrypted data cannot go back to their start, as a retry of the
        // blocks one by one may need to.
        Bzip2DecodeZipItem(input, out, Item.UncompressedSize(), !Item.IsEncrypted());
        break;
    case zmLZMA:
        LzmaDecodeZipItem(input, out, Item.UncompressedSize());
        break;
    case zmZstd:
        ZstdDecodeZipItem(input, out, Item.UncompressedSize());
        break;
    case zmXz:
        XzDecodeZipItem(input, out, Item.UncompressedSize());
        break;
    case zmWavPack:
        WavPackDecodeZipItem(input, out, Item.UncompressedSize());
        break;
    case zmPPMd:
        PpmdDecodeZipItem(input, out, Item.UncompressedSize());
        break;
    default:
        throw EAbZipInvalidMethod();
    }
}

} // namespace

std::optional<std::uint32_t> DecodeZipItemBytes(TAbZipItem& Item, TStream& InStream, TStream& OutStream,
                                                const TAbExtractLimits& Limits, const TAbProgressEvent& OnProgress)
{
    std::uint16_t method = Item.CompressionMethod();
    std::int64_t dataSize = Item.CompressedSize();
    bool checkCrc = true;
    const bool aes = method == zmWinZipAes;
    if (aes) {
        const TAbZipAesInfo info = ReadZipAesInfo(Item);
        method = info.Method;
        dataSize -= info.Overhead();
        // AE-2 leaves the CRC out: the authentication code stands for it.
        checkCrc = info.ChecksCrc();
    }
    // Nothing to decode. The CRC of no bytes is 0: any other value is a
    // damaged record, not a sound empty file.
    if (Item.UncompressedSize() == 0) {
        if (aes)
            CheckAesAuthCode(InStream);
        return 0;
    }
    // A zip64 size with its top bit set declares no size that data could have.
    if (Item.UncompressedSize() < 0)
        throw EAbZipBadCRC();
    // Every decoder reads through the guard and writes through it, behind
    // the cap at the declared size.
    TAbRatioGuard guard(InStream, OutStream, Limits);
    TStream& input = guard.In();
    TAbUnzipOutputStream out(guard.Out());
    out.SetUncompressedSize(Item.UncompressedSize());
    out.SetOnProgress(OnProgress);

    // Stored data are the output: without a CRC their size must agree, or
    // a smaller stored size would cut them short unnoticed.
    if (aes && !checkCrc && method == zmStored && dataSize != Item.UncompressedSize()) {
        CheckAesAuthCode(InStream);
        throw EAbZipBadSize();
    }
    try {
        DecodeByMethod(input, out, Item, method, dataSize);
    } catch (const EAbUserAbort&) {
        throw;
    } catch (const EWriteError&) {
        throw;
    } catch (const std::exception& e) {
        if (aes) {
            // Data that fail their authentication are damaged, whatever the
            // decoder made of them: say so instead of the decoder's complaint.
            CheckAesAuthCode(InStream);
            // Output past the stored size is refused as a CRC failure; an
            // item without a CRC has a size error.
            if (!checkCrc && dynamic_cast<const EAbZipBadCRC*>(&e))
                throw EAbZipBadSize();
        }
        throw;
    }
    if (aes)
        CheckAesAuthCode(InStream);
    if (!checkCrc) {
        if (out.BytesWritten() != Item.UncompressedSize())
            throw EAbZipBadSize();
        return std::nullopt;
    }
    return out.CRC32();
}

bool DecodeZipItemData(TAbZipArchive& Archive, TAbZipItem& Item, TStream& InStream, TStream& OutStream)
{
    const std::optional<std::uint32_t> crc =
        DecodeZipItemBytes(Item, InStream, OutStream, Archive.ExtractLimits(), Archive.OnProgress());
    return !crc || CheckZipItemCrc(Archive, Item, *crc);
}

void AbExtractZipItem(TObject* Sender, TAbArchiveItem* Item, const std::string& NewName)
{
    TAbZipArchive& archive = ZipArchiveOf(Sender);
    TAbZipItem& item = ZipItemOf(Item);
    if (item.IsDirectory()) {
        ForceDirectoryChain(NewName);
    } else {
        std::unique_ptr<TStream> data = OpenZipItemData(archive, item);
        // The new content goes beside the old file and replaces it only
        // once it is complete: a failed item never destroys the earlier file.
        TAbReplacementFile output(NewName, archive.ExtractLimits());
        try {
            // A reported CRC mismatch keeps its file, but never in place of
            // an earlier one: the user's file is worth more than bad data.
            if (!DecodeZipItemData(archive, item, *data, output.Stream()) && output.ReplacesExisting())
                return;
            // A zero DOS stamp (no time stored) sets nothing: the file keeps its own.
            if (item.HasUnixModTime())
                output.SetModTimeUnix(item.UnixModTime());
            else
                output.SetModTime(item.LastModTimeAsDateTime());
            output.SetAttributes(item.NativeFileAttributes());
            output.Commit();
        } catch (const EAbUserAbort&) {
            archive.SetStatus(asInvalid);
            throw;
        }
        return;
    }
    SetZipItemFileStamp(item, NewName);
}

void SetZipItemFileStamp(const TAbZipItem& Item, const std::string& Name)
{
    // A zero DOS stamp (no time stored) sets nothing: the file keeps its own.
    if (Item.HasUnixModTime())
        SetFileModTimeUnix(Name, Item.UnixModTime());
    else
        SetFileModTime(Name, Item.LastModTimeAsDateTime());
    SetFileAttributesByName(Name, Item.NativeFileAttributes());
}

void AbExtractZipItemToStream(TObject* Sender, TAbArchiveItem* Item, TStream& OutStream)
{
    TAbZipArchive& archive = ZipArchiveOf(Sender);
    TAbZipItem& item = ZipItemOf(Item);
    std::unique_ptr<TStream> data = OpenZipItemData(archive, item);
    DecodeZipItemData(archive, item, *data, OutStream);
}


void AbVerifyZipItem(TObject* Sender, TAbArchiveItem* Item)
{
    TAbBitBucketStream bucket(0);
    AbExtractZipItemToStream(Sender, Item, bucket);
}
