// Gzip files (RFC 1952) as archives of one item, the compressed member, or,
// for a gzipped tar with TarAutoHandle set, of the tar entries inside.
#pragma once

#include "AbArcTyp.h"
#include "AbCmpTar.h"
#include "Classes.h"

#include <cstdint>
#include <memory>
#include <string>

// The 10-byte fixed member header; multi-byte fields little-endian.
struct TAbGzHeader {
    std::uint8_t ID1 = 31;
    std::uint8_t ID2 = 139;
    std::uint8_t CompMethod = 8;
    std::uint8_t Flags = 0;
    std::uint32_t ModTime = 0;
    std::uint8_t XtraFlags = 2;
    std::uint8_t OS = 0;
};

// Bits of TAbGzHeader::Flags.
enum : std::uint8_t {
    AB_GZ_FLAG_FTEXT = 0x01,
    AB_GZ_FLAG_FHCRC = 0x02,
    AB_GZ_FLAG_FEXTRA = 0x04,
    AB_GZ_FLAG_FNAME = 0x08,
    AB_GZ_FLAG_FCOMMENT = 0x10,
    AB_GZ_FLAG_ENCRYPTED = 0x20,
};

// The 8-byte member trailer.
struct TAbGzTailRec {
    std::uint32_t CRC32 = 0;
    // The uncompressed size modulo 2^32.
    std::uint32_t ISize = 0;
};

enum TAbGzFileSystem {
    osFat,
    osAmiga,
    osVMS,
    osUnix,
    osVM_CMS,
    osAtariTOS,
    osHPFS,
    osMacintosh,
    osZSystem,
    osCP_M,
    osTOPS20,
    osNTFS,
    osQDOS,
    osAcornRISCOS,
    osVFAT,
    osMVS,
    osBeOS,
    osTandem,
    osTHEOS,
    osUnknown,
    osUndefined,
};

class TAbGzipItem;

// The sub-fields of the header's extra field; the header's FEXTRA flag
// follows whether it holds any bytes.
class TAbGzipExtraField : public TAbExtraField {
public:
    explicit TAbGzipExtraField(TAbGzipItem& aItem) : FItem(aItem) {}

protected:
    void NotifyChanged() override;

private:
    TAbGzipItem& FItem;
};

class TAbGzipItem : public TAbArchiveItem {
public:
    TAbGzipItem();

    std::uint32_t ExternalFileAttributes() const override { return 0; }
    bool IsEncrypted() const override { return (FGZHeader.Flags & AB_GZ_FLAG_ENCRYPTED) != 0; }
    std::uint16_t LastModFileDate() const override;
    std::uint16_t LastModFileTime() const override;
    TDateTime LastModTimeAsDateTime() const override;

    void SetExternalFileAttributes(std::uint32_t) override {}
    void SetFileName(const std::string& Value) override;
    void SetIsEncrypted(bool) override {}
    void SetLastModFileDate(std::uint16_t Value) override;
    void SetLastModFileTime(std::uint16_t Value) override;
    void SetLastModTimeAsDateTime(TDateTime Value) override;

    std::uint8_t CompressionMethod() const { return FGZHeader.CompMethod; }
    std::uint8_t ExtraFlags() const { return FGZHeader.XtraFlags; }
    std::uint8_t Flags() const { return FGZHeader.Flags; }
    void SetFlags(std::uint8_t Value) { FGZHeader.Flags = Value; }
    const std::string& FileComment() const { return FFileComment; }
    TAbGzFileSystem FileSystem() const;
    TAbGzipExtraField& ExtraField() { return FExtraField; }
    bool HasExtraField() const { return (FGZHeader.Flags & AB_GZ_FLAG_FEXTRA) != 0; }
    bool HasFileName() const { return (FGZHeader.Flags & AB_GZ_FLAG_FNAME) != 0; }
    bool HasFileComment() const { return (FGZHeader.Flags & AB_GZ_FLAG_FCOMMENT) != 0; }
    bool IsText() const { return (FGZHeader.Flags & AB_GZ_FLAG_FTEXT) != 0; }
    const TAbGzHeader& GZHeader() const { return FGZHeader; }
    const std::string& RawFileName() const { return FRawFileName; }

private:
    friend bool ReadGzipHeader(TAbGzipItem& Item, TStream& Stream);

