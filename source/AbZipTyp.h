// The zip format: its on-disk records, the zip item with its name decoding,
// and the zip archive that finds and reads the central directory.
#pragma once

#include "AbArcTyp.h"
#include "AbBytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Signatures, as little-endian 32-bit values.
constexpr std::uint32_t Ab_ZipLocalFileHeaderSignature = 0x04034B50;
constexpr std::uint32_t Ab_ZipCentralDirectoryFileHeaderSignature = 0x02014B50;
constexpr std::uint32_t Ab_ZipEndCentralDirectorySignature = 0x06054B50;
constexpr std::uint32_t Ab_Zip64EndCentralDirectorySignature = 0x06064B50;
constexpr std::uint32_t Ab_Zip64EndCentralDirectoryLocatorSignature = 0x07064B50;
constexpr std::uint32_t Ab_ZipSpannedSetSignature = 0x08074B50;
constexpr std::uint32_t Ab_ZipDataDescriptorSignature = 0x08074B50;

// Extra-field identifiers.
constexpr std::uint16_t Ab_Zip64SubfieldID = 0x0001;
constexpr std::uint16_t Ab_InfoZipUnicodePathSubfieldID = 0x7075;
constexpr std::uint16_t Ab_NucxUnicodePathSubfieldID = 0x554E;
constexpr std::uint16_t Ab_NtfsTimesSubfieldID = 0x000A;
constexpr std::uint16_t Ab_ExtendedTimestampSubfieldID = 0x5455;

// Compression method numbers.
enum TAbZipCompressionMethod : std::uint16_t {
    zmStored = 0,
    zmShrunk = 1,
    zmReduced1 = 2,
    zmReduced2 = 3,
    zmReduced3 = 4,
    zmReduced4 = 5,
    zmImploded = 6,
    zmTokenized = 7,
    zmDeflated = 8,
    zmDeflate64 = 9,
    zmDCLImploded = 10,
    zmBzip2 = 12,
    zmLZMA = 14,
    zmIBMTerse = 18,
    zmLZ77 = 19,
    zmZstd = 93,
    zmXz = 95,
    zmJPEG = 96,
    zmWavPack = 97,
    zmPPMd = 98,
};

enum TAbZipSupportedMethod { smStored, smDeflated, smBestMethod };
enum TAbZipDeflationOption { doInvalid, doNormal, doMaximum, doFast, doSuperFast };
enum TAbZipDictionarySize { dsInvalid, ds4K, ds8K };

// Host systems the reader tells apart.
constexpr std::uint8_t Ab_HostMSDOS = 0;
constexpr std::uint8_t Ab_HostUnix = 3;

// --- Records ------------------------------------------------------------------------

// The common part of the local and the central record, raw values as stored.
class TAbZipFileHeader : public TObject {
public:
    std::uint32_t Signature() const { return FSignature; }
    bool IsValid() const { return FSignature == ValidSignature(); }
    std::uint16_t VersionNeededToExtract() const { return FVersionNeededToExtract; }
    void SetVersionNeededToExtract(std::uint16_t value) { FVersionNeededToExtract = value; }
    std::uint16_t GeneralPurposeBitFlag() const { return FGeneralPurposeBitFlag; }
    void SetGeneralPurposeBitFlag(std::uint16_t value) { FGeneralPurposeBitFlag = value; }
    std::uint16_t CompressionMethod() const { return FCompressionMethod; }
    void SetCompressionMethod(std::uint16_t value) { FCompressionMethod = value; }
    std::uint16_t LastModFileTime() const { return FLastModFileTime; }
    void SetLastModFileTime(std::uint16_t value) { FLastModFileTime = value; }
    std::uint16_t LastModFileDate() const { return FLastModFileDate; }
    void SetLastModFileDate(std::uint16_t value) { FLastModFileDate = value; }
    std::uint32_t CRC32() const { return FCRC32; }
    void SetCRC32(std::uint32_t value) { FCRC32 = value; }
    std::uint32_t CompressedSize() const { return FCompressedSize; }
    void SetCompressedSize(std::uint32_t value) { FCompressedSize = value; }
    std::uint32_t UncompressedSize() const { return FUncompressedSize; }
    void SetUncompressedSize(std::uint32_t value) { FUncompressedSize = value; }
    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& value) { FFileName = value; }
    TAbExtraField& ExtraField() { return FExtraField; }

    bool IsEncrypted() const { return (FGeneralPurposeBitFlag & 0x0001) != 0; }
    bool IsUTF8() const { return (FGeneralPurposeBitFlag & 0x0800) != 0; }
    bool HasDataDescriptor() const
    {
        return FCompressionMethod == zmDeflated && (FGeneralPurposeBitFlag & 0x0008) != 0;
    }
    TAbZipDeflationOption DeflationOption() const;
    TAbZipDictionarySize DictionarySize() const;
    std::uint8_t ShannonFanoTreeCount() const;
    double CompressionRatio() const;

