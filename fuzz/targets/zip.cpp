// A zip archive from arbitrary bytes: load the directory, test every item
// (local header against the directory, decode, CRC), extract to a sink.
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
        archive.Load();
        for (int i = 0; i < archive.Count() && i < 64; ++i) {
            try {
                archive.TestItem(i);
            } catch (const std::exception&) {
            }
            try {
                TFuzzSink sink;
                archive.ExtractItemToStream(i, sink);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
