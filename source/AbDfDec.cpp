#include "AbDfDec.h"

#include "AbDfHufD.h"
#include "AbDfInW.h"
#include "AbDfStrm.h"
#include "AbExcept.h"

#include <cstring>
#include <exception>
#include <memory>

// The fast loop is built twice on x86-64 with GCC or Clang: as is, and with
// BMI2's shifts and bit extraction, picked at run time.
#if defined(__GNUC__) && defined(__x86_64__)
#define AB_DF_BMI2 1
#define AB_DF_ALWAYS_INLINE __attribute__((always_inline))
#define AB_DF_TARGET_BMI2 __attribute__((target("bmi2")))
#else
#define AB_DF_ALWAYS_INLINE
#endif

namespace {

const char kBadBlockType[] = "starting new block, but invalid block type [Inflate]";
const char kBadStoredLength[] = "invalid stored block (length and NOT length do not match) [InflateStoredBlock]";
const char kTooManyLitCodes[] = "count of literal codes in dynamic block is greater than 286 [InflateDynamicBlock]";
const char kTooManyDistCodes[] = "count of distance codes in dynamic block is greater than 30 [InflateDynamicBlock]";
const char kBadCodeLengthSymbol[] = "decoded a symbol not between 0 and 18 {ReadLitDistCodeLengths}";
const char kBadCodeLength[] = "decoded a code length out of range {ReadLitDistCodeLengths}";
const char kRepeatWithoutLength[] = "repeat of the previous code length, but there is none {ReadLitDistCodeLengths}";
const char kCodeLengthsOverrun[] = "repeat or skip runs past the count of code lengths {ReadLitDistCodeLengths}";
const char kBadLengthSymbol[] = "decoded an invalid length symbol: greater than 285 [DecodeData]";
const char kBadDistSymbol[] = "decoded an invalid distance symbol: greater than 29 [DecodeData]";
const char kNoDistCode64[] = "decoded an invalid distance symbol: no code matches [DecodeData]";

[[noreturn]] [[gnu::cold]] void Raise(const char* aCause)
{
    throw EAbInternalInflateError(aCause);
}

// The fast loop needs this many unread input bytes at the start of a pass.
constexpr std::size_t kInMargin = 40;

// The trees of dynamic blocks, made once per call and rebuilt per block.
struct TAbDfDynamicTrees {
    explicit TAbDfDynamicTrees(bool aDeflate64)
        : CodeLengths(19, 7, huDecoding), LitLen(286, 15, huDecoding), Dist(aDeflate64 ? 32 : 30, 15, huDecoding)
    {
    }
    TAbDfDecodeHuffmanTree CodeLengths;
    TAbDfDecodeHuffmanTree LitLen;
    TAbDfDecodeHuffmanTree Dist;
};

} // namespace

// The decoding steps; a friend of the bit stream and the window, whose hot
// state it keeps in locals while it runs.
struct TAbDfDecodeLoop {
    using Tree = TAbDfDecodeHuffmanTree;

    static std::size_t Unread(const TAbDfInBitStream& aBits) { return static_cast<std::size_t>(aBits.FBufEnd - aBits.FBufPos); }

    template <bool Deflate64>
    AB_DF_ALWAYS_INLINE static inline bool FastLoop(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree,
                                                    const Tree& aDistTree);
    template <bool Deflate64>
    static bool Fast(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree);
#ifdef AB_DF_BMI2
    template <bool Deflate64>
    AB_DF_TARGET_BMI2 static bool FastBmi2(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree,
                                           const Tree& aDistTree);
#endif
    template <bool Deflate64>
    static bool Checked(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree);
    template <bool Deflate64>
    static void DecodeData(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree);
};

