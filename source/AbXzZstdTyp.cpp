/*
 * Presents an xz or Zstandard file as a one-item archive, or as tar entries when a tar lies
 * inside. Verify checks the format's magic, then decompresses into SampleSink, which throws Full
 * after 1024 bytes to stop the decoder. It then tests that sample for a tar header.
 * TAbFilteredArchive holds the decompress and probe functions chosen by TAbXzArchive or
 * TAbZstdArchive. It uses them for loading, extraction and testing, each time from position 0 of
 * the compressed stream.
 */
#include "AbXzZstdTyp.h"

#include "AbBrowse.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbUtils.h"
#include "AbXz.h"
#include "AbZstd.h"

#include <array>
#include <cstring>

namespace {

bool HasExtension(const std::string& name, const char* extension)
{
    const std::size_t length = std::strlen(extension);
    // Case-insensitive ASCII match on the end of the name; the name must be strictly longer, so a
    // file called just ".xz" has no extension by this test.
    return name.size() > length && AbSameTextAscii(std::string_view(name).substr(name.size() - length), extension);
}

// Takes the first bytes a decompressor writes and stops it there.
class SampleSink : public TStream {
public:
    struct Full {};
    std::size_t Write(const void* Buffer, std::size_t Count) override
    {
        // Takes at most the room left; when the sample fills, the throw below unwinds the
        // decompressor so no more input is decoded.
        const std::size_t n = std::min(Count, FSample.size() - FSize);
        std::memcpy(FSample.data() + FSize, Buffer, n);
        FSize += n;
        if (FSize == FSample.size())
            throw Full{};
        // Reached only when all Count bytes were copied, since a full sample throws first.
        return Count;
    }
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(FSize); }
    bool IsFull() const { return FSize == FSample.size(); }
    const std::array<std::uint8_t, 1024>& Sample() const { return FSample; }

private:
    std::array<std::uint8_t, 1024> FSample{};
    std::size_t FSize = 0;
};

template <class Starts, class Decompress>
TAbArchiveType Verify(TStream& stream, Starts starts, Decompress decompress, TAbArchiveType plain,
                      TAbArchiveType tar)
{
    const std::int64_t start = stream.Position();
    TAbArchiveType result = atUnknown;
    try {
        stream.SetPosition(0);
        std::array<std::uint8_t, 6> magic{};
        // Short streams fail here: a stream of 4 bytes gives a count below 6 and stays atUnknown.
        if (stream.ReadUpTo(magic.data(), magic.size()) == magic.size() && starts(magic.data(), magic.size())) {
            result = plain;
            stream.SetPosition(0);
            SampleSink sink;
            try {
                // Damage errors of either format are swallowed so the magic alone decides the
                // plain type; the damage is reported later, when the data are read.
                decompress(stream, sink);
            } catch (const SampleSink::Full&) {
            } catch (const EAbXzError&) {
            } catch (const EAbZstdError&) {
            }
            // A tar archive's end alone takes 1024 bytes.
            if (sink.IsFull()) {
                TMemoryStream sample;
                sample.WriteBuffer(sink.Sample().data(), sink.Sample().size());
                sample.SetPosition(0);
                // A sample shorter than 1024 bytes skips this test, so such content is never
                // reported as tar.
                if (VerifyTarSample(sample) == atTar)
                    result = tar;
            }
        }
    } catch (const EReadError&) {
        // A read error during the probe yields atUnknown instead of reaching the caller.
        result = atUnknown;
    }
    // The caller's position is restored after both a match and a miss.
    stream.SetPosition(start);
    return result;
}

} // namespace

TAbArchiveType VerifyXz(TStream& Stream)
{
    return Verify(Stream, StartsXzStream, DecompressXz, atXz, atXzTar);
}

TAbArchiveType VerifyZstd(TStream& Stream)
{
    return Verify(Stream, StartsZstdFrame, DecompressZstd, atZstd, atZstdTar);
}

// --- TAbFilteredArchive ------------------------------------------------------------------

TAbFilteredArchive::TAbFilteredArchive(const std::string& FileName, std::uint16_t Mode, TDecompressFile aDecompress,
                                       TVerify aVerify)
    : TAbCompressedTarArchive(FileName, Mode), FDecompress(aDecompress), FVerify(aVerify)
{
}

