/*
 * Turns the program's arguments into an exit status. Help and version are printed at once, while
 * --headless builds an update controller on the data folder and the update server, calls
 * RecoverPendingUpdate, and hands one command to RunHeadless. RunHeadless installs console dialogs
 * for the run and routes the controller's phase, progress and status events into a text progress
 * bar on the error stream. It then writes the summary on the output stream, or the reason on the
 * error stream.
 */
#include "Headless.h"

#include "DataLocation.h"
#include "UpdateController.h"
#include "UserDialogs.h"

#include <iomanip>
#include <iostream>
#include <string_view>

const char* const ProgramVersion = "0.1";

const char* const CommandLineUsage =
    "usage: velocarta [--headless meta|normali|premium] [--help] [--version]\n"
    "\n"
    "Without arguments Velocarta opens its window. With --headless it runs one\n"
    "update command without a window and ends:\n"
    "  meta      fetch meta.txt into the data folder (shown by the Info dialog)\n"
    "  normali   fetch Autovelox_Normali.zip and unpack it into the download folder\n"
    "  premium   fetch Autovelox_Premium.zip and unpack it into the download folder\n"
    "The download folder is the one chosen in the window (Cartella_download.txt).\n"
    "An archive is applied only when every file in it unpacked correctly;\n"
    "otherwise the folder is left as it was.\n"
    "\n"
    "Exit status: 0 updated, 1 not updated (the reason is on standard error),\n"
    "2 wrong usage or no display for the window.\n";

namespace {

// The bar as text, one per phase. On a terminal one line is redrawn in
// place, with the download's size, rate and time left after it; elsewhere
// (a log of a scheduled run) a line is written at every tenth.
class TProgressPrinter {
public:
    // The printer keeps a reference to the stream, so the stream must outlive it.
    TProgressPrinter(std::ostream& out, bool terminal) : FOut(out), FTerminal(terminal) {}

    void Phase(const std::string& status)
    {
        // A bar still open from the previous phase is ended first, so the phase's name starts a
        // fresh line. Resetting the tenth to -1 makes a log write again at the new phase's first
        // report, even at the same percent.
        Finish();
        FLastTenth = -1;
        FDetail.clear();
        FOut << status << '\n' << std::flush;
    }

    // The download's own status text, shown after the bar on a terminal.
    void Detail(const std::string& text)
    {
        // Off a terminal the detail is dropped, so a log gets only the bar's lines.
        if (!FTerminal)
            return;
        FDetail = text;
        // Redraws at the last percent shown, so a new status appears without waiting for the next
        // progress report.
        Draw(FLastPercent, '\r');
        FLineOpen = true;
    }

    void Show(std::uint64_t done, std::uint64_t total)
    {
        // No total yet: nothing to draw.
        if (total == 0)
            return;
        // Done is clamped to total, so the bar never passes 100: done 750 of 1000 gives 75, done
        // 1200 of 1000 gives 100.
        const int percent = static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total);
        FLastPercent = percent;
        if (FTerminal) {
            Draw(percent, '\r');
            FLineOpen = true;
        } else if (percent / 10 != FLastTenth) {
            FLastTenth = percent / 10;
            Draw(percent, '\n');
        }
    }

    void Finish()
    {
        // Only a bar drawn with '\r' leaves the cursor on its line; clearing the flag makes a
        // second call write nothing.
        if (FLineOpen)
            FOut << '\n' << std::flush;
        FLineOpen = false;
    }

private:
    void Draw(int percent, char lineEnd)
    {
        constexpr int Width = 40;
        // Integer division: 75% fills 30 of the 40 cells, 33% fills 13.
        const int filled = percent * Width / 100;
        if (lineEnd == '\r')
            FOut << '\r';
        // The width of 3 keeps the line the same length as it is redrawn: "  5%", " 75%", "100%".
        FOut << '[' << std::string(filled, '#') << std::string(Width - filled, ' ') << "] " << std::setw(3) << percent
             << '%';
        if (lineEnd == '\r' && !FDetail.empty()) {
            // The text after the colon: the phase's line above names the file.
            const std::size_t colon = FDetail.find(": ");
            FOut << "  " << (colon == std::string::npos ? FDetail : FDetail.substr(colon + 2));
            // Erase what a longer earlier text left on the line.
            FOut << "\x1b[K";
        }
        if (lineEnd == '\n')
            FOut << '\n';
        FOut << std::flush;
    }

