// Tar archives: the V7 layout, GNU long names and links, ustar with its name
// prefix, and pax extended headers (local and global).
#pragma once

#include "AbArcTyp.h"
#include "Classes.h"

#include <array>
#include <cstddef>
#include <map>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t AB_TAR_RECORDSIZE = 512;

// One 512-byte header block. Text fields are 8-bit, numbers octal text:
//   0 Name[100]  100 Mode[8]  108 uid[8]  116 gid[8]  124 Size[12]
//   136 ModTime[12]  148 ChkSum[8]  156 LinkFlag  157 LinkName[100]
//   257 Magic[8] ("ustar\0" "00", or "ustar  \0" for old GNU)
//   265 UsrName[32]  297 GrpName[32]  329 DevMajor[8]  337 DevMinor[8]
//   345 ustar: Prefix[155]; old GNU and star put other fields there.
using TAbTarHeaderRec = std::array<std::uint8_t, AB_TAR_RECORDSIZE>;

enum TAbTarHeaderFormat {
    UNKNOWN_FORMAT,
    V7_FORMAT,
    OLDGNU_FORMAT,
    GNU_FORMAT,
    USTAR_FORMAT,
    STAR_FORMAT,
    POSIX_FORMAT,
};
enum TAbTarItemType { SUPPORTED_ITEM, UNSUPPORTED_ITEM, UNKNOWN_ITEM };

// Value of an octal text field: leading spaces skipped, digits up to the
// first other character. Base-256 numbers are not recognised (0).
std::int64_t ParseOctal(std::string_view text);
// A size or time field: octal text, or a GNU base-256 number (first byte
// 0x80 for a positive value, 0xFF for a negative one).
std::int64_t ParseTarNumber(std::string_view field);
std::int64_t RoundToTarBlock(std::int64_t size);
// Whether the block's checksum field matches the sum of its bytes, the
// field itself counted as spaces.
bool TarHeaderChecksumPasses(const std::uint8_t* block);
// An 8-bit name as stored by tar or gzip, as UTF-8 text: taken as UTF-8 when
// it is well-formed UTF-8, else from the OEM code page when it looks like
// OEM text, else from the ANSI code page.
std::string DecodeStoredName(std::string_view raw);

// pax extended header records, keyword to value.
using TAbPaxRecords = std::map<std::string, std::string, std::less<>>;

// The decoded headers of one entry.
struct TAbTarItemRec {
    std::string Name;
    std::uint32_t Mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t Size = 0;
    std::int64_t ModTime = 0;
    // The fraction of a second of a pax mtime, 0 to 999,999,999.
    std::int32_t ModTimeNanoseconds = 0;
    bool ChkSumPass = false;
    char LinkFlag = '\0';
    TAbTarItemType ItemType = UNKNOWN_ITEM;
    std::string LinkName;
    std::string Magic;
    int Version = 0;
    std::string UsrName;
    std::string GrpName;
    std::uint32_t DevMajor = 0;
    std::uint32_t DevMinor = 0;
    std::int64_t AccessTime = 0;
    std::int64_t ChangeTime = 0;
    TAbTarHeaderFormat ArchiveFormat = UNKNOWN_FORMAT;
    std::int64_t StreamPosition = 0;
    bool Dirty = false;
    bool ItemReadOnly = false;
    int FileHeaderCount = 0;
};

class TAbTarItem : public TAbArchiveItem {
public:
    // How a kept block takes part in the entry.
    enum : std::uint8_t { htEntry = 0, htMeta = 1, htMetaData = 2, htUnknownEntry = 3 };

    TAbTarItem();

    // Reads the entry's header blocks at the stream's position (meta headers
    // and the data of long names and pax records included) and decodes
    // them, leaving the stream at the entry's data: reading only forwards.
    // A short stream raises EReadError.
    void ReadTarEntry(TStream& Stream);
    // The same while walking an archive: Globals holds the records of the
    // pax global headers met so far, which apply to every entry after them.
    // False, with nothing decoded, where a block that ends the archive (its
    // first byte zero) or the end of the stream stands instead of a header.
    bool ReadNextEntry(TStream& Stream, TAbPaxRecords& Globals);

    std::int64_t CompressedSize() const override { return FTarItem.Size; }
    std::int64_t UncompressedSize() const override { return FTarItem.Size; }
    std::uint32_t ExternalFileAttributes() const override { return FTarItem.Mode; }
    std::string FileName() const override { return FTarItem.Name; }
    bool IsDirectory() const override { return FTarItem.LinkFlag == '5'; }
    bool IsEncrypted() const override { return false; }
    std::uint16_t LastModFileDate() const override;
    std::uint16_t LastModFileTime() const override;
    std::uint32_t NativeFileAttributes() const override;
    TDateTime LastModTimeAsDateTime() const override;

    // Writing only; a read-only item keeps its values.
    void SetCompressedSize(std::int64_t Value) override;
    void SetUncompressedSize(std::int64_t Value) override;
    void SetExternalFileAttributes(std::uint32_t Value) override;
    void SetFileName(const std::string& Value) override;
    void SetIsEncrypted(bool) override {}
    void SetLastModFileDate(std::uint16_t Value) override;
    void SetLastModFileTime(std::uint16_t Value) override;
    void SetLastModTimeAsDateTime(TDateTime Value) override;

