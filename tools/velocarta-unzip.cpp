// velocarta-unzip: lists, tests and extracts archives with Velocarta's own
// archive layer, in the manner of the common unzip tools.
#include "AbBzip2Typ.h"
#include "AbExcept.h"
#include "AbGzTyp.h"
#include "AbTarTyp.h"
#include "AbUnzPrc.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "AbZipTyp.h"
#include "Console.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: velocarta-unzip [options] ARCHIVE [MASK ...] [-x MASK ...]\n"
    "\n"
    "Lists, tests and extracts zip archives (also self-extracting and split\n"
    "sets), tar archives, gzip and bzip2 files and gzipped or bzipped tar\n"
    "archives. Without -l or -t every item matching a MASK (default: all) is\n"
    "extracted into the current folder, or into DIR with -d.\n"
    "\n"
    "  -l               list the items: size, packed size, method, date, CRC-32, name\n"
    "  -t               test the items: decode each and check its CRC-32\n"
    "  -p               extract to standard output\n"
    "  -d DIR           extract into DIR (created when missing)\n"
    "  -x MASK ...      leave out items matching these masks\n"
    "  -o               overwrite existing files without asking\n"
    "  -n               never overwrite existing files\n"
    "  --restore-paths  recreate the stored folders below DIR (default: all\n"
    "                   files land directly in DIR)\n"
    "  -P PASSWORD      password for encrypted items (otherwise asked for on the\n"
    "                   terminal, without echo)\n"
    "  --tar            show the entries of a gzipped or bzipped tar archive\n"
    "                   (the default)\n"
    "  --no-tar         treat a gzipped or bzipped tar archive as one item, the\n"
    "                   .tar file itself\n"
    "  --allow-overlap  unpack zip items whose data overlap (refused by default:\n"
    "                   the layout of zip bombs)\n"
    "  --max-ratio N    stop an item once it has produced over 100 MiB and more\n"
    "                   than N times its compressed bytes (default 1000)\n"
    "  --no-ratio-limit no such limit\n"
    "  -q               quiet: no per-item lines, no progress bar\n"
    "  -h, --help       show this text\n"
    "\n"
    "Single-letter options may be combined (-tq, -oqd DIR).\n"
    "Masks use * and ? and match the stored name; a mask without a folder part\n"
    "matches in every folder. Quote them so the shell leaves them alone.\n"
    "\n"
    "Tar entries that are links or devices are written as ordinary files of\n"
    "the entry's size (links as empty files): a link target is never followed\n"
    "or created.\n"
    "\n"
    "Exit status: 0 all well, 1 some items failed (each is reported), 2 the\n"
    "archive could not be opened or the command line is wrong.\n";

enum class Mode { Extract, List, Test, Pipe };
enum class Overwrite { Ask, Always, Never };

struct Options {
    Mode Command = Mode::Extract;
    Overwrite Replace = Overwrite::Ask;
    std::string Archive;
    std::vector<std::string> Masks;
    std::vector<std::string> Exclusions;
    std::string Directory;
    std::string Password;
    bool HavePassword = false;
    bool RestorePaths = false;
    bool Quiet = false;
    bool TarAutoHandle = true;
    bool AllowOverlap = false;
    std::int64_t MaxRatio = TAbExtractLimits{}.MaxRatio; // 0: no limit
};

std::string JoinMasks(const std::vector<std::string>& masks)
{
    std::string joined;
    for (const auto& mask : masks)
        joined += (joined.empty() ? "" : ";") + mask;
    return joined;
}

// Single-letter options may come together, as in "-tq" or "-oqd DIR"; only
// the last of them may take a value.
std::vector<std::string> SplitBundles(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool bundle = arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
                            arg.find_first_not_of("ltponq", 1) >= arg.size() - 1 &&
                            std::string("ltponqdP").find(arg.back()) != std::string::npos;
        if (!bundle) {
            args.push_back(arg);
            continue;
        }
        for (std::size_t k = 1; k < arg.size(); ++k)
            args.push_back(std::string("-") + arg[k]);
    }
    return args;
}

