/*
 * Reads gzip files as archives. ReadGzipHeader parses one member header into a TAbGzipItem.
 * TAbGzipStreamHelper inflates the first member and each member concatenated after it, checking
 * every trailer. TAbGzipArchive loads its single item, or hands the data to the tar layer in tar
 * mode. LoadItems takes CRC and size from the file's last 8 bytes, and extraction and testing run
 * through TAbRatioGuard. The helper's write methods raise EAbGzipInvalid, as does SaveItems once
 * there is any item.
 */
#include "AbGzTyp.h"

#include "AbBrowse.h"
#include "AbBytes.h"
#include "AbDfBase.h"
#include "AbDfDec.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbUtils.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::size_t kFixedHeaderSize = 10;
constexpr std::size_t kTailSize = 8;
// A name or comment is kept up to this length; a longer one (which no real
// file has) is read past, not held in memory.
constexpr std::size_t kMaxHeaderText = 65536;

// Reads up to and including a zero byte, or to the end of the stream.
std::string ReadZeroTerminated(TStream& stream)
{
    std::string text;
    // Reads in chunks and returns once a zero turns up, so the stream may read past the terminator
    // before being moved back.
    std::array<char, 1023> chunk;
    for (;;) {
        const std::size_t got = stream.Read(chunk.data(), chunk.size());
        if (got == 0)
            return text;
        // Looks for the terminator only among the bytes this read actually returned.
        const auto end = std::find(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got), '\0');
        // Once text holds kMaxHeaderText bytes, keep becomes 0, so the rest of the string is
        // consumed but not stored.
        const auto keep = std::min<std::size_t>(static_cast<std::size_t>(end - chunk.begin()),
                                                kMaxHeaderText - std::min(kMaxHeaderText, text.size()));
        text.append(chunk.data(), keep);
        // For example, with got 10 and the zero at index 3, the seek is -(10 - 3 - 1) = -6,
        // leaving the stream just after the zero.
        if (end != chunk.begin() + static_cast<std::ptrdiff_t>(got)) {
            // Back to the byte after the zero.
            stream.Seek(-static_cast<std::int64_t>(got - static_cast<std::size_t>(end - chunk.begin()) - 1), soCurrent);
            return text;
        }
    }
}

bool IsDeflateMember(const TAbGzHeader& header)
{
    // The two gzip magic bytes, then compression method 8 (deflate). Any other method makes the
    // header be rejected.
    return header.ID1 == 31 && header.ID2 == 139 && header.CompMethod == 8;
}

} // namespace

// --- Header ------------------------------------------------------------------------

