#include "AbBzip2Typ.h"

#include "AbBrowse.h"
#include "AbBzip2.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbUtils.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kPieceSize = 61440;

// "BZh", the block size digit, then the first block's magic "1AY&SY" (or,
// for a stream without data, the end-of-stream magic).
bool StartsBzip2Stream(const std::uint8_t* bytes)
{
    return std::memcmp(bytes, "BZh", 3) == 0 && bytes[3] >= '1' && bytes[3] <= '9';
}

bool HasExtension(const std::string& name, const char* extension)
{
    const std::size_t length = std::strlen(extension);
    if (name.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = name[name.size() - length + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != extension[i])
            return false;
    }
    return true;
}

} // namespace

TAbBzip2Archive::TAbBzip2Archive(const std::string& FileName, std::uint16_t Mode) : TAbTarArchive(FileName, Mode)
{
    InitBzip2Archive();
}

TAbBzip2Archive::TAbBzip2Archive(TStream& aStream, const std::string& aArchiveName)
    : TAbTarArchive(aStream, aArchiveName)
{
    InitBzip2Archive();
}

TAbBzip2Archive::~TAbBzip2Archive()
{
    SwitchToBzip2();
}

void TAbBzip2Archive::InitBzip2Archive()
{
    FState = gsBzip2;
    FBzip2Stream = FStream;
    FBzip2Item = FItemList;
    FTarStream = std::make_unique<TAbVirtualMemoryStream>();
    FTarList = std::make_unique<TAbArchiveList>();
}

void TAbBzip2Archive::SwitchToBzip2()
{
    FStream = FBzip2Stream;
    FItemList = FBzip2Item;
    FState = gsBzip2;
}

void TAbBzip2Archive::SwitchToTar()
{
    FStream = FTarStream.get();
    FItemList = FTarList.get();
    FState = gsTar;
}

void TAbBzip2Archive::SetTarAutoHandle(bool Value)
{
    if (Value)
        SwitchToTar();
    else
        SwitchToBzip2();
    FTarAutoHandle = Value;
}

std::unique_ptr<TAbArchiveItem> TAbBzip2Archive::CreateItem(const std::string& FileName)
{
    if (FState == gsTar)
        return TAbTarArchive::CreateItem(FileName);
    auto item = std::make_unique<TAbBzip2Item>();
    item->SetFileName(MakeStoredName(FileName));
    item->SetDiskFileName(FileName);
    item->SetAction(aaAdd);
    return item;
}

void TAbBzip2Archive::SaveItems()
{
    // Writing archives is not part of this program.
    if (Count() == 0)
        return;
    throw EAbGzipInvalid();
}

void TAbBzip2Archive::DoSpanningMediaRequest(TObject*, int, std::string&, bool& Abort)
{
    Abort = false;
}

void TAbBzip2Archive::DecompressTo(TStream& Dest)
{
    std::vector<std::uint8_t> piece(kPieceSize);
    for (;;) {
        TBZDecompressionStream source(*FBzip2Stream);
        source.SetStopAtStreamEnd(true);
        for (;;) {
            const std::size_t got = source.Read(piece.data(), piece.size());
            if (got == 0)
                break;
            Dest.WriteBuffer(piece.data(), got);
        }
        // A stream that stops without its end marker was cut short.
        if (!source.StreamEnded())
            throw EBZDecompressionError(Format("error %d", BZ_UNEXPECTED_EOF));
        FBzip2Stream->SetPosition(source.SourcePositionAfterEnd());
        std::array<std::uint8_t, 4> next{};
        const std::int64_t end = FBzip2Stream->Position();
        const bool another = FBzip2Stream->Read(next.data(), next.size()) == next.size() && StartsBzip2Stream(next.data());
        FBzip2Stream->SetPosition(end);
        if (!another)
            return;
    }
}

std::string TAbBzip2Archive::ItemName() const
{
    const std::size_t cut = FArchiveName.find_last_of("/\\:");
    const std::string name = cut == std::string::npos ? FArchiveName : FArchiveName.substr(cut + 1);
    if (name.empty())
        return "unknown";
    const std::size_t dot = name.rfind('.');
    if (HasExtension(name, ".tbz") || HasExtension(name, ".tbz2"))
        return name.substr(0, dot) + ".tar";
    return dot == std::string::npos ? name : name.substr(0, dot);
}

void TAbBzip2Archive::LoadItems()
{
    SwitchToBzip2();
    FBzip2Item->Clear();
    FTarList->Clear();
    if (FBzip2Stream->Size() == 0)
        return;
    if (TarMode()) {
        // The whole tar goes through the paged stream: at most its page
        // limit stays in memory, the rest in its swap file.
        FTarStream->SetSize(0);
        FTarStream->SetSwapFileDir(FTempDir);
        FBzip2Stream->SetPosition(0);
        DecompressTo(*FTarStream);
        SwitchToTar();
        TAbTarArchive::LoadItems();
    } else {
        auto item = std::make_unique<TAbBzip2Item>();
        item->SetFileName(ItemName());
        item->SetDiskFileName(item->FileName());
        item->SetAction(aaNone);
        FBzip2Item->Add(std::move(item));
    }
    bool ignored = false;
    DoArchiveProgress(100, ignored);
    FIsDirty = false;
}

void TAbBzip2Archive::ExtractItemToStream(int Index, TStream& aStream)
{
    if (TarMode()) {
        SwitchToTar();
        TAbTarArchive::ExtractItemToStream(Index, aStream);
        return;
    }
    SwitchToBzip2();
    // From the start every time: a second extraction gives the same data.
    FBzip2Stream->SetPosition(0);
    DecompressTo(aStream);
}

void TAbBzip2Archive::ExtractItemToFile(int Index, const std::string& UseName)
{
    if (TarMode()) {
        SwitchToTar();
        TAbTarArchive::ExtractItemToFile(Index, UseName);
        return;
    }
    SwitchToBzip2();
    // The new content replaces the old file only once it is complete. The
    // item has no time or attributes to give it.
    TAbReplacementFile output(UseName);
    try {
        ExtractItemToStream(Index, output.Stream());
        output.Commit();
    } catch (const EAbUserAbort&) {
        FStatus = asInvalid;
        throw;
    }
}

void TAbBzip2Archive::TestItem(int Index)
{
    if (TarMode()) {
        SwitchToTar();
        TAbTarArchive::TestItem(Index);
        return;
    }
    SwitchToBzip2();
    const TAbArchiveType type = VerifyBzip2(*FBzip2Stream);
    if (type != atBzip2 && type != atBzippedTar)
        throw EAbGzipInvalid();
    TAbBitBucketStream bucket(1024);
    FBzip2Stream->SetPosition(0);
    DecompressTo(bucket);
}

TAbArchiveType VerifyBzip2(TStream& stream)
{
    const std::int64_t start = stream.Position();
    TAbArchiveType result = atUnknown;
    try {
        stream.SetPosition(0);
        std::array<std::uint8_t, 10> magic{};
        stream.ReadBuffer(magic.data(), magic.size());
        if (StartsBzip2Stream(magic.data()) && std::memcmp(magic.data() + 4, "1AY&SY", 6) == 0) {
            result = atBzip2;
            stream.SetPosition(0);
            TBZDecompressionStream decompressed(stream);
            decompressed.SetStopAtStreamEnd(true);
            TMemoryStream sample;
            sample.CopyFrom(decompressed, 1024);
            sample.SetPosition(0);
            if (VerifyTarSample(sample) == atTar)
                result = atBzippedTar;
        }
    } catch (const EReadError&) {
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}
