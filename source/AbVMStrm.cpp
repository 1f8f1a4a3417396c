/*
 * Keeps the stream's bytes in fixed-size pages, mapping each read or write position to a page
 * through PageFor. PageFor returns the cached page, a page already in memory (stamped as the
 * newest), a run of pages read back from the swap file, or a fresh page of zeros. The pages are
 * held in a map by offset and also in a linked list ordered from oldest to newest use. Once the
 * limit is reached, FreePage reuses the oldest page, and a dirty page is written out first,
 * together with the dirty neighbours that follow it. The swap file is created at the first
 * write-out and deleted when the stream is destroyed.
 */
#include "AbVMStrm.h"

#include "AbExcept.h"
#include "AbUtils.h"
#include "SysFiles.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// 2,048 pages of 4,096 bytes is 8 MiB, the same as DefaultMaxMemToUse, so SetMaxMemToUse can only
// keep the limit there or lower it.
constexpr std::size_t kMaxPages = 2048;
// Pages move to and from the swap file in runs of up to 64 (256 KiB): one
// system call instead of one per page.
constexpr std::size_t kRunPages = 64;

std::int64_t PageStart(std::int64_t position)
{
    // PageSize is a power of two, so masking off the low bits rounds down to the page start: 5000
    // becomes 4096.
    return position & ~(TAbVirtualMemoryStream::PageSize - 1);
}

} // namespace

TAbVirtualMemoryStream::TAbVirtualMemoryStream()
{
    // The page at offset 0 exists from the start, and SetSize never removes the first page, so the
    // map and the list never become empty.
    auto first = std::make_unique<TPage>();
    std::memset(first->Data, 0, sizeof first->Data);
    Stamp(*first);
    vmsCachePage = first.get();
    vmsPageList.emplace(0, std::move(first));
}

TAbVirtualMemoryStream::~TAbVirtualMemoryStream()
{
    // Only a stream that has written a page out has a swap file. The file stream is destroyed
    // before the file is deleted and its name untracked.
    if (vmsSwapHandle) {
        vmsSwapHandle.reset();
        SysDeleteFile(vmsSwapFileName);
        SysUntrackTemporaryFile(vmsSwapFileName);
    }
}

// --- Pages ---------------------------------------------------------------------

void TAbVirtualMemoryStream::Unlink(TPage& Page)
{
    (Page.Older ? Page.Older->Newer : vmsOldest) = Page.Newer;
    (Page.Newer ? Page.Newer->Older : vmsNewest) = Page.Older;
    // Cleared links tell Stamp that the page is no longer in the list.
    Page.Older = Page.Newer = nullptr;
}

void TAbVirtualMemoryStream::LinkNewest(TPage& Page)
{
    // Appends at the newest end; a page added to an empty list also becomes the oldest.
    Page.Older = vmsNewest;
    Page.Newer = nullptr;
    (vmsNewest ? vmsNewest->Newer : vmsOldest) = &Page;
    vmsNewest = &Page;
}

void TAbVirtualMemoryStream::Stamp(TPage& Page)
{
    // Resetting every stamp loses their relative order, but eviction follows the linked list and
    // not the stamps.
    if (vmsLRU >= static_cast<std::uint32_t>(INT32_MAX)) {
        for (auto& entry : vmsPageList)
            entry.second->LRU = 0;
        vmsLRU = 0;
    }
    Page.LRU = ++vmsLRU;
    // The list holds the pages in order of their stamps.
    if (vmsNewest != &Page) {
        // A page is in the list if it has a neighbour or is the only page. A fresh page has
        // neither, so it is only appended.
        if (Page.Older || Page.Newer || vmsOldest == &Page)
            Unlink(Page);
        LinkNewest(Page);
    }
}

std::unique_ptr<TAbVirtualMemoryStream::TPage> TAbVirtualMemoryStream::TakeOldestPage()
{
    TPage* oldest = vmsOldest;
    // Callers ensure vmsOldest is set. A dirty page must reach the swap file before its memory is
    // reused.
    if (oldest->Dirty)
        WritePageRun(*oldest);
    Unlink(*oldest);
    // The evicted page will be refilled for another offset, so the cache must no longer point at
    // it.
    if (vmsCachePage == oldest)
        vmsCachePage = nullptr;
    auto node = vmsPageList.extract(oldest->Offset);
    return std::move(node.mapped());
}

