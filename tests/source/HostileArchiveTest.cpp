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
#include "SysFiles.h"
#include "MethodFixtures.h"
#include "OpenedZip.h"
#include "TestDir.h"
#include "ToolFixtures.h"
#ifndef _WIN32
#include "ToolRunner.h"
#endif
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

// One report from the item failure handler: the item's name and the error class and code it was
// given.
struct Failure {
    std::string Name;
    TAbErrorClass Class;
    int Code;
};

void RecordFailures(TAbArchive& archive, std::vector<Failure>& failures)
{
    // The handler captures failures by reference, so the vector must live as long as the archive
    // may report.
    archive.SetOnProcessItemFailure(
        [&failures](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass errorClass, int errorCode) {
            failures.push_back({item->FileName(), errorClass, errorCode});
        });
}

std::uint32_t Get16(const std::string& b, std::size_t at)
{
    // Little-endian. at() throws std::out_of_range for an offset past the end, so a damaged offset
    // fails the test instead of reading outside the string.
    return static_cast<std::uint8_t>(b.at(at)) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b.at(at + 1))) << 8;
}
std::uint32_t Get32(const std::string& b, std::size_t at)
{
    // Two 16-bit halves, low half first.
    return Get16(b, at) | Get16(b, at + 2) << 16;
}
void Set32(std::string& b, std::size_t at, std::uint32_t v)
{
    // Writes v little-endian over four existing bytes; the string never grows.
    for (int i = 0; i < 4; ++i)
        b.at(at + static_cast<std::size_t>(i)) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Calls visit(record position) for every central record of a zip.
void ForEachCentralRecord(const std::string& zip, const std::function<void(std::size_t)>& visit)
{
    // rfind takes the last end-of-directory signature in the zip.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos)
        throw std::runtime_error("no directory end");
    // Offset 16 of the end record holds where the directory starts, and offset 10 holds the total
    // count of records.
    std::size_t at = Get32(zip, end + 16);
    for (std::uint32_t i = 0, n = Get16(zip, end + 10); i < n; ++i) {
        visit(at);
        // A central record is 46 fixed bytes plus name, extra field and comment, with their
        // lengths at offsets 28, 30 and 32. A record for "a.txt" with neither extra field nor
        // comment is 51 bytes.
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
        // compare() over the stored name's length matches only a name of equal length and equal
        // bytes.
        if (zip.compare(at + 46, Get16(zip, at + 28), name) == 0) {
            // Offset 24 of a central record is the uncompressed size and offset 42 the local
            // header offset. Offset 22 of a local header is its uncompressed size.
            Set32(zip, at + 24, size);
            const std::size_t local = Get32(zip, at + 42);
            const std::uint32_t localSize = Get32(zip, local + 22);
            // A local size of 0 or 0xFFFFFFFF is left alone. The CRC and the compressed size stay
            // true.
            if (localSize != 0 && localSize != 0xFFFFFFFF)
                Set32(zip, local + 22, size);
            found = true;
        }
    });
    // A name that no record carries throws rather than returning the zip unchanged.
    if (!found)
        throw std::runtime_error(name + " not in the zip");
    return zip;
}

std::string Bzip2(const std::string& data)
{
    // The buffer gets the input size plus 1% plus 700 bytes of room. On success size holds the
    // bytes written, and the string is cut to them.
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto size = static_cast<unsigned int>(out.size());
    // Block size 9, no verbosity and work factor 0.
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(size);
    return out;
}

// One gzip member with a stored name (flag FNAME) around zlib's deflate.
std::string GzipMember(const std::string& data, const std::string& name)
{
    // The member is laid out as magic, method 8 and flag FNAME, then a fixed time, the extra flags
    // and OS byte, the NUL-ended name, the deflate data, and CRC and ISIZE little-endian.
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
    // Class and Code are the one failure that the lying run must report.
    TAbErrorClass Class;   // how the lie is reported
    int Code;
};

// The largest item of a tool-made zip.
LyingItem Largest(const char* method, const std::string& path, TAbErrorClass errorClass, int code)
{
    // Ties in size go to the first item; the zip must hold at least one item.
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
    // One entry named bomb.bin with the given method; its lie is expected as a CRC error of class
    // ecTesmarin.
    spec.Entries.push_back({.Name = "bomb.bin", .Data = data, .Method = methodNumber});
    return {method, BuildZip(spec), "bomb.bin", static_cast<std::int64_t>(data.size()), ecTesmarin, AbZipBadCRC};
}

std::vector<LyingItem> LyingItems()
{
    const std::string legacy = std::string(VELOCARTA_TEST_DATA) + "/legacy/";
    // Each row pairs a method with the failure its decoder reports when output would pass the
    // declared size.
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
    // Each row first shows that the honest zip yields exactly Size bytes without failure, so any
    // later limit comes from the lie alone.
    for (const LyingItem& row : LyingItems()) {
        SCOPED_TRACE(std::string(row.Method) + " item " + row.Name);
        {
            Opened honest = Open(row.Zip);
            std::vector<Failure> failures;
            RecordFailures(*honest.Archive, failures);
            SinkStream out;
            honest.Archive->ExtractToStream(row.Name, out);
            // failures[0] is read only when the assertion fails, which is when the vector is not
            // empty.
            ASSERT_TRUE(failures.empty()) << failures[0].Code;
            ASSERT_EQ(static_cast<std::int64_t>(out.Data().size()), row.Size);
        }
        // Half the true size: 200000 zeros are declared as 100000.
        const auto declared = static_cast<std::uint32_t>(row.Size / 2);
        Opened lying = Open(WithDeclaredSize(row.Zip, row.Name, declared));
        std::vector<Failure> failures;
        RecordFailures(*lying.Archive, failures);
        SinkStream out;
        lying.Archive->ExtractToStream(row.Name, out);
        // Output stays within the declared size, and the overrun is reported once with the row's
        // class and code.
        EXPECT_LE(out.Data().size(), declared);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].Class, row.Class);
        EXPECT_EQ(failures[0].Code, row.Code);

        // The test of the item fails as well, raised or reported.
        lying.Archive->TagItems(row.Name);
        // Testing the same tagged item may end in an exception or in a second report; either
        // counts.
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
    // The central zip64 field holds only the uncompressed size, with its top bit set.
    zipbuilder::Put64(z64, 0x8000000000000000ull);
    ZipLayout spec;
    std::string localZ64 = z64;
    // The local zip64 field adds a compressed size of 3, the length of "abc".
    zipbuilder::Put64(localZ64, 3);
    spec.Entries.push_back({.Name = "huge.bin",
                            .Data = "abc",
                            .CentralExtra = zipbuilder::Field(0x0001, z64),
                            .LocalExtra = zipbuilder::Field(0x0001, localZ64)});
    std::string zip = BuildZip(spec);
    // The central 32-bit size becomes 0xFFFFFFFF, so the reader takes the size from the zip64
    // field.
    ForEachCentralRecord(zip, [&](std::size_t at) { Set32(zip, at + 24, 0xFFFFFFFF); });
    Opened opened = Open(zip);
    // Read as a signed 64-bit value, the size is negative.
    ASSERT_LT(opened.Archive->Items(0)->UncompressedSize(), 0);
    std::vector<Failure> failures;
    RecordFailures(*opened.Archive, failures);
    SinkStream out;
    opened.Archive->ExtractToStream("huge.bin", out);
    // Nothing is written, and the item fails once with the CRC code.
    EXPECT_TRUE(out.Data().empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].Code, AbZipBadCRC);
}

// --- Overlapping items -------------------------------------------------------------

