// The paged memory stream driven by a script of writes, reads, seeks, size
// changes and memory limits taken from the input, each checked against a
// plain byte vector. A limit of a few pages sends most pages through the
// swap file.
#include "AbExcept.h"
#include "AbVMStrm.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kPage = TAbVirtualMemoryStream::PageSize;
// Keeps the model small and a run quick: every page beyond the memory limit
// costs a trip to the swap file. Positions may still go far beyond it.
constexpr std::int64_t kMaxContent = 32 * kPage;

class TScript {
public:
    TScript(const std::uint8_t* data, std::size_t size) : FNext(data), FEnd(data + size) {}
    bool More() const { return FNext != FEnd; }
    std::uint32_t Take(std::size_t bytes)
    {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value |= std::uint32_t{More() ? *FNext++ : std::uint8_t{0}} << (8 * i);
        return value;
    }

private:
    const std::uint8_t* FNext;
    const std::uint8_t* FEnd;
};

// A length that often lands on or next to a page border.
std::size_t TakeLength(TScript& script)
{
    const std::uint32_t v = script.Take(2);
    if (v & 0x8000)
        return static_cast<std::size_t>(std::max<std::int64_t>(
            0, ((v >> 8) & 0x0F) * kPage + static_cast<std::int8_t>(v & 0xFF)));
    return v & 0x7FFF;
}

std::int64_t MaxPages(std::int64_t limit)
{
    return std::clamp<std::int64_t>((limit + kPage - 1) / kPage, 1, 2048);
}

struct TModel {
    std::vector<std::uint8_t> Content;
    std::int64_t Position = 0;
    std::int64_t Size() const { return static_cast<std::int64_t>(Content.size()); }
};

void Check(bool ok, const std::string& what, int step)
{
    if (!ok)
        FuzzFail("paged stream, step " + std::to_string(step) + ": " + what);
}

void Run(TScript& script, TAbVirtualMemoryStream& stream, TModel& model)
{
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> expected;
    for (int step = 0; script.More() && step < 2000; ++step) {
        switch (script.Take(1) % 6) {
        case 0: { // write a pattern at the position
            const std::size_t count = TakeLength(script);
            const auto seed = static_cast<std::uint8_t>(script.Take(1));
            if (model.Position >= 0 && model.Position + static_cast<std::int64_t>(count) > kMaxContent)
                break;
            buffer.resize(count);
            for (std::size_t i = 0; i < count; ++i)
                buffer[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
            const std::size_t written = stream.Write(buffer.data(), count);
            if (model.Position < 0) {
                Check(written == 0, "a write before the start took bytes", step);
                break;
            }
            Check(written == count, "a write took " + std::to_string(written) + " of " + std::to_string(count), step);
            const auto end = static_cast<std::size_t>(model.Position) + count;
            if (end > model.Content.size())
                model.Content.resize(end, 0);
            std::copy(buffer.begin(), buffer.end(), model.Content.begin() + model.Position);
            model.Position += static_cast<std::int64_t>(count);
            break;
        }
        case 1: { // read at the position
            const std::size_t count = TakeLength(script);
            buffer.assign(count, 0xEE);
            const std::size_t got = stream.Read(buffer.data(), count);
            std::size_t want = 0;
            if (model.Position >= 0 && model.Position < model.Size())
                want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count),
                                                                        model.Size() - model.Position));
            Check(got == want, "read " + std::to_string(got) + " bytes, expected " + std::to_string(want), step);
            if (want > 0 && std::memcmp(buffer.data(), model.Content.data() + model.Position, want) != 0)
                Check(false, "read wrong bytes at " + std::to_string(model.Position), step);
            model.Position += static_cast<std::int64_t>(want);
            break;
        }
        case 2: { // seek; origin 3 is no origin at all
            const std::uint32_t origin = script.Take(1) % 4;
            const auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(script.Take(3) << 8) >> 8);
            std::int64_t target = model.Position;
            if (origin == 3) {
                bool raised = false;
                try {
                    stream.Seek(offset, static_cast<TSeekOrigin>(origin));
                } catch (const EAbVMSInvalidOrigin&) {
                    raised = true;
                }
                Check(raised, "an unknown seek origin was accepted", step);
                break;
            }
            target = origin == 0 ? offset : origin == 1 ? model.Position + offset : model.Size() + offset;
            const std::int64_t got = stream.Seek(offset, static_cast<TSeekOrigin>(origin));
            Check(got == target, "seek gave " + std::to_string(got) + ", expected " + std::to_string(target), step);
            model.Position = target;
            break;
        }
        case 3: { // change the size
            const std::int64_t size = script.Take(3) % (kMaxContent + 1);
            stream.SetSize(size);
            model.Content.resize(static_cast<std::size_t>(size), 0);
            model.Position = std::min(model.Position, size);
            break;
        }
        case 4: { // change the memory limit
            // Mostly below the content's size, so that pages keep moving.
            const std::int64_t limit = script.Take(2) % (48 * kPage);
            stream.SetMaxMemToUse(limit);
            Check(stream.MaxMemToUse() == MaxPages(limit) * kPage, "memory limit " + std::to_string(stream.MaxMemToUse()),
                  step);
            break;
        }
        default: { // read everything back from the start
            stream.SetPosition(0);
            expected.resize(model.Content.size());
            const std::size_t got = stream.Read(expected.data(), expected.size());
            Check(got == model.Content.size() && expected == model.Content, "the content differs", step);
            stream.SetPosition(model.Position);
            break;
        }
        }
        Check(stream.Size() == model.Size(), "size " + std::to_string(stream.Size()), step);
        Check(stream.Position() == model.Position, "position " + std::to_string(stream.Position()), step);
        Check(stream.PagesInMemory() <= MaxPages(stream.MaxMemToUse()),
              std::to_string(stream.PagesInMemory()) + " pages in memory", step);
    }
}

} // namespace

int FuzzVMStream(const std::uint8_t* data, std::size_t size)
{
    TScript script(data, size);
    std::string swapFile;
    {
        TAbVirtualMemoryStream stream;
        stream.SetMaxMemToUse((script.Take(1) % 8) * kPage);
        TModel model;
        // Nothing here may raise but the unknown origin, which Run expects:
        // any other error escapes and counts as a finding.
        Run(script, stream, model);
        swapFile = stream.SwapFileName();
    }
    if (!swapFile.empty() && std::filesystem::exists(swapFile))
        FuzzFail("the swap file " + swapFile + " outlived its stream");
    return 0;
}
