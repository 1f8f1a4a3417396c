// A gzip file from arbitrary bytes, as the one file and as a gzipped tar.
#include "AbGzTyp.h"
#include "CompressedFile.h"
#include "FuzzTargets.h"

int FuzzGzip(const std::uint8_t* data, std::size_t size)
{
    return FuzzCompressedFile(data, size, "fuzz.gz", "fuzz.tgz", &TAbGzipArchive::SetIsGzippedTar);
}
