// Builds small zip archives byte by byte, so tests can shape every field:
// names, flags, hosts, extra fields, comments, zip64 records, stubs.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// One entry as written twice, in its local header and in the central directory. The override
// fields let a test make the two disagree or carry wrong values.
struct ZipEntryLayout {
    std::string Name;                // stored name bytes
    std::string Data;                // uncompressed content
    std::uint16_t Method = 0;        // 0 stored, 8 deflated (made with zlib)
    std::uint16_t Flags = 0;
    std::uint16_t VersionMadeBy = 20; // high byte: host
    std::uint16_t VersionNeeded = 20;
    std::uint32_t ExternalAttributes = 0;
    std::uint16_t Time = 0x6000;      // 12:00:00
    std::uint16_t Date = 0x5A2F;      // 2025-01-15
    std::string CentralExtra;
    std::string LocalExtra;
    std::string Comment;
    bool Zip64Sizes = false;          // saturate sizes and offset, add a 0x0001 field
    std::int64_t CrcOverride = -1;    // a wrong CRC on purpose
    // Negative means unset, and the length of the packed bytes is written. The packed bytes
    // themselves never change.
    std::int64_t CompressedOverride = -1;
    std::string LocalNameOverride;    // a local name that differs on purpose
    bool HasLocalNameOverride = false;
    std::string Packed;               // with HasPacked: the stored data as given (any method)
    bool HasPacked = false;
};

struct ZipLayout {
    std::vector<ZipEntryLayout> Entries;
    std::string Prefix;               // bytes before the first local header (a stub)
    // With false, every offset written is counted from the end of Prefix; with true, from the
    // start of the output.
    bool OffsetsCountPrefix = true;   // false: offsets relative to the embedded zip
    std::string Comment;
    bool Zip64End = false;            // zip64 record and locator, saturated 32-bit end fields
    std::string Trailer;              // bytes after the directory end
    std::uint16_t DiskNumber = 0;
};

