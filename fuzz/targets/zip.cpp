// A zip archive from arbitrary bytes: load the directory, refuse overlapping
// items (then let them through), test every item
// (local header against the directory, decode, CRC), extract to a sink, then
// everything with its stored paths to a scratch folder.
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

int FuzzZip(const std::uint8_t* data, std::size_t size)
{
    TMemoryStream stream;
    Fill(stream, data, size);
    try {
        TAbZipArchive archive(stream, "fuzz.zip");
        archive.SetPassword("velocarta");
        archive.SetPasswordRetries(1);
        archive.SetTestHelper(AbVerifyZipItem);
        archive.SetExtractToStreamHelper(AbExtractZipItemToStream);
        archive.SetExtractHelper(AbExtractZipItem);
        archive.Load();
        // Overlapping items are refused before any decoding; past that
        // check, the decoders still get to see the data.
        if (archive.Overlapped()) {
            TFuzzSink sink(TFuzzSink::kLimit);
            try {
                archive.ExtractItemToStream(0, sink);
                FuzzFail("overlapping items extracted");
            } catch (const EAbZipOverlapped&) {
            }
            if (sink.Written() != 0)
                FuzzFail("overlapping items wrote output");
            archive.SetAllowOverlap(true);
        }
        std::int64_t total = 0;
        if (TestAndExtractItems(archive, TFuzzSink::kLimit, &total) && total <= kFuzzMaxFolderBytes)
            ExtractToFolder(archive);
    } catch (const std::exception&) {
    }
    return 0;
}
