// A read-write stream that keeps its content in 4 KiB pages in memory up to a
// limit and moves the least recently used pages to a swap file beyond it.
// Holds the decompressed tar data of a .tgz or .tbz while it is read.
#pragma once

#include "Classes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <map>

class TAbVirtualMemoryStream : public TStream {
public:
    static constexpr std::int64_t PageSize = 4096;
    static constexpr std::int64_t DefaultMaxMemToUse = 0x800000;

    TAbVirtualMemoryStream();
    // Closes and deletes the swap file.
    ~TAbVirtualMemoryStream() override;
    TAbVirtualMemoryStream(const TAbVirtualMemoryStream&) = delete;
    TAbVirtualMemoryStream& operator=(const TAbVirtualMemoryStream&) = delete;

    std::size_t Read(void* Buffer, std::size_t Count) override;
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    // Any position is accepted, also beyond the end; an unknown origin raises
    // EAbVMSInvalidOrigin.
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return vmsSize; }
    void SetSize(std::int64_t NewSize) override;

    std::int64_t MaxMemToUse() const { return vmsMaxMemToUse; }
    // Rounded up to whole pages, at least one and at most 2,048; pages over
    // the new limit leave memory (through the swap file when dirty).
    void SetMaxMemToUse(std::int64_t Value);
    const std::string& SwapFileDir() const { return vmsSwapFileDir; }
    void SetSwapFileDir(const std::string& Value) { vmsSwapFileDir = Value; }
    // Empty until the first page went out.
    const std::string& SwapFileName() const { return vmsSwapFileName; }
    int PagesInMemory() const { return static_cast<int>(vmsPageList.size()); }

private:
    struct TPage {
        std::int64_t Offset = 0;
        std::uint32_t LRU = 0;
        bool Dirty = false;
        // Neighbours in order of use, oldest first: the page to drop next is
        // found without comparing the stamps of all pages.
        TPage* Older = nullptr;
        TPage* Newer = nullptr;
        std::uint8_t Data[PageSize];
    };

    void Stamp(TPage& Page);
    void Unlink(TPage& Page);
    void LinkNewest(TPage& Page);
    // The page holding Offset (a multiple of PageSize), loaded when needed.
    TPage& PageFor(std::int64_t Offset);
    // Drops the least recently used page, writing it out first when dirty.
    std::unique_ptr<TPage> TakeOldestPage();
    // A page to fill: a new one while below the limit (Pending pages
    // already taken count against it), else the oldest.
    std::unique_ptr<TPage> FreePage(std::size_t Pending = 0);
    void OpenSwapFile();
    // Writes Page and the dirty pages that follow it in age and in offset
    // (up to a run's length) with one write; all of them become clean.
    void WritePageRun(TPage& Page);
    // Reads the page at Offset and the absent ones after it (up to a run's
    // length) with one read; the one at Offset becomes the newest.
    void ReadPageRun(std::int64_t Offset);
    std::uint8_t* RunBuffer();

    TPage* vmsCachePage = nullptr;
    std::uint32_t vmsLRU = 0;
    std::int64_t vmsMaxMemToUse = DefaultMaxMemToUse;
    std::size_t vmsMaxPages = static_cast<std::size_t>(DefaultMaxMemToUse / PageSize);
    // The pages in memory by offset.
    std::map<std::int64_t, std::unique_ptr<TPage>> vmsPageList;
    TPage* vmsOldest = nullptr;
    TPage* vmsNewest = nullptr;
    std::int64_t vmsPosition = 0;
    std::int64_t vmsSize = 0;
    std::string vmsSwapFileDir;
    std::string vmsSwapFileName;
    std::int64_t vmsSwapFileSize = 0;
    std::unique_ptr<TFileStream> vmsSwapHandle;
    // Room for one run of pages on its way to or from the swap file.
    std::unique_ptr<std::uint8_t[]> vmsRunBuffer;
};
