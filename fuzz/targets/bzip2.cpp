// A bzip2 file from arbitrary bytes, as the one file and as a bzipped tar.
#include "AbBzip2Typ.h"
#include "CompressedFile.h"
#include "FuzzTargets.h"

int FuzzBzip2(const std::uint8_t* data, std::size_t size)
{
    return FuzzCompressedFile(data, size, "fuzz.bz2", "fuzz.tbz", &TAbBzip2Archive::SetIsBzippedTar);
}
