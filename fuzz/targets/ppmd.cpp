// The PPMd decoder on arbitrary item data. The first input byte sets the
// item's size (255: none given, else that many KiB); the rest is the item:
// the parameter word and the range-coded data. The model memory is held to
// at most 4 MiB: larger models change only when memory runs out, which
// small ones reach sooner, and cost a large allocation on every run. The
// output stops at 1 MiB: well-predicted data cost the decoder almost no input.
#include "AbPPMd.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

#include <string>
#include <vector>

int FuzzPpmd(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::int64_t expected = data[0] == 0xFF ? -1 : std::int64_t{data[0]} << 10;
    std::vector<std::uint8_t> item(data + 1, data + size);
    // Memory in MiB - 1 is bits 4-11 of the word: keep bits 4 and 5.
    if (item.size() >= 2) {
        item[0] &= 0x3F;
        item[1] &= 0xF0;
    }
    TMemoryStream source;
    Fill(source, item.data(), item.size());
    TFuzzSink sink(1 << 20);
    try {
        PpmdDecodeZipItem(source, sink, expected);
    } catch (const std::exception&) {
    }
    if (expected >= 0 && sink.Written() > expected)
        FuzzFail("PPMd wrote " + std::to_string(sink.Written()) + " bytes of an item of " + std::to_string(expected));
    return 0;
}
