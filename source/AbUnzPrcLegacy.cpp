// The legacy zip methods, shrinking, reducing and imploding, and the sliding
// window their output passes through.
#include "AbUnzPrc.h"

#include "AbDfInW.h"
#include "AbExcept.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Publishes how far a decoder's output pointer got, on every way out, so
// that what was decoded before an error still goes out.
struct TAbOutputMark {
    std::size_t& Pos;
    std::uint8_t* const& Out;
    const std::uint8_t* Start;
    ~TAbOutputMark() { Pos = static_cast<std::size_t>(Out - Start); }
};

} // namespace

// --- TabSlidingWindowStream ----------------------------------------------------------------

TabSlidingWindowStream::TabSlidingWindowStream(TStream& aStream) : bsStream(aStream)
{
    // Zero-filled, so the 32 KiB before the first byte read as zeros.
    for (auto& chunk : bsChunks)
        chunk = std::make_unique<std::uint8_t[]>(kChunkSize);
}

TabSlidingWindowStream::~TabSlidingWindowStream()
{
    try {
        Flush();
    } catch (...) {
    }
}

void TabSlidingWindowStream::SetPos(std::int64_t aPos)
{
    bsPosInBuffer = aPos - bsBufferStart;
    bsCurChunk = static_cast<int>(bsPosInBuffer / kChunkSize);
    bsPosInChunk = bsPosInBuffer % kChunkSize;
}

void TabSlidingWindowStream::bsWriteChunk(int i)
{
    // Chunks go out oldest first, each byte once: what lies before bsWritten
    // (or before the stream's start) has gone already.
    const std::int64_t start = bsBufferStart + i * kChunkSize;
    const std::int64_t end = start + (i == kChunkCount - 1 ? bsLastPos : kChunkSize);
    const std::int64_t from = std::max({start, bsWritten, std::int64_t{0}});
    if (from >= end)
        return;
    const auto count = static_cast<std::size_t>(end - from);
    if (bsStream.Write(bsChunks[static_cast<std::size_t>(i)].get() + (from - start), count) != count)
        throw Exception(AbStrRes(AbSWSWriteFailed));
    bsWritten = end;
}

void TabSlidingWindowStream::bsShiftChunks()
{
    bsWriteChunk(0);
    std::rotate(bsChunks.begin(), bsChunks.begin() + 1, bsChunks.end());
    bsBufferStart += kChunkSize;
    bsLastPos = 0;
    SetPos(bsSize);
}

std::size_t TabSlidingWindowStream::Write(const void* Buffer, std::size_t Count)
{
    if (bsBufferStart + bsPosInBuffer != bsSize)
        throw Exception(AbStrRes(AbSWSNotEndofStream));
    const auto* in = static_cast<const std::uint8_t*>(Buffer);
    const std::size_t taken = std::min<std::size_t>(Count, (kChunkCount - 1) * kChunkSize);
    std::size_t left = taken;
    while (left > 0) {
        const std::size_t n = std::min(left, static_cast<std::size_t>(kChunkSize - bsLastPos));
        std::memcpy(bsChunks[kChunkCount - 1].get() + bsLastPos, in, n);
        in += n;
        left -= n;
        bsLastPos += static_cast<std::int64_t>(n);
        bsSize += static_cast<std::int64_t>(n);
        if (bsLastPos == kChunkSize)
            bsShiftChunks();
    }
    if (taken > 0)
        bsDirty = true;
    SetPos(bsSize);
    return taken;
}

