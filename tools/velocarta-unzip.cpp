// velocarta-unzip: lists, tests and extracts archives with Velocarta's own
// archive layer, following Info-ZIP unzip's conventions where the two overlap.
#include "AbBzip2.h"
#include "AbBzip2Typ.h"
#include "AbExcept.h"
#include "AbGzTyp.h"
#include "AbTarTyp.h"
#include "AbUnzPool.h"
#include "AbUnzPrc.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "AbXzZstdTyp.h"
#include "AbZipTyp.h"
#include "Console.h"
#include "SysFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#ifndef VELOCARTA_VERSION
#define VELOCARTA_VERSION "0"
#endif

namespace {

// Printed whole by -h or --help, and only then; main scans for those two arguments before any
// other parsing, so the help shows even when the rest of the command line is wrong.
const char kUsage[] =
    "usage: velocarta-unzip [options] ARCHIVE [MASK ...] [-x MASK ...]\n"
    "\n"
    "Lists, tests and extracts zip archives (also self-extracting and split\n"
    "sets; items stored, deflated, bzip2, LZMA, xz, Zstandard, PPMd, WavPack\n"
    "or legacy-compressed, with traditional or WinZip AES encryption), tar\n"
    "archives, gzip, bzip2, xz and Zstandard files, and tar archives inside\n"
    "them (.tgz, .tbz, .txz, .tzst, .tar.*). Without -l, -v, -t or -p every\n"
    "item matching a MASK (default: all) is extracted below the current\n"
    "folder, or below DIR with -d, with its stored folders, as Info-ZIP unzip\n"
    "does.\n"
    "\n"
    "  -l               list the items: size, date, time, name\n"
    "  -v               list verbosely: size, method, packed size, ratio, date,\n"
    "                   time, CRC-32, name (without ARCHIVE: show the version)\n"
    "  -t               test the items: decode each and check its CRC-32\n"
    "  -p               extract to standard output, nothing else written there\n"
    "  -d DIR           extract into DIR (created when missing)\n"
    "  -x MASK ...      leave out items matching these masks\n"
    "  -j               junk the stored folders: every file lands directly in DIR\n"
    "  --restore-paths  keep the stored folders (the default)\n"
    "  -o               overwrite existing files without asking\n"
    "  -n               never overwrite existing files\n"
    "  -P PASSWORD      password for encrypted items (otherwise asked for on the\n"
    "                   terminal, without echo)\n"
    "  --tar            show the entries of a compressed tar archive (gzip,\n"
    "                   bzip2, xz, Zstandard; the default)\n"
    "  --no-tar         treat a compressed tar archive as one item, the .tar\n"
    "                   file itself\n"
    "  --allow-overlap  unpack zip items whose data overlap (refused by default:\n"
    "                   the layout of zip bombs)\n"
    "  --max-ratio N    stop an item once it has produced over 100 MiB and more\n"
    "                   than N times its compressed bytes (default 1000)\n"
    "  --no-ratio-limit no such limit\n"
    "  --threads N      decode on N threads (default: one per core); 1 does\n"
    "                   everything in turn\n"
    "  -q               quiet: no per-item lines, no progress bar\n"
    "  -h, --help       show this text\n"
    "  --version        show the version\n"
    "\n"
    "Single-letter options may be combined (-tq, -oqd DIR).\n"
    "Masks use * and ? and match the stored name; a mask without a folder part\n"
    "matches in every folder. Quote them so the shell leaves them alone.\n"
    "\n"
    "An existing file is replaced only after a question on the terminal:\n"
    "[y]es, [n]o, [A]ll, [N]one or [r]ename (a new name in the same folder).\n"
    "Without a terminal on standard input, and without -o or -n, no file is\n"
    "replaced and a warning says how many were kept.\n"
    "\n"
    "Items are never written outside the target folder: a stored name with\n"
    "\"..\" or a drive, or a path through a symbolic link, is skipped with a\n"
    "warning. Tar entries that are links or devices are written as ordinary\n"
    "files of the entry's size (links as empty files): a link target is never\n"
    "followed or created. A gzip, bzip2, xz or Zstandard file without a stored\n"
    "name extracts under its own name without .gz, .bz2, .xz or .zst (.tgz,\n"
    ".tbz, .txz and .tzst give .tar).\n"
    "Read, write and execute permissions come from tar entries and from zip\n"
    "items made on Unix; set-user-ID, set-group-ID and sticky bits never do.\n"
    "\n"
    "Exit status, as Info-ZIP unzip's:\n"
    "   0  all went well\n"
    "   1  warnings: some items were skipped (unsafe name, existing file kept)\n"
    "   2  the archive is damaged, or items failed (CRC error, bad data)\n"
    "   9  the archive is missing or is not an archive\n"
    "  10  the command line is wrong\n"
    "  11  a MASK matched no item\n"
    "  50  the disk is full\n"
    "  80  interrupted (Ctrl-C); the partly written file is removed\n"
    "  81  an unsupported compression method or encryption\n"
    "  82  a wrong or missing password\n";

// Worsen ranks these by seriousness, not by number, so the run's final status is the most serious
// one seen and not the largest value.
enum ExitStatus {
    kOk = 0,
    kWarning = 1,
    kDamaged = 2,
    kNoArchive = 9,
    kUsageError = 10,
    kNoMatch = 11,
    kDiskFull = 50,
    kInterrupted = 80,
    kUnsupported = 81,
    kBadPassword = 82,
};

// Pipe is the -p mode: every chosen item is decoded to standard output through one shared stream.
enum class Mode { Extract, List, Verbose, Test, Pipe };
enum class Overwrite { Ask, Always, Never };

// Filled by ParseArguments from the option table; Session keeps its own copy and changes Replace
// during a run when the person at the terminal answers [A]ll or [N]one.
struct Options {
    Mode Command = Mode::Extract;
    Overwrite Replace = Overwrite::Ask;
    std::string Archive;
    std::vector<std::string> Masks;
    std::vector<std::string> Exclusions;
    std::string Directory;
    std::string Password;
    bool HavePassword = false;
    bool RestorePaths = true;
    bool Quiet = false;
    bool TarAutoHandle = true;
    bool ShowVersion = false;
    bool AllowOverlap = false;
    // Starts at the archive layer's own default ratio; --no-ratio-limit stores 0 and --max-ratio a
    // positive count, and Session::Open copies the value into the unzipper's extract limits.
    std::int64_t MaxRatio = TAbExtractLimits{}.MaxRatio; // 0: no limit
    int Threads = 0;                                       // 0: one per core
};

// --- Command line ----------------------------------------------------------------------

struct UsageError {
    std::string Text;
};

// One row per option; Short is 0 for long-only options. An option with a
// value takes the next argument (or, bundled, the rest of the arguments).
struct OptionSpec {
    char Short;
    const char* Long;
    bool TakesValue;
    // Receives the options being built and the option's value, or an empty string for an option
    // without one; it may throw UsageError to reject the value.
    std::function<void(Options&, const std::string& value)> Apply;
};

// Built once, on the first call, and shared by FindShort and FindLong. Options are applied in the
// order given, so a later one overrides an earlier one: "-l -t" tests, and "-o -n" never
// overwrites.
const std::vector<OptionSpec>& OptionTable()
{
    static const std::vector<OptionSpec> table = {
        {'l', nullptr, false, [](Options& o, const std::string&) { o.Command = Mode::List; }},
        {'v', nullptr, false, [](Options& o, const std::string&) { o.Command = Mode::Verbose; }},
        {'t', nullptr, false, [](Options& o, const std::string&) { o.Command = Mode::Test; }},
        {'p', nullptr, false, [](Options& o, const std::string&) { o.Command = Mode::Pipe; }},
        {'o', nullptr, false, [](Options& o, const std::string&) { o.Replace = Overwrite::Always; }},
        {'n', nullptr, false, [](Options& o, const std::string&) { o.Replace = Overwrite::Never; }},
        {'q', nullptr, false, [](Options& o, const std::string&) { o.Quiet = true; }},
        {'j', nullptr, false, [](Options& o, const std::string&) { o.RestorePaths = false; }},
        {0, "--restore-paths", false, [](Options& o, const std::string&) { o.RestorePaths = true; }},
        {0, "--tar", false, [](Options& o, const std::string&) { o.TarAutoHandle = true; }},
        {0, "--no-tar", false, [](Options& o, const std::string&) { o.TarAutoHandle = false; }},
        {0, "--version", false, [](Options& o, const std::string&) { o.ShowVersion = true; }},
        {0, "--allow-overlap", false, [](Options& o, const std::string&) { o.AllowOverlap = true; }},
        {0, "--no-ratio-limit", false, [](Options& o, const std::string&) { o.MaxRatio = 0; }},
        {0, "--max-ratio", true,
         [](Options& o, const std::string& v) {
             // Up to 15 decimal digits always fits in a 64-bit integer, so std::stoll cannot throw
             // out_of_range here; digits only also rules out signs and blanks, and "0" or "000" is
             // refused as zero.
             if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos ||
                 std::stoll(v) == 0)
                 throw UsageError{"--max-ratio takes a whole number above 0, not '" + v + "'"};
             o.MaxRatio = std::stoll(v);
         }},
        {0, "--threads", true,
         [](Options& o, const std::string& v) {
             // Three digits cap the count at 999, well inside int; "0", "00" and anything with a
             // sign or letter are refused.
             if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos ||
                 std::stoi(v) == 0)
                 throw UsageError{"--threads takes a whole number from 1 to 999, not '" + v + "'"};
             o.Threads = std::stoi(v);
         }},
        {'d', nullptr, true, [](Options& o, const std::string& v) { o.Directory = v; }},
        {'P', nullptr, true,
         [](Options& o, const std::string& v) {
             o.Password = v;
             o.HavePassword = true;
         }},
    };
    return table;
}

