#include "AbPPMd.h"

#include "AbExcept.h"
#include "AbPPMdModel.h"

#include <algorithm>

namespace {

constexpr std::size_t kOutBufferSize = 4096;

[[noreturn]] void RaiseReadError()
{
    throw EAbReadError();
}

} // namespace

void PpmdByteReader::Refill()
{
    FCount = FInput.Read(FBuffer, kBufferSize);
    FPosition = 0;
    if (FCount == 0)
        RaiseReadError();
}

void PpmdDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize)
{
    PpmdByteReader reader(input);
    std::uint8_t word[2];
    input.ReadBuffer(word, sizeof word);
    const unsigned parameters = word[0] | (word[1] << 8);
    const unsigned order = (parameters & 0x0F) + 1;
    const std::uint32_t memorySize = (((parameters >> 4) & 0xFF) + 1) << 20;
    const unsigned restoreMethod = parameters >> 12;
    // Order 1 would ask the model to go on with a previous item's statistics
    // (its "solid" mode), which a zip item never has.
    if (order < PpmdModel::kMinOrder || restoreMethod > PpmdModel::kRestoreCutOff)
        throw EAbZipInvalidMethod();

    PpmdModel model(memorySize);
    PpmdRangeDecoder rc(reader);
    rc.Init();
    model.Init(order, restoreMethod);

    std::uint8_t buffer[kOutBufferSize];
    std::int64_t left = uncompressedSize;
    int stop = 0;
    while (stop == 0 && left > 0) {
        const std::size_t n = model.DecodeBlock(rc, buffer, static_cast<std::size_t>(std::min<std::int64_t>(left, kOutBufferSize)), stop);
        out.WriteBuffer(buffer, n);
        left -= static_cast<std::int64_t>(n);
    }
    // The end marker must come by the item's size; a byte beyond it means
    // the data are not what the header describes.
    if (stop == 0) {
        std::uint8_t extra;
        model.DecodeBlock(rc, &extra, 1, stop);
        if (stop == 0)
            RaiseReadError();
    }
}
