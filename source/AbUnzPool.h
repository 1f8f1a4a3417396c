// Zip items decoded ahead on a small pool of threads, handed back one by one
// in the order the caller goes through the archive.
#pragma once

#include "AbUnzPrc.h"
#include "AbZipTyp.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The pool stands in for the archive's test or extract helper: Test and
// Extract keep AbVerifyZipItem's and AbExtractZipItem's contract, so the
// caller's loop, its events and its messages stay as they are. Each worker
// reads the archive through a stream of its own. An item the pool cannot
// take (a folder, a small item, an encrypted item whose password may have
// to be asked for, one not planned, a set of volumes) is done by the
// caller's thread as before. Files written ahead wait under a temporary
// name in the staging folder until Extract puts them in place; whatever is
// not asked for is deleted.
class TAbZipItemPool {
public:
    enum TPurpose { puTest, puExtract };

    // Threads below 2 leave everything to the caller's thread. The staging
    // folder (extraction only) should be on the volume the files go to;
    // where it is not, the item is extracted again in place.
    TAbZipItemPool(TAbZipArchive& Archive, TPurpose Purpose, int Threads, std::string StagingFolder = {});
    ~TAbZipItemPool();
    TAbZipItemPool(const TAbZipItemPool&) = delete;
    TAbZipItemPool& operator=(const TAbZipItemPool&) = delete;

    // Before Start: the one password the caller offers every item, given up
    // front with nobody to ask for another. Encrypted items then go to the
    // workers too, decrypted with it; without it they stay with the caller.
    void SetFixedPassword(std::string Password) { FPassword = std::move(Password); }

    // Before Start: items smaller than this (WinZip AES ones excepted) stay
    // with the caller's thread, for handing them over costs more than
    // decoding them.
    void SetSmallItemSize(std::int64_t Bytes) { FSmallItemSize = Bytes; }
    static constexpr std::int64_t kDefaultSmallItemSize = 64 * 1024;

    // The items in the order they will be asked for; work starts at once.
    void Start(const std::vector<int>& Indexes);

    void Test(TObject* Sender, TAbArchiveItem* Item);
    void Extract(TObject* Sender, TAbArchiveItem* Item, const std::string& NewName);

    // Whether the archive's items can be decoded apart at all.
    static bool Suits(const TAbZipArchive& Archive);

private:
    class TStagedFile;
    struct TJob {
        TAbZipItem* Item = nullptr;
        std::int64_t Bytes = 0;
        enum { jsRunning, jsDone } State = jsRunning;
        bool Dropped = false;
        std::exception_ptr Error;
        std::optional<std::uint32_t> Crc; // none: the item stores no CRC
        // The staging file could not be written: the caller's thread does
        // the item again, and meets the trouble itself.
        bool FileTrouble = false;
        std::unique_ptr<TStagedFile> Staged;
    };

    void Work();
    void Run(TJob& Job, TStream& Reader);
    bool MayStart() const;
    static std::int64_t BytesOf(const TAbZipItem& Item);
    // Where Item stands in the plan; false when it is not in it.
    bool FindInPlan(const TAbArchiveItem* Item, std::size_t& Position) const;
    // The job for Item once it is done, or null when the caller's thread
    // must do it; skipped jobs before it are dropped.
    std::unique_ptr<TJob> Take(TAbArchiveItem* Item);
    void Finish(TJob& Job);

    TAbZipArchive& FArchive;
    const TPurpose FPurpose;
    const int FThreads;
    const std::string FStagingFolder;
    std::string FArchiveFile;
    std::string FPassword;
    std::int64_t FSmallItemSize = kDefaultSmallItemSize;
    // An archive may hold a hundred thousand items: the plan costs a few
    // bytes per item, and only jobs begun hold more.
    std::vector<TAbZipItem*> FPlan;
    std::vector<std::uint32_t> FPlanByItem; // positions in FPlan, ordered by item
    std::map<std::size_t, std::unique_ptr<TJob>> FJobs; // begun, not yet taken or finished

    std::mutex FLock;
    std::condition_variable FChanged;
    std::size_t FNextToStart = 0; // in the plan
    std::size_t FNextToTake = 0;
    std::size_t FRunning = 0;   // jobs being decoded
    std::size_t FHeld = 0;      // jobs running or done and not yet taken
    std::int64_t FHeldBytes = 0; // their sizes
    bool FStop = false;
    std::vector<std::thread> FWorkers;
};
