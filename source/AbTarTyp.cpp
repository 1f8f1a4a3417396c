#include "AbTarTyp.h"

#include "AbBrowse.h"
#include "AbCharset.h"
#include "AbExcept.h"
#include "AbUtils.h"
#include "CodePages.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kNameWidth = 100;
constexpr std::size_t kModeOffset = 100;
constexpr std::size_t kUidOffset = 108;
constexpr std::size_t kGidOffset = 116;
constexpr std::size_t kIdWidth = 8;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeWidth = 12;
constexpr std::size_t kModTimeOffset = 136;
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumWidth = 8;
constexpr std::size_t kLinkFlagOffset = 156;
constexpr std::size_t kLinkNameOffset = 157;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kVersionOffset = 263;
constexpr std::size_t kUsrNameOffset = 265;
constexpr std::size_t kGrpNameOffset = 297;
constexpr std::size_t kOwnerNameWidth = 32;
constexpr std::size_t kDevMajorOffset = 329;
constexpr std::size_t kDevMinorOffset = 337;
constexpr std::size_t kPrefixOffset = 345;
constexpr std::size_t kPrefixWidth = 155;

constexpr std::int64_t kBlock = static_cast<std::int64_t>(AB_TAR_RECORDSIZE);
// Sizes beyond this are nonsense in any archive; keeping them below it lets
// block arithmetic on them never overflow.
constexpr std::int64_t kLargestNumber = std::int64_t{1} << 62;
// At most this much of a long name or link text is kept (64 KiB); the rest
// of an absurd one is skipped, not held in memory.
constexpr std::int64_t kMaxKeptMetaBlocks = 128;
// Meta headers (and the long-name blocks kept) in front of one entry: no
// real archive comes near this, and a chain of them must end somewhere.
constexpr std::size_t kMaxMetaBlocks = 1024;

// Meta headers carry their payload in the data blocks that follow.
bool IsMetaHeader(char linkFlag)
{
    return linkFlag == 'K' || linkFlag == 'L' || linkFlag == 'X' || linkFlag == 'g' || linkFlag == 'x';
}

std::string_view Field(const std::uint8_t* block, std::size_t offset, std::size_t width)
{
    return {reinterpret_cast<const char*>(block) + offset, width};
}

// A text field: up to its first NUL, or all of it.
std::string_view TextField(const std::uint8_t* block, std::size_t offset, std::size_t width)
{
    const std::string_view field = Field(block, offset, width);
    return field.substr(0, field.find('\0'));
}

std::int64_t BlocksFor(std::int64_t size)
{
    return size <= 0 ? 0 : RoundToTarBlock(size) / kBlock;
}

std::int64_t DataSizeField(const std::uint8_t* block)
{
    return std::max<std::int64_t>(0, ParseTarNumber(Field(block, kSizeOffset, kSizeWidth)));
}

// Whether the byte before `end` is there. Asks no stream for its size,
// which a decompressing one only knows at its end.
bool ReachesTo(TStream& stream, std::int64_t end)
{
    std::uint8_t last;
    stream.SetPosition(end - 1);
    return stream.Read(&last, 1) == 1;
}

// Moves over blocks that must be there: a claim beyond the end of the
// stream is a short read.
void SkipBlocks(TStream& stream, std::int64_t count)
{
    if (count <= 0)
        return;
    const std::int64_t target = stream.Position() + count * kBlock;
    if (!ReachesTo(stream, target))
        throw EReadError();
}

// Entry types whose data blocks follow their header. Links, devices,
// FIFOs and directories have none.
bool CarriesData(char linkFlag)
{
    switch (linkFlag) {
    case '\0': case '0': case '7': case 'D': case 'M': case 'S': case 'V': return true;
    default: return false;
    }
}

TAbTarItemType TypeOf(char linkFlag, bool readOnly)
{
    switch (linkFlag) {
    case '\0': case '0': case '1': case '2': case '5':
        return readOnly ? UNSUPPORTED_ITEM : SUPPORTED_ITEM;
    case '3': case '4': case '6': case '7': case 'D': case 'M': case 'S': case 'V':
        return UNSUPPORTED_ITEM;
    default:
        return UNKNOWN_ITEM;
    }
}

