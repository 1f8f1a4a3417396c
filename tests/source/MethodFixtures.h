// Shared by the tests of the zip method decoders: the fixtures that
// tests/data/methods/make_fixtures.py makes at build time, and small streams.
#pragma once

#include "Classes.h"
#include "ZipItems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

inline std::string MethodFixture(const std::string& name)
{
    return std::string(VELOCARTA_METHODS_FIXTURES) + "/" + name;
}

inline std::string MethodOriginal(const std::string& name)
{
    return ReadWholeFile(MethodFixture("orig/" + name));
}

inline RawZipItem MethodItem(const std::string& zip, const std::string& name)
{
    for (auto& item : ReadZipItems(MethodFixture(zip)))
        if (item.Name == name)
            return item;
    throw std::runtime_error(name + " not in " + zip);
}

// A read-only stream over bytes that hands out at most `step` bytes per Read,
// as a decryption or span stream may.
class TrickleStream : public TStream {
public:
    explicit TrickleStream(std::string data, std::size_t step = SIZE_MAX) : FData(std::move(data)), FStep(step) {}
    std::size_t Read(void* buffer, std::size_t count) override
    {
        if (FPosition >= static_cast<std::int64_t>(FData.size()))
            return 0;
        const std::size_t n = std::min({count, FStep, FData.size() - static_cast<std::size_t>(FPosition)});
        std::memcpy(buffer, FData.data() + FPosition, n);
        FPosition += static_cast<std::int64_t>(n);
        return n;
    }
    std::size_t Write(const void*, std::size_t) override { throw EStreamError("read-only"); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        if (origin == soBeginning)
            FPosition = offset;
        else if (origin == soCurrent)
            FPosition += offset;
        else
            FPosition = static_cast<std::int64_t>(FData.size()) + offset;
        return FPosition;
    }

private:
    std::string FData;
    std::size_t FStep;
    std::int64_t FPosition = 0;
};

// Collects what is written.
class SinkStream : public TStream {
public:
    // Accepts at most `limit` bytes in all; writes beyond come back short.
    explicit SinkStream(std::size_t limit = SIZE_MAX) : FLimit(limit) {}
    std::size_t Read(void*, std::size_t) override { throw EStreamError("write-only"); }
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        const std::size_t n = std::min(count, FLimit - FData.size());
        FData.append(static_cast<const char*>(buffer), n);
        return n;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(FData.size()); }
    const std::string& Data() const { return FData; }

private:
    std::string FData;
    std::size_t FLimit;
};

// Read sizes every fixture is decoded with: byte by byte is left to the
// small items, where it stays quick.
inline const std::vector<std::size_t>& ReadSteps()
{
    static const std::vector<std::size_t> steps = {7, 4096, SIZE_MAX};
    return steps;
}

inline std::string StepName(std::size_t step)
{
    return step == SIZE_MAX ? "whole" : std::to_string(step);
}
