/*
 * Tests WavPackDecodeZipItem, which reads a zip item of method 97 from one stream and writes the
 * decoded WAV file to another, holding the output to a byte limit. Decode feeds the item through a
 * TrickleStream using the given step and returns what the SinkStream collected; Raised returns the
 * message of any Exception the decoder throws. The tests check exact output for every fixture and
 * read step, 8-bit silence, rejection of non-WavPack input, damaged and cut items, the size limit,
 * and that a stream's own exception escapes unchanged.
 */
#include "AbWavPack.h"

#include "MethodFixtures.h"

#include <gtest/gtest.h>

namespace {

// limit defaults to -1, as used where no item size is given, and step to SIZE_MAX; step is handed
// to TrickleStream to split the reads.
std::string Decode(const std::string& data, std::int64_t limit = -1, std::size_t step = SIZE_MAX)
{
    TrickleStream input(data, step);
    SinkStream out;
    WavPackDecodeZipItem(input, out, limit);
    return out.Data();
}

std::string Raised(const std::string& data, std::int64_t limit = -1)
{
    try {
        Decode(data, limit);
    } catch (const Exception& e) {
        return e.Message();
    }
    // The string nothing marks a decode that threw no Exception.
    return "nothing";
}

TEST(AbWavPack, ItemsGiveBackTheWavFiles)
{
    for (const auto& item : ReadZipItems(MethodFixture("wavpack.zip"))) {
        ASSERT_EQ(item.Method, 97) << item.Name;
        const std::string original = MethodOriginal(item.Name);
        // Every read step from ReadSteps must give the same bytes, so decoding must not depend on
        // how the input arrives.
        for (std::size_t step : ReadSteps())
            EXPECT_EQ(Decode(item.Data, static_cast<std::int64_t>(item.UncompressedSize), step), original)
                << item.Name << " read " << StepName(step);
    }
}

TEST(AbWavPack, EightBitSilenceIsUnsigned)
{
    const auto item = MethodItem("wavpack.zip", "u8_mono_silence.wav");
    const std::string wav = Decode(item.Data, static_cast<std::int64_t>(item.UncompressedSize), 1);
    const std::size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    // Eight-bit WAV samples are unsigned, so silence is 0x80 rather than 0; adding 8 skips the
    // data tag and its 4-byte length, leaving 3000 sample bytes.
    EXPECT_EQ(wav.substr(data + 8), std::string(3000, '\x80'));
}

TEST(AbWavPack, NotAWavPackFile)
{
    for (const std::string& data : {std::string(), std::string("RIFF....WAVEfmt "), std::string(5000, '\x17')}) {
        const std::string message = Raised(data);
        EXPECT_EQ(message.rfind("WavPack decompression failed: ", 0), 0u) << message;
        // The message must be longer than the 30-character prefix, so a reason has to follow it.
        EXPECT_GT(message.size(), 30u) << "the library's reason follows";
    }
}

TEST(AbWavPack, DamagedOrCutItemsEndCleanly)
{
    const auto item = MethodItem("wavpack.zip", "s16_stereo.wav");
    const std::string original = MethodOriginal("s16_stereo.wav");
    const auto limit = static_cast<std::int64_t>(item.UncompressedSize);
    // Each offset is flipped by XOR 0x5A; the decoder may either return output that differs from
    // the original or throw, but a throw must carry the WavPack prefix.
    for (std::size_t offset : {40u, 100u, 5000u, 60000u, 113000u}) {
        std::string damaged = item.Data;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x5A);
        try {
            EXPECT_NE(Decode(damaged, limit), original) << offset;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.Message()).rfind("WavPack decompression failed: ", 0), 0u) << e.Message();
        }
    }
    // Truncated items either return less than the whole file or throw the prefixed error.
    for (std::size_t length : {10u, 32u, 1000u, 60000u})
        try {
            EXPECT_LT(Decode(item.Data.substr(0, length), limit).size(), original.size()) << length;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.Message()).rfind("WavPack decompression failed: ", 0), 0u) << e.Message();
        }
}

TEST(AbWavPack, OutputIsHeldToTheItemSize)
{
    const auto item = MethodItem("wavpack.zip", "s16_mono.wav");
    // Both a small limit and one byte under the true size must throw, with the limit named in the
    // message.
    EXPECT_EQ(Raised(item.Data, 1000), "WavPack decompression failed: output exceeds the item's size of 1000 bytes");
    EXPECT_EQ(Raised(item.Data, static_cast<std::int64_t>(item.UncompressedSize) - 1),
              Format("WavPack decompression failed: output exceeds the item's size of %llu bytes",
                     static_cast<unsigned long long>(item.UncompressedSize - 1)));
}

// A stream error inside the library's reads comes out as itself.
TEST(AbWavPack, StreamErrorsPassThrough)
{
    class FailingStream : public TrickleStream {
    public:
        using TrickleStream::TrickleStream;
        std::size_t Read(void* buffer, std::size_t count) override
        {
            // Throws once more than 2000 bytes have been consumed, partway through decoding.
            if (Position() > 2000)
                throw EReadError();
            return TrickleStream::Read(buffer, count);
        }
    };
    const auto item = MethodItem("wavpack.zip", "s24_stereo.wav");
    FailingStream input(item.Data);
    SinkStream out;
    // The EReadError must reach the caller as itself, not wrapped in the WavPack decompression
    // message.
    EXPECT_THROW(WavPackDecodeZipItem(input, out, -1), EReadError);
}

} // namespace
