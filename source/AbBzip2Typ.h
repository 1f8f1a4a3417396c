// Bzip2 files as archives of one item, the decompressed content, or, for a
// bzipped tar with TarAutoHandle set, of the tar entries inside.
#pragma once

#include "AbArcTyp.h"
#include "AbCmpTar.h"
#include "Classes.h"

#include <memory>
#include <string>

// The one item: only its name, disk name and action are set.
class TAbBzip2Item : public TAbArchiveItem {};

class TAbBzip2Archive : public TAbCompressedTarArchive {
public:
    enum TAbBzip2ArchiveState { gsBzip2, gsTar };

    TAbBzip2Archive(const std::string& FileName, std::uint16_t Mode);
    // CreateFromStream: works on a caller's stream, which it does not own.
    TAbBzip2Archive(TStream& aStream, const std::string& aArchiveName);

    std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) override;
    void LoadItems() override;
    void SaveItems() override;

    // Decompresses from the bzip2 stream's position into Dest (see
    // DecompressBzip2).
    void DecompressTo(TStream& Dest);

    bool IsBzippedTar() const { return FIsCompressedTar; }
    void SetIsBzippedTar(bool Value) { FIsCompressedTar = Value; }
    TAbBzip2ArchiveState State() const { return InTarState() ? gsTar : gsBzip2; }

protected:
    // The whole content, from the start, whatever Index is.
    void ExtractCompressedToStream(int Index, TStream& aStream) override;
    // EAbGzipInvalid when the file is no bzip2 stream, else the library's
    // own block and stream checks over all of it.
    void TestCompressed(int Index) override;
    TAbDecompressingStream::TDecompress Decompressor() const override;

private:
    // The item's name from the archive's file name.
    std::string ItemName() const;
};

// Decompresses from Source's position into Dest: stream after stream, as
// bzip2 does with concatenated files; bytes after the last one are ignored.
// A stream cut short raises EBZDecompressionError "error -7", damaged data
// the library's other codes.
void DecompressBzip2(TStream& Source, TStream& Dest);

enum TAbArchiveType : int;

// The bzip2 probe: atBzip2 for a bzip2 stream, atBzippedTar when its first
// 1024 decompressed bytes start with a tar header; atUnknown otherwise, also
// when the stream holds fewer than 1024 bytes of data.
TAbArchiveType VerifyBzip2(TStream& stream);
