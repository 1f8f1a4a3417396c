// The xz and Zstandard decoders: zip items of methods 95 (7-Zip's) and 93
// (the zstd tool's frames), whole .xz and .zst streams, and the faults each
// must name.
#include "AbExcept.h"
#include "AbXz.h"
#include "AbZstd.h"
#include "MethodFixtures.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>

namespace {

using ItemDecoder = void (*)(TStream&, TStream&, std::int64_t);

// Decodes a zip item read in pieces of step bytes, passing size as the item's stored uncompressed
// size, and returns the output.
std::string DecodeItem(ItemDecoder decode, const std::string& data, std::int64_t size, std::size_t step = SIZE_MAX)
{
    TrickleStream input(data, step);
    SinkStream out;
    decode(input, out, size);
    return out.Data();
}

// Runs a whole-file decompressor, which takes no expected size, and returns everything it wrote.
std::string DecodeFile(void (*decompress)(TStream&, TStream&), const std::string& data)
{
    TrickleStream input(data);
    SinkStream out;
    decompress(input, out);
    return out.Data();
}

// The class and text of what body raised.
std::string Raised(const std::function<void()>& body)
{
    // Exceptions of other types are not caught here and reach gtest as failures.
    try {
        body();
    } catch (const EAbXzError& e) {
        return "EAbXzError: " + e.Message();
    } catch (const EAbZstdError& e) {
        return "EAbZstdError: " + e.Message();
    } catch (const EAbZipBadSize& e) {
        // The bad-size fault is reported by its class alone, without its message.
        return "EAbZipBadSize";
    }
    return "nothing";
}

// Compresses in memory with liblzma at the given preset and a CRC64 check; the buffer starts at
// lzma_stream_buffer_bound and is trimmed to the bytes written.
std::string XzOf(const std::string& data, std::uint32_t preset = 6)
{
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t written = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                      data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size()),
              LZMA_OK);
    out.resize(written);
    return out;
}

// Compresses into a buffer of ZSTD_compressBound bytes and trims it to the frame's length; a
// library error fails the test instead of throwing.
std::string ZstdOf(const std::string& data, int level = 3)
{
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t written = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    EXPECT_FALSE(ZSTD_isError(written));
    out.resize(written);
    return out;
}

// An xz stream whose block header asks for another LZMA2 dictionary: the
// property byte changed and the header's CRC-32 made right again. The
// block header: its size, flags (bit 6: compressed size follows, bit 7:
// uncompressed size follows, as variable-length integers), then the one
// filter: ID 0x21, property size 1, the property.
std::string WithDictionaryProperty(std::string xz, std::uint8_t property)
{
    // The 12-byte stream header comes first, so the block header starts at 12; its first byte plus
    // one, times 4, is the header size including its trailing CRC-32, e.g. a stored 2 gives 12
    // bytes.
    const std::size_t header = 12;
    const std::size_t headerSize = (static_cast<std::uint8_t>(xz[header]) + 1) * 4;
    const auto flags = static_cast<std::uint8_t>(xz[header + 1]);
    std::size_t at = header + 2;
    // Skips one variable-length integer: every byte with the high bit set is followed by another.
    auto skipNumber = [&] {
        while (static_cast<std::uint8_t>(xz[at++]) & 0x80) {
        }
    };
    if (flags & 0x40)
        skipNumber();
    if (flags & 0x80)
        skipNumber();
    EXPECT_EQ(xz[at], 0x21);
    EXPECT_EQ(xz[at + 1], 1);
    xz[at + 2] = static_cast<char>(property);
    // The CRC-32 covers the block header without its last 4 bytes and is stored least significant
    // byte first.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(xz.data() + header), static_cast<uInt>(headerSize - 4));
    for (int i = 0; i < 4; ++i)
        xz[header + headerSize - 4 + i] = static_cast<char>(crc >> (8 * i));
    return xz;
}