bool ReadGzipHeader(TAbGzipItem& Item, TStream& Stream)
{
    std::array<std::uint8_t, kFixedHeaderSize> fixed;
    // ReadBuffer raises EReadError on a short stream, which is the case VerifyGzip catches.
    Stream.ReadBuffer(fixed.data(), fixed.size());
    TAbGzHeader& header = Item.FGZHeader;
    header.ID1 = fixed[0];
    header.ID2 = fixed[1];
    header.CompMethod = fixed[2];
    header.Flags = fixed[3];
    header.ModTime = AbGetLE32(fixed.data() + 4);
    header.XtraFlags = fixed[8];
    header.OS = fixed[9];
    // Returns before reading any optional field, so only the 10 fixed bytes have been consumed.
    if (!IsDeflateMember(header))
        return false;

    if (header.Flags & AB_GZ_FLAG_FEXTRA) {
        // XLEN, then that many bytes of sub-fields.
        std::array<std::uint8_t, 2> length;
        Stream.ReadBuffer(length.data(), length.size());
        // Flags is saved and put back around the load. If the extra field's NotifyChanged fires
        // while loading, it would set or clear FEXTRA by whether bytes arrived, and the header
        // should keep the bits as read.
        const std::uint8_t flags = header.Flags;
        Item.FExtraField.LoadFromStream(Stream, AbGetLE16(length.data()));
        header.Flags = flags;
    } else {
        // Without this, an item that is read twice would keep the extra field of its earlier
        // header.
        Item.FExtraField.Clear();
    }
    if (header.Flags & AB_GZ_FLAG_FNAME) {
        Item.FRawFileName = ReadZeroTerminated(Stream);
        // FRawFileName keeps the stored bytes as read, and the held name is their decoded form.
        Item.HoldFileName(DecodeStoredName(Item.FRawFileName));
    } else {
        Item.FRawFileName.clear();
        // A member without FNAME still gets a name to show and to extract under.
        Item.HoldFileName("unknown");
    }
    // The comment is read only after the name, because the optional fields follow in this order:
    // extra, name, comment, header CRC.
    Item.FFileComment = (header.Flags & AB_GZ_FLAG_FCOMMENT) ? ReadZeroTerminated(Stream) : std::string();
    // The header's own CRC-16 is not checked.
    if (header.Flags & AB_GZ_FLAG_FHCRC)
        Stream.Seek(2, soCurrent);

    // Counts everything from the deflate data to the end except the final trailer, concatenated
    // members included. For example, a 100-byte file with the position at 12 gives 100 - 12 - 8 =
    // 80.
    Item.SetCompressedSize(Stream.Size() - Stream.Position() - static_cast<std::int64_t>(kTailSize));
    std::string diskName = Item.HeldFileName();
    // The disk name is the held name with its slashes turned into backslashes.
    SlashesToBackslashes(diskName);
    Item.SetDiskFileName(diskName);
    Item.SetAction(aaNone);
    Item.SetTagged(false);
    return true;
}

// --- TAbGzipExtraField and TAbGzipItem --------------------------------------------------

void TAbGzipExtraField::NotifyChanged()
{
    const std::uint8_t flags = FItem.Flags();
    // Keeps FEXTRA in step with the field, so it is set while bytes are held and cleared when the
    // field is empty.
    FItem.SetFlags(FBuffer.empty() ? static_cast<std::uint8_t>(flags & ~AB_GZ_FLAG_FEXTRA)
                                   : static_cast<std::uint8_t>(flags | AB_GZ_FLAG_FEXTRA));
}

// The extra field holds a reference back to this item so that it can update the item's flags.
TAbGzipItem::TAbGzipItem() : FExtraField(*this) {}

std::uint16_t TAbGzipItem::LastModFileDate() const
{
    // The date is the high 16 bits of the DOS stamp, and the time is the low 16 bits.
    return static_cast<std::uint16_t>(DateTimeToDosStamp(LastModTimeAsDateTime()) >> 16);
}

std::uint16_t TAbGzipItem::LastModFileTime() const
{
    return static_cast<std::uint16_t>(DateTimeToDosStamp(LastModTimeAsDateTime()) & 0xFFFF);
}

TDateTime TAbGzipItem::LastModTimeAsDateTime() const
{
    // MTIME is unsigned: it reaches 2106.
    return UnixSecondsToLocal(static_cast<std::int64_t>(FGZHeader.ModTime));
}

void TAbGzipItem::SetFileName(const std::string& Value)
{
    HoldFileName(Value);
    FRawFileName = Value;
    // An empty name clears FNAME, so no name field is announced for the header.
    FGZHeader.Flags = Value.empty() ? static_cast<std::uint8_t>(FGZHeader.Flags & ~AB_GZ_FLAG_FNAME)
                                    : static_cast<std::uint8_t>(FGZHeader.Flags | AB_GZ_FLAG_FNAME);
}

void TAbGzipItem::SetLastModFileDate(std::uint16_t Value)
{
    // Each setter rebuilds the whole stamp and keeps the other half's current value.
    SetLastModTimeAsDateTime(DosStampToDateTime(Value, LastModFileTime()));
}

void TAbGzipItem::SetLastModFileTime(std::uint16_t Value)
{
    SetLastModTimeAsDateTime(DosStampToDateTime(LastModFileDate(), Value));
}

