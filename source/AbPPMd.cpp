#include "AbPPMd.h"

#include "AbExcept.h"
#include "AbPPMdModel.h"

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
    std::size_t filled = 0;
    std::int64_t left = uncompressedSize;
    for (;;) {
        const int symbol = model.DecodeSymbol(rc);
        if (symbol < 0)
            break;
        // The end marker must come by the item's size; a byte beyond it
        // means the data are not what the header describes.
        if (left == 0)
            RaiseReadError();
        --left;
        buffer[filled++] = static_cast<std::uint8_t>(symbol);
        if (filled == kOutBufferSize) {
            out.WriteBuffer(buffer, filled);
            filled = 0;
        }
    }
    out.WriteBuffer(buffer, filled);
}
