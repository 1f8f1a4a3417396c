// Damaged archives: truncated, with flipped bytes in headers and data, with
// sizes and offsets that lie. Our verdict (does the archive open and does
// every item pass its test?) must be Info-ZIP unzip -t's, except where a
// difference is named below with its reason. And untrusted input must never
// crash, hang, or make us allocate what a header claims.
#include "AbExcept.h"
#include "AbUnzper.h"
#include "TestDir.h"
#include "ToolRunner.h"
#include "ZipBuilder.h"
#include "ZipFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <regex>
#include <set>

namespace {

// Reads a little-endian 16-bit value without bounds checks, so at + 1 must lie inside b; the bytes
// 0x34 0x12 give 0x1234.
std::uint32_t Get16(const std::string& b, std::size_t at)
{
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
// The low half comes first: bytes 78 56 34 12 give 0x12345678.
std::uint32_t Get32(const std::string& b, std::size_t at)
{
    return Get16(b, at) | Get16(b, at + 2) << 16;
}
// Writes v low byte first, matching Get32, so Set32 then Get32 at the same offset returns v.
void Set32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Set16(std::string& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// The high half is widened to 64 bits before the shift; a 32-bit shift by 32 would be undefined.
std::uint64_t Get64(const std::string& b, std::size_t at)
{
    return Get32(b, at) | static_cast<std::uint64_t>(Get32(b, at + 4)) << 32;
}

// Where the records of an undamaged archive lie (no archive comment).
struct Layout {
    // Offsets into the file of the central record, the local header and the item's data, plus the
    // compressed and uncompressed sizes, after any zip64 values have replaced saturated ones.
    struct Entry {
        std::size_t Central, Local, Data, Packed, Plain;
    };
    std::vector<Entry> Entries;
    std::size_t End = 0;
    std::size_t Zip64Record = 0; // 0: none
    std::size_t Directory = 0;
};

// Takes the end record to be the final 22 bytes, then walks the central records one after another
// from the directory offset for the total entry count.
Layout Parse(const std::string& b)
{
    Layout layout;
    layout.End = b.size() - 22;
    layout.Directory = Get32(b, layout.End + 16);
    std::size_t count = Get16(b, layout.End + 10);
    // A saturated offset or count means the real value is in the zip64 record.
    if (layout.Directory == 0xFFFFFFFF || count == 0xFFFF) {
        // The zip64 locator is the 20 bytes just before the end record, and its field at +8 holds
        // the zip64 record's offset; that record keeps the total count at +32 and the directory
        // offset at +48.
        layout.Zip64Record = static_cast<std::size_t>(Get64(b, layout.End - 20 + 8));
        count = static_cast<std::size_t>(Get64(b, layout.Zip64Record + 32));
        layout.Directory = static_cast<std::size_t>(Get64(b, layout.Zip64Record + 48));
    }
    std::size_t p = layout.Directory;
    for (std::size_t i = 0; i < count; ++i) {
        Layout::Entry e{};
        e.Central = p;
        e.Local = Get32(b, p + 42);
        e.Packed = Get32(b, p + 20);
        e.Plain = Get32(b, p + 24);
        // Saturated values follow in the zip64 field, in this order.
        const std::size_t nameEnd = p + 46 + Get16(b, p + 28), extraEnd = nameEnd + Get16(b, p + 30);
        // Each extra block is a 2-byte id, a 2-byte size and its data; the loop stops once a block
        // header would not fit before extraEnd.
        for (std::size_t x = nameEnd; x + 4 <= extraEnd; x += 4 + Get16(b, x + 2)) {
            if (Get16(b, x) != 0x0001)
                continue;
            std::size_t v = x + 4;
            // Only saturated fields are present in the zip64 block, always in this order, so v
            // advances only past values actually taken.
            if (e.Plain == 0xFFFFFFFF) {
                e.Plain = static_cast<std::size_t>(Get64(b, v));
                v += 8;
            }
            if (e.Packed == 0xFFFFFFFF) {
                e.Packed = static_cast<std::size_t>(Get64(b, v));
                v += 8;
            }
            if (e.Local == 0xFFFFFFFF)
                e.Local = static_cast<std::size_t>(Get64(b, v));
        }
        // Data starts after the 30 fixed bytes plus the local header's own name and extra lengths,
        // which need not equal the central record's.
        e.Data = e.Local + 30 + Get16(b, e.Local + 26) + Get16(b, e.Local + 28);
        layout.Entries.push_back(e);
        // The next central record follows this record's comment, whose length is at +32.
        p = extraEnd + Get16(b, p + 32);
    }
    return layout;
}

struct Damage {
    std::string Label;
    std::string Bytes;
};

// Every copy starts from good and carries a single kind of damage: a truncation, one XOR-flipped
// byte, or one field overwritten with a false value.
std::vector<Damage> DamagedCopies(const std::string& good)
{
    const Layout layout = Parse(good);
    std::vector<Damage> copies;
    auto add = [&](std::string label, std::string bytes) { copies.push_back({std::move(label), std::move(bytes)}); };

    // Cut short everywhere, and right at the record boundaries.
    std::set<std::size_t> cuts = {1, 21, 22, layout.Directory, layout.End, layout.End + 1, layout.End + 21};
    // Adds about a dozen evenly spaced cuts; for a 1200-byte file the step is 101, giving 0, 101,
    // …, 1111, and the cut at 0 yields an empty file.
    for (std::size_t at = 0; at < good.size(); at += good.size() / 12 + 1)
        cuts.insert(at);
    for (const auto& e : layout.Entries)
        for (std::size_t at : {e.Local + 1, e.Local + 29, e.Data, e.Data + e.Packed / 2, e.Central + 45})
            cuts.insert(at);
    // The set removes duplicate cuts, and any cut at or past the end is dropped, since it would
    // leave the file whole.
    for (std::size_t at : cuts)
        if (at < good.size())
            add("truncated at " + std::to_string(at), good.substr(0, at));

    auto flip = [&](const std::string& what, std::size_t at) {
        std::string bytes = good;
        // XOR with 0x55 always changes the byte.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        add("flip " + what + " +" + std::to_string(at), bytes);
    };
    // The first item and the last, which is empty in every fixture.
    const std::size_t last = layout.Entries.size() - 1;
    // The " empty" tag lets the known-difference patterns single out items whose uncompressed size
    // is 0.
    auto tag = [&](std::size_t i) {
        return "[" + std::to_string(i) + (layout.Entries[i].Plain == 0 ? " empty]" : "]");
    };
    for (std::size_t i : {std::size_t{0}, last}) {
        const auto& e = layout.Entries[i];
        // Local header offsets: 0 signature, 4 version, 6 flags, 8 method, 10 time, 14 CRC, 18 and
        // 22 sizes, 26 and 28 name and extra lengths, 30 the first byte of the name.
        for (std::size_t field : {0, 4, 6, 8, 10, 14, 18, 22, 26, 28, 30})
            flip("local" + tag(i) + "." + std::to_string(field), e.Local + field);
        // Flips the first, middle and last data bytes; items with no compressed data are skipped.
        if (e.Packed > 0)
            for (std::size_t at : {e.Data, e.Data + e.Packed / 2, e.Data + e.Packed - 1})
                flip("data" + tag(i) + "@" + std::to_string(at - e.Data), at);
        // Central record offsets: 0 signature, 6 version needed, 8 flags, 10 method, 12 time, 16
        // CRC, 20 and 24 sizes, 28 to 32 name, extra and comment lengths, 38 attributes, 42 local
        // offset, 46 the name.
        for (std::size_t field : {0, 6, 8, 10, 12, 16, 20, 24, 28, 30, 32, 38, 42, 46})
            flip("central" + tag(i) + "." + std::to_string(field), e.Central + field);
    }
    // End record offsets: 0 signature, 4 and 6 disk numbers, 8 and 10 entry counts, 12 directory
    // size, 16 directory offset, 20 comment length.
    for (std::size_t field : {0, 4, 6, 8, 10, 12, 16, 20})
        flip("end." + std::to_string(field), layout.End + field);

    auto lie32 = [&](const std::string& what, std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        Set32(bytes, at, value);
        add(what + " = " + std::to_string(value), bytes);
    };
    auto lie16 = [&](const std::string& what, std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        Set16(bytes, at, value);
        add(what + " = " + std::to_string(value), bytes);
    };
    const auto size = static_cast<std::uint32_t>(good.size());
    for (std::size_t i : {std::size_t{0}, last}) {
        const auto& e = layout.Entries[i];
        const std::string n = tag(i);
        // These are the raw 32-bit fields, saturated in a zip64 archive; for an empty item packed
        // - 1 wraps to 0xFFFFFFFF, the saturated value itself.
        const std::uint32_t packed = Get32(good, e.Central + 20), plain = Get32(good, e.Central + 24);
        const std::uint32_t offset = Get32(good, e.Central + 42);
        // Equal values, such as packed * 2 and 0 when packed is 0, are not merged and produce two
        // identical copies.
        for (std::uint32_t v : {packed + 1, packed - 1, 0u, packed * 2, 0xFFFFFFFEu})
            lie32("central" + n + " compressed size", e.Central + 20, v);
        for (std::uint32_t v : {plain + 1, plain - 1, 0u, 0x7FFFFFFFu})
            lie32("central" + n + " uncompressed size", e.Central + 24, v);
        // offset + 30 points into the local name, and size points at the end of the file.
        for (std::uint32_t v : {offset + 1, offset - 1, offset + 30, size, 0xFFFFFFFEu})
            lie32("central" + n + " local offset", e.Central + 42, v);
        // Growing the local name or extra length moves where the data appears to start.
        lie16("local" + n + " name length", e.Local + 26, Get16(good, e.Local + 26) + 1);
        lie16("local" + n + " extra length", e.Local + 28, Get16(good, e.Local + 28) + 4);
    }
    // The directory's offset and entry count: in the zip64 record when there
    // is one (their 64-bit fields, low halves), else in the end record.
    const std::size_t offsetField = layout.Zip64Record ? layout.Zip64Record + 48 : layout.End + 16;
    // Only the low 32 bits are written, which leaves the high half of a zip64 field untouched.
    const std::uint32_t directory = static_cast<std::uint32_t>(layout.Directory);
    const auto entries = static_cast<std::uint32_t>(layout.Entries.size());
    for (std::uint32_t v : {directory + 1, directory - 1, 0u, size})
        lie32("directory offset", offsetField, v);
    // The directory size is always changed in the end record, even when a zip64 record exists.
    for (std::uint32_t v : {Get32(good, layout.End + 12) + 1, 0u})
        lie32("directory size", layout.End + 12, v);
    // Both counts change together, entries on this disk and the total (zip64 +24 and +32, end
    // record +8 and +10), so the two cannot disagree; 0xFFFF in the end record saturates the
    // count.
    for (std::uint32_t v : {entries + 1, entries - 1, 0u, 0xFFFFu}) {
        std::string bytes = good;
        if (layout.Zip64Record) {
            Set32(bytes, layout.Zip64Record + 24, v);
            Set32(bytes, layout.Zip64Record + 32, v);
        } else {
            Set16(bytes, layout.End + 8, v);
            Set16(bytes, layout.End + 10, v);
        }
        add("entry count = " + std::to_string(v), bytes);
    }
    // Zip64 record offsets: 0 signature, 16 and 20 disk numbers, 24 and 32 counts, 40 directory
    // size, 48 directory offset.
    if (layout.Zip64Record)
        for (std::size_t field : {0, 16, 20, 24, 32, 40, 48})
            flip("zip64 record." + std::to_string(field), layout.Zip64Record + field);
    return copies;
}

// Opens the archive with the unzipper and tests every item, as
// velocarta-unzip -t does. True when all is well.
bool OurVerdict(const std::string& path, std::string& why)
{
    // Failures arrive in two ways: through the component's failure callback and as exceptions from
    // TestItem. Both count, and why gathers the reasons for the failure message.
    TAbUnZipper unzipper;
    int failures = 0;
    unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass, int code) {
        ++failures;
        why += item->FileName() + ": error " + std::to_string(code) + "; ";
    });
    try {
        // Opening parses the directory, so a refused archive fails here and no item is tested.
        unzipper.SetFileName(path);
    } catch (const std::exception& e) {
        why = std::string("open: ") + e.what();
        return false;
    }
    TAbArchive& archive = *unzipper.ZipArchive();
    for (int i = 0; i < archive.Count(); ++i) {
        try {
            // An exception is caught per item, so the remaining items are still tested.
            archive.TestItem(i);
        } catch (const std::exception& e) {
            ++failures;
            why += archive.Items(i)->FileName() + ": " + e.what() + "; ";
        }
    }
    return failures == 0;
}

// Where our verdict may differ from unzip -t's, and why. Matched against
// "<archive>: <damage>"; the direction says which side passes.
struct KnownDifference {
    const char* Pattern;
    bool OursPasses;
    const char* Reason;
};
// The first row whose direction matches and whose pattern matches the whole label explains a
// difference, so row order decides which reason is credited.
const KnownDifference kKnownDifferences[] = {
    {R"(.*: flip local\[\d+( empty)?\]\.(4|6|10|12|14|18|22) .*)", false,
     "the test compares the local header with the central record (version, flags, time, date, CRC, sizes); "
     "unzip -t does not"},
    {R"(.*: flip central\[\d+( empty)?\]\.(6|12|14|16|20|24) .*|.*: central\[\d+( empty)?\] (un)?compressed size = .*)",
     false,
     "the same comparison, damage on the central side; unzip -t trusts the local CRC"},
    {R"(.*: flip end\.20 .*)", false, "a directory end whose comment would run past the end of the file is not taken"},
    {R"(.*: directory size = .*|.*: flip end\.12 .*|.*: flip central\[\d+( empty)?\]\.32 .*)", true,
     "the directory's size is not used: the records are read by count, and the last record's comment takes what "
     "the file gives"},
    {R"(dm_zip64\.zip: (entry count = .*|flip end\.(4|6|8) .*|flip zip64 record\.(16|20|24|32|40) .*))", true,
     "zip64 values replace only saturated 32-bit ones, the disk number comes from the locator, and the entries on "
     "this disk are not compared"},
    {R"(.*: flip local\[\d+( empty)?\]\.8 .*)", true, "the method is the central record's; the local one is not used"},
    {R"(dm_zip64\.zip: flip local\[\d+( empty)?\]\.(18|22) .*)", true,
     "with a zip64 field in the local header its sizes are compared, not the saturated 32-bit fields"},
    {R"(.*\[\d+ empty\](\.(10|16|20|28) | (compressed size|extra length) = ).*)", true,
     "an empty item reads no data: its method, CRC and extra field are not looked at, and with a data descriptor "
     "its local sizes are 0"},
};

TEST(ZipDamage, VerdictsAgreeWithInfoZip)
{
    TestDir dir;
    const std::vector<FixtureArchive> archives = MakeZipFixtures(dir, {"damage"});
    // The "damage" group yields exactly five archives.
    ASSERT_EQ(archives.size(), 5u);
    const std::string tool = VelocartaTool("velocarta-unzip");
    int compared = 0, agreed = 0;
    std::map<const KnownDifference*, int> explained;
    for (const FixtureArchive& archive : archives) {
        const std::vector<Damage> copies = DamagedCopies(dir.Read(archive.File));
        // All copies are written before any unzip run starts, so the background runs can read
        // ahead of the loop.
        for (std::size_t k = 0; k < copies.size(); ++k)
            dir.Write("damaged" + std::to_string(k) + ".zip", copies[k].Bytes);
        // unzip runs beside our own verdicts, a few at a time.
        std::deque<std::future<ToolResult>> running;
        std::size_t next = 0;
        // Keeps at most four unzip runs pending, started in order of k; the queue's front
        // therefore always belongs to copy k.
        auto startMore = [&] {
            while (next < copies.size() && running.size() < 4) {
                const std::string path = dir / ("damaged" + std::to_string(next++) + ".zip");
                // path is captured by value because the run continues on another thread after this
                // scope ends.
                running.push_back(std::async(std::launch::async, [path] { return RunTool({"unzip", "-tqq", path}); }));
            }
        };
        for (std::size_t k = 0; k < copies.size(); ++k) {
            startMore();
            const std::string label = archive.File + ": " + copies[k].Label;
            const std::string path = dir / ("damaged" + std::to_string(k) + ".zip");
            std::string why;
            const bool ours = OurVerdict(path, why);
            // Our verdict is computed while unzip runs; get() then waits for copy k's result.
            const ToolResult unzip = running.front().get();
            running.pop_front();
            // A negative exit code is reported as a crash and stops the test.
            ASSERT_GE(unzip.ExitCode, 0) << "unzip crashed on " << label;
            const bool theirs = unzip.ExitCode == 0;
            ++compared;
            if (ours == theirs) {
                ++agreed;
            } else {
                const KnownDifference* known = nullptr;
                // Each pattern is compiled anew; only the first row that fits is recorded.
                for (const auto& d : kKnownDifferences)
                    if (!known && d.OursPasses == ours && std::regex_match(label, std::regex(d.Pattern)))
                        known = &d;
                if (known)
                    ++explained[known];
                else
                    ADD_FAILURE() << label << ": ours " << (ours ? "pass" : "fail") << " (" << why << "), unzip "
                                  << unzip.ExitCode << ": " << unzip.Out << unzip.Err;
            }
            // The command-line tool says what the component says.
            if (k % 15 == 0) {
                const ToolResult cli = RunTool({tool, "-tq", path});
                EXPECT_EQ(cli.ExitCode == 0, ours) << label << ": " << cli.Err;
            }
        }
    }
    // A summary printed for the log; it does not affect the verdict.
    std::printf("%d damaged copies, %d verdicts as unzip -t's\n", compared, agreed);
    for (const auto& [known, count] : explained)
        std::printf("%4d where ours %s: %s\n", count, known->OursPasses ? "passes" : "fails", known->Reason);
    // A row that explains nothing hides the next difference that matches it.
    for (const auto& d : kKnownDifferences)
        EXPECT_TRUE(explained.count(&d)) << "unused known difference: " << d.Reason;
}

} // namespace
