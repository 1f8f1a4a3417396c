// WinZip AES decryption: testing a stored 128 MiB item (key stream, HMAC
// of the cipher text, the copy) beside the same item unencrypted (CRC-32
// and the copy), and a deflated one, with 128 and 256-bit keys. The
// archives are made by 7-Zip once per run.
#include "AbUnzPrc.h"
#include "AbZipTyp.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace {

// Random bytes do not shrink, so 7-Zip stores them whatever it is asked.
std::string ArchiveFile(int bits, bool deflate)
{
    static std::map<std::pair<int, bool>, std::string> made;
    const auto key = std::make_pair(bits, deflate);
    if (const auto found = made.find(key); found != made.end())
        return found->second;
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "velocarta-bench-aes";
    fs::create_directories(dir);
    const fs::path source = dir / (deflate ? "words.txt" : "random.bin");
    if (!fs::exists(source)) {
        std::mt19937_64 random(21);
        std::string data(128u << 20, '\0');
        static const char* const words[] = {"radar ", "via ", "km/h ", "45.1,", "9.2;", "fisso ", "mobile\n", "SS36 "};
        if (deflate) {
            data.clear();
            while (data.size() < (128u << 20))
                data += words[random() % 8];
        } else {
            for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
                const std::uint64_t v = random();
                std::memcpy(data.data() + i, &v, 8);
            }
        }
        std::ofstream(source, std::ios::binary) << data;
    }
    const std::string name = (deflate ? "words" : "random") + (bits ? "-aes" + std::to_string(bits) : std::string()) + ".zip";
    const fs::path archive = dir / name;
    if (!fs::exists(archive)) {
        std::string command = "cd '" + dir.string() + "' && 7zz a -bso0 -tzip -mx=" + (deflate ? "5" : "0") +
                              (bits ? " -mem=AES" + std::to_string(bits) + " -psegreto" : std::string()) + " '" +
                              archive.string() + "' '" + source.filename().string() + "' >/dev/null";
        if (std::system(command.c_str()) != 0)
            return made[key] = "";
    }
    return made[key] = archive.string();
}

void BM_ZipAes_TestItem(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const bool deflate = state.range(1) != 0;
    const std::string path = ArchiveFile(bits, deflate);
    if (path.empty()) {
        state.SkipWithError("7zz is not installed (scripts/setup installs it)");
        return;
    }
    TAbZipArchive archive(path, fmOpenRead | fmShareDenyNone);
    archive.SetTestHelper(AbVerifyZipItem);
    archive.SetExtractToStreamHelper(AbExtractZipItemToStream);
    archive.Load();
    archive.SetPassword("segreto");
    for (auto _ : state)
        archive.TestItem(0);
    state.SetLabel(std::string(deflate ? "deflated" : "stored") + (bits ? ", AES-" + std::to_string(bits) : ", plain"));
    state.SetBytesProcessed(state.iterations() * archive.Items(0)->UncompressedSize());
}
BENCHMARK(BM_ZipAes_TestItem)
    ->ArgsProduct({{0, 128, 256}, {0, 1}})
    ->ArgNames({"aes", "deflate"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