TEST(XzZstdItems, FixturesDecodeExactly)
{
    struct Fixture {
        const char* Zip;
        std::uint16_t Method;
        ItemDecoder Decode;
    };
    for (const Fixture& f : {Fixture{"xz_7z.zip", 95, XzDecodeZipItem}, Fixture{"zstd.zip", 93, ZstdDecodeZipItem},
                             Fixture{"zstd_19.zip", 93, ZstdDecodeZipItem}})
        for (const auto& item : ReadZipItems(MethodFixture(f.Zip))) {
            // 7-Zip stores what does not shrink.
            if (item.Method == 0)
                continue;
            ASSERT_EQ(item.Method, f.Method) << f.Zip << " " << item.Name;
            const std::string original = MethodOriginal(item.Name);
            // Each item is decoded under every read step and compared in full.
            for (std::size_t step : ReadSteps())
                EXPECT_TRUE(DecodeItem(f.Decode, item.Data, static_cast<std::int64_t>(item.UncompressedSize), step) ==
                            original)
                    << f.Zip << " " << item.Name << " read " << StepName(step);
        }
}

TEST(XzZstdItems, FaultsAreNamed)
{
    const std::string text = MethodOriginal("text.txt");
    const auto size = static_cast<std::int64_t>(text.size());
    const std::string xz = XzOf(text);
    const std::string zstd = ZstdOf(text);
    // XOR 0x55 on one byte; data is taken by value, so each case gets its own altered copy.
    auto flipped = [](std::string data, std::size_t at) {
        data[at] = static_cast<char>(data[at] ^ 0x55);
        return data;
    };
    struct Case {
        const char* Fault;
        ItemDecoder Decode;
        std::string Data;
        std::int64_t Size;
        std::string Expected;
    };
    // Both decoders must throw EAbZipBadSize when the stored size is one byte off either way, and
    // must map cut, damaged and foreign input to the texts shown; byte 1 of xz and byte 0 of zstd
    // fall in each format's leading magic.
    const Case cases[] = {
        {"xz sound", XzDecodeZipItem, xz, size, "nothing"},
        {"xz stored size too small", XzDecodeZipItem, xz, size - 1, "EAbZipBadSize"},
        {"xz stored size too large", XzDecodeZipItem, xz, size + 1, "EAbZipBadSize"},
        {"xz cut in half", XzDecodeZipItem, xz.substr(0, xz.size() / 2), size, "EAbXzError: xz: data cut short"},
        {"xz without its index and footer", XzDecodeZipItem, xz.substr(0, xz.size() - 20), size,
         "EAbXzError: xz: data cut short"},
        {"xz damaged in the middle", XzDecodeZipItem, flipped(xz, xz.size() / 2), size, "EAbXzError: xz: data damaged"},
        {"xz not xz", XzDecodeZipItem, flipped(xz, 1), size, "EAbXzError: xz: not xz data"},
        {"xz empty", XzDecodeZipItem, "", size, "EAbXzError: xz: data cut short"},
        {"xz unknown filter", XzDecodeZipItem, WithDictionaryProperty(xz, 41), size,
         "EAbXzError: xz: unsupported filter, check or header option"},
        {"zstd sound", ZstdDecodeZipItem, zstd, size, "nothing"},
        {"zstd stored size too small", ZstdDecodeZipItem, zstd, size - 1, "EAbZipBadSize"},
        {"zstd stored size too large", ZstdDecodeZipItem, zstd, size + 1, "EAbZipBadSize"},
        {"zstd cut in half", ZstdDecodeZipItem, zstd.substr(0, zstd.size() / 2), size,
         "EAbZstdError: zstd: data cut short"},
        {"zstd damaged in the middle", ZstdDecodeZipItem, flipped(zstd, zstd.size() / 2), size,
         "EAbZstdError: zstd: data damaged"},
        {"zstd not zstd", ZstdDecodeZipItem, flipped(zstd, 0), size, "EAbZstdError: zstd: not Zstandard data"},
        {"zstd empty", ZstdDecodeZipItem, "", size, "EAbZstdError: zstd: data cut short"},
        // A frame without content size whose window descriptor says 2^31
        // bytes, then one raw block of one byte.
        {"zstd window of 2 GiB", ZstdDecodeZipItem, std::string("\x28\xB5\x2F\xFD\x00\xA8\x09\x00\x00x", 10), 1,
         "EAbZstdError: zstd: the frame asks for a window larger than the 1024 MiB allowed"},
        {"zstd window of 1 MiB", ZstdDecodeZipItem, std::string("\x28\xB5\x2F\xFD\x00\x50\x09\x00\x00x", 10), 1,
         "nothing"},
    };
    // Each case decodes from scratch with the default read step and compares the exception class
    // and text.
    for (const Case& c : cases)
        EXPECT_EQ(Raised([&] { DecodeItem(c.Decode, c.Data, c.Size); }), c.Expected) << c.Fault;
}

