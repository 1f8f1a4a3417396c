/*
 * Tests archive type detection and the unzipper component against archives built in memory. Small
 * helpers produce tar blocks, gzip and bzip2 streams, a two-entry zip and a bare cabinet header.
 * The detection test writes each sample into a temporary folder under a chosen name, asks
 * DetectTypeByName for its type, and removes the file before the next case. Each content probe
 * must leave a stream's position where it found it. The unzipper tests open archives through
 * SetFileName or SetStream and extract them to a base directory or a stream. They also check which
 * exception a refused open raises and whether the archive that was open before stays open.
 */
#include "AbBrowse.h"
#include "AbExcept.h"
#include "AbTarTyp.h"
#include "AbUnzper.h"
#include "TestDir.h"
#include "ZipBuilder.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// One tar header block with a correct checksum (or a wrong one on request).
std::string TarHeader(const std::string& name, std::size_t size, char type = '0', bool goodChecksum = true)
{
    // A tar header is one 512-byte block, and every field left unwritten stays zero.
    std::string block(512, '\0');
    // The name field holds 100 bytes, so a longer name is cut, and a name of exactly 100 bytes has
    // no terminating zero.
    std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    // snprintf writes at most seven octal digits plus a zero into the 8-byte mode field.
    std::snprintf(block.data() + 100, 8, "%07o", 0644);
    // The size goes into the 12-byte size field as 11 octal digits plus a zero; %zo matches the
    // size_t argument.
    std::snprintf(block.data() + 124, 12, "%011zo", size);
    // The modification time is fixed, so the same input always gives the same block.
    std::snprintf(block.data() + 136, 12, "%011o", 1700000000);
    block[156] = type;
    // The ustar magic, its zero terminator and the version "00" are copied as 8 raw bytes, because
    // a string function would stop at the embedded zero.
    std::memcpy(block.data() + 257, "ustar\0" "00", 8);
    // While the sum is taken, the tar checksum counts its own field as eight spaces, so the field
    // is blanked before the loop.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    // Six octal digits and a zero are written, leaving the eighth byte a space; sum + 1 gives a
    // header whose stored checksum cannot match.
    std::snprintf(block.data() + 148, 8, "%06o", goodChecksum ? sum : sum + 1);
    return block;
}

std::string TarOf(const std::string& name, const std::string& data)
{
    std::string tar = TarHeader(name, data.size()) + data;
    // The data is padded to whole 512-byte blocks and two zero blocks are added as the end marker;
    // "hello" gives 517, then 1024, then 2048 bytes.
    tar.resize((tar.size() + 511) / 512 * 512 + 1024, '\0');
    return tar;
}

std::string Gzip(const std::string& data)
{
    // Level 6; in zlib's window-bits convention, 31 means a 32 KiB window with a gzip header and
    // trailer.
    return zipbuilder::Deflate(data, 6, 31);
}

std::string Bzip2(const std::string& data)
{
    // The buffer is the input plus 1% plus 700 bytes, room for the small growth bzip2 can add to
    // input it cannot shrink.
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    // Block size 9, no verbosity and work factor 0, which selects the library's default; on
    // return, size holds the compressed length.
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned int>(data.size()), 9, 0, 0);
    // The buffer is trimmed to the length the compressor reported.
    out.resize(size);
    return out;
}

std::string SmallZip()
{
    ZipLayout spec;
    // a.txt keeps the builder's default method; b.txt uses method 8, zip's deflate, so both
    // storage paths are exercised.
    spec.Entries = {{.Name = "a.txt", .Data = "alpha"}, {.Name = "b.txt", .Data = "beta", .Method = 8}};
    return BuildZip(spec);
}

std::string Cabinet()
{
    // Only a header: the second 32-bit field, 100, equals the length the string is padded to
    // below.
    std::string cab = "MSCF";
    zipbuilder::Put32(cab, 0);
    zipbuilder::Put32(cab, 100);
    zipbuilder::Put32(cab, 0);
    zipbuilder::Put32(cab, 44);
    zipbuilder::Put32(cab, 0);
    cab += "\x03\x01";
    zipbuilder::Put16(cab, 1);
    zipbuilder::Put16(cab, 1);
    zipbuilder::Put16(cab, 0);
    cab.resize(100, '\0');
    return cab;
}

