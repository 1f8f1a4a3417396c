// Shared pieces of the fuzz targets.
#pragma once

#include "AbArcTyp.h"
#include "Classes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

// A sink that keeps nothing and stops a run that produces too much: what a
// decoder emits beyond this is a finding of its own (an unbounded output).
class TFuzzSink : public TStream {
public:
    static constexpr std::int64_t kLimit = 64 << 20;
    struct TooMuchOutput : std::exception {};

    explicit TFuzzSink(std::int64_t aLimit = kLimit) : FLimit(aLimit) {}

    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t count) override
    {
        FSize += static_cast<std::int64_t>(count);
        if (FSize > FLimit)
            throw TooMuchOutput();
        return count;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        if (origin == soEnd)
            return FSize + offset;
        return FSize;
    }
    std::int64_t Written() const { return FSize; }

private:
    std::int64_t FLimit;
    std::int64_t FSize = 0;
};

// Copies fuzz input into a stream the readers can seek in.
inline void Fill(TMemoryStream& stream, const std::uint8_t* data, std::size_t size)
{
    if (size > 0)
        stream.WriteBuffer(data, size);
    stream.SetPosition(0);
}

// Little-endian fields at the head of an input that steer a target.
inline std::uint32_t FuzzLE(const std::uint8_t* data, std::size_t bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i-- > 0;)
        value = (value << 8) | data[i];
    return value;
}

// A property the code promises was broken: stop like a sanitizer would, so
// the fuzzer keeps the input.
[[noreturn]] inline void FuzzFail(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// A scratch folder of this process for extraction to files. The archive
// extracts into Base(), a few levels down; anything that appears beside it
// or beside a folder above it got out.
class TFuzzFolder {
public:
    TFuzzFolder()
        : FRoot(std::filesystem::temp_directory_path() / ("velocarta-fuzz-" + std::to_string(::getpid())))
    {
    }
    ~TFuzzFolder() { Clear(); }
    TFuzzFolder(const TFuzzFolder&) = delete;
    TFuzzFolder& operator=(const TFuzzFolder&) = delete;

    std::string Base() const { return Level(kDepth).string(); }

    // Empties the folder for the next input.
    void Reset()
    {
        Clear();
        std::filesystem::create_directories(Level(kDepth));
    }

    // Whether everything written stayed inside Base().
    void CheckContained() const
    {
        for (int depth = 0; depth < kDepth; ++depth) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(Level(depth), ec))
                if (entry.path() != Level(depth + 1))
                    FuzzFail("extraction wrote outside the target folder: " + entry.path().string());
        }
    }

private:
    void Clear()
    {
        std::error_code ec;
        // Items may arrive read-only; that must not stop the clean-up.
        for (auto it = std::filesystem::recursive_directory_iterator(FRoot, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(FRoot, ec);
    }

    static constexpr int kDepth = 4;
    // The folder `depth` levels below the root; the last one is Base().
    std::filesystem::path Level(int depth) const
    {
        std::filesystem::path path = FRoot;
        for (int i = 1; i <= depth; ++i)
            path /= i == kDepth ? std::string("base") : "up" + std::to_string(i);
        return path;
    }

    std::filesystem::path FRoot;
};

// At most this many items of one input are tested and extracted one by one.
inline constexpr int kFuzzMaxItems = 64;

// Tests every item and extracts it to a sink, each failure on its own, as
// the extraction loop treats items. Returns whether every item stayed within
// the limit; what they produced is added to *total when given.
inline bool TestAndExtractItems(TAbArchive& archive, std::int64_t limit = TFuzzSink::kLimit,
                                std::int64_t* total = nullptr)
{
    bool bounded = archive.Count() <= kFuzzMaxItems;
    for (int i = 0; i < archive.Count() && i < kFuzzMaxItems; ++i) {
        try {
            archive.TestItem(i);
        } catch (const std::exception&) {
        }
        TFuzzSink sink(limit);
        try {
            archive.ExtractItemToStream(i, sink);
        } catch (const TFuzzSink::TooMuchOutput&) {
            bounded = false;
        } catch (const std::exception&) {
        }
        if (total)
            *total += sink.Written();
    }
    return bounded;
}

// Files written per input at most: extraction to disk runs only below this.
inline constexpr std::int64_t kFuzzMaxFolderBytes = 8 << 20;

// Extracts everything with the stored paths into a scratch folder and checks
// that nothing landed outside it.
inline void ExtractToFolder(TAbArchive& archive)
{
    static TFuzzFolder folder;
    folder.Reset();
    try {
        archive.SetBaseDirectory(folder.Base());
        archive.SetExtractOptions({eoCreateDirs, eoRestorePath});
        archive.ExtractFiles("*");
    } catch (const std::exception&) {
    }
    folder.CheckContained();
}
