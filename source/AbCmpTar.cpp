#include "AbCmpTar.h"

#include "AbExcept.h"
#include "AbUtils.h"
#include "SysFiles.h"

TAbCompressedTarArchive::TAbCompressedTarArchive(const std::string& FileName, std::uint16_t Mode)
    : TAbTarArchive(FileName, Mode)
{
    InitCompressedTar();
    // Absolute: the worker may open it after the current folder changed.
    FSourceFileName = SysExpandFileName(FileName);
}

TAbCompressedTarArchive::TAbCompressedTarArchive(TStream& aStream, const std::string& aArchiveName)
    : TAbTarArchive(aStream, aArchiveName)
{
    InitCompressedTar();
}

TAbCompressedTarArchive::~TAbCompressedTarArchive()
{
    FTarReader.reset();
    SwitchToCompressed();
}

void TAbCompressedTarArchive::InitCompressedTar()
{
    FCompressedStream = FStream;
    FCompressedItem = FItemList;
    FTarStream = std::make_unique<TAbVirtualMemoryStream>();
    FTarList = std::make_unique<TAbArchiveList>();
    FTarData = FTarStream.get();
    FInTarState = false;
}

void TAbCompressedTarArchive::SwitchToCompressed()
{
    FStream = FCompressedStream;
    FItemList = FCompressedItem;
    FInTarState = false;
}

void TAbCompressedTarArchive::SwitchToTar()
{
    FStream = FTarData;
    FItemList = FTarList.get();
    FInTarState = true;
}

void TAbCompressedTarArchive::SetTarAutoHandle(bool Value)
{
    if (Value)
        SwitchToTar();
    else
        SwitchToCompressed();
    FTarAutoHandle = Value;
}

void TAbCompressedTarArchive::DoSpanningMediaRequest(TObject*, int, std::string&, bool& Abort)
{
    Abort = false;
}

void TAbCompressedTarArchive::LoadTarItems()
{
    FTarReader.reset();
    FTarData = FTarStream.get();
    FTarStream->SetSize(0);
    try {
        if (!FSourceFileName.empty()) {
            const std::string fileName = FSourceFileName;
            FTarReader = std::make_unique<TAbDecompressingStream>(
                [fileName] { return std::unique_ptr<TStream>(OpenArchiveFile(fileName, fmOpenRead | fmShareDenyNone)); },
                FKeepTarData ? GuardedDecompressor() : Decompressor());
            FTarData = FTarReader.get();
            if (FKeepTarData) {
                // Decoded on the worker while this thread fills the paged
                // stream.
                FTarStream->SetSwapFileDir(FTempDir);
                FTarReader->CopyRestTo(*FTarStream);
                FTarReader.reset();
                FTarData = FTarStream.get();
            }
        } else {
            // The whole tar goes through the paged stream: at most its page
            // limit stays in memory, the rest in its swap file.
            FTarStream->SetSwapFileDir(FTempDir);
            FCompressedStream->SetPosition(0);
            GuardedDecompressor()(*FCompressedStream, *FTarStream);
        }
        SwitchToTar();
        TAbTarArchive::LoadItems();
        // Whatever follows the tar's end is decompressed too, so that
        // damage there fails the load as it would have before any entry.
        if (FTarReader)
            FTarReader->Drain();
    } catch (const EAbTarBadOp&) {
        throw;
    } catch (...) {
        FTarList->Clear();
        SwitchToCompressed();
        throw;
    }
}

TAbDecompressingStream::TDecompress TAbCompressedTarArchive::GuardedDecompressor() const
{
    // The tar data are one output: the ratio is taken over all of them. Only
    // the paged copy, whose swap file is on disk, needs it: the data read in
    // place fill no disk, and a listing reads them all.
    return [decompress = Decompressor(), limits = FExtractLimits](TStream& Source, TStream& Dest) {
        TAbRatioGuard guard(Source, Dest, limits);
        decompress(guard.In(), guard.Out());
    };
}

std::uint8_t TAbCompressedTarArchive::LoadProgress()
{
    // The tar data's size is known only at their end: measure against the
    // compressed data instead.
    if (FTarReader && FStream == FTarReader.get())
        return FTarReader->SourcePercent();
    return TAbTarArchive::LoadProgress();
}

void TAbCompressedTarArchive::LoadFailed()
{
    // Read in place, the tar data may fail their parse before their own
    // damage is reached; that damage is the error to report.
    if (FTarReader && FStream == FTarReader.get())
        FTarReader->Drain();
}

void TAbCompressedTarArchive::CopyItemData(TStream& aStream, std::int64_t Count)
{
    if (FTarReader && FStream == FTarReader.get())
        FTarReader->CopyTo(aStream, Count);
    else
        TAbTarArchive::CopyItemData(aStream, Count);
}

void TAbCompressedTarArchive::ExtractItemToFile(int Index, const std::string& UseName)
{
    if (TarMode()) {
        SwitchToTar();
        TAbTarArchive::ExtractItemToFile(Index, UseName);
        return;
    }
    SwitchToCompressed();
    ExtractCompressedToFile(Index, UseName);
}

void TAbCompressedTarArchive::ExtractItemToStream(int Index, TStream& aStream)
{
    if (TarMode()) {
        SwitchToTar();
        TAbTarArchive::ExtractItemToStream(Index, aStream);
        return;
    }
    SwitchToCompressed();
    ExtractCompressedToStream(Index, aStream);
}

void TAbCompressedTarArchive::TestItem(int Index)
{
    if (TarMode()) {
        SwitchToTar();
        // Loading read every entry's headers and decoded the data to their
        // end: the test's answer is known without decoding them again.
        if (FTarReader && FStream == FTarReader.get()) {
            const TAbTarItem& item = TarItemAt(Index);
            const std::int64_t dataSize = DataSizeOf(item);
            const std::int64_t dataEnd =
                item.StreamPosition() + static_cast<std::int64_t>(item.HeaderCount()) * AB_TAR_RECORDSIZE + dataSize;
            if (!item.ChkSumPass() || (dataSize > 0 && dataEnd > FTarReader->Size()))
                throw EAbTarInvalid();
            return;
        }
        TAbTarArchive::TestItem(Index);
        return;
    }
    SwitchToCompressed();
    TestCompressed(Index);
}

void TAbCompressedTarArchive::LoadNamedItemOrTar(std::unique_ptr<TAbArchiveItem> item, const std::string& name)
{
    SwitchToCompressed();
    FCompressedItem->Clear();
    FTarList->Clear();
    if (FCompressedStream->Size() == 0)
        return;
    if (TarMode()) {
        LoadTarItems();
    } else {
        item->SetFileName(name);
        item->SetDiskFileName(item->FileName());
        item->SetAction(aaNone);
        FCompressedItem->Add(std::move(item));
    }
    bool ignored = false;
    DoArchiveProgress(100, ignored);
    FIsDirty = false;
}

void TAbCompressedTarArchive::ExtractCompressedToFile(int Index, const std::string& UseName)
{
    TAbReplacementFile output(UseName, FExtractLimits);
    try {
        ExtractCompressedToStream(Index, output.Stream());
        output.Commit();
    } catch (const EAbUserAbort&) {
        FStatus = asInvalid;
        throw;
    }
}