    std::ostream& FOut;
    bool FTerminal;
    // True while a bar drawn with '\r' is on screen without its newline.
    bool FLineOpen = false;
    // The tenth of the last line written off a terminal; -1 so that the first report always
    // writes.
    int FLastTenth = -1;
    // The percent from the last Show, reused when Detail redraws the bar.
    int FLastPercent = 0;
    std::string FDetail;
};

} // namespace

int RunHeadless(TUpdateController& controller, const std::string& command, std::ostream& out, std::ostream& err,
                bool errIsTerminal)
{
    TUpdateCommand which;
    if (command == "meta")
        which = TUpdateCommand::Meta;
    else if (command == "normali")
        which = TUpdateCommand::Normali;
    else if (command == "premium")
        which = TUpdateCommand::Premium;
    else {
        // An unknown command is wrong usage, status 2, and it is caught before anything is set up.
        err << "usage: velocarta --headless meta|normali|premium" << std::endl;
        return 2;
    }

    // The dialogs are declared before the scope, so they are destroyed after it.
    TConsoleDialogs dialogs(err);
    const TScopedUserDialogs scope(dialogs);
    TProgressPrinter printer(err, errIsTerminal);
    TUpdateEvents events;
    // The handlers capture the printer by reference; it lives until this function returns, after
    // Run has finished.
    events.OnPhase = [&printer](TUpdatePhase, const std::string& status) { printer.Phase(status); };
    events.OnProgress = [&printer](TUpdatePhase, std::uint64_t done, std::uint64_t total) {
        printer.Show(done, total);
    };
    events.OnStatus = [&printer](const std::string& status) { printer.Detail(status); };
    const TUpdateResult result = controller.Run(which, events);
    // Ends a redrawn bar so that the summary or the error starts on its own line.
    printer.Finish();
    switch (result.Outcome) {
    case TUpdateOutcome::Updated:
        out << result.Summary << std::endl;
        return 0;
    case TUpdateOutcome::Stopped:
        err << "velocarta: " << result.Status << std::endl;
        return 1;
    case TUpdateOutcome::Failed:
        // Failed, like any value not listed, falls through to the error report below.
        break;
    }
    err << "velocarta: " << result.Error << std::endl;
    if (!result.Detail.empty())
        err << result.Detail << std::endl;
    return 1;
}

int RunCommandLine(int argc, char** argv, bool errIsTerminal)
{
    // Only argv[1] selects the mode; anything unrecognised prints the usage with status 2.
    const std::string_view first = argc > 1 ? argv[1] : "";
#ifdef _WIN32
    const bool help = first == "--help" || first == "-h" || first == "/?";
#else
    const bool help = first == "--help" || first == "-h";
#endif
    if (help) {
        std::cout << CommandLineUsage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "velocarta " << ProgramVersion << std::endl;
        return 0;
    }
    if (first == "--headless") {
        // --headless needs exactly one command after it; a missing or extra argument gives status
        // 2.
        if (argc != 3) {
            std::cerr << "usage: velocarta --headless meta|normali|premium" << std::endl;
            return 2;
        }
        // The unzipper is declared before the controller, so it is destroyed after the controller.
        TAbUnZipper unzipper;
        TUpdateController controller(unzipper);
        controller.SetProgramFolder(DataFolder());
        controller.SetUpdateServerAddress(UpdateServer);
        controller.RecoverPendingUpdate();
        return RunHeadless(controller, argv[2], std::cout, std::cerr, errIsTerminal);
    }
    std::cerr << CommandLineUsage;
    return 2;
}
