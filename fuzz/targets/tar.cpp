// A tar archive from arbitrary bytes: list, test and extract every entry to a
// sink, then everything with its stored paths to a scratch folder.
#include "AbTarTyp.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

int FuzzTar(const std::uint8_t* data, std::size_t size)
{
    TMemoryStream stream;
    Fill(stream, data, size);
    try {
        TAbTarArchive archive(stream, "fuzz.tar");
        archive.Load();
        std::int64_t total = 0;
        if (TestAndExtractItems(archive, TFuzzSink::kLimit, &total) && total <= kFuzzMaxFolderBytes)
            ExtractToFolder(archive);
    } catch (const std::exception&) {
    }
    return 0;
}
