#include "AbBzip2Typ.h"

#include "AbBrowse.h"
#include "AbBzip2.h"
#include "AbTarTyp.h"

#include <array>
#include <cstring>

TAbArchiveType VerifyBzip2(TStream& stream)
{
    const std::int64_t start = stream.Position();
    TAbArchiveType result = atUnknown;
    try {
        stream.SetPosition(0);
        std::array<char, 10> magic{};
        stream.ReadBuffer(magic.data(), magic.size());
        // "BZh", the block size digit, then the first block's "1AY&SY".
        if (std::memcmp(magic.data(), "BZh", 3) == 0 && magic[3] >= '1' && magic[3] <= '9' &&
            std::memcmp(magic.data() + 4, "1AY&SY", 6) == 0) {
            result = atBzip2;
            stream.SetPosition(0);
            TBZDecompressionStream decompressed(stream);
            TMemoryStream head;
            head.CopyFrom(decompressed, 1024);
            head.SetPosition(0);
            if (VerifyTar(head) == atTar)
                result = atBzippedTar;
        }
    } catch (const EReadError&) {
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}