// Characters of UTF-8 text.
std::size_t CharacterCount(const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TAbArchiveType CheckEntryHeaders(TStream& stream, bool acceptCutEntry)
{
    const std::int64_t start = stream.Position();
    TAbTarItem scratch;
    TAbArchiveType result;
    try {
        scratch.ReadTarEntry(stream);
        result = scratch.ChkSumPass() ? atTar : atUnknown;
    } catch (const EReadError&) {
        result = acceptCutEntry && scratch.BlocksRead() > 0 && scratch.HeadersPass() ? atTar : atUnknown;
    } catch (const EAbTarBadOp&) {
        // An endless chain of meta headers is no archive to open.
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}

} // namespace

// --- Fields ------------------------------------------------------------------------

std::int64_t ParseOctal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i)
        value = value * 8 + static_cast<std::uint64_t>(text[i] - '0');
    return static_cast<std::int64_t>(value);
}

std::int64_t ParseTarNumber(std::string_view field)
{
    if (field.empty() || (static_cast<unsigned char>(field[0]) & 0x80) == 0)
        return ParseOctal(field);
    // Base-256, big-endian two's complement: bit 6 of the first byte is
    // the sign, bit 7 only marks the form.
    const auto first = static_cast<unsigned char>(field[0]);
    std::int64_t value = static_cast<std::int64_t>(first & 0x3F) - static_cast<std::int64_t>(first & 0x40);
    for (std::size_t i = 1; i < field.size(); ++i) {
        if (value >= kLargestNumber / 256)
            return kLargestNumber;
        if (value <= -kLargestNumber / 256)
            return -kLargestNumber;
        value = value * 256 + static_cast<unsigned char>(field[i]);
    }
    return value;
}

std::int64_t RoundToTarBlock(std::int64_t size)
{
    return (size + kBlock - 1) / kBlock * kBlock;
}

bool TarHeaderChecksumPasses(const std::uint8_t* block)
{
    const std::int64_t stored = ParseOctal(Field(block, kChecksumOffset, kChecksumWidth));
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < AB_TAR_RECORDSIZE; ++i)
        sum += (i >= kChecksumOffset && i < kChecksumOffset + kChecksumWidth) ? ' ' : block[i];
    return sum == stored;
}

std::string DecodeStoredName(std::string_view raw)
{
    switch (DetectCharSet(raw)) {
    case csASCII: return std::string(raw);
    case csUTF8: return Utf8Sanitize(raw);
    case csANSI: break;
    }
    const TCodePagePair pages = SystemCodePages();
    return CodePageToUtf8(raw, LooksLikeOEM(raw, pages.Oem) ? pages.Oem : pages.Ansi);
}

// --- TAbTarItem ----------------------------------------------------------------------

TAbTarItem::TAbTarItem() = default;

