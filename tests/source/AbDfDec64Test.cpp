// Deflate64 streams made by 7-Zip, decoded byte-exact.
#include "DeflateTestSupport.h"

#include "AbExcept.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <filesystem>

using namespace dftest;

namespace {

namespace fs = std::filesystem;

// Takes Deflate64 items that 7-Zip wrote at levels 1, 5 and 9 from the first local header of the
// zip and decodes them with RunInflate. The result must match the input, its CRC and the exact
// stream length. The data is built so that matches need Deflate64's longer distances and lengths,
// and the same stream read as plain Deflate must fail or give other bytes.
std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Bytes are assembled little-endian, as zip stores its fields.
std::uint16_t Le16(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

struct ZipEntry {
    int Method;
    std::uint32_t Crc;
    Bytes Data;
};

// The first item of a zip: its local header gives method, CRC and sizes.
ZipEntry FirstItem(const Bytes& zip)
{
    // 0x04034B50 is the zip local file header signature.
    if (zip.size() < 30 || Le32(zip, 0) != 0x04034B50)
        throw std::runtime_error("no local header");
    // With bit 3 set, the sizes in the local header are not final, so the compressed size cannot
    // be read from here.
    if (Le16(zip, 6) & 0x0008)
        throw std::runtime_error("sizes in a data descriptor");
    const std::uint32_t size = Le32(zip, 18);
    // The data starts after the 30 fixed bytes, the name and the extra field.
    const std::size_t start = 30u + Le16(zip, 26) + Le16(zip, 28);
    // 0xFFFFFFFF means the real size is in a Zip64 extra field, which this helper does not read.
    if (size == 0xFFFFFFFF || start + size > zip.size())
        throw std::runtime_error("bad compressed size");
    // The method comes from byte 8 and the CRC from byte 14.
    return {Le16(zip, 8), Le32(zip, 14), Bytes(zip.begin() + static_cast<std::ptrdiff_t>(start), zip.begin() + static_cast<std::ptrdiff_t>(start + size))};
}

Bytes ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Blocks repeated at distances up to 64 KiB give matches up to 65,538 bytes
// long from as far back as 65,536 bytes.
Bytes Deflate64Data()
{
    // The total is 1,220,000 + 2,097,152 + 300,000 + 1,048,576 + 990,000 + 500,000 = 6,155,728
    // bytes.
    Bytes data;
    auto append = [&data](const Bytes& more) { data.insert(data.end(), more.begin(), more.end()); };
    // Each repeat is 61,000 bytes after the last: beyond plain Deflate's 32 KiB window, but within
    // Deflate64's 64 KiB window.
    const Bytes far = RandomBytes(61000, 1);
    for (int i = 0; i < 20; ++i)
        append(far);
    append(TextBytes(2u << 20, 2));
    // A 300,000-byte run of one byte allows matches longer than plain Deflate's limit of 258.
    data.insert(data.end(), 300000, 'r');
    append(BinaryBytes(1u << 20));
    // A distance of 33,000 is just over 32,768, which again only Deflate64 can reach.
    const Bytes near = RandomBytes(33000, 3);
    for (int i = 0; i < 30; ++i)
        append(near);
    append(RepetitiveBytes(500000, 4));
    return data;
}

class Deflate64From7Zip : public ::testing::TestWithParam<int> {};

TEST_P(Deflate64From7Zip, DecodesByteExact)
{
    // The test skips when the 7zz command is missing, rather than failing.
    if (std::system("command -v 7zz >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "7zz is not installed (scripts/setup installs it)";
    const int level = GetParam();
    // Adding the level and the process id keeps parallel runs from sharing a folder.
    const fs::path dir = fs::temp_directory_path() / ("velocarta_d64_" + std::to_string(level) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Bytes data = Deflate64Data();
    {
        std::ofstream file(dir / "data.bin", std::ios::binary);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string command = "cd '" + dir.string() + "' && 7zz a -tzip -mm=Deflate64 -mx=" + std::to_string(level) +
                                " out.zip data.bin >/dev/null 2>&1";
    // The command's output is discarded, so only its exit status tells whether it worked.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const ZipEntry item = FirstItem(ReadFile(dir / "out.zip"));
    fs::remove_all(dir);
    // Method 9 is Deflate64 in zip.
    ASSERT_EQ(item.Method, 9);
    ASSERT_EQ(item.Crc, ZlibCrc32(data));

    // SourcePosition is checked below against the compressed length: the decoder must stop exactly
    // at the end of the stream.
    const auto r = RunInflate(item.Data, dfoDeflate64, {0x50, 0x4B});
    EXPECT_EQ(r.Output.size(), data.size());
    EXPECT_TRUE(r.Output == data);
    EXPECT_EQ(r.Checksum, item.Crc);
    EXPECT_EQ(r.SourcePosition, static_cast<std::int64_t>(item.Data.size()));
    // The test-only run must still produce the CRC and count the full plain size.
    const auto counted = RunInflate(item.Data, dfoDeflate64 | dfoTestOnly, {}, 5000);
    EXPECT_EQ(counted.Checksum, item.Crc);
    EXPECT_EQ(counted.NormalSize, static_cast<std::int64_t>(data.size()));

    // The stream needs Deflate64: read as plain Deflate it fails or differs.
    bool differs = true;
    // A thrown EAbInflateError leaves differs true, which counts as a rejection.
    try {
        differs = RunInflate(item.Data, 0x0F).Output != data;
    } catch (const EAbInflateError&) {
    }
    EXPECT_TRUE(differs);
}

INSTANTIATE_TEST_SUITE_P(Levels, Deflate64From7Zip, ::testing::Values(1, 5, 9));

} // namespace
