// WinZip AES decryption: testing a stored 128 MiB item (key stream, HMAC
// of the cipher text, the copy) beside the same item unencrypted (CRC-32
// and the copy), and a deflated one, with 128 and 256-bit keys. The
// archives are made by 7-Zip once per run.
//
// And the key derivation every AES item costs (66 bytes for AES-256, 1,000
// rounds), in CPU time: ours, libcrypto's PKCS5_PBKDF2_HMAC, and PBKDF2
// composed of EVP digest contexts copied from the two pads.
#include "AbUnzPrc.h"
#include "AbZipAes.h"
#include "AbZipTyp.h"
#include "SysCrypto.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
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
    // Caches each (bits, deflate) result for the whole process, including the empty string from a
    // failed 7zz run. Every benchmark instance therefore triggers at most one archive build.
    static std::map<std::pair<int, bool>, std::string> made;
    const auto key = std::make_pair(bits, deflate);
    if (const auto found = made.find(key); found != made.end())
        return found->second;
    namespace fs = std::filesystem;
    // The folder and its files outlive the run. An existing source or archive is reused, so
    // changing the generated data requires removing the folder first.
    const fs::path dir = fs::temp_directory_path() / "velocarta-bench-aes";
    fs::create_directories(dir);
    const fs::path source = dir / (deflate ? "words.txt" : "random.bin");
    if (!fs::exists(source)) {
        // The fixed seed gives the same content on every run.
        std::mt19937_64 random(21);
        std::string data(128u << 20, '\0');
        static const char* const words[] = {"radar ", "via ", "km/h ", "45.1,", "9.2;", "fisso ", "mobile\n", "SS36 "};
        if (deflate) {
            data.clear();
            // Stops only after passing 128 MiB, so the text can run over by up to 6 bytes, one
            // word.
            while (data.size() < (128u << 20))
                data += words[random() % 8];
        } else {
            // Eight bytes per draw. Since 128 MiB is a multiple of 8, every byte is filled.
            for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
                const std::uint64_t v = random();
                std::memcpy(data.data() + i, &v, 8);
            }
        }
        std::ofstream(source, std::ios::binary) << data;
    }
    // Bits 256 with deflate off gives random-aes256.zip, and bits 0 with deflate on gives
    // words.zip.
    const std::string name = (deflate ? "words" : "random") + (bits ? "-aes" + std::to_string(bits) : std::string()) + ".zip";
    const fs::path archive = dir / name;
    if (!fs::exists(archive)) {
        // -mx=0 stores and -mx=5 deflates. -mem selects AES at the given key size, and -p sets the
        // same password that the benchmark later gives the archive.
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
    // The helpers are set before Load. The password is set after Load and before the timed loop,
    // so each iteration tests item 0 in full.
    TAbZipArchive archive(path, fmOpenRead | fmShareDenyNone);
    archive.SetTestHelper(AbVerifyZipItem);
    archive.SetExtractToStreamHelper(AbExtractZipItemToStream);
    archive.Load();
    archive.SetPassword("segreto");
    for (auto _ : state)
        archive.TestItem(0);
    state.SetLabel(std::string(deflate ? "deflated" : "stored") + (bits ? ", AES-" + std::to_string(bits) : ", plain"));
    // Throughput counts the uncompressed size, so stored, deflated, plain and AES rows compare by
    // output.
    state.SetBytesProcessed(state.iterations() * archive.Items(0)->UncompressedSize());
}
BENCHMARK(BM_ZipAes_TestItem)
    ->ArgsProduct({{0, 128, 256}, {0, 1}})
    ->ArgNames({"aes", "deflate"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// PBKDF2-HMAC-SHA1 with each hash a copy of a pad's EVP context.
void EvpPbkdf2(const std::string& password, const std::uint8_t* salt, std::size_t saltLength, int iterations,
               std::uint8_t* out, std::size_t length)
{
    // The password, zero-padded to the 64-byte SHA-1 block, becomes the HMAC key.
    std::uint8_t key[64] = {};
    std::memcpy(key, password.data(), std::min(password.size(), sizeof key));
    std::uint8_t pad[64];
    EVP_MD_CTX* inner = EVP_MD_CTX_new();
    EVP_MD_CTX* outer = EVP_MD_CTX_new();
    EVP_MD_CTX* work = EVP_MD_CTX_new();
    // The inner and outer pads are each hashed once into a context. Every HMAC then copies these
    // contexts instead of hashing the 64-byte pads again.
    for (int i = 0; i < 64; ++i)
        pad[i] = key[i] ^ 0x36;
    EVP_DigestInit_ex(inner, EVP_sha1(), nullptr);
    EVP_DigestUpdate(inner, pad, 64);
    for (int i = 0; i < 64; ++i)
        pad[i] = key[i] ^ 0x5c;
    EVP_DigestInit_ex(outer, EVP_sha1(), nullptr);
    EVP_DigestUpdate(outer, pad, 64);
    // Computes the HMAC of a followed by b into u. u may be the same buffer as a, as in the
    // rounds, because a is fully consumed before u is first written.
    auto hmac = [&](const std::uint8_t* a, std::size_t na, const std::uint8_t* b, std::size_t nb, std::uint8_t* u) {
        EVP_MD_CTX_copy_ex(work, inner);
        EVP_DigestUpdate(work, a, na);
        EVP_DigestUpdate(work, b, nb);
        EVP_DigestFinal_ex(work, u, nullptr);
        EVP_MD_CTX_copy_ex(work, outer);
        EVP_DigestUpdate(work, u, 20);
        EVP_DigestFinal_ex(work, u, nullptr);
    };
    // Each PBKDF2 block yields 20 bytes and uses a big-endian counter that starts at 1. 66 bytes
    // take 4 blocks, and the last block is cut to 6 bytes.
    for (std::uint32_t index = 1; length > 0; ++index) {
        const std::uint8_t counter[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                                         static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
        std::uint8_t u[20], sum[20];
        hmac(salt, saltLength, counter, 4, u);
        std::memcpy(sum, u, 20);
        // sum becomes U1 xor U2 xor ... xor U1000, where each U is the HMAC of the previous U.
        for (int round = 1; round < iterations; ++round) {
            hmac(u, 20, nullptr, 0, u);
            for (int i = 0; i < 20; ++i)
                sum[i] ^= u[i];
        }
        const std::size_t n = std::min<std::size_t>(20, length);
        std::memcpy(out, sum, n);
        out += n;
        length -= n;
    }
    EVP_MD_CTX_free(work);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(inner);
}

void BM_ZipAes_KeyDerivation(benchmark::State& state)
{
    const std::string password = "segreto";
    std::uint8_t salt[16];
    // A fixed salt, i * 37 truncated to a byte, so every kind derives the same key.
    for (int i = 0; i < 16; ++i)
        salt[i] = static_cast<std::uint8_t>(i * 37);
    std::uint8_t out[66];
    const char* labels[] = {"ours (SHA1_Transform)", "PKCS5_PBKDF2_HMAC", "EVP_MD_CTX_copy_ex"};
    for (auto _ : state) {
        switch (state.range(0)) {
        // kind 0, 1 and 2 match the order of labels. All three write 66 bytes into out.
        case 0: benchmark::DoNotOptimize(Pbkdf2HmacSha1(password, salt, 1000, out)); break;
        case 1:
            PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, 1000, EVP_sha1(),
                              sizeof out, out);
            break;
        default: EvpPbkdf2(password, salt, sizeof salt, 1000, out, sizeof out); break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_ZipAes_KeyDerivation)->DenseRange(0, 2)->ArgName("kind")->Unit(benchmark::kMicrosecond);

} // namespace
