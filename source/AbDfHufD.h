// Table-driven Huffman decoding for Deflate and Deflate64: one table lookup
// per symbol, no bit-by-bit tree walk.
#pragma once

#include <cstdint>
#include <memory>

enum TAbDfHuffmanUsage { huEncoding, huDecoding, huBoth };

// What the symbols of an alphabet stand for. Symbols from ValueFrom on carry
// a base value and a count of extra bits (lengths, distances); those at or
// above ValueFrom + ValueCount have a code but no usable value. With Literals,
// symbols below 256 are literal bytes and 256 ends the block. Any other
// symbol stands for itself (the code-length alphabet).
struct TAbDfAlphabet {
    int ValueFrom;
    int ValueCount;
    const std::uint16_t* Bases;
    const std::uint8_t* Extras;
    bool Literals;
};

extern const TAbDfAlphabet AbDfCodeLengthAlphabet;
extern const TAbDfAlphabet AbDfLitLenAlphabet;     // symbol 285: length 258
extern const TAbDfAlphabet AbDfLitLenAlphabet64;   // symbol 285: 3 + 16 extra bits
extern const TAbDfAlphabet AbDfDistAlphabet;       // symbols 0..29
extern const TAbDfAlphabet AbDfDistAlphabet64;     // symbols 0..31

// Order in which a dynamic block sends the code lengths of the code-length
// alphabet.
extern const std::uint8_t AbDfCodeLengthOrder[19];

// Decode table entries. A lookup with the next bits of the input (first bit
// in bit 0) gives an entry that either resolves the symbol or points to a
// subtable indexed by the bits after the root bits.
//
//   bits  0..4   bits to consume: code length + extra bits
//                (subtable pointer: the root bits)
//   bits  8..11  code length (subtable pointer: index bits of the subtable)
//   bit  12      end of block
//   bit  13      subtable pointer
//   bit  14      exceptional: end of block, subtable pointer or no usable symbol
//   bit  15      literal
//   bits 16..31  literal byte, symbol, base value or subtable offset
//
// An entry that no code reaches is AbDfNoCode: exceptional, value 0xFFFF.
enum : std::uint32_t {
    AbDfEntryEndOfBlock = 0x1000,
    AbDfEntrySubtable = 0x2000,
    AbDfEntryExceptional = 0x4000,
    AbDfEntryLiteral = 0x8000,
    AbDfNoCode = 0xFFFF0000u | AbDfEntryExceptional,
};

constexpr unsigned AbDfEntryBits(std::uint32_t entry) { return entry & 31; }
constexpr unsigned AbDfEntryCodeLength(std::uint32_t entry) { return (entry >> 8) & 15; }
constexpr unsigned AbDfEntryValue(std::uint32_t entry) { return entry >> 16; }

class TAbDfDecodeHuffmanTree {
public:
    TAbDfDecodeHuffmanTree(int aAlphabetSize, int aDefMaxCodeLen, TAbDfHuffmanUsage aUsage);

    // Builds the codes of symbols 0..aCount-1, whose lengths are
    // aLengths[aFirst + symbol], as RFC 1951 section 3.2.2 assigns them. An
    // incomplete set is accepted (the codes it lacks decode as AbDfNoCode);
    // an over-subscribed one is corrupt input and raises
    // EAbInternalInflateError.
    void Build(const std::uint8_t* aLengths, int aFirst, int aCount, const TAbDfAlphabet& aAlphabet);

    // The entry for the next LookupBitLength() input bits, in the form
    // (extra bits shl 24) or (code length shl 16) or symbol; all bits set
    // where no code reaches.
    std::uint32_t Decode(std::uint32_t aLookupBits) const;
    // (extra bits shl 24) or (code length shl 16) or bit-reversed code; -1
    // for a symbol without a code.
    std::int32_t Encode(int aSymbol) const;

    int LookupBitLength() const { return FMaxCodeLen; }
    int AlphaSize() const { return FAlphaSize; }

    // The decode table and its root bits, for the decoder's own loop.
    const std::uint32_t* Table() const { return FDecodes.get(); }
    unsigned TableBits() const { return FTableBits; }

    // The entry for the next input bits in `bits` (at least 15 of them).
    std::uint32_t Lookup(std::uint64_t bits) const
    {
        std::uint32_t entry = FDecodes[bits & ((1u << FTableBits) - 1)];
        if (entry & AbDfEntrySubtable)
            entry = FDecodes[AbDfEntryValue(entry) + ((bits >> AbDfEntryBits(entry)) & ((1u << AbDfEntryCodeLength(entry)) - 1))];
        return entry;
    }

private:
    int FAlphaSize;
    int FDefMaxCodeLen;
    int FMaxCodeLen = 0;
    std::uint32_t FMask = 0xFFFFFFFF;
    [[maybe_unused]] TAbDfHuffmanUsage FUsage;  // the decoder only decodes
    unsigned FRootBits;      // root bits for the longest codes allowed
    unsigned FTableBits = 0; // root bits of the current table
    std::size_t FCapacity = 0;
    std::unique_ptr<std::uint32_t[]> FDecodes;
    std::unique_ptr<std::int32_t[]> FEncodes;
    std::unique_ptr<std::uint16_t[]> FSorted; // symbols in code order, for Build
    const TAbDfAlphabet* FAlphabet = nullptr;
};

// The fixed codes of RFC 1951 section 3.2.6 (literal/length: 288 symbols,
// distance: 32 symbols of 5 bits), built once and shared read-only; the
// Deflate64 forms differ in the values of length 285 and distances 30, 31.
const TAbDfDecodeHuffmanTree& DfFixedLitLenTree(bool aDeflate64 = false);
const TAbDfDecodeHuffmanTree& DfFixedDistTree(bool aDeflate64 = false);