protected:
    // The signature a record of this kind starts with.
    virtual std::uint32_t ValidSignature() const = 0;

    // Wide fields first and the narrow ones packed after them: every
    // loaded zip item holds its central record.
    std::string FFileName;
    TAbExtraField FExtraField;
    std::uint32_t FSignature = 0;
    std::uint32_t FCRC32 = 0;
    std::uint32_t FCompressedSize = 0;
    std::uint32_t FUncompressedSize = 0;
    std::uint16_t FVersionNeededToExtract = 0;
    std::uint16_t FGeneralPurposeBitFlag = 0;
    std::uint16_t FCompressionMethod = 0;
    std::uint16_t FLastModFileTime = 0;
    std::uint16_t FLastModFileDate = 0;
};

class TAbZipLocalFileHeader : public TAbZipFileHeader {
public:
    TAbZipLocalFileHeader() = default;
    // Reads one record at the stream's position; raises EAbZipInvalid after
    // reading when the signature is wrong.
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream);

protected:
    std::uint32_t ValidSignature() const override { return Ab_ZipLocalFileHeaderSignature; }
};

class TAbZipDirectoryFileHeader : public TAbZipFileHeader {
public:
    TAbZipDirectoryFileHeader() = default;
    // Only the extra field must arrive whole (EReadError otherwise); after
    // reading, a wrong signature raises EAbZipInvalid.
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream);

    std::uint16_t VersionMadeBy() const { return FVersionMadeBy; }
    void SetVersionMadeBy(std::uint16_t value) { FVersionMadeBy = value; }
    std::uint16_t DiskNumberStart() const { return FDiskNumberStart; }
    void SetDiskNumberStart(std::uint16_t value) { FDiskNumberStart = value; }
    std::uint16_t InternalFileAttributes() const { return FInternalFileAttributes; }
    void SetInternalFileAttributes(std::uint16_t value) { FInternalFileAttributes = value; }
    std::uint32_t ExternalFileAttributes() const { return FExternalFileAttributes; }
    void SetExternalFileAttributes(std::uint32_t value) { FExternalFileAttributes = value; }
    std::uint32_t RelativeOffset() const { return FRelativeOffset; }
    void SetRelativeOffset(std::uint32_t value) { FRelativeOffset = value; }
    const std::string& FileComment() const;
    void SetFileComment(const std::string& value);

protected:
    std::uint32_t ValidSignature() const override { return Ab_ZipCentralDirectoryFileHeaderSignature; }

private:
    std::uint16_t FVersionMadeBy = 0;
    std::uint16_t FDiskNumberStart = 0;
    std::uint16_t FInternalFileAttributes = 0;
    std::uint32_t FExternalFileAttributes = 0;
    std::uint32_t FRelativeOffset = 0;
    // Held only when there is one: few items carry a comment, and every
    // loaded item keeps its record.
    std::unique_ptr<std::string> FFileComment;
};

// The end-of-central-directory information, zip64 values merged in.
class TAbZipDirectoryFileFooter : public TObject {
public:
    void LoadFromStream(TStream& stream);
    void LoadZip64FromStream(TStream& stream);
    void SaveToStream(TStream& stream, std::int64_t zip64RecordPosition = -1);

