// Test-only: the raw items of a small zip file, read through its central
// directory, so that decoders can be fed an item's compressed bytes without
// the archive layer. No zip64, no spanning, no encryption.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// The sizes are the central record's 32-bit fields widened to 64 bits, and Data holds exactly
// CompressedSize bytes taken from just after the local header.
struct RawZipItem {
    std::string Name;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint32_t Crc32 = 0;
    std::uint64_t CompressedSize = 0;
    std::uint64_t UncompressedSize = 0;
    std::string Data; // the compressed bytes
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<RawZipItem> ReadZipItems(const std::string& path)
{
    const std::string zip = ReadWholeFile(path);
    // Each read is bounds-checked and throws on a short file; u32 inherits this check through its
    // two u16 reads.
    auto u16 = [&](std::size_t at) {
        if (at + 2 > zip.size())
            throw std::runtime_error("zip truncated: " + path);
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(zip[at]) | static_cast<std::uint8_t>(zip[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };

    // Scans backward from size - 22 for the end-record signature, which skips a trailing comment;
    // a file shorter than 22 bytes, or one with no signature down to offset 0, ends as npos.
    std::size_t eocd = zip.size() < 22 ? std::string::npos : zip.size() - 22;
    while (eocd != std::string::npos && u32(eocd) != 0x06054b50)
        eocd = eocd == 0 ? std::string::npos : eocd - 1;
    if (eocd == std::string::npos)
        throw std::runtime_error("no end of central directory: " + path);

    // The total entry count is at +10 and the directory offset at +16; a count of 0 returns an
    // empty vector.
    std::vector<RawZipItem> items(u16(eocd + 10));
    std::size_t at = u32(eocd + 16);
    for (auto& item : items) {
        if (u32(at) != 0x02014b50)
            throw std::runtime_error("bad central header: " + path);
        item.Flags = u16(at + 8);
        item.Method = u16(at + 10);
        item.Crc32 = u32(at + 16);
        item.CompressedSize = u32(at + 20);
        item.UncompressedSize = u32(at + 24);
        const std::size_t nameLength = u16(at + 28);
        item.Name = zip.substr(at + 46, nameLength);
        const std::size_t local = u32(at + 42);
        // The next central record follows the name, the extra field and the comment.
        at += 46 + nameLength + u16(at + 30) + u16(at + 32);
        if (u32(local) != 0x04034b50)
            throw std::runtime_error("bad local header: " + path);
        // The local name and extra lengths decide where the data starts, since they may differ
        // from the central ones.
        const std::size_t data = local + 30 + u16(local + 26) + u16(local + 28);
        if (data + item.CompressedSize > zip.size())
            throw std::runtime_error("item data truncated: " + path);
        item.Data = zip.substr(data, item.CompressedSize);
    }
    return items;
}
