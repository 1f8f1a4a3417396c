// velocarta-unzip from the outside: invocations against small archives, with
// their exit status, the lines they print and the files they leave. Where
// Info-ZIP unzip handles the same case it runs beside ours, and its exit
// status and its decision (file written or not) are the expectation.
#include "TestDir.h"
#include "source/ToolFixtures.h"
#include "source/ZipItems.h"
#include "ToolRunner.h"
#include "ZipBuilder.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

constexpr std::uint16_t kUnix = 3 << 8, kDos = 0;

std::string Bzipped(const std::string& data)
{
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1000);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 1,
                             0, 0);
    out.resize(size);
    return out;
}

// Every archive the cases use, made once per test.
void MakeArchives(const TestDir& dir)
{
    ZipLayout folders;
    folders.Entries = {
        {.Name = "a/", .VersionMadeBy = kUnix | 30, .ExternalAttributes = 040755u << 16 | 0x10},
        {.Name = "a/x.txt", .Data = "A", .VersionMadeBy = kUnix | 30, .ExternalAttributes = 0100644u << 16},
        {.Name = "b/x.txt", .Data = "B", .VersionMadeBy = kUnix | 30, .ExternalAttributes = 0100644u << 16},
        {.Name = "run.sh", .Data = "#!/bin/sh\necho hi\n", .VersionMadeBy = kUnix | 30,
         .ExternalAttributes = 0104755u << 16},
        {.Name = "dos.txt", .Data = "made on DOS\r\n", .VersionMadeBy = kDos | 20, .ExternalAttributes = 0x20},
        {.Name = "text.txt", .Data = std::string(3000, 'x') + SomeBytes(2000, 7), .Method = 8},
    };
    dir.Write("folders.zip", BuildZip(folders));

    ZipLayout evil;
    evil.Entries = {{.Name = "../evil.txt", .Data = "evil"}, {.Name = "ok.txt", .Data = "ok"}};
    dir.Write("evil.zip", BuildZip(evil));

    ZipLayout mp3;
    mp3.Entries = {{.Name = "data.txt", .Data = "plain bytes under a method number we do not decode"}};
    std::string mp3Bytes = BuildZip(mp3);
    // Method 94 in the local header (offset 8) and the central one (offset 10).
    mp3Bytes[8] = 94;
    mp3Bytes[mp3Bytes.find("PK\x01\x02") + 10] = 94;
    dir.Write("mp3.zip", mp3Bytes);

    // WinZip AES with a key strength that does not exist (4): vendor
    // version 2, "AE", strength, the method under the encryption.
    const std::string aesField = zipbuilder::Field(0x9901, std::string("\x02\x00" "AE" "\x04\x08\x00", 7));
    ZipLayout aes;
    aes.Entries = {{.Name = "secret.txt", .Data = std::string(40, '\x5a'), .Flags = 1, .VersionNeeded = 51,
                    .CentralExtra = aesField, .LocalExtra = aesField}};
    std::string aesBytes = BuildZip(aes);
    aesBytes[8] = 99;
    aesBytes[aesBytes.find("PK\x01\x02") + 10] = 99;
    dir.Write("aes.zip", aesBytes);

    ZipLayout crc;
    crc.Entries = {{.Name = "data.txt", .Data = "hello world\n", .CrcOverride = 0x12345678}};
    dir.Write("crc.zip", BuildZip(crc));

    ZipLayout noDate;
    noDate.Entries = {{.Name = "nodate.txt", .Data = "x", .Time = 0, .Date = 0}};
    dir.Write("nodate.zip", BuildZip(noDate));

    fs::copy_file(std::string(VELOCARTA_TEST_DATA) + "/crypt/infozip.zip", dir / "pw.zip");
    dir.Write("notzip.zip", "just some text, no archive\n");

    const std::string tar = TarEntry({.Name = "../evil_tar.txt", .Size = 4}, "evil") +
                            TarEntry({.Name = "bin/run.sh", .Size = 10, .Mode = 04755}, "#!/bin/sh\n") +
                            TarEntry({.Name = "ok.txt", .Size = 2, .Mode = 0600}, "ok") + TarEnd();
    dir.Write("entries.tar", tar);
    // Gzip members without a stored name, as zlib and `gzip -n` write them.
    dir.Write("noname.gz", zipbuilder::Deflate("hello\n", 6, 31));
    dir.Write("nosuffix", zipbuilder::Deflate("hello\n", 6, 31));
    dir.Write("packed.tgz", zipbuilder::Deflate(tar, 6, 31));
    dir.Write("report.txt.bz2", Bzipped(SomeBytes(4000, 3)));
}

