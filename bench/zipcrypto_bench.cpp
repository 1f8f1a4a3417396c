// Traditional zip decryption: the rate of DecodeBuffer alone, and its cost
// over testing the same 100 MiB deflated item unencrypted through the zip
// layer. Each byte's keys depend on the byte before, so DecodeBuffer is bound
// by one dependency chain; long items are decrypted ahead on a worker thread
// while the inflater takes the previous block, so in wall time the item costs
// the larger of inflating and decrypting, given a free core.
#include "AbUtils.h"
#include "AbDfCryS.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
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

// The floor for any byte-serial decryptor: only the recurrence from one key
// byte to the next (key-byte CRC look-up, xor, multiply, add, shift, CRC
// look-up, xor), with the values that are known early held fixed. No
// decryption loop can run faster than this on the same machine.
void BM_ZipCrypto_KeyChainFloor(benchmark::State& state)
{
    std::vector<std::uint8_t> keyByteCrc(1u << 14);
    std::vector<std::uint16_t> crcIndex(256);
    for (std::uint32_t i = 0; i < keyByteCrc.size(); ++i) {
        const std::uint32_t t = (i << 2) | 2;
        keyByteCrc[i] = static_cast<std::uint8_t>(AbCrc32Table[static_cast<std::uint8_t>((t * (t ^ 1)) >> 8)]);
    }
    for (std::uint32_t b = 0; b < 256; ++b)
        crcIndex[b] = static_cast<std::uint16_t>((AbCrc32Table[b] >> 2) & 0x3FFF);
    constexpr std::size_t kBytes = 16u << 20;
    std::uint32_t index = 1;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBytes; ++i) {
            // Known early in the real loop: opaque here, so the compiler cannot
            // fold them into the chain.
            std::uint32_t key1Part = 0x9E3779B9u, key0Low = 0x5A, key2Index = 0x1234;
            benchmark::DoNotOptimize(key1Part);
            benchmark::DoNotOptimize(key0Low);
            benchmark::DoNotOptimize(key2Index);
            const std::uint32_t key1 = key1Part + (key0Low ^ keyByteCrc[index]) * 134775813u;
            index = key2Index ^ crcIndex[key1 >> 24];
        }
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_ZipCrypto_KeyChainFloor)->Unit(benchmark::kMillisecond);

// Speed-camera records with varied numbers (about 3:1 with zip -6), or a
// text of few words (about 7:1).
std::string ItemData(bool csv)
{
    static const char* const roads[] = {"Via Roma", "Viale Europa", "SS36", "A1", "SP415", "Corso Italia"};
    static const char* const cities[] = {"Milano", "Roma", "Torino", "Bologna", "Lecco", "Parma"};
    static const char* const kinds[] = {"fisso", "mobile", "tutor", "semaforo"};
    static const char* const words[] = {"radar ", "via ", "km/h ", "45.1,", "9.2;", "fisso ", "mobile\n", "SS36 "};
    constexpr std::size_t kSize = 100u << 20;
    std::mt19937 random(2024);
    std::string data;
    data.reserve(kSize + 200);
    char row[200];
    while (data.size() < kSize) {
        if (csv) {
            const int n = std::snprintf(row, sizeof row, "%u;%.6f;%.6f;%s %u;%s;%s;%u;20%02u-%02u-%02u\n",
                                        static_cast<unsigned>(random() % 1000000), 36 + (random() % 11000000) / 1e6,
                                        6 + (random() % 13000000) / 1e6, roads[random() % 6],
                                        static_cast<unsigned>(random() % 300), cities[random() % 6],
                                        kinds[random() % 4], static_cast<unsigned>(30 + 20 * (random() % 6)),
                                        static_cast<unsigned>(10 + random() % 15), static_cast<unsigned>(1 + random() % 12),
                                        static_cast<unsigned>(1 + random() % 28));
            data.append(row, static_cast<std::size_t>(n));
        } else {
            data += words[random() % 8];
        }
    }
    data.resize(kSize);
    return data;
}

// The archive made by Info-ZIP zip, once per run; empty when zip is missing.
std::string ArchiveFile(bool csv, bool encrypted)
{
    static std::map<std::pair<bool, bool>, std::string> made;
    const auto key = std::make_pair(csv, encrypted);
    if (const auto found = made.find(key); found != made.end())
        return found->second;
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "velocarta-bench-crypt";
    fs::create_directories(dir);
    const std::string name = csv ? "csv" : "words";
    const fs::path source = dir / (name + ".txt");
    if (!fs::exists(source))
        std::ofstream(source, std::ios::binary) << ItemData(csv);
    const fs::path archive = dir / (name + (encrypted ? "-crypt" : "") + ".zip");
    if (!fs::exists(archive)) {
        const std::string command = "zip -q -j " + std::string(encrypted ? "-P segreto " : "") + "'" +
                                    archive.string() + "' '" + source.string() + "'";
        if (std::system(command.c_str()) != 0)
            return made[key] = "";
    }
    return made[key] = archive.string();
}

// Wall time: the worker thread counts only where it makes the test wait.
void BM_ZipCrypto_TestItem(benchmark::State& state)
{
    const bool csv = state.range(0) != 0;
    const bool encrypted = state.range(1) != 0;
    const std::string path = ArchiveFile(csv, encrypted);
    if (path.empty()) {
        state.SkipWithError("zip is not installed (scripts/setup installs it)");
        return;
    }
    TAbZipArchive archive(path, fmOpenRead | fmShareDenyNone);
    archive.SetTestHelper(AbVerifyZipItem);
    archive.SetExtractToStreamHelper(AbExtractZipItemToStream);
    archive.Load();
    archive.SetPassword("segreto");
    for (auto _ : state)
        archive.TestItem(0);
    state.SetLabel(std::string(csv ? "csv" : "words") + (encrypted ? ", encrypted" : ", plain"));
    state.SetBytesProcessed(state.iterations() * archive.Items(0)->UncompressedSize());
    state.counters["cipher_MB"] = static_cast<double>(archive.Items(0)->CompressedSize()) / 1e6;
}
BENCHMARK(BM_ZipCrypto_TestItem)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"csv", "encrypted"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