// Whether a zip is refused as a whole: then every extraction and test
// fails with the overlap error, before any byte is written, while the
// listing stays. Otherwise every item extracts and tests.
bool Refused(const std::string& zip, std::map<std::string, std::string>* contents = nullptr)
{
    Opened opened = Open(zip);
    std::vector<Failure> failures;
    RecordFailures(*opened.Archive, failures);
    // Overlapped() decides which set of expectations applies to every item.
    const bool refused = opened.Archive->Overlapped();
    EXPECT_GT(opened.Archive->Count(), 0);
    for (int i = 0; i < opened.Archive->Count(); ++i) {
        const std::string name = opened.Archive->Items(i)->FileName();
        TMemoryStream out;
        if (refused) {
            // Both extract and test must throw EAbZipOverlapped and leave the stream empty.
            EXPECT_THROW(opened.Archive->ExtractToStream(name, out), EAbZipOverlapped) << name;
            EXPECT_THROW(opened.Archive->TestItem(i), EAbZipOverlapped) << name;
            EXPECT_EQ(out.Size(), 0) << name;
            continue;
        }
        // When the zip is not refused, the contents are kept so that the caller can bound their
        // size.
        opened.Archive->ExtractToStream(name, out);
        EXPECT_NO_THROW(opened.Archive->TestItem(i)) << name;
        if (contents)
            (*contents)[name] = Contents(out);
    }
    // A refusal comes as an exception and never through the failure handler, so no report is
    // expected on either path.
    EXPECT_TRUE(failures.empty());
    return refused;
}

