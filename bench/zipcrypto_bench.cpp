// Traditional zip decryption throughput: DecodeBuffer over a 16 MiB block.
// Each byte's keys depend on the byte before, so the rate is bound by one
// chain of two table lookups and two multiplies per byte.
#include "AbDfCryS.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void BM_ZipCrypto_DecodeBuffer(benchmark::State& state)
{
    std::vector<std::uint8_t> data(16u << 20, 0x5A);
    TAbZipDecryptEngine engine;
    std::uint8_t header[12] = {};
    // Any header whose last byte decrypts to the check byte will do.
    for (int last = 0; last < 256; ++last) {
        header[11] = static_cast<std::uint8_t>(last);
        if (engine.VerifyHeader(header, "segreto", 0))
            break;
    }
    for (auto _ : state) {
        engine.DecodeBuffer(data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_ZipCrypto_DecodeBuffer)->Unit(benchmark::kMillisecond);

} // namespace