// Linear search of the option table; long-only rows carry 0 in Short, and '\0' never occurs inside
// an argument string, so they never match here.
const OptionSpec* FindShort(char c)
{
    for (const auto& spec : OptionTable())
        if (spec.Short == c)
            return &spec;
    return nullptr;
}

// Compares the whole argument including its leading "--"; long-only rows are matched by their full
// spelled name, and rows whose Long is null are skipped.
const OptionSpec* FindLong(const std::string& name)
{
    for (const auto& spec : OptionTable())
        if (spec.Long && name == spec.Long)
            return &spec;
    return nullptr;
}

// Throws UsageError naming the argument at fault. "-h" and "--help" are
// answered by the caller before this runs.
Options ParseArguments(const std::vector<std::string>& args)
{
    // The first argument that is not an option becomes the archive; later ones are masks, or
    // exclusions once a "-x" has been seen, wherever that archive argument falls.
    Options options;
    bool exclusions = false;
    bool exclusionSeen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Consumes the following argument as the value by advancing the loop index, so the outer
        // loop will not treat that value as an option, mask or archive.
        auto valueFor = [&](const std::string& name) {
            if (i + 1 >= args.size())
                throw UsageError{"option " + name + " needs a value"};
            return args[++i];
        };
        // The size check keeps a lone "--" out of this branch; it then falls into the
        // bundled-letter branch and is refused there as an unknown option "--".
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const OptionSpec* spec = FindLong(arg);
            if (!spec)
                throw UsageError{"unknown option " + arg};
            spec->Apply(options, spec->TakesValue ? valueFor(arg) : std::string());
        } else if (arg == "-x") {
            // From here on every plain argument is an exclusion; there is no way back to masks,
            // and a second "-x" changes nothing.
            exclusions = exclusionSeen = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Bundled letters: only the last may take a value.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                // Each letter of a bundle is looked up and applied in turn, so "-oqd DIR" sets
                // overwrite, quiet, then takes DIR for -d.
                const OptionSpec* spec = FindShort(arg[k]);
                const std::string name = std::string("-") + arg[k];
                if (!spec)
                    throw UsageError{"unknown option " + name + (arg.size() > 2 ? " in " + arg : std::string())};
                // A value-taking letter must be the bundle's last so its value can come from the
                // next argument: "-do" is refused, while "-od DIR" is accepted.
                if (spec->TakesValue && k + 1 != arg.size())
                    throw UsageError{"option " + name + " takes a value and must end " + arg};
                spec->Apply(options, spec->TakesValue ? valueFor(name) : std::string());
            }
        } else if (options.Archive.empty()) {
            // A lone "-" is one character long, fails the option test above and is taken as a name
            // here.
            options.Archive = arg;
        } else {
            (exclusions ? options.Exclusions : options.Masks).push_back(arg);
        }
    }
    // Refuses a trailing "-x" with nothing after it, which would otherwise exclude nothing without
    // saying so.
    if (exclusionSeen && options.Exclusions.empty())
        throw UsageError{"option -x needs at least one mask"};
    // -v alone is the version request, as with Info-ZIP unzip; every other mode without an archive
    // is a usage error.
    if (options.Archive.empty() && !options.ShowVersion && options.Command != Mode::Verbose)
        throw UsageError{"no archive given"};
    // Reached with no archive only through --version or a bare -v, so main prints the version and
    // opens nothing.
    if (options.Archive.empty())
        options.ShowVersion = true;
    return options;
}

// --- What the items are ----------------------------------------------------------------

struct ZipMethodName {
    unsigned Number;
    const char* Column; // in the verbose listing, at most 7 characters
    const char* Name;   // in messages
};

// The names Info-ZIP and APPNOTE give the methods.
const ZipMethodName kZipMethods[] = {
    {0, "Stored", "stored"},     {1, "Shrunk", "shrink"},    {2, "Reduce1", "reduce"}, {3, "Reduce2", "reduce"},
    {4, "Reduce3", "reduce"},    {5, "Reduce4", "reduce"},   {6, "Implode", "implode"}, {8, "Defl", "deflate"},
    {9, "Def64", "deflate64"},   {10, "PKImp", "PKWARE DCL implode"}, {12, "BZip2", "bzip2"},
    {14, "LZMA", "LZMA"},        {18, "Terse", "IBM TERSE"}, {19, "LZ77", "IBM LZ77"},
    {93, "Zstd", "zstd"},        {94, "MP3", "MP3"},         {95, "XZ", "xz"},
    {96, "JPEG", "JPEG"},        {97, "WavPack", "WavPack"}, {98, "PPMd", "PPMd"},
    {99, "AES", "AES"},
};

// Linear lookup by method number in kZipMethods; numbers absent from the table, such as 7, give
// null and the callers fall back to bare numbers.
const ZipMethodName* FindZipMethod(unsigned number)
{
    for (const auto& method : kZipMethods)
        if (method.Number == number)
            return &method;
    return nullptr;
}