namespace zipbuilder {

// Writes little-endian, as zip fields are stored, keeping only the low 16 bits of v.
inline void Put16(std::string& s, std::uint32_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, std::uint32_t v)
{
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, std::uint64_t v)
{
    Put32(s, static_cast<std::uint32_t>(v));
    Put32(s, static_cast<std::uint32_t>(v >> 32));
}

// An extra-field record: 16-bit id, 16-bit data length, then the data.
inline std::string Field(std::uint16_t id, const std::string& data)
{
    std::string s;
    Put16(s, id);
    Put16(s, static_cast<std::uint32_t>(data.size()));
    return s + data;
}

// Raw deflate (no zlib header) as zip stores it; windowBits 31 makes a gzip member.
inline std::string Deflate(const std::string& data, int level = 6, int windowBits = -15)
{
    // Zero-initialised so zlib uses its default allocator.
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst case for this stream's settings, plus 16 bytes of slack, so the
    // single Z_FINISH call completes. The string is then cut to total_out.
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Standard zlib CRC-32 over the given bytes, started from 0.
inline std::uint32_t Crc(const std::string& data)
{
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

} // namespace zipbuilder

// Writes Prefix, then each entry's local header and data in order. After that come the central
// directory, the optional zip64 end record and locator, the end record, Comment and Trailer.
// Offsets are output positions less base.
inline std::string BuildZip(const ZipLayout& spec)
{
    using namespace zipbuilder;
    std::string out = spec.Prefix;
    // Example: a 100-byte Prefix with OffsetsCountPrefix false makes the first local header's
    // offset 0 instead of 100.
    const std::uint32_t base = spec.OffsetsCountPrefix ? 0 : static_cast<std::uint32_t>(spec.Prefix.size());
    std::string central;
    for (const auto& e : spec.Entries) {
        // HasPacked wins. Otherwise method 8 deflates Data, and every other method stores Data as
        // is, whatever the method number claims.
        const std::string packed = e.HasPacked ? e.Packed : e.Method == 8 ? Deflate(e.Data) : e.Data;
        // Without an override, the CRC covers Data, not the packed bytes.
        const std::uint32_t crc = e.CrcOverride >= 0 ? static_cast<std::uint32_t>(e.CrcOverride) : Crc(e.Data);
        const std::uint64_t compressed = e.CompressedOverride >= 0 ? static_cast<std::uint64_t>(e.CompressedOverride) : packed.size();
        const std::uint64_t offset = out.size() - base;
        const std::string localName = e.HasLocalNameOverride ? e.LocalNameOverride : e.Name;

        std::string localExtra = e.LocalExtra;
        std::string centralExtra = e.CentralExtra;
        // The same z64 buffer serves both headers. The local field holds the two sizes (16 bytes),
        // then the offset is appended for the central field (24 bytes). Both fields go before any
        // extras the test supplied.
        if (e.Zip64Sizes) {
            std::string z64;
            Put64(z64, e.Data.size());
            Put64(z64, compressed);
            localExtra = Field(0x0001, z64) + localExtra;
            Put64(z64, offset);
            centralExtra = Field(0x0001, z64) + centralExtra;
        }
        std::string local;
        Put32(local, 0x04034B50);
        Put16(local, e.VersionNeeded);
        Put16(local, e.Flags);
        Put16(local, e.Method);
        Put16(local, e.Time);
        Put16(local, e.Date);
        Put32(local, crc);
        Put32(local, e.Zip64Sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(compressed));
        Put32(local, e.Zip64Sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.Data.size()));
        // The local header uses localName while the central one uses Name, so an override shows up
        // only in the local header.
        Put16(local, static_cast<std::uint32_t>(localName.size()));
        Put16(local, static_cast<std::uint32_t>(localExtra.size()));
        out += local + localName + localExtra + packed;

        Put32(central, 0x02014B50);
        Put16(central, e.VersionMadeBy);
        Put16(central, e.VersionNeeded);
        Put16(central, e.Flags);
        Put16(central, e.Method);
        Put16(central, e.Time);
        Put16(central, e.Date);
        Put32(central, crc);
        Put32(central, e.Zip64Sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(compressed));
        Put32(central, e.Zip64Sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.Data.size()));
        Put16(central, static_cast<std::uint32_t>(e.Name.size()));
        Put16(central, static_cast<std::uint32_t>(centralExtra.size()));
        Put16(central, static_cast<std::uint32_t>(e.Comment.size()));
        // Disk number start and internal attributes, both zero.
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, e.ExternalAttributes);
        Put32(central, e.Zip64Sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        central += e.Name + centralExtra + e.Comment;
    }
    const std::uint64_t directoryOffset = out.size() - base;
    out += central;
    const std::uint64_t count = spec.Entries.size();
    if (spec.Zip64End) {
        // Where the zip64 end record begins; the locator points here.
        const std::uint64_t recordOffset = out.size() - base;
        std::string record;
        Put32(record, 0x06064B50);
        // Size of the record not counting its signature and this field: 2+2+4+4+8+8+8+8 = 44.
        Put64(record, 44);
        Put16(record, 45);
        Put16(record, 45);
        Put32(record, spec.DiskNumber);
        Put32(record, 0);
        Put64(record, count);
        Put64(record, count);
        Put64(record, central.size());
        Put64(record, directoryOffset);
        std::string locator;
        Put32(locator, 0x07064B50);
        Put32(locator, 0);
        Put64(locator, recordOffset);
        // Total number of disks, one more than the record's disk number.
        Put32(locator, spec.DiskNumber + 1u);
        out += record + locator;
    }
    std::string end;
    Put32(end, 0x06054B50);
    // With Zip64End every count, size and offset here is saturated, so a reader must take them
    // from the zip64 record.
    Put16(end, spec.Zip64End ? 0xFFFF : spec.DiskNumber);
    Put16(end, spec.Zip64End ? 0xFFFF : 0);
    Put16(end, spec.Zip64End ? 0xFFFF : static_cast<std::uint32_t>(count));
    Put16(end, spec.Zip64End ? 0xFFFF : static_cast<std::uint32_t>(count));
    Put32(end, spec.Zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    Put32(end, spec.Zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directoryOffset));
    Put16(end, static_cast<std::uint32_t>(spec.Comment.size()));
    // Trailer follows the comment but is not counted in the comment length.
    out += end + spec.Comment + spec.Trailer;
    return out;
}