bool ParseArguments(int argc, char** argv, Options& options)
{
    const std::vector<std::string> args = SplitBundles(argc, argv);
    const std::size_t count = args.size();
    bool exclusions = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= count)
                return false;
            out = args[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "-l") {
            options.Command = Mode::List;
        } else if (arg == "-t") {
            options.Command = Mode::Test;
        } else if (arg == "-p") {
            options.Command = Mode::Pipe;
        } else if (arg == "-o") {
            options.Replace = Overwrite::Always;
        } else if (arg == "-n") {
            options.Replace = Overwrite::Never;
        } else if (arg == "-q") {
            options.Quiet = true;
        } else if (arg == "--tar") {
            options.TarAutoHandle = true;
        } else if (arg == "--no-tar") {
            options.TarAutoHandle = false;
        } else if (arg == "--allow-overlap") {
            options.AllowOverlap = true;
        } else if (arg == "--no-ratio-limit") {
            options.MaxRatio = 0;
        } else if (arg == "--max-ratio") {
            std::string number;
            if (!value(number) || number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
                number.size() > 15 || std::stoll(number) == 0) {
                std::cerr << "velocarta-unzip: --max-ratio takes a whole number above 0\n";
                return false;
            }
            options.MaxRatio = std::stoll(number);
        } else if (arg == "--restore-paths") {
            options.RestorePaths = true;
        } else if (arg == "-d") {
            if (!value(options.Directory))
                return false;
        } else if (arg == "-P") {
            if (!value(options.Password))
                return false;
            options.HavePassword = true;
        } else if (arg == "-x") {
            exclusions = true;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::cerr << "velocarta-unzip: unknown option " << arg << "\n";
            return false;
        } else if (options.Archive.empty()) {
            options.Archive = arg;
        } else {
            (exclusions ? options.Exclusions : options.Masks).push_back(arg);
        }
    }
    return !options.Archive.empty();
}

const char* MethodName(const TAbArchiveItem* item, char* buffer, std::size_t size)
{
    if (dynamic_cast<const TAbGzipItem*>(item))
        return "Defl";
    if (dynamic_cast<const TAbBzip2Item*>(item))
        return "BZip2";
    const auto* zip = dynamic_cast<const TAbZipItem*>(item);
    if (!zip)
        return "Stored";
    switch (zip->CompressionMethod()) {
    case zmStored: return "Stored";
    case zmShrunk: return "Shrunk";
    case zmReduced1: return "Reduce1";
    case zmReduced2: return "Reduce2";
    case zmReduced3: return "Reduce3";
    case zmReduced4: return "Reduce4";
    case zmImploded: return "Implode";
    case zmDeflated: {
        static const char* const kLevels[] = {"?", "Defl:N", "Defl:X", "Defl:F", "Defl:S"};
        return kLevels[zip->DeflationOption()];
    }
    case zmDeflate64: return "Def64";
    case zmBzip2: return "BZip2";
    case zmLZMA: return "LZMA";
    case zmWavPack: return "WavPack";
    case zmPPMd: return "PPMd";
    default: std::snprintf(buffer, size, "Unk:%03u", zip->CompressionMethod()); return buffer;
    }
}

// The text of an error as the item-failure event reports it.
std::string ErrorText(TAbErrorClass errorClass, int errorCode)
{
    switch (errorClass) {
    // The ratio guard's text carries figures that the event does not.
    case ecTesmarin: return errorCode == AbDecompressionBomb ? "possible decompression bomb" : AbStrRes(errorCode);
    case ecInOutError: return InOutErrorText(errorCode);
    case ecFilerError: return "Stream read or write error";
    case ecFileCreateError: return "Cannot create file";
    case ecFileOpenError: return "Cannot open file";
    default: return "Error";
    }
}