// Chooses the verbose listing's method column by item kind: single-file compressed formats name
// their own codec, items of any other non-zip kind (tar entries) show "Stored", and zip items are
// looked up by method number.
std::string MethodColumn(const TAbArchiveItem* item)
{
    if (dynamic_cast<const TAbGzipItem*>(item))
        return "Defl";
    if (dynamic_cast<const TAbBzip2Item*>(item))
        return "BZip2";
    if (dynamic_cast<const TAbXzItem*>(item))
        return "XZ";
    if (dynamic_cast<const TAbZstdItem*>(item))
        return "Zstd";
    const auto* zip = dynamic_cast<const TAbZipItem*>(item);
    if (!zip)
        return "Stored";
    const unsigned method = zip->CompressionMethod();
    if (method == zmDeflated) {
        // Indexed by the zip item's deflation option; index 0 and anything outside 0 to 4 both
        // show "Defl:N".
        static const char* const kLevels[] = {"Defl:N", "Defl:N", "Defl:X", "Defl:F", "Defl:S"};
        const int option = static_cast<int>(zip->DeflationOption());
        return kLevels[option >= 0 && option < 5 ? option : 0];
    }
    if (const ZipMethodName* known = FindZipMethod(method))
        return known->Column;
    // Room for "Unk:" plus the ten digits of the largest unsigned 32-bit value and the terminator:
    // method 7 gives "Unk:007".
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "Unk:%03u", method);
    return buffer;
}

// Used in the unsupported-method message: method 98 gives "98 (PPMd)", an unlisted method 7 just
// "7", and any non-zip item "unknown".
std::string MethodDescription(const TAbArchiveItem* item)
{
    const auto* zip = dynamic_cast<const TAbZipItem*>(item);
    if (!zip)
        return "unknown";
    const unsigned method = zip->CompressionMethod();
    const ZipMethodName* known = FindZipMethod(method);
    return std::to_string(method) + (known ? std::string(" (") + known->Name + ")" : std::string());
}

// Only the name side is lowered, so every suffix passed in must already be lower case; "Data.TGZ"
// ends with ".tgz". A name no longer than the suffix never matches, so a file called just ".gz"
// keeps its name and gets ".out" appended.
bool HasSuffix(const std::string& name, const std::string& suffix)
{
    if (name.size() <= suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) != suffix[i])
            return false;
    return true;
}

struct SuffixRule {
    const char* Suffix;
    const char* Replacement;
};
// Rules are tried in order and the first that fits wins; an entry whose replacement is ".tar"
// turns a tar shorthand suffix into a plain .tar name.
const SuffixRule kGzipSuffixes[] = {{".tgz", ".tar"}, {".taz", ".tar"}, {".gz", ""}, {"-gz", ""}, {".z", ""}};
const SuffixRule kBzip2Suffixes[] = {{".tbz2", ".tar"}, {".tbz", ".tar"}, {".bz2", ""}, {".bz", ""}};
const SuffixRule kXzSuffixes[] = {{".txz", ".tar"}, {".xz", ""}};
const SuffixRule kZstdSuffixes[] = {{".tzst", ".tar"}, {".zst", ""}};

// gunzip's, bunzip2's, unxz's and unzstd's rule for a member without a
// stored name: the archive's own name without its suffix; .out when there
// is none to drop.
std::string NameWithoutSuffix(const std::string& archive, std::span<const SuffixRule> rules)
{
    // Only the last path component is kept, cut at either slash, so "dir/logs.tgz" yields
    // "logs.tar" in the current target folder, "notes.gz" yields "notes", and "plain" yields
    // "plain.out".
    const std::size_t cut = archive.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? archive : archive.substr(cut + 1);
    for (const SuffixRule& rule : rules)
        if (HasSuffix(name, rule.Suffix))
            return name.substr(0, name.size() - std::strlen(rule.Suffix)) + rule.Replacement;
    return name + ".out";
}

// The output name of a compressed file that stores none, else empty.
std::string DerivedName(const TAbArchiveItem* item, const std::string& archive)
{
    // A gzip member that stores its own name keeps it, so only a nameless one gets a derived name;
    // bzip2, xz and Zstandard items get one whenever they are reached.
    if (const auto* gzip = dynamic_cast<const TAbGzipItem*>(item); gzip && !gzip->HasFileName())
        return NameWithoutSuffix(archive, kGzipSuffixes);
    if (dynamic_cast<const TAbBzip2Item*>(item))
        return NameWithoutSuffix(archive, kBzip2Suffixes);
    if (dynamic_cast<const TAbXzItem*>(item))
        return NameWithoutSuffix(archive, kXzSuffixes);
    if (dynamic_cast<const TAbZstdItem*>(item))
        return NameWithoutSuffix(archive, kZstdSuffixes);
    return {};
}

// Unix permission bits an item carries, 0 when it carries none.
unsigned PermissionBits(const TAbArchiveItem* item)
{
    // Host OS 3 is Unix in the zip format, whose mode sits in the high 16 bits of the external
    // attributes: 0x81A40000 shifts to 0x81A4, mode 0100644, and the mask leaves 0644, dropping
    // type, set-ID and sticky bits.
    if (const auto* zip = dynamic_cast<const TAbZipItem*>(item))
        return zip->HostOS() == 3 ? (zip->ExternalFileAttributes() >> 16) & 0777 : 0;
    if (dynamic_cast<const TAbTarItem*>(item))
        return item->ExternalFileAttributes() & 0777;
    return 0;
}

bool HasCrc(const TAbArchiveItem* item)
{
    // Only zip and gzip items show a CRC in the verbose listing; every other kind gets the dash
    // placeholder there.
    return dynamic_cast<const TAbZipItem*>(item) || dynamic_cast<const TAbGzipItem*>(item);
}

// "YYYY-MM-DD" and "HH:MM", or blanks for a stamp that is zero or no real time.
void FormatStamp(const TAbArchiveItem* item, char (&date)[16], char (&time)[8])
{
    // Decodes the DOS-style packed fields: the time holds hours in bits 11 to 15 and minutes in
    // bits 5 to 10, so 29632 (14 << 11 | 30 << 5) becomes "14:30"; the date holds years since 1980
    // above bit 9, month in bits 5 to 8 and day in bits 0 to 4.
    const unsigned d = item->LastModFileDate(), t = item->LastModFileTime();
    const unsigned month = (d >> 5) & 15, day = d & 31, hour = t >> 11, minute = (t >> 5) & 63;
    // Any out-of-range field blanks both columns at full width, so the listing stays aligned
    // instead of printing an impossible stamp.
    if (d == 0 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) {
        std::snprintf(date, sizeof date, "%10s", "");
        std::snprintf(time, sizeof time, "%5s", "");
        return;
    }
    std::snprintf(date, sizeof date, "%04u-%02u-%02u", (d >> 9) + 1980, month, day);
    std::snprintf(time, sizeof time, "%02u:%02u", hour, minute);
}

// Percentage saved, rounded as unzip shows it (negative when the data grew).
int Ratio(std::int64_t size, std::int64_t packed)
{
    if (size <= 0)
        return 0;
    // Computed in thousandths so that halves round away from zero: size 1000, packed 250 gives
    // 750, then (750 + 5) / 10 = 75; packed 1006 gives -6, then (-6 - 5) / 10 = -1, since integer
    // division truncates.
    const std::int64_t permille = (size - packed) * 1000 / size;
    return static_cast<int>((permille + (permille >= 0 ? 5 : -5)) / 10);
}

