// The three legacy zip methods on arbitrary data. Each input starts with the
// settings a zip item would give: one option byte (reduce: factor - 1 in bits
// 0-1; implode: bit 0 the 8 KiB dictionary, bit 1 the literal tree), then the
// uncompressed size in three bytes, little-endian; the rest is the data.
#include "AbUnzPrc.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

#include <string>

namespace {

int DecodeLegacy(const std::uint8_t* data, std::size_t size, std::uint8_t method)
{
    if (size < 4)
        return 0;
    const std::uint8_t options = data[0];
    const std::int64_t expected = FuzzLE(data + 1, 3);
    TMemoryStream source;
    Fill(source, data + 4, size - 4);
    TFuzzSink sink;
    TAbUnzipHelper helper(source, sink);
    helper.SetUnCompressedSize(expected);
    if (method == 2)
        method = static_cast<std::uint8_t>(2 + (options & 3));
    helper.SetCompressionMethod(method);
    if (method == 6) {
        helper.SetDictionarySize(options & 1 ? ds8K : ds4K);
        helper.SetShannonFanoTreeCount(options & 2 ? 3 : 2);
    }
    try {
        helper.Execute();
    } catch (const std::exception&) {
    }
    // Damage may shorten the output but never lengthen it: the CRC check
    // relies on the size.
    if (sink.Written() > expected)
        FuzzFail("method " + std::to_string(method) + " wrote " + std::to_string(sink.Written()) +
                 " bytes of an item of " + std::to_string(expected));
    return 0;
}

} // namespace

int FuzzShrink(const std::uint8_t* data, std::size_t size)
{
    return DecodeLegacy(data, size, 1);
}

int FuzzReduce(const std::uint8_t* data, std::size_t size)
{
    return DecodeLegacy(data, size, 2);
}

int FuzzImplode(const std::uint8_t* data, std::size_t size)
{
    return DecodeLegacy(data, size, 6);
}