TEST(TypeDetection, NamesAndContents)
{
    const std::string zip = SmallZip();
    const std::string text = std::string(2000, 'x');
    const std::string longText = "Lorem ipsum dolor sit amet, " + std::string(4000, 'e');
    // These four marker bytes followed by plain text are enough for the spanned-zip result
    // expected below.
    std::string spanned = "PK\x07\x08" + text;
    struct Case {
        const char* Name;
        std::string Content;
        TAbArchiveType Expected;
    };
    // The result depends on both the name and the content. A zip-style name is checked only as
    // zip, so "setup.zip" with an executable prefix stays atZip. Names such as "x" or "setup" fall
    // through to the content probes in turn.
    const Case cases[] = {
        {"Autovelox_Normali.zip", zip, atZip},
        {"data.bin", zip, atZip},
        {"x.ZIP", zip, atZip},
        {"x.jar", zip, atZip},
        {"x.zip", text, atUnknown},
        {"x.zip", TarOf("a.txt", "hello"), atUnknown}, // a zip name is only checked as zip
        {"x.zip", spanned, atSpannedZip},
        {"setup.exe", "MZ" + text + zip, atSelfExtZip},
        {"setup", "MZ" + text + zip, atSelfExtZip},
        {"setup.zip", "MZ" + text + zip, atZip},
        {"tool", "\x7F" "ELF" + text + zip, atSelfExtZip},
        {"x.tar", TarOf("a.txt", "hello"), atTar},
        {"x", TarOf("a.txt", "hello"), atTar},
        {"x.tgz", Gzip(text), atGzip},
        {"x.gz", Gzip(TarOf("a.txt", longText)), atGzippedTar},
        {"x", Gzip(TarOf("a.txt", longText)), atGzippedTar},
        {"x.bz2", Bzip2(longText), atBzip2},
        {"x.tbz", Bzip2(TarOf("a.txt", longText)), atBzippedTar},
        // Fewer than the 1,024 bytes of the tar sample inside: still bzip2.
        {"x", Bzip2("short"), atBzip2},
        {"x", Bzip2(std::string(1000, 'k')), atBzip2},
        {"x", Bzip2(""), atBzip2},
        {"x", Bzip2("short").substr(0, 20), atUnknown}, // cut off: a short read
        {"x", Gzip("short"), atGzip},
        {"x", Gzip(""), atGzip},
        {"junk+zip", std::string(300, 'j') + zip, atZip},
        {"x.cab", Cabinet(), atCab},
        {"x", Cabinet(), atCab},
        {"x.cab", text, atUnknown},
        {"readme", text, atUnknown},
        {"readme", longText, atUnknown},
        {"x", TarHeader("bad", 0, '0', false) + std::string(1024, '\0'), atUnknown},
        {"x", TarHeader("odd", 0, 'Q') + std::string(1024, '\0'), atTar},
    };
    TestDir dir;
    // Each sample is removed after its check, so the folder holds only one case at a time.
    for (const auto& c : cases) {
        dir.Write(c.Name, c.Content);
        EXPECT_EQ(DetectTypeByName(dir / c.Name), c.Expected) << c.Name;
        fs::remove(dir.Path() / c.Name);
    }
    // Empty or missing files keep the guess, unchecked.
    dir.Write("empty.tar", "");
    EXPECT_EQ(DetectTypeByName(dir / "empty.tar"), atTar);
    EXPECT_EQ(DetectTypeByName(dir / "missing.tgz"), atGzippedTar);
    // The second argument is returned for a missing file, even though the name ends in .zip.
    EXPECT_EQ(DetectTypeByName(dir / "missing.zip", atBzip2), atBzip2);
}

TEST(TypeDetection, ProbesRestoreThePosition)
{
    TMemoryStream stream;
    const std::string zip = SmallZip();
    stream.WriteBuffer(zip.data(), zip.size());
    // Each probe starts from position 5 and must put it back, so several probes can run one after
    // another on one stream.
    for (auto probe : {ProbeSelfExtractingZip, ProbeZip, ProbeTar, ProbeGzip, ProbeBzip2, ProbeCabinet}) {
        stream.SetPosition(5);
        probe(stream);
        EXPECT_EQ(stream.Position(), 5);
    }
    // Content detection then runs from the start of the stream.
    stream.SetPosition(0);
    EXPECT_EQ(DetectTypeByContent(stream), atZip);
}