// A one-line progress bar on standard error, redrawn a few times a second.
class ProgressBar {
public:
    explicit ProgressBar(bool enabled) : FEnabled(enabled) {}
    ~ProgressBar() { Clear(); }
    bool Enabled() const { return FEnabled; }
    void Show(int archivePercent, int itemPercent)
    {
        if (!FEnabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (archivePercent < 100 && now - FLast < std::chrono::milliseconds(100))
            return;
        FLast = now;
        const int filled = archivePercent * 30 / 100;
        std::fprintf(stderr, "\r[%-30.*s] %3d%% (item %3d%%)", filled, "##############################", archivePercent,
                     itemPercent);
        std::fflush(stderr);
        FShown = true;
    }
    void Clear()
    {
        if (FShown) {
            std::fprintf(stderr, "\r%60s\r", "");
            std::fflush(stderr);
            FShown = false;
        }
    }

private:
    bool FEnabled;
    bool FShown = false;
    std::chrono::steady_clock::time_point FLast{};
};

class Session {
public:
    explicit Session(const Options& options)
        : FOptions(options),
          FMasks(options.Masks.empty() ? std::string("*") : JoinMasks(options.Masks)),
          FExclusions(JoinMasks(options.Exclusions)),
          FBar(!options.Quiet && options.Command != Mode::List && IsTerminal(csError))
    {
    }

    int Run()
    {
        if (!Open())
            return 2;
        switch (FOptions.Command) {
        case Mode::List: List(); break;
        case Mode::Test: Test(); break;
        case Mode::Pipe: Pipe(); break;
        case Mode::Extract: Extract(); break;
        }
        FBar.Clear();
        if (FFailures > 0) {
            std::cerr << "velocarta-unzip: " << FFailures << (FFailures == 1 ? " item" : " items") << " failed\n";
            return 1;
        }
        if (FOptions.Command == Mode::Test && !FOptions.Quiet)
            std::cout << "No errors detected in " << FOptions.Archive << "\n";
        return 0;
    }

private:
    bool Open()
    {
        if (!FOptions.Directory.empty() && FOptions.Command == Mode::Extract) {
            try {
                ForceDirectoryChain(FOptions.Directory);
            } catch (const std::exception& e) {
                std::cerr << "velocarta-unzip: " << FOptions.Directory << ": " << e.what() << "\n";
                return false;
            }
        }
        try {
            FUnzipper.SetBaseDirectory(FOptions.Directory.empty() ? "." : FOptions.Directory);
            FUnzipper.SetExtractOptions(FOptions.RestorePaths ? TAbExtractOptions{eoCreateDirs, eoRestorePath}
                                                              : TAbExtractOptions{eoCreateDirs});
            if (FOptions.HavePassword)
                FUnzipper.SetPassword(FOptions.Password);
            FUnzipper.SetTarAutoHandle(FOptions.TarAutoHandle);
            TAbExtractLimits limits = FUnzipper.ExtractLimits();
            limits.MaxRatio = FOptions.MaxRatio;
            FUnzipper.SetExtractLimits(limits);
            FUnzipper.SetAllowOverlap(FOptions.AllowOverlap);
            FUnzipper.SetOnNeedPassword([this](TObject*, std::string& password) { AskPassword(password); });
            FUnzipper.SetOnConfirmOverwrite([this](std::string& name, bool& confirm) { ConfirmOverwrite(name, confirm); });
            FUnzipper.SetOnArchiveProgress([this](TObject*, std::uint8_t p, bool&) { FBar.Show(FArchivePercent = p, 0); });
            FUnzipper.SetOnArchiveItemProgress(
                [this](TObject*, TAbArchiveItem*, std::uint8_t p, bool&) { FBar.Show(FArchivePercent, p); });
            FUnzipper.SetOnProcessItemFailure(
                [this](TObject*, TAbArchiveItem* item, TAbProcessType, TAbErrorClass errorClass, int errorCode) {
                    Report(item, FLastError.empty() ? ErrorText(errorClass, errorCode) : FLastError);
                    // A later item refused before its routine ran must not show this text.
                    FLastError.clear();
                });
            FUnzipper.SetFileName(FOptions.Archive);
        } catch (const std::exception& e) {
            FBar.Clear();
            std::cerr << "velocarta-unzip: " << FOptions.Archive << ": " << e.what() << "\n";
            return false;
        }
        WrapExtraction();
        return true;
    }