void TAbTarItem::ReadTarEntry(TStream& Stream)
{
    FTarHeaderList.clear();
    FTarHeaderTypeList.clear();
    FTarItem.ItemType = UNKNOWN_ITEM;
    FTarItem.ArchiveFormat = UNKNOWN_FORMAT;
    FTarItem.ItemReadOnly = false;
    FBlocksRead = 0;
    FHeadersPass = true;

    std::string longName, longLink;
    bool haveLongName = false, haveLongLink = false;
    TAbTarHeaderRec block;
    for (;;) {
        Stream.ReadBuffer(block.data(), block.size());
        ++FBlocksRead;
        FHeadersPass = FHeadersPass && TarHeaderChecksumPasses(block.data());
        FTarHeaderList.push_back(block);
        const char flag = static_cast<char>(block[kLinkFlagOffset]);
        if (!IsMetaHeader(flag)) {
            FTarItem.ItemType = TypeOf(flag, FTarItem.ItemReadOnly);
            FTarHeaderTypeList.push_back(FTarItem.ItemType == UNKNOWN_ITEM ? htUnknownEntry : htEntry);
            break;
        }
        FTarHeaderTypeList.push_back(htMeta);
        if (FTarHeaderList.size() > kMaxMetaBlocks)
            throw EAbTarBadOp();

        if (flag == 'X' || flag == 'g' || flag == 'x') {
            FTarItem.ItemReadOnly = true;
            if (flag != 'X' && Field(block.data(), kMagicOffset, 6) == std::string_view("ustar\0", 6))
                FTarItem.ArchiveFormat = POSIX_FORMAT;
        } else {
            FTarItem.ArchiveFormat = OLDGNU_FORMAT;
        }
        const std::int64_t size = DataSizeField(block.data());
        const std::int64_t dataBlocks = BlocksFor(size);
        if (flag == 'K' || flag == 'L') {
            // The text and its NUL fill the data blocks: Size counts both.
            std::string text;
            const std::int64_t kept = std::min(dataBlocks, kMaxKeptMetaBlocks);
            if (FTarHeaderList.size() + static_cast<std::size_t>(kept) > kMaxMetaBlocks)
                throw EAbTarBadOp();
            for (std::int64_t i = 0; i < kept; ++i) {
                Stream.ReadBuffer(block.data(), block.size());
                FTarHeaderList.push_back(block);
                FTarHeaderTypeList.push_back(htMetaData);
                text.append(reinterpret_cast<const char*>(block.data()), block.size());
            }
            SkipBlocks(Stream, dataBlocks - kept);
            text.resize(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(size - 1, 0),
                                                                         static_cast<std::int64_t>(text.size()))));
            text.resize(std::min(text.size(), text.find('\0')));
            (flag == 'L' ? longName : longLink) = std::move(text);
            (flag == 'L' ? haveLongName : haveLongLink) = true;
        } else {
            // Extended headers are skipped without being parsed.
            SkipBlocks(Stream, dataBlocks);
        }
        FBlocksRead += static_cast<int>(std::min<std::int64_t>(dataBlocks, INT32_MAX - FBlocksRead));
    }

    FTarItem.FileHeaderCount = FBlocksRead;
    FTarItem.ChkSumPass = FHeadersPass;
    Stream.Seek(-static_cast<std::int64_t>(FBlocksRead) * kBlock, soCurrent);

    if (FTarItem.ItemType != UNKNOWN_ITEM) {
        DecodeHeader(longName, haveLongName, longLink, haveLongLink);
        FDiskFileName = FTarItem.Name;
        SlashesToBackslashes(FDiskFileName);
    }
    FAction = aaNone;
    FTagged = false;
}

void TAbTarItem::DecodeHeader(const std::string& LongName, bool HaveLongName, const std::string& LongLink,
                              bool HaveLongLink)
{
    const std::uint8_t* header = FTarHeaderList.back().data();
    const std::string_view magic = Field(header, kMagicOffset, 8);
    if (FTarItem.ArchiveFormat == UNKNOWN_FORMAT) {
        if (magic.substr(0, 6) == std::string_view("ustar\0", 6))
            FTarItem.ArchiveFormat = USTAR_FORMAT;
        else if (magic == std::string_view("ustar  \0", 8))
            FTarItem.ArchiveFormat = OLDGNU_FORMAT;
        else
            FTarItem.ArchiveFormat = V7_FORMAT;
    }
    FTarItem.Mode = static_cast<std::uint32_t>(ParseOctal(Field(header, kModeOffset, kIdWidth)));
    FTarItem.uid = static_cast<std::uint32_t>(ParseOctal(Field(header, kUidOffset, kIdWidth)));
    FTarItem.gid = static_cast<std::uint32_t>(ParseOctal(Field(header, kGidOffset, kIdWidth)));
    FTarItem.Size = DataSizeField(header);
    FTarItem.ModTime = ParseTarNumber(Field(header, kModTimeOffset, kSizeWidth));
    FTarItem.Version = static_cast<int>(ParseOctal(Field(header, kVersionOffset, 2)));
    FTarItem.DevMajor = static_cast<std::uint32_t>(ParseOctal(Field(header, kDevMajorOffset, kIdWidth)));
    FTarItem.DevMinor = static_cast<std::uint32_t>(ParseOctal(Field(header, kDevMinorOffset, kIdWidth)));
    FTarItem.LinkFlag = static_cast<char>(header[kLinkFlagOffset]);
    FTarItem.Magic = std::string(magic.substr(0, 6));
    FTarItem.UsrName = DecodeStoredName(TextField(header, kUsrNameOffset, kOwnerNameWidth));
    FTarItem.GrpName = DecodeStoredName(TextField(header, kGrpNameOffset, kOwnerNameWidth));

    FTarItem.LinkName = DecodeStoredName(HaveLongLink ? std::string_view(LongLink)
                                                      : TextField(header, kLinkNameOffset, kNameWidth));
    std::string name;
    if (HaveLongName) {
        name = LongName;
    } else {
        const std::string_view field = TextField(header, kNameOffset, kNameWidth);
        const std::string_view prefix = TextField(header, kPrefixOffset, kPrefixWidth);
        // ustar splits a long path at a '/' into prefix and name.
        if (FTarItem.ArchiveFormat == USTAR_FORMAT && !prefix.empty())
            name = std::string(prefix) + "/" + std::string(field);
        else
            name = std::string(field);
    }
    FTarItem.Name = DecodeStoredName(name);
}