TEST(TarProbe, OctalFields)
{
    struct Case {
        const char* Text;
        std::int64_t Value;
    };
    // Leading spaces are skipped and parsing stops at the first non-octal byte, so "17x7" gives
    // 017; empty text or a high byte gives 0.
    const Case cases[] = {{"0000644\0", 0644}, {"   755 ", 0755}, {"        ", 0}, {"", 0}, {"17x7", 017}, {"\x80\0\0\0", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseOctal(std::string_view(c.Text, std::strlen(c.Text))), c.Value) << c.Text;
    // RoundToTarBlock rounds up to the next multiple of 512, and zero stays zero.
    EXPECT_EQ(RoundToTarBlock(0), 0);
    EXPECT_EQ(RoundToTarBlock(1), 512);
    EXPECT_EQ(RoundToTarBlock(512), 512);
}

// --- The unzipper component -----------------------------------------------------------------

TEST(UnZipper, OpensExtractsAndCloses)
{
    TestDir dir;
    dir.Write("a.zip", SmallZip());
    fs::create_directories(dir.Path() / "out");
    TAbUnZipper unzipper;
    // These are the defaults before any archive is opened; the status is asInvalid until then.
    EXPECT_EQ(unzipper.ExtractOptions(), TAbExtractOptions{eoCreateDirs});
    EXPECT_EQ(unzipper.PasswordRetries(), 3);
    EXPECT_EQ(unzipper.Version(), "5.0");
    EXPECT_EQ(unzipper.Status(), asInvalid);
    int changes = 0;
    // The handler counts OnChange events and checks that the sender is the component itself.
    unzipper.SetOnChange([&](TObject* sender) {
        EXPECT_EQ(sender, &unzipper);
        ++changes;
    });
    // The trailing slash given here is gone when BaseDirectory is read back below.
    unzipper.SetBaseDirectory(dir / "out/");
    unzipper.SetFileName(dir / "a.zip");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(unzipper.Count(), 2);
    EXPECT_EQ(unzipper.ArchiveType(), atZip);
    EXPECT_EQ(unzipper.BaseDirectory(), dir / "out");
    // "*.*" matches names with and without a dot, so both entries are extracted.
    unzipper.ExtractFiles("*.*");
    EXPECT_EQ(dir.Read("out/a.txt"), "alpha");
    EXPECT_EQ(dir.Read("out/b.txt"), "beta");

    // An empty name closes the archive and raises one more change event; later extraction or item
    // access throws EAbNoArchive.
    unzipper.SetFileName("");
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(unzipper.Count(), 0);
    EXPECT_THROW(unzipper.ExtractFiles("*.*"), EAbNoArchive);
    EXPECT_THROW(unzipper.Items(0), EAbNoArchive);
}

TEST(UnZipper, RefusalsKeepOrDropTheOpenArchive)
{
    TestDir dir;
    dir.Write("a.zip", SmallZip());
    dir.Write("empty.zip", "");
    dir.Write("text.zip", std::string(3000, 'x'));
    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir.String());
    unzipper.SetFileName(dir / "a.zip");

    struct Case {
        const char* Name;
        const char* Text;
        bool StaysOpen;
    };
    // Each row gives the message of the refused open and whether a.zip, opened before, is still
    // open afterwards. A missing or empty file is refused before the old archive is dropped, but
    // content of an unknown type drops it.
    const Case cases[] = {
        {"missing.zip", "File not found", true},
        {"empty.zip", "Invalid Stream", true},
        {"text.zip", "Unhandled Archive Type", false},
    };
    for (const auto& c : cases) {
        try {
            unzipper.SetFileName(dir / c.Name);
            ADD_FAILURE() << c.Name;
        } catch (const EAbException& e) {
            EXPECT_EQ(e.Message(), c.Text);
        }
        EXPECT_EQ(unzipper.Count() == 2, c.StaysOpen) << c.Name;
        // a.zip is reopened so every row starts from the same open archive.
        unzipper.SetFileName(dir / "a.zip");
    }
}

