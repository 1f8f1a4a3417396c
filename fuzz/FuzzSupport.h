// Shared pieces of the fuzz targets.
#pragma once

#include "Classes.h"

#include <cstddef>
#include <cstdint>
#include <exception>

// A sink that keeps nothing and stops a run that produces too much: what a
// decoder emits beyond this is a finding of its own (an unbounded output).
class TFuzzSink : public TStream {
public:
    static constexpr std::int64_t kLimit = 64 << 20;
    struct TooMuchOutput : std::exception {};

    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t count) override
    {
        FSize += static_cast<std::int64_t>(count);
        if (FSize > kLimit)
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
    std::int64_t FSize = 0;
};

// Copies fuzz input into a stream the readers can seek in.
inline void Fill(TMemoryStream& stream, const std::uint8_t* data, std::size_t size)
{
    if (size > 0)
        stream.WriteBuffer(data, size);
    stream.SetPosition(0);
}
