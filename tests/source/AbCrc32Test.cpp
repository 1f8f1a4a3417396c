#include "AbCrc32Kernels.h"
#include "AbUtils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// zlib keeps the complemented register: its crc32(~r, ...) is ~(our r after
// the same bytes). It answers 0 for a null buffer, whatever the register.
std::uint32_t ZlibUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    if (n == 0)
        return crc;
    return ~static_cast<std::uint32_t>(crc32_z(~crc & 0xFFFFFFFFu, p, n));
}

const std::vector<std::uint8_t>& RandomBytes()
{
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(4u << 20);
        std::mt19937 random(20240611);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        return b;
    }();
    return bytes;
}

// `length` random bytes at `offset` in a heap block that ends right after
// them, so the sanitizer build catches a kernel reading past the end.
std::vector<std::uint8_t> PlacedBytes(std::size_t offset, std::size_t length)
{
    const auto& bytes = RandomBytes();
    std::vector<std::uint8_t> block(offset + length);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), block.begin() + static_cast<std::ptrdiff_t>(offset));
    return block;
}

TEST(AbCrc32, KnownValues)
{
    struct {
        const char* Text;
        std::uint32_t Crc;
    } const cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"abc", 0x352441C2},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Crc32OfText(c.Text), c.Crc) << '"' << c.Text << '"';

    EXPECT_EQ(AbCrc32Table[0], 0x00000000u);
    EXPECT_EQ(AbCrc32Table[1], 0x77073096u);
    EXPECT_EQ(AbCrc32Table[255], 0x2D02EF8Du);
}

TEST(AbCrc32, UpdateWithoutInversionAndNonPositiveCount)
{
    std::uint32_t crc = 0xFFFFFFFF;
    Crc32Update(crc, "abc", 3);
    EXPECT_EQ(crc, ~0x352441C2u);

    for (std::int64_t count : {0, -1, -1000}) {
        std::uint32_t unchanged = 0x12345678;
        Crc32Update(unchanged, "abc", count);
        EXPECT_EQ(unchanged, 0x12345678u) << count;
        Crc32Update(unchanged, nullptr, count);
        EXPECT_EQ(unchanged, 0x12345678u) << count;
    }
}

// The byte step decryption relies on agrees with the block update.
TEST(AbCrc32, ByteUpdateMatchesBlockUpdate)
{
    const auto& data = RandomBytes();
    std::uint32_t byByte = 0x9ABCDEF0;
    for (std::size_t i = 0; i < 1000; ++i)
        byByte = Crc32UpdateByte(data[i], byByte);
    std::uint32_t byBlock = 0x9ABCDEF0;
    Crc32Update(byBlock, data.data(), 1000);
    EXPECT_EQ(byBlock, byByte);
}

// On a CPU with carry-less multiply the widest kernel must be the one in use.
TEST(AbCrc32, UsesWidestAvailableKernel)
{
    TAbCrc32Kernel widest = ckPortable;
    if (AbCrc32KernelAvailable(ckVpclmul))
        widest = ckVpclmul;
    else if (AbCrc32KernelAvailable(ckPclmul))
        widest = ckPclmul;
    EXPECT_EQ(AbCrc32ActiveKernel(), widest);
    EXPECT_TRUE(AbCrc32KernelAvailable(ckPortable));
}

class AbCrc32Kernel : public ::testing::TestWithParam<TAbCrc32Kernel> {
protected:
    void SetUp() override
    {
        if (!AbCrc32KernelAvailable(GetParam()))
            GTEST_SKIP() << "this CPU lacks the kernel";
    }
    std::uint32_t Update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) const
    {
        return AbCrc32UpdateWith(GetParam(), crc, p, n);
    }
};

// Every length around the kernels' block and round sizes, at every offset
// within a cache line, with a register that is not all ones.
TEST_P(AbCrc32Kernel, ShortBuffersAtEveryOffset)
{
    for (std::size_t offset = 0; offset < 64; ++offset)
        for (std::size_t length = 0; length <= 300; ++length) {
            const auto block = PlacedBytes(offset, length);
            const auto* data = block.data() + offset;
            const std::uint32_t start = static_cast<std::uint32_t>(0x9E3779B9u * (offset * 301 + length));
            ASSERT_EQ(Update(start, data, length), ZlibUpdate(start, data, length))
                << "offset " << offset << ", length " << length;
        }
}

TEST_P(AbCrc32Kernel, LongBuffers)
{
    const std::size_t lengths[] = {511, 512, 513, 1023, 1024 + 15, 4096 + 63, 65536 + 5, 1u << 20, (4u << 20) - 64};
    for (std::size_t length : lengths)
        for (std::size_t offset : {0, 1, 7, 15, 31, 48, 63}) {
            const auto block = PlacedBytes(offset, length);
            const auto* data = block.data() + offset;
            ASSERT_EQ(Update(0xFFFFFFFF, data, length), ZlibUpdate(0xFFFFFFFF, data, length))
                << "offset " << offset << ", length " << length;
        }
}

// A register carried from one call to the next gives the same result as one
// call over the whole buffer, however the buffer is cut.
TEST_P(AbCrc32Kernel, ChainedChunks)
{
    const auto& bytes = RandomBytes();
    const std::size_t total = 1u << 20;
    const std::uint32_t whole = ZlibUpdate(0xFFFFFFFF, bytes.data(), total);
    std::mt19937 random(7);
    for (std::size_t maxChunk : {17u, 300u, 5000u, 200000u}) {
        std::uniform_int_distribution<std::size_t> chunkSize(0, maxChunk);
        std::uint32_t crc = 0xFFFFFFFF;
        for (std::size_t done = 0; done < total;) {
            const std::size_t n = std::min(chunkSize(random), total - done);
            crc = Update(crc, bytes.data() + done, n);
            done += n;
        }
        EXPECT_EQ(crc, whole) << "chunks up to " << maxChunk;
    }
}

INSTANTIATE_TEST_SUITE_P(, AbCrc32Kernel, ::testing::Values(ckPortable, ckPclmul, ckVpclmul),
                         [](const ::testing::TestParamInfo<TAbCrc32Kernel>& kernel) -> std::string {
                             switch (kernel.param) {
                             case ckPclmul:
                                 return "Pclmul";
                             case ckVpclmul:
                                 return "Vpclmul";
                             default:
                                 return "Portable";
                             }
                         });

// The public entry, cut the same way.
TEST(AbCrc32, UpdateChainsAcrossCalls)
{
    const auto& bytes = RandomBytes();
    std::mt19937 random(11);
    std::uniform_int_distribution<std::int64_t> chunkSize(0, 3000);
    std::uint32_t crc = 0xFFFFFFFF;
    std::int64_t done = 0;
    const auto total = static_cast<std::int64_t>(bytes.size());
    while (done < total) {
        const std::int64_t n = std::min(chunkSize(random), total - done);
        Crc32Update(crc, bytes.data() + done, n);
        done += n;
    }
    EXPECT_EQ(crc, ZlibUpdate(0xFFFFFFFF, bytes.data(), bytes.size()));
}

} // namespace