std::uint16_t TAbTarItem::LastModFileDate() const
{
    return static_cast<std::uint16_t>(DateTimeToDosStamp(LastModTimeAsDateTime()) >> 16);
}

std::uint16_t TAbTarItem::LastModFileTime() const
{
    return static_cast<std::uint16_t>(DateTimeToDosStamp(LastModTimeAsDateTime()) & 0xFFFF);
}

std::uint32_t TAbTarItem::NativeFileAttributes() const
{
    return UnixModeToDosAttributes(FTarItem.Mode);
}

TDateTime TAbTarItem::LastModTimeAsDateTime() const
{
    return UnixSecondsToLocal(static_cast<std::int32_t>(static_cast<std::uint32_t>(FTarItem.ModTime)));
}

void TAbTarItem::SetCompressedSize(std::int64_t Value)
{
    if (!FTarItem.ItemReadOnly)
        FTarItem.Size = Value;
}

void TAbTarItem::SetUncompressedSize(std::int64_t Value)
{
    SetCompressedSize(Value);
}

void TAbTarItem::SetExternalFileAttributes(std::uint32_t Value)
{
    if (!FTarItem.ItemReadOnly)
        FTarItem.Mode = Value;
}

void TAbTarItem::SetFileName(const std::string& Value)
{
    if (!FTarItem.ItemReadOnly)
        FTarItem.Name = Value;
}

void TAbTarItem::SetLastModFileDate(std::uint16_t Value)
{
    SetLastModTimeAsDateTime(DosStampToDateTime(Value, LastModFileTime()));
}

void TAbTarItem::SetLastModFileTime(std::uint16_t Value)
{
    SetLastModTimeAsDateTime(DosStampToDateTime(LastModFileDate(), Value));
}

void TAbTarItem::SetLastModTimeAsDateTime(TDateTime Value)
{
    if (!FTarItem.ItemReadOnly)
        FTarItem.ModTime = LocalToUnixSeconds(Value);
}

// --- TAbTarStreamHelper -----------------------------------------------------------------

bool TAbTarStreamHelper::FindItem()
{
    FCurrItemSize = 0;
    FCurrItemPreHdrs = 0;
    std::size_t metaHeaders = 0;
    // Two zero blocks (an empty name) or the end of the stream end the archive.
    while (FStream->ReadUpTo(FTarHeader.data(), FTarHeader.size()) == FTarHeader.size() && FTarHeader[0] != 0) {
        const char flag = static_cast<char>(FTarHeader[kLinkFlagOffset]);
        if (IsMetaHeader(flag)) {
            if (++metaHeaders > kMaxMetaBlocks)
                throw EAbTarBadOp();
            const std::int64_t dataBlocks = BlocksFor(DataSizeField(FTarHeader.data()));
            FStream->Seek(dataBlocks * kBlock, soCurrent);
            FCurrItemPreHdrs += dataBlocks + 1;
            continue;
        }
        FCurrItemSize = CarriesData(flag) ? DataSizeField(FTarHeader.data()) : 0;
        ++FCurrItemPreHdrs;
        FStream->Seek(-FCurrItemPreHdrs * kBlock, soCurrent);
        return true;
    }
    return false;
}