struct Expect {
    std::string Path;    // below the output folder
    bool Written;        // exists afterwards
    std::string Content; // when not empty: its content
};

struct Case {
    const char* Shows;                  // the convention or the fault
    std::vector<std::string> Args;      // ARCHIVE:x.zip for an archive, OUT for the output folder
    int Status;
    std::vector<std::string> ErrLines;  // each a line (or part of one) on stderr
    std::string OutHas;                 // part of stdout
    std::vector<Expect> Files;
    std::map<std::string, std::string> Existing; // files in OUT before the run
    bool Oracle = true;                 // unzip runs the same arguments
    int UnzipStatus = -1;               // when unzip knowingly differs: its status
    const char* Differs = nullptr;      // and why ours differs
};

std::vector<std::string> Expand(const std::vector<std::string>& args, const TestDir& dir, const std::string& out)
{
    std::vector<std::string> expanded;
    for (const auto& arg : args) {
        if (arg.rfind("ARCHIVE:", 0) == 0)
            expanded.push_back(dir / arg.substr(8));
        else if (arg == "OUT")
            expanded.push_back(out);
        else
            expanded.push_back(arg);
    }
    return expanded;
}

void Prepare(const std::string& out, const Case& c)
{
    fs::remove_all(out);
    fs::create_directories(out);
    for (const auto& [path, content] : c.Existing) {
        fs::create_directories((fs::path(out) / path).parent_path());
        std::ofstream(fs::path(out) / path, std::ios::binary) << content;
    }
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"stored folders are kept: a/x.txt and b/x.txt stay two files",
         {"-d", "OUT", "ARCHIVE:folders.zip"}, 0, {}, " extracting: ",
         {{"a/x.txt", true, "A"}, {"b/x.txt", true, "B"}}},
        {"-j drops the folders; the second x.txt does not replace the first without a terminal",
         {"-j", "-d", "OUT", "ARCHIVE:folders.zip"}, 1,
         {"x.txt: exists, kept", "warning: 1 existing file was kept: no terminal to ask"}, "",
         {{"x.txt", true, "A"}, {"a", false, ""}}},
        {"an existing file is kept when nobody can be asked, and the run says so",
         {"-d", "OUT", "ARCHIVE:folders.zip", "a/x.txt"}, 1, {"warning: 1 existing file was kept"}, "",
         {{"a/x.txt", true, "old"}}, {{"a/x.txt", "old"}}},
        {"-o replaces without asking",
         {"-o", "-d", "OUT", "ARCHIVE:folders.zip", "a/x.txt"}, 0, {}, "", {{"a/x.txt", true, "A"}},
         {{"a/x.txt", "old"}}},
        {"-n keeps without asking",
         {"-n", "-d", "OUT", "ARCHIVE:folders.zip", "a/x.txt"}, 0, {"a/x.txt: exists, kept"}, "",
         {{"a/x.txt", true, "old"}}, {{"a/x.txt", "old"}}},
        {"a mask that matches nothing",
         {"-d", "OUT", "ARCHIVE:folders.zip", "nothere"}, 11, {"caution: filename not matched:  nothere"}, "",
         {{"a", false, ""}}},
        {"one mask of two matches: the other is named",
         {"-d", "OUT", "ARCHIVE:folders.zip", "run.sh", "nothere"}, 11,
         {"caution: filename not matched:  nothere"}, "", {{"run.sh", true, ""}}},
        {"-p of a name that is not there", {"-p", "ARCHIVE:folders.zip", "nothere"}, 11,
         {"caution: filename not matched:  nothere"}, "", {}},
        {"-p writes the data and nothing else", {"-p", "ARCHIVE:folders.zip", "b/x.txt"}, 0, {}, "B", {}},
        {"-l matches nothing: still a listing, and 11", {"-l", "ARCHIVE:folders.zip", "nothere"}, 11,
         {"caution: filename not matched:  nothere"}, "Archive:  ", {}},
        {"-x without a mask is a usage error, not 'extract everything'", {"-d", "OUT", "ARCHIVE:folders.zip", "-x"},
         10, {"velocarta-unzip: option -x needs at least one mask (see velocarta-unzip --help)"}, "",
         {{"a", false, ""}}, {}, true, 0, "unzip extracts everything"},
        {"-d without a value names the option", {"ARCHIVE:folders.zip", "-d"}, 10,
         {"velocarta-unzip: option -d needs a value (see velocarta-unzip --help)"}, "", {}},
        {"-P without a value names the option", {"ARCHIVE:pw.zip", "-P"}, 10,
         {"velocarta-unzip: option -P needs a value"}, "", {}, {}, false},
        {"an unknown option names itself", {"--frobnicate", "ARCHIVE:folders.zip"}, 10,
         {"velocarta-unzip: unknown option --frobnicate (see velocarta-unzip --help)"}, "", {}, {}, false},
        {"a missing archive", {"-d", "OUT", "ARCHIVE:missing.zip"}, 9,
         {"velocarta-unzip: cannot find or open "}, "", {}},
        {"a file that is no archive", {"-d", "OUT", "ARCHIVE:notzip.zip"}, 9, {"not an archive"}, "", {}},
        {"an unsafe name is skipped with a warning",
         {"-d", "OUT", "ARCHIVE:evil.zip"}, 1, {"../evil.txt: unsafe name (it would leave the target folder)"}, "",
         {{"../evil.txt", false, ""}, {"evil.txt", false, ""}, {"ok.txt", true, "ok"}}, {}, true, 1,
         "unzip drops the \"../\" and writes evil.txt inside"},
        {"an unsupported method says which", {"-d", "OUT", "ARCHIVE:mp3.zip"}, 81,
         {"data.txt: unsupported compression method 94 (MP3)"}, "", {{"data.txt", false, ""}}},
        {"an unknown AES strength is unsupported encryption, not a wrong password",
         {"-P", "any", "-d", "OUT", "ARCHIVE:aes.zip"}, 81, {"secret.txt: unsupported encryption (AES strength 4)"}, "",
         {{"secret.txt", false, ""}}},
        {"a CRC error shows both values; the file stays, as with unzip", {"-d", "OUT", "ARCHIVE:crc.zip"}, 2,
         {"data.txt: CRC error (stored 12345678, computed af083b2d)"}, "", {{"data.txt", true, "hello world\n"}}},
        {"testing a CRC error", {"-t", "ARCHIVE:crc.zip"}, 2, {"CRC error (stored 12345678"},
         "At least one error was detected in ", {}},
        {"testing a sound archive", {"-t", "ARCHIVE:folders.zip"}, 0, {},
         "No errors detected in compressed data of ", {}},
        {"a wrong -P password is a wrong password, not an abort", {"-P", "wrong", "-d", "OUT", "ARCHIVE:pw.zip"}, 82,
         {"secret.txt: wrong password"}, "", {{"secret.txt", false, ""}}},
        {"the right -P password", {"-P", "segreto", "-d", "OUT", "ARCHIVE:pw.zip"}, 0, {}, "",
         {{"secret.txt", true, ""}}},
        {"no password and no terminal to ask", {"-d", "OUT", "ARCHIVE:pw.zip"}, 82,
         {"secret.txt: no password given"}, "", {{"secret.txt", false, ""}}, {}, true, 5,
         "unzip has a status of its own for a password it cannot ask for"},
        {"a zero date is listed blank", {"-l", "ARCHIVE:nodate.zip"}, 0, {},
         "        1                     nodate.txt", {}, {}, false},
        {"a tar entry with an unsafe name is said, not 'extracted'", {"-d", "OUT", "ARCHIVE:entries.tar"}, 1,
         {"../evil_tar.txt: unsafe name"}, " extracting: ", {{"ok.txt", true, "ok"}, {"../evil_tar.txt", false, ""}},
         {}, false},
        {"tar has no CRC: '-' in the verbose listing", {"-v", "ARCHIVE:entries.tar"}, 0, {},
         "        -  bin/run.sh", {}, {}, false},
        {"a gzip member without a name takes the archive's name without .gz", {"-d", "OUT", "ARCHIVE:noname.gz"}, 0,
         {}, "", {{"noname", true, "hello\n"}, {"unknown", false, ""}}, {}, false},
        {"without a suffix to drop, .out is added", {"-d", "OUT", "ARCHIVE:nosuffix"}, 0, {}, "",
         {{"nosuffix.out", true, "hello\n"}}, {}, false},
        {".tgz with --no-tar gives NAME.tar", {"--no-tar", "-d", "OUT", "ARCHIVE:packed.tgz"}, 0, {}, "",
         {{"packed.tar", true, ""}}, {}, false},
        {"bzip2 drops .bz2", {"-d", "OUT", "ARCHIVE:report.txt.bz2"}, 0, {}, "",
         {{"report.txt", true, SomeBytes(4000, 3)}}, {}, false},
        {"--version", {"--version"}, 0, {}, "velocarta-unzip ", {}, {}, false},
        {"--help lists the exit status table", {"--help"}, 0, {}, "  82  a wrong or missing password", {}, {},
         false},
    };
    return cases;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(VelocartaUnzip, InvocationsAgainstSmallArchives)
{
    TestDir dir;
    MakeArchives(dir);
    const bool haveUnzip = HaveTool("unzip");
    const std::string tool = VelocartaTool("velocarta-unzip");
    const std::string out = dir / "out";
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Shows);
        Prepare(out, c);
        std::vector<std::string> args = {tool};
        for (const auto& arg : Expand(c.Args, dir, out))
            args.push_back(arg);
        const ToolResult ours = RunTool(args);
        EXPECT_EQ(ours.ExitCode, c.Status) << ours.Err;
        const std::vector<std::string> errLines = Lines(ours.Err);
        for (const auto& wanted : c.ErrLines)
            EXPECT_TRUE(std::any_of(errLines.begin(), errLines.end(),
                                    [&](const std::string& line) { return line.find(wanted) != std::string::npos; }))
                << "no line with \"" << wanted << "\" in:\n" << ours.Err;
        if (c.ErrLines.empty() && c.Status == 0) {
            EXPECT_EQ(ours.Err, "");
        }
        EXPECT_NE(ours.Out.find(c.OutHas), std::string::npos) << ours.Out;
        for (const Expect& file : c.Files) {
            const fs::path path = fs::path(out) / file.Path;
            EXPECT_EQ(fs::exists(path), file.Written) << file.Path;
            if (file.Written && !file.Content.empty()) {
                EXPECT_EQ(ReadFile(path), file.Content) << file.Path;
            }
        }
        EXPECT_EQ(ours.Err.find("aborted by user"), std::string::npos) << ours.Err;

        if (!c.Oracle || !haveUnzip)
            continue;
        Prepare(out, c);
        args[0] = "unzip";
        const ToolResult theirs = RunTool(args);
        EXPECT_EQ(theirs.ExitCode, c.UnzipStatus >= 0 ? c.UnzipStatus : c.Status)
            << "unzip: " << theirs.Out << theirs.Err;
        if (c.Differs)
            continue;
        if (c.Args.front() == "-p") {
            EXPECT_EQ(theirs.Out, ours.Out);
        }
        for (const Expect& file : c.Files) {
            const fs::path path = fs::path(out) / file.Path;
            EXPECT_EQ(fs::exists(path), file.Written) << "unzip: " << file.Path;
            if (file.Written && !file.Content.empty()) {
                EXPECT_EQ(ReadFile(path), file.Content) << "unzip: " << file.Path;
            }
        }
    }
}

