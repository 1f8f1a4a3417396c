// Inflate throughput: ours against zlib and libdeflate on the same in-memory
// raw deflate streams, made by zlib at levels 6 and 9 from a mixed corpus of
// about 56 MB (text, C/C++ headers, shared libraries, already-compressed
// files found on this system), cut into 1 MiB pieces. Figures are MB/s of
// decoded output. Ours always computes a checksum, so zlib and libdeflate
// are also measured with their CRC-32 over the output. Deflate64 streams
// are made by 7-Zip (7zz) from a third of the corpus.
#include "AbDfBase.h"
#include "AbDfDec.h"
#include "AbUtils.h"
#include "Classes.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The piece size and also the size of every output buffer, so each decoded piece fits in a single
// call.
constexpr std::size_t kPiece = 1u << 20;

Bytes ReadFile(const fs::path& path)
{
    // A file that cannot be opened gives an empty vector.
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Files under `root` that `pick` accepts, in name order, until `budget`
// bytes are collected.
Bytes Collect(const fs::path& root, std::size_t budget, bool (*pick)(const fs::path&))
{
    std::vector<fs::path> files;
    std::error_code ec;
    // Errors end the walk instead of throwing, and skip_permission_denied passes over unreadable
    // folders. Whatever was collected before an error is kept.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && pick(it->path()))
            files.push_back(it->path());
    }
    // Sorted so the same machine yields the same corpus in the same order.
    std::sort(files.begin(), files.end());
    Bytes out;
    for (const auto& f : files) {
        if (out.size() >= budget)
            break;
        const Bytes b = ReadFile(f);
        // The last file taken is cut so the total ends exactly at budget. With 15.5 MiB collected
        // and a 16 MiB budget, a 2 MiB file adds only 0.5 MiB.
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), budget - out.size())));
    }
    return out;
}

bool HasExtension(const fs::path& p, std::initializer_list<const char*> exts)
{
    const std::string e = p.extension().string();
    return std::any_of(exts.begin(), exts.end(), [&e](const char* x) { return e == x; });
}

struct Corpus {
    std::vector<Bytes> Pieces; // uncompressed
    std::size_t Total = 0;
};

const Corpus& TheCorpus()
{
    static const Corpus corpus = [] {
        // Four parts of at most 16, 16, 16 and 8 MiB, 56 MiB in all. A folder that is missing
        // gives an empty part.
        const std::pair<Bytes, const char*> parts[] = {
            {Collect("/usr/share/doc", 16u << 20, [](const fs::path& p) { return !HasExtension(p, {".gz", ".png", ".jpg", ".pdf"}); }), "text"},
            {Collect("/usr/include", 16u << 20, [](const fs::path& p) { return HasExtension(p, {".h", ".hpp", ".hxx", ".hh"}); }), "source"},
            {Collect("/usr/lib/x86_64-linux-gnu", 16u << 20, [](const fs::path& p) { return p.filename().string().find(".so") != std::string::npos; }), "binary"},
            {Collect("/usr/share", 8u << 20, [](const fs::path& p) { return HasExtension(p, {".gz", ".png", ".jpg", ".xz", ".bz2"}); }), "compressed"},
        };
        Corpus c;
        for (const auto& [data, name] : parts) {
            std::fprintf(stderr, "corpus: %-10s %6.1f MB\n", name, static_cast<double>(data.size()) / 1e6);
            // Pieces never span two parts, so the last piece of each part may be shorter than
            // kPiece.
            for (std::size_t at = 0; at < data.size(); at += kPiece)
                c.Pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                      data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + kPiece)));
            c.Total += data.size();
        }
        // Only a warning: the benchmarks still run on the smaller corpus.
        if (c.Total < (50u << 20))
            std::fprintf(stderr, "corpus: only %.1f MB found\n", static_cast<double>(c.Total) / 1e6);
        return c;
    }();
    return corpus;
}

Bytes ZlibDeflate(const Bytes& data, int level)
{
    z_stream z{};
    // windowBits -15 writes raw deflate with no zlib header, which is what every decoder here is
    // given.
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is large enough for a single Z_FINISH call to finish the stream, so anything
    // but Z_STREAM_END is an error.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Stream {
    Bytes Packed;
    std::size_t Size;
    std::uint32_t Crc;
};

// The corpus deflated: by zlib at a level, or as Deflate64 by 7zz (level 0).
const std::vector<Stream>& Streams(int level)
{
    // One cache entry per level. An entry left empty, as when 7zz fails, is built again on the
    // next call.
    static std::map<int, std::vector<Stream>> cache;
    auto& streams = cache[level];
    if (!streams.empty())
        return streams;
    const auto& corpus = TheCorpus();
    if (level > 0) {
        for (const auto& piece : corpus.Pieces)
            streams.push_back({ZlibDeflate(piece, level), piece.size(), static_cast<std::uint32_t>(crc32(0, piece.data(), static_cast<uInt>(piece.size())))});
        return streams;
    }
    // The process id keeps concurrent runs out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("velocarta_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Every third piece, a third of the corpus, each compressed as its own archive.
    for (std::size_t i = 0; i < corpus.Pieces.size(); i += 3) {
        const auto& piece = corpus.Pieces[i];
        const fs::path data = dir / "piece.bin";
        {
            std::ofstream file(data, std::ios::binary);
            file.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        }
        // 7zz a adds to an existing archive, so the previous piece's zip is removed first.
        fs::remove(dir / "piece.zip");
        const std::string command = "cd '" + dir.string() + "' && 7zz a -tzip -mm=Deflate64 -mx=5 piece.zip piece.bin >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            break;
        const Bytes zip = ReadFile(dir / "piece.zip");
        // Reads n little-endian bytes at offset at.
        auto le = [&zip](std::size_t at, int n) {
            std::uint32_t v = 0;
            for (int k = n - 1; k >= 0; --k)
                v = (v << 8) | zip[at + static_cast<std::size_t>(k)];
            return v;
        };
        // Offset 8 of the ZIP local header is the compression method, and 9 is Deflate64.
        if (le(8, 2) != 9)
            continue; // stored: 7-Zip found nothing to gain
        // The data follows the 30-byte local header, the name (length at 26) and the extra field
        // (length at 28). For piece.bin with an empty extra field, the data starts at 39. The
        // compressed size is at 18 and the CRC-32 at 14.
        const std::size_t start = 30 + le(26, 2) + le(28, 2);
        const std::size_t size = le(18, 4);
        streams.push_back({Bytes(zip.begin() + static_cast<std::ptrdiff_t>(start), zip.begin() + static_cast<std::ptrdiff_t>(start + size)),
                           piece.size(), le(14, 4)});
    }
    fs::remove_all(dir);
    return streams;
}