bool TAbTarStreamHelper::FindFirstItem()
{
    FStream->SetPosition(0);
    return FindItem();
}

bool TAbTarStreamHelper::FindNextItem()
{
    FStream->Seek(RoundToTarBlock(FCurrItemSize) + FCurrItemPreHdrs * kBlock, soCurrent);
    return FindItem();
}

bool TAbTarStreamHelper::SeekItem(int Index)
{
    bool found = FindFirstItem();
    for (int i = 1; found && i < Index; ++i)
        found = FindNextItem();
    return found;
}

int TAbTarStreamHelper::GetItemCount()
{
    int count = 0;
    for (bool found = FindFirstItem(); found; found = FindNextItem())
        ++count;
    return count;
}

void TAbTarStreamHelper::ExtractItemData(TStream& AStream)
{
    if (FCurrItemSize <= 0)
        return;
    FStream->Seek(FCurrItemPreHdrs * kBlock, soCurrent);
    AStream.CopyFrom(*FStream, FCurrItemSize);
    FStream->Seek(-(FCurrItemPreHdrs * kBlock + FCurrItemSize), soCurrent);
}

void TAbTarStreamHelper::WriteArchiveHeader()
{
    throw EAbTarBadOp();
}

void TAbTarStreamHelper::WriteArchiveItem(TStream&)
{
    throw EAbTarBadOp();
}

void TAbTarStreamHelper::WriteArchiveTail()
{
    throw EAbTarBadOp();
}

// --- TAbTarArchive -------------------------------------------------------------------------

TAbTarArchive::TAbTarArchive(const std::string& FileName, std::uint16_t Mode) : TAbArchive(FileName, Mode) {}

TAbTarArchive::TAbTarArchive(TStream& aStream, const std::string& aArchiveName) : TAbArchive(aStream, aArchiveName) {}

std::unique_ptr<TAbArchiveItem> TAbTarArchive::CreateItem(const std::string& FileName)
{
    auto item = std::make_unique<TAbTarItem>();
    item->SetFileName(MakeStoredName(FileName));
    item->SetDiskFileName(FileName);
    item->SetAction(aaAdd);
    return item;
}

void TAbTarArchive::SaveItems()
{
    // Writing archives is not part of this program; an archive without
    // items, the only one Save reaches, has nothing to write.
    if (Count() == 0)
        return;
    throw EAbTarBadOp();
}

void TAbTarArchive::LoadItems()
{
    try {
        TAbTarStreamHelper helper(FStream);
        // An empty stream has no first entry; each entry found lies
        // before the end of the stream.
        bool found = helper.FindFirstItem();
        FArchFormat = found ? UNKNOWN_FORMAT : V7_FORMAT;
        while (found) {
            auto item = std::make_unique<TAbTarItem>();
            item->SetStreamPosition(FStream->Position());
            item->ReadTarEntry(*FStream);
            if (item->ItemReadOnly())
                FArchReadOnly = true;
            if (item->ItemType() != UNKNOWN_ITEM) {
                FArchFormat = std::max(FArchFormat, item->ArchiveFormat());
                item->SetAction(aaNone);
                FItemList->Add(std::move(item));
            } else if (FOnConfirmProcessItem) {
                // Told about, never listed; the answer does not matter.
                bool confirm = true;
                FOnConfirmProcessItem(this, item.get(), ptFoundUnhandled, confirm);
            }
            bool abort = false;
            DoArchiveProgress(LoadProgress(), abort);
            if (abort) {
                FStatus = asInvalid;
                throw EAbUserAbort();
            }
            found = helper.FindNextItem();
        }
    } catch (const std::exception&) {
        // Whatever went wrong inside one entry, the archive is unusable.
        LoadFailed();
        throw EAbTarBadOp();
    }
    for (TAbArchiveItem* item : *FItemList) {
        auto* tarItem = static_cast<TAbTarItem*>(item);
        tarItem->SetArchiveFormat(FArchFormat);
        tarItem->SetItemReadOnly(FArchReadOnly);
    }
    bool ignored = false;
    DoArchiveProgress(100, ignored);
    FIsDirty = false;
}