void TAbGzipItem::SetLastModTimeAsDateTime(TDateTime Value)
{
    // MTIME is held as Unix seconds, converted from local time.
    FGZHeader.ModTime = static_cast<std::uint32_t>(LocalToUnixSeconds(Value));
}

TAbGzFileSystem TAbGzipItem::FileSystem() const
{
    // Codes 0 through osTHEOS map one to one. 255 is osUnknown, and any code from osTHEOS + 1 to
    // 254 is osUndefined.
    if (FGZHeader.OS <= osTHEOS)
        return static_cast<TAbGzFileSystem>(FGZHeader.OS);
    return FGZHeader.OS == 255 ? osUnknown : osUndefined;
}

// --- TAbGzipStreamHelper ---------------------------------------------------------------

TAbGzipStreamHelper::TAbGzipStreamHelper(TStream* AStream)
    : TAbArchiveStreamHelper(AStream), FItem(std::make_unique<TAbGzipItem>())
{
}

bool TAbGzipStreamHelper::FindFirstItem()
{
    FStream->SetPosition(0);
    std::array<std::uint8_t, kFixedHeaderSize> fixed{};
    const std::size_t got = FStream->ReadUpTo(fixed.data(), fixed.size());
    FStream->SetPosition(0);
    // Looks only at the magic and the method; a stream shorter than 10 bytes is never a member.
    return got == fixed.size() && fixed[0] == 31 && fixed[1] == 139 && fixed[2] == 8;
}

bool TAbGzipStreamHelper::SeekItem(int Index)
{
    // There is a single item, so any index of 1 or more fails.
    return Index < 1 ? FindFirstItem() : false;
}

void TAbGzipStreamHelper::ReadHeader()
{
    ReadGzipHeader(*FItem, *FStream);
}

std::size_t TAbGzipStreamHelper::ReadTailBytes()
{
    std::array<std::uint8_t, kTailSize> tail{};
    // A trailer that is cut short leaves the missing bytes as zeros in FTail.
    const std::size_t got = FStream->ReadUpTo(tail.data(), tail.size());
    FTail.CRC32 = AbGetLE32(tail.data());
    FTail.ISize = AbGetLE32(tail.data() + 4);
    return got;
}

void TAbGzipStreamHelper::SeekToItemData()
{
    FStream->SetPosition(0);
    ReadGzipHeader(*FItem, *FStream);
}

void TAbGzipStreamHelper::InflateMember(TStream& AStream, std::int64_t& Total)
{
    TAbDeflateHelper helper;
    // Output going to a bit bucket is only counted, so the deflater runs in test-only mode.
    if (dynamic_cast<TAbBitBucketStream*>(&AStream))
        helper.SetOptions(helper.Options() | dfoTestOnly);
    // Inflate leaves the source on the first byte after the deflate data:
    // the member's trailer.
    const auto crc = static_cast<std::uint32_t>(Inflate(FStream, &AStream, &helper));
    // Total adds up across members as a 64-bit value.
    Total += helper.NormalSize();
    FItem->SetCRC32(crc);
    // The full 8-byte trailer is required before it can be compared.
    if (ReadTailBytes() != kTailSize)
        throw EReadError();
    if (crc != FTail.CRC32)
        throw EAbGzipBadCRC();
    // ISIZE holds the size modulo 2^32.
    if (static_cast<std::uint32_t>(helper.NormalSize()) != FTail.ISize)
        throw EAbGzipBadFileSize();
}

bool TAbGzipStreamHelper::AnotherMemberFollows()
{
    // Peeks at the next 3 bytes and always returns to where it started, so the next header read
    // begins at the right byte.
    const std::int64_t start = FStream->Position();
    std::array<std::uint8_t, 3> next{};
    const bool found = FStream->Read(next.data(), next.size()) == next.size() && next[0] == 31 && next[1] == 139 &&
                       next[2] == 8;
    FStream->SetPosition(start);
    return found;
}

