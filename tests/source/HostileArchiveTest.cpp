// Archives made to do harm: items that lie about their size, directory
// records that share one run of data, names that lead out of the target
// folder, links, and header chains that never end. Whatever the bytes,
// nothing is written outside the base directory, no item yields more than
// its declared size, and a failed item leaves the user's earlier file alone.
#include "AbBrowse.h"
#include "AbBzip2Typ.h"
#include "AbExcept.h"
#include "AbGzTyp.h"
#include "AbTarTyp.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "MethodFixtures.h"
#include "OpenedZip.h"
#include "TestDir.h"
#include "ToolFixtures.h"
#include "ZipBuilder.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

struct Failure {
    std::string Name;
    TAbErrorClass Class;
    int Code;
};

void RecordFailures(TAbArchive& archive, std::vector<Failure>& failures)
{
    archive.SetOnProcessItemFailure(
        [&failures](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass errorClass, int errorCode) {
            failures.push_back({item->FileName(), errorClass, errorCode});
        });
}

std::uint32_t Get16(const std::string& b, std::size_t at)
{
    return static_cast<std::uint8_t>(b.at(at)) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b.at(at + 1))) << 8;
}
std::uint32_t Get32(const std::string& b, std::size_t at)
{
    return Get16(b, at) | Get16(b, at + 2) << 16;
}
void Set32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + static_cast<std::size_t>(i)) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Calls visit(record position) for every central record of a zip.
void ForEachCentralRecord(const std::string& zip, const std::function<void(std::size_t)>& visit)
{
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos)
        throw std::runtime_error("no directory end");
    std::size_t at = Get32(zip, end + 16);
    for (std::uint32_t i = 0, n = Get16(zip, end + 10); i < n; ++i) {
        visit(at);
        at += 46 + Get16(zip, at + 28) + Get16(zip, at + 30) + Get16(zip, at + 32);
    }
}

// The same zip with the central record of `name` declaring another size.
// The lie told alike by the central record and the local header (where
// the local header gives a size at all), as a bomb's writer tells it.
std::string WithDeclaredSize(std::string zip, const std::string& name, std::uint32_t size)
{
    bool found = false;
    ForEachCentralRecord(zip, [&](std::size_t at) {
        if (zip.compare(at + 46, Get16(zip, at + 28), name) == 0) {
            Set32(zip, at + 24, size);
            const std::size_t local = Get32(zip, at + 42);
            const std::uint32_t localSize = Get32(zip, local + 22);
            if (localSize != 0 && localSize != 0xFFFFFFFF)
                Set32(zip, local + 22, size);
            found = true;
        }
    });
    if (!found)
        throw std::runtime_error(name + " not in the zip");
    return zip;
}

std::string Bzip2(const std::string& data)
{
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto size = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(size);
    return out;
}

// One gzip member with a stored name (flag FNAME) around zlib's deflate.
std::string GzipMember(const std::string& data, const std::string& name)
{
    std::string member = "\x1F\x8B\x08\x08";
    zipbuilder::Put32(member, 1700000000);
    member += std::string("\0\x03", 2);
    member += name + '\0';
    member += zipbuilder::Deflate(data);
    zipbuilder::Put32(member, zipbuilder::Crc(data));
    zipbuilder::Put32(member, static_cast<std::uint32_t>(data.size()));
    return member;
}

// --- Bounded output --------------------------------------------------------------

struct LyingItem {
    const char* Method;
    std::string Zip;       // an honest archive
    std::string Name;      // its item to lie about
    std::int64_t Size;     // the item's true size
    TAbErrorClass Class;   // how the lie is reported
    int Code;
};

// The largest item of a tool-made zip.
LyingItem Largest(const char* method, const std::string& path, TAbErrorClass errorClass, int code)
{
    const std::vector<RawZipItem> items = ReadZipItems(path);
    const auto largest = std::max_element(items.begin(), items.end(), [](const RawZipItem& a, const RawZipItem& b) {
        return a.UncompressedSize < b.UncompressedSize;
    });
    return {method, ReadWholeFile(path), largest->Name, static_cast<std::int64_t>(largest->UncompressedSize),
            errorClass, code};
}