// Decimal units: 1,500,000 bytes shows "1.5 MB" and 2,000,000,000 shows "2.0 GB".
std::string Megabytes(double bytes)
{
    char text[32];
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

// --- Progress ---------------------------------------------------------------------------

// One line on standard error: bytes done of the whole run and of the item;
// rate and time left once the run has gone on for a while.
class ProgressBar {
public:
    // The start time is taken at construction, so the rate and time-left figures measure from the
    // creation of the Session, including the archive's opening.
    explicit ProgressBar(bool enabled) : FEnabled(enabled), FStart(std::chrono::steady_clock::now()) {}
    ~ProgressBar() { Clear(); }
    bool Enabled() const { return FEnabled; }
    // The floor of 1 keeps the percentage division in Show from dividing by zero when every chosen
    // item is empty.
    void SetTotal(std::int64_t total) { FTotal = std::max<std::int64_t>(total, 1); }
    void Show(std::int64_t done, int itemPercent, bool force = false)
    {
        if (!FEnabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Redraws at most every 100 ms unless forced; FLast starts at the clock's epoch, so the
        // first call always draws.
        if (!force && now - FLast < std::chrono::milliseconds(100))
            return;
        FLast = now;
        // Done is clamped to the total, so the bar never passes 100% even if items produce more
        // than their stored sizes; 50% fills 15 of the 30 cells.
        const int percent = static_cast<int>(std::min<std::int64_t>(done, FTotal) * 100 / FTotal);
        std::string line(30, ' ');
        std::fill_n(line.begin(), percent * 30 / 100, '#');
        char text[160];
        int n = std::snprintf(text, sizeof text, "\r[%s] %3d%% %s of %s (item %3d%%)", line.c_str(), percent,
                              Megabytes(static_cast<double>(done)).c_str(),
                              Megabytes(static_cast<double>(FTotal)).c_str(), itemPercent);
        const double seconds = std::chrono::duration<double>(now - FStart).count();
        // Rate and time left appear only after two seconds with some progress, when the rate is
        // worth showing: 60 MB left at 2 MB/s prints "0:30 left".
        if (seconds >= 2 && done > 0) {
            const double rate = static_cast<double>(done) / seconds;
            const long left = static_cast<long>(static_cast<double>(FTotal - std::min(done, FTotal)) / rate);
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "  %s/s, %ld:%02ld left",
                               Megabytes(rate).c_str(), left / 60, left % 60);
        }
        // Padding to the widest line drawn so far overwrites any leftover characters of a longer
        // earlier line after the carriage return.
        const int width = std::max(n, FWidth);
        std::fprintf(stderr, "%-*s", width, text);
        std::fflush(stderr);
        FWidth = width;
        FShown = true;
    }
    void Clear()
    {
        if (FShown) {
            // Blanks the whole drawn width and returns to column 0, so the next message on
            // standard error starts on a clean line.
            std::fprintf(stderr, "\r%*s\r", FWidth, "");
            std::fflush(stderr);
            FShown = false;
        }
    }

private:
    bool FEnabled;
    bool FShown = false;
    int FWidth = 0;
    std::int64_t FTotal = 1;
    std::chrono::steady_clock::time_point FStart;
    std::chrono::steady_clock::time_point FLast{};
};

// A stream that only counts the CRC-32 of what it is given.
class TCrcStream : public TStream {
public:
    // Accepts data only: reads give nothing, and a seek just reports the byte count so far,
    // whatever is asked.
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* Buffer, std::size_t Count) override
    {
        // The register starts at all ones and is inverted when read, the usual CRC-32 convention,
        // so the result can be compared with an item's stored CRC.
        Crc32Update(FCrc, Buffer, static_cast<std::int64_t>(Count));
        FSize += static_cast<std::int64_t>(Count);
        return Count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return FSize; }
    std::uint32_t CRC32() const { return ~FCrc; }

private:
    std::uint32_t FCrc = 0xFFFFFFFF;
    std::int64_t FSize = 0;
};

// --- The run ----------------------------------------------------------------------------

// Why one item was not written, and the exit status that calls for.
struct Failure {
    // One of the ExitStatus values; Fail prints "error" for damaged and disk-full statuses and
    // "skipped" for the rest.
    int Status;
    std::string Text;
};

// Owns one run over one archive: Run opens it, then either lists or processes the selected items,
// and gathers a single exit status along the way. Failures raised inside the archive's callbacks
// are queued in FPending while an item is worked on and turned into messages only after that item,
// so each failure is reported once and in item order.
class Session {
public:
    // The progress bar is only for extraction and testing, never when quiet, and only when
    // standard error is a terminal, so redirected logs get no carriage-return lines.
    explicit Session(const Options& options)
        : FOptions(options),
          FBar(!options.Quiet && (options.Command == Mode::Extract || options.Command == Mode::Test) &&
               IsTerminal(csError))
    {
    }

