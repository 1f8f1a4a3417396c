// The update commands without a window: "Aggiorna Meta" and the two archive
// commands, from the download to the all-or-nothing apply, with the texts
// that tell the user what happened. The window (Qt on Linux, Win32 on
// Windows) and the headless mode drive it; it knows no window toolkit. A
// command runs on the caller's thread (Run) or on a worker thread of its own
// (Start); its events arrive on the thread that runs it.
#pragma once

#include "AbUnzper.h"
#include "StagedUpdate.h"
#include "UpdateDownload.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The update server (scheme, host, optional port) and the banner's web
// address, both fixed when the program is built.
extern const char* const UpdateServer;
extern const char* const WebAddress;

// The text the error display shows for a message: a full stop is added when
// the last character's code is above that of '.'.
std::string ExceptionDisplayText(const std::string& message);

// A download's status text: "Scaricamento di <name>: 1,2 MB di 3,4 MB,
// 250 kB/s, ancora 5 s"; without a total (0) or a rate (0) those parts
// are left out.
std::string DownloadProgressText(const std::string& name, std::uint64_t done, std::uint64_t total,
                                 double bytesPerSecond);

enum class TUpdateCommand { Meta, Normali, Premium };
enum class TUpdatePhase { Downloading, Unpacking, Applying };
enum class TUpdateOutcome { Updated, Failed, Stopped };

struct TUpdateResult {
    TUpdateCommand Command = TUpdateCommand::Meta;
    TUpdateOutcome Outcome = TUpdateOutcome::Failed;
    // Failed: the message as the error display shows it, and an optional
    // second line naming the file or address and the cause.
    std::string Error;
    std::string Detail;
    // One short line for the window's status line.
    std::string Status;
    // Updated: what was updated and where, for the headless result line.
    std::string Summary;
    int Files = 0;  // files the archive put into the folder
    std::string Folder;
    // Updated without a download: the server still has the file on the
    // disk (an archive is then applied again from there).
    bool UpToDate = false;
};

struct TUpdateEvents {
    // A new phase and its status text.
    std::function<void(TUpdatePhase Phase, const std::string& Status)> OnPhase;
    // Bytes downloaded, then bytes unpacked, of the total (0 while unknown).
    // At most every few tens of milliseconds, and once at the end of a phase.
    std::function<void(TUpdatePhase Phase, std::uint64_t Done, std::uint64_t Total)> OnProgress;
    // The running download's status text, refreshed about twice a second:
    // what arrived of how much, the rate and the time left.
    std::function<void(const std::string& Status)> OnStatus;
    std::function<void(const TUpdateResult& Result)> OnFinished;
};

class TUpdateController {
public:
    // `unzipper` is the window's AbUnZipper1; the controller uses it while a
    // command runs, and leaves the applied archive open in it afterwards.
    explicit TUpdateController(TAbUnZipper& unzipper);
    ~TUpdateController();
    TUpdateController(const TUpdateController&) = delete;
    TUpdateController& operator=(const TUpdateController&) = delete;

    // Where meta.txt and Cartella_download.txt live, and the update server.
    const std::string& ProgramFolder() const { return FProgramFolder; }
    void SetProgramFolder(const std::string& folder) { FProgramFolder = folder; }
    const std::string& UpdateServerAddress() const { return FUpdateServer; }
    void SetUpdateServerAddress(const std::string& address) { FUpdateServer = address; }
    // Seconds a connection may take to open, and a transfer may stall.
    void SetTimeouts(long connectSeconds, long stallSeconds);

    // Runs one command on this thread; OnFinished is called before it returns.
    TUpdateResult Run(TUpdateCommand command, const TUpdateEvents& events);
    // Runs it on a worker thread. False when a command is still running.
    bool Start(TUpdateCommand command, TUpdateEvents events);
    bool Running() const { return FRunning; }
    // Asks the running command to stop: the download is aborted, the
    // unpacking ends after the item under way, nothing is applied. Once the
    // files are being moved into place the apply finishes instead. Returns
    // at once; Wait() waits for the end.
    void Stop() { FStopRequested = true; }
    void Wait();

    // Whether a download folder was chosen (the setting file exists).
    bool FolderChosen() const;
    // Undoes an update that an earlier run left half done, in the chosen
    // folder; quietly, since the next command reports what still fails.
    void RecoverPendingUpdate() noexcept;

    // Unpacks an archive that is already on the disk into `folder` and
    // applies it as an archive command applies its download; returns the
    // number of files. Raises what the command would show. For the
    // benchmark.
    int ApplyArchiveFile(const std::string& archiveFile, const std::string& folder);

    // Whether the files an update replaced are removed on a thread of their
    // own after the update is complete (off: before the command ends). The
    // next command, and the destructor, wait for that removal first.
    void SetBackgroundCleanup(bool on) { FBackgroundCleanup = on; }
    void WaitForCleanup();

    // For tests: called at every step of the apply.
    void SetStepHook(TStagedUpdate::TStepHook hook) { FStepHook = std::move(hook); }

    // The steps of the commands.
    void DownloadMeta();
    void DownloadNormali();
    void DownloadPremium();
    void UnzipNormali();
    void UnzipPremium();

private:
    void Download(const std::string& path, const std::string& target, const std::string& destination);
    void DownloadStatus(std::uint64_t done, std::uint64_t total, bool last);
    void DownloadArchive(const std::string& path, const std::string& archiveName);
    void Unzip(const std::string& archiveName);
    void Progress(TUpdatePhase phase, std::uint64_t done, std::uint64_t total, bool last = false);
    void Phase(TUpdatePhase phase, const std::string& status);
    void CheckStop() const;
    std::string SettingFileName() const;

    TAbUnZipper& FUnzipper;
    std::string FProgramFolder;
    std::string FUpdateServer;
    long FConnectTimeout = 30;
    long FStallTimeout = 30;
    TStagedUpdate::TStepHook FStepHook;

    // The command under way.
    const TUpdateEvents* FEvents = nullptr;
    std::unique_ptr<TStagedUpdate> FStaged;
    std::string FDetail;
    std::string FSourceURL;
    int FFiles = 0;
    std::chrono::steady_clock::time_point FLastProgress;
    // The archive's download, whose state is written once it is applied.
    std::unique_ptr<TUpdateDownload> FFetch;
    bool FUpToDate = false;
    // For the download's rate: when and at which count its data began.
    std::string FFetchName;
    std::chrono::steady_clock::time_point FDataStart;
    std::uint64_t FDataStartCount = 0;
    bool FDataStarted = false;
    std::chrono::steady_clock::time_point FLastStatus;

    bool FBackgroundCleanup = false;
    std::thread FCleanup;

    std::thread FWorker;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FStopRequested{false};
};
