// The shared body of the gzip and bzip2 targets: a compressed file from
// arbitrary bytes, opened twice: as the one compressed file (extract to a
// sink, test, extract to a folder), then as a compressed tar whose entries
// come from the decompressed data. The tar pass decompresses without a bound
// of its own, so it runs only when the first pass stayed small.
#pragma once

#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

template <class TArchive>
int FuzzCompressedFile(const std::uint8_t* data, std::size_t size, const char* fileName, const char* tarName,
                       void (TArchive::*setIsTar)(bool))
{
    // Larger content only repeats the decoder's loop, at a high cost per run.
    constexpr std::int64_t kContentLimit = 1 << 20;
    TMemoryStream stream;
    Fill(stream, data, size);
    try {
        TArchive archive(stream, fileName);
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
        TArchive archive(stream, tarName);
        (archive.*setIsTar)(true);
        archive.SetTarAutoHandle(true);
        archive.Load();
        if (TestAndExtractItems(archive))
            ExtractToFolder(archive);
    } catch (const std::exception&) {
    }
    return 0;
}