TEST(UnZipper, BaseFolderGoneBeforeOpening)
{
    TestDir dir;
    dir.Write("a.zip", SmallZip());
    fs::create_directories(dir.Path() / "gone");
    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir / "gone");
    // The folder exists when it is set and is removed only afterwards, so the check runs again
    // when the archive is opened.
    fs::remove(dir.Path() / "gone");
    try {
        unzipper.SetFileName(dir / "a.zip");
        ADD_FAILURE();
    } catch (const EAbNoSuchDirectory& e) {
        EXPECT_EQ(e.Message(), "Directory does not exist");
    }
    // With the archive open, a missing folder is refused at once.
    unzipper.SetBaseDirectory(dir.String());
    unzipper.SetFileName(dir / "a.zip");
    // While an archive is open, the check runs at once, and the refused value is not stored.
    EXPECT_THROW(unzipper.SetBaseDirectory(dir / "nowhere"), EAbNoSuchDirectory);
    EXPECT_EQ(unzipper.BaseDirectory(), dir.String());
}

TEST(UnZipper, SameNameInTwoFoldersEndsAsTheLaterItem)
{
    ZipLayout spec;
    // The first two names differ only in their folder and separator, and the third is a bare
    // folder entry. The expectations show that folders are dropped on extraction, so both files
    // land on one a.txt.
    spec.Entries = {{.Name = "dir\\a.txt", .Data = "first"}, {.Name = "other/a.txt", .Data = "second"}, {.Name = "dir/"}};
    TestDir dir;
    dir.Write("a.zip", BuildZip(spec));
    // An existing file of the same name is overwritten without any failure being reported.
    dir.Write("a.txt", "existing");
    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir.String());
    unzipper.SetFileName(dir / "a.zip");
    int failures = 0;
    unzipper.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int) { ++failures; });
    unzipper.ExtractFiles("*.*");
    EXPECT_EQ(dir.Read("a.txt"), "second");
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(fs::exists(dir.Path() / "dir"));
}

TEST(UnZipper, DamagedItemIsSkippedAndReported)
{
    ZipLayout spec;
    // Item 2 uses method 7, which extraction reports as a failure, while the items before and
    // after it are still written.
    spec.Entries = {{.Name = "1.txt", .Data = "one"}, {.Name = "2.txt", .Data = "two", .Method = 7}, {.Name = "3.txt", .Data = "three"}};
    TestDir dir;
    dir.Write("a.zip", BuildZip(spec));
    TAbUnZipper unzipper;
    unzipper.SetBaseDirectory(dir.String());
    unzipper.SetFileName(dir / "a.zip");
    std::vector<std::pair<TAbErrorClass, int>> failures;
    unzipper.SetOnProcessItemFailure([&](TObject* sender, TAbArchiveItem* item, TAbProcessType type, TAbErrorClass c, int code) {
        EXPECT_EQ(sender, &unzipper);
        EXPECT_EQ(item->FileName(), "2.txt");
        EXPECT_EQ(type, ptExtract);
        failures.emplace_back(c, code);
    });
    unzipper.ExtractFiles("*.*");
    EXPECT_EQ(dir.Read("1.txt"), "one");
    EXPECT_EQ(dir.Read("3.txt"), "three");
    // The failed item leaves no partial file behind.
    EXPECT_FALSE(fs::exists(dir.Path() / "2.txt"));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], std::make_pair(ecTesmarin, 2));
}

TEST(UnZipper, StreamsAndForcedTypes)
{
    TMemoryStream stream;
    const std::string zip = SmallZip();
    stream.WriteBuffer(zip.data(), zip.size());
    TAbUnZipper unzipper;
    // A stream opens the archive directly, and FileName stays empty.
    unzipper.SetStream(&stream);
    EXPECT_EQ(unzipper.Count(), 2);
    EXPECT_EQ(unzipper.FileName(), "");
    TMemoryStream out;
    unzipper.ExtractToStream("b.txt", out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), 4), "beta");
    // A null stream closes the archive, as an empty file name does.
    unzipper.SetStream(nullptr);
    EXPECT_EQ(unzipper.Count(), 0);

    TMemoryStream text;
    text.WriteBuffer("plain text, not an archive", 26);
    // Without forcing, content that no probe recognises is refused as an unhandled type.
    EXPECT_THROW(unzipper.SetStream(&text), EAbUnhandledType);
    unzipper.SetForceType(true);
    unzipper.SetArchiveType(atZip);
    // With zip forced, detection is skipped and the zip reader itself rejects the text.
    EXPECT_THROW(unzipper.SetStream(&text), EAbZipInvalid);
}

} // namespace
