#include "AbUnzPool.h"

#include "AbExcept.h"
#include "AbLimits.h"
#include "AbSpanSt.h"
#include "AbUtils.h"
#include "AbZipAes.h"
#include "SysFiles.h"
#include "SysUtils.h"

#include <algorithm>
#include <functional>
#include <system_error>

namespace {

// Files written ahead take room on the target's volume and a slot among
// the temporary files an interruption removes: a few at a time, and not
// much more data than one large item.
constexpr std::size_t kMaxStagedFiles = 5;
constexpr std::int64_t kMaxStagedBytes = std::int64_t{256} << 20;

// Notes that the destination failed, so that a failed write is told apart
// from damaged data.
class TOutputWatch : public TStream {
public:
    TOutputWatch(TStream& Dest, bool& Failed) : FDest(Dest), FFailed(Failed) {}
    std::size_t Read(void*, std::size_t) override { throw EStreamError("TOutputWatch.Read not supported"); }
    std::size_t Write(const void* Buffer, std::size_t Count) override
    {
        try {
            const std::size_t written = FDest.Write(Buffer, Count);
            FFailed = FFailed || written != Count;
            return written;
        } catch (...) {
            FFailed = true;
            throw;
        }
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        try {
            return FDest.Seek(Offset, Origin);
        } catch (...) {
            FFailed = true;
            throw;
        }
    }

private:
    TStream& FDest;
    bool& FFailed;
};

TAbZipItem& ZipItemOf(TAbArchiveItem* Item)
{
    auto* item = dynamic_cast<TAbZipItem*>(Item);
    if (!item)
        throw EInvalidCast("Invalid class typecast");
    return *item;
}

} // namespace

// A file written ahead under a temporary name, deleted unless moved into
// place.
class TAbZipItemPool::TStagedFile {
public:
    TStagedFile(const std::string& Folder, const TAbExtractLimits& Limits)
    {
        FName = SysTempFileName(Folder, ".vcx", true, 0666);
        if (FName.empty())
            throw EFCreateError("No temporary name available");
        SysTrackTemporaryFile(FName);
        try {
            FStream = std::make_unique<TFileStream>(FName, fmOpenReadWrite);
            FGuard = std::make_unique<TAbFreeSpaceGuard>(*FStream, FName, Limits);
        } catch (...) {
            Remove();
            throw;
        }
    }
    ~TStagedFile() { Remove(); }
    TStagedFile(const TStagedFile&) = delete;
    TStagedFile& operator=(const TStagedFile&) = delete;

    TStream& Stream() { return *FGuard; }
    void Close()
    {
        FGuard.reset();
        FStream.reset();
    }
    // 0, or the system's error code with the file left where it was.
    int MoveTo(const std::string& Target)
    {
        Close();
        const int error = SysRenameReplacing(FName, Target);
        if (error == 0) {
            SysUntrackTemporaryFile(FName);
            FName.clear();
        }
        return error;
    }

private:
    void Remove()
    {
        Close();
        if (FName.empty())
            return;
        SysDeleteFile(FName);
        SysUntrackTemporaryFile(FName);
        FName.clear();
    }

    std::string FName;
    std::unique_ptr<TFileStream> FStream;
    std::unique_ptr<TAbFreeSpaceGuard> FGuard;
};

TAbZipItemPool::TAbZipItemPool(TAbZipArchive& Archive, TPurpose Purpose, int Threads, std::string StagingFolder)
    : FArchive(Archive), FPurpose(Purpose), FThreads(Threads), FStagingFolder(std::move(StagingFolder))
{
}

TAbZipItemPool::~TAbZipItemPool()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
    }
    FChanged.notify_all();
    for (auto& worker : FWorkers)
        worker.join();
}

bool TAbZipItemPool::Suits(const TAbZipArchive& Archive)
{
    TStream& stream = Archive.Stream();
    return dynamic_cast<TFileStream*>(&stream) && !dynamic_cast<TAbSpanReadStream*>(&stream);
}