std::uint8_t TAbTarArchive::LoadProgress()
{
    const std::int64_t size = FStream->Size();
    return size > 0 ? static_cast<std::uint8_t>(FStream->Position() * 100 / size) : 100;
}

TAbTarItem& TAbTarArchive::TarItemAt(int Index) const
{
    return static_cast<TAbTarItem&>(*FItemList->Get(Index));
}

void TAbTarArchive::CheckExtractable(const TAbTarItem& Item) const
{
    if (Item.ItemType() == UNKNOWN_ITEM)
        throw EAbTarBadOp();
    // Such a name may have been cut to its field (the full one sits in an
    // extended header, which is not read).
    if (Item.ItemType() == UNSUPPORTED_ITEM &&
        (CharacterCount(Item.FileName()) >= kNameWidth || CharacterCount(Item.LinkName()) >= kNameWidth))
        throw EAbTarBadOp();
}

void TAbTarArchive::ExtractItemToStream(int Index, TStream& aStream)
{
    const TAbTarItem& item = TarItemAt(Index);
    CheckExtractable(item);
    // Only entries whose data the archive skips have data: the size field
    // of a link or device entry does not count.
    const std::int64_t size = CarriesData(item.LinkFlag()) ? item.UncompressedSize() : 0;
    FStream->SetPosition(item.StreamPosition() + static_cast<std::int64_t>(item.HeaderCount()) * kBlock);
    if (size > 0)
        CopyItemData(aStream, size);
}

void TAbTarArchive::CopyItemData(TStream& aStream, std::int64_t Count)
{
    aStream.CopyFrom(*FStream, Count);
}

void TAbTarArchive::ExtractItemToFile(int Index, const std::string& UseName)
{
    const TAbTarItem& item = TarItemAt(Index);
    CheckExtractable(item);
    if (item.IsDirectory()) {
        ForceDirectoryChain(UseName);
    } else {
        // The new content replaces the old file only once it is complete.
        TAbReplacementFile output(UseName);
        try {
            TAbItemProgressStream progress(output.Stream(), item.UncompressedSize(), FOnProgress);
            ExtractItemToStream(Index, progress);
            output.Commit();
        } catch (const EAbUserAbort&) {
            FStatus = asInvalid;
            throw;
        }
    }
    SetFileModTime(UseName, item.LastModTimeAsDateTime());
    // A read-only folder would refuse the entries that follow it.
    if (!item.IsDirectory())
        SetFileAttributesByName(UseName, item.NativeFileAttributes());
}

void TAbTarArchive::TestItem(int Index)
{
    const TAbTarItem& item = TarItemAt(Index);
    FStream->SetPosition(item.StreamPosition());
    if (VerifyTar(*FStream) != atTar)
        throw EAbTarInvalid();
    // The headers were there; so must be the last data byte.
    const std::int64_t dataSize = CarriesData(item.LinkFlag()) ? item.UncompressedSize() : 0;
    const std::int64_t dataEnd = item.StreamPosition() + static_cast<std::int64_t>(item.HeaderCount()) * kBlock + dataSize;
    if (dataSize > 0 && !ReachesTo(*FStream, dataEnd))
        throw EAbTarInvalid();
}

// --- Probes ------------------------------------------------------------------------------

TAbArchiveType VerifyTar(TStream& stream)
{
    return CheckEntryHeaders(stream, false);
}

TAbArchiveType VerifyTarSample(TStream& stream)
{
    return CheckEntryHeaders(stream, true);
}
