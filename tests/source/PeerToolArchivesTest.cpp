// Archives that gzip, pigz, bgzip, bzip2, GNU tar, bsdtar, Python's tarfile
// and Info-ZIP zip write at test time: each extracted by velocarta-unzip and
// compared byte for byte with what it was made from, times included; tar
// listings compared with GNU tar's and bsdtar's.
#include "AbTarTyp.h"
#include "AbUnzper.h"
#include "TestDir.h"
#include "ToolFixtures.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

const std::vector<std::string> kUtc = {"TZ=UTC", "LC_ALL=C.UTF-8"};

// Seconds and nanoseconds of a file's last write.
std::pair<std::int64_t, long> ModTimeOf(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {-1, -1};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The files below `root`, by path relative to it.
std::map<std::string, fs::path> FilesBelow(const fs::path& root)
{
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = entry.path();
    return files;
}

// A source tree: long and non-ASCII names, times before 1970 and after
// 2038 (one with a fraction of a second), an empty file.
void MakeTree(const TestDir& dir)
{
    const fs::path src = dir.Path() / "src";
    std::string deep = "cartella-con-un-nome-lungo";
    while (deep.size() < 150)
        deep += "-ancora";
    fs::create_directories(src / deep);
    std::string longName = "file";
    while (longName.size() < 140)
        longName += "-lungo";
    const std::map<std::string, std::string> files = {
        {"testo.txt", SomeBytes(5000, 1)},
        {deep + "/" + longName + ".txt", SomeBytes(3000, 2)},
        {"città è ü.txt", "Perché sì\n"},
        {"vecchio.txt", "1960\n"},
        {"futuro.txt", "2040\n"},
        {"vuoto.txt", ""},
    };
    for (const auto& [name, data] : files)
        std::ofstream(src / name, std::ios::binary) << data;
    ASSERT_TRUE(Shell("cd " + Quoted(src.string()) + " && TZ=UTC touch -d '1960-05-01 10:20:30' vecchio.txt" +
                      " && TZ=UTC touch -d 2040-01-01 futuro.txt && TZ=UTC touch -d '2030-06-01 08:00:00.5' testo.txt"));
}

// Runs velocarta-unzip -t, then extracts with the stored paths into `out`.
void Unzip(const std::string& archive, const fs::path& out, const std::vector<std::string>& extra = {})
{
    const std::string tool = VelocartaTool("velocarta-unzip");
    const ToolResult tested = RunTool({tool, "-tq", archive});
    EXPECT_EQ(tested.ExitCode, 0) << archive << ": " << tested.Err;
    std::vector<std::string> args = {tool, "-oq", "--restore-paths", "-d", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(archive);
    const ToolResult extracted = RunTool(args);
    EXPECT_EQ(extracted.ExitCode, 0) << archive << ": " << extracted.Err;
}

// Every file of the tree came out with its bytes and its time.
// Fractions of a second are compared within `tolerance` nanoseconds; a
// negative one compares whole seconds only.
void ExpectTree(const fs::path& src, const fs::path& out, const std::string& how, long tolerance)
{
    const auto want = FilesBelow(src), got = FilesBelow(out);
    EXPECT_EQ(got.size(), want.size()) << how;
    for (const auto& [name, path] : want) {
        const auto found = got.find(name);
        if (found == got.end()) {
            ADD_FAILURE() << how << ": " << name << " missing";
            continue;
        }
        std::ifstream a(path, std::ios::binary), b(found->second, std::ios::binary);
        const std::string wanted((std::istreambuf_iterator<char>(a)), {}), made((std::istreambuf_iterator<char>(b)), {});
        EXPECT_TRUE(wanted == made) << how << ": " << name << " differs";
        const auto [wantSeconds, wantNanoseconds] = ModTimeOf(path);
        const auto [gotSeconds, gotNanoseconds] = ModTimeOf(found->second);
        EXPECT_EQ(gotSeconds, wantSeconds) << how << ": time of " << name;
        if (tolerance >= 0) {
            EXPECT_NEAR(gotNanoseconds, wantNanoseconds, tolerance) << how << ": fraction of " << name;
        }
    }
}

// Tar archives of the tree: extracted whole, and listed as the peers list them.
TEST(PeerToolArchives, TarWritersAndTheirListings)
{
    REQUIRE_TOOL("tar");
    REQUIRE_TOOL("bsdtar");
    TestDir dir;
    MakeTree(dir);
    const std::string src = Quoted(dir / "src");
    struct Case {
        const char* Name;
        std::string Command;
        long Tolerance;
    };
    const Case cases[] = {
        {"gnu-pax.tar", "tar --format=pax -cf ARCHIVE -C " + src + " .", 0},
        {"gnu.tar", "tar --format=gnu -cf ARCHIVE -C " + src + " .", -1},
        {"bsdtar-pax.tar", "bsdtar --format=pax -cf ARCHIVE -C " + src + " .", 0},
        {"python.tar",
         "cd " + src + " && python3 -c \"import tarfile, sys; t = tarfile.open(sys.argv[1], 'w'); t.add('.'); t.close()\" ARCHIVE",
         // Its times are floating-point seconds: near a microsecond.
         1000},
        {"gnu-pax.tar.gz", "tar --format=pax -czf ARCHIVE -C " + src + " .", 0},
        {"gnu-pax.tar.bz2", "tar --format=pax -cjf ARCHIVE -C " + src + " .", 0},
        // Several gzip members, each a piece of the tar.
        {"members.tgz", "tar --format=pax -cf - -C " + src + " . | split -b 4000 --filter='gzip -c' > ARCHIVE", 0},
        {"pigz.tgz", "tar --format=pax -cf - -C " + src + " . | pigz -c -b 32 > ARCHIVE", 0},
        {"bgzip.tgz", "tar --format=pax -cf - -C " + src + " . | bgzip -c > ARCHIVE", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string command = c.Command;
        const std::string archive = dir / c.Name;
        for (std::size_t at; (at = command.find("ARCHIVE")) != std::string::npos;)
            command.replace(at, 7, Quoted(archive));
        if (!Shell("TZ=UTC " + command)) {
            ADD_FAILURE() << "cannot make " << c.Name << " (scripts/setup installs pigz and bgzip)";
            continue;
        }
        const fs::path out = dir.Path() / (std::string(c.Name) + ".out");
        Unzip(archive, out);
        ExpectTree(dir.Path() / "src", out, c.Name, c.Tolerance);

        // Names, sizes and times as GNU tar lists them; names and sizes as bsdtar does.
        const std::string plain = fs::path(archive).extension() == ".tar" ? archive : archive + ".tar";
        if (plain != archive) {
            ASSERT_TRUE(Shell(std::string(fs::path(archive).extension() == ".bz2" ? "bzip2" : "gzip") + " -dc " +
                              Quoted(archive) + " > " + Quoted(plain)));
        }
        const ToolResult gnu = RunTool({"tar", "--full-time", "--quoting-style=literal", "-tvf", plain}, kUtc);
        const ToolResult bsd = RunTool({"bsdtar", "-tvf", plain}, kUtc);
        TAbTarArchive tar(plain, fmOpenRead);
        tar.Load();
        std::istringstream gnuLines(gnu.Out), bsdLines(bsd.Out);
        std::string gnuLine, bsdLine;
        int listed = 0;
        for (int i = 0; i < tar.Count(); ++i) {
            const auto& item = static_cast<const TAbTarItem&>(*tar.Items(i));
            ASSERT_TRUE(std::getline(gnuLines, gnuLine) && std::getline(bsdLines, bsdLine));
            // "-rw-r--r-- root/root 5 2040-01-01 00:00:00 ./futuro.txt"
            std::istringstream fields(gnuLine);
            std::string mode, owner, date, time, name;
            std::int64_t size = -1;
            fields >> mode >> owner >> size >> date >> time;
            std::getline(fields >> std::ws, name);
            EXPECT_EQ(item.FileName(), name);
            EXPECT_EQ(item.IsDirectory() ? 0 : item.UncompressedSize(), size) << name;
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
            ASSERT_EQ(std::sscanf((date + " " + time).c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6);
            std::tm tm{};
            tm.tm_year = y - 1900;
            tm.tm_mon = mo - 1;
            tm.tm_mday = d;
            tm.tm_hour = h;
            tm.tm_min = mi;
            tm.tm_sec = s;
            EXPECT_EQ(item.ModTime(), static_cast<std::int64_t>(::timegm(&tm))) << name;
            EXPECT_NE(bsdLine.find(" " + std::to_string(size) + " "), std::string::npos) << bsdLine;
            EXPECT_EQ(bsdLine.substr(bsdLine.size() - std::min(bsdLine.size(), name.size())), name) << bsdLine;
            ++listed;
        }
        EXPECT_FALSE(std::getline(gnuLines, gnuLine)) << "entries left over: " << gnuLine;
        EXPECT_GT(listed, 6);
    }
}

// Compressed single files: gzip members in every arrangement the writers
// use, bzip2 of short and empty content. The item is named after the first
// member (gzip) or the file (bzip2); its content is every member's.
TEST(PeerToolArchives, CompressedFiles)
{
    REQUIRE_TOOL("gzip");
    REQUIRE_TOOL("bzip2");
    TestDir dir;
    dir.Write("a", SomeBytes(10, 1));
    dir.Write("b", SomeBytes(1000, 2));
    dir.Write("c", SomeBytes(200000, 3));
    dir.Write("vuoto", "");
    struct Case {
        const char* Archive;
        std::string Command;
        const char* Item;
        std::vector<const char*> Sources;
    };
    const Case cases[] = {
        {"a.bz2", "bzip2 -c a > a.bz2", "a", {"a"}},
        {"b.bz2", "bzip2 -c b > b.bz2", "b", {"b"}},
        {"vuoto.bz2", "bzip2 -c vuoto > vuoto.bz2", "vuoto", {"vuoto"}},
        {"cb.bz2", "bzip2 -c c > cb.bz2 && bzip2 -c b >> cb.bz2", "cb", {"c", "b"}},
        {"a.gz", "gzip -k a", "a", {"a"}},
        {"vuoto.gz", "gzip -k vuoto", "vuoto", {"vuoto"}},
        {"two.gz", "gzip -c a b > two.gz", "a", {"a", "b"}},
        {"cat.gz", "gzip -c c > c1.gz && gzip -c b > b1.gz && cat c1.gz b1.gz > cat.gz", "c", {"c", "b"}},
        {"pigz.gz", "pigz -c -b 32 c a > pigz.gz", "c", {"c", "a"}},
        {"bgzip.gz", "bgzip -c c > bgzip.gz", "unknown", {"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Archive);
        if (!Shell("cd " + Quoted(dir.String()) + " && " + c.Command)) {
            ADD_FAILURE() << "cannot make " << c.Archive << " (scripts/setup installs pigz and bgzip)";
            continue;
        }
        std::string expected;
        for (const char* source : c.Sources)
            expected += dir.Read(source);
        const fs::path out = dir.Path() / (std::string(c.Archive) + ".out");
        Unzip(dir / c.Archive, out);
        const auto files = FilesBelow(out);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(dir.Read(fs::relative(files.begin()->second, dir.Path()).string()) == expected);

        TAbUnZipper unzipper;
        unzipper.SetFileName(dir / c.Archive);
        ASSERT_EQ(unzipper.Count(), 1);
        EXPECT_EQ(unzipper.Items(0)->FileName(), c.Item);

        // The unzipper names the type from the content, whatever the name.
        const std::string renamed = dir / (std::string(c.Archive) + ".data");
        fs::copy_file(dir / c.Archive, renamed);
        TAbUnZipper renamedUnzipper;
        renamedUnzipper.SetFileName(renamed);
        EXPECT_EQ(renamedUnzipper.ArchiveType(), std::string(c.Archive).ends_with(".bz2") ? atBzip2 : atGzip);
    }
}

// Info-ZIP keeps the exact time in its extended-timestamp field; the DOS
// stamp cannot hold 1960 (nor a zone): the field wins.
TEST(PeerToolArchives, ZipTimesFromTheExtendedTimestamp)
{
    REQUIRE_TOOL("zip");
    TestDir dir;
    MakeTree(dir);
    for (const char* zone : {"UTC", "Europe/Rome"}) {
        SCOPED_TRACE(zone);
        const std::string archive = dir / (std::string("times-") + (zone[0] == 'U' ? "utc" : "rome") + ".zip");
        ASSERT_TRUE(Shell("cd " + Quoted(dir / "src") + " && TZ=" + zone + " zip -qr " + Quoted(archive) + " ."));
        const fs::path out = dir.Path() / (fs::path(archive).stem().string() + ".out");
        Unzip(archive, out);
        ExpectTree(dir.Path() / "src", out, archive, -1);
    }
}

} // namespace