    int Run()
    {
        // Open has already printed its own message when it fails, so its status is returned as it
        // stands.
        if (const int status = Open(); status != kOk)
            return status;
        if (FOptions.Command == Mode::List || FOptions.Command == Mode::Verbose)
            List(FOptions.Command == Mode::Verbose);
        else
            Process();
        FBar.Clear();
        ReportUnmatchedMasks();
        // Counted by ConfirmOverwrite when there was no terminal to ask; one summary here rather
        // than a question per file.
        if (FKeptUnasked > 0) {
            std::cerr << "warning: " << FKeptUnasked << " existing file" << (FKeptUnasked == 1 ? " was" : "s were")
                      << " kept: no terminal to ask (use -o to overwrite, -n to keep)\n";
            Worsen(kWarning);
        }
        if (FOptions.Command == Mode::Test && !FOptions.Quiet) {
            // kNoMatch alone still counts as clean: a mask that matched nothing does not mean
            // damaged data.
            if (FStatus == kOk || FStatus == kNoMatch)
                std::cout << "No errors detected in compressed data of " << FOptions.Archive << ".\n";
            else
                std::cout << "At least one error was detected in " << FOptions.Archive << ".\n";
        }
        // One wrong password among good items is a warning, as for unzip.
        if (FStatus == kBadPassword && FDone > 0)
            return kWarning;
        // Otherwise the bad-password status stands, as when no item at all could be decrypted.
        return FStatus;
    }

private:
    int Open()
    {
        // The target folder is created only for extraction; listing, testing and piping leave it
        // alone, and a folder that cannot be made is reported with status 2.
        if (!FOptions.Directory.empty() && FOptions.Command == Mode::Extract) {
            try {
                ForceDirectoryChain(FOptions.Directory);
            } catch (const std::exception& e) {
                std::cerr << "velocarta-unzip: " << FOptions.Directory << ": " << e.what() << "\n";
                return kDamaged;
            }
        }
        try {
            FUnzipper.SetBaseDirectory(FOptions.Directory);
            // With paths restored, stored folders are recreated below the base folder; with -j
            // only the file names are used.
            FUnzipper.SetExtractOptions(FOptions.RestorePaths ? TAbExtractOptions{eoCreateDirs, eoRestorePath}
                                                              : TAbExtractOptions{eoCreateDirs});
            if (FOptions.HavePassword)
                FUnzipper.SetPassword(FOptions.Password);
            else
                FUnzipper.SetOnNeedPassword([this](TObject*, std::string& password) { AskPassword(password); });
            FUnzipper.SetTarAutoHandle(FOptions.TarAutoHandle);
            // Extraction reads the tar entries of a .tgz or .tbz in order:
            // decoded once while loading, they are not decoded again.
            FUnzipper.SetKeepTarData(FOptions.Command == Mode::Extract || FOptions.Command == Mode::Pipe);
            TAbExtractLimits limits = FUnzipper.ExtractLimits();
            limits.MaxRatio = FOptions.MaxRatio;
            FUnzipper.SetExtractLimits(limits);
            FUnzipper.SetAllowOverlap(FOptions.AllowOverlap);
            FUnzipper.SetOnConfirmOverwrite([this](std::string& name, bool& confirm) { ConfirmOverwrite(name, confirm); });
            // The percentage from the archive feeds the bar through ShowProgress; the abort flag
            // is never set, so progress reports cannot stop an item.
            FUnzipper.SetOnArchiveItemProgress(
                [this](TObject*, TAbArchiveItem*, std::uint8_t p, bool&) { ShowProgress(p); });
            FUnzipper.SetOnProcessItemFailure(
                [this](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass errorClass, int errorCode) {
                    // Prefers the text kept by Remember for wrapped zip routines; otherwise reads
                    // the exception being handled, as this runs inside the archive's handler.
                    FPending.push_back({errorClass, errorCode, FLastError.empty() ? CurrentErrorText() : FLastError});
                });
            // Setting the file name opens and reads the archive, which is why it sits inside the
            // try and comes after every setting above.
            FUnzipper.SetFileName(FOptions.Archive);
        } catch (const EAbFileNotFound&) {
            std::cerr << "velocarta-unzip: cannot find or open " << FOptions.Archive << "\n";
            return kNoArchive;
        } catch (const EAbBadStream&) {
            std::cerr << "velocarta-unzip: " << FOptions.Archive << ": empty file, not an archive\n";
            return kNoArchive;
        } catch (const EAbUnhandledType&) {
            std::cerr << "velocarta-unzip: " << FOptions.Archive << ": not an archive of a known kind\n";
            return kNoArchive;
        } catch (const std::exception& e) {
            std::cerr << "velocarta-unzip: " << FOptions.Archive << ": damaged archive: " << e.what() << "\n";
            return kDamaged;
        }
        // Only reached after a successful open, so the archive object is expected to exist here.
        TAbArchive& archive = *FUnzipper.ZipArchive();
        // Other kinds keep their own defaults unless told (the component
        // hands these to zip archives only).
        archive.SetExtractOptions(FUnzipper.ExtractOptions());
        // The same overwrite handler is installed on the archive itself, so every archive kind
        // asks through ConfirmOverwrite, not only zip.
        archive.SetOnConfirmOverwrite([this](std::string& name, bool& confirm) { ConfirmOverwrite(name, confirm); });
        archive.SetOnExtractingItem([this](TObject*, TAbArchiveItem* item, const std::string& name) {
            // Keeps the name the item is written to; ExtractOne uses it to set permissions, and
            // DiskFull to ask how much room its volume has.
            FWritten = name;
            if (!FOptions.Quiet) {
                FBar.Clear();
                std::cout << (item->IsDirectory() ? "   creating: " : " extracting: ") << name
                          << (item->IsDirectory() ? "/" : "") << "\n" << std::flush;
            }
        });
        // A skip is a warning, status 1, and marks the item as failed so FDone does not count it.
        archive.SetOnSkipItem([this](TObject*, TAbArchiveItem* item, TAbSkipReason reason) {
            Warn(item, reason == srUnsafePath ? "unsafe name (it would leave the target folder)"
                                              : "unsafe path (it passes through a symbolic link)");
        });
        // Only zip archives get the wrapped helpers; other kinds report their failures through
        // CurrentErrorText instead.
        if (TAbZipArchive* zip = FUnzipper.OpenZip())
            KeepErrorTexts(*zip);
        return kOk;
    }

    // The item-failure event carries a class and a code; the wrapped zip
    // routines keep the full text of the error for the report.
    void KeepErrorTexts(TAbZipArchive& zip)
    {
        // With a pool, the item is handed to its workers; otherwise it is decoded here. Wrapping
        // in Remember keeps the exception's text before the archive classifies it as a class and
        // code.
        zip.SetExtractHelper([this](TObject* sender, TAbArchiveItem* item, const std::string& name) {
            Remember([&] {
                if (FPool)
                    FPool->Extract(sender, item, name);
                else
                    AbExtractZipItem(sender, item, name);
            });
        });
        // Tests are not wrapped in Remember, so their failure texts come from CurrentErrorText or
        // the error code.
        zip.SetTestHelper([this](TObject* sender, TAbArchiveItem* item) {
            if (FPool)
                FPool->Test(sender, item);
            else
                AbVerifyZipItem(sender, item);
        });
    }

    int Threads() const
    {
        // hardware_concurrency may return 0 when the core count is unknown; the floor of 1 keeps
        // the count positive.
        return FOptions.Threads > 0 ? FOptions.Threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }

    // Zip items are tested and extracted on every core, reported in order.
    // Questions on the terminal keep to one item at a time.
    void StartPool(const std::vector<int>& chosen)
    {
        TAbZipArchive* zip = FUnzipper.OpenZip();
        // Interactive overwrite questions need items to arrive one at a time, so asking on a
        // terminal keeps the pool off.
        const bool asking = FOptions.Command == Mode::Extract && FOptions.Replace == Overwrite::Ask && IsTerminal(csInput);
        // A single thread, no zip archive, or an archive the pool does not suit leaves FPool
        // empty, and every helper decodes in turn.
        if (!zip || Threads() < 2 || asking || !TAbZipItemPool::Suits(*zip))
            return;
        if (FOptions.Command == Mode::Test) {
            FPool = std::make_unique<TAbZipItemPool>(*zip, TAbZipItemPool::puTest, Threads());
        } else if (FOptions.Command == Mode::Extract) {
            // Files are written ahead in the target folder and moved into
            // their places in turn.
            const std::string folder = FOptions.Directory.empty() ? std::string(".") : FOptions.Directory;
            FPool = std::make_unique<TAbZipItemPool>(*zip, TAbZipItemPool::puExtract, Threads(), folder + "/");
        } else {
            return;
        }
        // With -P no question is ever asked: every item gets that password.
        if (FOptions.HavePassword)
            FPool->SetFixedPassword(FOptions.Password);
        // Tests hand the pool items of every size.
        if (const char* size = std::getenv("VELOCARTA_UNZIP_POOL_MIN_SIZE"))
            FPool->SetSmallItemSize(std::strtoll(size, nullptr, 10));
        // Started only once the chosen indices are known, so it can work ahead on exactly the
        // items Process will walk in the same order.
        FPool->Start(chosen);
    }

    // The archive reports a failure from inside its handler of the error:
    // the text of the error being handled, for items whose routines the
    // tool does not wrap (compressed files, tar entries).
    static std::string CurrentErrorText()
    {
        // Outside a catch block there is no current exception and the text is empty.
        const std::exception_ptr current = std::current_exception();
        if (!current)
            return {};
        try {
            // Rethrowing is the only way to reach the exception's what(); anything not derived
            // from std::exception gives an empty text.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
        }
        return {};
    }

    template <class Step>
    void Remember(Step step)
    {
        // Cleared first so a text left from an earlier item is never attached to this one.
        FLastError.clear();
        try {
            step();
        } catch (const std::exception& e) {
            FLastError = e.what();
            // Rethrown unchanged, so the archive still handles and classifies the failure as it
            // would without this wrapper.
            throw;
        }
    }

    // --- Selection

    bool MatchesOne(const TAbArchiveItem* item, const std::string& mask) const
    {
        // Items with a derived output name are matched on that name, the one the user sees, rather
        // than on a stored name they do not have.
        const std::string derived = DerivedName(item, FOptions.Archive);
        return derived.empty() ? item->MatchesStoredNameEx(mask) : NameMatchesMask(derived, mask);
    }

