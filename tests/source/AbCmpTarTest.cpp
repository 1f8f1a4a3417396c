// Gzipped and bzipped tar archives opened by file name decode their tar data
// as they read them; opened on a stream they copy the tar data into the paged
// stream first. Both must show the same entries, data and errors.
#include "AbBzip2Typ.h"
#include "AbExcept.h"
#include "AbGzTyp.h"
#include "TestDir.h"
#include "ToolFixtures.h"
#include "ToolRunner.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>
#include <bzlib.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <type_traits>
#include <typeinfo>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

// Chooses the compressor for the test bytes and which of the two tar flags Opened sets to true.
enum class Kind { Gzip, Bzip2 };

std::string Gzipped(const std::string& data)
{
    // Level 6. In zlib's convention, 31 as window bits asks for a gzip header and trailer rather
    // than a raw or zlib stream.
    return zipbuilder::Deflate(data, 6, 31);
}

std::string Bzipped(const std::string& data)
{
    // The buffer allows the input plus 1% plus 1000 bytes. The call lowers size to the bytes it
    // wrote, and the resize keeps only those. The block size is 1, the verbosity 0 and the work
    // factor 0.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1000);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 1,
                             0, 0);
    out.resize(size);
    return out;
}

// A tar whose entries make the reader move back over several header blocks
// (a GNU long name) and across the decoder's blocks (a 600 KB entry).
std::string SampleTar()
{
    // 300 characters overflow tar's 100-byte name field. The full name therefore travels as the
    // data of a type 'L' entry, and the real header carries only the first 100 characters.
    const std::string longName(300, 'n');
    std::string tar = TarHeader{.Name = "small.txt", .Size = 5}.Block() + Padded("small");
    // The size counts the terminating NUL, so it is 301.
    tar += TarHeader{.Name = "././@LongLink", .Size = static_cast<std::int64_t>(longName.size() + 1), .Type = 'L'}.Block();
    tar += Padded(longName + '\0');
    tar += TarHeader{.Name = longName.substr(0, 100), .Size = 600000}.Block() + Padded(SomeBytes(600000, 21));
    // A directory entry (type '5') has no data and tests a header followed directly by another
    // header.
    tar += TarHeader{.Name = "dir/", .Type = '5'}.Block();
    tar += TarHeader{.Name = "dir/last.bin", .Size = 70000}.Block() + Padded(SomeBytes(70000, 22));
    // Two zero blocks of 512 bytes end the tar.
    return tar + std::string(1024, '\0');
}

std::string ErrorOf(const std::exception& e)
{
    // Prefixing the dynamic type name makes the comparisons tell exception classes apart, not just
    // their messages. typeid names vary between compilers but stay fixed within one run, which is
    // all an equality check needs.
    return std::string(typeid(e).name()) + ": " + e.what();
}

// What an archive shows: each entry's name and data (or the error of its
// extraction and test), or the error of loading it.
std::string Outcome(TAbCompressedTarArchive& archive, std::vector<int>* progress = nullptr,
                    const std::function<void()>& afterLoad = {})
{
    // Records each reported percentage. The abort flag is left alone, so loading always runs to
    // its end or to its error.
    if (progress)
        archive.SetOnArchiveProgress([progress](TObject*, std::uint8_t p, bool&) { progress->push_back(p); });
    std::string shown;
    try {
        archive.Load();
    } catch (const std::exception& e) {
        // The count reached before the failure is part of the outcome, so both ways must fail
        // after the same entry.
        return "load: " + ErrorOf(e) + " count " + std::to_string(archive.Count());
    }
    // Runs between loading and extracting, so a test can delete the source file and prove that
    // later reads do not reopen it.
    if (afterLoad)
        afterLoad();
    for (int i = 0; i < archive.Count(); ++i) {
        shown += archive.ItemList()[i]->FileName() + " ";
        TMemoryStream data;
        try {
            archive.ExtractItemToStream(i, data);
            // The data is hashed rather than kept, which keeps the outcome short for the
            // 600000-byte entry. Equal hashes stand for equal data.
            shown += std::to_string(std::hash<std::string>{}(Contents(data)));
        } catch (const std::exception& e) {
            shown += ErrorOf(e);
        }
        // Testing is tried separately from extraction, so an error in one does not hide the
        // other's result.
        try {
            archive.TestItem(i);
        } catch (const std::exception& e) {
            shown += " test " + ErrorOf(e);
        }
        shown += "\n";
    }
    return shown;
}

