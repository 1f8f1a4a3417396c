#include "AbGzTyp.h"

#include "AbBrowse.h"
#include "AbBytes.h"
#include "AbDfBase.h"
#include "AbDfDec.h"
#include "AbTarTyp.h"

#include <array>

namespace {

constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;

// Reads up to and including a zero byte, or to the end of the stream.
std::string ReadZeroTerminated(TStream& stream)
{
    std::string text;
    std::array<char, 1023> chunk;
    for (;;) {
        const std::size_t got = stream.Read(chunk.data(), chunk.size());
        if (got == 0)
            return text;
        const auto end = std::find(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got), '\0');
        text.append(chunk.begin(), end);
        if (end != chunk.begin() + static_cast<std::ptrdiff_t>(got)) {
            stream.Seek(-static_cast<std::int64_t>(got - static_cast<std::size_t>(end - chunk.begin()) - 1), soCurrent);
            return text;
        }
    }
}

// Reads the member header at the stream's position, leaving the stream at
// the deflate data. False when it is no deflate member.
bool ReadGzipHeader(TStream& stream, TAbGzHeader& header)
{
    std::array<std::uint8_t, 10> fixed;
    stream.ReadBuffer(fixed.data(), fixed.size());
    header.ID1 = fixed[0];
    header.ID2 = fixed[1];
    header.CompMethod = fixed[2];
    header.Flags = fixed[3];
    header.ModTime = AbGetLE32(fixed.data() + 4);
    header.XtraFlags = fixed[8];
    header.OS = fixed[9];
    if (header.ID1 != 31 || header.ID2 != 139 || header.CompMethod != 8)
        return false;
    if (header.Flags & kFlagExtra) {
        std::array<std::uint8_t, 2> length;
        stream.ReadBuffer(length.data(), length.size());
        stream.Seek(AbGetLE16(length.data()), soCurrent);
    }
    if (header.Flags & kFlagName)
        ReadZeroTerminated(stream);
    if (header.Flags & kFlagComment)
        ReadZeroTerminated(stream);
    if (header.Flags & kFlagHeaderCrc)
        stream.Seek(2, soCurrent);
    return true;
}

} // namespace

TAbArchiveType VerifyGzip(TStream& stream)
{
    const std::int64_t start = stream.Position();
    TAbArchiveType result = atUnknown;
    try {
        stream.SetPosition(0);
        TAbGzHeader header;
        if (ReadGzipHeader(stream, header)) {
            result = atGzip;
            // A tar inside shows in the first 512 bytes of the data.
            TMemoryStream start512;
            start512.SetSize(1024);
            TAbDeflateHelper helper;
            helper.SetPartialSize(512);
            Inflate(&stream, &start512, &helper);
            start512.SetPosition(0);
            if (VerifyTar(start512) == atTar)
                result = atGzippedTar;
        }
    } catch (const EReadError&) {
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}