    bool Selected(const TAbArchiveItem* item)
    {
        // With no masks every item starts chosen; a mask that matches flips it on and is recorded
        // as used.
        bool chosen = FOptions.Masks.empty();
        for (std::size_t m = 0; m < FOptions.Masks.size(); ++m)
            if (MatchesOne(item, FOptions.Masks[m])) {
                // Sized lazily on the first match; ReportUnmatchedMasks sizes it again, so it may
                // stay empty until then.
                FMaskUsed.resize(FOptions.Masks.size());
                FMaskUsed[m] = true;
                chosen = true;
            }
        // Exclusions only remove: masks {"*.txt"} with exclusion "a.txt" leave a.txt out, yet
        // "*.txt" still counts as used, so no "not matched" caution follows.
        for (const auto& mask : FOptions.Exclusions)
            if (chosen && MatchesOne(item, mask))
                chosen = false;
        return chosen;
    }

    void ReportUnmatchedMasks()
    {
        // Grows the vector to one flag per mask when no mask ever matched; the new flags are
        // false, so each such mask is reported with status 11.
        FMaskUsed.resize(FOptions.Masks.size());
        for (std::size_t m = 0; m < FOptions.Masks.size(); ++m)
            if (!FMaskUsed[m]) {
                std::cerr << "caution: filename not matched:  " << FOptions.Masks[m] << "\n";
                Worsen(kNoMatch);
            }
    }

    std::string ShownName(const TAbArchiveItem* item) const
    {
        const std::string derived = DerivedName(item, FOptions.Archive);
        // Messages and listings use the derived name where there is one, so a nameless gzip item
        // shows as the archive's name without ".gz".
        return derived.empty() ? item->FileName() : derived;
    }

    // --- Listing

    void List(bool verbose)
    {
        TAbArchive& archive = *FUnzipper.ZipArchive();
        std::printf("Archive:  %s\n", FOptions.Archive.c_str());
        if (verbose) {
            std::printf(" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n");
            std::printf("--------  ------  ------- ---- ---------- ----- --------  ----\n");
        } else {
            std::printf("  Length      Date    Time    Name\n");
            std::printf("---------  ---------- -----   ----\n");
        }
        // Totals cover only the selected items, so the summary line agrees with the rows printed
        // above it.
        std::int64_t total = 0, packed = 0;
        int count = 0;
        for (int i = 0; i < archive.Count(); ++i) {
            const TAbArchiveItem* item = archive.Items(i);
            if (!Selected(item))
                continue;
            char date[16], time[8];
            FormatStamp(item, date, time);
            const std::int64_t size = item->UncompressedSize(), compressed = item->CompressedSize();
            std::string name = ShownName(item);
            // Tar link flags '1' and '2' are the hard-link and symbolic-link entry types; the
            // listing shows the stored target but nothing follows it.
            if (const auto* tar = dynamic_cast<const TAbTarItem*>(item);
                tar && (tar->LinkFlag() == '1' || tar->LinkFlag() == '2'))
                name += (tar->LinkFlag() == '1' ? " link to " : " -> ") + tar->LinkName();
            if (verbose) {
                // The placeholder stays for kinds that carry no CRC.
                char crc[12] = "       -";
                if (HasCrc(item))
                    std::snprintf(crc, sizeof crc, "%08x", item->CRC32());
                char ratio[8];
                std::snprintf(ratio, sizeof ratio, "%d%%", Ratio(size, compressed));
                std::printf("%8lld  %-7s%8lld %4s %s %s %s  %s\n", static_cast<long long>(size),
                            MethodColumn(item).c_str(), static_cast<long long>(compressed), ratio, date, time, crc,
                            name.c_str());
            } else {
                std::printf("%9lld  %s %s   %s\n", static_cast<long long>(size), date, time, name.c_str());
            }
            total += size;
            packed += compressed;
            ++count;
        }
        // An archive with nothing selected still prints its header and a "0 files" summary.
        const std::string files = std::to_string(count) + (count == 1 ? " file" : " files");
        if (verbose) {
            char ratio[8];
            std::snprintf(ratio, sizeof ratio, "%d%%", Ratio(total, packed));
            std::printf("--------          -------  ---                            -------\n");
            std::printf("%8lld         %8lld %4s                            %s\n", static_cast<long long>(total),
                        static_cast<long long>(packed), ratio, files.c_str());
        } else {
            std::printf("---------                     -------\n");
            std::printf("%9lld                     %s\n", static_cast<long long>(total), files.c_str());
        }
    }

    // --- Testing, piping and extracting

    void Process()
    {
        TAbArchive& archive = *FUnzipper.ZipArchive();
        // An archive refused as a whole is said once, not once per item.
        try {
            // A layout refused as a whole stops the run before any item is selected, so the error
            // is reported once with status 2.
            archive.CheckLayout();
        } catch (const std::exception& e) {
            FBar.Clear();
            std::cerr << "velocarta-unzip: " << FOptions.Archive << ": " << e.what() << "\n";
            Worsen(kDamaged);
            return;
        }
        // Selection happens once here; StartPool and the loop below both use this list, keeping
        // the pool's order and the reporting order the same.
        std::vector<int> chosen;
        std::int64_t total = 0;
        for (int i = 0; i < archive.Count(); ++i)
            if (Selected(archive.Items(i))) {
                chosen.push_back(i);
                // Negative sizes count as zero so an unknown size cannot lower the bar's total.
                total += std::max<std::int64_t>(archive.Items(i)->UncompressedSize(), 0);
            }
        FBar.SetTotal(total);
        // Must come after the total and the chosen list are known and before the first item's
        // helper runs, since the helpers check FPool.
        StartPool(chosen);
        std::unique_ptr<THandleStream> out;
        if (FOptions.Command == Mode::Pipe)
            out = std::make_unique<THandleStream>(1);
        for (const int index : chosen) {
            TAbArchiveItem* item = archive.Items(index);
            // The current item and index are what ShowProgress, AskPassword and CrcText read while
            // the archive is working on it.
            FItem = item;
            FItemIndex = index;
            FPending.clear();
            FLastError.clear();
            FWritten.clear();
            switch (FOptions.Command) {
            case Mode::Test: TestOne(archive, index); break;
            case Mode::Pipe:
                if (!item->IsDirectory())
                    Guarded([&] { archive.ExtractItemToStream(index, *out); });
                break;
            default: ExtractOne(archive, index); break;
            }
            // Moved out before reporting because Describe may decode the item again through
            // CrcText, and failures raised then must not join this list.
            const std::vector<PendingFailure> failures = std::move(FPending);
            FPending.clear();
            for (const auto& failure : failures)
                Fail(item, Describe(item, failure.Class, failure.Code, failure.Text));
            // FItemFailed is set by Fail and Warn, so an item counts as done only when nothing
            // went wrong with it; Run uses that count to soften a password failure.
            if (!FItemFailed)
                ++FDone;
            FItemFailed = false;
            // Completed items add their full size whether or not they failed, so the bar keeps
            // pace with the item list.
            FBytesDone += std::max<std::int64_t>(item->UncompressedSize(), 0);
            FBar.Show(FBytesDone, 100);
            // Set by a full disk, which ends the run after the current item's failures are
            // reported.
            if (FStop)
                break;
        }
        // Dropped before Process returns so the pool is gone once the items have been handled.
        FPool.reset();
    }

    // Runs one item's work outside the archive's own loop: its failure goes
    // the same way as one the loop reports.
    template <class Step>
    void Guarded(Step step)
    {
        try {
            step();
        } catch (const std::exception& e) {
            // Converts the exception into the archive's error class and code, so Describe treats
            // it like a failure the archive reported itself.
            TAbErrorClass errorClass;
            int errorCode;
            ClassifyException(e, errorClass, errorCode);
            FPending.push_back({errorClass, errorCode, e.what()});
        }
    }

