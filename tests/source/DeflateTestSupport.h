// Shared pieces of the Deflate decoder tests: zlib as the oracle, data
// generators, a bit writer for hand-made streams and stream helpers.
#pragma once

#include "AbDfBase.h"
#include "AbDfDec.h"
#include "Classes.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace dftest {

using Bytes = std::vector<std::uint8_t>;

// Raw deflate (no zlib or gzip wrapper) by zlib.
inline Bytes ZlibDeflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY, int windowBits = 15,
                         int memLevel = 8)
{
    z_stream z{};
    // A negative windowBits is how zlib is asked for raw deflate with no header or trailer. Level,
    // memLevel and strategy go to zlib unchanged, and any value zlib rejects ends in the
    // runtime_error.
    if (deflateInit2(&z, level, Z_DEFLATED, -windowBits, memLevel, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound is zlib's upper bound for the whole input under these settings. The extra 64
    // bytes are slack, so the single Z_FINISH call below has room to finish.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    // zlib declares next_in as non-const, but deflate only reads through it.
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // All input and all output room go to zlib in one call. Anything but Z_STREAM_END means zlib
    // could not finish, and that throws instead of returning a cut stream.
    const int rc = deflate(&z, Z_FINISH);
    // The state is freed before the check, so the success path and the error path both release it.
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    // total_out is the count zlib wrote; the rest of the bound-sized buffer is dropped.
    out.resize(z.total_out);
    return out;
}

// zlib's own raw inflate: output and the count of input bytes it used.
inline Bytes ZlibInflate(const Bytes& compressed, std::size_t* consumed = nullptr)
{
    z_stream z{};
    // -15 asks for raw deflate with the largest 32 KiB window, so the distances of any raw stream
    // are accepted.
    if (inflateInit2(&z, -15) != Z_OK)
        throw std::runtime_error("inflateInit2");
    Bytes out;
    std::uint8_t chunk[65536];
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc;
    // Each pass gives zlib a fresh 64 KiB chunk and appends what it produced. A stream cut short
    // stops making progress, inflate then returns an error code and the function throws, so the
    // loop ends either way.
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("zlib inflate failed");
        }
        // The produced count is the chunk size minus the room zlib left unused.
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (rc != Z_STREAM_END);
    // inflate stops reading at the end of the final block, so total_in leaves out any bytes that
    // follow the stream.
    if (consumed)
        *consumed = z.total_in;
    inflateEnd(&z);
    return out;
}

// 0 and 1 are the start values zlib's crc32 and adler32 take for a fresh checksum, so empty data
// give 0 and 1.
inline std::uint32_t ZlibCrc32(const Bytes& data)
{
    return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}
inline std::uint32_t ZlibAdler32(const Bytes& data)
{
    return static_cast<std::uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
}

// --- Data -------------------------------------------------------------------

inline Bytes RandomBytes(std::size_t size, std::uint32_t seed)
{
    Bytes data(size);
    // mt19937 output is fixed by the C++ standard for a given seed, so the same seed gives the
    // same bytes on every platform. Each byte keeps the low 8 bits of one draw.
    std::mt19937 random(seed);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    return data;
}

// Words from a small vocabulary with punctuation and line breaks: compresses
// like prose.
inline Bytes TextBytes(std::size_t size, std::uint32_t seed)
{
    static const char* const words[] = {"the", "velocity", "camera", "archive", "of", "and", "a", "data", "segment",
                                        "road", "speed", "limit", "to", "in", "is", "for", "with", "zone", "north",
                                        "update", "premium", "normal", "file", "folder", "download", "kilometres"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        // One of the 26 words is picked through the modulo. A second draw r in 0 to 19 then picks
        // ".\n" once in 20, ", " once in 20 and a space otherwise.
        text += words[random() % std::size(words)];
        const auto r = random() % 20;
        text += r == 0 ? ".\n" : r == 1 ? ", " : " ";
    }
    // The last word or separator can overshoot, so the text is cut to exactly size bytes, possibly
    // in the middle of a word.
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// Real machine code and data: the test program itself.
inline Bytes BinaryBytes(std::size_t size)
{
    // /proc/self/exe exists on Linux. Where it cannot be read, data stays empty and the function
    // throws.
    std::ifstream file("/proc/self/exe", std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.empty())
        throw std::runtime_error("cannot read the test program");
    Bytes out;
    // The file is repeated until size is reached and the last copy is cut to fit: a 10-byte file
    // and a size of 25 give 10, 10 and 5 bytes.
    while (out.size() < size)
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), size - out.size())));
    return out;
}