TEST(HostileZip, RecordsSharingDataAreRefused)
{
    // Three items: a and c stored, b 3000 bytes deflated.
    ZipLayout spec;
    spec.Entries.push_back({.Name = "a.txt", .Data = "first item"});
    spec.Entries.push_back({.Name = "b.txt", .Data = std::string(3000, 'b'), .Method = 8});
    spec.Entries.push_back({.Name = "c.txt", .Data = "last item"});
    const std::string honest = BuildZip(spec);
    std::vector<std::size_t> records;
    // records holds each central record's offset in the honest zip; the cases index it as a, b, c.
    ForEachCentralRecord(honest, [&](std::size_t at) { records.push_back(at); });

    struct Case {
        const char* Trick;
        std::function<void(std::string&)> Damage;
        bool Refused;
    };
    // The last case points c's local header offset at b's central record, which lies inside the
    // directory.
    const Case cases[] = {
        {"honest", [](std::string&) {}, false},
        // The directory need not follow the order of the data.
        {"records listed backwards",
         [&](std::string& zip) {
             // Each record runs from its offset to the next record, and the last one to the end
             // record. The reversed copy has the same length and overwrites the same span, so the
             // directory offset and size in the end record stay right.
             const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
             std::string reversed;
             for (std::size_t k = records.size(); k-- > 0;)
                 reversed += zip.substr(records[k], (k + 1 < records.size() ? records[k + 1] : end) - records[k]);
             zip.replace(records[0], reversed.size(), reversed);
         },
         false},
        {"records listed backwards, one sharing a local header",
         [&](std::string& zip) {
             // c's record is first pointed at b's local header, then the order is reversed as in
             // the previous case.
             Set32(zip, records[2] + 42, Get32(zip, records[1] + 42));
             const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
             std::string reversed;
             for (std::size_t k = records.size(); k-- > 0;)
                 reversed += zip.substr(records[k], (k + 1 < records.size() ? records[k + 1] : end) - records[k]);
             zip.replace(records[0], reversed.size(), reversed);
         },
         true},
        // b's record points at a's local header: two names for a's data.
        {"two records, one local header",
         [&](std::string& zip) { Set32(zip, records[1] + 42, Get32(zip, records[0] + 42)); }, true},
        // a's stored data swallow b's local header and data, with a CRC that
        // fits: without a range check a would unpack b inside itself.
        {"data that cover the next item",
         [&](std::string& zip) {
             // a's data start after its 30-byte local header, its name (length at 26) and its
             // extra field (length at 28). end is c's local header, so the range holds a's data
             // plus b's header and data.
             const std::uint32_t start = Get32(zip, records[0] + 42);
             const std::uint32_t data = start + 30 + Get16(zip, start + 26) + Get16(zip, start + 28);
             const std::uint32_t end = Get32(zip, records[2] + 42);
             // The local header says the same, so only the ranges tell.
             for (const std::size_t crcField : {records[0] + 16, std::size_t{start} + 14}) {
                 // The central CRC and sizes sit at 16, 20 and 24, the local ones at 14, 18 and
                 // 22. So +4 and +8 reach both sizes in both headers, which are equal because a is
                 // stored.
                 Set32(zip, crcField, zipbuilder::Crc(zip.substr(data, end - data)));
                 Set32(zip, crcField + 4, end - data);
                 Set32(zip, crcField + 8, end - data);
             }
         },
         true},
        // c's data run on into the central directory.
        {"data that reach the directory",
         [&](std::string& zip) {
             // c's compressed size grows by 40 in the central (20) and local (18) headers,
             // carrying its data past c's end into the directory.
             const std::uint32_t start = Get32(zip, records[2] + 42);
             for (const std::size_t sizeField : {records[2] + 20, std::size_t{start} + 18})
                 Set32(zip, sizeField, Get32(zip, sizeField) + 40);
         },
         true},
        // b's local header claims an extra field that reaches into c's.
        {"a local extra field over the next local header",
         [&](std::string& zip) {
             const std::uint32_t start = Get32(zip, records[1] + 42);
             // b's local extra field length (offset 28, little-endian) becomes 0x7FFF, 32767
             // bytes.
             zip[start + 28] = static_cast<char>(0xFF);
             zip[start + 29] = static_cast<char>(0x7F);
         },
         true},
        // A local header that lies inside the directory: quoted by a
        // central record's comment, say.
        {"a local header inside the directory",
         [&](std::string& zip) { Set32(zip, records[2] + 42, static_cast<std::uint32_t>(records[1])); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Trick);
        std::string zip = honest;
        c.Damage(zip);
        std::map<std::string, std::string> contents;
        EXPECT_EQ(Refused(zip, &contents), c.Refused);
        // The largest honest item is 3000 bytes, so an item let through must not have grown to
        // include others.
        for (const auto& [name, data] : contents)
            EXPECT_LT(data.size(), 4000u) << name;

        // AllowOverlap lets such an archive through to its items.
        Opened allowed = Open(zip);
        // With AllowOverlap the first listed item must not fail for overlap. Other reports, such
        // as a CRC mismatch, may still come.
        allowed.Archive->SetAllowOverlap(true);
        std::vector<Failure> failures;
        RecordFailures(*allowed.Archive, failures);
        TMemoryStream out;
        allowed.Archive->ExtractToStream(allowed.Archive->Items(0)->FileName(), out);
        EXPECT_FALSE(failures.size() == 1 && failures[0].Code == AbZipOverlapped);
    }
}

TEST(HostileZip, UsualLayoutsAreNoOverlap)
{
    const std::string data = SomeBytes(4000, 7);
    // Three deflated copies of the same 4000 bytes, an empty file and a folder (attribute 0x10,
    // the DOS directory bit).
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
    // Layouts found in ordinary archives: zip64 sizes and end record, a stub before the first
    // item, and a comment with bytes after the end.
    const Case cases[] = {
        {"plain", {.Entries = entries(false)}},
        {"zip64 sizes and end", {.Entries = entries(true), .Zip64End = true}},
        {"self-extracting stub", {.Entries = entries(false), .Prefix = "MZ" + std::string(3000, 'x')}},
        {"comment and trailer", {.Entries = entries(false), .Comment = "note", .Trailer = "tail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Layout);
        // Each layout must not be refused, and every item must extract and test without a report.
        EXPECT_FALSE(Refused(BuildZip(c.Spec)));
    }
}

// --- Paths -------------------------------------------------------------------------

// A target folder with a neighbour that must stay as it is, and a link in
// the target that leads to the neighbour.
class Sandbox {
public:
    Sandbox()
    {
        // Root holds base, the target, and outside, its neighbour.
        fs::create_directories(Base());
        fs::create_directories(Outside());
        Root.Write("outside/keep.txt", "keep");
        // base/link points at outside, so a name through "link/" would land there.
        fs::create_directory_symlink(Outside(), Base() / "link");
        // outside's time is set 48 hours back. Adding or removing anything in it then changes the
        // folder's time, even within the same clock tick as setup.
        fs::last_write_time(Outside(), fs::file_time_type::clock::now() - std::chrono::hours(48));
        // The time is read back rather than kept from the set call, since the file system may
        // store it with less precision.
        FOutsideTime = fs::last_write_time(Outside());
    }

    fs::path Base() const { return Root.Path() / "base"; }
    fs::path Outside() const { return Root.Path() / "outside"; }

    // Whatever turned up beside the base directory or changed in its neighbour.
    std::vector<std::string> Escaped() const
    {
        std::vector<std::string> found;
        const std::set<std::string> expected = {"base", "outside", "outside/keep.txt"};
        // recursive_directory_iterator does not follow directory links by default, so base/link is
        // not entered and outside is listed once, through its real path.
        for (auto it = fs::recursive_directory_iterator(Root.Path()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = fs::relative(it->path(), Root.Path()).generic_string();
            // A starts-with test: everything under base is allowed.
            if (relative.rfind("base/", 0) == 0)
                continue;
            if (!expected.count(relative))
                found.push_back(relative);
        }
        if (Root.Read("outside/keep.txt") != "keep")
            found.push_back("outside/keep.txt changed");
        // Any change in outside's own entries shows as a changed time.
        if (fs::last_write_time(Outside()) != FOutsideTime)
            found.push_back("outside touched");
        return found;
    }

    // Public so tests can write and read files relative to the sandbox root.
    TestDir Root;

private:
    fs::file_time_type FOutsideTime;
};

// One path component of 300 bytes.
const std::string kLongComponent(300, 'n');

// Longer than a path may be.
std::string LongPath()
{
    // 20 components of 250 letters each, plus separators and f.txt: 20 × 251 + 5 = 5025 bytes.
    std::string path;
    for (int i = 0; i < 20; ++i)
        path += std::string(250, static_cast<char>('a' + i)) + "/";
    return path + "f.txt";
}

// Stored names that try to leave the target folder, or to be no name.
std::vector<std::string> HostileNames(const Sandbox& box)
{
    // The names cover parent steps with either separator, absolute paths into the sandbox, drive,
    // UNC and device forms, a stream suffix, empty and dot names, names through the link, and
    // over-long names. The NUL name is built with its length of 16 so the characters after the NUL
    // stay in it.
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

// No options; folders created; folders created with stored paths kept.
const TAbExtractOptions kOptionSets[] = {{}, {eoCreateDirs}, {eoCreateDirs, eoRestorePath}};

std::string OptionsText(TAbExtractOptions options)
{
    // A label for traces only.
    return std::string(options.Contains(eoCreateDirs) ? "create dirs" : "no dirs") +
           (options.Contains(eoRestorePath) ? ", restore paths" : "");
}

// Extracts everything, as the window does; a folder level that cannot be
// made ends the loop with the platform's error, which is no escape.
void ExtractEverything(TAbArchive& archive, const Sandbox& box, TAbExtractOptions options)
{
    // The base directory and options are set before ExtractFiles, so every item sees them.
    archive.SetBaseDirectory(box.Base().string());
    archive.SetExtractOptions(options);
    try {
        // Only EInOutError is caught; any other exception leaves the test.
        archive.ExtractFiles("*.*");
    } catch (const EInOutError&) {
    }
}

void ExpectNoEscape(const Sandbox& box)
{
    const std::vector<std::string> escaped = box.Escaped();
    // front() is reached only when the expectation fails, which is when the list has an entry.
    EXPECT_TRUE(escaped.empty()) << escaped.front();
}

std::string UnicodePathField(const std::string& rawName, const std::string& name)
{
    // Version byte 1, then the CRC-32 of the header's own name, then the name the field gives.
    std::string data(1, '\x01');
    zipbuilder::Put32(data, zipbuilder::Crc(rawName));
    return zipbuilder::Field(0x7075, data + name);
}

TEST(HostilePaths, ZipNamesStayInTheBaseDirectory)
{
    for (const TAbExtractOptions options : kOptionSets) {
        for (const bool viaUnicodeField : {false, true}) {
            // One sandbox per option set and route serves all names, and Escaped is checked after
            // every name.
            Sandbox box;
            for (const std::string& name : HostileNames(box)) {
                // The field holds no name shorter than two bytes.
                if (viaUnicodeField && name.size() < 2)
                    continue;
                SCOPED_TRACE("\"" + name + "\", " + OptionsText(options) + (viaUnicodeField ? ", 0x7075 field" : ""));
                ZipEntryLayout entry{.Name = name, .Data = "evil"};
                if (viaUnicodeField) {
                    // The header holds a plain name and the hostile one travels in the field. The
                    // assertion below shows the archive reports the field's name.
                    entry.Name = "plain.txt";
                    entry.CentralExtra = UnicodePathField(entry.Name, name);
                }
                ZipLayout spec;
                spec.Entries.push_back(entry);
                Opened opened = Open(BuildZip(spec));
                // Confirms the hostile name reached the item unchanged before extracting.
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
    // Returns false when the route cannot hold the name, and the caller then skips it.
    switch (carrier) {
    case TarCarrier::Header:
        // The header's name field takes at most 100 bytes and ends at a NUL.
        if (name.size() > 100 || name.find('\0') != std::string::npos)
            return false;
        header.Name = name;
        return true;
    case TarCarrier::LongName:
        // A GNU 'L' entry before the header carries the whole name, NUL included; the header
        // itself gets a plain name.
        before = LongTextEntry('L', name);
        header.Name = "plain.txt";
        return true;
    case TarCarrier::Prefix: {
        // ustar splits at the last '/' into a prefix of up to 155 bytes and a name of up to 100.
        // "sub/../../evil.txt" gives prefix "sub/../.." and name "evil.txt". Names without a '/'
        // cannot take this route.
        const std::size_t cut = name.rfind('/');
        if (cut == std::string::npos || cut > 155 || name.size() - cut - 1 > 100 || name.find('\0') != std::string::npos)
            return false;
        header.Prefix = name.substr(0, cut);
        header.Name = name.substr(cut + 1);
        return true;
    }
    }
    // Reached only for a value outside the enum.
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
                // Size 4 matches the data "evil".
                header.Size = 4;
                std::string before;
                if (!Carries(carrier, name, header, before))
                    continue;
                SCOPED_TRACE("\"" + name + "\", " + OptionsText(options) + ", carrier " +
                             std::to_string(static_cast<int>(carrier)));
                // before is empty except on the long-name route, where the 'L' entry goes ahead of
                // the header.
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
    // The archive reads from stream, and both live until use returns.
    TAbTarArchive archive(stream, "hostile.tar");
    archive.Load();
    use(archive);
}

void InGzippedTar(const std::string& tar, const std::function<void(TAbArchive&)>& use)
{
    TMemoryStream stream;
    // The gzip member wraps the whole tar.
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
            // The gzip name field ends at a NUL, so a name holding one cannot be stored whole.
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
        // A bzip2 stream stores no name, so the hostile name reaches the item only as the
        // archive's name.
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
        // Type '2' is a symbolic link to outside and '1' a hard link to outside/keep.txt; both
        // carry no data.
        TarHeader symlink{.Name = "sym", .Size = 0, .Type = '2', .LinkName = box.Outside().string()};
        TarHeader hardlink{.Name = "hard", .Size = 0, .Type = '1', .LinkName = (box.Outside() / "keep.txt").string()};
        // A file below the name of the link: the link is no directory.
        TarHeader below{.Name = "sym/evil.txt", .Size = 4};
        InTar(TarEntry(symlink) + TarEntry(hardlink) + TarEntry(below, "evil") + TarEnd(),
              [&](TAbArchive& archive) { ExtractEverything(archive, box, restore); });
        ExpectNoEscape(box);
        for (const char* name : {"sym", "hard"}) {
            // symlink_status does not follow links, so a link made on disk would fail this check.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(box.Base() / name))) << name;
            // The tar links become empty files.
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
        // The zip link's target text becomes the file's content.
        EXPECT_EQ(box.Root.Read("base/sym"), box.Outside().string());
    }
}

TEST(HostilePaths, ExistingLinksAreNeverWrittenThrough)
{
    const TAbExtractOptions restore{eoCreateDirs, eoRestorePath};
    Sandbox box;
    // A link in base to outside/keep.txt exists before extraction.
    fs::create_symlink(box.Outside() / "keep.txt", box.Base() / "file-link");
    ZipLayout spec;
    // These names go through the sandbox's base/link toward outside.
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
    // The extraction completes without any reported failure.
    EXPECT_TRUE(failures.empty());
    // The link to a file is replaced by the file; its target keeps its data.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(box.Base() / "file-link")));
    EXPECT_EQ(box.Root.Read("base/file-link"), "new content");
    // The folder link itself stays a link.
    EXPECT_TRUE(fs::is_symlink(box.Base() / "link"));
    EXPECT_EQ(box.Root.Read("base/real/ok.txt"), "fine");
}

// --- The user's files --------------------------------------------------------------

struct FailingItem {
    const char* Fault;
    // Builds the archive over the given stream, which must outlive the archive.
    std::function<std::unique_ptr<TAbArchive>(TMemoryStream&)> Make;
};

std::unique_ptr<TAbArchive> ZipOver(TMemoryStream& stream, const std::string& bytes)
{
    // The stream is empty when called, so the bytes start at offset 0.
    stream.WriteBuffer(bytes.data(), bytes.size());
    return OpenZipArchive(stream, "hostile.zip");
}

TEST(HostileFailures, AFailedItemKeepsTheEarlierFile)
{
    const std::string data = SomeBytes(20000, 3);
    // Every case names its item precious.txt, the name of the earlier file.
    auto zipWith = [&](ZipEntryLayout entry) {
        entry.Name = "precious.txt";
        ZipLayout spec;
        spec.Entries.push_back(entry);
        return BuildZip(spec);
    };
    std::string corruptDeflate = zipWith({.Data = data, .Method = 8});
    // A 30-byte local header, a 12-byte name and no local extra field put this byte 40 bytes into
    // the deflate data.
    corruptDeflate[30 + 12 + 40] ^= 0x55;
    // 200000 zeros declared as 1000 bytes.
    const std::string bomb = WithDeclaredSize(zipWith({.Data = std::string(200000, '\0'), .Method = 8}),
                                              "precious.txt", 1000);

    const FailingItem cases[] = {
        {"zip corrupt deflate data", [&](TMemoryStream& s) { return ZipOver(s, corruptDeflate); }},
        {"zip output beyond its size", [&](TMemoryStream& s) { return ZipOver(s, bomb); }},
        {"zip wrong password",
         [&](TMemoryStream& s) {
             // An encrypted item opened with a wrong password, renamed so it lands on
             // precious.txt.
             auto archive = ZipOver(s, ReadWholeFile(std::string(VELOCARTA_TEST_DATA) + "/crypt/infozip.zip"));
             static_cast<TAbZipArchive&>(*archive).SetPassword("wrong");
             static_cast<TAbZipArchive&>(*archive).Items(0)->SetFileName("precious.txt");
             return archive;
         }},
        {"gzip corrupt data",
         [&](TMemoryStream& s) {
             std::string gz = GzipMember(data, "precious.txt");
             // XOR with 0x55 changes four bits of the byte in the middle of the member.
             gz[gz.size() / 2] ^= 0x55;
             s.WriteBuffer(gz.data(), gz.size());
             auto archive = std::make_unique<TAbGzipArchive>(s, "precious.txt.gz");
             archive->Load();
             return std::unique_ptr<TAbArchive>(std::move(archive));
         }},
        {"gzip member longer than its ISIZE",
         [&](TMemoryStream& s) {
             std::string gz = GzipMember(data, "precious.txt");
             // ISIZE, the last four bytes, says 1000 while the member holds 20000 bytes.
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
        // The user's file sits where the item would go.
        dir.Write("precious.txt", "the user's own file");
        TMemoryStream stream;
        std::unique_ptr<TAbArchive> archive = c.Make(stream);
        ASSERT_EQ(archive->Count(), 1);
        std::vector<Failure> failures;
        RecordFailures(*archive, failures);
        archive->SetBaseDirectory(dir.String());
        archive->ExtractFiles("*.*");

        // ExtractFiles is not expected to throw: each case reports its one item once.
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(dir.Read("precious.txt"), "the user's own file");
        // No temporary file stays behind either.
        std::vector<std::string> left;
        // Only precious.txt may remain, so a partial or temporary file would show here.
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"precious.txt"});
    }
}

// --- Resource limits ---------------------------------------------------------------

// --- Bombs -------------------------------------------------------------------------

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// Discards what it is given and counts it.
class CountingSink : public TStream {
public:
    // Only Write is meant to be used; reads throw.
    std::size_t Read(void*, std::size_t) override { throw EStreamError("write-only"); }
    std::size_t Write(const void*, std::size_t count) override
    {
        FCount += static_cast<std::int64_t>(count);
        return count;
    }
    // Any seek reports the bytes counted so far, which serves as both position and size.
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return FCount; }
    std::int64_t Count() const { return FCount; }

private:
    std::int64_t FCount = 0;
};

std::string LocalRecord(const std::string& name, std::uint16_t method, std::uint32_t crc, std::uint32_t packed,
                        std::uint32_t size, const std::string& extra = "")
{
    std::string r;
    // A 30-byte local header: signature, version 20, flags 0, method, a fixed time and date, CRC,
    // both sizes, and the name and extra field lengths.
    zipbuilder::Put32(r, 0x04034B50);
    zipbuilder::Put16(r, 20);
    zipbuilder::Put16(r, 0);
    zipbuilder::Put16(r, method);
    zipbuilder::Put32(r, 0x5A2F6000);
    zipbuilder::Put32(r, crc);
    zipbuilder::Put32(r, packed);
    zipbuilder::Put32(r, size);
    zipbuilder::Put16(r, static_cast<std::uint32_t>(name.size()));
    zipbuilder::Put16(r, static_cast<std::uint32_t>(extra.size()));
    return r + name + extra;
}

struct BombRecord {
    std::string Name;
    std::uint16_t Method;
    std::uint32_t Crc, Packed, Size, Offset;
};

// The directory for `records`, after `body`, and its end.
std::string WithDirectory(std::string body, const std::vector<BombRecord>& records)
{
    // The directory starts right after body.
    const auto directoryOffset = static_cast<std::uint32_t>(body.size());
    for (const BombRecord& r : records) {
        // A 46-byte central record: versions made by and needed 20, flags 0, then the record's
        // method, time, CRC, sizes and name length.
        zipbuilder::Put32(body, 0x02014B50);
        zipbuilder::Put16(body, 20);
        zipbuilder::Put16(body, 20);
        zipbuilder::Put16(body, 0);
        zipbuilder::Put16(body, r.Method);
        zipbuilder::Put32(body, 0x5A2F6000);
        zipbuilder::Put32(body, r.Crc);
        zipbuilder::Put32(body, r.Packed);
        zipbuilder::Put32(body, r.Size);
        zipbuilder::Put16(body, static_cast<std::uint32_t>(r.Name.size()));
        // Extra and comment lengths, disk number, and internal and external attributes, all zero:
        // 2 + 2 + 2 + 2 + 4 bytes.
        body += std::string(12, '\0');
        zipbuilder::Put32(body, r.Offset);
        body += r.Name;
    }
    const auto directorySize = static_cast<std::uint32_t>(body.size() - directoryOffset);
    // End record: disk numbers 0, the record count twice, the directory size and offset, and no
    // comment.
    zipbuilder::Put32(body, 0x06054B50);
    zipbuilder::Put32(body, 0);
    zipbuilder::Put16(body, static_cast<std::uint32_t>(records.size()));
    zipbuilder::Put16(body, static_cast<std::uint32_t>(records.size()));
    zipbuilder::Put32(body, directorySize);
    zipbuilder::Put32(body, directoryOffset);
    zipbuilder::Put16(body, 0);
    return body;
}

std::uint32_t CrcCombine(std::uint32_t first, std::uint32_t second, std::int64_t secondSize)
{
    // crc32_combine gives the CRC of first followed by second from the two CRCs and the second
    // part's length, without the data.
    return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

constexpr int kBombItems = 12;
const std::string kKernelData(1 << 20, 'k');

// Every item's data hold the next item's local header, quoted in a stored
// block of the item's deflate stream, and then that item's data: the first
// item unpacks all the local headers and the kernel.
std::string QuotedInStoredBlocks()
{
    const std::string kernel = zipbuilder::Deflate(kKernelData, 9);
    // Built from the last item back; data always holds the stream of the item being built.
    std::string data = kernel; // of the item being built, from the last on
    std::uint32_t crc = zipbuilder::Crc(kKernelData);
    std::int64_t size = static_cast<std::int64_t>(kKernelData.size());
    std::vector<std::string> locals(kBombItems);
    std::vector<BombRecord> records(kBombItems);
    // Runs from item 11 down. Item i's record and local header get the CRC and the packed and
    // unpacked sizes of the current data.
    for (int i = kBombItems; i-- > 0;) {
        const std::string name = std::to_string(i) + ".txt";
        records[static_cast<std::size_t>(i)] = {name, 8, crc, static_cast<std::uint32_t>(data.size()),
                                                static_cast<std::uint32_t>(size), 0};
        locals[static_cast<std::size_t>(i)] =
            LocalRecord(name, 8, crc, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(size));
        // Item 0 needs no quoting, since its local header opens the body.
        if (i == 0)
            break;
        const std::string& quoted = locals[static_cast<std::size_t>(i)];
        // A single zero byte: final bit 0, type 0 (stored), the rest padding, so LEN and NLEN
        // follow on a byte boundary.
        std::string block(1, '\0'); // not final, stored
        zipbuilder::Put16(block, static_cast<std::uint32_t>(quoted.size()));
        zipbuilder::Put16(block, ~static_cast<std::uint32_t>(quoted.size()) & 0xFFFF);
        // Item i-1's stream is a non-final stored block holding item i's local header, then item
        // i's whole stream. That stream starts on a byte boundary and ends with its own final
        // block.
        data = block + quoted + data;
        // The unpacked output grows by the quoted header in front: for item 10 that is the 36-byte
        // header of "11.txt" before the 1 MiB kernel.
        crc = CrcCombine(zipbuilder::Crc(quoted), crc, size);
        size += static_cast<std::int64_t>(quoted.size());
    }
    std::string body;
    // In the file each local header is followed by a 5-byte gap and then the next local header.
    // Item i's data region, from the end of its header on, is therefore exactly the nested stream
    // built above.
    for (int i = 0; i < kBombItems; ++i) {
        records[static_cast<std::size_t>(i)].Offset = static_cast<std::uint32_t>(body.size());
        body += locals[static_cast<std::size_t>(i)];
        if (i + 1 < kBombItems)
            body += std::string(5, '\0'); // the stored block's header, patched below
    }
    // The stored block headers between the local headers.
    for (int i = 0; i + 1 < kBombItems; ++i) {
        // The gap sits 5 bytes before local header i+1 and quotes that header's length, as in the
        // stream.
        const std::size_t at = records[static_cast<std::size_t>(i) + 1].Offset - 5;
        const auto length = static_cast<std::uint32_t>(locals[static_cast<std::size_t>(i) + 1].size());
        body[at] = '\0';
        body[at + 1] = static_cast<char>(length & 0xFF);
        body[at + 2] = static_cast<char>(length >> 8);
        body[at + 3] = static_cast<char>(~length & 0xFF);
        body[at + 4] = static_cast<char>((~length >> 8) & 0xFF);
    }
    // The kernel ends the body, so every item's data run to the same end.
    return WithDirectory(body + kernel, records);
}

// Every local header holds the next one in its extra field, so all items'
// data start at the one kernel after the last header.
std::string QuotedInExtraFields(std::uint16_t method, const std::string& kernel)
{
    const std::uint32_t crc = zipbuilder::Crc(kKernelData);
    const auto size = static_cast<std::uint32_t>(kKernelData.size());
    std::string next;
    std::vector<BombRecord> records(kBombItems);
    for (int i = kBombItems; i-- > 0;) {
        const std::string name = std::to_string(i) + ".txt";
        // Each header carries the next one, already built, whole in an extra field. The innermost
        // header, item 11's, has no extra field.
        next = LocalRecord(name, method, crc, static_cast<std::uint32_t>(kernel.size()), size,
                           next.empty() ? std::string() : zipbuilder::Field(0x6B62, next));
        records[static_cast<std::size_t>(i)] = {name, method, crc, static_cast<std::uint32_t>(kernel.size()), size, 0};
    }
    std::uint32_t offset = 0;
    for (BombRecord& r : records) {
        r.Offset = offset;
        // Each nested header starts 30 fixed bytes, its name and the 4-byte extra field header
        // into the one before it: 0.txt at 0, 1.txt at 39.
        offset += static_cast<std::uint32_t>(30 + r.Name.size() + 4);
    }
    // The kernel follows the outer header, and every record claims it as its data.
    return WithDirectory(next + kernel, records);
}

// Many directory records name one local header.
std::string OneLocalHeaderManyNames()
{
    const std::string kernel = zipbuilder::Deflate(kKernelData, 9);
    const std::uint32_t crc = zipbuilder::Crc(kKernelData);
    const auto size = static_cast<std::uint32_t>(kKernelData.size());
    std::vector<BombRecord> records;
    // Twelve names, all at offset 0 with the sizes of the one kernel.
    for (int i = 0; i < kBombItems; ++i)
        records.push_back({std::to_string(i) + ".txt", 8, crc, static_cast<std::uint32_t>(kernel.size()), size, 0});
    // Only 0.txt's local header exists.
    return WithDirectory(LocalRecord("0.txt", 8, crc, static_cast<std::uint32_t>(kernel.size()), size) + kernel,
                         records);
}

// A raw deflate stream of 1 + blocks × 67,633,668 zeros: a stored block
// with one zero, the same dynamic block again and again (262,146 matches of
// length 258 at distance 1, two bits each, the block a whole number of
// bytes long), and an empty final block. Ratio near deflate's 1032:1.
struct ZeroStream {
    std::string Data;
    std::int64_t Size;
    std::uint32_t Crc;
};

const ZeroStream& DeflatedZeros(int blocks)
{
    // Results are kept per block count. std::map keeps references to its values valid as entries
    // are added.
    static std::map<int, ZeroStream> made;
    if (const auto found = made.find(blocks); found != made.end())
        return found->second;
    constexpr std::int64_t kMatches = 262146;
    std::string block;
    std::uint64_t acc = 0;
    int held = 0;
    // Packs bits lowest first, as deflate does, and flushes whole bytes.
    auto put = [&](std::uint32_t value, int count) {
        acc |= static_cast<std::uint64_t>(value) << held;
        held += count;
        while (held >= 8) {
            block.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            held -= 8;
        }
    };
    put(0, 1);  // not final
    put(2, 2);  // dynamic
    // HLIT is 286 − 257 = 29.
    put(29, 5); // 286 literal/length codes
    // HDIST is 2 − 1 = 1.
    put(1, 5);  // 2 distance codes
    // HCLEN is 18 − 4 = 14, so symbol 15, the last in the order, is not sent and counts as length
    // 0.
    put(14, 4); // 18 code length codes: only 18 and 1 have a code, both 1 bit
    // Two symbols of length 1: symbol 1 gets code 0 and symbol 18 code 1, the smaller symbol
    // first.
    for (const int symbol : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1})
        put(symbol == 18 || symbol == 1 ? 1 : 0, 3);
    // Lengths: 256 zeros, 1 for end of block, 28 zeros, 1 for length 258; 1, 1 for distances.
    auto zeroRun = [&](int count) {
        put(1, 1); // code length symbol 18: 11 to 138 zeros
        // The 7 extra bits give the run length minus 11, so a run of 138 sends 127.
        put(static_cast<std::uint32_t>(count - 11), 7);
    };
    auto one = [&] { put(0, 1); }; // code length symbol 1
    // 138 + 118 zeros cover literals 0 to 255. Then come one length for 256, 28 zeros for 257 to
    // 284, one length for 285, and one each for distances 0 and 1: 286 + 2 lengths.
    zeroRun(138);
    zeroRun(118);
    one();
    zeroRun(28);
    one();
    one();
    // In the match loop each match is symbol 285 (code 1: length 258, no extra bits), then
    // distance symbol 0 (code 0: distance 1). put(1, 2) sends 1 then 0.
    one();
    // Length 258 is code 1, distance 1 code 0.
    for (std::int64_t i = 0; i < kMatches; ++i)
        put(1, 2);
    put(0, 1); // end of block
    // 17 header bits, 54 for the code length lengths, 24 for three runs, 4 single lengths, 524,292
    // for the matches and 1 for end of block make 524,392 bits. That is exactly 65,549 bytes, so
    // copies of the block follow each other without realignment.
    if (held != 0)
        throw std::runtime_error("the zero block is not a whole number of bytes");

    ZeroStream& zeros = made[blocks];
    // A non-final stored block with LEN 1, NLEN its complement and one zero byte. The first match
    // at distance 1 needs a byte before it.
    zeros.Data = std::string("\x00\x01\x00\xFE\xFF\x00", 6);
    for (int i = 0; i < blocks; ++i)
        zeros.Data += block;
    // Three header bits and the 7-bit fixed end-of-block code fill two bytes.
    zeros.Data += std::string("\x03\x00", 2); // final, fixed codes, end of block
    // 262,146 × 258 = 67,633,668 bytes per block.
    const std::int64_t blockSize = kMatches * 258;
    const std::string blockZeros(static_cast<std::size_t>(blockSize), '\0');
    // One block's CRC is computed once from a real 64.5 MiB string, then chained per block with
    // crc32_combine.
    const std::uint32_t blockCrc = zipbuilder::Crc(blockZeros);
    zeros.Crc = zipbuilder::Crc(std::string(1, '\0'));
    zeros.Size = 1;
    for (int i = 0; i < blocks; ++i) {
        zeros.Crc = CrcCombine(zeros.Crc, blockCrc, blockSize);
        // For 148 blocks the size is 1 + 148 × 67,633,668 = 10,009,782,865 bytes, from 6 + 148 ×
        // 65,549 + 2 = 9,701,260 compressed bytes.
        zeros.Size += blockSize;
    }
    return zeros;
}

// 10 GB of zeros, one of the 148 blocks after another.
constexpr int kTenGigabytes = 148;

std::string ZipOfZerosDeclaredModulo32()
{
    const ZeroStream& zeros = DeflatedZeros(kTenGigabytes);
    // 10,009,782,865 mod 2^32 = 1,419,848,273, so the 32-bit fields declare a size far below the
    // true one.
    const auto declared = static_cast<std::uint32_t>(zeros.Size);
    const auto packed = static_cast<std::uint32_t>(zeros.Data.size());
    return WithDirectory(LocalRecord("zeros.bin", 8, zeros.Crc, packed, declared) + zeros.Data,
                         {{"zeros.bin", 8, zeros.Crc, packed, declared, 0}});
}

std::string GzipOfZeros()
{
    const ZeroStream& zeros = DeflatedZeros(kTenGigabytes);
    std::string gz = "\x1F\x8B\x08\x08";
    zipbuilder::Put32(gz, 1700000000);
    gz += std::string("\0\x03", 2);
    gz += std::string("zeros.bin") + '\0';
    gz += zeros.Data;
    zipbuilder::Put32(gz, zeros.Crc);
    // ISIZE is likewise the size modulo 2^32.
    zipbuilder::Put32(gz, static_cast<std::uint32_t>(zeros.Size));
    return gz;
}

// bzip2 streams of 64 MiB of zeros each, one after the other: 10 GiB.
const std::string& Bzip2OfZeros()
{
    static std::string file;
    // Built once; later calls return the same string.
    if (!file.empty())
        return file;
    bz_stream strm{};
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    std::vector<char> zeros(kMiB, '\0');
    std::string stream(1 << 16, '\0');
    strm.next_out = stream.data();
    strm.avail_out = static_cast<unsigned>(stream.size());
    for (int i = 0; i < 64; ++i) {
        strm.next_in = zeros.data();
        strm.avail_in = static_cast<unsigned>(zeros.size());
        // BZ_RUN is called until each MiB of zeros is taken in.
        while (strm.avail_in > 0)
            if (BZ2_bzCompress(&strm, BZ_RUN) != BZ_RUN_OK)
                throw std::runtime_error("bzip2");
    }
    // BZ_FINISH is repeated until the stream is closed.
    while (BZ2_bzCompress(&strm, BZ_FINISH) != BZ_STREAM_END)
        ;
    // The output is cut to what bzip2 wrote into the 64 KiB buffer.
    stream.resize(stream.size() - strm.avail_out);
    BZ2_bzCompressEnd(&strm);
    // 160 complete streams of 64 MiB each make 10 GiB in all.
    for (int i = 0; i < 160; ++i)
        file += stream;
    return file;
}

std::unique_ptr<TAbArchive> GzipOver(TMemoryStream& stream, const std::string& bytes)
{
    stream.WriteBuffer(bytes.data(), bytes.size());
    // The archive reads from the caller's stream, which must outlive it.
    auto archive = std::make_unique<TAbGzipArchive>(stream, "zeros.bin.gz");
    archive->Load();
    return archive;
}

std::unique_ptr<TAbArchive> Bzip2Over(TMemoryStream& stream, const std::string& bytes)
{
    stream.WriteBuffer(bytes.data(), bytes.size());
    auto archive = std::make_unique<TAbBzip2Archive>(stream, "zeros.bin.bz2");
    archive->Load();
    return archive;
}

std::map<std::string, std::string> FolderContents(const TestDir& dir)
{
    // Files map to their content and folders to "(folder)", so comparing the maps from before and
    // after shows any change.
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        found[fs::relative(entry.path(), dir.Path()).generic_string()] =
            entry.is_regular_file() ? dir.Read(fs::relative(entry.path(), dir.Path()).string()) : "(folder)";
    return found;
}

// Each construction, opened over its bytes; the name of an item it writes.
struct Bomb {
    const char* Construction;
    std::function<std::unique_ptr<TAbArchive>(TMemoryStream&)> Make;
    std::string ItemName;
    bool Refused; // refused as a whole; otherwise stopped by the ratio guard
};

std::vector<Bomb> Bombs()
{
    // The four overlap constructions are refused as a whole. The three zero streams are let in and
    // must be stopped by the ratio guard.
    return {
        {"overlapping items, deflate kernel, quoted in stored blocks",
         [](TMemoryStream& s) { return ZipOver(s, QuotedInStoredBlocks()); }, "0.txt", true},
        {"overlapping items, bzip2 kernel, quoted in extra fields",
         [](TMemoryStream& s) { return ZipOver(s, QuotedInExtraFields(12, Bzip2(kKernelData))); }, "0.txt", true},
        {"overlapping items, deflate kernel, quoted in extra fields",
         [](TMemoryStream& s) { return ZipOver(s, QuotedInExtraFields(8, zipbuilder::Deflate(kKernelData, 9))); },
         "0.txt", true},
        {"many records naming one local header", [](TMemoryStream& s) { return ZipOver(s, OneLocalHeaderManyNames()); },
         "5.txt", true},
        {"10 GB of zeros declared modulo 2^32",
         [](TMemoryStream& s) { return ZipOver(s, ZipOfZerosDeclaredModulo32()); }, "zeros.bin", false},
        {"10 GB gzip of zeros", [](TMemoryStream& s) { return GzipOver(s, GzipOfZeros()); }, "zeros.bin", false},
        {"10 GiB bzip2 of zeros", [](TMemoryStream& s) { return Bzip2Over(s, Bzip2OfZeros()); }, "zeros.bin", false},
    };
}

TEST(HostileBombs, RefusedOrStoppedBeforeTheDiskFills)
{
    for (const Bomb& bomb : Bombs()) {
        SCOPED_TRACE(bomb.Construction);
        {
            // Into a stream: the bytes it is given stay far below 150 MiB.
            TMemoryStream stream;
            // stream is declared before archive, so it outlives it.
            std::unique_ptr<TAbArchive> archive = bomb.Make(stream);
            ASSERT_GE(archive->Count(), 1);
            std::string message;
            CountingSink out;
            // The handler's code goes into message, so it is shown if an expectation fails.
            archive->SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int code) {
                message = std::to_string(code);
            });
            if (bomb.Refused) {
                // A refused archive throws before writing any byte.
                EXPECT_THROW(archive->ExtractToStream(bomb.ItemName, out), EAbZipOverlapped);
                EXPECT_EQ(out.Count(), 0);
            } else {
                try {
                    // Any return without an exception means the guard never fired.
                    archive->ExtractItemToStream(archive->FindFile(bomb.ItemName), out);
                    ADD_FAILURE() << "not stopped";
                } catch (const EAbDecompressionBomb& e) {
                    message = e.Message();
                }
                // The message must begin with the ratio text; rfind at 0 is a starts-with test.
                EXPECT_EQ(message.rfind("possible decompression bomb: ratio ", 0), 0u) << message;
                EXPECT_NE(message.find(":1 after 100 MiB"), std::string::npos) << message;
                // The write that crossed the limit was not made.
                EXPECT_GT(out.Count(), 99 * kMiB);
                EXPECT_LT(out.Count(), 150 * kMiB);
            }
        }
        // Into a folder: nothing in it changes, an earlier file of the
        // item's name included, and no temporary file stays.
        TestDir dir;
        // The same construction is opened again for extraction into a folder.
        dir.Write("keep.txt", "keep");
        dir.Write(bomb.ItemName, "the user's own file");
        const auto before = FolderContents(dir);
        TMemoryStream stream;
        std::unique_ptr<TAbArchive> archive = bomb.Make(stream);
        std::vector<Failure> failures;
        RecordFailures(*archive, failures);
        archive->SetBaseDirectory(dir.String());
        if (bomb.Refused) {
            // The refusal throws out of ExtractFiles without a per-item report. Testing all tagged
            // items throws too.
            EXPECT_THROW(archive->ExtractFiles("*.*"), EAbZipOverlapped);
            EXPECT_TRUE(failures.empty());
            archive->TagItems("*");
            EXPECT_THROW(archive->TestTaggedItems(), EAbZipOverlapped);
        } else {
            // The ratio guard instead reports the one item and lets ExtractFiles return.
            archive->ExtractFiles("*.*");
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].Class, ecTesmarin);
            EXPECT_EQ(failures[0].Code, AbDecompressionBomb);
        }
        // The folder contents, the earlier file of the item's name included, are as before.
        EXPECT_EQ(FolderContents(dir), before);
    }
}

TEST(HostileBombs, LimitsAreSettings)
{
    // 8 MiB of zeros in about 8 KB: beyond a limit of 100:1 after 1 MiB.
    const std::string zeros(8 * kMiB, '\0');
    ZipLayout spec;
    spec.Entries.push_back({.Name = "zeros.bin", .Data = zeros, .Method = 8});
    spec.Entries.push_back({.Name = "text.txt", .Data = SomeBytes(3 * kMiB, 5), .Method = 8});
    const std::string zip = BuildZip(spec);
    struct Case {
        const char* Setting;
        TAbExtractLimits Limits;
        bool Stopped;
    };
    // 8 MiB of zeros pack to roughly 8 KiB. 100:1 after 1 MiB stops them. A 9 MiB window is never
    // reached within the 8 MiB item. 2000:1 lies above the ratio reached, and MaxRatio 0 sets no
    // limit.
    const Case cases[] = {
        {"the defaults", {}, false},
        {"100:1 after 1 MiB", {.MaxRatio = 100, .RatioWindow = kMiB}, true},
        {"100:1 after 9 MiB", {.MaxRatio = 100, .RatioWindow = 9 * kMiB}, false},
        {"2000:1 after 1 MiB", {.MaxRatio = 2000, .RatioWindow = kMiB}, false},
        {"no ratio limit", {.MaxRatio = 0, .RatioWindow = 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Setting);
        // Testing and extracting to a stream are both checked under each setting.
        for (const bool test : {false, true}) {
            Opened opened = Open(zip);
            opened.Archive->SetExtractLimits(c.Limits);
            CountingSink out;
            auto run = [&] {
                if (test)
                    opened.Archive->TestItem(0);
                else
                    opened.Archive->ExtractItemToStream(0, out);
            };
            if (c.Stopped) {
                EXPECT_THROW(run(), EAbDecompressionBomb);
                // The stop comes within 2 MiB, shortly after the 1 MiB window.
                EXPECT_LE(out.Count(), 2 * kMiB);
            } else {
                EXPECT_NO_THROW(run());
            }
            // Text compresses far less: it passes every setting.
            EXPECT_NO_THROW(opened.Archive->TestItem(1));
        }
    }
}

TEST(HostileBombs, CommandLineSwitches)
{
#ifdef _WIN32
    GTEST_SKIP() << "starts velocarta-unzip with posix_spawn: Linux only (scripts/compare-unzip-windows runs the .exe)";
#else
    TestDir dir;
    dir.Write("overlap.zip", QuotedInStoredBlocks());
    // 135 MB of zeros at about 1031:1.
    const ZeroStream& zeros = DeflatedZeros(2);
    // Two blocks give 1 + 2 × 67,633,668 = 135,267,337 bytes from 131,106 compressed, about
    // 1031.7:1: above 500 and below 2000.
    std::string gz = "\x1F\x8B\x08\x08";
    zipbuilder::Put32(gz, 1700000000);
    gz += std::string("\0\x03", 2);
    gz += std::string("zeros.bin") + '\0' + zeros.Data;
    zipbuilder::Put32(gz, zeros.Crc);
    zipbuilder::Put32(gz, static_cast<std::uint32_t>(zeros.Size));
    dir.Write("zeros.gz", gz);
    // The tool's text for an overlapped zip.
    const std::string overlap = "invalid zip file with overlapped components (possible zip bomb)";
    struct Case {
        std::vector<std::string> Args;
        int Exit;
        std::string Said; // on standard error
    };
    const Case cases[] = {
        // The tool's exit status: 2 for a damaged archive or a failed item,
        // 10 for a wrong command line.
        {{"-tq", "overlap.zip"}, 2, overlap},
        {{"-q", "-d", "out", "overlap.zip"}, 2, overlap},
        {{"-l", "overlap.zip"}, 0, ""},
        {{"-tq", "--allow-overlap", "overlap.zip"}, 0, ""},
        {{"-tq", "zeros.gz"}, 2, "possible decompression bomb"},
        {{"-tq", "--max-ratio", "500", "zeros.gz"}, 2, "possible decompression bomb"},
        {{"-tq", "--max-ratio", "2000", "zeros.gz"}, 0, ""},
        {{"-tq", "--no-ratio-limit", "zeros.gz"}, 0, ""},
        {{"-tq", "--max-ratio", "0", "zeros.gz"}, 10, "--max-ratio takes a whole number above 0"},
        {{"-tq", "--max-ratio", "x", "zeros.gz"}, 10, "--max-ratio takes a whole number above 0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {VelocartaTool("velocarta-unzip")};
        std::string line;
        for (const std::string& arg : c.Args) {
            // Arguments holding a dot, and "out", name files in the test folder and get its path.
            // Switches and numbers pass as they are.
            args.push_back(arg == "out" || arg.find('.') != std::string::npos ? (dir.Path() / arg).string() : arg);
            line += " " + arg;
        }
        SCOPED_TRACE(line);
        const ToolResult result = RunTool(args);
        EXPECT_EQ(result.ExitCode, c.Exit) << result.Err;
        if (c.Said.empty())
            continue;
        const std::size_t at = result.Err.find(c.Said);
        // The message must appear, and a second search from just after the first must find no
        // repeat.
        EXPECT_NE(at, std::string::npos) << result.Err;
        // An archive refused as a whole is said once.
        EXPECT_EQ(result.Err.find(c.Said, at + 1), std::string::npos) << result.Err;
    }
    // The refused extraction into out wrote no item.
    EXPECT_FALSE(fs::exists(dir.Path() / "out" / "0.txt"));
#endif
}

// A reserve that the volume cannot keep stops a file before its first
// byte, with the disk-full error, and ends the extraction.
TEST(HostileBombs, FreeSpaceReserveEndsExtraction)
{
    ZipLayout spec;
    spec.Entries.push_back({.Name = "a.txt", .Data = SomeBytes(5000, 1), .Method = 8});
    spec.Entries.push_back({.Name = "b.txt", .Data = SomeBytes(5000, 2)});
    const std::string zip = BuildZip(spec);
    std::int64_t freeBytes = 0;
    std::int64_t totalBytes = 0;
    TestDir dir;
    ASSERT_TRUE(SysVolumeSpace(dir.String(), freeBytes, totalBytes));
    struct Case {
        const char* Reserve;
        TAbExtractLimits Limits;
        bool Full;
    };
    // The default case expects the stop only when free space is below max(256 MiB, 1% of the
    // volume) plus 1 MiB of margin. A reserve 1 GiB above the free space is always too much.
    const Case cases[] = {
        {"the default", {}, freeBytes < std::max<std::int64_t>(256 * kMiB, totalBytes / 100) + kMiB},
        {"more than is free", {.FreeSpaceReserve = freeBytes + 1024 * kMiB}, true},
        {"a share more than is free", {.FreeSpaceReserve = 0, .FreeSpaceReservePercent = 100}, true},
        {"none", {.FreeSpaceReserve = 0, .FreeSpaceReservePercent = 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reserve);
        TestDir into;
        // An earlier a.txt must survive the stop.
        into.Write("a.txt", "earlier");
        Opened opened = Open(zip);
        opened.Archive->SetExtractLimits(c.Limits);
        opened.Archive->SetBaseDirectory(into.String());
        std::vector<Failure> failures;
        RecordFailures(*opened.Archive, failures);
        if (!c.Full) {
            opened.Archive->ExtractFiles("*.*");
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(into.Read("b.txt"), spec.Entries[1].Data);
            continue;
        }
        try {
            opened.Archive->ExtractFiles("*.*");
            ADD_FAILURE() << "not stopped";
        } catch (const EInOutError& e) {
            // Error code 101 with the message "Disk full".
            EXPECT_EQ(e.ErrorCode, 101);
            EXPECT_EQ(e.Message(), "Disk full");
        }
        // The first item is reported, the second never tried.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].Name, "a.txt");
        EXPECT_EQ(failures[0].Class, ecInOutError);
        EXPECT_EQ(into.Read("a.txt"), "earlier");
        EXPECT_FALSE(fs::exists(into.Path() / "b.txt"));
        // Only a.txt stays in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(into.Path()), fs::directory_iterator()), 1);
    }
}

TEST(HostileBombs, FreeSpaceIsAskedForAgainAsTheFileGrows)
{
    // A reserve that leaves 16 MiB: a file written in 64 KiB pieces stops
    // near there (the free space is asked for after every MiB), not at the
    // end of its 64 MiB. Others may write or delete on the volume meanwhile.
    TestDir dir;
    const std::string name = (dir.Path() / "big.bin").string();
    std::int64_t freeBytes = 0;
    std::int64_t totalBytes = 0;
    ASSERT_TRUE(SysVolumeSpace(dir.String(), freeBytes, totalBytes));
    TFileStream file(name, fmCreate);
    // The reserve is the free space less 16 MiB, so after about 16 MiB the guard finds too little
    // left.
    TAbFreeSpaceGuard guard(file, name, {.FreeSpaceReserve = freeBytes - 16 * kMiB, .FreeSpaceReservePercent = 0});
    const std::string piece(64 * 1024, 'x');
    std::int64_t written = 0;
    try {
        // Pieces of 64 KiB, up to 64 MiB.
        while (written < 64 * kMiB) {
            guard.WriteBuffer(piece.data(), piece.size());
            written += static_cast<std::int64_t>(piece.size());
        }
        ADD_FAILURE() << "not stopped";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, 101);
    }
    // 32 MiB leaves room for the once-per-MiB check and for other writers on the volume.
    EXPECT_LE(written, 32 * kMiB);
}


TEST(HostileResources, EndlessMetaHeaderChainsEnd)
{
    struct Case {
        const char* Chain;
        std::string Meta;   // one link of the chain
        int Links;
        bool Loads;
    };
    TarHeader pax{.Name = "PaxHeaders/x", .Size = 30, .Type = 'x'};
    // The record "30 path=a-name-of-no-interest\n" is 2 + 1 + 5 + 21 + 1 = 30 bytes, matching both
    // its length prefix and Size 30.
    const std::string paxEntry = TarEntry(pax, "30 path=a-name-of-no-interest\n");
    // Only the 3-link chain loads. 600 long names, 1100 pax headers and 9 names of 65000 bytes
    // (585,000 bytes in all) must be refused.
    const Case cases[] = {
        {"a few long names", LongTextEntry('L', "long/name.txt"), 3, true},
        {"long names past the bound", LongTextEntry('L', "long/name.txt"), 600, false},
        {"pax headers past the bound", paxEntry, 1100, false},
        {"long names of 64 KiB each", LongTextEntry('L', std::string(65000, 'n')), 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Chain);
        std::string tar;
        // The meta entry is repeated Links times before one real file and the end blocks.
        for (int i = 0; i < c.Links; ++i)
            tar += c.Meta;
        tar += TarEntry({.Name = "f.txt", .Size = 1}, "x") + TarEnd();
        TMemoryStream stream;
        stream.WriteBuffer(tar.data(), tar.size());
        TAbTarArchive archive(stream, "chain.tar");
        if (c.Loads) {
            archive.Load();
            // The meta entries are not listed, so only f.txt counts.
            EXPECT_EQ(archive.Count(), 1);
        } else {
            EXPECT_THROW(archive.Load(), EAbTarBadOp);
        }
        // Rewound so VerifyTar reads from the start; its verdict must agree with Load's.
        stream.SetPosition(0);
        EXPECT_EQ(VerifyTar(stream), c.Loads ? atTar : atUnknown);
    }
}

} // namespace
