// A bzip2 stream from arbitrary bytes, decoded with its blocks on several
// threads and with one library stream: both must write the same bytes and
// end with the same error, as a zip item (the first two bytes give its size
// in KiB) and as a .bz2 file.
#include "AbBzip2.h"
#include "AbBzip2Typ.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace {

constexpr std::int64_t kOutputLimit = 4 << 20;

class TFuzzCollector : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        if (static_cast<std::int64_t>(FData.size() + count) > kOutputLimit)
            throw TFuzzSink::TooMuchOutput();
        FData.append(static_cast<const char*>(buffer), count);
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(FData.size()); }
    const std::string& Data() const { return FData; }

private:
    std::string FData;
};

struct TOutcome {
    std::string Data;
    std::string Error;
};

template <class Decode>
TOutcome Run(int threads, const std::uint8_t* data, std::size_t size, Decode decode)
{
    SetBzip2BlockThreads(threads);
    TMemoryStream input;
    Fill(input, data, size);
    TFuzzCollector out;
    TOutcome outcome;
    try {
        decode(input, out);
    } catch (const TFuzzSink::TooMuchOutput&) {
        outcome.Error = "too much output";
    } catch (const std::exception& e) {
        outcome.Error = std::string(typeid(e).name()) + ": " + e.what();
    }
    SetBzip2BlockThreads(0);
    outcome.Data = out.Data();
    return outcome;
}

template <class Decode>
void Compare(const char* what, const std::uint8_t* data, std::size_t size, Decode decode)
{
    const TOutcome one = Run(1, data, size, decode);
    const TOutcome many = Run(3, data, size, decode);
    if (one.Data != many.Data || one.Error != many.Error) {
        std::fprintf(stderr, "%s: one stream wrote %zu bytes and raised \"%s\"; blocks apart wrote %zu and raised \"%s\"\n",
                     what, one.Data.size(), one.Error.c_str(), many.Data.size(), many.Error.c_str());
        std::abort();
    }
}

} // namespace

int FuzzBzip2Blocks(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::int64_t itemSize = static_cast<std::int64_t>(FuzzLE(data, 2)) << 10;
    Compare("zip item", data + 2, size - 2, [&](TStream& in, TStream& out) {
        Bzip2DecodeZipItem(in, out, std::min(itemSize, kOutputLimit));
    });
    Compare("file", data + 2, size - 2, [](TStream& in, TStream& out) { DecompressBzip2(in, out); });
    return 0;
}