    void TestOne(TAbArchive& archive, int index)
    {
        TAbArchiveItem* item = archive.Items(index);
        Guarded([&] { archive.TestItem(index); });
        // "OK" only for an item with no queued failure; a failure prints through Fail instead
        // after TestOne returns.
        if (FPending.empty() && !FOptions.Quiet) {
            FBar.Clear();
            std::cout << "    testing: " << item->FileName() << "   OK\n" << std::flush;
        }
    }

    void ExtractOne(TAbArchive& archive, int index)
    {
        TAbArchiveItem* item = archive.Items(index);
        // Empty for items that keep their stored name, so only nameless compressed items are given
        // a derived output name.
        const std::string derived = DerivedName(item, FOptions.Archive);
        try {
            // The archive's failure handler queues the item's failure; an exception that still
            // escapes means the run cannot go on.
            archive.ExtractAt(index, derived);
        } catch (const std::exception&) {
            // A full disk ends the run; the item's failure is already reported.
            FStop = true;
            return;
        }
        // Written without a failure: the item's permissions, if it has any.
        if (!FWritten.empty() && FPending.empty() && !item->IsDirectory())
            if (const unsigned bits = PermissionBits(item))
                SysSetPermissions(FWritten, bits);
    }

    // The item's failure in words, with the exit status it calls for.
    Failure Describe(TAbArchiveItem* item, TAbErrorClass errorClass, int errorCode, const std::string& text)
    {
        // Errors of this class carry the archive layer's own codes and are mapped one by one to
        // the statuses of the usage text.
        if (errorClass == ecTesmarin) {
            switch (errorCode) {
            case AbZipVersion: return {kUnsupported, "made for a newer unzip version"};
            case AbZipInvalidMethod:
                return {kUnsupported, "unsupported compression method " + MethodDescription(item)};
            // "wrong password" only when a password was actually supplied, by -P or at the prompt;
            // otherwise none was given.
            case AbZipInvalidPassword:
                return {kBadPassword, FPasswordGiven || FOptions.HavePassword ? "wrong password"
                                                                               : "no password given"};
            // An abort during the password question, such as an empty answer, is reported as a
            // missing password.
            case AbUserAbort:
                return {kBadPassword, "no password given"};
            case AbZipBadCRC: return {kDamaged, CrcText(item)};
            case AbGzipBadCRC: return {kDamaged, "CRC error"};
            case AbGzipBadFileSize:
            case AbZipBadSize: return {kDamaged, "size error (the data do not have the stored size)"};
            case AbZipBadAuthCode:
                return {kDamaged, text.find("missing") != std::string::npos
                                      ? "authentication code missing (data cut short)"
                                      : "authentication code mismatch (data damaged)"};
            // For example, a text ending "(strong encryption)" yields "unsupported encryption
            // (strong encryption)"; without brackets "(AES)" is used.
            case AbZipUnsupportedEncryption: {
                // The text ends with the cause in brackets.
                const std::size_t open = text.rfind('(');
                return {kUnsupported, "unsupported encryption " + (open == std::string::npos ? std::string("(AES)")
                                                                                            : text.substr(open))};
            }
            case AbTarBadOp: return {kUnsupported, "unsupported tar entry"};
            // Unlisted codes keep the archive's text, or the library's string for the code when no
            // text was caught.
            default: return {kDamaged, text.empty() ? AbStrRes(errorCode) : text};
            }
        }
        // A kept or caught text wins over the generic wording for the error class.
        const std::string reason = text.empty() ? ErrorText(errorClass, errorCode) : text;
        // ENOSPC from the system, 101 ("Disk full") from the free-space reserve.
        if ((errorClass == ecInOutError && (errorCode == ENOSPC || errorCode == 101)) ||
            ((errorClass == ecFilerError || errorClass == ecInOutError) && DiskFull(item))) {
            // A full disk stops the run: further items would fail the same way.
            FStop = true;
            return {kDiskFull, "disk full (" + reason + "), extraction stopped"};
        }
        return {kDamaged, reason};
    }

    static std::string ErrorText(TAbErrorClass errorClass, int errorCode)
    {
        switch (errorClass) {
        case ecInOutError: return InOutErrorText(errorCode);
        case ecFilerError: return "read or write error";
        case ecFileCreateError: return "cannot create file";
        case ecFileOpenError: return "cannot open file";
        default: return "bad data";
        }
    }

    // A write that failed while the target's volume has less room left than
    // the item needs: the disk is full. (The stream error itself does not
    // carry the system's reason.)
    bool DiskFull(const TAbArchiveItem* item) const
    {
        // Only extraction writes files, so only it can fill a disk.
        if (FOptions.Command != Mode::Extract)
            return false;
        const std::string base = FUnzipper.BaseDirectory().empty() ? std::string(".") : FUnzipper.BaseDirectory();
        // With nothing written yet, a name inside the base folder stands for the folder, so the
        // query reaches the target volume.
        const std::int64_t free = FreeBytesForPath(FWritten.empty() ? base + "/x" : FWritten);
        // A negative result from the free-space query is not taken as a full disk.
        return free >= 0 && free < item->UncompressedSize();
    }

    // The stored CRC and the one of the data as they decode: decoded once more
    // into a counter, since the failure report carries only the code.
    std::string CrcText(TAbArchiveItem* item)
    {
        // The item is decoded a second time into this counter only to show the computed CRC next
        // to the stored one.
        TCrcStream counter;
        // Setting FMeasuring hides progress and stops password questions during the repeat decode;
        // the old value is restored afterwards, so nested use keeps it.
        const bool quiet = FMeasuring;
        FMeasuring = true;
        std::vector<PendingFailure> saved;
        // Failures from the repeat decode land in an empty list that is then thrown away, so the
        // item is not reported twice.
        saved.swap(FPending);
        try {
            FUnzipper.ZipArchive()->ExtractItemToStream(FItemIndex, counter);
        } catch (const std::exception&) {
            // The first decode has reported what went wrong.
        }
        FPending.swap(saved);
        FMeasuring = quiet;
        char text[96];
        // Both values print as eight hex digits, for example "CRC error (stored 1a2b3c4d, computed
        // 00ff00ff)".
        std::snprintf(text, sizeof text, "CRC error (stored %08x, computed %08x)", item->CRC32(), counter.CRC32());
        return text;
    }

    void Fail(const TAbArchiveItem* item, const Failure& failure)
    {
        FBar.Clear();
        FItemFailed = true;
        // Damaged and disk-full failures read as errors; wrong passwords and unsupported methods
        // or encryption read as skips.
        std::cerr << (failure.Status == kDamaged || failure.Status == kDiskFull ? "  error: " : "  skipped: ")
                  << ShownName(item) << ": " << failure.Text << "\n";
        Worsen(failure.Status);
    }

    void Warn(const TAbArchiveItem* item, const std::string& text)
    {
        FBar.Clear();
        FItemFailed = true;
        std::cerr << "  skipped: " << ShownName(item) << ": " << text << "\n";
        Worsen(kWarning);
    }

    // Keeps the most serious status: a run with a damaged item reports 2
    // even when other items were only skipped.
    void Worsen(int status)
    {
        // Later entries are more serious. A status not in this list gets the rank past the end, so
        // it would outrank them all.
        static const int kOrder[] = {kOk, kWarning, kNoMatch, kBadPassword, kUnsupported, kDamaged, kDiskFull};
        auto rank = [](int s) { return std::find(std::begin(kOrder), std::end(kOrder), s) - std::begin(kOrder); };
        // Only a more serious status replaces the current one: a warning followed by damaged data
        // leaves 2, and damaged data followed by a warning also leaves 2.
        if (rank(status) > rank(FStatus))
            FStatus = status;
    }

