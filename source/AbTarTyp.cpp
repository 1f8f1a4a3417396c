#include "AbTarTyp.h"

#include "AbBrowse.h"

#include <array>
#include <vector>

namespace {

constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumWidth = 8;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeWidth = 12;
constexpr std::size_t kLinkFlagOffset = 156;

// Meta headers carry their payload in the data blocks that follow.
bool IsMetaHeader(char linkFlag)
{
    return linkFlag == 'K' || linkFlag == 'L' || linkFlag == 'X' || linkFlag == 'g' || linkFlag == 'x';
}

std::string_view Field(const std::uint8_t* block, std::size_t offset, std::size_t width)
{
    return {reinterpret_cast<const char*>(block) + offset, width};
}

} // namespace

std::int64_t ParseOctal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i)
        value = value * 8 + static_cast<std::uint64_t>(text[i] - '0');
    return static_cast<std::int64_t>(value);
}

std::int64_t RoundToTarBlock(std::int64_t size)
{
    return (size + 511) / 512 * 512;
}

bool TarHeaderChecksumPasses(const std::uint8_t* block)
{
    const std::int64_t stored = ParseOctal(Field(block, kChecksumOffset, kChecksumWidth));
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < AB_TAR_RECORDSIZE; ++i)
        sum += (i >= kChecksumOffset && i < kChecksumOffset + kChecksumWidth) ? ' ' : block[i];
    return sum == stored;
}

TAbArchiveType VerifyTar(TStream& stream)
{
    const std::int64_t start = stream.Position();
    TAbArchiveType result = atTar;
    try {
        std::array<std::uint8_t, AB_TAR_RECORDSIZE> block;
        for (;;) {
            stream.ReadBuffer(block.data(), block.size());
            // Every header block is checked, also that of an entry of an
            // unknown type: otherwise any text would pass as tar.
            if (!TarHeaderChecksumPasses(block.data()))
                result = atUnknown;
            const char linkFlag = static_cast<char>(block[kLinkFlagOffset]);
            if (!IsMetaHeader(linkFlag) || result == atUnknown)
                break;
            const std::int64_t dataBlocks = RoundToTarBlock(ParseOctal(Field(block.data(), kSizeOffset, kSizeWidth))) / 512;
            stream.Seek(dataBlocks * 512, soCurrent);
            if (stream.Position() > stream.Size())
                throw EReadError();
        }
    } catch (const EReadError&) {
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}
