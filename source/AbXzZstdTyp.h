// xz and Zstandard files as archives: one item, the decompressed content,
// or, for a tar inside with TarAutoHandle set, the tar entries.
#pragma once

#include "AbArcTyp.h"
#include "AbCmpTar.h"
#include "Classes.h"

#include <memory>
#include <string>

enum TAbArchiveType : int;

// The one item: only its name, disk name and action are set.
class TAbXzItem : public TAbArchiveItem {};
class TAbZstdItem : public TAbArchiveItem {};

// What the two share; they differ in the decompressor, the probe, the
// suffixes and the item class.
class TAbFilteredArchive : public TAbCompressedTarArchive {
public:
    std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) override;
    void LoadItems() override;
    void SaveItems() override;

    bool IsCompressedTar() const { return FIsCompressedTar; }
    void SetIsCompressedTar(bool Value) { FIsCompressedTar = Value; }

protected:
    using TDecompressFile = void (*)(TStream& Source, TStream& Dest);
    using TVerify = TAbArchiveType (*)(TStream& Stream);

    TAbFilteredArchive(const std::string& FileName, std::uint16_t Mode, TDecompressFile aDecompress, TVerify aVerify);
    TAbFilteredArchive(TStream& aStream, const std::string& aArchiveName, TDecompressFile aDecompress,
                       TVerify aVerify);

    // The whole content, from the start, whatever Index is.
    void ExtractCompressedToStream(int Index, TStream& aStream) override;
    // EAbGzipInvalid when the file is not of this kind, else decodes all of it.
    void TestCompressed(int Index) override;
    TAbDecompressingStream::TDecompress Decompressor() const override;

    virtual std::unique_ptr<TAbArchiveItem> NewItem() const = 0;
    // The item's name: the archive's file name with Suffix dropped, or
    // TarSuffix replaced by ".tar".
    virtual const char* Suffix() const = 0;
    virtual const char* TarSuffix() const = 0;

private:
    std::string ItemName() const;

    TDecompressFile FDecompress;
    TVerify FVerify;
};

class TAbXzArchive : public TAbFilteredArchive {
public:
    TAbXzArchive(const std::string& FileName, std::uint16_t Mode);
    // Works on a caller's stream, which it does not own.
    TAbXzArchive(TStream& aStream, const std::string& aArchiveName);

protected:
    std::unique_ptr<TAbArchiveItem> NewItem() const override { return std::make_unique<TAbXzItem>(); }
    const char* Suffix() const override { return ".xz"; }
    const char* TarSuffix() const override { return ".txz"; }
};

class TAbZstdArchive : public TAbFilteredArchive {
public:
    TAbZstdArchive(const std::string& FileName, std::uint16_t Mode);
    TAbZstdArchive(TStream& aStream, const std::string& aArchiveName);

protected:
    std::unique_ptr<TAbArchiveItem> NewItem() const override { return std::make_unique<TAbZstdItem>(); }
    const char* Suffix() const override { return ".zst"; }
    const char* TarSuffix() const override { return ".tzst"; }
};

// The probes: atXz / atZstd when the stream starts with the format's magic,
// atXzTar / atZstdTar when its first 1024 decompressed bytes start with a
// tar header, atUnknown otherwise. Damage after the magic does not change
// the answer: it is reported, with its cause, when the data are read.
TAbArchiveType VerifyXz(TStream& Stream);
TAbArchiveType VerifyZstd(TStream& Stream);