// One pass decodes up to three literals, or up to two literals and a match.
// Runs while kInMargin input bytes are buffered and the output stands below
// the window's write point; returns true at the end of the block.
template <bool Deflate64>
bool TAbDfDecodeLoop::FastLoop(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree)
{
    using AbDfDetail::Load64;
    // A refill reads 8 bytes and moves on by at most 7; a pass refills at
    // most four times (for the first symbol, after literals, before a
    // Deflate64 distance, for the next pass's first symbol).
    static_assert(kInMargin >= 4 * 7 + 8);
    // Output of a pass: two literals, the longest match and its overrun.
    static_assert(AbDfWindowSlack >= 2 + AbDfMaxMatch + AbDfCopyOverrun);
    static_assert(AbDfWindowSlack64 >= 2 + AbDfMaxMatch64 + AbDfCopyOverrun);
    // Bits: a refill leaves at least 56. Three literal codes take 45 at
    // most; a length code with its extra bits 20 (Deflate) or 31
    // (Deflate64), a distance code with its extra bits 28 or 29.
    static_assert(56 >= 3 * 15 && 56 >= 20 + 28 && 56 >= 31 && 56 >= 29);

    const std::uint8_t* in = aBits.FBufPos;
    const std::uint8_t* const inLimit = aBits.FBufEnd - kInMargin;
    std::uint8_t* out = aWindow.FCurrent;
    std::uint8_t* const outLimit = aWindow.FWritePoint;
    if (in > inLimit || out >= outLimit)
        return false;
    std::uint64_t bitbuf = aBits.FBitBuffer;
    // The bit count is the low 6 bits; whole entries are subtracted, and an
    // entry's low 6 bits are the bits it consumes.
    std::uint32_t bitsleft = aBits.FBitsLeft;
    const std::uint8_t* const outStart = aWindow.FBuffer.get();

    // Every way out stores the hot state back first, also before raising
    // an error: the locals then stay in registers throughout.
    auto save = [&]() AB_DF_ALWAYS_INLINE {
        aBits.FBitBuffer = bitbuf;
        aBits.FBitsLeft = bitsleft & 63;
        aBits.FBufPos = in;
        aWindow.FCurrent = out;
    };

    const std::uint32_t* const litTable = aLitTree.Table();
    const std::uint64_t litMask = (std::uint64_t{1} << aLitTree.TableBits()) - 1;
    const std::uint32_t* const distTable = aDistTree.Table();
    const std::uint64_t distMask = (std::uint64_t{1} << aDistTree.TableBits()) - 1;

    // Loads the next whole bytes above the bits held; bits past the bytes
    // counted are loaded too and loaded again, unchanged, next time.
    auto refill = [&]() AB_DF_ALWAYS_INLINE {
        bitbuf |= Load64(in) << (bitsleft & 63);
        in += (63 - (bitsleft & 63)) >> 3;
        bitsleft |= 56;
    };
    auto consume = [&](std::uint32_t entry) AB_DF_ALWAYS_INLINE {
        bitbuf >>= entry & 63;
        bitsleft -= entry;
    };
    auto subtable = [&](const std::uint32_t* table, std::uint32_t entry) AB_DF_ALWAYS_INLINE {
        return table[AbDfEntryValue(entry) + ((bitbuf >> AbDfEntryBits(entry)) & ((1u << AbDfEntryCodeLength(entry)) - 1))];
    };
    // The base plus the extra bits that follow the code.
    auto value = [&](std::uint32_t entry) AB_DF_ALWAYS_INLINE {
        return AbDfEntryValue(entry) +
               static_cast<std::size_t>((bitbuf & ((std::uint64_t{1} << (entry & 63)) - 1)) >> AbDfEntryCodeLength(entry));
    };

    // The first lookup of each pass is made at the end of the one before,
    // so that it is under way while a match is copied.
    refill();
    std::uint32_t entry = litTable[bitbuf & litMask];
    do {
        if (entry & AbDfEntryLiteral) {
            consume(entry);
            *out++ = static_cast<std::uint8_t>(AbDfEntryValue(entry));
            entry = litTable[bitbuf & litMask];
            if (entry & AbDfEntryLiteral) {
                consume(entry);
                *out++ = static_cast<std::uint8_t>(AbDfEntryValue(entry));
                entry = litTable[bitbuf & litMask];
                if (entry & AbDfEntryLiteral) {
                    consume(entry);
                    *out++ = static_cast<std::uint8_t>(AbDfEntryValue(entry));
                    refill();
                    entry = litTable[bitbuf & litMask];
                    continue;
                }
            }
            refill();
        }
        if (entry & AbDfEntryExceptional) {
            if (entry & AbDfEntrySubtable) {
                entry = subtable(litTable, entry);
                if (entry & AbDfEntryLiteral) {
                    consume(entry);
                    *out++ = static_cast<std::uint8_t>(AbDfEntryValue(entry));
                    refill();
                    entry = litTable[bitbuf & litMask];
                    continue;
                }
            }
            if (entry & AbDfEntryExceptional) {
                if (entry & AbDfEntryEndOfBlock) {
                    consume(entry);
                    save();
                    return true;
                }
                save();
                Raise(kBadLengthSymbol);
            }
        }
        const std::size_t length = value(entry);
        consume(entry);
        if constexpr (Deflate64)
            refill();
        entry = distTable[bitbuf & distMask];
        if (entry & AbDfEntryExceptional) {
            if (entry & AbDfEntrySubtable)
                entry = subtable(distTable, entry);
            if (entry & AbDfEntryExceptional) {
                save();
                Raise(Deflate64 ? kNoDistCode64 : kBadDistSymbol);
            }
        }
        const std::size_t distance = value(entry);
        consume(entry);
        if (distance > static_cast<std::size_t>(out - outStart)) {
            save();
            TAbDfOutputWindow::DistanceTooFar();
        }
        refill();
        entry = litTable[bitbuf & litMask];
        AbDfCopyMatch(out, distance, length);
        out += length;
    } while (in <= inLimit && out < outLimit);
    save();
    return false;
}