// Long runs, short periods and copies of far-back blocks, mixed with noise.
inline Bytes RepetitiveBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes data;
    data.reserve(size);
    while (data.size() < size) {
        // Each round picks one of four patterns with equal chance.
        switch (random() % 4) {
        case 0:
            // A run of 1 to 600 copies of one random byte.
            data.insert(data.end(), 1 + random() % 600, static_cast<std::uint8_t>(random()));
            break;
        case 1: {
            // Writes a period of 2 to 8 random bytes, then 0 to 299 bytes each copied from period
            // places back, so the pattern repeats at a short distance.
            const std::size_t period = 2 + random() % 7;
            const std::size_t start = data.size();
            for (std::size_t i = 0; i < period; ++i)
                data.push_back(static_cast<std::uint8_t>(random()));
            for (std::size_t n = random() % 300; n > 0; --n)
                data.push_back(data[data.size() - period]);
            (void)start;
            break;
        }
        case 2:
            // A copy needs earlier data. Its length of 1 to 2000 is clipped to what lay between
            // from and the end before copying, so every source index already exists even as the
            // vector grows.
            if (data.size() > 100) {
                const std::size_t from = random() % data.size();
                const std::size_t n = std::min<std::size_t>(1 + random() % 2000, data.size() - from);
                for (std::size_t i = 0; i < n; ++i)
                    data.push_back(data[from + i]);
            }
            break;
        default:
            // Plain noise of 0 to 99 bytes.
            for (std::size_t n = random() % 100; n > 0; --n)
                data.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    // The last round can overshoot by up to a few thousand bytes, so the result is cut to size.
    data.resize(size);
    return data;
}

// --- Streams ------------------------------------------------------------------

inline void Fill(TMemoryStream& stream, const Bytes& data)
{
    // Old content is discarded first. The position is reset to 0 afterwards, so the next reader
    // starts at the first byte.
    stream.SetSize(0);
    if (!data.empty())
        stream.WriteBuffer(data.data(), data.size());
    stream.SetPosition(0);
}

inline Bytes Contents(TMemoryStream& stream)
{
    // Copies all Size() bytes from the start, whatever the current position.
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// A memory source that hands out at most `chunk` bytes per read.
class TChunkedStream : public TMemoryStream {
public:
    explicit TChunkedStream(std::size_t chunk) : FChunk(chunk) {}
    std::size_t Read(void* buffer, std::size_t count) override
    {
        // Each read returns at most FChunk bytes, so the reader sees short reads and must ask
        // again.
        return TMemoryStream::Read(buffer, std::min(count, FChunk));
    }

private:
    std::size_t FChunk;
};

// What RunInflate observed after one Inflate call.
struct InflateResult {
    Bytes Output;
    std::uint32_t Checksum = 0;
    std::int64_t SourcePosition = 0;
    std::int64_t NormalSize = 0;
    std::int64_t CompressedSize = 0;
};

// Inflates `compressed` followed by `trailer` (bytes that must stay unread).
inline InflateResult RunInflate(const Bytes& compressed, std::int32_t options = 0x0F, const Bytes& trailer = {},
                                std::size_t chunk = 0)
{
    // A chunk of 0 means no limit, since SIZE_MAX never caps a read.
    TChunkedStream source(chunk == 0 ? SIZE_MAX : chunk);
    Bytes input = compressed;
    // The trailer follows the stream so that SourcePosition can show whether the inflater stopped
    // at the end of the deflate data or read on.
    input.insert(input.end(), trailer.begin(), trailer.end());
    Fill(source, input);
    TMemoryStream dest;
    TAbDeflateHelper helper;
    helper.SetOptions(options);
    InflateResult result;
    // Inflate's return value is kept as a 32-bit checksum.
    result.Checksum = static_cast<std::uint32_t>(Inflate(&source, &dest, &helper));
    result.Output = Contents(dest);
    // The source position after inflating is the count of bytes the inflater consumed from
    // compressed plus trailer.
    result.SourcePosition = source.Position();
    result.NormalSize = helper.NormalSize();
    result.CompressedSize = helper.CompressedSize();
    return result;
}

// --- Hand-made streams ----------------------------------------------------------

// Deflate bit order: fields first bit first from bit 0; Huffman codes from
// their most significant bit.
class BitWriter {
public:
    // Writes count bits of value, lowest bit first, as deflate sends header fields and extra bits.
    // For example Bits(6, 3) sends 0, 1, 1.
    void Bits(std::uint64_t value, int count)
    {
        for (int i = 0; i < count; ++i)
            Bit((value >> i) & 1);
    }
    // Writes a Huffman code from its highest bit down. For example Code(6, 3) sends 1, 1, 0.
    void Code(std::uint32_t code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            Bit((code >> i) & 1);
    }
    void Bit(unsigned bit)
    {
        // A fresh zero byte is started whenever the previous one is full. FUsed counts the filled
        // bits of the last byte, 0 to 7.
        if (FUsed == 0)
            FBytes.push_back(0);
        FBytes.back() |= static_cast<std::uint8_t>(bit << FUsed);
        FUsed = (FUsed + 1) % 8;
    }
    // Only the bit count is reset. The partly filled byte keeps its unused high bits at zero as
    // padding, and the next bit opens a new byte.
    void AlignToByte() { FUsed = 0; }
    void Byte(std::uint8_t b)
    {
        // Aligning first puts the whole byte on a byte boundary, as stored lengths and data need.
        AlignToByte();
        FBytes.push_back(b);
    }
    // Block header: last flag, then the 2-bit type.
    void Header(bool last, int type)
    {
        // Type 0 is stored, 1 is fixed codes and 2 is dynamic codes.
        Bit(last ? 1 : 0);
        Bits(static_cast<std::uint32_t>(type), 2);
    }
    // A symbol of the fixed literal/length code.
    void FixedLitLen(int symbol)
    {
        // These are the four ranges of RFC 1951's fixed code. End of block (256) is seven zero
        // bits, and 'A' (65) is 0x30 + 65 = 0x71 in 8 bits.
        if (symbol < 144)
            Code(0x30 + symbol, 8);
        else if (symbol < 256)
            Code(0x190 + symbol - 144, 9);
        else if (symbol < 280)
            Code(symbol - 256, 7);
        else
            Code(0xC0 + symbol - 280, 8);
    }
    // Fixed distance codes are 5 bits long and equal to the symbol.
    void FixedDist(int symbol) { Code(static_cast<std::uint32_t>(symbol), 5); }
    // A stored block with its LEN and NLEN.
    void Stored(bool last, const Bytes& data)
    {
        Header(last, 0);
        AlignToByte();
        const auto len = static_cast<std::uint32_t>(data.size());
        // LEN and NLEN are little-endian, and NLEN is the ones' complement of LEN: 3 bytes of data
        // give 03 00 FC FF.
        for (std::uint32_t v : {len & 0xFF, len >> 8, ~len & 0xFF, (~len >> 8) & 0xFF})
            FBytes.push_back(static_cast<std::uint8_t>(v));
        FBytes.insert(FBytes.end(), data.begin(), data.end());
    }
    const Bytes& Data() const { return FBytes; }

private:
    Bytes FBytes;
    int FUsed = 0;
};

// A prefix code given by its code lengths, with the codes RFC 1951 section
// 3.2.2 assigns.
struct Code {
    explicit Code(std::vector<int> lengths) : Lengths(std::move(lengths)), Codes(Lengths.size())
    {
        // count[len] is the number of symbols with each length, so every length must lie in 0 to
        // 15.
        int count[16] = {};
        for (int len : Lengths)
            ++count[len];
        // Unused symbols (length 0) must not shift the codes of the others.
        count[0] = 0;
        std::uint32_t next[16] = {};
        std::uint32_t code = 0;
        for (int len = 1; len < 16; ++len) {
            // The first code of each length is the previous first code plus the count of the
            // previous length, shifted left. Lengths {2, 1, 3, 3} give first codes 0, 2 and 6, so
            // symbol 1 is 0, symbol 0 is 10, and symbols 2 and 3 are 110 and 111.
            code = (code + static_cast<std::uint32_t>(count[len - 1])) << 1;
            next[len] = code;
        }
        // Symbols of one length take consecutive codes in symbol order.
        for (std::size_t s = 0; s < Lengths.size(); ++s)
            if (Lengths[s] != 0)
                Codes[s] = next[Lengths[s]]++;
    }
    // The symbol must have a nonzero length; a symbol of length 0 writes no bits.
    void Write(BitWriter& w, int symbol) const
    {
        w.Code(Codes[static_cast<std::size_t>(symbol)], Lengths[static_cast<std::size_t>(symbol)]);
    }
    std::vector<int> Lengths;
    std::vector<std::uint32_t> Codes;
};

// The header of a dynamic block: the code-length code gives symbols 0-15
// four bits each, and every literal/length and distance length is sent as
// one such symbol.
inline void DynamicHeader(BitWriter& w, bool last, const std::vector<int>& litLengths, const std::vector<int>& distLengths)
{
    w.Header(last, 2);
    // HLIT and HDIST: litLengths must hold 257 to 286 entries and distLengths 1 to 32.
    w.Bits(static_cast<std::uint32_t>(litLengths.size() - 257), 5);
    w.Bits(static_cast<std::uint32_t>(distLengths.size() - 1), 5);
    // HCLEN of 15 sends all 19 code length code lengths.
    w.Bits(19 - 4, 4);
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Symbols 16 to 18 get length 0 and symbols 0 to 15 get length 4. Sixteen 4-bit codes in
    // symbol order make each code equal to its symbol.
    for (int symbol : order)
        w.Bits(symbol < 16 ? 4 : 0, 3);
    // No run-length symbols are used: each length from 0 to 15 is sent as its own 4-bit code,
    // which is the length itself.
    for (const auto* lengths : {&litLengths, &distLengths})
        for (int len : *lengths)
            w.Code(static_cast<std::uint32_t>(len), 4);
}

} // namespace dftest