// The listings are unzip's own columns, line for line.
TEST(VelocartaUnzip, ListingsMatchInfoZip)
{
    if (!HaveTool("unzip"))
        GTEST_SKIP() << "unzip is not installed";
    TestDir dir;
    MakeArchives(dir);
    for (const char* option : {"-l", "-v"})
        for (const char* archive : {"folders.zip", "evil.zip", "crc.zip"}) {
            SCOPED_TRACE(std::string(option) + " " + archive);
            const ToolResult ours = RunTool({VelocartaTool("velocarta-unzip"), option, dir / archive});
            const ToolResult theirs = RunTool({"unzip", option, dir / archive});
            EXPECT_EQ(ours.ExitCode, theirs.ExitCode);
            EXPECT_EQ(ours.Out, theirs.Out);
        }
}

mode_t ModeOf(const fs::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// rwx bits from Unix-made zip items and tar entries, never set-user-ID;
// nothing from a DOS-made item. unzip gives the zip items the same modes.
TEST(VelocartaUnzip, PermissionsFromUnixItemsOnly)
{
    TestDir dir;
    MakeArchives(dir);
    const mode_t mask = ::umask(022);
    const std::string out = dir / "out";
    ASSERT_EQ(RunTool({VelocartaTool("velocarta-unzip"), "-d", out, dir / "folders.zip"}).ExitCode, 0);
    ASSERT_EQ(RunTool({VelocartaTool("velocarta-unzip"), "-d", out, dir / "entries.tar"}).ExitCode, 1);
    EXPECT_EQ(ModeOf(out + "/run.sh"), 0755u);
    EXPECT_EQ(ModeOf(out + "/a/x.txt"), 0644u);
    EXPECT_EQ(ModeOf(out + "/dos.txt"), 0644u);
    EXPECT_EQ(ModeOf(out + "/bin/run.sh"), 0755u);
    EXPECT_EQ(ModeOf(out + "/ok.txt"), 0600u);
    if (HaveTool("unzip")) {
        const std::string theirs = dir / "theirs";
        ASSERT_EQ(RunTool({"unzip", "-d", theirs, dir / "folders.zip"}).ExitCode, 0);
        for (const char* name : {"run.sh", "a/x.txt", "dos.txt"})
            EXPECT_EQ(ModeOf(out + "/" + name), ModeOf(theirs + "/" + name)) << name;
    }
    ::umask(mask);
}

// A full disk ends the run with 50, as for unzip, and leaves no partial file.
// Needs a small file system of its own: skipped where tmpfs cannot be mounted.
TEST(VelocartaUnzip, FullDiskStopsWithFifty)
{
    TestDir dir;
    ZipLayout spec;
    spec.Entries = {{.Name = "a.bin", .Data = std::string(600000, 'a'), .Method = 8},
                    {.Name = "b.bin", .Data = std::string(600000, 'b'), .Method = 8},
                    {.Name = "c.txt", .Data = "small"}};
    dir.Write("two.zip", BuildZip(spec));
    const std::string small = dir / "small";
    fs::create_directories(small);
    if (!Shell("mount -t tmpfs -o size=1m tmpfs " + Quoted(small) + " 2>/dev/null"))
        GTEST_SKIP() << "no tmpfs to fill";
    struct Unmount {
        std::string Path;
        ~Unmount() { Shell("umount " + Quoted(Path)); }
    } unmount{small};
    const ToolResult ours = RunTool({VelocartaTool("velocarta-unzip"), "-d", small, dir / "two.zip"});
    // The free-space reserve (at least 256 MiB) stops the first item already.
    EXPECT_EQ(ours.ExitCode, 50) << ours.Err;
    EXPECT_NE(ours.Err.find("a.bin: disk full"), std::string::npos) << ours.Err;
    EXPECT_FALSE(fs::exists(small + "/c.txt")) << "the run goes on after a full disk";
    EXPECT_TRUE(fs::is_empty(small)) << "a partial file was left";
    if (HaveTool("unzip")) {
        EXPECT_EQ(RunTool({"unzip", "-d", small, dir / "two.zip"}).ExitCode, 50);
    }
}

// Ctrl-C in the middle of a large item: status 80, and neither the item nor
// its partly written temporary file is left behind.
TEST(VelocartaUnzip, InterruptRemovesThePartialFile)
{
    TestDir dir;
    const std::string zip = dir / "big.zip";
    ASSERT_TRUE(Shell("python3 -c \"import zipfile,sys\n"
                      "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                      "f=z.open('big.bin','w',force_zip64=True)\n"
                      "[f.write(bytes(1<<20)) for _ in range(512)]\n"
                      "f.close(); z.close()\" " +
                      Quoted(zip)));
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    const std::string tool = VelocartaTool("velocarta-unzip");
    const std::vector<std::string> args = {tool, "-q", "-d", out.string(), zip};
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Wait until the output is being written, then interrupt.
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(out, ec))
            writing = writing || (entry.is_regular_file(ec) && entry.file_size(ec) > 0);
        if (!writing)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(writing) << "the output never appeared";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 80);
    EXPECT_TRUE(fs::is_empty(out)) << fs::directory_iterator(out)->path();
}

