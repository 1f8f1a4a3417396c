/*
 * Runs one update command at a time on a worker thread: fetching meta.txt straight into the
 * program folder, or fetching a zip archive into a staging folder, unpacking it there, checking
 * every item and then moving the files into the download folder together. Start launches the
 * worker and Run resets the per-command state, calls the command's steps, turns any exception into
 * an outcome, discards the staging and builds the status texts. Steps report phases, progress and
 * status lines through FEvents, which points at the caller's events only while Run or
 * ApplyArchiveFile is active. Stopping is cooperative: download and unpacking callbacks and
 * CheckStop poll FStopRequested, and a stop surfaces as EUpdateStopped. Removal of staging
 * leftovers may run on a separate cleanup thread, which the next command joins first.
 */
#include "UpdateController.h"

#include "AbExcept.h"
#include "DataLocation.h"
#include "DownloadFolder.h"
#include "DownloadURL.h"
#include "SysFiles.h"
#include "Utf8Path.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

// Both addresses come from build-time macros; the window hands UpdateServer to the controller, and
// every download URL is this address followed by a path that starts with '/'.
const char* const UpdateServer = VELOCARTA_UPDATE_SERVER;
const char* const WebAddress = VELOCARTA_WEB_ADDRESS;

namespace {

// Progress events are this far apart at most; more often would spend the
// work's time on painting.
constexpr auto ProgressInterval = std::chrono::milliseconds(50);
// A refusal lists this many items; the rest are counted.
constexpr std::size_t ListedItems = 10;

// Thrown by CheckStop and when the unzipper aborts on request; Run catches it before
// std::exception, so a stop is reported as Stopped rather than Failed.
class EUpdateStopped : public Exception {
public:
    EUpdateStopped() : Exception("stopped") {}
};

// The archive was fetched but not every item came out right.
class EUpdateRefused : public Exception {
    using Exception::Exception;
};

// Join("/data", "meta.txt") gives "/data/meta.txt", Join("/data/", "meta.txt") adds no second
// slash, and an empty folder gives the bare name.
std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The label used at the start of the status and summary texts; the empty string is reached only by
// a value outside the three commands.
const char* WhatOf(TUpdateCommand command)
{
    switch (command) {
    case TUpdateCommand::Meta: return "meta.txt";
    case TUpdateCommand::Normali: return "Autovelox normali";
    case TUpdateCommand::Premium: return "Autovelox Premium";
    }
    return "";
}

std::string TimeOfDay()
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Day and month come first, so 5 March at 09:07 gives "05/03 09:07"; when the conversion fails
    // the status shows empty parentheses.
    if (!SysUnixToLocalFields(std::time(nullptr), year, month, day, hour, minute, second))
        return "";
    return Format("%02d/%02d %02d:%02d", day, month, hour, minute);
}

// Why an item failed, from what the extraction reports of it.
std::string ItemFailureReason(TAbErrorClass errorClass, int errorCode)
{
    // ecCabError, ecOther and any class not listed all end as "dati danneggiati"; I/O code 112
    // gets its own text and other I/O codes go through InOutErrorText.
    switch (errorClass) {
    case ecTesmarin: return AbStrRes(errorCode);
    case ecInOutError: return errorCode == 112 ? "disco pieno" : InOutErrorText(errorCode, "");
    case ecFilerError: return "dati troncati";
    case ecFileCreateError: return "impossibile creare il file";
    case ecFileOpenError: return "impossibile aprire il file";
    case ecCabError:
    case ecOther: break;
    }
    return "dati danneggiati";
}

// The name an item gets in the folder: the stored path is dropped.
std::string FlatName(const std::string& storedName)
{
    // Any of '/', '\\' or ':' ends the stored path: "maps/a\\b.txt" gives "b.txt" and "C:x" gives
    // "x"; a name ending in a separator gives "", which IsPlainName rejects.
    const std::size_t cut = storedName.find_last_of("/\\:");
    return cut == std::string::npos ? storedName : storedName.substr(cut + 1);
}