std::unique_ptr<TAbVirtualMemoryStream::TPage> TAbVirtualMemoryStream::FreePage(std::size_t Pending)
{
    // Pending counts pages already taken but not yet in the map. With a limit of 4, 3 pages in the
    // map and 1 pending, the oldest page is reused.
    if (vmsPageList.size() + Pending < vmsMaxPages || !vmsOldest)
        return std::make_unique<TPage>();
    return TakeOldestPage();
}

TAbVirtualMemoryStream::TPage& TAbVirtualMemoryStream::PageFor(std::int64_t Offset)
{
    if (vmsCachePage && vmsCachePage->Offset == Offset)
        return *vmsCachePage;
    if (auto found = vmsPageList.find(Offset); found != vmsPageList.end()) {
        Stamp(*found->second);
        vmsCachePage = found->second.get();
        return *vmsCachePage;
    }
    // Offsets below the swap file's size hold bytes that were written out. Offsets beyond it were
    // never written, so they start as zeros.
    if (Offset < vmsSwapFileSize) {
        ReadPageRun(Offset);
        return *vmsCachePage;
    }
    // A reused page still carries another offset's data, so every field is reset.
    std::unique_ptr<TPage> page = FreePage();
    page->Offset = Offset;
    page->Dirty = false;
    std::memset(page->Data, 0, sizeof page->Data);
    TPage& placed = *vmsPageList.emplace(Offset, std::move(page)).first->second;
    Stamp(placed);
    vmsCachePage = &placed;
    return placed;
}

void TAbVirtualMemoryStream::SetMaxMemToUse(std::int64_t Value)
{
    // 10,000 bytes gives (10000 + 4095) / 4096 = 3 pages, or 12,288 bytes. A value of zero or less
    // gives 1 page, and anything above 8 MiB gives 2,048.
    const std::int64_t pages = std::clamp<std::int64_t>((Value + PageSize - 1) / PageSize, 1, kMaxPages);
    vmsMaxPages = static_cast<std::size_t>(pages);
    vmsMaxMemToUse = pages * PageSize;
    while (vmsPageList.size() > vmsMaxPages)
        TakeOldestPage();
}

// --- Swap file ---------------------------------------------------------------------

void TAbVirtualMemoryStream::OpenSwapFile()
{
    // Created empty and readable by its owner only: it holds archive data.
    vmsSwapFileName = MakeTempFileName(vmsSwapFileDir, true);
    // An empty name means no temporary file could be made.
    if (vmsSwapFileName.empty())
        throw EAbVMSErrorOpenSwap(vmsSwapFileName);
    SysTrackTemporaryFile(vmsSwapFileName);
    try {
        // If opening fails, the created file is deleted and untracked before the error is raised.
        vmsSwapHandle = std::make_unique<TFileStream>(vmsSwapFileName, fmOpenReadWrite | fmShareExclusive);
    } catch (const std::exception&) {
        SysDeleteFile(vmsSwapFileName);
        SysUntrackTemporaryFile(vmsSwapFileName);
        throw EAbVMSErrorOpenSwap(vmsSwapFileName);
    }
    vmsSwapFileSize = 0;
}

std::uint8_t* TAbVirtualMemoryStream::RunBuffer()
{
    // Allocated once, at the first run longer than one page, then reused for every later run.
    if (!vmsRunBuffer)
        vmsRunBuffer = std::make_unique<std::uint8_t[]>(kRunPages * PageSize);
    return vmsRunBuffer.get();
}