void TAbGzipStreamHelper::ExtractItemData(TStream& AStream)
{
    // Rereads the first header into FItem from offset 0, so extraction does not depend on where
    // the stream was.
    SeekToItemData();
    std::int64_t total = 0;
    InflateMember(AStream, total);
    // Anything else after the last member (zero padding, say) is ignored.
    while (AnotherMemberFollows()) {
        // Headers of the members that follow go into a throwaway item, so FItem keeps the first
        // member's name and time.
        TAbGzipItem next;
        ReadGzipHeader(next, *FStream);
        InflateMember(AStream, total);
    }
    // After the loop, FItem's CRC is the last member's CRC, and its size is the sum over all
    // members.
    FItem->SetUncompressedSize(total);
}

void TAbGzipStreamHelper::WriteArchiveHeader()
{
    throw EAbGzipInvalid();
}

void TAbGzipStreamHelper::WriteArchiveItem(TStream&)
{
    throw EAbGzipInvalid();
}

void TAbGzipStreamHelper::WriteArchiveTail()
{
    throw EAbGzipInvalid();
}

// --- TAbGzipArchive ------------------------------------------------------------------------

TAbGzipArchive::TAbGzipArchive(const std::string& FileName, std::uint16_t Mode)
    : TAbCompressedTarArchive(FileName, Mode)
{
}

TAbGzipArchive::TAbGzipArchive(TStream& aStream, const std::string& aArchiveName)
    : TAbCompressedTarArchive(aStream, aArchiveName)
{
}

TAbArchiveItem* TAbGzipArchive::Items(int Index) const
{
    // Outside the tar state only index 0 exists, and any other index gives nullptr.
    if (!InTarState() && Index != 0)
        return nullptr;
    return TAbTarArchive::Items(Index);
}

std::unique_ptr<TAbArchiveItem> TAbGzipArchive::CreateItem(const std::string& FileName)
{
    if (InTarState())
        return TAbTarArchive::CreateItem(FileName);
    // A new plain-gzip item is marked for adding, with its stored name reduced to the bare file
    // name.
    auto item = std::make_unique<TAbGzipItem>();
    item->SetFileName(MakeStoredName(FileName));
    item->SetDiskFileName(FileName);
    item->SetAction(aaAdd);
    return item;
}

void TAbGzipArchive::SaveItems()
{
    // Writing archives is not part of this program.
    if (Count() == 0)
        return;
    // An empty archive saves as a no-op, but any item makes saving raise.
    throw EAbGzipInvalid();
}

std::string TAbGzipArchive::MakeStoredName(const std::string& Name)
{
    if (InTarState())
        return TAbTarArchive::MakeStoredName(Name);
    FStoreOptions.Include(soStripDrive).Include(soStripPath);
    // Cuts after the last '/', '\\' or ':'. For example, "C:\dir\a.txt" becomes "a.txt", and "C:a"
    // becomes "a".
    const std::size_t cut = Name.find_last_of("/\\:");
    return cut == std::string::npos ? Name : Name.substr(cut + 1);
}

TAbDecompressingStream::TDecompress TAbGzipArchive::Decompressor() const
{
    // Each call builds a fresh helper on the given source, so the lambda keeps no state between
    // uses.
    return [](TStream& Source, TStream& Dest) {
        TAbGzipStreamHelper helper(&Source);
        helper.ExtractItemData(Dest);
    };
}

