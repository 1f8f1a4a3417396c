// Deflate or Deflate64 (first byte) of arbitrary data, in full, partial and
// count-only modes.
#include "AbDfBase.h"
#include "AbDfDec.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

int FuzzInflate(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    TMemoryStream source;
    Fill(source, data + 1, size - 1);
    TFuzzSink sink;
    TAbDeflateHelper helper;
    if (mode & 1)
        helper.SetOptions(helper.Options() | dfoDeflate64);
    if (mode & 2)
        helper.SetPartialSize(512);
    if (mode & 4)
        helper.SetOptions(helper.Options() | dfoTestOnly);
    try {
        Inflate(&source, &sink, &helper);
    } catch (const std::exception&) {
    }
    return 0;
}