    // The component hands its extraction options and overwrite question to
    // zip archives only; this tool wants them for every kind.
    void ConfigureOtherArchive(TAbArchive& archive)
    {
        FUnzipper.SetExtractOptions(FUnzipper.ExtractOptions());
        archive.SetOnConfirmOverwrite([this](std::string& name, bool& confirm) { ConfirmOverwrite(name, confirm); });
        archive.SetOnConfirmProcessItem([this](TObject*, TAbArchiveItem* item, TAbProcessType type, bool&) {
            if (type != ptExtract || FOptions.Quiet || FOptions.Command != Mode::Extract)
                return;
            if (item->IsDirectory() && !FOptions.RestorePaths)
                return;
            FBar.Clear();
            std::cout << (item->IsDirectory() ? "   creating: " : "  extracting: ") << item->FileName() << "\n";
        });
    }

    // The item-failure event carries a class and a code; the wrapped
    // routines keep the full text of the error for the report.
    void WrapExtraction()
    {
        TAbZipArchive* zip = FUnzipper.OpenZip();
        if (!zip) {
            ConfigureOtherArchive(*FUnzipper.ZipArchive());
            return;
        }
        zip->SetExtractHelper([this](TObject* sender, TAbArchiveItem* item, const std::string& name) {
            Remember([&] { AbExtractZipItem(sender, item, name); });
            if (!FOptions.Quiet) {
                FBar.Clear();
                std::cout << (item->IsDirectory() ? "   creating: " : "  extracting: ") << name << "\n";
            }
        });
    }

    template <class Step>
    void Remember(Step step)
    {
        FLastError.clear();
        try {
            step();
        } catch (const std::exception& e) {
            FLastError = e.what();
            throw;
        }
    }

    void Report(const TAbArchiveItem* item, const std::string& text)
    {
        FBar.Clear();
        ++FFailures;
        std::cerr << "  error: " << item->FileName() << ": " << text << "\n";
    }

    bool Selected(const TAbArchiveItem* item) const
    {
        if (FOptions.Masks.empty() && FOptions.Exclusions.empty())
            return true;
        return item->MatchesStoredNameEx(FMasks) && !item->MatchesStoredNameEx(FExclusions);
    }

