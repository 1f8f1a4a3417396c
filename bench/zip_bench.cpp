// The zip layer's own costs, apart from process start and disk: reading the
// directory, testing many small items (against zlib inflating the same
// streams, the floor for any reader), and moving a large stored item through
// the subset, output and CRC streams.
#include "AbUnzPrc.h"
#include "AbZipTyp.h"

#include "../tests/ZipBuilder.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace {

// Small text items, as in an archive of many notes.
std::vector<std::string> SmallTexts(int count)
{
    // The fixed seed makes every call return the same texts, so the archive built for
    // BM_ZipTestSmallItems and the streams in BM_ZlibInflateSmallItems hold identical data, and
    // the zlib floor is measured on the same bytes.
    std::mt19937 random(90000);
    static const char* const words[] = {"autovelox", "fisso", "mobile", "tutor", "strada", "statale", "km",
                                        "limite", "via", "roma", "viale", "europa", "corso", "italia", "50", "90"};
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string text;
        // Each target size lies between 50 and 1999 bytes (50 plus 0 to 1949). The loop can
        // overshoot it by one word and its separator.
        const std::size_t size = 50 + random() % 1950;
        while (text.size() < size)
            text += std::string(words[random() % std::size(words)]) + (random() % 9 ? " " : "\n");
        texts.push_back(text);
    }
    return texts;
}

// The archive file for a case, made once per run.
const std::string& ArchiveFile(const std::string& name, int items, bool deflated)
{
    // The cache is keyed by name alone. A later call with the same name returns the first path,
    // whatever items or deflated it passes, so each name must encode both.
    static std::map<std::string, std::string> made;
    auto found = made.find(name);
    if (found != made.end())
        return found->second;
    ZipLayout spec;
    const auto texts = SmallTexts(items);
    // Item i goes into folder i % 300. When deflated is set, items with i % 10 from 3 to 9 use
    // method 8 and the rest use method 0. For example, item 12 is stored and item 17 is deflated,
    // so seven in ten are deflated.
    for (int i = 0; i < items; ++i)
        spec.Entries.push_back({.Name = "cartella_" + std::to_string(i % 300) + "/nota_" + std::to_string(i) + ".txt",
                                .Data = texts[static_cast<std::size_t>(i)],
                                .Method = static_cast<std::uint16_t>(deflated && i % 10 >= 3 ? 8 : 0)});
    // 0xFFFF is 65535. At 90000 items the count no longer fits the 16-bit fields of the plain end
    // record, so a zip64 end is requested.
    spec.Zip64End = items >= 0xFFFF;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velocarta-bench-" + name + ".zip")).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any archive opens it.
    std::ofstream(path, std::ios::binary) << BuildZip(spec);
    // References into a std::map stay valid when later names are inserted, so callers may keep the
    // returned reference.
    return made[name] = path;
}

void BM_ZipLoadDirectory(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    // The count is part of the name, so the 1000-item and 90000-item cases get separate files.
    const std::string& path = ArchiveFile("directory" + std::to_string(items), items, false);
    for (auto _ : state) {
        // Opening and Load run inside the timed loop, so each iteration pays for opening the file
        // and reading the whole directory.
        TAbZipArchive archive(path, fmOpenRead | fmShareDenyNone);
        archive.Load();
        benchmark::DoNotOptimize(archive.Count());
    }
    state.SetItemsProcessed(state.iterations() * items);
}

void BM_ZipTestSmallItems(benchmark::State& state)
{
    const int items = 10000;
    // The count of 10000 and the deflated split must match those in BM_ZlibInflateSmallItems for
    // the comparison to hold.
    const std::string& path = ArchiveFile("small", items, true);
    TAbZipArchive archive(path, fmOpenRead | fmShareDenyNone);
    archive.SetTestHelper(AbVerifyZipItem);
    archive.SetExtractToStreamHelper(AbExtractZipItemToStream);
    // The archive is loaded once, before the timed loop, so only item testing is timed.
    archive.Load();
    for (auto _ : state)
        for (int i = 0; i < items; ++i)
            archive.TestItem(i);
    state.SetItemsProcessed(state.iterations() * items);
}

// zlib inflating the same deflate streams from memory, with their CRC: what
// is left per item when reading headers, seeking and our streams cost nothing.
void BM_ZlibInflateSmallItems(benchmark::State& state)
{
    const auto texts = SmallTexts(10000);
    std::vector<std::string> packed;
    for (std::size_t i = 0; i < texts.size(); ++i)
        packed.push_back(i % 10 >= 3 ? zipbuilder::Deflate(texts[i]) : texts[i]);
    // The longest text is 1999 bytes, so a single inflate call with Z_FINISH always fits its
    // output in 4096 bytes.
    std::vector<unsigned char> out(4096);
    for (auto _ : state) {
        for (std::size_t i = 0; i < packed.size(); ++i) {
            // Stored items, where i % 10 is 0 to 2, cost only their CRC, as in the archive.
            if (i % 10 < 3) {
                benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(packed[i].data()),
                                               static_cast<uInt>(packed[i].size())));
                continue;
            }
            z_stream z{};
            // A window-bits value of -15 selects raw deflate with no zlib header, the form that
            // zip items carry.
            inflateInit2(&z, -15);
            z.next_in = reinterpret_cast<Bytef*>(packed[i].data());
            z.avail_in = static_cast<uInt>(packed[i].size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            inflate(&z, Z_FINISH);
            benchmark::DoNotOptimize(crc32(0, out.data(), static_cast<uInt>(z.total_out)));
            // Initializing and ending a stream for each item keeps the per-item setup cost in the
            // floor.
            inflateEnd(&z);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packed.size()));
}

void BM_ZipTestStoredItem(benchmark::State& state)
{
    // The lambda runs once per process, so the 64 MiB archive is written only on the first run of
    // this benchmark.
    static const std::string path = [] {
        ZipLayout spec;
        // The buffer is 64 << 20 = 67108864 bytes, a multiple of 8, so the 8-byte fill below
        // covers all of it.
        std::string data(64u << 20, '\0');
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(data.data() + i, &v, 8);
        }
        spec.Entries = {{.Name = "grande.bin", .Data = data}};
        const std::string name = (std::filesystem::temp_directory_path() / "velocarta-bench-stored.zip").string();
        std::ofstream(name, std::ios::binary) << BuildZip(spec);
        return name;
    }();
    TAbZipArchive archive(path, fmOpenRead | fmShareDenyNone);
    archive.SetTestHelper(AbVerifyZipItem);
    archive.SetExtractToStreamHelper(AbExtractZipItemToStream);
    archive.Load();
    for (auto _ : state)
        archive.TestItem(0);
    // Throughput is counted in the item's uncompressed bytes for each test.
    state.SetBytesProcessed(state.iterations() * archive.Items(0)->UncompressedSize());
}

} // namespace

// The 90000-item case crosses 0xFFFF and so reads an archive that carries a zip64 end record.
BENCHMARK(BM_ZipLoadDirectory)->Arg(1000)->Arg(90000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipTestSmallItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateSmallItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipTestStoredItem)->Unit(benchmark::kMillisecond);