    TAbGzHeader FGZHeader;
    TAbGzipExtraField FExtraField;
    std::string FFileComment;
    std::string FRawFileName;
};

// Reads a member header at the stream's position into Item, leaving the
// stream at the first byte of the deflate data. False when the 10 fixed
// bytes are not those of a deflate member (nothing more is read then). A
// short stream raises EReadError.
bool ReadGzipHeader(TAbGzipItem& Item, TStream& Stream);

class TAbGzipStreamHelper : public TAbArchiveStreamHelper {
public:
    explicit TAbGzipStreamHelper(TStream* AStream);

    // Inflates the member into AStream (only counting into a bit bucket).
    // Every member that follows is inflated too, as gzip does with
    // concatenated files, and each is checked against its trailer:
    // EAbGzipBadCRC or EAbGzipBadFileSize on a mismatch, EReadError when
    // the trailer is cut off. The own item receives the last member's CRC-32
    // and the total size.
    void ExtractItemData(TStream& AStream) override;
    // Whether offset 0 holds a deflate member header; back to 0 in any case.
    bool FindFirstItem() override;
    bool FindNextItem() override { return false; }
    void ReadHeader() override;
    // Reads the trailer at the stream's position; a cut one leaves FTail with
    // what could be read. Returns the bytes read.
    void ReadTail() override { ReadTailBytes(); }
    std::size_t ReadTailBytes();
    bool SeekItem(int Index) override;
    // Reads the header from offset 0, leaving the stream at the deflate data.
    void SeekToItemData();
    void WriteArchiveHeader() override;
    void WriteArchiveItem(TStream& AStream) override;
    void WriteArchiveTail() override;
    int GetItemCount() override { return 1; }

    TAbGzipItem& Item() { return *FItem; }
    const TAbGzTailRec& Tail() const { return FTail; }

private:
    // Inflates one member from the stream's position and checks its trailer.
    void InflateMember(TStream& AStream, std::int64_t& Total);
    bool AnotherMemberFollows();

    std::unique_ptr<TAbGzipItem> FItem;
    TAbGzTailRec FTail;
};

class TAbGzipArchive : public TAbCompressedTarArchive {
public:
    enum TAbGzipArchiveState { gsGzip, gsTar };

    TAbGzipArchive(const std::string& FileName, std::uint16_t Mode);
    // CreateFromStream: works on a caller's stream, which it does not own.
    TAbGzipArchive(TStream& aStream, const std::string& aArchiveName);

    std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) override;
    void LoadItems() override;
    void SaveItems() override;
    std::string MakeStoredName(const std::string& Name) override;
    // Outside the tar state only index 0 answers; any other gives none.
    TAbArchiveItem* Items(int Index) const override;

    bool IsGzippedTar() const { return FIsCompressedTar; }
    void SetIsGzippedTar(bool Value) { FIsCompressedTar = Value; }
    TAbGzipArchiveState State() const { return InTarState() ? gsTar : gsGzip; }

protected:
    // Outside tar mode the one item is written whatever Index is.
    void ExtractCompressedToFile(int Index, const std::string& UseName) override;
    void ExtractCompressedToStream(int Index, TStream& aStream) override;
    // EAbGzipInvalid, EAbGzipBadCRC or EAbGzipBadFileSize.
    void TestCompressed(int Index) override;
    TAbDecompressingStream::TDecompress Decompressor() const override;
};

enum TAbArchiveType : int;

// The gzip probe: atGzip for a deflate member, atGzippedTar when the start of
// its data is a tar header, atUnknown otherwise (also for a short stream).
TAbArchiveType VerifyGzip(TStream& stream);