// Bytes processed are the decoded sizes, and ratio is packed over unpacked across all streams, so
// 0.35 means packed to 35%.
void Report(benchmark::State& state, const std::vector<Stream>& streams)
{
    std::size_t out = 0, in = 0;
    for (const auto& s : streams) {
        out += s.Size;
        in += s.Packed.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
    state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out);
}

void InflateVelocarta(benchmark::State& state, int level, std::int32_t options)
{
    const auto& streams = Streams(level);
    if (streams.empty()) {
        state.SkipWithError("no streams (7zz missing?)");
        return;
    }
    // The sources are filled before the timed loop, so copying the input is not measured. Each
    // pass only rewinds them.
    std::vector<TMemoryStream> sources(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i)
        sources[i].WriteBuffer(streams[i].Packed.data(), streams[i].Packed.size());
    TMemoryStream dest;
    // One destination, sized once and rewound for every stream.
    dest.SetSize(static_cast<std::int64_t>(kPiece));
    for (auto _ : state) {
        for (std::size_t i = 0; i < streams.size(); ++i) {
            sources[i].SetPosition(0);
            dest.SetPosition(0);
            // A fresh helper for each stream, so its construction is part of the timing.
            TAbDeflateHelper helper;
            helper.SetOptions(options);
            // Inflate returns the checksum it computed. With dfoUseAdler32 set that value is not a
            // CRC-32, so the comparison is skipped.
            const auto crc = static_cast<std::uint32_t>(Inflate(&sources[i], &dest, &helper));
            if ((options & dfoUseAdler32) == 0 && crc != streams[i].Crc) {
                state.SkipWithError("wrong CRC");
                return;
            }
        }
    }
    Report(state, streams);
}

void InflateZlib(benchmark::State& state, int level, bool withCrc)
{
    const auto& streams = Streams(level);
    Bytes out(kPiece);
    z_stream z{};
    // One stream is initialised outside the timing and reset for each piece.
    inflateInit2(&z, -15);
    for (auto _ : state) {
        for (const auto& s : streams) {
            inflateReset(&z);
            z.next_in = const_cast<Bytef*>(s.Packed.data());
            z.avail_in = static_cast<uInt>(s.Packed.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            // A single Z_FINISH call is enough, because the output buffer holds a whole piece.
            if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
                state.SkipWithError("zlib failed");
                return;
            }
            // Without withCrc only decoding is timed; these are the _nocheck rows.
            if (withCrc && crc32(0, out.data(), static_cast<uInt>(s.Size)) != s.Crc) {
                state.SkipWithError("wrong CRC");
                return;
            }
        }
    }
    inflateEnd(&z);
    Report(state, streams);
}

void InflateLibdeflate(benchmark::State& state, int level, bool withCrc)
{
    const auto& streams = Streams(level);
    Bytes out(kPiece);
    // One decompressor is allocated outside the timing and reused for every stream.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const auto& s : streams) {
            std::size_t got = 0;
            // got receives the decoded size, which the CRC is computed over.
            if (libdeflate_deflate_decompress(d, s.Packed.data(), s.Packed.size(), out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS) {
                state.SkipWithError("libdeflate failed");
                return;
            }
            if (withCrc && libdeflate_crc32(0, out.data(), got) != s.Crc) {
                state.SkipWithError("wrong CRC");
                return;
            }
        }
    }
    libdeflate_free_decompressor(d);
    Report(state, streams);
}

// On a shared machine the fastest repetition is the one least disturbed:
// with --benchmark_repetitions, read the times of the "min" rows and the
// rates (bytes_per_second) of the "max" rows.
double Smallest(const std::vector<double>& v)
{
    // Used for the min and max statistic rows. Google Benchmark computes statistics only across
    // repetitions, so v is not empty.
    return *std::min_element(v.begin(), v.end());
}
double Largest(const std::vector<double>& v)
{
    return *std::max_element(v.begin(), v.end());
}

} // namespace

// Each row pairs a decoder with a source. The L6 and L9 rows ask Streams for that zlib level, and
// the Deflate64 row asks for level 0, which builds the 7zz streams, and adds dfoDeflate64 to the
// same options.
BENCHMARK_CAPTURE(InflateVelocarta, L6, 6, 0x0F)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateZlib, L6_crc32, 6, true)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateZlib, L6_nocheck, 6, false)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateLibdeflate, L6_crc32, 6, true)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateLibdeflate, L6_nocheck, 6, false)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateVelocarta, L9, 9, 0x0F)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateZlib, L9_crc32, 9, true)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateZlib, L9_nocheck, 9, false)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateLibdeflate, L9_crc32, 9, true)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateLibdeflate, L9_nocheck, 9, false)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
BENCHMARK_CAPTURE(InflateVelocarta, Deflate64, 0, 0x0F | dfoDeflate64)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