    std::uint32_t DiskNumber() const { return FDiskNumber; }
    void SetDiskNumber(std::uint32_t value) { FDiskNumber = value; }
    std::uint32_t StartDiskNumber() const { return FStartDiskNumber; }
    void SetStartDiskNumber(std::uint32_t value) { FStartDiskNumber = value; }
    std::int64_t EntriesOnDisk() const { return FEntriesOnDisk; }
    void SetEntriesOnDisk(std::int64_t value) { FEntriesOnDisk = value; }
    std::int64_t TotalEntries() const { return FTotalEntries; }
    void SetTotalEntries(std::int64_t value) { FTotalEntries = value; }
    std::int64_t DirectorySize() const { return FDirectorySize; }
    void SetDirectorySize(std::int64_t value) { FDirectorySize = value; }
    std::int64_t DirectoryOffset() const { return FDirectoryOffset; }
    void SetDirectoryOffset(std::int64_t value) { FDirectoryOffset = value; }
    const std::string& ZipfileComment() const { return FZipfileComment; }
    void SetZipfileComment(const std::string& value) { FZipfileComment = value; }
    bool IsZip64() const;

private:
    std::uint32_t FDiskNumber = 0;
    std::uint32_t FStartDiskNumber = 0;
    std::int64_t FEntriesOnDisk = 0;
    std::int64_t FTotalEntries = 0;
    std::int64_t FDirectorySize = 0;
    std::int64_t FDirectoryOffset = 0;
    std::string FZipfileComment;
};

// Written after data whose sizes were unknown; never read.
class TAbZipDataDescriptor : public TObject {
public:
    void SaveToStream(TStream& stream);

    std::uint32_t FCRC32 = 0;
    std::int64_t FCompressedSize = 0;
    std::int64_t FUncompressedSize = 0;
};

// A self-extractor's stub starts with a Windows (MZ) or an ELF header.
inline bool AbIsExecutableStart(const std::uint8_t* first4)
{
    return (first4[0] == 'M' && first4[1] == 'Z') || AbGetLE32(first4) == 0x464C457F;
}

// Position of the end-of-central-directory record, or -1. When found, the
// stream is left at the record.
std::int64_t LocateDirectoryEnd(TStream& stream);

// Where a zip file's directory end lies, and how far the offsets the
// archive stores fall short of the real positions: data in front of the
// archive that its writer did not count (a stub joined on, padding, junk).
struct TAbZipLocation {
    std::int64_t DirectoryEnd = -1; // the end-of-central-directory record; -1: none
    std::int64_t OffsetDifference = 0;
};

// Searches the directory end and works out the offset difference: where
// the directory really ends (at the end record, or at the zip64 record)
// less where its offset and size say. The difference counts only when the
// stored offset holds no central record and the moved one does; spanned
// sets have none. The stream's position is left undefined.
TAbZipLocation LocateZipDirectory(TStream& stream);

// --- TAbZipItem -----------------------------------------------------------------------

class TAbZipItem : public TAbArchiveItem {
public:
    TAbZipItem();

    // Reads one central record at the stream's position and decodes it.
    void LoadFromStream(TStream& stream);

    // The decoded name; a name that decodes to its own bytes is held once,
    // in the record.
    std::string FileName() const override { return FNameIsRaw ? FItemInfo.FileName() : HeldFileName(); }
    // The name with every '/' turned into '\\', unless one was set.
    std::string DiskFileName() const override;
    std::uint32_t CRC32() const override { return FItemInfo.CRC32(); }
    std::uint32_t ExternalFileAttributes() const override { return FItemInfo.ExternalFileAttributes(); }
    bool IsDirectory() const override;
    bool IsEncrypted() const override { return FItemInfo.IsEncrypted(); }
    std::uint16_t LastModFileDate() const override { return FItemInfo.LastModFileDate(); }
    std::uint16_t LastModFileTime() const override { return FItemInfo.LastModFileTime(); }
    std::uint32_t NativeFileAttributes() const override;
    // The NTFS or extended-timestamp time when the record has one, else the
    // DOS stamp; a zero stamp (no time stored) is the Unix epoch.
    TDateTime LastModTimeAsDateTime() const override;

