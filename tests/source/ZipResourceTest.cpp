// What an archive claims costs nothing until the bytes are there: counts and
// sizes in headers never decide how much memory we take, and extracting an
// item takes the same memory whatever its size.
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbUnzper.h"
#include "AbZipTyp.h"
#include "TestDir.h"
#include "ToolRunner.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

namespace {

void Set64(std::string& b, std::size_t at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Text with runs of zeros: deflates well, yet every window differs.
std::string Pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i += 4096) {
        const std::string row = "punto " + std::to_string(i) + ";45.1;9.2;50\n";
        data.replace(i, std::min(row.size(), size - i), row.substr(0, std::min(row.size(), size - i)));
    }
    return data;
}

// Peak memory of velocarta-unzip on a tiny, sound archive: the baseline.
long BaselineKiB(const TestDir& dir)
{
    ZipLayout spec;
    spec.Entries = {{.Name = "a.txt", .Data = "alpha", .Method = 8}};
    dir.Write("baseline.zip", BuildZip(spec));
    const ToolResult run = MeasureTool({VelocartaTool("velocarta-unzip"), "-tq", dir / "baseline.zip"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return run.PeakMemoryKiB;
}

TEST(ZipResources, ClaimedCountsAndSizesCostNothing)
{
    TestDir dir;
    const long baseline = BaselineKiB(dir);
    struct Case {
        const char* Name;
        std::string Bytes;
        int ExitCode;
    };
    std::vector<Case> cases;
    {
        // One real record, and a zip64 record that claims 2^32 of them.
        ZipLayout spec;
        spec.Entries = {{.Name = "a.txt", .Data = "alpha"}};
        spec.Zip64End = true;
        std::string bytes = BuildZip(spec);
        const std::size_t record = bytes.size() - 22 - 20 - 56;
        Set64(bytes, record + 24, 1ull << 32);
        Set64(bytes, record + 32, 1ull << 32);
        cases.push_back({"2^32 entries claimed", bytes, 2});
    }
    {
        // 2^40 bytes claimed for 5 stored bytes, in the directory and the local header alike.
        ZipLayout spec;
        spec.Entries = {{.Name = "a.txt", .Data = "alpha", .Zip64Sizes = true}};
        std::string bytes = BuildZip(spec);
        for (std::size_t at = bytes.find(std::string("\x01\x00\x10\x00", 4)); at != std::string::npos;
             at = bytes.find(std::string("\x01\x00", 2), at + 4)) {
            if (bytes[at + 2] != '\x10' && bytes[at + 2] != '\x18')
                continue;
            Set64(bytes, at + 4, 1ull << 40);
            Set64(bytes, at + 12, 1ull << 40);
        }
        cases.push_back({"2^40 bytes claimed", bytes, 2});
    }
    {
        // Every length field at its largest in a file of a few dozen bytes.
        ZipLayout spec;
        spec.Entries = {{.Name = "a.txt", .Data = "alpha"}};
        std::string bytes = BuildZip(spec);
        const std::size_t central = bytes.find("PK\x01\x02");
        for (std::size_t field : {28u, 30u, 32u})
            bytes[central + field] = bytes[central + field + 1] = '\xFF';
        cases.push_back({"name, extra field and comment of 65535 bytes claimed", bytes, 2});
    }
    for (const Case& c : cases) {
        dir.Write("claims.zip", c.Bytes);
        for (const char* mode : {"-tq", "-p"}) {
            const ToolResult run = MeasureTool({VelocartaTool("velocarta-unzip"), mode, dir / "claims.zip"});
            EXPECT_EQ(run.ExitCode, c.ExitCode) << c.Name << " " << mode << ": " << run.Err;
            EXPECT_LT(run.PeakMemoryKiB, baseline + 4096) << c.Name << " " << mode;
        }
    }

    // In the component: the records run out, and what was read stays.
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(cases[0].Bytes.data(), cases[0].Bytes.size());
    TAbZipArchive archive(*stream, "claims.zip");
    EXPECT_THROW(archive.Load(), EAbZipInvalid);
    EXPECT_EQ(archive.Count(), 1);
}

// Testing, piping and extracting an item of 1 MiB and one of 32 MiB take the
// same memory: the data flow through fixed buffers.
TEST(ZipResources, ExtractionMemoryDoesNotGrowWithTheItem)
{
    TestDir dir;
    const std::size_t sizes[] = {1u << 20, 32u << 20};
    long peak[2][3] = {};
    for (int s = 0; s < 2; ++s) {
        ZipLayout spec;
        spec.Entries = {{.Name = "grande.csv", .Data = Pattern(sizes[s]), .Method = 8}};
        dir.Write("big.zip", BuildZip(spec));
        const std::string out = dir / ("out" + std::to_string(s));
        const std::vector<std::string> runs[] = {
            {VelocartaTool("velocarta-unzip"), "-tq", dir / "big.zip"},
            {VelocartaTool("velocarta-unzip"), "-p", dir / "big.zip"},
            {VelocartaTool("velocarta-unzip"), "-oqd", out, dir / "big.zip"},
        };
        for (int r = 0; r < 3; ++r) {
            const ToolResult run = MeasureTool(runs[r]);
            EXPECT_EQ(run.ExitCode, 0) << runs[r][1] << ": " << run.Err;
            peak[s][r] = run.PeakMemoryKiB;
        }
        EXPECT_EQ(std::filesystem::file_size(out + "/grande.csv"), sizes[s]);
    }
    for (int r = 0; r < 3; ++r)
        EXPECT_LT(peak[1][r], peak[0][r] + 4096) << "run " << r << ": " << peak[0][r] << " KiB for 1 MiB, "
                                                 << peak[1][r] << " KiB for 32 MiB";
}

} // namespace
