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

TAbTarItemType TypeOf(char linkFlag)
{
    switch (linkFlag) {
    case '\0': case '0': case '1': case '2': case '5':
        return SUPPORTED_ITEM;
    case '3': case '4': case '6': case '7': case 'D': case 'M': case 'S': case 'V':
        return UNSUPPORTED_ITEM;
    default:
        return UNKNOWN_ITEM;
    }
}

// pax records: "<length> <keyword>=<value>\n", the length counting the
// whole record. Parsing stops at the first malformed one.
std::vector<std::pair<std::string, std::string>> ParsePaxRecords(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> records;
    while (!text.empty()) {
        std::size_t length = 0, digits = 0;
        while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9')
            length = length * 10 + static_cast<std::size_t>(text[digits++] - '0');
        if (digits == 0 || digits >= text.size() || text[digits] != ' ' || length <= digits + 1 ||
            length > text.size() || text[length - 1] != '\n')
            break;
        const std::string_view record = text.substr(digits + 1, length - digits - 2);
        const std::size_t equals = record.find('=');
        if (equals == std::string_view::npos || equals == 0)
            break;
        records.emplace_back(std::string(record.substr(0, equals)), std::string(record.substr(equals + 1)));
        text.remove_prefix(length);
    }
    return records;
}

// A decimal integer, optionally signed; false for anything else.
bool ParsePaxNumber(std::string_view text, std::int64_t& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.remove_prefix(1);
    if (text.empty() || text.size() > 18)
        return false;
    std::int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    value = negative ? -result : result;
    return true;
}

// Seconds with an optional decimal fraction ("-1.25"): whole seconds
// rounded down and the nanoseconds after them. False leaves both as they were.
bool ParsePaxTime(std::string_view text, std::int64_t& seconds, std::int32_t& nanoseconds)
{
    const std::size_t dot = text.find('.');
    std::int64_t whole = 0;
    if (!ParsePaxNumber(text.substr(0, dot), whole))
        return false;
    std::int32_t fraction = 0;
    if (dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        std::int32_t scale = 100000000;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (digits[i] < '0' || digits[i] > '9')
                return false;
            if (i < 9) {
                fraction += (digits[i] - '0') * scale;
                scale /= 10;
            }
        }
    }
    if (text[0] == '-' && fraction > 0) {
        whole -= 1;
        fraction = 1000000000 - fraction;
    }
    seconds = whole;
    nanoseconds = fraction;
    return true;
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
    TAbPaxRecords globals;
    ReadHeaders(Stream, globals, false);
}

bool TAbTarItem::ReadNextEntry(TStream& Stream, TAbPaxRecords& Globals)
{
    try {
        return ReadHeaders(Stream, Globals, true);
    } catch (const EReadError&) {
        // Headers cut off by the end of the stream: the archive ends there.
        return false;
    }
}

bool TAbTarItem::ReadHeaders(TStream& Stream, TAbPaxRecords& Globals, bool EndAllowed)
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
    // The entry's own records over the global ones.
    TAbPaxRecords records = Globals;
    TAbTarHeaderRec block;
    for (;;) {
        if (EndAllowed) {
            if (Stream.ReadUpTo(block.data(), block.size()) != block.size() || block[0] == 0)
                return false;
        } else {
            Stream.ReadBuffer(block.data(), block.size());
        }
        ++FBlocksRead;
        FHeadersPass = FHeadersPass && TarHeaderChecksumPasses(block.data());
        FTarHeaderList.push_back(block);
        const char flag = static_cast<char>(block[kLinkFlagOffset]);
        if (!IsMetaHeader(flag)) {
            FTarItem.ItemType = TypeOf(flag);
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
        // The payload fills the data blocks: a long name or link with its
        // NUL, or pax records. Only so much of it is kept.
        const std::int64_t size = DataSizeField(block.data());
        const std::int64_t dataBlocks = BlocksFor(size);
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
        FBlocksRead += static_cast<int>(std::min<std::int64_t>(dataBlocks, INT32_MAX - FBlocksRead));
        text.resize(static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(text.size()))));
        if (flag == 'K' || flag == 'L') {
            text.resize(std::min(text.size(), text.find('\0')));
            (flag == 'L' ? longName : longLink) = std::move(text);
            (flag == 'L' ? haveLongName : haveLongLink) = true;
        } else {
            // A global header's records hold from here on; an empty value
            // takes a keyword back to the header's own field.
            for (const auto& [keyword, value] : ParsePaxRecords(text)) {
                if (flag == 'g') {
                    if (value.empty())
                        Globals.erase(keyword);
                    else
                        Globals[keyword] = value;
                }
                if (value.empty())
                    records.erase(keyword);
                else
                    records[keyword] = value;
            }
        }
    }

    FTarItem.FileHeaderCount = FBlocksRead;
    FTarItem.ChkSumPass = FHeadersPass;
    FTarItem.ModTimeNanoseconds = 0;

    if (FTarItem.ItemType != UNKNOWN_ITEM) {
        DecodeHeader(longName, haveLongName, longLink, haveLongLink);
        ApplyPaxRecords(records);
        std::string diskName = FTarItem.Name;
        SlashesToBackslashes(diskName);
        SetDiskFileName(diskName);
    }
    FAction = aaNone;
    FTagged = false;
    return true;
}