void TAbGzipArchive::LoadItems()
{
    // Both lists are emptied first, so reloading does not keep items from a previous load.
    SwitchToCompressed();
    FCompressedItem->Clear();
    FTarList->Clear();
    // An empty stream loads as no items and returns before the progress report.
    if (FCompressedStream->Size() == 0)
        return;
    TAbGzipStreamHelper helper(FCompressedStream);
    if (helper.FindFirstItem()) {
        auto item = std::make_unique<TAbGzipItem>();
        FCompressedStream->SetPosition(0);
        ReadGzipHeader(*item, *FCompressedStream);
        // The last 8 bytes of the file: the trailer of its last member.
        FCompressedStream->SetPosition(std::max<std::int64_t>(0, FCompressedStream->Size() - 8));
        helper.ReadTail();
        item->SetCRC32(helper.Tail().CRC32);
        // The CRC and size come from the final trailer alone, and that size is modulo 2^32.
        item->SetUncompressedSize(helper.Tail().ISize);
        item->SetAction(aaNone);
        FCompressedItem->Add(std::move(item));
        // Tar entries are read only after the compressed item is in place.
        if (TarMode())
            LoadTarItems();
    }
    bool ignored = false;
    DoArchiveProgress(100, ignored);
    FIsDirty = false;
}

void TAbGzipArchive::ExtractCompressedToStream(int, TStream& aStream)
{
    // The guard counts bytes read from the archive against bytes written, so a very high expansion
    // ratio ends extraction. Index is not used.
    TAbRatioGuard guard(*FCompressedStream, aStream, FExtractLimits);
    TAbGzipStreamHelper helper(&guard.In());
    helper.ExtractItemData(guard.Out());
}

void TAbGzipArchive::ExtractCompressedToFile(int, const std::string& UseName)
{
    const auto* item = static_cast<const TAbGzipItem*>(FCompressedItem->Get(0));
    {
        // The new content replaces the old file only once it is complete.
        TAbReplacementFile output(UseName, FExtractLimits);
        try {
            TAbItemProgressStream progress(output.Stream(), item->UncompressedSize(), FOnProgress);
            // Progress is measured against the size recorded from the trailer.
            ExtractCompressedToStream(0, progress);
            // An MTIME of 0 means the member has no time: the file keeps its own.
            if (item->GZHeader().ModTime != 0)
                output.SetModTimeUnix(item->GZHeader().ModTime);
            output.SetAttributes(item->NativeFileAttributes());
            output.Commit();
        } catch (const EAbUserAbort&) {
            // A user abort marks the archive invalid before the exception passes on.
            FStatus = asInvalid;
            throw;
        }
    }
}

void TAbGzipArchive::TestCompressed(int)
{
    const std::int64_t start = FCompressedStream->Position();
    // VerifyGzip puts the position back where it found it. The check only accepts gzip or gzipped
    // tar.
    const TAbArchiveType type = VerifyGzip(*FCompressedStream);
    if (type != atGzip && type != atGzippedTar)
        throw EAbGzipInvalid();
    // Output goes into a bit bucket, so testing inflates and checks every trailer without keeping
    // data.
    TAbBitBucketStream bucket(1024);
    TAbRatioGuard guard(*FCompressedStream, bucket, FExtractLimits);
    TAbItemProgressStream progress(guard.Out(), FCompressedItem->Get(0)->UncompressedSize(), FOnProgress);
    TAbGzipStreamHelper helper(&guard.In());
    helper.ExtractItemData(progress);
    // Restores the position that the full inflate moved.
    FCompressedStream->SetPosition(start);
}

// --- Probe ---------------------------------------------------------------------------------

TAbArchiveType VerifyGzip(TStream& stream)
{
    // Every path out of the try returns the stream to this position.
    const std::int64_t start = stream.Position();
    TAbArchiveType result = atUnknown;
    // Only EReadError, from a short stream, is turned into atUnknown here.
    try {
        stream.SetPosition(0);
        TAbGzipItem header;
        if (ReadGzipHeader(header, stream)) {
            result = atGzip;
            // A tar inside shows in the first 512 bytes of the data.
            TMemoryStream sample;
            // Inflation is stopped after 512 bytes of output, which is enough for one tar header
            // block.
            sample.SetSize(1024);
            TAbDeflateHelper helper;
            helper.SetPartialSize(512);
            Inflate(&stream, &sample, &helper);
            sample.SetPosition(0);
            if (VerifyTarSample(sample) == atTar)
                result = atGzippedTar;
        }
    } catch (const EReadError&) {
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}