void TAbVirtualMemoryStream::WritePageRun(TPage& Page)
{
    if (!vmsSwapHandle)
        OpenSwapFile();
    // Written sequentially, the oldest pages are also the lowest ones.
    TPage* run[kRunPages] = {&Page};
    std::size_t count = 1;
    // Pages written in sequence are stamped in offset order. Pages at 0, 4096 and 8192 therefore
    // go out as one 12,288-byte write.
    for (TPage* next = Page.Newer; next && count < kRunPages && next->Dirty &&
                                   next->Offset == run[count - 1]->Offset + PageSize;
         next = next->Newer)
        run[count++] = next;
    const auto bytes = static_cast<std::size_t>(PageSize) * count;
    const std::uint8_t* data = Page.Data;
    // A single page is written straight from its own data, without a copy.
    if (count > 1) {
        std::uint8_t* buffer = RunBuffer();
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(buffer + i * PageSize, run[i]->Data, PageSize);
        data = buffer;
    }
    if (vmsSwapHandle->Seek(Page.Offset, soBeginning) != Page.Offset)
        throw EAbVMSSeekFail(vmsSwapFileName);
    if (vmsSwapHandle->Write(data, bytes) != bytes)
        throw EAbVMSWriteFail(static_cast<int>(bytes), vmsSwapFileName);
    for (std::size_t i = 0; i < count; ++i)
        run[i]->Dirty = false;
    // Only page-sized blocks are written, so the swap size stays a multiple of PageSize.
    vmsSwapFileSize = std::max(vmsSwapFileSize, Page.Offset + static_cast<std::int64_t>(bytes));
}

void TAbVirtualMemoryStream::ReadPageRun(std::int64_t Offset)
{
    // Read ahead only while the run takes a small part of the pages allowed,
    // so that it never pushes out the page it was read for.
    const std::size_t limit = std::clamp<std::size_t>(vmsMaxPages / 4, 1, kRunPages);
    std::size_t count = 1;
    // The read-ahead stops at the swap file's end or at a page already in memory, so no page is
    // loaded twice.
    while (count < limit && Offset + static_cast<std::int64_t>(count) * PageSize < vmsSwapFileSize &&
           !vmsPageList.count(Offset + static_cast<std::int64_t>(count) * PageSize))
        ++count;

    std::unique_ptr<TPage> pages[kRunPages];
    for (std::size_t i = 0; i < count; ++i)
        pages[i] = FreePage(i);
    const auto bytes = static_cast<std::size_t>(PageSize) * count;
    std::uint8_t* buffer = count > 1 ? RunBuffer() : pages[0]->Data;
    if (vmsSwapHandle->Seek(Offset, soBeginning) != Offset)
        throw EAbVMSSeekFail(vmsSwapFileName);
    if (vmsSwapHandle->Read(buffer, bytes) != bytes)
        throw EAbVMSReadFail(static_cast<int>(bytes), vmsSwapFileName);
    // The page asked for goes in last: the newest, and the cached one.
    for (std::size_t i = count; i-- > 0;) {
        TPage& page = *pages[i];
        page.Offset = Offset + static_cast<std::int64_t>(i) * PageSize;
        page.Dirty = false;
        if (count > 1)
            std::memcpy(page.Data, buffer + i * PageSize, PageSize);
        TPage& placed = *vmsPageList.emplace(page.Offset, std::move(pages[i])).first->second;
        Stamp(placed);
        vmsCachePage = &placed;
    }
}

// --- Stream operations ----------------------------------------------------------------

std::size_t TAbVirtualMemoryStream::Read(void* Buffer, std::size_t Count)
{
    // Nothing lies before the start or at and after the end.
    if (vmsPosition < 0 || vmsPosition >= vmsSize)
        return 0;
    // Count is capped to INT64_MAX before the signed comparison. With a size of 10,000, position
    // 9,000 and Count 4,096, the read returns 1,000.
    const std::size_t total = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::size_t>(Count, INT64_MAX)), vmsSize - vmsPosition));
    auto* out = static_cast<std::uint8_t*>(Buffer);
    std::size_t left = total;
    while (left > 0) {
        const TPage& page = PageFor(PageStart(vmsPosition));
        const auto within = static_cast<std::size_t>(vmsPosition - page.Offset);
        // Pieces split at page boundaries: from position 4,000, a 1,000-byte read takes 96 bytes,
        // then 904.
        const std::size_t piece = std::min<std::size_t>(left, static_cast<std::size_t>(PageSize) - within);
        std::memcpy(out, page.Data + within, piece);
        out += piece;
        left -= piece;
        vmsPosition += static_cast<std::int64_t>(piece);
    }
    return total;
}