void TAbZipItemPool::Start(const std::vector<int>& Indexes)
{
    if (FThreads < 2 || !Suits(FArchive))
        return;
    FArchiveFile = dynamic_cast<TFileStream&>(FArchive.Stream()).FileName();
    for (const int index : Indexes) {
        auto* item = dynamic_cast<TAbZipItem*>(FArchive.Items(index));
        if (!item || item->IsDirectory())
            continue;
        // Encrypted items may ask for a password: one at a time, in order,
        // unless the password is settled.
        const bool aes = item->CompressionMethod() == zmWinZipAes;
        if ((item->IsEncrypted() || aes) && FPassword.empty())
            continue;
        // An AES item's key derivation costs more than decoding many a
        // small item: however small, it goes ahead.
        if (!aes && std::max(BytesOf(*item), item->CompressedSize()) < FSmallItemSize)
            continue;
        FPlan.push_back(item);
    }
    // By item, for Take; an item listed twice is found where it comes first.
    FPlanByItem.resize(FPlan.size());
    for (std::uint32_t k = 0; k < FPlanByItem.size(); ++k)
        FPlanByItem[k] = k;
    std::sort(FPlanByItem.begin(), FPlanByItem.end(), [this](std::uint32_t a, std::uint32_t b) {
        return std::less<const TAbZipItem*>()(FPlan[a], FPlan[b]) || (FPlan[a] == FPlan[b] && a < b);
    });
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(FThreads), FPlan.size());
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            FWorkers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // Fewer threads, or none: the caller's thread does the rest.
            break;
        }
    }
}

std::int64_t TAbZipItemPool::BytesOf(const TAbZipItem& Item)
{
    return std::max<std::int64_t>(Item.UncompressedSize(), 0);
}

bool TAbZipItemPool::FindInPlan(const TAbArchiveItem* Item, std::size_t& Position) const
{
    // The caller usually asks for the next one.
    if (FNextToTake < FPlan.size() && FPlan[FNextToTake] == Item) {
        Position = FNextToTake;
        return true;
    }
    const auto found = std::lower_bound(FPlanByItem.begin(), FPlanByItem.end(), Item,
        [this](std::uint32_t k, const TAbArchiveItem* wanted) {
            return std::less<const TAbArchiveItem*>()(FPlan[k], wanted);
        });
    if (found == FPlanByItem.end() || FPlan[*found] != Item)
        return false;
    Position = *found;
    return true;
}

bool TAbZipItemPool::MayStart() const
{
    if (FNextToStart >= FPlan.size())
        return false;
    if (FHeld == 0)
        return true;
    if (FPurpose == puTest)
        return FHeld < 2 * static_cast<std::size_t>(FThreads) + 2;
    return FHeld < std::min<std::size_t>(static_cast<std::size_t>(FThreads) + 2, kMaxStagedFiles) &&
           FHeldBytes + BytesOf(*FPlan[FNextToStart]) <= kMaxStagedBytes;
}

void TAbZipItemPool::Work()
{
    std::unique_ptr<TStream> reader;
    try {
        reader = OpenArchiveFile(FArchiveFile, fmOpenRead | fmShareDenyNone);
    } catch (const std::exception&) {
        // The caller's thread does every item this worker would have done.
        return;
    }
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FChanged.wait(lock, [this] { return FStop || MayStart(); });
        if (FStop)
            return;
        const std::size_t position = FNextToStart++;
        auto job = std::make_unique<TJob>();
        job->Item = FPlan[position];
        job->Bytes = BytesOf(*job->Item);
        TJob& running = *job;
        FJobs.emplace(position, std::move(job));
        ++FHeld;
        FHeldBytes += running.Bytes;
        // While other items keep the cores busy, this one gets no helper
        // threads (bzip2 blocks, reading ahead); the last one alone may use
        // every core.
        const bool alone = FRunning == 0 && FNextToStart == FPlan.size();
        ++FRunning;
        lock.unlock();
        {
            const TAbThreadsHere threads(alone ? FThreads : 1);
            Run(running, *reader);
        }
        lock.lock();
        --FRunning;
        running.State = TJob::jsDone;
        if (running.Dropped) {
            Finish(running);
            FJobs.erase(position);
        }
        FChanged.notify_all();
    }
}