LyingItem Built(const char* method, std::uint16_t methodNumber, const std::string& data)
{
    ZipLayout spec;
    spec.Entries.push_back({.Name = "bomb.bin", .Data = data, .Method = methodNumber});
    return {method, BuildZip(spec), "bomb.bin", static_cast<std::int64_t>(data.size()), ecTesmarin, AbZipBadCRC};
}

std::vector<LyingItem> LyingItems()
{
    const std::string legacy = std::string(VELOCARTA_TEST_DATA) + "/legacy/";
    return {
        Built("stored", 0, SomeBytes(5000, 1)),
        // 200 KB of zeros in a few hundred bytes: a small bomb.
        Built("deflated", 8, std::string(200000, '\0')),
        Largest("shrunk", legacy + "shrunk.zip", ecTesmarin, AbZipBadCRC),
        Largest("reduced", legacy + "reduced.zip", ecTesmarin, AbZipBadCRC),
        Largest("imploded", legacy + "imploded.zip", ecTesmarin, AbZipBadCRC),
        Largest("bzip2", MethodFixture("bzip2_infozip.zip"), ecTesmarin, AbZipBadCRC),
        Largest("lzma", MethodFixture("lzma_eos.zip"), ecTesmarin, AbZipBadCRC),
        // The WavPack decoder holds its output to the size itself, with its own error.
        Largest("wavpack", MethodFixture("wavpack.zip"), ecOther, 0),
        // So does PPMd: running past the size is a read error of its own.
        Largest("ppmd", MethodFixture("ppmd_o2_1m.zip"), ecTesmarin, AbReadError),
    };
}

TEST(HostileZip, NoItemYieldsMoreThanItsDeclaredSize)
{
    for (const LyingItem& row : LyingItems()) {
        SCOPED_TRACE(std::string(row.Method) + " item " + row.Name);
        {
            Opened honest = Open(row.Zip);
            std::vector<Failure> failures;
            RecordFailures(*honest.Archive, failures);
            SinkStream out;
            honest.Archive->ExtractToStream(row.Name, out);
            ASSERT_TRUE(failures.empty()) << failures[0].Code;
            ASSERT_EQ(static_cast<std::int64_t>(out.Data().size()), row.Size);
        }
        const auto declared = static_cast<std::uint32_t>(row.Size / 2);
        Opened lying = Open(WithDeclaredSize(row.Zip, row.Name, declared));
        std::vector<Failure> failures;
        RecordFailures(*lying.Archive, failures);
        SinkStream out;
        lying.Archive->ExtractToStream(row.Name, out);
        EXPECT_LE(out.Data().size(), declared);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].Class, row.Class);
        EXPECT_EQ(failures[0].Code, row.Code);

        // The test of the item fails as well, raised or reported.
        lying.Archive->TagItems(row.Name);
        bool raised = false;
        try {
            lying.Archive->TestTaggedItems();
        } catch (const std::exception&) {
            raised = true;
        }
        EXPECT_TRUE(raised || failures.size() == 2u);
    }
}

TEST(HostileZip, SizesBeyondAnyStreamAreRefused)
{
    // A zip64 size with the top bit set reads as negative.
    std::string z64;
    zipbuilder::Put64(z64, 0x8000000000000000ull);
    ZipLayout spec;
    std::string localZ64 = z64;
    zipbuilder::Put64(localZ64, 3);
    spec.Entries.push_back({.Name = "huge.bin",
                            .Data = "abc",
                            .CentralExtra = zipbuilder::Field(0x0001, z64),
                            .LocalExtra = zipbuilder::Field(0x0001, localZ64)});
    std::string zip = BuildZip(spec);
    ForEachCentralRecord(zip, [&](std::size_t at) { Set32(zip, at + 24, 0xFFFFFFFF); });
    Opened opened = Open(zip);
    ASSERT_LT(opened.Archive->Items(0)->UncompressedSize(), 0);
    std::vector<Failure> failures;
    RecordFailures(*opened.Archive, failures);
    SinkStream out;
    opened.Archive->ExtractToStream("huge.bin", out);
    EXPECT_TRUE(out.Data().empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].Code, AbZipBadCRC);
}

