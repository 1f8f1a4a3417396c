// xz and Zstandard files from arbitrary bytes, as the one file and as a
// compressed tar; and the zip item decoders of methods 95 and 93 alone.
#include "AbXz.h"
#include "AbXzZstdTyp.h"
#include "AbZstd.h"
#include "CompressedFile.h"
#include "FuzzTargets.h"

int FuzzXz(const std::uint8_t* data, std::size_t size)
{
    return FuzzCompressedFile<TAbXzArchive>(data, size, "fuzz.xz", "fuzz.txz", &TAbXzArchive::SetIsCompressedTar);
}

int FuzzZstd(const std::uint8_t* data, std::size_t size)
{
    return FuzzCompressedFile<TAbZstdArchive>(data, size, "fuzz.zst", "fuzz.tzst",
                                              &TAbZstdArchive::SetIsCompressedTar);
}

// The first byte picks the method (even: xz, odd: zstd), the next three
// give the stored size; the rest is the item's data. Nothing past the
// stored size may reach the output.
int FuzzXzZstdItem(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const auto declared = static_cast<std::int64_t>(FuzzLE(data + 1, 3));
    TMemoryStream source;
    Fill(source, data + 4, size - 4);
    TFuzzSink sink(TFuzzSink::kLimit);
    try {
        if (data[0] & 1)
            ZstdDecodeZipItem(source, sink, declared);
        else
            XzDecodeZipItem(source, sink, declared);
        if (sink.Written() != declared)
            FuzzFail("an item decoded to another size than its stored one");
    } catch (const std::exception&) {
    }
    if (sink.Written() > declared)
        FuzzFail("output past the stored size");
    return 0;
}
