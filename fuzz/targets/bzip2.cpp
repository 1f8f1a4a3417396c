// A bzip2 file from arbitrary bytes, opened twice: as the one compressed file
// (extract to a sink, test, extract to a folder), then as a bzipped tar whose
// entries come from the decompressed data. The tar pass decompresses without
// a bound of its own, so it runs only when the first pass stayed small.
#include "AbBzip2Typ.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

namespace {

// Larger content only repeats the decoder's loop, at a high cost per run.
constexpr std::int64_t kContentLimit = 1 << 20;

} // namespace

int FuzzBzip2(const std::uint8_t* data, std::size_t size)
{
    TMemoryStream stream;
    Fill(stream, data, size);
    try {
        TAbBzip2Archive archive(stream, "fuzz.bz2");
        archive.Load();
        try {
            TFuzzSink sink(kContentLimit);
            archive.ExtractItemToStream(0, sink);
        } catch (const TFuzzSink::TooMuchOutput&) {
            return 0;
        } catch (const std::exception&) {
        }
        try {
            archive.TestItem(0);
        } catch (const std::exception&) {
        }
        ExtractToFolder(archive);
    } catch (const std::exception&) {
    }
    try {
        stream.SetPosition(0);
        TAbBzip2Archive archive(stream, "fuzz.tbz");
        archive.SetIsBzippedTar(true);
        archive.SetTarAutoHandle(true);
        archive.Load();
        if (TestAndExtractItems(archive))
            ExtractToFolder(archive);
    } catch (const std::exception&) {
    }
    return 0;
}