bool IsPlainName(const std::string& name)
{
    // Used both before starting the writeback of an item and when checking after extraction, so an
    // item whose flat name is empty, "." , ".." or holds a NUL is never looked up in the unpack
    // folder.
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

// "950 B", "12,5 kB", "3,4 MB": decimal units, one decimal below 100.
std::string SizeText(double bytes)
{
    static const char* const Units[] = {"B", "kB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    // Divides by 1000 until below 1000 or at TB: 950 gives "950 B", 12500 gives "12,5 kB", 150000
    // gives "150 kB"; sizes beyond the TB range stay in TB.
    while (bytes >= 1000 && unit + 1 < std::size(Units)) {
        bytes /= 1000;
        ++unit;
    }
    std::string text = unit == 0 || bytes >= 100 ? Format("%.0f", bytes) : Format("%.1f", bytes);
    // The decimal point of the formatted number becomes a comma.
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " " + Units[unit];
}

std::string DurationText(double seconds)
{
    // Rounds to the nearest second first: 59.6 gives 60 and so "1 min 00 s"; 3725 gives "1 h 02
    // min", dropping the seconds above an hour.
    const auto whole = static_cast<long long>(seconds + 0.5);
    if (whole < 60)
        return std::to_string(whole) + " s";
    if (whole < 3600)
        return Format("%lld min %02lld s", whole / 60, whole % 60);
    return Format("%lld h %02lld min", whole / 3600, whole / 60 % 60);
}

} // namespace

std::string DownloadProgressText(const std::string& name, std::uint64_t done, std::uint64_t total,
                                 double bytesPerSecond)
{
    // With name "x.zip", done 1500000, total 3000000 and a rate of 500000 the text is
    // "Scaricamento di x.zip: 1,5 MB di 3,0 MB, 500 kB/s, ancora 3 s"; a zero total drops the "di"
    // part and a zero rate drops rate and time left.
    std::string text = "Scaricamento di " + name + ": " + SizeText(static_cast<double>(done));
    if (total > 0)
        text += " di " + SizeText(static_cast<double>(total));
    if (bytesPerSecond > 0) {
        text += ", " + SizeText(bytesPerSecond) + "/s";
        if (total > done)
            text += ", ancora " + DurationText(static_cast<double>(total - done) / bytesPerSecond);
    }
    return text;
}

std::string ExceptionDisplayText(const std::string& message)
{
    // Every byte of a multi-byte UTF-8 character is above '.', as is every
    // non-ASCII character's code, so testing the last byte gives the same
    // answer as testing the last character.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    // "Errore" becomes "Errore.", while "Errore.", "finito!" and "(vedi file)" stay as they are,
    // since '.', '!' and ')' are not above '.'.
    return message;
}

// Keeps a reference, so the unzipper must outlive the controller; the window passes its own
// AbUnZipper1 member.
TUpdateController::TUpdateController(TAbUnZipper& unzipper) : FUnzipper(unzipper) {}

TUpdateController::~TUpdateController()
{
    // The worker is joined before the cleanup thread because the worker itself may start a new
    // cleanup thread at the end of Unzip.
    Stop();
    Wait();
    WaitForCleanup();
}

void TUpdateController::WaitForCleanup()
{
    // Called at the start of each command so that a new staging never overlaps removal of the
    // previous one, and so that FCleanup is not joinable when reassigned, which would terminate
    // the program.
    if (FCleanup.joinable())
        FCleanup.join();
}

void TUpdateController::SetTimeouts(long connectSeconds, long stallSeconds)
{
    // Stored only; each TUpdateDownload created later by Download receives them, so a running
    // download keeps its old values.
    FConnectTimeout = connectSeconds;
    FStallTimeout = stallSeconds;
}

std::string TUpdateController::SettingFileName() const
{
    return DownloadFolderFileName(FProgramFolder);
}

bool TUpdateController::FolderChosen() const
{
    // Only the setting file's existence counts, not whether its content names a usable folder.
    return SysFileExists(SettingFileName());
}

void TUpdateController::RecoverPendingUpdate() noexcept
{
    // Every std::exception from reading the setting or recovering is swallowed, so the caller
    // never sees one.
    try {
        if (!FolderChosen())
            return;
        const std::string folder = ReadDownloadFolder(SettingFileName());
        if (TStagedUpdate::Pending(folder))
            TStagedUpdate::Recover(folder);
    } catch (const std::exception&) {
    }
}

void TUpdateController::Wait()
{
    // Returns at once when no worker was started or it has already been joined.
    if (FWorker.joinable())
        FWorker.join();
}

bool TUpdateController::Start(TUpdateCommand command, TUpdateEvents events)
{
    // While a command runs the call is refused; the window then enables its buttons again.
    if (FRunning)
        return false;
    // A finished worker's thread is still joinable until joined, and assigning a new thread to it
    // would terminate the program.
    Wait();
    FRunning = true;
    // Cleared here so a stop requested during the previous command cannot end this one.
    FStopRequested = false;
    FWorker = std::thread([this, command, events = std::move(events)] {
        // The capture is const inside the lambda, so a copy is needed to move OnFinished out; Run
        // then gets events without OnFinished and does not call it itself.
        TUpdateEvents own = events;
        // Running is false before the window hears of the end, so that it
        // can start the next command from its handler.
        const auto finished = std::move(own.OnFinished);
        own.OnFinished = nullptr;
        const TUpdateResult result = Run(command, own);
        FRunning = false;
        if (finished)
            finished(result);
    });
    return true;
}

TUpdateResult TUpdateController::Run(TUpdateCommand command, const TUpdateEvents& events)
{
    // Joined before any state is reset, since the cleanup thread of the last command may still be
    // removing files.
    WaitForCleanup();
    FEvents = &events;
    FDetail.clear();
    FSourceURL.clear();
    FFiles = 0;
    FLastProgress = {};
    FFetch.reset();
    FUpToDate = false;
    TUpdateResult result;
    result.Command = command;
    try {
        switch (command) {
        case TUpdateCommand::Meta:
            DownloadMeta();
            break;
        case TUpdateCommand::Normali:
            DownloadNormali();
            UnzipNormali();
            break;
        case TUpdateCommand::Premium:
            DownloadPremium();
            UnzipPremium();
            break;
        }
        result.Outcome = TUpdateOutcome::Updated;
    } catch (const EUpdateStopped&) {
        result.Outcome = TUpdateOutcome::Stopped;
    } catch (const std::exception& error) {
        // The library's own Exception message is preferred over what(), then given a final full
        // stop.
        const auto* own = dynamic_cast<const Exception*>(&error);
        result.Outcome = TUpdateOutcome::Failed;
        result.Error = ExceptionDisplayText(own ? own->Message() : std::string(error.what()));
        result.Detail = FDetail;
    }
    result.Files = FFiles;
    // A not-modified answer counts as up to date only when the whole command then succeeded.
    result.UpToDate = FUpToDate && result.Outcome == TUpdateOutcome::Updated;
    FFetch.reset();
    // Archive commands report the download folder; meta.txt, and an archive command that failed
    // before staging began, report the program folder.
    result.Folder = FStaged ? FStaged->Folder() : FProgramFolder;
    if (FStaged) {
        // Nothing is left behind, whatever happened; an undo the disk does
        // not allow now waits for the next command or start.
        FStaged->Discard();
        FStaged.reset();
    }

    const std::string what = WhatOf(command);
    const std::string when = TimeOfDay();
    switch (result.Outcome) {
    case TUpdateOutcome::Updated:
        // For example Normali, 12 files, up to date in /d at 05/03 09:07 gives "Autovelox normali:
        // già aggiornato (05/03 09:07), 12 file in /d".
        if (result.UpToDate && command == TUpdateCommand::Meta) {
            result.Status = "meta.txt già aggiornato (" + when + ")";
            result.Summary = "meta.txt già aggiornato in " + result.Folder;
        } else if (result.UpToDate) {
            const std::string files = std::to_string(result.Files) + " file";
            result.Status = what + ": già aggiornato (" + when + "), " + files + " in " + result.Folder;
            result.Summary = what + ": già aggiornato, " + files + " in " + result.Folder;
        } else if (command == TUpdateCommand::Meta) {
            result.Status = "meta.txt aggiornato (" + when + ")";
            result.Summary = "meta.txt aggiornato in " + result.Folder;
        } else {
            const std::string files = std::to_string(result.Files) + " file";
            result.Status = what + " aggiornati (" + when + "): " + files + " in " + result.Folder;
            result.Summary = what + " aggiornati: " + files + " in " + result.Folder;
        }
        break;
    // A stopped or failed command leaves Summary empty.
    case TUpdateOutcome::Stopped:
        result.Status = what + ": aggiornamento interrotto (" + when + "), nessun file modificato";
        break;
    case TUpdateOutcome::Failed:
        // A failed archive command with no setting file gets the hint to choose a folder instead
        // of the generic message.
        if (command != TUpdateCommand::Meta && !FolderChosen())
            result.Status = "Scegli prima la cartella con \"Seleziona cartella download\"";
        else
            result.Status = what + ": aggiornamento non riuscito (" + when + ")";
        break;
    }
    // Cleared before OnFinished so no step can reach the caller's events once the result is
    // delivered.
    FEvents = nullptr;
    if (events.OnFinished)
        events.OnFinished(result);
    return result;
}

void TUpdateController::CheckStop() const
{
    if (FStopRequested)
        throw EUpdateStopped();
}

void TUpdateController::Phase(TUpdatePhase phase, const std::string& status)
{
    // Resetting the time means the first progress event of a new phase is never held back.
    FLastProgress = {};
    if (FEvents && FEvents->OnPhase)
        FEvents->OnPhase(phase, status);
}

void TUpdateController::Progress(TUpdatePhase phase, std::uint64_t done, std::uint64_t total, bool last)
{
    const auto now = std::chrono::steady_clock::now();
    // Events closer than 50 ms are dropped unless last: calls at 0, 20 and 60 ms send the ones at
    // 0 and 60.
    if (!last && now - FLastProgress < ProgressInterval)
        return;
    FLastProgress = now;
    if (FEvents && FEvents->OnProgress)
        FEvents->OnProgress(phase, done, total);
}

void TUpdateController::DownloadMeta()
{
    Phase(TUpdatePhase::Downloading, "Scaricamento di meta.txt...");
    MakeDataFolder(FProgramFolder);
    // Target and destination are the same file, so meta.txt is written straight into the program
    // folder without staging.
    const std::string target = Join(FProgramFolder, "meta.txt");
    Download("/meta/meta.txt", target, target);
}

void TUpdateController::DownloadNormali()
{
    DownloadArchive("/Normali/Autovelox_Normali.zip", "Autovelox_Normali.zip");
}

void TUpdateController::DownloadPremium()
{
    DownloadArchive("/Premium/Autovelox_Premium.zip", "Autovelox_Premium.zip");
}

// The folder is read again, as the extraction step always did; the staging
// folder already belongs to the one the download used.
void TUpdateController::UnzipNormali()
{
    // The value is discarded: only a failing read matters, and it ends the command before anything
    // is unpacked.
    ReadDownloadFolder(SettingFileName());
    Unzip("Autovelox_Normali.zip");
}

void TUpdateController::UnzipPremium()
{
    ReadDownloadFolder(SettingFileName());
    Unzip("Autovelox_Premium.zip");
}

int TUpdateController::ApplyArchiveFile(const std::string& archiveFile, const std::string& folder)
{
    const std::string name = Utf8Of(PathOf(archiveFile).filename());
    WaitForCleanup();
    const TUpdateEvents none;
    // A local with no callbacks, so the steps report nothing; FEvents is cleared on both the
    // normal and the failing path before it goes out of scope.
    FEvents = &none;
    FStopRequested = false;
    FFiles = 0;
    FSourceURL.clear();
    FStaged = std::make_unique<TStagedUpdate>(folder);
    FStaged->SetRemoveLater(FBackgroundCleanup);
    try {
        FStaged->Begin();
        // Where a download would have left it; a link costs nothing.
        const std::string incoming = Join(FStaged->IncomingFolder(), name);
        std::error_code error;
        std::filesystem::create_hard_link(PathOf(archiveFile), PathOf(incoming), error);
        if (error)
            std::filesystem::copy_file(PathOf(archiveFile), PathOf(incoming));
        Unzip(name);
    } catch (...) {
        FStaged->Discard();
        FStaged.reset();
        FEvents = nullptr;
        throw;
    }
    FStaged.reset();
    FEvents = nullptr;
    // The number of files moved into the folder, not counting the archive itself.
    return FFiles;
}

void TUpdateController::Download(const std::string& path, const std::string& target, const std::string& destination)
{
    FFetch = std::make_unique<TUpdateDownload>();
    FFetch->SetURL(FUpdateServer + path);
    FFetch->SetTarget(target);
    FFetch->SetDestination(destination);
    FFetch->SetTimeouts(FConnectTimeout, FStallTimeout);
    // The name shown in the status line comes from the target, not the destination.
    FFetchName = Utf8Of(PathOf(target).filename());
    FDataStarted = false;
    FLastStatus = {};
    FFetch->SetOnDownloadProgress([this](TObject*, std::uint32_t Progress, std::uint32_t ProgressMax,
                                         TURLDownloadStatus StatusCode, const std::string&, bool& Cancel) {
        // Each progress event carries the current stop request back to the download.
        Cancel = FStopRequested;
        const bool last = StatusCode == dsEndDownloadData;
        this->Progress(TUpdatePhase::Downloading, Progress, ProgressMax, last);
        if (StatusCode == dsBeginDownloadData) {
            // The rate counts what arrives now, not what a resumed
            // download already had.
            FDataStart = std::chrono::steady_clock::now();
            FDataStartCount = Progress;
            FDataStarted = true;
        }
        if (FDataStarted && (StatusCode == dsDownloadingData || last))
            DownloadStatus(Progress, ProgressMax, last);
    });
    try {
        FFetch->Execute();
    } catch (const Exception&) {
        // A failure caused by a stop is reported as Stopped; any other failure keeps the
        // download's own reason as the detail.
        CheckStop();
        FDetail = FFetch->FailureReason();
        throw;
    }
    FUpToDate = FFetch->NotModified();
}

void TUpdateController::DownloadStatus(std::uint64_t done, std::uint64_t total, bool last)
{
    const auto now = std::chrono::steady_clock::now();
    // Status lines are at most one per 500 ms, except the last.
    if (!last && now - FLastStatus < std::chrono::milliseconds(500))
        return;
    FLastStatus = now;
    const double seconds = std::chrono::duration<double>(now - FDataStart).count();
    // Too early for a rate worth showing.
    const double rate = seconds >= 0.2 && done > FDataStartCount ? (done - FDataStartCount) / seconds : 0;
    if (FEvents && FEvents->OnStatus)
        FEvents->OnStatus(DownloadProgressText(FFetchName, done, total, rate));
}

void TUpdateController::DownloadArchive(const std::string& path, const std::string& archiveName)
{
    std::string folder;
    try {
        folder = ReadDownloadFolder(SettingFileName());
    } catch (const Exception&) {
        // The detail names the missing choice only when there is no setting file at all; an
        // unreadable one keeps its own message.
        if (!FolderChosen())
            FDetail = "Nessuna cartella di download: sceglila con \"Seleziona cartella download\".";
        throw;
    }
    Phase(TUpdatePhase::Downloading, "Scaricamento di " + archiveName + "...");
    // The archive is fetched into the staging folder: the one in the
    // download folder is replaced only together with the files it holds.
    FStaged = std::make_unique<TStagedUpdate>(folder);
    FStaged->SetStepHook(FStepHook);
    FStaged->SetRemoveLater(FBackgroundCleanup);
    try {
        FStaged->Begin();
    } catch (const Exception& error) {
        FDetail = error.Message();
        // A staging folder that cannot be begun is reported as a download error naming the URL,
        // with the reason kept as the detail.
        throw Exception(Format("Error downloading URL: %s", (FUpdateServer + path).c_str()));
    }
    // Set only once staging has begun; Unzip names it in its failure detail and falls back to the
    // archive name when it is empty.
    FSourceURL = FUpdateServer + path;
    const std::string incoming = Join(FStaged->IncomingFolder(), archiveName);
    Download(path, Join(folder, archiveName), incoming);
    // The incoming copy is made from the archive already in the download folder, so Unzip finds it
    // where a download would have put it.
    if (FUpToDate) {
        // The archive on the disk is the server's: it is applied again from
        // there, which also brings back files removed from the folder.
        std::error_code error;
        std::filesystem::create_hard_link(PathOf(Join(folder, archiveName)), PathOf(incoming), error);
        if (error) {
            try {
                std::filesystem::copy_file(PathOf(Join(folder, archiveName)), PathOf(incoming));
            } catch (const std::filesystem::filesystem_error& copyError) {
                FDetail = copyError.code().message();
                throw Exception(Format("Error downloading URL: %s", FSourceURL.c_str()));
            }
        }
    }
}

// Every callback below captures locals by reference, so each way out of this method calls release
// before they are destroyed.
void TUpdateController::Unzip(const std::string& archiveName)
{
    CheckStop();
    const std::string folder = FStaged->Folder();
    const std::string unpackFolder = FStaged->UnpackFolder();
    Phase(TUpdatePhase::Unpacking, "Estrazione di " + archiveName + "...");

    // What the extraction reports of each item.
    std::vector<TAbArchiveItem*> files;
    std::map<TAbArchiveItem*, std::string> failures;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t currentSize = 0;
    TAbArchiveItem* previous = nullptr;
    FUnzipper.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem* Item, TAbProcessType, bool&) {
        // With items of 100 and 300 bytes, done is 100 while the second is unpacked; at 50 percent
        // its progress is 100 + 150 = 250 of 400.
        done += currentSize;
        currentSize = 0;
        // The previous item's file is complete: its way to the disk starts
        // while the next one is unpacked.
        if (previous && IsPlainName(FlatName(previous->FileName())))
            SysStartWriteback(Join(unpackFolder, FlatName(previous->FileName())));
        previous = nullptr;
        if (Item->IsDirectory())
            return;
        files.push_back(Item);
        previous = Item;
        // A negative size counts as 0, both here and in the total.
        currentSize = static_cast<std::uint64_t>(std::max<std::int64_t>(Item->UncompressedSize(), 0));
    });
    FUnzipper.SetOnProcessItemFailure(
        [&](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass ErrorClass, int ErrorCode) {
            // A short write shows as an incomplete transfer; a volume without
            // room for the item says why.
            const std::int64_t room = SysFreeBytes(unpackFolder);
            // A negative free-space value means unknown and never gives "disco pieno".
            const bool full = room >= 0 && room < Item->UncompressedSize();
            failures.emplace(Item, full ? "disco pieno" : ItemFailureReason(ErrorClass, ErrorCode));
        });
    FUnzipper.SetOnArchiveItemProgress([&](TObject*, TAbArchiveItem*, std::uint8_t Percent, bool& Abort) {
        Abort = FStopRequested;
        // Total is filled in before extraction starts, and the lambda reads it by reference.
        Progress(TUpdatePhase::Unpacking, done + currentSize * Percent / 100, total);
    });
    FUnzipper.SetOnArchiveProgress([&](TObject*, std::uint8_t, bool& Abort) { Abort = FStopRequested; });
    const auto release = [&] {
        FUnzipper.SetOnConfirmProcessItem(nullptr);
        FUnzipper.SetOnProcessItemFailure(nullptr);
        FUnzipper.SetOnArchiveItemProgress(nullptr);
        FUnzipper.SetOnArchiveProgress(nullptr);
        // Closed before the moves: a file held open cannot be replaced on
        // every system. The base folder goes back to one that stays.
        FUnzipper.CloseArchive();
        FUnzipper.SetBaseDirectory(folder);
    };

    try {
        FUnzipper.SetBaseDirectory(unpackFolder);
        FUnzipper.SetFileName(Join(FStaged->IncomingFolder(), archiveName));
        for (int i = 0; i < FUnzipper.Count(); ++i)
            if (!FUnzipper.Items(i)->IsDirectory())
                total += static_cast<std::uint64_t>(std::max<std::int64_t>(FUnzipper.Items(i)->UncompressedSize(), 0));
        FUnzipper.ExtractFiles("*.*");
    } catch (const EAbUserAbort&) {
        release();
        throw EUpdateStopped();
    } catch (const std::exception&) {
        release();
        // Checked after release, so a failure caused by a stop is reported as Stopped.
        CheckStop();
        FDetail = "File scaricato da " + (FSourceURL.empty() ? archiveName : FSourceURL) +
                  "; la cartella non è stata modificata.";
        throw;
    }
    Progress(TUpdatePhase::Unpacking, total, total, true);

    // An item the extraction refused without a failure (a name that would
    // leave the folder or names nothing) is a failure too.
    std::vector<std::string> lines;
    // Only non-directory items confirmed during extraction are checked.
    for (TAbArchiveItem* item : files) {
        const auto failed = failures.find(item);
        std::string reason;
        if (failed != failures.end())
            reason = failed->second;
        else if (const std::string name = FlatName(item->FileName());
                 !IsPlainName(name) || !SysFileExists(Join(unpackFolder, name)))
            reason = "nome non sicuro, non estratto";
        if (!reason.empty())
            lines.push_back(item->FileName() + ": " + reason);
    }
    release();
    CheckStop();
    if (!lines.empty()) {
        std::string message = Format("Aggiornamento non applicato: %d file di %s non sono stati estratti "
                                     "correttamente; la cartella non è stata modificata.",
                                     static_cast<int>(lines.size()), archiveName.c_str());
        // With 12 failing items the message lists the first 10 and ends with "... e altri 2".
        for (std::size_t i = 0; i < lines.size() && i < ListedItems; ++i)
            message += "\n" + lines[i];
        if (lines.size() > ListedItems)
            message += Format("\n... e altri %d", static_cast<int>(lines.size() - ListedItems));
        throw EUpdateRefused(message);
    }

    // The archive first: an item of the same name replaces it, as it would
    // when unpacked straight into the folder.
    std::vector<TSysDirEntry> entries;
    if (const int error = SysListDirectory(unpackFolder, entries))
        RaiseInOutError(error, unpackFolder);
    std::vector<TStagedFile> moves;
    bool archiveUnpacked = false;
    // True when the archive holds an item whose flat name equals the archive's own name.
    for (const TSysDirEntry& entry : entries)
        archiveUnpacked = archiveUnpacked || entry.Name == archiveName;
    if (!archiveUnpacked)
        moves.push_back({Join(FStaged->IncomingFolder(), archiveName), archiveName});
    // Only plain files of the unpack folder are moved; subfolders stay behind.
    for (const TSysDirEntry& entry : entries)
        if (!entry.IsDirectory)
            moves.push_back({Join(unpackFolder, entry.Name), entry.Name});

    Phase(TUpdatePhase::Applying, "Aggiornamento della cartella...");
    try {
        FStaged->Apply(moves);
    } catch (const Exception&) {
        // The detail depends on whether the undo is still pending in the folder.
        FDetail = TStagedUpdate::Pending(folder)
                      ? "La cartella sarà riportata com'era al prossimo comando o avvio."
                      : "La cartella è stata riportata com'era.";
        throw;
    }
    // An archive with 5 files and no item named like it gives 6 moves and 5 files.
    FFiles = static_cast<int>(moves.size()) - (archiveUnpacked ? 0 : 1);
    if (std::string leftover = FStaged->TakeLeftover(); !leftover.empty())
        FCleanup = std::thread([leftover = std::move(leftover)] { TStagedUpdate::RemoveLeftover(leftover); });
    // The state of a new download describes the archive now in place. Not
    // written, it costs one full download next time, nothing else.
    if (FFetch && !FUpToDate) {
        try {
            FFetch->CommitState();
        } catch (const Exception&) {
        }
    }
    // The applied archive stays open, as after every archive command.
    try {
        // Reopened at its final place; a failure here does not change the outcome.
        FUnzipper.SetFileName(Join(folder, archiveName));
    } catch (const std::exception&) {
    }
}