std::size_t TabSlidingWindowStream::Read(void* Buffer, std::size_t Count)
{
    const std::int64_t pos = bsBufferStart + bsPosInBuffer;
    const std::int64_t count = std::min({static_cast<std::int64_t>(std::min<std::size_t>(Count, 32768)),
                                         bsSize - pos});
    if (count <= 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(Buffer);
    std::int64_t left = count;
    while (left > 0) {
        const std::int64_t n = std::min(left, kChunkSize - bsPosInChunk);
        std::memcpy(out, bsChunks[static_cast<std::size_t>(bsCurChunk)].get() + bsPosInChunk,
                    static_cast<std::size_t>(n));
        out += n;
        left -= n;
        SetPos(bsBufferStart + bsPosInBuffer + n);
    }
    return static_cast<std::size_t>(count);
}

std::int64_t TabSlidingWindowStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    std::int64_t target;
    switch (Origin) {
    case soBeginning: target = Offset; break;
    case soCurrent: target = bsBufferStart + bsPosInBuffer + Offset; break;
    case soEnd: target = bsSize + Offset; break;
    default: throw Exception(AbStrRes(AbSWSInvalidOrigin));
    }
    if (target < bsBufferStart || target > bsSize)
        throw Exception(AbStrRes(AbSWSInvalidNewOrigin));
    SetPos(target);
    return target;
}

void TabSlidingWindowStream::Flush()
{
    if (!bsDirty)
        return;
    for (int i = 0; i < kChunkCount; ++i)
        bsWriteChunk(i);
    bsDirty = false;
}

// --- Bit input -----------------------------------------------------------------------------

namespace {

constexpr std::size_t kInBufSize = 4096;
constexpr std::size_t kOutBufSize = 32768;
// Matches reach at most 8 KiB back (imploding with the large dictionary;
// reducing reaches 4 KiB).
constexpr std::size_t kHistory = 8192;
// The longest match: reducing with factor 1, 127 + 255 + 3 bytes.
constexpr std::size_t kMaxMatch = 385;
// A shrink string is at most the stack long: 8,192 table entries and the root.
constexpr std::size_t kShrinkStack = 8193;
constexpr std::size_t kShrinkCodes = 8192;
constexpr std::uint16_t kFreeCode = 0xFFFF;

[[noreturn]] [[gnu::cold]] void Corrupt(const char* aMethod, const std::string& aFault)
{
    throw EAbLegacyDecodeError(std::string(aMethod) + " data is corrupt: " + aFault);
}

} // namespace

// All three methods pack their codes least significant bit first. Up to 63
// bits are held. Past the end of the input zero bits are fed in and counted,
// so a code that needed any of them shows as Ended and nothing reads outside
// the buffer. Every member is inline and the object lives in the decoder's
// locals, so the compiler keeps it in registers.
struct TAbLegacyBits {
    TAbUnzipHelper* Helper;
    std::uint64_t Bits = 0;
    unsigned Count = 0;
    unsigned Padding = 0; // zero bits fed past the end, at the top of Bits
    const std::uint8_t* Next = nullptr;
    const std::uint8_t* End = nullptr;

    explicit TAbLegacyBits(TAbUnzipHelper* aHelper) : Helper(aHelper) {}