    void List()
    {
        std::printf(" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n");
        std::printf("--------  -------  ------- ----  ---------- -----  --------  ----\n");
        std::int64_t total = 0, packed = 0;
        int count = 0;
        TAbArchive& archive = *FUnzipper.ZipArchive();
        for (int i = 0; i < archive.Count(); ++i) {
            const TAbArchiveItem* item = archive.Items(i);
            if (!Selected(item))
                continue;
            char method[16];
            const int date = item->LastModFileDate(), time = item->LastModFileTime();
            const std::int64_t size = item->UncompressedSize(), compressed = item->CompressedSize();
            const int ratio = size > 0 ? static_cast<int>((size - std::min(compressed, size)) * 100 / size) : 0;
            std::string name = item->FileName();
            if (const auto* tar = dynamic_cast<const TAbTarItem*>(item);
                tar && (tar->LinkFlag() == '1' || tar->LinkFlag() == '2'))
                name += (tar->LinkFlag() == '1' ? " link to " : " -> ") + tar->LinkName();
            std::printf("%8lld  %-7s %8lld %3d%%  %04d-%02d-%02d %02d:%02d  %08x  %s\n", static_cast<long long>(size),
                        MethodName(item, method, sizeof method), static_cast<long long>(compressed), ratio,
                        (date >> 9) + 1980, (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, item->CRC32(),
                        name.c_str());
            total += size;
            packed += compressed;
            ++count;
        }
        const int ratio = total > 0 ? static_cast<int>((total - std::min(packed, total)) * 100 / total) : 0;
        std::printf("--------          -------  ---                              -------\n");
        std::printf("%8lld         %8lld %3d%%                              %d file%s\n", static_cast<long long>(total),
                    static_cast<long long>(packed), ratio, count, count == 1 ? "" : "s");
    }

    // An archive refused as a whole is said once, not once per item.
    bool LayoutRefused(TAbArchive& archive)
    {
        try {
            archive.CheckLayout();
            return false;
        } catch (const std::exception& e) {
            FBar.Clear();
            std::cerr << "velocarta-unzip: " << FOptions.Archive << ": " << e.what() << "\n";
            ++FFailures;
            return true;
        }
    }

    void Test()
    {
        TAbArchive& archive = *FUnzipper.ZipArchive();
        if (LayoutRefused(archive))
            return;
        const int count = archive.Count();
        for (int i = 0; i < count; ++i) {
            TAbArchiveItem* item = archive.Items(i);
            if (Selected(item)) {
                const int failuresBefore = FFailures;
                try {
                    archive.TestItem(i);
                    // A CRC mismatch is reported through the failure event, not raised.
                    if (FFailures == failuresBefore && !FOptions.Quiet && !FBar.Enabled())
                        std::cout << "    testing: " << item->FileName() << "   OK\n";
                } catch (const std::exception& e) {
                    Report(item, e.what());
                }
            }
            FBar.Show(PercentDone(i + 1, count), 100);
        }
    }

    void Pipe()
    {
        THandleStream out(1);
        TAbArchive& archive = *FUnzipper.ZipArchive();
        if (LayoutRefused(archive))
            return;
        for (int i = 0; i < archive.Count(); ++i) {
            TAbArchiveItem* item = archive.Items(i);
            if (!Selected(item) || item->IsDirectory())
                continue;
            try {
                archive.ExtractItemToStream(i, out);
            } catch (const std::exception& e) {
                Report(item, e.what());
            }
        }
    }

    void Extract()
    {
        if (LayoutRefused(*FUnzipper.ZipArchive()))
            return;
        try {
            FUnzipper.ExtractFilesEx(FMasks, FExclusions);
        } catch (const std::exception& e) {
            FBar.Clear();
            std::cerr << "velocarta-unzip: " << e.what() << "\n";
            ++FFailures;
        }
    }

    void AskPassword(std::string& password)
    {
        FBar.Clear();
        std::string line;
        const TAbArchiveItem* item = FUnzipper.ZipArchive()->CurrentItem();
        const std::string prompt = "[" + FOptions.Archive + "] " + (item ? item->FileName() : std::string()) + " password: ";
        if (IsTerminal(csInput) && ReadSecretLine(prompt, line))
            password = line;
        else
            password.clear();
    }

    void ConfirmOverwrite(std::string& name, bool& confirm)
    {
        switch (FOptions.Replace) {
        case Overwrite::Always: confirm = true; return;
        case Overwrite::Never: confirm = false; return;
        case Overwrite::Ask: break;
        }
        if (!IsTerminal(csInput)) {
            confirm = true;
            return;
        }
        FBar.Clear();
        std::string answer;
        for (;;) {
            if (!ReadAnswerLine("replace " + name + "? [y]es, [n]o, [A]ll, [N]one: ", answer)) {
                confirm = false;
                return;
            }
            if (answer == "y" || answer == "Y") {
                confirm = true;
                return;
            }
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
                confirm = false;
                return;
            }
        }
    }

    Options FOptions;
    std::string FMasks;
    std::string FExclusions;
    TAbUnZipper FUnzipper;
    ProgressBar FBar;
    int FArchivePercent = 0;
    int FFailures = 0;
    std::string FLastError;
};

} // namespace

int main(int argc, char** argv)
{
    argv = Utf8Arguments(argc, argv);
    Options options;
    if (!ParseArguments(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::ios::sync_with_stdio(false);
    return Session(options).Run();
}