template <bool Deflate64>
bool TAbDfDecodeLoop::Fast(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree)
{
#ifdef AB_DF_BMI2
    static const bool hasBmi2 = __builtin_cpu_supports("bmi2");
    if (hasBmi2)
        return FastBmi2<Deflate64>(aBits, aWindow, aLitTree, aDistTree);
#endif
    return FastLoop<Deflate64>(aBits, aWindow, aLitTree, aDistTree);
}

#ifdef AB_DF_BMI2
template <bool Deflate64>
bool TAbDfDecodeLoop::FastBmi2(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree)
{
    return FastLoop<Deflate64>(aBits, aWindow, aLitTree, aDistTree);
}
#endif

// One symbol with every step checked: used near the end of the input and
// for partial runs. Returns true at the end of the block.
template <bool Deflate64>
bool TAbDfDecodeLoop::Checked(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree)
{
    auto value = [](std::uint32_t entry, std::uint32_t bits) {
        const unsigned total = AbDfEntryBits(entry);
        return static_cast<int>(AbDfEntryValue(entry) + ((bits & ((std::uint64_t{1} << total) - 1)) >> AbDfEntryCodeLength(entry)));
    };
    std::uint32_t bits = aBits.PeekBits(aLitTree.LookupBitLength() + (Deflate64 ? 16 : 5));
    std::uint32_t entry = aLitTree.Lookup(bits);
    if (entry & AbDfEntryLiteral) {
        aWindow.AddLiteral(static_cast<std::uint8_t>(AbDfEntryValue(entry)));
        aBits.DiscardBits(static_cast<int>(AbDfEntryCodeLength(entry)));
        return false;
    }
    if (entry & AbDfEntryExceptional) {
        if (!(entry & AbDfEntryEndOfBlock))
            Raise(kBadLengthSymbol);
        aBits.DiscardBits(static_cast<int>(AbDfEntryCodeLength(entry)));
        return true;
    }
    const int length = value(entry, bits);
    aBits.DiscardBits(static_cast<int>(AbDfEntryBits(entry)));
    bits = aBits.PeekBits(aDistTree.LookupBitLength() + 14);
    entry = aDistTree.Lookup(bits);
    if (entry & AbDfEntryExceptional)
        Raise(Deflate64 ? kNoDistCode64 : kBadDistSymbol);
    const int distance = value(entry, bits);
    aBits.DiscardBits(static_cast<int>(AbDfEntryBits(entry)));
    aWindow.AddLenDist(length, distance);
    return false;
}

template <bool Deflate64>
void TAbDfDecodeLoop::DecodeData(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, const Tree& aLitTree, const Tree& aDistTree)
{
    // A partial run checks its limit after every symbol.
    const bool partial = aWindow.FPartSize > 0;
    for (;;) {
        if (!partial) {
            if (Unread(aBits) < kInMargin)
                aBits.FillBuffer();
            if (aWindow.FCurrent >= aWindow.FWritePoint)
                aWindow.Slide();
            if (Unread(aBits) >= kInMargin) {
                if (Fast<Deflate64>(aBits, aWindow, aLitTree, aDistTree))
                    return;
                continue;
            }
        }
        if (Checked<Deflate64>(aBits, aWindow, aLitTree, aDistTree))
            return;
    }
}