    // At most 56: one refill adds whole bytes up to at least 56 bits.
    [[gnu::always_inline]] void Need(unsigned n)
    {
        if (Count < n)
            Refill();
    }
    [[gnu::always_inline]] std::uint32_t Peek(unsigned n) const
    {
        return static_cast<std::uint32_t>(Bits & ((std::uint64_t{1} << n) - 1));
    }
    [[gnu::always_inline]] void Drop(unsigned n)
    {
        Bits >>= n;
        Count -= n;
    }
    [[gnu::always_inline]] std::uint32_t FetchBits(unsigned n)
    {
        Need(n);
        const std::uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    // Whether anything consumed so far lay past the end of the input.
    [[gnu::always_inline]] bool Ended() const { return Count < Padding; }
    // Bits held that came from the input.
    [[gnu::always_inline]] unsigned Real() const { return Count > Padding ? Count - Padding : 0; }

    [[gnu::always_inline]] void Refill()
    {
        if (End - Next >= 8) {
            std::uint64_t word;
            std::memcpy(&word, Next, 8);
            Bits |= word << Count;
            Next += (63 - Count) >> 3;
            Count |= 56;
            return;
        }
        RefillSlow();
    }

    [[gnu::always_inline]] void RefillSlow()
    {
        while (Count <= 56) {
            if (Next == End && !Helper->FInEof) {
                Helper->LoadInputBuffer();
                Next = Helper->FInBuf.data();
                End = Next + Helper->FInCnt;
            }
            if (Next != End) {
                Bits |= std::uint64_t{*Next++} << Count;
            } else {
                Padding += 8;
            }
            Count += 8;
        }
    }
};

// --- TAbUnzipHelper ------------------------------------------------------------------------

// A decoding table for one Shannon-Fano tree: indexed by the next
// PrimaryBits input bits, with second-level tables for longer codes. Slots no
// code reaches hold kInvalid.
struct TAbShannonFanoTree {
    enum : std::uint8_t { kSymbol, kLink, kInvalid };
    struct Entry {
        std::uint16_t Value;  // symbol, or where the second-level table starts
        std::uint8_t Length;  // code length, or the second-level table's index bits
        std::uint8_t Kind;
    };
    std::vector<Entry> Table;
    unsigned PrimaryBits = 0;
};

TAbUnzipHelper::TAbUnzipHelper(TStream& InputStream, TStream& OutputStream)
    : FOutStream(OutputStream), FZStream(InputStream)
{
}

TAbUnzipHelper::~TAbUnzipHelper() = default;

void TAbUnzipHelper::LoadInputBuffer()
{
    FInCnt = FZStream.Read(FInBuf.data(), kInBufSize);
    FInEof = FInCnt == 0;
}

void TAbUnzipHelper::FlushOutput()
{
    // Taken out first, so that after a failed write nothing is sent twice.
    const std::size_t count = FOutPos;
    FOutPos = 0;
    // Pieces of at most 32 KiB, which the sliding window takes whole.
    const std::uint8_t* data = FOutBuf.data() + FOutStart;
    for (std::size_t left = count; left > 0;) {
        const std::size_t n = std::min(left, kOutBufSize);
        FOutWriter->WriteBuffer(data, n);
        data += n;
        left -= n;
    }
    FOutSent += static_cast<std::int64_t>(count);
    // Keep the latest bytes as history: the next matches copy from them.
    if (FOutStart > 0 && count > 0)
        std::memmove(FOutBuf.data(), FOutBuf.data() + count, FOutStart);
}

void TAbUnzipHelper::FlushFull(std::uint8_t*& out, std::uint8_t* start)
{
    // Reset first: a failed write is not tried again.
    FOutPos = static_cast<std::size_t>(out - start);
    out = start;
    FlushOutput();
}

void TAbUnzipHelper::Execute()
{
    FInBuf.assign(kInBufSize, 0);
    FInCnt = 0;
    FInEof = false;
    FOutSent = 0;
    FOutPos = 0;
    const bool slides = FCompressionMethod >= 2 && FCompressionMethod <= 6;
    FOutStart = slides ? kHistory : 0;
    // Slack past 32 KiB: one more shrink string, or one match and the words a
    // match copy may store beyond its end.
    FOutBuf.assign(FOutStart + kOutBufSize + std::max(kShrinkStack, kMaxMatch + AbDfCopyOverrun), 0);

    std::unique_ptr<TabSlidingWindowStream> window;
    if (slides) {
        window = std::make_unique<TabSlidingWindowStream>(FOutStream);
        FOutWriter = window.get();
    } else {
        FOutWriter = &FOutStream;
    }
    try {
        switch (FCompressionMethod) {
        case 1: DecodeShrunk(); break;
        case 2:
        case 3:
        case 4:
        case 5: DecodeReduced(); break;
        case 6: DecodeImploded(); break;
        default: throw EAbZipInvalidMethod();
        }
    } catch (...) {
        // What was decoded before the failure still goes out.
        try {
            FlushOutput();
            if (window)
                window->Flush();
        } catch (...) {
        }
        throw;
    }
    FlushOutput();
    if (window)
        window->Flush();
}

void TAbUnzipHelper::DecodeShrunk()
{
    // LZW with codes of 9 to 13 bits. Code 256 escapes a control code:
    // 1 widens the codes by a bit, 2 frees every entry that is no other
    // entry's prefix. Roots 0-255 have prefix 0, free entries kFreeCode.
    const char* const kMethod = "Shrunk";
    std::vector<std::uint16_t> prefix(kShrinkCodes, kFreeCode);
    std::vector<std::uint8_t> suffix(kShrinkCodes, 0);
    std::vector<std::uint8_t> stack(kShrinkStack);
    // keep[c] == clears marks c as some entry's prefix in the current clear.
    std::vector<std::uint32_t> keep(kShrinkCodes, 0);
    std::uint32_t clears = 0;
    for (unsigned c = 0; c < 256; ++c) {
        prefix[c] = 0;
        suffix[c] = static_cast<std::uint8_t>(c);
    }
    unsigned codeSize = 9;
    unsigned freeCode = 257;

    std::uint8_t* const start = FOutBuf.data() + FOutStart;
    std::uint8_t* out = start;
    std::uint8_t* const flushAt = start + kOutBufSize;
    std::uint8_t* const stackEnd = stack.data() + stack.size();
    std::int64_t left = FUnCompressedSize - FOutSent;

    auto partialClear = [&] {
        ++clears;
        for (unsigned c = 257; c < freeCode; ++c)
            if (prefix[c] != kFreeCode)
                keep[prefix[c]] = clears;
        for (unsigned c = 257; c < freeCode; ++c)
            if (keep[c] != clears)
                prefix[c] = kFreeCode;
        freeCode = 257;
        while (freeCode < kShrinkCodes && prefix[freeCode] != kFreeCode)
            ++freeCode;
    };

    TAbLegacyBits bits(this);
    unsigned code = bits.FetchBits(9);
    if (bits.Ended() || left <= 0)
        return;
    if (code > 255)
        Corrupt(kMethod, "the first code " + std::to_string(code) + " is not a byte");
    unsigned previous = code;
    std::uint8_t lastChar = static_cast<std::uint8_t>(code);
    *out++ = lastChar;
    --left;

    const TAbOutputMark mark{FOutPos, out, start};
    while (left > 0) {
        // A code, and a control code after an escape: 26 bits at most.
        bits.Need(2 * 13);
        code = bits.Peek(codeSize);
        bits.Drop(codeSize);
        while (code == 256 && !bits.Ended()) {
            const unsigned control = bits.FetchBits(codeSize);
            if (control == 1) {
                if (++codeSize > 13)
                    Corrupt(kMethod, "codes widened beyond 13 bits");
            } else if (control == 2 && !bits.Ended()) {
                partialClear();
            }
            code = bits.FetchBits(codeSize);
        }
        if (bits.Ended())
            break;

        // Walk the chain back to its root, stacking the bytes last first. A
        // free entry is the one about to be made, previous string + its
        // first byte; chains that corrupt data made circular run into the
        // stack's end.
        const unsigned incoming = code;
        std::uint8_t* sp = stackEnd;
        while (code >= 257) {
            if (sp == stack.data())
                Corrupt(kMethod, "a code chain is longer than the table");
            if (prefix[code] == kFreeCode) {
                *--sp = lastChar;
                code = previous;
            } else {
                *--sp = suffix[code];
                code = prefix[code];
            }
        }
        if (code == 256)
            Corrupt(kMethod, "a code chain ends in the escape code");
        lastChar = static_cast<std::uint8_t>(code);

        const auto length = static_cast<std::int64_t>(stackEnd - sp) + 1;
        if (length > left) {
            // Never more than the declared size; the CRC judges the rest.
            *out = lastChar;
            std::memcpy(out + 1, sp, static_cast<std::size_t>(left - 1));
            out += left;
            left = 0;
            break;
        }
        *out = lastChar;
        std::memcpy(out + 1, sp, static_cast<std::size_t>(length - 1));
        out += length;
        left -= length;

        if (freeCode < kShrinkCodes) {
            prefix[freeCode] = static_cast<std::uint16_t>(previous);
            suffix[freeCode] = lastChar;
            do
                ++freeCode;
            while (freeCode < kShrinkCodes && prefix[freeCode] != kFreeCode);
        }
        previous = incoming;

        if (out >= flushAt)
            FlushFull(out, start);
    }
}

void TAbUnzipHelper::DecodeReduced()
{
    // A byte stream coded with follower sets, then expanded: 144 (DLE)
    // escapes a match, DLE 0 is a literal DLE.
    const char* const kMethod = "Reduced";
    const unsigned factor = FCompressionMethod - 1u;
    if (factor < 1 || factor > 4)
        throw EAbZipInvalidFactor();
    constexpr std::uint8_t kDLE = 144;
    const unsigned lengthMask = 0xFFu >> factor;

    // Follower sets, read for byte 255 down to 0; an index into a set of N
    // takes the bits of N - 1, at least one.
    std::uint8_t followers[256][32];
    std::uint8_t followerCount[256];
    std::uint8_t indexBits[33];
    indexBits[0] = 0;
    for (unsigned n = 1; n <= 32; ++n) {
        unsigned b = 1;
        while ((1u << b) < n)
            ++b;
        indexBits[n] = static_cast<std::uint8_t>(b);
    }
    TAbLegacyBits bits(this);
    for (int x = 255; x >= 0; --x) {
        const unsigned n = bits.FetchBits(6);
        if (n > 32)
            Corrupt(kMethod, "the follower set of byte " + std::to_string(x) + " has " + std::to_string(n) +
                                 " members, more than 32");
        followerCount[x] = static_cast<std::uint8_t>(n);
        for (unsigned i = 0; i < n; ++i)
            followers[x][i] = static_cast<std::uint8_t>(bits.FetchBits(8));
    }

    std::uint8_t* const start = FOutBuf.data() + FOutStart;
    std::uint8_t* out = start;
    std::uint8_t* const flushAt = start + kOutBufSize;
    std::int64_t left = FUnCompressedSize - FOutSent;
    unsigned last = 0;
    unsigned state = 0;
    unsigned v = 0;
    unsigned length = 0;

    const TAbOutputMark mark{FOutPos, out, start};
    while (left > 0 && !bits.Ended()) {
        bits.Need(9);
        unsigned c;
        const unsigned n = followerCount[last];
        if (n == 0) {
            c = bits.Peek(8);
            bits.Drop(8);
        } else if (bits.Peek(1)) {
            c = bits.Peek(9) >> 1;
            bits.Drop(9);
        } else {
            const unsigned b = indexBits[n];
            const unsigned index = bits.Peek(b + 1) >> 1;
            bits.Drop(b + 1);
            if (index >= n) {
                if (bits.Ended())
                    break;
                Corrupt(kMethod, "follower index " + std::to_string(index) + " is beyond the set of " +
                                     std::to_string(n));
            }
            c = followers[last][index];
        }
        if (bits.Ended())
            break;
        last = c;

        switch (state) {
        case 0:
            if (c == kDLE) {
                state = 1;
            } else {
                *out++ = static_cast<std::uint8_t>(c);
                --left;
            }
            break;
        case 1:
            if (c == 0) {
                *out++ = kDLE;
                --left;
                state = 0;
            } else {
                v = c;
                length = c & lengthMask;
                state = length == lengthMask ? 2 : 3;
            }
            break;
        case 2:
            length += c;
            state = 3;
            break;
        default: {
            // The high bits of V above the length give the distance's high byte.
            const std::size_t distance = ((v >> (8 - factor)) << 8) + c + 1;
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(length + 3, left));
            AbDfCopyMatch(out, distance, count);
            out += count;
            left -= static_cast<std::int64_t>(count);
            state = 0;
            break;
        }
        }
        if (out >= flushAt)
            FlushFull(out, start);
    }
}

