// Bzip2 files as archives of one item, the decompressed content, or, for a
// bzipped tar with TarAutoHandle set, of the tar entries inside.
#pragma once

#include "AbArcTyp.h"
#include "AbTarTyp.h"
#include "AbVMStrm.h"
#include "Classes.h"

#include <memory>
#include <string>

// The one item: only its name, disk name and action are set.
class TAbBzip2Item : public TAbArchiveItem {};

class TAbBzip2Archive : public TAbTarArchive {
public:
    enum TAbBzip2ArchiveState { gsBzip2, gsTar };

    TAbBzip2Archive(const std::string& FileName, std::uint16_t Mode);
    // CreateFromStream: works on a caller's stream, which it does not own.
    TAbBzip2Archive(TStream& aStream, const std::string& aArchiveName);
    ~TAbBzip2Archive() override;

    std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) override;
    void ExtractItemToFile(int Index, const std::string& UseName) override;
    // Outside tar mode the whole content, from the start, whatever Index is.
    void ExtractItemToStream(int Index, TStream& aStream) override;
    void LoadItems() override;
    void SaveItems() override;
    // Outside tar mode: EAbGzipInvalid when the file is no bzip2 stream,
    // else the library's own block and stream checks over all of it.
    void TestItem(int Index) override;
    bool SupportsEmptyFolders() const override { return TarMode(); }
    void DoSpanningMediaRequest(TObject* Sender, int ImageNumber, std::string& ImageName, bool& Abort) override;

    // Decompresses from the bzip2 stream's position into Dest: stream after
    // stream, as bzip2 does with concatenated files; bytes after the last
    // one are ignored. A stream cut short raises EBZDecompressionError
    // "error -7", damaged data the library's other codes.
    void DecompressTo(TStream& Dest);

    bool TarAutoHandle() const { return FTarAutoHandle; }
    void SetTarAutoHandle(bool Value);
    bool IsBzippedTar() const { return FIsBzippedTar; }
    void SetIsBzippedTar(bool Value) { FIsBzippedTar = Value; }
    TAbBzip2ArchiveState State() const { return FState; }
    TAbVirtualMemoryStream& TarStream() const { return *FTarStream; }

private:
    void InitBzip2Archive();
    bool TarMode() const { return FIsBzippedTar && FTarAutoHandle; }
    void SwitchToBzip2();
    void SwitchToTar();
    // The item's name from the archive's file name.
    std::string ItemName() const;

    TStream* FBzip2Stream = nullptr;
    TAbArchiveList* FBzip2Item = nullptr;
    std::unique_ptr<TAbVirtualMemoryStream> FTarStream;
    std::unique_ptr<TAbArchiveList> FTarList;
    bool FTarAutoHandle = false;
    TAbBzip2ArchiveState FState = gsBzip2;
    bool FIsBzippedTar = false;
};

enum TAbArchiveType : int;

// The bzip2 probe: atBzip2 for a bzip2 stream, atBzippedTar when its first
// 1024 decompressed bytes start with a tar header; atUnknown otherwise, also
// when the stream holds fewer than 1024 bytes of data.
TAbArchiveType VerifyBzip2(TStream& stream);