// The archive over a file name or a caller's stream, set to read its
// content as tar.
template <class Archive, class Source>
std::unique_ptr<Archive> Opened(Kind kind, Source&& source)
{
    std::unique_ptr<Archive> archive;
    // A TStream argument selects the constructor that copies the tar data into the paged stream. A
    // path selects the one that opens the file with read and share flags.
    if constexpr (std::is_base_of_v<TStream, std::remove_reference_t<Source>>)
        archive = std::make_unique<Archive>(source, std::string());
    else
        archive = std::make_unique<Archive>(source, fmOpenRead | fmShareDenyNone);
    // The gzip archive gets SetIsGzippedTar, and any other archive gets SetIsBzippedTar. Either is
    // true only when the kind matches the archive.
    if constexpr (std::is_same_v<Archive, TAbGzipArchive>)
        archive->SetIsGzippedTar(kind == Kind::Gzip);
    else
        archive->SetIsBzippedTar(kind == Kind::Bzip2);
    archive->SetTarAutoHandle(true);
    return archive;
}

template <class Archive>
void CompareBothWays(Kind kind, const std::string& what, const std::string& bytes)
{
    // The same bytes feed three archives: a memory stream (paged), file a (in place), and file b
    // (in place but keeping its tar data).
    TestDir dir;
    dir.Write("a", bytes);
    TMemoryStream memory;
    memory.WriteBuffer(bytes.data(), bytes.size());
    auto paged = Opened<Archive>(kind, memory);
    auto inPlace = Opened<Archive>(kind, dir / "a");
    // These checks confirm that each archive took the intended path; otherwise the comparisons
    // below could compare one path with itself.
    ASSERT_FALSE(paged->ReadsTarInPlace());
    ASSERT_TRUE(inPlace->ReadsTarInPlace());
    // Kept for extraction, the tar data decoded while loading serve every
    // later read: the compressed file is not opened again.
    dir.Write("b", bytes);
    auto kept = Opened<Archive>(kind, dir / "b");
    kept->SetKeepTarData(true);
    ASSERT_FALSE(kept->ReadsTarInPlace());
    std::vector<int> progress;
    // The paged outcome is the reference for both file-based archives.
    const std::string expected = Outcome(*paged);
    EXPECT_EQ(Outcome(*inPlace, &progress), expected) << what;
    // File b is deleted right after loading, so any reopen would turn into an error in the
    // outcome.
    EXPECT_EQ(Outcome(*kept, nullptr, [&] { fs::remove(dir.Path() / "b"); }), expected) << what;
    // Read in place, nothing is copied to the tar stream. The kept copy must match the paged copy
    // in size.
    EXPECT_EQ(inPlace->TarStream().Size(), 0) << what;
    EXPECT_EQ(kept->TarStream().Size(), paged->TarStream().Size()) << what;
    EXPECT_EQ(inPlace->State(), paged->State()) << what;
    // Progress may repeat but never goes back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << what;
    // rfind with position 0 tests for the "load:" prefix. Reaching 100 is required only when
    // loading succeeded.
    if (expected.rfind("load:", 0) != 0) {
        EXPECT_EQ(progress.back(), 100) << what;
    }
}