TAbFilteredArchive::TAbFilteredArchive(TStream& aStream, const std::string& aArchiveName,
                                       TDecompressFile aDecompress, TVerify aVerify)
    : TAbCompressedTarArchive(aStream, aArchiveName), FDecompress(aDecompress), FVerify(aVerify)
{
}

std::unique_ptr<TAbArchiveItem> TAbFilteredArchive::CreateItem(const std::string& FileName)
{
    // Once the archive presents tar entries, items are made as tar items; otherwise the single
    // item carries only a name, a disk name and an action.
    if (InTarState())
        return TAbTarArchive::CreateItem(FileName);
    auto item = NewItem();
    item->SetFileName(MakeStoredName(FileName));
    item->SetDiskFileName(FileName);
    item->SetAction(aaAdd);
    return item;
}

void TAbFilteredArchive::SaveItems()
{
    // Writing archives is not part of this program.
    if (Count() == 0)
        return;
    // An empty archive returns without writing; any item at all means a write was asked for, which
    // is refused with EAbGzipInvalid.
    throw EAbGzipInvalid();
}

TAbDecompressingStream::TDecompress TAbFilteredArchive::Decompressor() const
{
    // The lambda captures the function pointer by value and rewinds Source before each decode.
    return [decompress = FDecompress](TStream& Source, TStream& Dest) {
        Source.SetPosition(0);
        decompress(Source, Dest);
    };
}

std::string TAbFilteredArchive::ItemName() const
{
    const std::size_t cut = FArchiveName.find_last_of("/\\:");
    const std::string name = cut == std::string::npos ? FArchiveName : FArchiveName.substr(cut + 1);
    // Examples: "/data/logs.txz" gives "logs.tar", "c:report.xz" gives "report", "notes" gives
    // "notes.out", and a name ending in a separator gives "unknown".
    if (name.empty())
        return "unknown";
    if (HasExtension(name, TarSuffix()))
        return name.substr(0, name.size() - std::strlen(TarSuffix())) + ".tar";
    if (HasExtension(name, Suffix()))
        return name.substr(0, name.size() - std::strlen(Suffix()));
    return name + ".out";
}

void TAbFilteredArchive::LoadItems()
{
    // Passes a fresh item and its derived name; LoadNamedItemOrTar decides whether the tar entries
    // or this single item are listed.
    LoadNamedItemOrTar(NewItem(), ItemName());
}

void TAbFilteredArchive::ExtractCompressedToStream(int, TStream& aStream)
{
    // From the start every time: a second extraction gives the same data.
    FCompressedStream->SetPosition(0);
    // The ratio guard wraps both streams with FExtractLimits, and the decompressor reads and
    // writes only through the guard.
    TAbRatioGuard guard(*FCompressedStream, aStream, FExtractLimits);
    FDecompress(guard.In(), guard.Out());
}

void TAbFilteredArchive::TestCompressed(int)
{
    // The probe runs first, so a file of the wrong kind fails at once with EAbGzipInvalid; damage
    // after valid magic surfaces from the full decode below.
    if (FVerify(*FCompressedStream) == atUnknown)
        throw EAbGzipInvalid();
    // The decoded bytes are discarded; only exceptions from decoding or from the guard signal a
    // bad file.
    TAbBitBucketStream bucket(1024);
    FCompressedStream->SetPosition(0);
    TAbRatioGuard guard(*FCompressedStream, bucket, FExtractLimits);
    FDecompress(guard.In(), guard.Out());
}

// --- The two kinds -------------------------------------------------------------------------

TAbXzArchive::TAbXzArchive(const std::string& FileName, std::uint16_t Mode)
    : TAbFilteredArchive(FileName, Mode, DecompressXz, VerifyXz)
{
}

// Each kind only picks its pair of functions; all of the behaviour lives in TAbFilteredArchive.
TAbXzArchive::TAbXzArchive(TStream& aStream, const std::string& aArchiveName)
    : TAbFilteredArchive(aStream, aArchiveName, DecompressXz, VerifyXz)
{
}

TAbZstdArchive::TAbZstdArchive(const std::string& FileName, std::uint16_t Mode)
    : TAbFilteredArchive(FileName, Mode, DecompressZstd, VerifyZstd)
{
}

TAbZstdArchive::TAbZstdArchive(TStream& aStream, const std::string& aArchiveName)
    : TAbFilteredArchive(aStream, aArchiveName, DecompressZstd, VerifyZstd)
{
}