    // The entry's own (last) header block.
    const TAbTarHeaderRec& PTarHeader() const { return FTarHeaderList.back(); }
    const TAbTarItemRec& TarItem() const { return FTarItem; }
    bool ChkSumPass() const { return FTarItem.ChkSumPass; }
    TAbTarItemType ItemType() const { return FTarItem.ItemType; }
    char LinkFlag() const { return FTarItem.LinkFlag; }
    std::uint32_t DevMajor() const { return FTarItem.DevMajor; }
    std::uint32_t DevMinor() const { return FTarItem.DevMinor; }
    std::uint32_t GroupID() const { return FTarItem.gid; }
    const std::string& GroupName() const { return FTarItem.GrpName; }
    const std::string& LinkName() const { return FTarItem.LinkName; }
    std::uint32_t UserID() const { return FTarItem.uid; }
    const std::string& UserName() const { return FTarItem.UsrName; }
    std::int64_t ModTime() const { return FTarItem.ModTime; }
    std::int32_t ModTimeNanoseconds() const { return FTarItem.ModTimeNanoseconds; }
    int HeaderCount() const { return FTarItem.FileHeaderCount; }
    TAbTarHeaderFormat ArchiveFormat() const { return FTarItem.ArchiveFormat; }
    void SetArchiveFormat(TAbTarHeaderFormat Value) { FTarItem.ArchiveFormat = Value; }
    bool ItemReadOnly() const { return FTarItem.ItemReadOnly; }
    void SetItemReadOnly(bool Value) { FTarItem.ItemReadOnly = Value; }
    std::int64_t StreamPosition() const { return FTarItem.StreamPosition; }
    void SetStreamPosition(std::int64_t Value) { FTarItem.StreamPosition = Value; }
    // Header blocks read so far, and whether every header among them had a
    // correct checksum; still meaningful after ReadTarEntry ran short.
    int BlocksRead() const { return FBlocksRead; }
    bool HeadersPass() const { return FHeadersPass; }

protected:
    bool ReadHeaders(TStream& Stream, TAbPaxRecords& Globals, bool EndAllowed);
    void DecodeHeader(const std::string& LongName, bool HaveLongName, const std::string& LongLink,
                      bool HaveLongLink);
    void ApplyPaxRecords(const TAbPaxRecords& Records);

    std::vector<TAbTarHeaderRec> FTarHeaderList;
    std::vector<std::uint8_t> FTarHeaderTypeList;
    TAbTarItemRec FTarItem;

private:
    int FBlocksRead = 0;
    bool FHeadersPass = true;
};

// Walks the entries of a tar stream without decoding them.
class TAbTarStreamHelper : public TAbArchiveStreamHelper {
public:
    explicit TAbTarStreamHelper(TStream* AStream) : TAbArchiveStreamHelper(AStream) {}

    // Copies the current entry's data and moves back to its first header.
    void ExtractItemData(TStream& AStream) override;
    // Each leaves the stream at the found entry's first header block.
    bool FindFirstItem() override;
    bool FindNextItem() override;
    void ReadHeader() override {}
    void ReadTail() override {}
    // 1-based: SeekItem(1) is the first entry.
    bool SeekItem(int Index) override;
    void WriteArchiveHeader() override;
    void WriteArchiveItem(TStream& AStream) override;
    void WriteArchiveTail() override;
    int GetItemCount() override;

protected:
    bool FindItem();

    TAbTarHeaderRec FTarHeader{};
    std::int64_t FCurrItemSize = 0;
    std::int64_t FCurrItemPreHdrs = 0;
};

class TAbTarArchive : public TAbArchive {
public:
    TAbTarArchive(const std::string& FileName, std::uint16_t Mode);
    TAbTarArchive(TStream& aStream, const std::string& aArchiveName);

    std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) override;
    // Links and devices become ordinary files of the entry's size: a link
    // target is never followed or created.
    void ExtractItemToFile(int Index, const std::string& UseName) override;
    void ExtractItemToStream(int Index, TStream& aStream) override;
    void LoadItems() override;
    void SaveItems() override;
    // Checks the entry's header checksums and that its data lie within the
    // archive; the data themselves carry no check value.
    void TestItem(int Index) override;
    bool SupportsEmptyFolders() const override { return true; }

    TAbTarHeaderFormat ArchFormat() const { return FArchFormat; }
    bool ArchReadOnly() const { return FArchReadOnly; }

protected:
    // The archive progress while loading, after each entry: how far into
    // the tar data the stream stands.
    virtual std::uint8_t LoadProgress();
    // Loading failed inside an entry; EAbTarBadOp follows unless this
    // raises an error of its own.
    virtual void LoadFailed() {}
    // Copies Count bytes of item data from the stream's position;
    // EReadError when the stream ends first.
    virtual void CopyItemData(TStream& aStream, std::int64_t Count);
    TAbTarItem& TarItemAt(int Index) const;
    // The bytes of data that follow the entry's headers: the size field of a
    // link or device entry does not count.
    static std::int64_t DataSizeOf(const TAbTarItem& Item);
    // Refuses entries that cannot be extracted (EAbTarBadOp).
    void CheckExtractable(const TAbTarItem& Item) const;

    bool FArchReadOnly = false;
    TAbTarHeaderFormat FArchFormat = V7_FORMAT;
};

enum TAbArchiveType : int;

// The tar probe: reads one entry's header blocks at the stream's position
// with TAbTarItem::ReadTarEntry and answers atTar when all their checksums
// hold, also that of an entry of unknown type (otherwise any text would pass
// as tar). A short stream gives atUnknown; the position is restored.
TAbArchiveType VerifyTar(TStream& stream);
// The same for the first bytes of compressed tar data, which may end inside
// the first entry's headers: headers cut off by the end of the sample count
// as tar when every header block that is there passes.
TAbArchiveType VerifyTarSample(TStream& stream);