// --- Items on every core ------------------------------------------------------------------

// A zip LZMA item: version 9.20, the size of the properties, the five
// property bytes, then the raw stream with its end marker.
std::string LzmaPacked(const std::string& data)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
        throw std::runtime_error("lzma encoder");
    std::string alone(data.size() + data.size() / 2 + 1024, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(alone.data());
    stream.avail_out = alone.size();
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    alone.resize(alone.size() - stream.avail_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        throw std::runtime_error("lzma encoding");
    // The .lzma header: five property bytes, then eight bytes of size.
    return std::string("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
}

// Every method we make here, folders, and failures in the middle.
std::string MixedZip()
{
    const std::string text = SomeBytes(300000, 11);
    const std::string words = [] {
        std::string w;
        for (int i = 0; w.size() < 400000; ++i)
            w += "punto " + std::to_string(i * 7919 % 10007) + (i % 13 ? ", " : "\n");
        return w;
    }();
    ZipLayout zip;
    auto packed = [](std::string name, std::string data, std::uint16_t method, std::string bytes) {
        ZipEntryLayout e{.Name = std::move(name), .Data = std::move(data), .Method = method};
        e.Packed = std::move(bytes);
        e.HasPacked = true;
        return e;
    };
    zip.Entries = {
        {.Name = "dati/", .VersionMadeBy = kUnix | 30, .ExternalAttributes = 040755u << 16 | 0x10},
        {.Name = "dati/stored.bin", .Data = text.substr(0, 70000), .VersionMadeBy = kUnix | 30,
         .ExternalAttributes = 0100640u << 16},
        {.Name = "dati/deflated.txt", .Data = words, .Method = 8},
        packed("dati/bzip2.txt", words + text, 12, Bzipped(words + text)),
        packed("lzma.txt", words.substr(0, 150000), 14, LzmaPacked(words.substr(0, 150000))),
        {.Name = "empty.txt"},
        {.Name = "mp3.bin", .Data = "under a method we do not decode"},
        {.Name = "bad-crc.txt", .Data = words.substr(0, 5000), .Method = 8, .CrcOverride = 0x01020304},
        packed("bad-data.txt", words.substr(0, 9000), 8, "this is no deflate stream at all"),
        packed("bad-bzip2.txt", text.substr(0, 200000), 12, [&] {
            std::string b = Bzipped(text.substr(0, 200000));
            b[b.size() / 2] ^= 0x20;
            return b;
        }()),
        {.Name = "dati/after.txt", .Data = "after the failures\n", .Method = 8},
        {.Name = "dup.txt", .Data = "first\n"},
        {.Name = "dup.txt", .Data = "second\n"},
        {.Name = "last.bin", .Data = text, .Method = 8, .Time = 0x7000, .Date = 0x5A30},
    };
    std::string bytes = BuildZip(zip);
    // One item of a method we do not decode, among the others.
    const std::size_t local = bytes.find("mp3.bin") - 30, central = bytes.rfind("mp3.bin") - 46;
    bytes[local + 8] = 94;
    bytes[central + 10] = 94;
    return bytes;
}

// What a run left behind: every entry below `root` with its kind, size,
// permissions, content and (files only) time.
std::string Snapshot(const fs::path& root)
{
    std::vector<std::string> lines;
    if (fs::exists(root))
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const fs::path name = fs::relative(entry.path(), root);
            const auto perms = static_cast<unsigned>(entry.status().permissions());
            if (entry.is_directory()) {
                lines.push_back(name.string() + "/ " + std::to_string(perms));
                continue;
            }
            const auto time = entry.last_write_time().time_since_epoch().count();
            lines.push_back(name.string() + " " + std::to_string(perms) + " " + std::to_string(time) + " " +
                            std::to_string(std::hash<std::string>()(ReadFile(entry.path()))));
        }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    return all;
}

// Testing and extracting on four threads prints, returns and leaves exactly
// what one thread does: the same lines in the same order, the same files.
TEST(VelocartaUnzip, ThreadsChangeNothingButTheTime)
{
    TestDir dir;
    dir.Write("mixed.zip", MixedZip());
    const std::string methods = VELOCARTA_METHODS_FIXTURES;
    const std::string data = VELOCARTA_TEST_DATA;
    // WinZip AES: 7-Zip's zips, and one whose middle item has damaged data
    // (its authentication code fails; the items around it are sound).
    std::string damaged = ReadWholeFile(methods + "/aes256_deflate.zip");
    const std::string middle = ReadZipItems(methods + "/aes256_deflate.zip").at(1).Data;
    const std::size_t at = damaged.find(middle);
    ASSERT_NE(at, std::string::npos);
    damaged[at + middle.size() / 2] ^= 0x04;
    dir.Write("aes-damaged.zip", damaged);
    const std::vector<std::string> archives = {
        dir / "mixed.zip", methods + "/bzip2_7z.zip", methods + "/ppmd_o6_16m.zip", methods + "/lzma_eos.zip",
        methods + "/wavpack.zip", data + "/legacy/imploded.zip", data + "/crypt/infozip.zip",
        methods + "/aes256_deflate.zip", methods + "/aes128_copy.zip", dir / "aes-damaged.zip",
    };
    struct Run {
        const char* Shows;
        std::vector<std::string> Before; // run first, on one thread
        std::vector<std::string> Args;
    };
    const Run runs[] = {
        {"test", {}, {"-t"}},
        {"test quietly, some items", {}, {"-tq", "ARCHIVE", "*.txt", "-x", "bad-data.txt"}},
        {"extract", {}, {"-d", "OUT"}},
        {"extract without folders", {}, {"-j", "-d", "OUT"}},
        {"replace every file", {"-d", "OUT"}, {"-o", "-d", "OUT"}},
        {"keep every file", {"-d", "OUT"}, {"-n", "-d", "OUT"}},
        {"no terminal to ask", {"-d", "OUT"}, {"-d", "OUT"}},
        // The wrong one for the AES zips.
        {"with a password", {}, {"-P", "segreto", "-d", "OUT"}},
        {"test with the AES password", {}, {"-P", "Velocarta-AES-prova", "-t"}},
        {"extract with the AES password", {}, {"-P", "Velocarta-AES-prova", "-d", "OUT"}},
        {"replace with the AES password", {"-d", "OUT"}, {"-o", "-P", "Velocarta-AES-prova", "-d", "OUT"}},
    };
    const std::string tool = VelocartaTool("velocarta-unzip");
    const fs::path out = dir.Path() / "out";
    auto command = [&](const std::vector<std::string>& args, const std::string& archive, int threads) {
        std::vector<std::string> argv = {tool, "--threads", std::to_string(threads)};
        bool placed = false;
        for (const auto& arg : args) {
            placed = placed || arg == "ARCHIVE";
            argv.push_back(arg == "OUT" ? out.string() : arg == "ARCHIVE" ? archive : arg);
        }
        if (!placed)
            argv.push_back(archive);
        return argv;
    };
    for (const auto& archive : archives)
        for (const Run& run : runs) {
            SCOPED_TRACE(archive + ": " + run.Shows);
            ToolResult results[2];
            std::string trees[2];
            for (int k = 0; k < 2; ++k) {
                fs::remove_all(out);
                if (!run.Before.empty())
                    RunTool(command(run.Before, archive, 1));
                // Every item to the pool, however small.
                results[k] = RunTool(command(run.Args, archive, k == 0 ? 1 : 4), {"VELOCARTA_UNZIP_POOL_MIN_SIZE=0"});
                trees[k] = Snapshot(out);
            }
            EXPECT_EQ(results[1].ExitCode, results[0].ExitCode);
            EXPECT_EQ(results[1].Out, results[0].Out);
            EXPECT_EQ(results[1].Err, results[0].Err);
            EXPECT_EQ(trees[1], trees[0]);
        }
}

// The mixed archive shows what the comparison rests on: failures in the
// middle, each reported where it stands, and the items after them written.
TEST(VelocartaUnzip, MixedArchiveFailsItemByItem)
{
    TestDir dir;
    dir.Write("mixed.zip", MixedZip());
    const ToolResult result =
        RunTool({VelocartaTool("velocarta-unzip"), "-o", "-d", dir / "out", dir / "mixed.zip"});
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(Lines(result.Err),
              (std::vector<std::string>{
                  "  skipped: mp3.bin: unsupported compression method 94 (MP3)",
                  "  error: bad-crc.txt: CRC error (stored 01020304, computed f1ae5344)",
                  "  error: bad-data.txt: Tesmarin inflate error, possibly a corrupted compressed stream. (Internal "
                  "cause: decoded a symbol not between 0 and 18 {ReadLitDistCodeLengths})",
                  "  error: bad-bzip2.txt: error -4",
              }));
    for (const char* name : {"dati/stored.bin", "dati/deflated.txt", "dati/bzip2.txt", "lzma.txt", "empty.txt",
                             "dati/after.txt", "dup.txt", "last.bin"})
        EXPECT_TRUE(fs::exists(dir.Path() / "out" / name)) << name;
    EXPECT_EQ(ReadFile(dir.Path() / "out" / "dup.txt"), "second\n");
}

} // namespace