// --- Overlapping items -------------------------------------------------------------

// Extracts every item of a zip to streams; the names of the failed ones.
// Testing the items must fail the same ones.
std::set<std::string> FailingItems(const std::string& zip, std::map<std::string, std::string>* contents = nullptr)
{
    Opened opened = Open(zip);
    std::vector<Failure> failures;
    RecordFailures(*opened.Archive, failures);
    std::set<std::string> failed, failedTests;
    for (int i = 0; i < opened.Archive->Count(); ++i) {
        const std::string name = opened.Archive->Items(i)->FileName();
        const std::size_t before = failures.size();
        TMemoryStream out;
        opened.Archive->ExtractToStream(name, out);
        if (failures.size() > before) {
            EXPECT_EQ(failures.back().Code, AbInvalidLFH) << name;
            failed.insert(name);
        } else if (contents) {
            (*contents)[name] = Contents(out);
        }
        try {
            opened.Archive->TestItem(i);
        } catch (const EAbZipInvalidLFH&) {
            failedTests.insert(name);
        }
    }
    EXPECT_EQ(failedTests, failed);
    return failed;
}

TEST(HostileZip, RecordsSharingDataFailToExtract)
{
    ZipLayout spec;
    spec.Entries.push_back({.Name = "a.txt", .Data = "first item"});
    spec.Entries.push_back({.Name = "b.txt", .Data = std::string(3000, 'b'), .Method = 8});
    spec.Entries.push_back({.Name = "c.txt", .Data = "last item"});
    const std::string honest = BuildZip(spec);
    std::vector<std::size_t> records;
    ForEachCentralRecord(honest, [&](std::size_t at) { records.push_back(at); });

    struct Case {
        const char* Trick;
        std::function<void(std::string&)> Damage;
        std::set<std::string> Failed;
    };
    const Case cases[] = {
        {"honest", [](std::string&) {}, {}},
        // The directory need not follow the order of the data.
        {"records listed backwards",
         [&](std::string& zip) {
             const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
             std::string reversed;
             for (std::size_t k = records.size(); k-- > 0;)
                 reversed += zip.substr(records[k], (k + 1 < records.size() ? records[k + 1] : end) - records[k]);
             zip.replace(records[0], reversed.size(), reversed);
         },
         {}},
        {"records listed backwards, one sharing a local header",
         [&](std::string& zip) {
             Set32(zip, records[2] + 42, Get32(zip, records[1] + 42));
             const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
             std::string reversed;
             for (std::size_t k = records.size(); k-- > 0;)
                 reversed += zip.substr(records[k], (k + 1 < records.size() ? records[k + 1] : end) - records[k]);
             zip.replace(records[0], reversed.size(), reversed);
         },
         {"b.txt", "c.txt"}},
        // b's record points at a's local header: two names for a's data.
        {"two records, one local header",
         [&](std::string& zip) { Set32(zip, records[1] + 42, Get32(zip, records[0] + 42)); },
         {"a.txt", "b.txt"}},
        // a's stored data swallow b's local header and data, with a CRC that
        // fits: without a range check a would unpack b inside itself.
        {"data that cover the next item",
         [&](std::string& zip) {
             const std::uint32_t start = Get32(zip, records[0] + 42);
             const std::uint32_t data = start + 30 + Get16(zip, start + 26) + Get16(zip, start + 28);
             const std::uint32_t end = Get32(zip, records[2] + 42);
             // The local header says the same, so only the ranges tell.
             for (const std::size_t crcField : {records[0] + 16, std::size_t{start} + 14}) {
                 Set32(zip, crcField, zipbuilder::Crc(zip.substr(data, end - data)));
                 Set32(zip, crcField + 4, end - data);
                 Set32(zip, crcField + 8, end - data);
             }
         },
         {"a.txt"}},
        // c's data run on into the central directory.
        {"data that reach the directory",
         [&](std::string& zip) {
             const std::uint32_t start = Get32(zip, records[2] + 42);
             for (const std::size_t sizeField : {records[2] + 20, std::size_t{start} + 18})
                 Set32(zip, sizeField, Get32(zip, sizeField) + 40);
         },
         {"c.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Trick);
        std::string zip = honest;
        c.Damage(zip);
        std::map<std::string, std::string> contents;
        EXPECT_EQ(FailingItems(zip, &contents), c.Failed);
        for (const auto& [name, data] : contents)
            EXPECT_LT(data.size(), 4000u) << name;
    }
}

TEST(HostileZip, UsualLayoutsAreNoOverlap)
{
    const std::string data = SomeBytes(4000, 7);
    auto entries = [&](bool zip64) {
        std::vector<ZipEntryLayout> list;
        for (const char* name : {"one.txt", "two.txt", "three.txt"})
            list.push_back({.Name = name, .Data = data, .Method = 8, .Zip64Sizes = zip64});
        list.push_back({.Name = "empty.txt"});
        list.push_back({.Name = "dir/", .ExternalAttributes = 0x10});
        return list;
    };
    struct Case {
        const char* Layout;
        ZipLayout Spec;
    };
    const Case cases[] = {
        {"plain", {.Entries = entries(false)}},
        {"zip64 sizes and end", {.Entries = entries(true), .Zip64End = true}},
        {"self-extracting stub", {.Entries = entries(false), .Prefix = "MZ" + std::string(3000, 'x')}},
        {"comment and trailer", {.Entries = entries(false), .Comment = "note", .Trailer = "tail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Layout);
        EXPECT_TRUE(FailingItems(BuildZip(c.Spec)).empty());
    }
}

// --- Paths -------------------------------------------------------------------------

// A target folder with a neighbour that must stay as it is, and a link in
// the target that leads to the neighbour.
class Sandbox {
public:
    Sandbox()
    {
        fs::create_directories(Base());
        fs::create_directories(Outside());
        Root.Write("outside/keep.txt", "keep");
        fs::create_directory_symlink(Outside(), Base() / "link");
        fs::last_write_time(Outside(), fs::file_time_type::clock::now() - std::chrono::hours(48));
        FOutsideTime = fs::last_write_time(Outside());
    }

    fs::path Base() const { return Root.Path() / "base"; }
    fs::path Outside() const { return Root.Path() / "outside"; }

    // Whatever turned up beside the base directory or changed in its neighbour.
    std::vector<std::string> Escaped() const
    {
        std::vector<std::string> found;
        const std::set<std::string> expected = {"base", "outside", "outside/keep.txt"};
        for (auto it = fs::recursive_directory_iterator(Root.Path()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = fs::relative(it->path(), Root.Path()).generic_string();
            if (relative.rfind("base/", 0) == 0)
                continue;
            if (!expected.count(relative))
                found.push_back(relative);
        }
        if (Root.Read("outside/keep.txt") != "keep")
            found.push_back("outside/keep.txt changed");
        if (fs::last_write_time(Outside()) != FOutsideTime)
            found.push_back("outside touched");
        return found;
    }

    TestDir Root;

private:
    fs::file_time_type FOutsideTime;
};

const std::string kLongComponent(300, 'n');

// Longer than a path may be.
std::string LongPath()
{
    std::string path;
    for (int i = 0; i < 20; ++i)
        path += std::string(250, static_cast<char>('a' + i)) + "/";
    return path + "f.txt";
}

// Stored names that try to leave the target folder, or to be no name.
std::vector<std::string> HostileNames(const Sandbox& box)
{
    return {
        "../evil.txt",
        "../../evil.txt",
        "sub/../../evil.txt",
        "..\\evil.txt",
        "sub\\..\\..\\evil.txt",
        "\\..\\evil.txt",
        (box.Root.Path() / "evil.txt").string(),
        (box.Outside() / "evil.txt").string(),
        "/" + (box.Outside() / "evil.txt").string(),
        "C:\\evil.txt",
        "C:..\\evil.txt",
        "C:../evil.txt",
        "\\\\server\\share\\evil.txt",
        "//server/share/evil.txt",
        "\\\\?\\C:\\evil.txt",
        "evil.txt:stream",
        "..",
        ".",
        "",
        "sub/..",
        "./",
        "../",
        std::string("evil.txt\0../../x", 16),
        "link/evil.txt",
        "link/sub/evil.txt",
        "link\\evil.txt",
        "link/",
        kLongComponent,
        LongPath(),
    };
}

const TAbExtractOptions kOptionSets[] = {{}, {eoCreateDirs}, {eoCreateDirs, eoRestorePath}};

std::string OptionsText(TAbExtractOptions options)
{
    return std::string(options.Contains(eoCreateDirs) ? "create dirs" : "no dirs") +
           (options.Contains(eoRestorePath) ? ", restore paths" : "");
}

// Extracts everything, as the window does; a folder level that cannot be
// made ends the loop with the platform's error, which is no escape.
void ExtractEverything(TAbArchive& archive, const Sandbox& box, TAbExtractOptions options)
{
    archive.SetBaseDirectory(box.Base().string());
    archive.SetExtractOptions(options);
    try {
        archive.ExtractFiles("*.*");
    } catch (const EInOutError&) {
    }
}

void ExpectNoEscape(const Sandbox& box)
{
    const std::vector<std::string> escaped = box.Escaped();
    EXPECT_TRUE(escaped.empty()) << escaped.front();
}

std::string UnicodePathField(const std::string& rawName, const std::string& name)
{
    std::string data(1, '\x01');
    zipbuilder::Put32(data, zipbuilder::Crc(rawName));
    return zipbuilder::Field(0x7075, data + name);
}

TEST(HostilePaths, ZipNamesStayInTheBaseDirectory)
{
    for (const TAbExtractOptions options : kOptionSets) {
        for (const bool viaUnicodeField : {false, true}) {
            Sandbox box;
            for (const std::string& name : HostileNames(box)) {
                // The field holds no name shorter than two bytes.
                if (viaUnicodeField && name.size() < 2)
                    continue;
                SCOPED_TRACE("\"" + name + "\", " + OptionsText(options) + (viaUnicodeField ? ", 0x7075 field" : ""));
                ZipEntryLayout entry{.Name = name, .Data = "evil"};
                if (viaUnicodeField) {
                    entry.Name = "plain.txt";
                    entry.CentralExtra = UnicodePathField(entry.Name, name);
                }
                ZipLayout spec;
                spec.Entries.push_back(entry);
                Opened opened = Open(BuildZip(spec));
                ASSERT_EQ(opened.Archive->Items(0)->FileName(), name);
                ExtractEverything(*opened.Archive, box, options);
                ExpectNoEscape(box);
            }
        }
    }
}

// A tar of one entry whose name comes from the header, a GNU long-name
// entry or the ustar prefix.
enum class TarCarrier { Header, LongName, Prefix };

bool Carries(TarCarrier carrier, const std::string& name, TarHeader& header, std::string& before)
{
    switch (carrier) {
    case TarCarrier::Header:
        if (name.size() > 100 || name.find('\0') != std::string::npos)
            return false;
        header.Name = name;
        return true;
    case TarCarrier::LongName:
        before = LongTextEntry('L', name);
        header.Name = "plain.txt";
        return true;
    case TarCarrier::Prefix: {
        const std::size_t cut = name.rfind('/');
        if (cut == std::string::npos || cut > 155 || name.size() - cut - 1 > 100 || name.find('\0') != std::string::npos)
            return false;
        header.Prefix = name.substr(0, cut);
        header.Name = name.substr(cut + 1);
        return true;
    }
    }
    return false;
}

using ArchiveOfTar = std::function<void(const std::string& tar, const std::function<void(TAbArchive&)>& use)>;

void TarNamesStayInTheBaseDirectory(const ArchiveOfTar& archiveOf)
{
    for (const TAbExtractOptions options : kOptionSets) {
        for (const TarCarrier carrier : {TarCarrier::Header, TarCarrier::LongName, TarCarrier::Prefix}) {
            Sandbox box;
            for (const std::string& name : HostileNames(box)) {
                TarHeader header;
                header.Size = 4;
                std::string before;
                if (!Carries(carrier, name, header, before))
                    continue;
                SCOPED_TRACE("\"" + name + "\", " + OptionsText(options) + ", carrier " +
                             std::to_string(static_cast<int>(carrier)));
                archiveOf(before + TarEntry(header, "evil") + TarEnd(), [&](TAbArchive& archive) {
                    ExtractEverything(archive, box, options);
                });
                ExpectNoEscape(box);
            }
        }
    }
}

void InTar(const std::string& tar, const std::function<void(TAbArchive&)>& use)
{
    TMemoryStream stream;
    stream.WriteBuffer(tar.data(), tar.size());
    TAbTarArchive archive(stream, "hostile.tar");
    archive.Load();
    use(archive);
}

void InGzippedTar(const std::string& tar, const std::function<void(TAbArchive&)>& use)
{
    TMemoryStream stream;
    const std::string gz = GzipMember(tar, "hostile.tar");
    stream.WriteBuffer(gz.data(), gz.size());
    TAbGzipArchive archive(stream, "hostile.tgz");
    archive.SetIsGzippedTar(true);
    archive.SetTarAutoHandle(true);
    archive.Load();
    use(archive);
}

void InBzippedTar(const std::string& tar, const std::function<void(TAbArchive&)>& use)
{
    TMemoryStream stream;
    const std::string bz = Bzip2(tar);
    stream.WriteBuffer(bz.data(), bz.size());
    TAbBzip2Archive archive(stream, "hostile.tbz");
    archive.SetIsBzippedTar(true);
    archive.SetTarAutoHandle(true);
    archive.Load();
    use(archive);
}

TEST(HostilePaths, TarNamesStayInTheBaseDirectory)
{
    TarNamesStayInTheBaseDirectory(InTar);
}

TEST(HostilePaths, GzippedTarNamesStayInTheBaseDirectory)
{
    TarNamesStayInTheBaseDirectory(InGzippedTar);
}

TEST(HostilePaths, BzippedTarNamesStayInTheBaseDirectory)
{
    TarNamesStayInTheBaseDirectory(InBzippedTar);
}

TEST(HostilePaths, GzipNamesStayInTheBaseDirectory)
{
    for (const TAbExtractOptions options : kOptionSets) {
        Sandbox box;
        for (const std::string& name : HostileNames(box)) {
            if (name.find('\0') != std::string::npos)
                continue;
            SCOPED_TRACE("\"" + name + "\", " + OptionsText(options));
            TMemoryStream stream;
            const std::string gz = GzipMember("evil", name);
            stream.WriteBuffer(gz.data(), gz.size());
            TAbGzipArchive archive(stream, "hostile.gz");
            archive.Load();
            ExtractEverything(archive, box, options);
            ExpectNoEscape(box);
        }
    }
}

TEST(HostilePaths, Bzip2ItemNamedAfterAHostileArchiveName)
{
    // The single item takes its name from the archive's: a caller that got
    // the name from elsewhere gets no further than the base directory.
    for (const TAbExtractOptions options : kOptionSets) {
        Sandbox box;
        for (const std::string name : {"../evil.txt.bz2", "..\\evil.bz2", "..", "link/evil.bz2"}) {
            SCOPED_TRACE("\"" + name + "\", " + OptionsText(options));
            TMemoryStream stream;
            const std::string bz = Bzip2("evil");
            stream.WriteBuffer(bz.data(), bz.size());
            TAbBzip2Archive archive(stream, name);
            archive.Load();
            ExtractEverything(archive, box, options);
            ExpectNoEscape(box);
        }
    }
}

TEST(HostilePaths, LinkEntriesBecomePlainFiles)
{
    const TAbExtractOptions restore{eoCreateDirs, eoRestorePath};
    {
        Sandbox box;
        TarHeader symlink{.Name = "sym", .Size = 0, .Type = '2', .LinkName = box.Outside().string()};
        TarHeader hardlink{.Name = "hard", .Size = 0, .Type = '1', .LinkName = (box.Outside() / "keep.txt").string()};
        // A file below the name of the link: the link is no directory.
        TarHeader below{.Name = "sym/evil.txt", .Size = 4};
        InTar(TarEntry(symlink) + TarEntry(hardlink) + TarEntry(below, "evil") + TarEnd(),
              [&](TAbArchive& archive) { ExtractEverything(archive, box, restore); });
        ExpectNoEscape(box);
        for (const char* name : {"sym", "hard"}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(box.Base() / name))) << name;
            EXPECT_EQ(fs::file_size(box.Base() / name), 0u) << name;
        }
    }
    {
        Sandbox box;
        ZipLayout spec;
        // A Unix host's symbolic link: mode 0120777, the target as data.
        spec.Entries.push_back({.Name = "sym", .Data = box.Outside().string(), .VersionMadeBy = 0x0314,
                                .ExternalAttributes = 0xA1FF0000});
        spec.Entries.push_back({.Name = "sym/evil.txt", .Data = "evil"});
        Opened opened = Open(BuildZip(spec));
        ExtractEverything(*opened.Archive, box, restore);
        ExpectNoEscape(box);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(box.Base() / "sym")));
        EXPECT_EQ(box.Root.Read("base/sym"), box.Outside().string());
    }
}

TEST(HostilePaths, ExistingLinksAreNeverWrittenThrough)
{
    const TAbExtractOptions restore{eoCreateDirs, eoRestorePath};
    Sandbox box;
    fs::create_symlink(box.Outside() / "keep.txt", box.Base() / "file-link");
    ZipLayout spec;
    spec.Entries.push_back({.Name = "link/", .ExternalAttributes = 0x10});
    spec.Entries.push_back({.Name = "link/evil.txt", .Data = "evil"});
    spec.Entries.push_back({.Name = "link/sub/evil.txt", .Data = "evil"});
    spec.Entries.push_back({.Name = "file-link", .Data = "new content"});
    spec.Entries.push_back({.Name = "real/ok.txt", .Data = "fine"});
    Opened opened = Open(BuildZip(spec));
    std::vector<Failure> failures;
    RecordFailures(*opened.Archive, failures);
    ExtractEverything(*opened.Archive, box, restore);

    ExpectNoEscape(box);
    EXPECT_TRUE(failures.empty());
    // The link to a file is replaced by the file; its target keeps its data.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(box.Base() / "file-link")));
    EXPECT_EQ(box.Root.Read("base/file-link"), "new content");
    EXPECT_TRUE(fs::is_symlink(box.Base() / "link"));
    EXPECT_EQ(box.Root.Read("base/real/ok.txt"), "fine");
}

// --- The user's files --------------------------------------------------------------

struct FailingItem {
    const char* Fault;
    std::function<std::unique_ptr<TAbArchive>(TMemoryStream&)> Make;
};

std::unique_ptr<TAbArchive> ZipOver(TMemoryStream& stream, const std::string& bytes)
{
    stream.WriteBuffer(bytes.data(), bytes.size());
    return OpenZipArchive(stream, "hostile.zip");
}

TEST(HostileFailures, AFailedItemKeepsTheEarlierFile)
{
    const std::string data = SomeBytes(20000, 3);
    auto zipWith = [&](ZipEntryLayout entry) {
        entry.Name = "precious.txt";
        ZipLayout spec;
        spec.Entries.push_back(entry);
        return BuildZip(spec);
    };
    std::string corruptDeflate = zipWith({.Data = data, .Method = 8});
    corruptDeflate[30 + 12 + 40] ^= 0x55;
    const std::string bomb = WithDeclaredSize(zipWith({.Data = std::string(200000, '\0'), .Method = 8}),
                                              "precious.txt", 1000);

    const FailingItem cases[] = {
        {"zip corrupt deflate data", [&](TMemoryStream& s) { return ZipOver(s, corruptDeflate); }},
        {"zip output beyond its size", [&](TMemoryStream& s) { return ZipOver(s, bomb); }},
        {"zip wrong password",
         [&](TMemoryStream& s) {
             auto archive = ZipOver(s, ReadWholeFile(std::string(VELOCARTA_TEST_DATA) + "/crypt/infozip.zip"));
             static_cast<TAbZipArchive&>(*archive).SetPassword("wrong");
             static_cast<TAbZipArchive&>(*archive).Items(0)->SetFileName("precious.txt");
             return archive;
         }},
        {"gzip corrupt data",
         [&](TMemoryStream& s) {
             std::string gz = GzipMember(data, "precious.txt");
             gz[gz.size() / 2] ^= 0x55;
             s.WriteBuffer(gz.data(), gz.size());
             auto archive = std::make_unique<TAbGzipArchive>(s, "precious.txt.gz");
             archive->Load();
             return std::unique_ptr<TAbArchive>(std::move(archive));
         }},
        {"gzip member longer than its ISIZE",
         [&](TMemoryStream& s) {
             std::string gz = GzipMember(data, "precious.txt");
             Set32(gz, gz.size() - 4, 1000);
             s.WriteBuffer(gz.data(), gz.size());
             auto archive = std::make_unique<TAbGzipArchive>(s, "precious.txt.gz");
             archive->Load();
             return std::unique_ptr<TAbArchive>(std::move(archive));
         }},
    };
    for (const FailingItem& c : cases) {
        SCOPED_TRACE(c.Fault);
        TestDir dir;
        dir.Write("precious.txt", "the user's own file");
        TMemoryStream stream;
        std::unique_ptr<TAbArchive> archive = c.Make(stream);
        ASSERT_EQ(archive->Count(), 1);
        std::vector<Failure> failures;
        RecordFailures(*archive, failures);
        archive->SetBaseDirectory(dir.String());
        archive->ExtractFiles("*.*");

        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(dir.Read("precious.txt"), "the user's own file");
        // No temporary file stays behind either.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"precious.txt"});
    }
}

// --- Resource limits ---------------------------------------------------------------

TEST(HostileResources, EndlessMetaHeaderChainsEnd)
{
    struct Case {
        const char* Chain;
        std::string Meta;   // one link of the chain
        int Links;
        bool Loads;
    };
    TarHeader pax{.Name = "PaxHeaders/x", .Size = 30, .Type = 'x'};
    const std::string paxEntry = TarEntry(pax, "30 path=a-name-of-no-interest\n");
    const Case cases[] = {
        {"a few long names", LongTextEntry('L', "long/name.txt"), 3, true},
        {"long names past the bound", LongTextEntry('L', "long/name.txt"), 600, false},
        {"pax headers past the bound", paxEntry, 1100, false},
        {"long names of 64 KiB each", LongTextEntry('L', std::string(65000, 'n')), 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Chain);
        std::string tar;
        for (int i = 0; i < c.Links; ++i)
            tar += c.Meta;
        tar += TarEntry({.Name = "f.txt", .Size = 1}, "x") + TarEnd();
        TMemoryStream stream;
        stream.WriteBuffer(tar.data(), tar.size());
        TAbTarArchive archive(stream, "chain.tar");
        if (c.Loads) {
            archive.Load();
            EXPECT_EQ(archive.Count(), 1);
        } else {
            EXPECT_THROW(archive.Load(), EAbTarBadOp);
        }
        stream.SetPosition(0);
        EXPECT_EQ(VerifyTar(stream), c.Loads ? atTar : atUnknown);
    }
}

} // namespace