    void SetCompressedSize(std::int64_t value) override;
    void SetCRC32(std::uint32_t value) override { FItemInfo.SetCRC32(value); }
    void SetExternalFileAttributes(std::uint32_t value) override { FItemInfo.SetExternalFileAttributes(value); }
    void SetFileName(const std::string& value) override;
    void SetLastModFileDate(std::uint16_t value) override { FItemInfo.SetLastModFileDate(value); }
    void SetLastModFileTime(std::uint16_t value) override { FItemInfo.SetLastModFileTime(value); }
    void SetUncompressedSize(std::int64_t value) override;

    // The low byte of the record's method field.
    std::uint8_t CompressionMethod() const { return static_cast<std::uint8_t>(FItemInfo.CompressionMethod()); }
    double CompressionRatio() const { return FItemInfo.CompressionRatio(); }
    TAbZipDeflationOption DeflationOption() const { return FItemInfo.DeflationOption(); }
    TAbZipDictionarySize DictionarySize() const { return FItemInfo.DictionarySize(); }
    std::uint8_t ShannonFanoTreeCount() const { return FItemInfo.ShannonFanoTreeCount(); }
    std::uint32_t DiskNumberStart() const { return FDiskNumberStart; }
    void SetDiskNumberStart(std::uint32_t value);
    TAbExtraField& ExtraField() { return FItemInfo.ExtraField(); }
    // Made when first asked for: loaded items have none.
    TAbExtraField& LFHExtraField();
    const std::string& FileComment() const { return FItemInfo.FileComment(); }
    void SetFileComment(const std::string& value) { FItemInfo.SetFileComment(value); }
    std::uint16_t InternalFileAttributes() const { return FItemInfo.InternalFileAttributes(); }
    void SetInternalFileAttributes(std::uint16_t value) { FItemInfo.SetInternalFileAttributes(value); }
    std::uint16_t GeneralPurposeBitFlag() const { return FItemInfo.GeneralPurposeBitFlag(); }
    void SetGeneralPurposeBitFlag(std::uint16_t value) { FItemInfo.SetGeneralPurposeBitFlag(value); }
    const std::string& RawFileName() const { return FItemInfo.FileName(); }
    std::int64_t RelativeOffset() const { return FRelativeOffset; }
    void SetRelativeOffset(std::int64_t value);
    // Moves the local header's offset by the archive's offset difference;
    // the stored record keeps its value.
    void ShiftRelativeOffset(std::int64_t difference) { FRelativeOffset += difference; }
    std::uint16_t VersionMadeBy() const { return FItemInfo.VersionMadeBy(); }
    void SetVersionMadeBy(std::uint16_t value) { FItemInfo.SetVersionMadeBy(value); }
    std::uint16_t VersionNeededToExtract() const { return FItemInfo.VersionNeededToExtract(); }
    void SetVersionNeededToExtract(std::uint16_t value) { FItemInfo.SetVersionNeededToExtract(value); }
    std::uint8_t HostOS() const { return static_cast<std::uint8_t>(FItemInfo.VersionMadeBy() >> 8); }
    // The modification time of the central record's NTFS (0x000A) or
    // extended-timestamp (0x5455) field, in Unix seconds: exact, and not
    // bound to the DOS stamp's 1980 to 2107.
    // Read from the record's extra field when asked for, not held.
    bool HasUnixModTime() const;
    std::int64_t UnixModTime() const;

    const TAbZipDirectoryFileHeader& ItemInfo() const { return FItemInfo; }

private:
    std::string DecodeName();
    void ReadZip64Values();
    bool FindUnixModTime(std::int64_t& Seconds) const;
    void UpdateZip64ExtraField();

    // The narrow fields first, where they fill the end of the base item.
    // FFileName is left out: the record's raw name is the decoded one.
    bool FNameIsRaw = false;
    std::uint32_t FDiskNumberStart = 0;
    // Held in the item itself: one allocation per loaded item.
    TAbZipDirectoryFileHeader FItemInfo;
    std::unique_ptr<TAbExtraField> FLFHExtraField;
    std::int64_t FRelativeOffset = 0;
};

