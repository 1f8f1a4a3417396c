// Decode speed of the zip methods (bzip2, LZMA, PPMd) on the items of one archive per method,
// CRC-32 included as in an extraction. bench/methods_bench.sh runs it next to
// unzip, bsdtar and 7-Zip on the same archives; by default it reads the test
// fixtures (VELOCARTA_METHODS_BENCH names another folder).
#include "AbBzip2.h"
#include "AbLZMA.h"
#include "AbPPMd.h"
#include "AbUtils.h"
#include "ZipItems.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string BenchDir()
{
    const char* dir = std::getenv("VELOCARTA_METHODS_BENCH");
    return dir ? dir : VELOCARTA_METHODS_FIXTURES;
}

// Counts and checksums what the decoder writes, keeping nothing.
class CrcSink : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        Crc32Update(FCrc, buffer, static_cast<std::int64_t>(count));
        FSize += static_cast<std::int64_t>(count);
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return FSize; }
    std::uint32_t Crc() const { return ~FCrc; }

private:
    std::uint32_t FCrc = 0xFFFFFFFF;
    std::int64_t FSize = 0;
};

template <class Decoder>
void DecodeArchive(benchmark::State& state, const char* zip, Decoder decode)
{
    const auto items = ReadZipItems(BenchDir() + "/" + zip);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& item : items) {
            TMemoryStream input;
            input.Write(item.Data.data(), item.Data.size());
            input.SetPosition(0);
            CrcSink out;
            decode(input, out, static_cast<std::int64_t>(item.UncompressedSize));
            if (out.Crc() != item.Crc32)
                state.SkipWithError("CRC mismatch");
            bytes += static_cast<std::int64_t>(item.UncompressedSize);
        }
    }
    state.SetBytesProcessed(bytes);
}

void BM_Methods_Bzip2(benchmark::State& state)
{
    DecodeArchive(state, "bzip2_infozip.zip", [](TStream& input, TStream& out, std::int64_t size) {
        Bzip2DecodeZipItem(input, out, size);
    });
}

void BM_Methods_Lzma(benchmark::State& state)
{
    DecodeArchive(state, "lzma_eos.zip", LzmaDecodeZipItem);
}

void BM_Methods_PpmdOrder6(benchmark::State& state)
{
    DecodeArchive(state, "ppmd_o6_16m.zip", PpmdDecodeZipItem);
}

void BM_Methods_PpmdOrder8(benchmark::State& state)
{
    DecodeArchive(state, "ppmd_o8_1m_restart.zip", PpmdDecodeZipItem);
}

} // namespace

BENCHMARK(BM_Methods_Bzip2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Methods_Lzma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Methods_PpmdOrder6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Methods_PpmdOrder8)->Unit(benchmark::kMillisecond);