void TAbTarItem::ApplyPaxRecords(const TAbPaxRecords& Records)
{
    // Values are UTF-8; numbers decimal, a time with an optional fraction.
    // A value that does not parse leaves the header's field in place.
    for (const auto& [keyword, value] : Records) {
        std::int64_t number = 0;
        if (keyword == "path")
            FTarItem.Name = DecodeStoredName(value);
        else if (keyword == "linkpath")
            FTarItem.LinkName = DecodeStoredName(value);
        else if (keyword == "uname")
            FTarItem.UsrName = DecodeStoredName(value);
        else if (keyword == "gname")
            FTarItem.GrpName = DecodeStoredName(value);
        else if (keyword == "size" && ParsePaxNumber(value, number) && number >= 0)
            FTarItem.Size = number;
        else if (keyword == "uid" && ParsePaxNumber(value, number) && number >= 0 && number <= UINT32_MAX)
            FTarItem.uid = static_cast<std::uint32_t>(number);
        else if (keyword == "gid" && ParsePaxNumber(value, number) && number >= 0 && number <= UINT32_MAX)
            FTarItem.gid = static_cast<std::uint32_t>(number);
        else if (keyword == "mtime")
            ParsePaxTime(value, FTarItem.ModTime, FTarItem.ModTimeNanoseconds);
    }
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
        // ustar (pax included) splits a long path at a '/' into prefix and name.
        if (magic.substr(0, 6) == std::string_view("ustar\0", 6) && !prefix.empty())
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
    return UnixSecondsToLocal(FTarItem.ModTime);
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
        // One pass forwards: each entry's headers, then over its data to
        // the next. Compressed tar data read in place are never re-read.
        TAbPaxRecords globals;
        FArchFormat = V7_FORMAT;
        FStream->SetPosition(0);
        for (bool first = true;; first = false) {
            auto item = std::make_unique<TAbTarItem>();
            const std::int64_t position = FStream->Position();
            item->SetStreamPosition(position);
            if (!item->ReadNextEntry(*FStream, globals))
                break;
            if (first)
                FArchFormat = UNKNOWN_FORMAT;
            if (item->ItemReadOnly())
                FArchReadOnly = true;
            // Only entries whose data the archive carries skip data: the size
            // field of a link or device entry does not count.
            const std::int64_t dataSize = CarriesData(item->LinkFlag()) ? item->UncompressedSize() : 0;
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
            // Past the end of the stream the next read finds nothing: the
            // archive ends there, as after a cut-off entry.
            FStream->Seek(RoundToTarBlock(dataSize), soCurrent);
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

std::int64_t TAbTarArchive::DataSizeOf(const TAbTarItem& Item)
{
    return CarriesData(Item.LinkFlag()) ? Item.UncompressedSize() : 0;
}

TAbTarItem& TAbTarArchive::TarItemAt(int Index) const
{
    return static_cast<TAbTarItem&>(*FItemList->Get(Index));
}

void TAbTarArchive::CheckExtractable(const TAbTarItem& Item) const
{
    if (Item.ItemType() == UNKNOWN_ITEM)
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
        TAbReplacementFile output(UseName, FExtractLimits);
        try {
            TAbItemProgressStream progress(output.Stream(), item.UncompressedSize(), FOnProgress);
            ExtractItemToStream(Index, progress);
            output.SetModTimeUnix(item.ModTime(), item.ModTimeNanoseconds());
            output.SetAttributes(item.NativeFileAttributes());
            output.Commit();
        } catch (const EAbUserAbort&) {
            FStatus = asInvalid;
            throw;
        }
        return;
    }
    // A read-only folder would refuse the entries that follow it: a folder
    // gets its time only.
    SetFileModTimeUnix(UseName, item.ModTime(), item.ModTimeNanoseconds());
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