    void ShowProgress(int itemPercent)
    {
        if (FMeasuring || !FItem)
            return;
        // Adds this item's share to the bytes of the finished items: 50% of a 200 MB item after
        // 300 MB done shows 400 MB.
        const std::int64_t size = std::max<std::int64_t>(FItem->UncompressedSize(), 0);
        FBar.Show(FBytesDone + size * itemPercent / 100, itemPercent);
    }

    // --- Questions

    void AskPassword(std::string& password)
    {
        FBar.Clear();
        std::string line;
        // The prompt names the archive and, when known, the item being decoded, since several
        // items may need different passwords.
        const std::string prompt =
            "[" + FOptions.Archive + "] " + (FItem ? FItem->FileName() : std::string()) + " password: ";
        // No prompt during the CRC recount or without a terminal; an empty or unread answer
        // returns an empty password, which the archive treats as none given.
        if (!FMeasuring && IsTerminal(csInput) && ReadSecretLine(prompt, line) && !line.empty()) {
            password = line;
            FPasswordGiven = true;
        } else {
            password.clear();
        }
    }

    void ConfirmOverwrite(std::string& name, bool& confirm)
    {
        switch (FOptions.Replace) {
        // -o, or an earlier [A]ll, replaces every file without a message.
        case Overwrite::Always: confirm = true; return;
        case Overwrite::Never:
            // After [N]one the person at the terminal knows; after -n say it.
            confirm = false;
            // Each kept file is named after -n unless quiet; after [N]one nothing more is printed.
            if (!FOptions.Quiet && !FAnsweredNone)
                Kept(name, "exists");
            return;
        case Overwrite::Ask: break;
        }
        // Without a terminal nothing can be asked: the file is kept and counted for the warning at
        // the end of Run.
        if (!IsTerminal(csInput)) {
            confirm = false;
            // This count is what turns a quiet run into status 1 at the end.
            ++FKeptUnasked;
            if (!FOptions.Quiet)
                Kept(name, "exists");
            return;
        }
        FBar.Clear();
        for (;;) {
            std::string answer;
            // End of input gives up asking for the rest of the run: this file and all later ones
            // are kept.
            if (!ReadAnswerLine("replace " + name + "? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", answer)) {
                std::cerr << "\n";
                FOptions.Replace = Overwrite::Never;
                confirm = false;
                return;
            }
            if (answer == "y" || answer == "Y") {
                confirm = true;
                return;
            }
            // Only lower-case "n" means no; "N" means none, and any other answer asks again.
            if (answer == "n") {
                confirm = false;
                return;
            }
            if (answer == "A") {
                FOptions.Replace = Overwrite::Always;
                confirm = true;
                return;
            }
            if (answer == "N") {
                FOptions.Replace = Overwrite::Never;
                FAnsweredNone = true;
                confirm = false;
                return;
            }
            // A rename that gets no name falls back to the question, so the loop asks again rather
            // than replacing.
            if ((answer == "r" || answer == "R") && Rename(name)) {
                confirm = true;
                return;
            }
        }
    }

    // A new name in the same folder; asks again while it names a file that
    // exists. False when no name was given.
    bool Rename(std::string& name)
    {
        const std::size_t cut = name.find_last_of('/');
        // Keeps the folder part with its slash, so "out/a.txt" renamed to "b.txt" becomes
        // "out/b.txt".
        const std::string folder = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
        for (;;) {
            std::string answer;
            if (!ReadAnswerLine("new name: ", answer) || answer.empty())
                return false;
            // Names with a folder part, "." or ".." are refused, so the new name can only sit in
            // the original folder.
            if (answer.find('/') != std::string::npos || answer == "." || answer == "..") {
                std::cerr << "a name without folders, please\n";
                continue;
            }
            // Both files and folders of that name count as taken, so a rename never overwrites
            // anything.
            if (!SysFileExists(folder + answer) && !SysDirectoryExists(folder + answer)) {
                name = folder + answer;
                return true;
            }
            std::cerr << folder + answer << " exists too\n";
        }
    }

    // Used for both -n and the no-terminal case; the file is counted as kept, not as a failed
    // item.
    void Kept(const std::string& name, const char* why)
    {
        FBar.Clear();
        std::cerr << "  skipped: " << name << ": " << why << ", kept\n";
    }

    // One failure queued while an item is worked on; Process turns each into a message after the
    // item, in the order they were raised.
    struct PendingFailure {
        TAbErrorClass Class;
        int Code;
        std::string Text;
    };

    Options FOptions;
    TAbUnZipper FUnzipper;
    // Empty when items are decoded one at a time; set by StartPool and reset at the end of
    // Process.
    std::unique_ptr<TAbZipItemPool> FPool;
    ProgressBar FBar;
    // The most serious status so far, raised only through Worsen.
    int FStatus = kOk;
    int FKeptUnasked = 0;
    // Items finished without any failure or skip; Run uses it to turn a lone password failure into
    // a warning.
    int FDone = 0;
    // Set when the disk is full; Process stops after the current item.
    bool FStop = false;
    // Set by Fail and Warn for the current item and cleared by Process after each one.
    bool FItemFailed = false;
    // True only while CrcText decodes an item again; it hides progress and stops password
    // questions.
    bool FMeasuring = false;
    bool FPasswordGiven = false;
    bool FAnsweredNone = false;
    // One flag per mask, true once that mask selected any item.
    std::vector<bool> FMaskUsed;
    // The item Process is on, or null before the first; progress and password prompts read it.
    TAbArchiveItem* FItem = nullptr;
    int FItemIndex = -1;
    std::int64_t FBytesDone = 0;
    // The output name of the item being extracted, empty until the archive reports it.
    std::string FWritten;
    // The text of the last exception seen by Remember, preferred over CurrentErrorText in the
    // failure handler.
    std::string FLastError;
    // Filled by the archive's failure handler and by Guarded, and emptied before and after each
    // item.
    std::vector<PendingFailure> FPending;
};

} // namespace

int main(int argc, char** argv)
{
    // Arguments are taken as UTF-8 from here on, so names and masks compare as the same bytes the
    // archive stores.
    argv = Utf8Arguments(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help is answered before parsing, so "-Z -h" prints the help rather than an error about -Z.
    for (const auto& arg : args)
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kOk;
        }
    Options options;
    try {
        options = ParseArguments(args);
    } catch (const UsageError& error) {
        std::cerr << "velocarta-unzip: " << error.Text << " (see velocarta-unzip --help)\n";
        return kUsageError;
    }
    // Reached when the version was asked for, including a bare -v, which ParseArguments turns into
    // a version request.
    if (options.ShowVersion) {
        std::cout << "velocarta-unzip " VELOCARTA_VERSION "\n";
        return kOk;
    }
    // Only an explicit --threads is passed to the bzip2 decoder; otherwise it keeps its own
    // default.
    if (options.Threads > 0)
        SetBzip2BlockThreads(options.Threads);
    // Installed only after parsing succeeded, so a Ctrl-C from here on exits with status 80.
    ExitOnInterrupt(kInterrupted, "\nvelocarta-unzip: interrupted\n");
    std::ios::sync_with_stdio(false);
    // The Session is built and run in one expression; its destructor, and with it the progress
    // bar's Clear, runs before main returns.
    return Session(options).Run();
}