TEST(XzZstdItems, DictionaryAboveOneGibibyteIsRefused)
{
    const std::string xz = XzOf("small");
    // LZMA2 dictionary property p: (2 | (p & 1)) << (p / 2 + 11) bytes.
    EXPECT_EQ(Raised([&] { DecodeItem(XzDecodeZipItem, WithDictionaryProperty(xz, 36), 5); }), "nothing"); // 1 GiB
    // By the formula above, 36 gives 2 << 29, 1 GiB, which must pass, and 37 gives 3 << 29, 1.5
    // GiB, which is refused with a message that starts with the asked amount.
    const std::string refused = Raised([&] { DecodeItem(XzDecodeZipItem, WithDictionaryProperty(xz, 37), 5); });
    EXPECT_EQ(refused.rfind("EAbXzError: xz: the data ask for 15", 0), 0u) << refused; // 1.5 GiB
    EXPECT_NE(refused.find("more than the 1024 MiB allowed"), std::string::npos) << refused;
}

TEST(XzZstdItems, NothingPastTheStoredSizeIsWritten)
{
    const std::string text = MethodOriginal("big.txt");
    for (const auto& [name, decode, data] : {std::tuple<const char*, ItemDecoder, std::string>{"xz", XzDecodeZipItem, XzOf(text)},
                                             {"zstd", ZstdDecodeZipItem, ZstdOf(text)}}) {
        TrickleStream input(data);
        SinkStream out;
        // Declaring fewer bytes than the text holds must stop each decoder with EAbZipBadSize,
        // having written at most the declared bytes, and those bytes must be the start of the
        // text.
        const std::int64_t declared = 100000;
        EXPECT_THROW(decode(input, out, declared), EAbZipBadSize) << name;
        EXPECT_LE(static_cast<std::int64_t>(out.Data().size()), declared) << name;
        EXPECT_EQ(out.Data(), text.substr(0, out.Data().size())) << name;
    }
}

TEST(XzZstdFiles, ConcatenatedStreamsAndFramesDecodeWhole)
{
    const std::string a = MethodOriginal("text.txt"), b = MethodOriginal("short.txt");
    // xz allows zero padding in multiples of four between streams.
    EXPECT_TRUE(DecodeFile(DecompressXz, XzOf(a) + std::string(8, '\0') + XzOf(b, 1)) == a + b);
    // A skippable frame between two frames is passed over.
    const std::string skippable("\x50\x2A\x4D\x18\x03\x00\x00\x00xyz", 11);
    EXPECT_TRUE(DecodeFile(DecompressZstd, ZstdOf(a) + skippable + ZstdOf(b, 19)) == a + b);
    // Compressed empty input still forms a stream or frame; decoding it must give an empty result,
    // not an error.
    EXPECT_EQ(DecodeFile(DecompressZstd, ZstdOf("")), "");
    EXPECT_EQ(DecodeFile(DecompressXz, XzOf("")), "");
    // Bytes after the last stream that are not padding are damage.
    EXPECT_EQ(Raised([&] { DecodeFile(DecompressXz, XzOf(b) + "junk"); }).rfind("EAbXzError", 0), 0u);
    EXPECT_EQ(Raised([&] { DecodeFile(DecompressZstd, ZstdOf(b) + "junk"); }).rfind("EAbZstdError", 0), 0u);
}

TEST(XzZstdFiles, MagicRecognised)
{
    const std::string xz = XzOf("x"), zstd = ZstdOf("x");
    const auto* x = reinterpret_cast<const std::uint8_t*>(xz.data());
    const auto* z = reinterpret_cast<const std::uint8_t*>(zstd.data());
    // StartsXzStream needs 6 bytes and StartsZstdFrame 4; one byte short is refused even when the
    // bytes present match.
    EXPECT_TRUE(StartsXzStream(x, 6));
    EXPECT_FALSE(StartsXzStream(x, 5));
    EXPECT_FALSE(StartsXzStream(z, 6));
    EXPECT_TRUE(StartsZstdFrame(z, 4));
    // A second 4-byte value is accepted as well, so the zstd check does not test for a single
    // fixed magic.
    EXPECT_TRUE(StartsZstdFrame(reinterpret_cast<const std::uint8_t*>("\x5F\x2A\x4D\x18"), 4));
    EXPECT_FALSE(StartsZstdFrame(x, 6));
    EXPECT_FALSE(StartsZstdFrame(z, 3));
}

} // namespace