// --- TAbZipArchive ---------------------------------------------------------------------

class TAbZipArchive;

using TAbNeedPasswordEvent = std::function<void(TObject* Sender, std::string& NewPassword)>;
using TAbRequestDiskEvent = std::function<void(TObject* Sender, bool& Abort)>;
using TAbRequestNthDiskEvent = std::function<void(TObject* Sender, std::uint8_t DiskNumber, bool& Abort)>;
using TAbArchiveItemInsertEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, TStream& OutStream)>;
using TAbArchiveItemInsertFromStreamEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, TStream& OutStream, TStream& InStream)>;

class TAbZipArchive : public TAbArchive {
public:
    TAbZipArchive(const std::string& FileName, std::uint16_t Mode);
    TAbZipArchive(TStream& aStream, const std::string& aArchiveName);
    ~TAbZipArchive() override;

    std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) override;
    void ExtractItemToFile(int Index, const std::string& UseName) override;
    void ExtractItemToStream(int Index, TStream& aStream) override;
    void LoadItems() override;
    void SaveItems() override;
    void TestItem(int Index) override;
    bool SupportsEmptyFolders() const override { return true; }

    virtual void DoRequestLastDisk(bool& Abort);
    virtual void DoRequestNthDisk(std::uint8_t DiskNumber, bool& Abort);
    virtual void DoRequestBlankDisk(bool& Abort);
    void DoRequestImage(TObject* Sender, int ImageNumber, std::string& ImageName, bool& Abort);

    TAbZipItem* Items(int Index) const override { return static_cast<TAbZipItem*>(ItemList().Get(Index)); }

    TAbZipSupportedMethod CompressionMethodToUse() const { return FCompressionMethodToUse; }
    void SetCompressionMethodToUse(TAbZipSupportedMethod value) { FCompressionMethodToUse = value; }
    TAbZipDeflationOption DeflationOption() const { return FDeflationOption; }
    void SetDeflationOption(TAbZipDeflationOption value) { FDeflationOption = value; }
    const TAbZipDirectoryFileFooter& Info() const { return *FInfo; }
    bool IsExecutable() const { return FIsExecutable; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value) { FPassword = value; }
    std::uint8_t PasswordRetries() const { return FPasswordRetries; }
    void SetPasswordRetries(std::uint8_t value) { FPasswordRetries = value; }
    std::uint32_t StubSize() const { return FStubSize; }
    // Added to every offset the archive stores (see TAbZipLocation).
    std::int64_t OffsetDifference() const { return FOffsetDifference; }
    // What type detection found, so that loading does not search again.
    void SetDetectedLocation(const TAbZipLocation& value) { FDetectedLocation = value; }
    const std::string& ZipfileComment() const { return FInfo->ZipfileComment(); }
    void SetZipfileComment(const std::string& value);

    // The first position on the item's volume that its local header and
    // data may not reach: the next item's local header, or the directory;
    // INT64_MAX when neither follows. Shared: another directory record
    // names the same local header.
    std::int64_t DataLimit(const TAbZipItem& Item, bool& Shared) const;

    // Refuses extraction and testing with EAbZipOverlapped when loading
    // found items whose local headers or data reach into one another or
    // into the directory, unless AllowOverlap is set.
    void CheckLayout() override;
    bool AllowOverlap() const { return FAllowOverlap; }
    void SetAllowOverlap(bool value) { FAllowOverlap = value; }
    // Whether loading found such items.
    bool Overlapped() const { return FOverlapped; }

    const TAbArchiveItemExtractEvent& ExtractHelper() const { return FExtractHelper; }
    void SetExtractHelper(TAbArchiveItemExtractEvent value) { FExtractHelper = std::move(value); }
    const TAbArchiveItemExtractToStreamEvent& ExtractToStreamHelper() const { return FExtractToStreamHelper; }
    void SetExtractToStreamHelper(TAbArchiveItemExtractToStreamEvent value) { FExtractToStreamHelper = std::move(value); }
    const TAbArchiveItemTestEvent& TestHelper() const { return FTestHelper; }
    void SetTestHelper(TAbArchiveItemTestEvent value) { FTestHelper = std::move(value); }
    const TAbArchiveItemInsertEvent& InsertHelper() const { return FInsertHelper; }
    void SetInsertHelper(TAbArchiveItemInsertEvent value) { FInsertHelper = std::move(value); }
    const TAbArchiveItemInsertFromStreamEvent& InsertFromStreamHelper() const { return FInsertFromStreamHelper; }
    void SetInsertFromStreamHelper(TAbArchiveItemInsertFromStreamEvent value) { FInsertFromStreamHelper = std::move(value); }
    const TAbNeedPasswordEvent& OnNeedPassword() const { return FOnNeedPassword; }
    void SetOnNeedPassword(TAbNeedPasswordEvent value) { FOnNeedPassword = std::move(value); }
    const TAbRequestDiskEvent& OnRequestLastDisk() const { return FOnRequestLastDisk; }
    void SetOnRequestLastDisk(TAbRequestDiskEvent value) { FOnRequestLastDisk = std::move(value); }
    const TAbRequestNthDiskEvent& OnRequestNthDisk() const { return FOnRequestNthDisk; }
    void SetOnRequestNthDisk(TAbRequestNthDiskEvent value) { FOnRequestNthDisk = std::move(value); }
    const TAbRequestDiskEvent& OnRequestBlankDisk() const { return FOnRequestBlankDisk; }
    void SetOnRequestBlankDisk(TAbRequestDiskEvent value) { FOnRequestBlankDisk = std::move(value); }

