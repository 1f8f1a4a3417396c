// A WinZip AES item from arbitrary bytes, inside a zip made around it: the
// first byte gives the AES strength (bits 0-1) and vendor version (bit 2),
// the second the method under the encryption (stored, deflate, zstd, xz),
// the next three the stored size; the rest is the item's data: salt,
// verifier, encrypted data and authentication code. The password is the
// one the seeds were made with, so mutated data get past the verifier.
#include "AbBytes.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

#include <vector>

int FuzzAes(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    static constexpr std::uint16_t kMethods[] = {0, 8, 93, 95};
    const std::uint8_t strength = data[0] & 3;
    const std::uint16_t version = (data[0] & 4) ? 1 : 2;
    const std::uint16_t method = kMethods[data[1] & 3];
    const std::uint32_t declared = FuzzLE(data + 2, 3);
    const std::uint8_t* item = data + 5;
    const auto itemSize = static_cast<std::uint32_t>(size - 5);

    // The 0x9901 field: size 7, vendor version, "AE", strength, method.
    std::uint8_t field[11] = {0x01, 0x99, 7, 0, 0, 0, 'A', 'E', strength, 0, 0};
    AbPutLE16(field + 4, version);
    AbPutLE16(field + 9, method);
    std::vector<std::uint8_t> zip;
    auto put = [&zip](const void* bytes, std::size_t count) {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        zip.insert(zip.end(), p, p + count);
    };
    auto put16 = [&](std::uint16_t v) { std::uint8_t b[2]; AbPutLE16(b, v); put(b, 2); };
    auto put32 = [&](std::uint32_t v) { std::uint8_t b[4]; AbPutLE32(b, v); put(b, 4); };
    // Local header: version 51, flag bit 0, method 99, no time, CRC 0.
    put32(0x04034b50); put16(51); put16(1); put16(99); put16(0); put16(0x21); put32(0);
    put32(itemSize); put32(declared); put16(1); put16(sizeof field); put("a", 1); put(field, sizeof field);
    put(item, itemSize);
    const auto central = static_cast<std::uint32_t>(zip.size());
    put32(0x02014b50); put16(63); put16(51); put16(1); put16(99); put16(0); put16(0x21); put32(0);
    put32(itemSize); put32(declared); put16(1); put16(sizeof field); put16(0); put16(0); put16(0); put32(0);
    put32(0); put("a", 1); put(field, sizeof field);
    const auto centralSize = static_cast<std::uint32_t>(zip.size()) - central;
    put32(0x06054b50); put16(0); put16(0); put16(1); put16(1); put32(centralSize); put32(central); put16(0);

    TMemoryStream stream;
    Fill(stream, zip.data(), zip.size());
    try {
        TAbZipArchive archive(stream, "fuzz.zip");
        archive.SetPassword("Velocarta-AES-prova");
        archive.SetPasswordRetries(0);
        archive.SetTestHelper(AbVerifyZipItem);
        archive.SetExtractToStreamHelper(AbExtractZipItemToStream);
        archive.Load();
        TFuzzSink sink(TFuzzSink::kLimit);
        try {
            archive.ExtractItemToStream(0, sink);
        } catch (const std::exception&) {
        }
        if (sink.Written() > declared)
            FuzzFail("output past the stored size");
    } catch (const std::exception&) {
    }
    return 0;
}