void TAbUnzipHelper::ReadShannonFanoTree(TAbLegacyBits& aBits, TAbShannonFanoTree& aTree, int aCount)
{
    const char* const kMethod = "Imploded";
    const auto n = static_cast<unsigned>(aCount);
    // The lengths come run-length coded: a count of bytes less one, then per
    // byte 1-16 entries (high nibble + 1) of length 1-16 (low nibble + 1).
    std::uint8_t lengths[256];
    unsigned filled = 0;
    const unsigned bytes = aBits.FetchBits(8) + 1;
    for (unsigned i = 0; i < bytes; ++i) {
        const unsigned b = aBits.FetchBits(8);
        const unsigned run = (b >> 4) + 1;
        if (filled + run > n) {
            if (aBits.Ended())
                return; // the input ran out: the caller stops
            Corrupt(kMethod, "a code length table describes more than " + std::to_string(n) + " entries");
        }
        std::fill_n(lengths + filled, run, static_cast<std::uint8_t>((b & 15) + 1));
        filled += run;
    }
    if (aBits.Ended())
        return; // the input ran out: the caller stops
    if (filled != n)
        Corrupt(kMethod, "a code length table describes " + std::to_string(filled) + " of " + std::to_string(n) +
                             " entries");

    // Codes are 16-bit values assigned from the longest length (and, within
    // a length, the highest symbol) up: the first gets 0, each next one the
    // previous plus 2^(16 - previous length). The code's top bits are sent
    // first, so reversed they match bits read least significant first.
    struct Code {
        std::uint16_t Reversed;
        std::uint8_t Length;
        std::uint8_t Symbol;
    };
    Code codes[256];
    unsigned codeCount = 0;
    std::uint32_t code = 0;
    std::uint32_t increment = 0;
    unsigned maxLength = 0;
    for (unsigned length = 16; length >= 1; --length) {
        for (unsigned s = n; s-- > 0;) {
            if (lengths[s] != length)
                continue;
            code += increment;
            increment = 1u << (16 - length);
            if (code + increment > 0x10000)
                Corrupt(kMethod, "the code lengths are over-subscribed");
            maxLength = std::max(maxLength, length);
            // A code whose bits below its length are not zero never matches
            // (only incomplete sets make one).
            if ((code & (increment - 1)) != 0)
                continue;
            std::uint32_t r = 0;
            for (unsigned bit = 0; bit < 16; ++bit)
                r |= ((code >> bit) & 1u) << (15 - bit);
            codes[codeCount++] = {static_cast<std::uint16_t>(r), static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(s)};
        }
    }

    // Two levels: PrimaryBits, then per primary slot with longer codes a
    // table wide enough for the longest of them.
    const unsigned primary = std::min(maxLength, 9u);
    aTree.PrimaryBits = primary;
    using Entry = TAbShannonFanoTree::Entry;
    const unsigned primarySize = 1u << primary;
    unsigned subBits[512] = {};
    for (unsigned i = 0; i < codeCount; ++i)
        if (codes[i].Length > primary) {
            const unsigned slot = codes[i].Reversed & (primarySize - 1);
            subBits[slot] = std::max(subBits[slot], codes[i].Length - primary);
        }
    std::size_t size = primarySize;
    for (unsigned slot = 0; slot < primarySize; ++slot)
        if (subBits[slot])
            size += std::size_t{1} << subBits[slot];
    aTree.Table.assign(size, Entry{0, 0, TAbShannonFanoTree::kInvalid});
    std::size_t next = primarySize;
    for (unsigned slot = 0; slot < primarySize; ++slot)
        if (subBits[slot]) {
            aTree.Table[slot] = Entry{static_cast<std::uint16_t>(next), static_cast<std::uint8_t>(subBits[slot]),
                                      TAbShannonFanoTree::kLink};
            next += std::size_t{1} << subBits[slot];
        }
    for (unsigned i = 0; i < codeCount; ++i) {
        const Code& c = codes[i];
        const Entry symbol{c.Symbol, c.Length, TAbShannonFanoTree::kSymbol};
        if (c.Length <= primary) {
            for (unsigned k = c.Reversed; k < primarySize; k += 1u << c.Length)
                aTree.Table[k] = symbol;
        } else {
            const Entry& link = aTree.Table[c.Reversed & (primarySize - 1)];
            const unsigned rest = c.Length - primary;
            for (unsigned k = c.Reversed >> primary; k < (1u << link.Length); k += 1u << rest)
                aTree.Table[link.Value + k] = symbol;
        }
    }
}