private:
    void InitZipArchive();
    // Where the local headers start, in volume and offset order.
    struct TAbItemStart {
        std::uint32_t Volume;
        std::int64_t Offset;
    };
    static bool StartsBefore(const TAbItemStart& a, const TAbItemStart& b)
    {
        return a.Volume != b.Volume ? a.Volume < b.Volume : a.Offset < b.Offset;
    }
    TAbItemStart StartOf(std::uint32_t Index) const;
    // Orders item indexes by where their local headers start.
    struct TAbStartOrder {
        const TAbZipArchive* Archive;
        bool operator()(std::uint32_t a, std::uint32_t b) const { return StartsBefore(Archive->StartOf(a), Archive->StartOf(b)); }
        bool operator()(std::uint32_t a, const TAbItemStart& b) const { return StartsBefore(Archive->StartOf(a), b); }
        bool operator()(const TAbItemStart& a, std::uint32_t b) const { return StartsBefore(a, Archive->StartOf(b)); }
    };
    void SortStarts();
    // Where an item starting at Key must end: before the Next start on its
    // volume (none: no item follows) and before the directory.
    std::int64_t LimitBefore(const TAbItemStart& Key, const TAbItemStart* Next) const;
    // The item indexes in start order: the starts themselves are the items'.
    std::vector<std::uint32_t> FItemStarts;
    // Reads every local header once: its name and extra field and the data
    // after them must end before the next local header and the directory.
    void FindOverlaps(std::int64_t directorySize);
    bool FAllowOverlap = false;
    bool FOverlapped = false;

    TAbZipSupportedMethod FCompressionMethodToUse = smBestMethod;
    TAbZipDeflationOption FDeflationOption = doNormal;
    std::unique_ptr<TAbZipDirectoryFileFooter> FInfo;
    bool FIsExecutable = false;
    std::string FPassword;
    std::uint8_t FPasswordRetries = 3;
    std::uint32_t FStubSize = 0;
    std::int64_t FOffsetDifference = 0;
    TAbZipLocation FDetectedLocation;
    TAbArchiveItemExtractEvent FExtractHelper;
    TAbArchiveItemExtractToStreamEvent FExtractToStreamHelper;
    TAbArchiveItemTestEvent FTestHelper;
    TAbArchiveItemInsertEvent FInsertHelper;
    TAbArchiveItemInsertFromStreamEvent FInsertFromStreamHelper;
    TAbNeedPasswordEvent FOnNeedPassword;
    TAbRequestDiskEvent FOnRequestLastDisk;
    TAbRequestNthDiskEvent FOnRequestNthDisk;
    TAbRequestDiskEvent FOnRequestBlankDisk;
};