void TAbZipItemPool::Run(TJob& Job, TStream& Reader)
{
    // In the order AbExtractZipItem goes: the item's headers, then the file.
    try {
        std::unique_ptr<TStream> data = OpenZipItemData(FArchive, *Job.Item, Reader, FPassword);
        if (FPurpose == puTest) {
            TAbBitBucketStream bucket(0);
            Job.Crc = DecodeZipItemBytes(*Job.Item, *data, bucket, FArchive.ExtractLimits(), {});
            return;
        }
        try {
            Job.Staged = std::make_unique<TStagedFile>(FStagingFolder, FArchive.ExtractLimits());
        } catch (const std::exception&) {
            Job.FileTrouble = true;
            return;
        }
        TOutputWatch output(Job.Staged->Stream(), Job.FileTrouble);
        Job.Crc = DecodeZipItemBytes(*Job.Item, *data, output, FArchive.ExtractLimits(), {});
        Job.Staged->Close();
    } catch (...) {
        Job.Error = std::current_exception();
        if (Job.Staged)
            Job.Staged->Close();
    }
}

void TAbZipItemPool::Finish(TJob& Job)
{
    --FHeld;
    FHeldBytes -= Job.Bytes;
    Job.Staged.reset();
    Job.Error = nullptr;
}

std::unique_ptr<TAbZipItemPool::TJob> TAbZipItemPool::Take(TAbArchiveItem* Item)
{
    std::size_t wanted = 0;
    if (FWorkers.empty() || !FindInPlan(Item, wanted))
        return nullptr;
    std::unique_lock<std::mutex> lock(FLock);
    // Asked again: the second time goes as it always went.
    if (wanted < FNextToTake)
        return nullptr;
    // Items the caller passed over are not wanted.
    for (auto it = FJobs.lower_bound(FNextToTake); it != FJobs.end() && it->first < wanted;) {
        it->second->Dropped = true;
        if (it->second->State == TJob::jsDone) {
            Finish(*it->second);
            it = FJobs.erase(it);
        } else {
            ++it;
        }
    }
    FNextToTake = wanted + 1;
    if (wanted >= FNextToStart) {
        // Not begun yet (workers start in order, so neither have the ones
        // after it been passed over): the caller's thread does it now.
        FNextToStart = wanted + 1;
        FChanged.notify_all();
        return nullptr;
    }
    const auto found = FJobs.find(wanted);
    TJob& job = *found->second;
    FChanged.wait(lock, [&] { return job.State == TJob::jsDone; });
    --FHeld;
    FHeldBytes -= job.Bytes;
    std::unique_ptr<TJob> taken = std::move(found->second);
    FJobs.erase(found);
    FChanged.notify_all();
    return taken;
}

void TAbZipItemPool::Test(TObject* Sender, TAbArchiveItem* Item)
{
    const std::unique_ptr<TJob> job = Take(Item);
    if (!job) {
        AbVerifyZipItem(Sender, Item);
        return;
    }
    if (job->Error)
        std::rethrow_exception(job->Error);
    if (job->Crc)
        CheckZipItemCrc(FArchive, ZipItemOf(Item), *job->Crc);
}

void TAbZipItemPool::Extract(TObject* Sender, TAbArchiveItem* Item, const std::string& NewName)
{
    const std::unique_ptr<TJob> job = Take(Item);
    if (!job || job->FileTrouble) {
        AbExtractZipItem(Sender, Item, NewName);
        return;
    }
    if (job->Error)
        std::rethrow_exception(job->Error);
    TAbZipItem& item = ZipItemOf(Item);
    // As in AbExtractZipItem: a reported CRC mismatch keeps its file, but
    // never in place of an earlier one.
    const bool matched = !job->Crc || CheckZipItemCrc(FArchive, item, *job->Crc);
    if (!matched && SysFileExists(NewName))
        return;
    if (const int error = job->Staged->MoveTo(NewName); error != 0) {
        // Another volume, most likely: the item is written in place.
        if (matched) {
            AbExtractZipItem(Sender, Item, NewName);
            return;
        }
        RaiseInOutError(error, NewName);
    }
    SetZipItemFileStamp(item, NewName);
}