std::size_t TAbVirtualMemoryStream::Write(const void* Buffer, std::size_t Count)
{
    // A position before the start takes nothing; WriteBuffer then raises.
    if (vmsPosition < 0)
        return 0;
    const auto* in = static_cast<const std::uint8_t*>(Buffer);
    std::size_t left = Count;
    while (left > 0) {
        TPage& page = PageFor(PageStart(vmsPosition));
        const auto within = static_cast<std::size_t>(vmsPosition - page.Offset);
        const std::size_t piece = std::min<std::size_t>(left, static_cast<std::size_t>(PageSize) - within);
        std::memcpy(page.Data + within, in, piece);
        // A dirty page is written to the swap file when it is evicted.
        page.Dirty = true;
        in += piece;
        left -= piece;
        vmsPosition += static_cast<std::int64_t>(piece);
    }
    // Writing past the end grows the stream, and any gap reads as zeros because new pages start
    // cleared.
    vmsSize = std::max(vmsSize, vmsPosition);
    return Count;
}

std::int64_t TAbVirtualMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    switch (Origin) {
    // No range check here: Read and Write handle negative positions and positions past the end.
    case soBeginning: vmsPosition = Offset; break;
    case soCurrent: vmsPosition += Offset; break;
    case soEnd: vmsPosition = vmsSize + Offset; break;
    default: throw EAbVMSInvalidOrigin(static_cast<int>(Origin));
    }
    return vmsPosition;
}

void TAbVirtualMemoryStream::SetSize(std::int64_t NewSize)
{
    // A negative size is treated as zero.
    NewSize = std::max<std::int64_t>(NewSize, 0);
    if (NewSize < vmsSize) {
        // Pages wholly beyond the new end go without being written out; the
        // first page stays, so the list is never empty.
        const TPage* first = vmsPageList.empty() ? nullptr : vmsPageList.begin()->second.get();
        // Pages starting at or after NewSize go. The page that holds NewSize inside it starts
        // earlier, so it stays.
        for (auto it = vmsPageList.lower_bound(NewSize); it != vmsPageList.end();) {
            if (it->second.get() == first) {
                ++it;
                continue;
            }
            // The list holds raw pointers, so the page is unlinked before the map frees it.
            Unlink(*it->second);
            it = vmsPageList.erase(it);
        }
        // The cache may have pointed at an erased page.
        vmsCachePage = vmsPageList.empty() ? nullptr : vmsPageList.begin()->second.get();
        // NewSize rounded up to a page boundary: 5,000 gives 8,192, 4,096 stays 4,096, and 0 gives
        // 0.
        const std::int64_t swapEnd = PageStart(NewSize + PageSize - 1);
        if (vmsSwapFileSize > swapEnd) {
            // The file itself is cut too: pages written later further on
            // must not leave the old bytes readable in the gap before them.
            vmsSwapFileSize = swapEnd;
            try {
                vmsSwapHandle->SetSize(swapEnd);
            } catch (const std::exception&) {
                throw EAbVMSWriteFail(0, vmsSwapFileName);
            }
        }
        // What lay beyond the new end must read as zero when the stream
        // grows again: clear the rest of the page holding the end, and a
        // first page that lies wholly beyond it.
        if (TPage* kept = vmsCachePage; kept && kept->Offset >= swapEnd) {
            std::memset(kept->Data, 0, sizeof kept->Data);
            kept->Dirty = false;
        }
        // When NewSize is 5,000, the page at 4,096 is zeroed from byte 904 on. It is marked dirty
        // so the zeros also reach the swap file.
        if (NewSize % PageSize != 0) {
            TPage& last = PageFor(PageStart(NewSize));
            const auto within = static_cast<std::size_t>(NewSize - last.Offset);
            std::memset(last.Data + within, 0, static_cast<std::size_t>(PageSize) - within);
            last.Dirty = true;
        }
    }
    vmsSize = NewSize;
    // A position past the new end is moved back to the end.
    vmsPosition = std::min(vmsPosition, NewSize);
}
