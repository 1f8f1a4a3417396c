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
// The end-of-stream marker, 0x177245385090 (the square root of pi).
constexpr char kEndOfStreamMagic[] = "\x17\x72\x45\x38\x50\x90";

// "BZh", the block size digit, then the first block's magic "1AY&SY" (or,
// for a stream without data, the end-of-stream magic).
bool StartsBzip2Stream(const std::uint8_t* bytes)
{
    return std::memcmp(bytes, "BZh", 3) == 0 && bytes[3] >= '1' && bytes[3] <= '9';
}

bool HasExtension(const std::string& name, const char* extension)
{
    const std::size_t length = std::strlen(extension);
    return name.size() >= length && AbSameTextAscii(std::string_view(name).substr(name.size() - length), extension);
}

} // namespace

TAbBzip2Archive::TAbBzip2Archive(const std::string& FileName, std::uint16_t Mode)
    : TAbCompressedTarArchive(FileName, Mode)
{
}

TAbBzip2Archive::TAbBzip2Archive(TStream& aStream, const std::string& aArchiveName)
    : TAbCompressedTarArchive(aStream, aArchiveName)
{
}

std::unique_ptr<TAbArchiveItem> TAbBzip2Archive::CreateItem(const std::string& FileName)
{
    if (InTarState())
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

namespace {

// One bzip2 stream from Source's position; Source is left just after it.
void DecompressOneStream(TStream& Source, TStream& Dest)
{
    const std::int64_t start = Source.Position();
    std::int64_t done = 0;
    if (Bzip2BlockThreads() > 1) {
        const TBzip2BlocksResult blocks = Bzip2DecodeBlocks(Source, Dest, -1, kPieceSize);
        if (blocks.Complete) {
            Source.SetPosition(blocks.EndPosition);
            return;
        }
        done = blocks.Written;
        Source.SetPosition(start);
    }
    std::vector<std::uint8_t> piece(kPieceSize);
    TBZDecompressionStream source(Source);
    source.SetStopAtStreamEnd(true);
    // What the blocks delivered already is decoded again and dropped.
    if (done > 0)
        source.Seek(done, soCurrent);
    for (;;) {
        const std::size_t got = source.Read(piece.data(), piece.size());
        if (got == 0)
            break;
        Dest.WriteBuffer(piece.data(), got);
    }
    // A stream that stops without its end marker was cut short.
    if (!source.StreamEnded())
        throw EBZDecompressionError(Format("error %d", BZ_UNEXPECTED_EOF));
    Source.SetPosition(source.SourcePositionAfterEnd());
}

} // namespace

void DecompressBzip2(TStream& Source, TStream& Dest)
{
    for (;;) {
        DecompressOneStream(Source, Dest);
        std::array<std::uint8_t, 4> next{};
        const std::int64_t end = Source.Position();
        const bool another = Source.Read(next.data(), next.size()) == next.size() && StartsBzip2Stream(next.data());
        Source.SetPosition(end);
        if (!another)
            return;
    }
}

void TAbBzip2Archive::DecompressTo(TStream& Dest)
{
    DecompressBzip2(*FCompressedStream, Dest);
}

TAbDecompressingStream::TDecompress TAbBzip2Archive::Decompressor() const
{
    return [](TStream& Source, TStream& Dest) {
        Source.SetPosition(0);
        DecompressBzip2(Source, Dest);
    };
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
    LoadNamedItemOrTar(std::make_unique<TAbBzip2Item>(), ItemName());
}

void TAbBzip2Archive::ExtractCompressedToStream(int, TStream& aStream)
{
    // From the start every time: a second extraction gives the same data.
    FCompressedStream->SetPosition(0);
    TAbRatioGuard guard(*FCompressedStream, aStream, FExtractLimits);
    DecompressBzip2(guard.In(), guard.Out());
}

void TAbBzip2Archive::TestCompressed(int)
{
    const TAbArchiveType type = VerifyBzip2(*FCompressedStream);
    if (type != atBzip2 && type != atBzippedTar)
        throw EAbGzipInvalid();
    TAbBitBucketStream bucket(1024);
    FCompressedStream->SetPosition(0);
    TAbRatioGuard guard(*FCompressedStream, bucket, FExtractLimits);
    DecompressBzip2(guard.In(), guard.Out());
}

TAbArchiveType VerifyBzip2(TStream& stream)
{
    const std::int64_t start = stream.Position();
    TAbArchiveType result = atUnknown;
    try {
        stream.SetPosition(0);
        std::array<std::uint8_t, 10> magic{};
        stream.ReadBuffer(magic.data(), magic.size());
        if (StartsBzip2Stream(magic.data()) && std::memcmp(magic.data() + 4, kEndOfStreamMagic, 6) == 0) {
            // The bzip2 file of an empty file: a stream without blocks.
            result = atBzip2;
        } else if (StartsBzip2Stream(magic.data()) && std::memcmp(magic.data() + 4, "1AY&SY", 6) == 0) {
            result = atBzip2;
            stream.SetPosition(0);
            TBZDecompressionStream decompressed(stream);
            decompressed.SetStopAtStreamEnd(true);
            // Content shorter than the sample is still bzip2 (and too short
            // to hold a tar archive, whose end alone takes 1,024 bytes).
            std::array<std::uint8_t, 1024> sample{};
            const std::size_t got = decompressed.ReadUpTo(sample.data(), sample.size());
            // Data cut off before the stream's end read short, as anywhere.
            if (got < sample.size() && !decompressed.StreamEnded())
                throw EReadError();
            if (got == sample.size()) {
                TMemoryStream tar;
                tar.WriteBuffer(sample.data(), sample.size());
                tar.SetPosition(0);
                if (VerifyTarSample(tar) == atTar)
                    result = atBzippedTar;
            }
        }
    } catch (const EReadError&) {
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}