TEST(CompressedTar, ReadInPlaceAsInThePagedStream)
{
    const std::string tar = SampleTar();
    for (const Kind kind : {Kind::Gzip, Kind::Bzip2}) {
        const std::string sound = kind == Kind::Gzip ? Gzipped(tar) : Bzipped(tar);
        struct Variant {
            std::string What;
            std::string Bytes;
        };
        // Zero bytes after a complete stream must not change the outcome.
        std::vector<Variant> variants = {{"sound", sound}, {"zeros after the end", sound + std::string(100, '\0')}};
        for (const double at : {0.1, 0.5, 0.9})
            variants.push_back({"cut at " + std::to_string(at), sound.substr(0, static_cast<std::size_t>(sound.size() * at))});
        variants.push_back({"last byte cut", sound.substr(0, sound.size() - 1)});
        for (const double at : {0.05, 0.5, 0.95}) {
            std::string damaged = sound;
            // XOR with 0x55 flips four bits of one byte near the start, middle and end.
            damaged[static_cast<std::size_t>(damaged.size() * at)] ^= 0x55;
            variants.push_back({"byte changed at " + std::to_string(at), damaged});
        }
        if (kind == Kind::Gzip) {
            std::string badCrc = sound;
            // A gzip stream ends with its CRC-32 and its length, 4 bytes each. Size minus 8 is the
            // CRC's low byte, so the data decode cleanly but the check fails.
            badCrc[badCrc.size() - 8] ^= 1;
            variants.push_back({"CRC changed", badCrc});
            // A tar cut inside an entry, compressed soundly.
            variants.push_back({"tar cut", Gzipped(tar.substr(0, 3000))});
        }
        // Only the gzip run adds the CRC and tar-cut variants; the bzip2 run compares the rest.
        for (const auto& v : variants) {
            const std::string what = (kind == Kind::Gzip ? "gzip " : "bzip2 ") + v.What;
            if (kind == Kind::Gzip)
                CompareBothWays<TAbGzipArchive>(kind, what, v.Bytes);
            else
                CompareBothWays<TAbBzip2Archive>(kind, what, v.Bytes);
        }
    }
}

// Read in place, loading has seen every entry's headers and the data to
// their end: testing the entries decodes nothing again (the compressed file
// may be gone by then), and answers as a test of the paged copy does.
TEST(CompressedTar, TestInPlaceAnswersFromTheLoad)
{
    const std::string tar = SampleTar();
    std::string badHeader = tar;
    // The stored header checksum no longer matches the altered name.
    badHeader[3] ^= 1; // the first entry's name, not its checksum
    struct Case {
        std::string What;
        std::string Tar;
    };
    const Case cases[] = {
        {"sound", tar},
        {"entry checksum wrong", badHeader},
        {"last entry cut inside its data", tar.substr(0, tar.size() - 1024 - 40000)},
        {"headers only", tar.substr(0, 512)},
    };
    for (const auto& c : cases) {
        for (const Kind kind : {Kind::Gzip, Kind::Bzip2}) {
            const std::string bytes = kind == Kind::Gzip ? Gzipped(c.Tar) : Bzipped(c.Tar);
            TestDir dir;
            dir.Write("a", bytes);
            TMemoryStream memory;
            memory.WriteBuffer(bytes.data(), bytes.size());
            // Loads the archive, runs afterLoad, then tests every entry, recording "ok" or the
            // error for each.
            auto tested = [](TAbCompressedTarArchive& archive, const std::function<void()>& afterLoad) {
                archive.Load();
                afterLoad();
                std::string shown;
                for (int i = 0; i < archive.Count(); ++i) {
                    try {
                        archive.TestItem(i);
                        shown += "ok ";
                    } catch (const std::exception& e) {
                        shown += ErrorOf(e) + " ";
                    }
                }
                return shown;
            };
            const std::string what = (kind == Kind::Gzip ? "gzip " : "bzip2 ") + c.What;
            std::string expected, shown;
            if (kind == Kind::Gzip) {
                expected = tested(*Opened<TAbGzipArchive>(kind, memory), [] {});
                // The file is deleted after loading, so any test that reopened it would fail
                // differently from the paged copy.
                shown = tested(*Opened<TAbGzipArchive>(kind, dir / "a"), [&] { fs::remove(dir.Path() / "a"); });
            } else {
                expected = tested(*Opened<TAbBzip2Archive>(kind, memory), [] {});
                shown = tested(*Opened<TAbBzip2Archive>(kind, dir / "a"), [&] { fs::remove(dir.Path() / "a"); });
            }
            // A non-empty reference proves that at least one entry loaded, so the equality below
            // is not trivially met.
            EXPECT_FALSE(expected.empty()) << what;
            EXPECT_EQ(shown, expected) << what;
        }
    }
}

