/*
 * Builds the tables that turn Deflate Huffman codes into symbols and, for trees made with
 * huEncoding or huBoth, the bit-reversed code of each symbol. Build takes a run of code lengths,
 * sorts the coded symbols into canonical code order and fills a root table indexed by the first
 * input bits, with subtables behind it for codes longer than the root. Each entry already carries
 * what the TAbDfAlphabet given to Build says about its symbol: a literal, end of block, a base
 * value with its extra-bit count, or the symbol itself. Lookup reads one entry, and Decode turns
 * it back into a symbol. The fixed Deflate and Deflate64 trees are built once and shared
 * read-only.
 */
#include "AbDfHufD.h"

#include "AbExcept.h"

#include <algorithm>

namespace {

// RFC 1951 section 3.2.5; Deflate64 gives length 285 16 extra bits on base 3
// and adds distances 30 and 31.
const std::uint16_t kLengthBases[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const std::uint8_t kLengthExtras[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::uint16_t kLengthBases64[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
const std::uint8_t kLengthExtras64[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
const std::uint16_t kDistBases[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                      49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                      2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const std::uint8_t kDistExtras[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Each byte with its bit order reversed, computed at compile time by the constexpr constructor;
// for example Bytes[0x01] is 0x80.
struct TReversedBytes {
    std::uint8_t Bytes[256];
    constexpr TReversedBytes() : Bytes()
    {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned r = 0;
            for (unsigned i = 0; i < 8; ++i)
                r |= ((b >> i) & 1) << (7 - i);
            Bytes[b] = static_cast<std::uint8_t>(r);
        }
    }
};
constexpr TReversedBytes kReversed;

// The low `length` bits of `code` (at most 16) in reverse order.
unsigned ReverseBits(unsigned code, unsigned length)
{
    // Reverses the two low bytes and swaps them, then drops the surplus low bits: code 0b011 with
    // length 3 gives 0xC000 >> 13 = 0b110.
    const unsigned r = (static_cast<unsigned>(kReversed.Bytes[code & 0xFF]) << 8) | kReversed.Bytes[(code >> 8) & 0xFF];
    return r >> (16 - length);
}

} // namespace

// Code-length symbols 0 to 18 lie below ValueFrom 19, so each stands for itself. Literal/length
// symbols 286 and 287, and in plain Deflate distance symbols 30 and 31, lie past ValueFrom +
// ValueCount and decode as exceptional entries.
const TAbDfAlphabet AbDfCodeLengthAlphabet = {19, 0, nullptr, nullptr, false};
const TAbDfAlphabet AbDfLitLenAlphabet = {257, 29, kLengthBases, kLengthExtras, true};
const TAbDfAlphabet AbDfLitLenAlphabet64 = {257, 29, kLengthBases64, kLengthExtras64, true};
const TAbDfAlphabet AbDfDistAlphabet = {0, 30, kDistBases, kDistExtras, false};
const TAbDfAlphabet AbDfDistAlphabet64 = {0, 32, kDistBases, kDistExtras, false};

const std::uint8_t AbDfCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

TAbDfDecodeHuffmanTree::TAbDfDecodeHuffmanTree(int aAlphabetSize, int aDefMaxCodeLen, TAbDfHuffmanUsage aUsage)
    : FAlphaSize(aAlphabetSize), FDefMaxCodeLen(aDefMaxCodeLen), FUsage(aUsage)
{
    if (aAlphabetSize < 2)
        throw EAssertionFailed("TAbDfDecodeHuffmanTree.Create: a huffman tree must be for at least two symbols");
    if (aDefMaxCodeLen < 1 || aDefMaxCodeLen > 15)
        throw EAssertionFailed("TAbDfDecodeHuffmanTree.Create: code lengths must be between 1 and 15");
    FSorted = std::make_unique_for_overwrite<std::uint16_t[]>(static_cast<std::size_t>(aAlphabetSize));
    // Root bits: most codes of a literal/length alphabet resolve in the first
    // lookup; longer codes take one more.
    FRootBits = static_cast<unsigned>(std::min(aDefMaxCodeLen, aAlphabetSize > 32 ? 10 : 8));
    if (aUsage != huEncoding) {
        // Each symbol can open at most one subtable, and a subtable spans at
        // most the bits past the root that the longest code has.
        FCapacity = (std::size_t{1} << FRootBits) +
                    static_cast<std::size_t>(aAlphabetSize) * (std::size_t{1} << (aDefMaxCodeLen - static_cast<int>(FRootBits)));
        // With 288 symbols, a maximum length of 15 and 10 root bits, this is 1024 + 288 * 32 =
        // 10,240 entries.
        FDecodes = std::make_unique_for_overwrite<std::uint32_t[]>(FCapacity);
        // A Lookup before any Build sees FTableBits 0, reads entry 0 and finds no code.
        FDecodes[0] = AbDfNoCode;
    }
    if (aUsage != huDecoding)
        FEncodes = std::make_unique<std::int32_t[]>(static_cast<std::size_t>(aAlphabetSize));
}

void TAbDfDecodeHuffmanTree::Build(const std::uint8_t* aLengths, int aFirst, int aCount, const TAbDfAlphabet& aAlphabet)
{
    constexpr int kMaxLength = 15;
    // Symbols past the alphabet size get no code; the clamp also keeps the writes into FSorted in
    // bounds.
    aCount = std::min(aCount, FAlphaSize);
    FAlphabet = &aAlphabet;
    const std::uint8_t* lengths = aLengths + aFirst;

    int counts[kMaxLength + 1] = {};
    for (int s = 0; s < aCount; ++s) {
        // Checking against FDefMaxCodeLen, which is at most 15, keeps counts[] indexed in range
        // and keeps the subtables within FCapacity.
        if (lengths[s] > FDefMaxCodeLen)
            throw EAssertionFailed(Format("TAbDfDecodeHuffmanTree.Build: a code length is greater than %d", FDefMaxCodeLen));
        ++counts[lengths[s]];
    }
    FMaxCodeLen = 0;
    for (int len = 1; len <= kMaxLength; ++len)
        if (counts[len] != 0)
            FMaxCodeLen = len;
    // FMask marks the input bits above the longest code, which Decode refuses. A longest code of 9
    // bits gives 0xFFFFFE00, and a set with no codes gives all bits set.
    FMask = ~((1u << FMaxCodeLen) - 1);

    // Codes that need more room than the code space holds would share
    // table entries: no prefix code has such lengths.
    int left = 1;
    // left is the number of codes still free at the current length. Lengths {1, 1, 1} give 2 - 3 =
    // -1 at length 1 and throw, while a lone length-1 code leaves 1 free and the set stays
    // incomplete.
    for (int len = 1; len <= kMaxLength; ++len) {
        left = 2 * left - counts[len];
        if (left < 0)
            throw EAbInternalInflateError("code lengths are over-subscribed [TAbDfDecodeHuffmanTree.Build]");
    }
    // A complete code fills every entry itself.
    const bool complete = left == 0;

    // Symbols in code order: by length, then by symbol.
    int offsets[kMaxLength + 2] = {};
    for (int len = 1; len <= kMaxLength; ++len)
        offsets[len + 1] = offsets[len] + counts[len];
    std::uint16_t* const sorted = FSorted.get();
    for (int s = 0; s < aCount; ++s)
        if (lengths[s] != 0)
            sorted[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
    // The placement loop never advances offsets[16], so it still holds the number of symbols with
    // a nonzero length.
    const int coded = offsets[kMaxLength + 1];

    if (FEncodes) {
        // Symbols with length 0 keep -1; each coded symbol gets (extra << 24) | (length << 16) |
        // its code reversed for output that sends the first bit first.
        std::fill_n(FEncodes.get(), FAlphaSize, -1);
        unsigned code = 0;
        int codeLength = 0;
        for (int i = 0; i < coded; ++i) {
            const int s = sorted[i];
            const int len = lengths[s];
            code = i == 0 ? 0 : (code + 1) << (len - codeLength);
            codeLength = len;
            const bool hasValue = s >= aAlphabet.ValueFrom && s < aAlphabet.ValueFrom + aAlphabet.ValueCount;
            const int extra = hasValue ? aAlphabet.Extras[s - aAlphabet.ValueFrom] : 0;
            FEncodes[static_cast<std::size_t>(s)] =
                static_cast<std::int32_t>((static_cast<unsigned>(extra) << 24) | (static_cast<unsigned>(len) << 16) | ReverseBits(code, static_cast<unsigned>(len)));
        }
    }
    if (!FDecodes)
        return;

    // A set whose longest code is shorter than FRootBits gets a root table only that wide; the
    // fixed literal/length code, for example, gets 9 bits.
    const unsigned root = std::min(FRootBits, static_cast<unsigned>(FMaxCodeLen));
    FTableBits = root;
    std::uint32_t* table = FDecodes.get();
    // An incomplete set leaves entries that no code fills, so those are preset to AbDfNoCode; a
    // complete set overwrites every entry itself.
    if (!complete)
        std::fill_n(table, std::size_t{1} << root, AbDfNoCode);
    std::size_t used = std::size_t{1} << root;

    // Value symbols store their base, with len + extra as the bits to consume, so the decoder
    // takes the code and its extra bits together. Deflate64 length 285 needs 15 + 16 = 31 bits,
    // the most the 5-bit field holds.
    auto entryFor = [&aAlphabet](unsigned s, unsigned len) -> std::uint32_t {
        const std::uint32_t shape = (len << 8) | len;
        if (aAlphabet.Literals && s < 256)
            return AbDfEntryLiteral | (s << 16) | shape;
        if (aAlphabet.Literals && s == 256)
            return AbDfEntryExceptional | AbDfEntryEndOfBlock | (s << 16) | shape;
        if (s >= static_cast<unsigned>(aAlphabet.ValueFrom)) {
            const unsigned index = s - static_cast<unsigned>(aAlphabet.ValueFrom);
            if (index >= static_cast<unsigned>(aAlphabet.ValueCount))
                return AbDfEntryExceptional | (s << 16) | shape;
            return (static_cast<std::uint32_t>(aAlphabet.Bases[index]) << 16) | (len << 8) | (len + aAlphabet.Extras[index]);
        }
        return (s << 16) | shape;
    };

    // Canonical codes in code order: each is the one before plus 1, shifted
    // left by the growth in length. Codes are sent first bit first, so the
    // table index is the code with its bits reversed.
    unsigned code = 0;
    unsigned codeLength = 0;
    // ~0u matches no prefix, since every prefix is below 1 << root, so the first long code always
    // opens a subtable.
    unsigned subPrefix = ~0u;
    std::size_t subStart = 0;
    unsigned subBits = 0;
    for (int i = 0; i < coded; ++i) {
        const unsigned s = sorted[i];
        const unsigned len = lengths[s];
        // With the RFC 1951 lengths B=1, A=2, C=3 and D=3 in code order, this gives the codes 0,
        // 10, 110 and 111.
        code = i == 0 ? 0 : (code + 1) << (len - codeLength);
        codeLength = len;
        const std::uint32_t entry = entryFor(s, len);
        if (len <= root) {
            // A code of len bits fills every root entry whose low len bits match it. With root 9
            // and len 7, that is entries r, r+128, r+256 and r+384.
            for (unsigned j = ReverseBits(code, len); j < (1u << root); j += 1u << len)
                table[j] = entry;
            continue;
        }
        // prefix is the first root bits of the code as sent, and canonical order keeps all codes
        // that share a prefix next to each other.
        const unsigned prefix = code >> (len - root);
        if (prefix != subPrefix) {
            // The codes behind this root prefix follow each other; the last
            // one is the longest and sets the subtable's size.
            unsigned maxLength = len;
            unsigned next = code;
            unsigned nextLength = len;
            for (int k = i + 1; k < coded; ++k) {
                const unsigned l = lengths[sorted[k]];
                next = (next + 1) << (l - nextLength);
                nextLength = l;
                if ((next >> (l - root)) != prefix)
                    break;
                maxLength = l;
            }
            subPrefix = prefix;
            subStart = used;
            subBits = maxLength - root;
            used += std::size_t{1} << subBits;
            if (used > FCapacity)
                throw EAssertionFailed("TAbDfDecodeHuffmanTree.Build: decode table overflow");
            if (!complete)
                std::fill_n(table + subStart, std::size_t{1} << subBits, AbDfNoCode);
            // In the pointer entry, the low bits give the root bits that Lookup shifts away, and
            // bits 8..11 give the subtable's index width. Lookup then reads entry subStart plus
            // the next subBits input bits.
            table[ReverseBits(prefix, root)] =
                AbDfEntryExceptional | AbDfEntrySubtable | static_cast<std::uint32_t>(subStart << 16) | (subBits << 8) | root;
        }
        const unsigned suffixLength = len - root;
        // The code's bits past the root, reversed, index the subtable; a code shorter than the
        // subtable's width fills every 2^suffixLength-th entry.
        for (unsigned j = ReverseBits(code & ((1u << suffixLength) - 1), suffixLength); j < (1u << subBits); j += 1u << suffixLength)
            table[subStart + j] = entry;
    }
}

std::uint32_t TAbDfDecodeHuffmanTree::Decode(std::uint32_t aLookupBits) const
{
    if (aLookupBits & FMask)
        throw EAssertionFailed("TAbDfDecodeHuffmanTree.Decode: trying to decode too many bits, use LookupBitLength property");
    const std::uint32_t entry = Lookup(aLookupBits);
    if (entry == AbDfNoCode)
        return 0xFFFFFFFF;
    const unsigned len = AbDfEntryCodeLength(entry);
    const unsigned extra = AbDfEntryBits(entry) - len;
    unsigned symbol = AbDfEntryValue(entry);
    // Value entries keep only the base, so the symbol is recovered by search. Matching the extra
    // count as well matters in Deflate64, where symbols 257 and 285 both have base 3 but 0 and 16
    // extra bits.
    if (!(entry & (AbDfEntryLiteral | AbDfEntryExceptional)) && FAlphabet->ValueCount > 0) {
        // The entry holds the base: find the symbol with that base and extra count.
        for (int i = 0; i < FAlphabet->ValueCount; ++i)
            if (FAlphabet->Bases[i] == symbol && FAlphabet->Extras[i] == extra) {
                symbol = static_cast<unsigned>(FAlphabet->ValueFrom + i);
                break;
            }
    }
    return (extra << 24) | (len << 16) | symbol;
}

std::int32_t TAbDfDecodeHuffmanTree::Encode(int aSymbol) const
{
    return FEncodes[static_cast<std::size_t>(aSymbol)];
}

namespace {

TAbDfDecodeHuffmanTree MakeFixedLitLen(const TAbDfAlphabet& alphabet)
{
    std::uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    TAbDfDecodeHuffmanTree tree(288, 15, huBoth);
    tree.Build(lengths, 0, 288, alphabet);
    return tree;
}

TAbDfDecodeHuffmanTree MakeFixedDist(const TAbDfAlphabet& alphabet)
{
    std::uint8_t lengths[32];
    std::fill(lengths, lengths + 32, 5);
    TAbDfDecodeHuffmanTree tree(32, 15, huBoth);
    tree.Build(lengths, 0, 32, alphabet);
    return tree;
}

} // namespace

// Each function-local static is built on the first call that reaches it and lives until the
// program ends.
const TAbDfDecodeHuffmanTree& DfFixedLitLenTree(bool aDeflate64)
{
    static const TAbDfDecodeHuffmanTree deflate = MakeFixedLitLen(AbDfLitLenAlphabet);
    static const TAbDfDecodeHuffmanTree deflate64 = MakeFixedLitLen(AbDfLitLenAlphabet64);
    return aDeflate64 ? deflate64 : deflate;
}

const TAbDfDecodeHuffmanTree& DfFixedDistTree(bool aDeflate64)
{
    static const TAbDfDecodeHuffmanTree deflate = MakeFixedDist(AbDfDistAlphabet);
    static const TAbDfDecodeHuffmanTree deflate64 = MakeFixedDist(AbDfDistAlphabet64);
    return aDeflate64 ? deflate64 : deflate;
}