namespace {

[[noreturn]] [[gnu::cold]] void NoCode()
{
    Corrupt("Imploded", "a bit pattern matches no code of its tree");
}

} // namespace

void TAbUnzipHelper::DecodeImploded()
{
    // LZ77 over a 4 or 8 KiB dictionary. Per item: a flag bit, then a
    // literal (Shannon-Fano coded with three trees, else 8 bits) or a match:
    // the distance's low 6 or 7 bits, its high 6 bits coded, the length
    // coded, 8 more bits for length code 63.
    const bool literalTree = FShannonFanoTreeCount == 3;
    const unsigned lowBits = FDictionarySize == ds8K ? 7 : 6;
    const unsigned minMatch = literalTree ? 3 : 2;

    TAbShannonFanoTree literalCodes, lengthCodes, distanceCodes;
    TAbLegacyBits header(this);
    if (literalTree)
        ReadShannonFanoTree(header, literalCodes, 256);
    if (!header.Ended())
        ReadShannonFanoTree(header, lengthCodes, 64);
    if (!header.Ended())
        ReadShannonFanoTree(header, distanceCodes, 64);
    if (header.Ended())
        return;

    // The loop's state in plain locals: the trees' tables were built
    // through references, which a byte store could otherwise alias.
    TAbLegacyBits bits = header;
    using Entry = TAbShannonFanoTree::Entry;
    struct Lookup {
        const Entry* Table;
        unsigned Primary;
    };
    const Lookup literals{literalTree ? literalCodes.Table.data() : nullptr, literalCodes.PrimaryBits};
    const Lookup lengths{lengthCodes.Table.data(), lengthCodes.PrimaryBits};
    const Lookup distances{distanceCodes.Table.data(), distanceCodes.PrimaryBits};
    // The symbol the next 16 bits start with, or -1 where no code of the
    // tree matches.
    auto decode = [&bits](const Lookup& tree) __attribute__((always_inline)) -> int {
        const std::uint32_t peek = bits.Peek(16);
        Entry e = tree.Table[peek & ((1u << tree.Primary) - 1)];
        if (e.Kind == TAbShannonFanoTree::kLink)
            e = tree.Table[e.Value + ((peek >> tree.Primary) & ((1u << e.Length) - 1))];
        if (e.Kind != TAbShannonFanoTree::kSymbol)
            return -1;
        bits.Drop(e.Length);
        return e.Value;
    };

    std::uint8_t* const start = FOutBuf.data() + FOutStart;
    std::uint8_t* out = start;
    std::uint8_t* const flushAt = start + kOutBufSize;
    std::int64_t left = FUnCompressedSize - FOutSent;

    // One item takes at most 1 + 7 + 16 + 16 + 8 = 48 bits.
    const TAbOutputMark mark{FOutPos, out, start};
    while (left > 0) {
        bits.Need(48);
        const bool literal = bits.Peek(1);
        bits.Drop(1);
        int symbol;
        if (literal) {
            if (literals.Table) {
                symbol = decode(literals);
            } else {
                symbol = static_cast<int>(bits.Peek(8));
                bits.Drop(8);
            }
            if (symbol < 0 && bits.Real() >= 16)
                NoCode();
            if (symbol < 0 || bits.Ended())
                break;
            *out++ = static_cast<std::uint8_t>(symbol);
            --left;
        } else {
            const std::uint32_t low = bits.Peek(lowBits);
            bits.Drop(lowBits);
            // Bits that match no code are corrupt data where they came from
            // the input; where they ran past its end the item is cut short.
            const int high = decode(distances);
            if (high < 0 && bits.Real() >= 16)
                NoCode();
            int length = high < 0 ? -1 : decode(lengths);
            if (length < 0 && high >= 0 && bits.Real() >= 16)
                NoCode();
            if (length < 0)
                break;
            if (length == 63) {
                length += static_cast<int>(bits.Peek(8));
                bits.Drop(8);
            }
            if (bits.Ended())
                break;
            // A distance beyond the output so far copies the zeros before it.
            const std::size_t distance = ((static_cast<std::uint32_t>(high) << lowBits) | low) + 1;
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(length + minMatch, left));
            AbDfCopyMatch(out, distance, count);
            out += count;
            left -= static_cast<std::int64_t>(count);
        }
        if (out >= flushAt)
            FlushFull(out, start);
    }
}
