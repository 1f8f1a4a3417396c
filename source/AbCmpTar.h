// What the gzip and bzip2 archives share: one item (the compressed data) or,
// for a compressed tar with TarAutoHandle set, the tar entries inside.
#pragma once

#include "AbDcStrm.h"
#include "AbTarTyp.h"
#include "AbVMStrm.h"

#include <memory>
#include <string>

class TAbCompressedTarArchive : public TAbTarArchive {
public:
    ~TAbCompressedTarArchive() override;

    // Tar mode: the tar entries. The compressed item is handled by the
    // *Compressed* routines below.
    void ExtractItemToFile(int Index, const std::string& UseName) override;
    void ExtractItemToStream(int Index, TStream& aStream) override;
    void TestItem(int Index) override;
    bool SupportsEmptyFolders() const override { return TarMode(); }
    void DoSpanningMediaRequest(TObject* Sender, int ImageNumber, std::string& ImageName, bool& Abort) override;

    bool TarAutoHandle() const { return FTarAutoHandle; }
    void SetTarAutoHandle(bool Value);
    // The paged copy of the tar data; it stays empty while the tar data are
    // read in place.
    TAbVirtualMemoryStream& TarStream() const { return *FTarStream; }
    // Whether the tar data are decompressed as they are read, ahead on a
    // worker thread, instead of into the paged stream while loading. Only
    // an archive opened by file name does so: the worker opens the file
    // for itself and never touches a caller's stream. Not when the tar data
    // are kept for extraction.
    bool ReadsTarInPlace() const { return !FSourceFileName.empty() && !FKeepTarData; }
    // Set before loading by a caller that will extract the entries: the tar
    // data decoded while loading stay in the paged stream (memory, then its
    // swap file in TempDirectory), so extraction reads them without decoding
    // the compressed data a second time. Read in place, every extraction
    // decodes again from the start of the data; a listing or a test needs
    // no copy.
    bool KeepTarData() const { return FKeepTarData; }
    void SetKeepTarData(bool Value) { FKeepTarData = Value; }

protected:
    TAbCompressedTarArchive(const std::string& FileName, std::uint16_t Mode);
    TAbCompressedTarArchive(TStream& aStream, const std::string& aArchiveName);

    // Into a file that replaces UseName once it is complete; the item has
    // no time or attributes to give it.
    virtual void ExtractCompressedToFile(int Index, const std::string& UseName);
    virtual void ExtractCompressedToStream(int Index, TStream& aStream) = 0;
    virtual void TestCompressed(int Index) = 0;
    // What writes everything decompressed from Source (at its start) to
    // Dest. It may run on the worker thread, also while the archive is
    // being destroyed: it must touch nothing but the two streams.
    virtual TAbDecompressingStream::TDecompress Decompressor() const = 0;
    // The same behind the expansion-ratio guard of the archive's limits:
    // for the paged copy.
    TAbDecompressingStream::TDecompress GuardedDecompressor() const;

    // Decompresses the tar data and loads their entries. Decompression
    // errors pass on as they are, and leave the archive in the compressed
    // state without tar entries.
    void LoadTarItems();
    // Loading for the kinds whose one item carries only a name: the tar
    // entries in tar mode, otherwise `item` named `name`.
    void LoadNamedItemOrTar(std::unique_ptr<TAbArchiveItem> item, const std::string& name);

    std::uint8_t LoadProgress() override;
    void LoadFailed() override;
    void CopyItemData(TStream& aStream, std::int64_t Count) override;

    bool TarMode() const { return FIsCompressedTar && FTarAutoHandle; }
    bool InTarState() const { return FInTarState; }
    void SwitchToCompressed();
    void SwitchToTar();

    TStream* FCompressedStream = nullptr;
    TAbArchiveList* FCompressedItem = nullptr;
    std::unique_ptr<TAbVirtualMemoryStream> FTarStream;
    std::unique_ptr<TAbArchiveList> FTarList;
    bool FTarAutoHandle = false;
    bool FIsCompressedTar = false;

private:
    void InitCompressedTar();

    // The archive file, for the worker to open; empty for a caller's stream.
    std::string FSourceFileName;
    std::unique_ptr<TAbDecompressingStream> FTarReader;
    TStream* FTarData = nullptr;
    bool FInTarState = false;
    bool FKeepTarData = false;
};