// A gzip member of a tar with one entry of `size` zero bytes, made from one
// deflated megabyte repeated: full flushes make each copy stand alone.
std::string ZeroBomb(std::int64_t size)
{
    const std::string header = TarHeader{.Name = "bomb.bin", .Size = size}.Block();
    z_stream z{};
    // Raw deflate (negative window bits) at level 9. The gzip header and trailer are written by
    // hand around it.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    auto squeeze = [&z](const std::string& in, int flush) {
        // The output gets the input size plus 1024 bytes. avail_out counts the unused tail, which
        // the resize removes.
        std::string out(in.size() + 1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    const std::string megabyte(1 << 20, '\0');
    // A fixed 10-byte gzip header, then the tar header flushed on its own.
    std::string member = std::string("\x1F\x8B\x08\0\0\0\0\0\0\3", 10) + squeeze(header, Z_FULL_FLUSH);
    // A full flush resets the compressor's history, so this one compressed megabyte can be
    // appended again and again and still decodes.
    const std::string chunk = squeeze(megabyte, Z_FULL_FLUSH);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
    // size >> 20 copies: 1 << 28 gives 256 megabytes. The CRC follows every copy.
    for (std::int64_t i = 0; i < size >> 20; ++i) {
        member += chunk;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(megabyte.data()), static_cast<uInt>(megabyte.size()));
    }
    const std::string end(1024, '\0');
    member += squeeze(end, Z_FINISH);
    deflateEnd(&z);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(end.data()), static_cast<uInt>(end.size()));
    // The trailer's length is the uncompressed total: header, entry data and end blocks. Only its
    // low 32 bits are written.
    const std::uint64_t total = header.size() + static_cast<std::uint64_t>(size) + end.size();
    // The CRC and then the length, each in little-endian order.
    for (int i = 0; i < 4; ++i)
        member += static_cast<char>((crc >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i)
        member += static_cast<char>((total >> (8 * i)) & 0xFF);
    return member;
}

TEST(CompressedTar, BombListsWithoutMemoryOrSwapFile)
{
    // 1 << 28 is 268435456 bytes, the figure the listing below must show.
    constexpr std::int64_t kSize = std::int64_t{1} << 28;
    TestDir dir;
    dir.Write("bomb.tgz", ZeroBomb(kSize));
    // The whole 256 MB entry compresses to under 2 MB.
    ASSERT_LT(fs::file_size(dir.Path() / "bomb.tgz"), 2u << 20);
    fs::create_directories(dir.Path() / "tmp");

    auto archive = Opened<TAbGzipArchive>(Kind::Gzip, dir / "bomb.tgz");
    // A private temp directory makes any spill file visible to the is_empty checks.
    archive->SetTempDirectory(dir / "tmp");
    archive->Load();
    ASSERT_EQ(archive->Count(), 1);
    EXPECT_EQ(archive->ItemList()[0]->UncompressedSize(), kSize);
    EXPECT_TRUE(fs::is_empty(dir.Path() / "tmp"));
    // Listing in place kept no tar data in memory or on disk.
    EXPECT_EQ(archive->TarStream().Size(), 0);
    archive->TestItem(0);
    archive.reset();

    // The tool's peak memory stays near that of listing a tiny archive.
    dir.Write("tiny.tgz", Gzipped(TarHeader{.Name = "a", .Size = 1}.Block() + Padded("a") + std::string(1024, '\0')));
    // Listing a one-byte archive gives the baseline peak memory.
    const ToolResult tiny = MeasureTool({VelocartaTool("velocarta-unzip"), "-l", dir / "tiny.tgz"});
    // TMPDIR points the tool's temp files into the watched directory.
    const ToolResult bomb = MeasureTool({VelocartaTool("velocarta-unzip"), "-l", dir / "bomb.tgz"},
                                        {"TMPDIR=" + (dir / "tmp")});
    ASSERT_EQ(tiny.ExitCode, 0) << tiny.Err;
    ASSERT_EQ(bomb.ExitCode, 0) << bomb.Err;
    EXPECT_NE(bomb.Out.find("268435456"), std::string::npos) << bomb.Out;
    // Peak memory may exceed the baseline by at most 16 MB (16 * 1024 KiB), far below the 256 MB
    // of entry data.
    EXPECT_LT(bomb.PeakMemoryKiB, tiny.PeakMemoryKiB + 16 * 1024);
    EXPECT_TRUE(fs::is_empty(dir.Path() / "tmp"));
}

} // namespace