namespace {

void InflateStoredBlock(TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow)
{
    aBits.AlignToByte();
    // LEN and NLEN, 16-bit little-endian; NLEN is the complement of LEN.
    std::uint8_t header[4];
    aBits.ReadBuffer(header, 4);
    std::size_t length = header[0] | (header[1] << 8);
    const unsigned notLength = header[2] | (header[3] << 8);
    if (notLength != (~length & 0xFFFF))
        Raise(kBadStoredLength);
    // In pieces of 16 KiB, each taken over only once all of it is there.
    constexpr std::size_t kPiece = 16384;
    while (length > 0) {
        const std::size_t piece = length < kPiece ? length : kPiece;
        aBits.ReadBuffer(aWindow.ReserveBuffer(piece), piece);
        aWindow.CommitBuffer(piece);
        length -= piece;
    }
}

void DecodeBlockData(bool aDeflate64, TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow,
                     const TAbDfDecodeHuffmanTree& aLitTree, const TAbDfDecodeHuffmanTree& aDistTree)
{
    if (aDeflate64)
        TAbDfDecodeLoop::DecodeData<true>(aBits, aWindow, aLitTree, aDistTree);
    else
        TAbDfDecodeLoop::DecodeData<false>(aBits, aWindow, aLitTree, aDistTree);
}

// Code lengths of the literal/length and distance codes, sent with the
// code-length code: 0-15 a length, 16 the previous length 3-6 times, 17 and
// 18 runs of 3-10 and 11-138 zeros.
void ReadLitDistCodeLengths(TAbDfInBitStream& aBits, const TAbDfDecodeHuffmanTree& aTree, std::uint8_t* aLengths, int aCount)
{
    std::memset(aLengths, 0, static_cast<std::size_t>(aCount));
    const int lookupBits = aTree.LookupBitLength();
    int filled = 0;
    while (filled < aCount) {
        const std::uint32_t bits = aBits.PeekBits(lookupBits + 7);
        const std::uint32_t entry = aTree.Lookup(bits);
        if (entry & AbDfEntryExceptional)
            Raise(kBadCodeLengthSymbol);
        const int codeLength = static_cast<int>(AbDfEntryCodeLength(entry));
        if (codeLength == 0 || codeLength > lookupBits)
            Raise(kBadCodeLength);
        const unsigned symbol = AbDfEntryValue(entry);
        if (symbol < 16) {
            aBits.DiscardBits(codeLength);
            aLengths[filled++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        static const int kExtraBits[3] = {2, 3, 7};
        static const int kRunBase[3] = {3, 3, 11};
        const int extraBits = kExtraBits[symbol - 16];
        const int run = kRunBase[symbol - 16] + static_cast<int>((bits >> codeLength) & ((1u << extraBits) - 1));
        aBits.DiscardBits(codeLength + extraBits);
        if (symbol == 16 && filled == 0)
            Raise(kRepeatWithoutLength);
        if (run > aCount - filled)
            Raise(kCodeLengthsOverrun);
        const std::uint8_t repeated = symbol == 16 ? aLengths[filled - 1] : 0;
        std::memset(aLengths + filled, repeated, static_cast<std::size_t>(run));
        filled += run;
    }
}

void InflateDynamicBlock(bool aDeflate64, TAbDfInBitStream& aBits, TAbDfOutputWindow& aWindow, TAbDfDynamicTrees& aTrees)
{
    const int litCount = static_cast<int>(aBits.ReadBits(5)) + 257;
    const int distCount = static_cast<int>(aBits.ReadBits(5)) + 1;
    const int codeLengthCount = static_cast<int>(aBits.ReadBits(4)) + 4;
    if (litCount > 286)
        Raise(kTooManyLitCodes);
    if (!aDeflate64 && distCount > 30)
        Raise(kTooManyDistCodes);

    std::uint8_t lengths[286 + 32] = {};
    for (int i = 0; i < codeLengthCount; ++i)
        lengths[AbDfCodeLengthOrder[i]] = static_cast<std::uint8_t>(aBits.ReadBits(3));
    aTrees.CodeLengths.Build(lengths, 0, 19, AbDfCodeLengthAlphabet);

    ReadLitDistCodeLengths(aBits, aTrees.CodeLengths, lengths, litCount + distCount);
    aTrees.LitLen.Build(lengths, 0, litCount, aDeflate64 ? AbDfLitLenAlphabet64 : AbDfLitLenAlphabet);
    aTrees.Dist.Build(lengths, litCount, distCount, aDeflate64 ? AbDfDistAlphabet64 : AbDfDistAlphabet);
    DecodeBlockData(aDeflate64, aBits, aWindow, aTrees.LitLen, aTrees.Dist);
}

} // namespace

std::int32_t Inflate(TStream* aSource, TStream* aDest, TAbDeflateHelper* aHelper)
{
    if (!aSource)
        throw EAssertionFailed("Deflate: aSource stream cannot be nil");
    if (!aDest)
        throw EAssertionFailed("Deflate: aDest stream cannot be nil");

    auto helper = std::make_unique<TAbDeflateHelper>();
    if (aHelper)
        helper->Assign(*aHelper);
    const std::int64_t sourceStart = aSource->Position();
    const std::int64_t destStart = aDest->Position();
    if (!helper->OnProgressStep())
        helper->SetStreamSize(0);
    else if (helper->StreamSize() == -1)
        helper->SetStreamSize(aSource->Size());

    std::unique_ptr<TAbLogger> log;
    if (!helper->LogFile().empty()) {
        log = std::make_unique<TAbLogger>(helper->LogFile());
        log->WriteLine("INFLATING STREAM...");
        log->WriteLine("Need to recompile the app with UseLogging turned on");
    }
    const bool deflate64 = (helper->Options() & dfoDeflate64) != 0;
    const bool testOnly = (helper->Options() & dfoTestOnly) != 0;
    auto bits = std::make_unique<TAbDfInBitStream>(aSource, helper->OnProgressStep(), helper->StreamSize());
    auto window = std::make_unique<TAbDfOutputWindow>(aDest, deflate64, (helper->Options() & dfoUseAdler32) == 0,
                                                      helper->PartialSize(), testOnly, log.get());

    std::int32_t result = 0;
    std::exception_ptr error;
    try {
        std::unique_ptr<TAbDfDynamicTrees> trees;
        bool last;
        do {
            last = bits->ReadBit();
            switch (bits->ReadBits(2)) {
            case 0:
                InflateStoredBlock(*bits, *window);
                break;
            case 1:
                DecodeBlockData(deflate64, *bits, *window, DfFixedLitLenTree(deflate64), DfFixedDistTree(deflate64));
                break;
            case 2:
                if (!trees)
                    trees = std::make_unique<TAbDfDynamicTrees>(deflate64);
                InflateDynamicBlock(deflate64, *bits, *window, *trees);
                break;
            default:
                Raise(kBadBlockType);
            }
        } while (!last);
        bits->CheckEndWithinInput();
        result = window->Checksum();
        if (testOnly && aHelper)
            aHelper->SetNormalSize(window->Position());
    } catch (const EAbPartSizedInflate&) {
        result = 0;
    } catch (const EAbAbortProgress&) {
        result = 0;
    } catch (const EAbInternalInflateError& e) {
        if (log)
            log->WriteLine(Format("Internal exception raised: %s", e.what()));
        error = std::make_exception_ptr(EAbInflateError(e.Message()));
    } catch (...) {
        error = std::current_exception();
    }

    // Whatever happened: the window writes out what it holds, the source
    // goes back to the first byte not consumed. A failure here replaces an
    // earlier one.
    helper.reset();
    try {
        window->Flush();
    } catch (...) {
        error = std::current_exception();
    }
    window.reset();
    try {
        bits->RestoreSourcePosition();
    } catch (...) {
        error = std::current_exception();
    }
    bits.reset();
    log.reset();
    if (error)
        std::rethrow_exception(error);

    if (aHelper) {
        if (!testOnly)
            aHelper->SetNormalSize(aDest->Position() - destStart);
        aHelper->SetCompressedSize(aSource->Position() - sourceStart);
    }
    return result;
}
