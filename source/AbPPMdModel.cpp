// The PPMd variant I model: prediction by partial matching over contexts of
// up to MaxOrder preceding bytes, with binary contexts (one symbol) coded by
// adaptive bit probabilities, escapes in masked contexts estimated through
// SEE, and the memory restored by restart or cut-off when it runs out.
#include "AbPPMdModel.h"

#include "SysUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kTotBits = kIntBits + kPeriodBits;
constexpr unsigned kBinScale = 1u << kTotBits;
// Contexts of order up to this bound keep a one-symbol context even when
// cut-off leaves it without a successor.
constexpr unsigned kCutOffKeepOrder = 9;

constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

constexpr unsigned GetMean(unsigned prob)
{
    return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits;
}

inline void SwapStates(PpmdModel::State& a, PpmdModel::State& b)
{
    std::swap(a, b);
}

inline unsigned HighSymbol(unsigned symbol)
{
    return symbol >= 0x40 ? 0x08 : 0;
}

} // namespace

PpmdModel::PpmdModel(std::uint32_t size) : FSize(size)
{
    // One unit in front keeps offset 0 free to mean "none" (and reads of the
    // none-context harmless); slack behind the block for the symbol search,
    // which reads whole groups of states.
    const std::size_t total = std::size_t{size} + kUnitSize + kSearchSlack;
    FMemory = AllocLargeBlock(total);
    FBase = FMemory.get();
    std::memset(FBase, 0, kUnitSize);

    // Size classes: 1-4 units in steps of 1, then steps of 2, 3 and 4.
    for (unsigned i = 0, k = 0; i < kNumIndexes; ++i) {
        unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
        do {
            FUnits2Indx[k++] = static_cast<std::uint8_t>(i);
        } while (--step);
        FIndx2Units[i] = static_cast<std::uint8_t>(k);
    }

    FNS2BSIndx[0] = 0 << 1;
    FNS2BSIndx[1] = 1 << 1;
    std::memset(FNS2BSIndx + 2, 2 << 1, 9);
    std::memset(FNS2BSIndx + 11, 3 << 1, 256 - 11);

    unsigned i = 0;
    for (; i < 5; ++i)
        FNS2Indx[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, k = 1; i < 260; ++i) {
        FNS2Indx[i] = static_cast<std::uint8_t>(m);
        if (--k == 0)
            k = (++m) - 4;
    }
}

void PpmdModel::Init(unsigned maxOrder, unsigned restoreMethod)
{
    FMaxOrder = maxOrder;
    FRestoreMethod = restoreMethod;
    RestartModel();
    FDummySee.Shift = kPeriodBits;
    FDummySee.Summ = 0;
    FDummySee.Count = 64;
}

void PpmdModel::RestartModel()
{
    std::memset(FFreeList, 0, sizeof FFreeList);
    std::memset(FStamps, 0, sizeof FStamps);
    FText = FBase + kUnitSize;
    FHiUnit = FText + FSize;
    FLoUnit = FUnitsStart = FHiUnit - FSize / 8 / kUnitSize * 7 * kUnitSize;
    FGlueCount = 0;

    FOrderFall = FMaxOrder;
    FRunLength = FInitRL = -static_cast<std::int32_t>(std::min(FMaxOrder, 12u)) - 1;
    FPrevSuccess = 0;

    // The order-0 context with all 256 symbols, each seen once.
    FHiUnit -= kUnitSize;
    FMinContext = FMaxContext = reinterpret_cast<Context*>(FHiUnit);
    FMinContext->Suffix = 0;
    FMinContext->NumStats = 255;
    FMinContext->Flags = 0;
    FMinContext->SummFreq = 256 + 1;
    FFoundState = reinterpret_cast<State*>(FLoUnit);
    FLoUnit += 256 / 2 * kUnitSize;
    FMinContext->Stats = Ref(FFoundState);
    for (unsigned i = 0; i < 256; ++i) {
        State* s = &FFoundState[i];
        s->Symbol = static_cast<std::uint8_t>(i);
        s->Freq = 1;
        SetSuccessor(s, 0);
    }

    // Each row serves a range of frequencies; its start value is the one the
    // highest frequency of the range would get.
    for (unsigned i = 0, row = 0; row < 25; ++row) {
        while (FNS2Indx[i] == row)
            ++i;
        for (unsigned k = 0; k < 8; ++k) {
            const auto value = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
            for (unsigned m = 0; m < 64; m += 8)
                FBinSumm[row][k + m] = value;
        }
    }

    // An SEE row serves contexts of several sizes and starts from the estimate
    // for the largest of them, 2 * NumStats + 5; the last row reaches the full
    // 256 symbols.
    unsigned largest[24] = {};
    for (unsigned ns = 1; ns < 256; ++ns)
        largest[FNS2Indx[ns + 2] - 3] = ns;
    for (unsigned i = 0; i < 24; ++i)
        for (unsigned k = 0; k < 32; ++k) {
            See& see = FSee[i][k];
            see.Shift = kPeriodBits - 4;
            see.Summ = static_cast<std::uint16_t>((2 * largest[i] + 5) << see.Shift);
            see.Count = 7;
        }
}

// Halves the frequencies of MinContext (FoundState first, the rest kept in
// descending order) and drops symbols that fall to 0.
void PpmdModel::Rescale()
{
    Context* const mc = FMinContext;
    State* const stats = Stats(mc);
    State* s = FFoundState;
    if (s != stats) {
        const State tmp = *s;
        for (; s != stats; --s)
            s[0] = s[-1];
        *s = tmp;
    }
    unsigned escFreq = mc->SummFreq - s->Freq;
    s->Freq = static_cast<std::uint8_t>(s->Freq + 4);
    const unsigned adder = FOrderFall != 0;
    s->Freq = static_cast<std::uint8_t>((s->Freq + adder) >> 1);
    unsigned sumFreq = s->Freq;

    unsigned i = mc->NumStats;
    do {
        escFreq -= (++s)->Freq;
        s->Freq = static_cast<std::uint8_t>((s->Freq + adder) >> 1);
        sumFreq += s->Freq;
        if (s[0].Freq > s[-1].Freq) {
            State* s1 = s;
            const State tmp = *s1;
            do
                s1[0] = s1[-1];
            while (--s1 != stats && tmp.Freq > s1[-1].Freq);
            *s1 = tmp;
        }
    } while (--i);

    if (s->Freq == 0) {
        const unsigned numStats = mc->NumStats;
        do {
            ++i;
        } while ((--s)->Freq == 0);
        escFreq += i;
        mc->NumStats = static_cast<std::uint8_t>(mc->NumStats - i);
        if (mc->NumStats == 0) {
            State tmp = *stats;
            tmp.Freq = static_cast<std::uint8_t>((2 * tmp.Freq + escFreq - 1) / escFreq);
            if (tmp.Freq > kMaxFreq / 3)
                tmp.Freq = kMaxFreq / 3;
            FreeUnits(stats, (numStats + 2) >> 1);
            mc->Flags = static_cast<std::uint8_t>((mc->Flags & 0x10) + HighSymbol(tmp.Symbol));
            *(FFoundState = OneState(mc)) = tmp;
            return;
        }
        const unsigned n0 = (numStats + 2) >> 1;
        const unsigned n1 = (mc->NumStats + 2) >> 1;
        if (n0 != n1)
            mc->Stats = Ref(ShrinkUnits(stats, n0, n1));
        mc->Flags &= ~0x08;
        State* p = Stats(mc);
        mc->Flags |= HighSymbol(p->Symbol);
        i = mc->NumStats;
        do
            mc->Flags |= HighSymbol((++p)->Symbol);
        while (--i);
    }
    mc->SummFreq = static_cast<std::uint16_t>(sumFreq + escFreq - (escFreq >> 1));
    mc->Flags |= 0x04;
    FFoundState = Stats(mc);
}

// Moves the statistics of ctx into a block that fits its (reduced) symbol
// count and recomputes the totals, halving the frequencies when `scale`.
void PpmdModel::Refresh(Context* ctx, unsigned oldNU, unsigned scale)
{
    unsigned i = ctx->NumStats;
    auto* s = static_cast<State*>(ShrinkUnits(Stats(ctx), oldNU, (i + 2) >> 1));
    ctx->Stats = Ref(s);
    unsigned flags = (ctx->Flags & (0x10 + 0x04 * scale)) + HighSymbol(s->Symbol);
    int escFreq = ctx->SummFreq - s->Freq;
    unsigned sumFreq = (s->Freq = static_cast<std::uint8_t>((s->Freq + scale) >> scale));
    do {
        escFreq -= (++s)->Freq;
        sumFreq += (s->Freq = static_cast<std::uint8_t>((s->Freq + scale) >> scale));
        flags |= HighSymbol(s->Symbol);
    } while (--i);
    ctx->SummFreq = static_cast<std::uint16_t>(sumFreq + ((escFreq + static_cast<int>(scale)) >> scale));
    ctx->Flags = static_cast<std::uint8_t>(flags);
}

// Cut-off restoration: drops every symbol whose successor still points into
// the text (the text is about to be discarded) and every context beyond
// MaxOrder; one-symbol contexts above order 9 without successor go too.
// Returns what remains of ctx (0 when it went).
std::uint32_t PpmdModel::CutOff(Context* ctx, unsigned order)
{
    if (ctx->NumStats == 0) {
        State* s = OneState(ctx);
        if (Successor(s) >= UnitsStartRef()) {
            if (order < FMaxOrder)
                SetSuccessor(s, CutOff(Ctx(Successor(s)), order + 1));
            else
                SetSuccessor(s, 0);
            if (Successor(s) != 0 || order <= kCutOffKeepOrder)
                return Ref(ctx);
        }
        SpecialFreeUnit(ctx);
        return 0;
    }

    const unsigned nu = (ctx->NumStats + 2u) >> 1;
    ctx->Stats = Ref(MoveUnitsUp(Stats(ctx), nu));
    int i = ctx->NumStats;
    for (int k = ctx->NumStats; k >= 0; --k) {
        State* s = Stats(ctx) + k;
        if (Successor(s) < UnitsStartRef()) {
            State* s2 = Stats(ctx) + (i--);
            SetSuccessor(s, 0);
            SwapStates(*s, *s2);
        } else if (order < FMaxOrder) {
            SetSuccessor(s, CutOff(Ctx(Successor(s)), order + 1));
        } else {
            SetSuccessor(s, 0);
        }
    }

    if (i != ctx->NumStats && order != 0) {
        ctx->NumStats = static_cast<std::uint8_t>(i);
        State* s = Stats(ctx);
        if (i < 0) {
            FreeUnits(s, nu);
            SpecialFreeUnit(ctx);
            return 0;
        }
        if (i == 0) {
            ctx->Flags = static_cast<std::uint8_t>((ctx->Flags & 0x10) + HighSymbol(s->Symbol));
            *OneState(ctx) = *s;
            FreeUnits(s, nu);
            OneState(ctx)->Freq = static_cast<std::uint8_t>((OneState(ctx)->Freq + 11u) >> 3);
        } else {
            Refresh(ctx, nu, ctx->SummFreq > 16 * i);
        }
    }
    return Ref(ctx);
}

// The memory (or the text area) is used up. Undo the half-made update of the
// contexts from MaxContext to c1, age those up to MinContext, then restart
// the model or cut it down.
void PpmdModel::RestoreModel(Context* c1)
{
    FText = FBase + kUnitSize;
    Context* c = FMaxContext;
    for (; c != c1; c = Suffix(c)) {
        if (--c->NumStats == 0) {
            State* s = Stats(c);
            c->Flags = static_cast<std::uint8_t>((c->Flags & 0x10) + HighSymbol(s->Symbol));
            *OneState(c) = *s;
            SpecialFreeUnit(s);
            OneState(c)->Freq = static_cast<std::uint8_t>((OneState(c)->Freq + 11u) >> 3);
        } else {
            Refresh(c, (c->NumStats + 3u) >> 1, 0);
        }
    }
    for (; c != FMinContext; c = Suffix(c)) {
        if (c->NumStats == 0) {
            State* s = OneState(c);
            s->Freq = static_cast<std::uint8_t>(s->Freq - (s->Freq >> 1));
        } else if ((c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + 4)) > 128 + 4 * c->NumStats) {
            Refresh(c, (c->NumStats + 2u) >> 1, 1);
        }
    }

    if (FRestoreMethod == kRestoreRestart || GetUsedMemory() < (FSize >> 1)) {
        RestartModel();
    } else {
        while (FMaxContext->Suffix)
            FMaxContext = Suffix(FMaxContext);
        do {
            CutOff(FMaxContext, 0);
            ExpandTextArea();
        } while (GetUsedMemory() > 3 * (FSize >> 2));
        FGlueCount = 0;
        FOrderFall = FMaxOrder;
    }
    FMinContext = FMaxContext;
}

// The state of `symbol` in the multi-symbol context c; nullptr (and the
// model marked broken) if it is missing, which only damaged data could cause.
inline PpmdModel::State* PpmdModel::FindSymbol(Context* c, unsigned symbol)
{
    State* const stats = Stats(c);
    // Most often the first, the most frequent: then no more of the block is
    // read, which would cost another cache line.
    if (stats->Symbol == symbol)
        return stats;
    return FindSymbolBeyondFirst(stats, c->NumStats + 1u, symbol);
}

PpmdModel::State* PpmdModel::FindSymbolBeyondFirst(State* stats, unsigned count, unsigned symbol)
{
#if defined(__SSE2__)
    // Eight states (48 bytes) at a time: compare every byte and keep the
    // symbol bytes, every sixth. Fewer branches than a state at a time, and
    // the one that ends the search is mispredicted less often.
    constexpr std::uint64_t kSymbolBytes = 0x041041041041ull;
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(symbol));
    const auto* p = reinterpret_cast<const std::uint8_t*>(stats);
    for (unsigned first = 0; first < count; first += 8, p += 8 * sizeof(State)) {
        const auto match = [&](unsigned offset) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))))
                   << offset;
        };
        const std::uint64_t hits = (match(0) | match(16) | match(32)) & kSymbolBytes;
        if (hits != 0) {
            const unsigned k = first + static_cast<unsigned>(std::countr_zero(hits)) / sizeof(State);
            if (k < count)
                return stats + k;
            break;
        }
    }
#else
    for (unsigned k = 0; k < count; ++k)
        if (stats[k].Symbol == symbol)
            return stats + k;
#endif
    FBroken = true;
    return nullptr;
}

// Builds the chain of contexts that the text after FoundState's raw
// successor describes: one new one-symbol context per suffix context whose
// state still points at the same text position. s1, when given, is the
// state of FoundState's symbol in the first suffix, already updated.
PpmdModel::Context* PpmdModel::CreateSuccessors(bool skip, State* s1, Context* c)
{
    const std::uint32_t upBranch = Successor(FFoundState);
    const unsigned fSymbol = FFoundState->Symbol;
    State* ps[kMaxOrder + 2];
    unsigned numPs = 0;
    if (!skip)
        ps[numPs++] = FFoundState;

    while (c->Suffix) {
        State* s;
        c = Suffix(c);
        if (s1) {
            s = s1;
            s1 = nullptr;
        } else if (c->NumStats != 0) {
            s = FindSymbol(c, fSymbol);
            if (!s)
                return nullptr;
            if (s->Freq < kMaxFreq - 9) {
                s->Freq++;
                c->SummFreq++;
            }
        } else {
            s = OneState(c);
            s->Freq = static_cast<std::uint8_t>(s->Freq + ((Suffix(c)->NumStats == 0) & (s->Freq < 24)));
        }
        const std::uint32_t successor = Successor(s);
        if (successor != upBranch) {
            c = Ctx(successor);
            break;
        }
        if (numPs == kMaxOrder + 2) {
            FBroken = true;
            return nullptr;
        }
        ps[numPs++] = s;
    }
    if (numPs == 0)
        return c;

    // The new contexts all predict the symbol that followed in the text,
    // with a frequency guessed from its share in c.
    State upState;
    upState.Symbol = FBase[upBranch];
    SetSuccessor(&upState, upBranch + 1);
    const auto flags = static_cast<std::uint8_t>(0x10 * (fSymbol >= 0x40) + HighSymbol(upState.Symbol));
    if (c->NumStats == 0) {
        upState.Freq = OneState(c)->Freq;
    } else {
        const State* s = FindSymbol(c, upState.Symbol);
        if (!s)
            return nullptr;
        const std::uint32_t cf = s->Freq - 1u;
        const std::uint32_t s0 = c->SummFreq - c->NumStats - cf;
        if (s0 == 0) {
            FBroken = true;
            return nullptr;
        }
        upState.Freq = static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
    }

    do {
        Context* c1 = AllocContext();
        if (!c1)
            return nullptr;
        c1->NumStats = 0;
        c1->Flags = flags;
        *OneState(c1) = upState;
        c1->Suffix = Ref(c);
        SetSuccessor(ps[--numPs], Ref(c1));
        c = c1;
    } while (numPs != 0);
    return c;
}

// FoundState had no successor: point it and the suffix states without one at
// the text, until a suffix state with a successor is met, and make sure that
// successor is a real context.
PpmdModel::Context* PpmdModel::ReduceOrder(State* s1, Context* c)
{
    State* s = nullptr;
    Context* const c1 = c;
    const std::uint32_t upBranch = Ref(FText);
    const unsigned fSymbol = FFoundState->Symbol;
    SetSuccessor(FFoundState, upBranch);
    FOrderFall++;

    for (;;) {
        if (s1) {
            c = Suffix(c);
            s = s1;
            s1 = nullptr;
        } else {
            if (!c->Suffix)
                return c;
            c = Suffix(c);
            if (c->NumStats != 0) {
                s = FindSymbol(c, fSymbol);
                if (!s)
                    return nullptr;
                if (s->Freq < kMaxFreq - 9) {
                    s->Freq += 2;
                    c->SummFreq += 2;
                }
            } else {
                s = OneState(c);
                s->Freq = static_cast<std::uint8_t>(s->Freq + (s->Freq < 32));
            }
        }
        if (Successor(s) != 0)
            break;
        SetSuccessor(s, upBranch);
        FOrderFall++;
    }

    if (Successor(s) <= upBranch) {
        State* const saved = FFoundState;
        FFoundState = s;
        Context* successor = CreateSuccessors(false, nullptr, c);
        SetSuccessor(s, successor ? Ref(successor) : 0);
        FFoundState = saved;
    }
    if (FOrderFall == 1 && c1 == FMaxContext) {
        SetSuccessor(FFoundState, Successor(s));
        FText--;
    }
    if (Successor(s) == 0)
        return nullptr;
    return Ctx(Successor(s));
}

void PpmdModel::UpdateModel()
{
    State* const fs = FFoundState;
    const unsigned fSymbol = fs->Symbol;
    const unsigned fFreq = fs->Freq;
    std::uint32_t fSuccessor = Successor(fs);
    State* s = nullptr;

    // The symbol gains in the next shorter context too.
    if (fFreq < kMaxFreq / 4 && FMinContext->Suffix != 0) {
        Context* c = Suffix(FMinContext);
        if (c->NumStats == 0) {
            s = OneState(c);
            if (s->Freq < 32)
                s->Freq++;
        } else {
            s = Stats(c);
            if (s->Symbol != fSymbol) {
                s = FindSymbol(c, fSymbol);
                if (!s)
                    return;
                if (s[0].Freq >= s[-1].Freq) {
                    SwapStates(s[0], s[-1]);
                    s--;
                }
            }
            if (s->Freq < kMaxFreq - 9) {
                s->Freq += 2;
                c->SummFreq += 2;
            }
        }
    }

    Context* c = FMaxContext;
    if (FOrderFall == 0 && fSuccessor != 0) {
        Context* cs = CreateSuccessors(true, s, FMinContext);
        if (!cs) {
            SetSuccessor(fs, 0);
            RestoreModel(c);
        } else {
            SetSuccessor(fs, Ref(cs));
            FMinContext = FMaxContext = cs;
        }
        return;
    }

    *FText++ = static_cast<std::uint8_t>(fSymbol);
    std::uint32_t successor = Ref(FText);
    if (FText >= FUnitsStart) {
        RestoreModel(c);
        return;
    }

    if (fSuccessor == 0) {
        Context* cs = ReduceOrder(s, FMinContext);
        if (!cs) {
            RestoreModel(c);
            return;
        }
        fSuccessor = Ref(cs);
    } else if (fSuccessor < UnitsStartRef()) {
        Context* cs = CreateSuccessors(false, s, FMinContext);
        if (!cs) {
            RestoreModel(c);
            return;
        }
        fSuccessor = Ref(cs);
    }

    if (--FOrderFall == 0) {
        successor = fSuccessor;
        FText -= (FMaxContext != FMinContext);
    }

    // Add the symbol to every context from MaxContext down to (not
    // including) MinContext, where it was missing.
    const unsigned ns = FMinContext->NumStats;
    const std::uint32_t s0 = FMinContext->SummFreq - ns - fFreq;
    const auto flag = static_cast<std::uint8_t>(HighSymbol(fSymbol));
    for (; c != FMinContext; c = Suffix(c)) {
        const unsigned ns1 = c->NumStats;
        if (ns1 != 0) {
            if ((ns1 & 1) != 0) {
                // An even symbol count fills its units: grow by one unit.
                const unsigned oldNU = (ns1 + 1) >> 1;
                const unsigned i = U2I(oldNU);
                if (i != U2I(oldNU + 1)) {
                    void* ptr = AllocUnits(i + 1);
                    if (!ptr) {
                        RestoreModel(c);
                        return;
                    }
                    void* oldPtr = Stats(c);
                    CopyUnits(ptr, oldPtr, oldNU);
                    InsertNode(oldPtr, i);
                    c->Stats = Ref(ptr);
                }
            }
            c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + (3 * ns1 + 1 < ns));
        } else {
            auto* s2 = static_cast<State*>(AllocUnits(0));
            if (!s2) {
                RestoreModel(c);
                return;
            }
            *s2 = *OneState(c);
            c->Stats = Ref(s2);
            if (s2->Freq < kMaxFreq / 4 - 1)
                s2->Freq = static_cast<std::uint8_t>(s2->Freq << 1);
            else
                s2->Freq = kMaxFreq - 4;
            c->SummFreq = static_cast<std::uint16_t>(s2->Freq + FInitEsc + (ns > 2));
        }
        std::uint32_t cf = 2 * fFreq * (c->SummFreq + 6u);
        const std::uint32_t sf = s0 + c->SummFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + cf);
        }
        State* s2 = Stats(c) + ns1 + 1;
        SetSuccessor(s2, successor);
        s2->Symbol = static_cast<std::uint8_t>(fSymbol);
        s2->Freq = static_cast<std::uint8_t>(cf);
        c->Flags |= flag;
        c->NumStats = static_cast<std::uint8_t>(ns1 + 1);
    }
    FMaxContext = FMinContext = Ctx(fSuccessor);
}

inline void PpmdModel::NextContext()
{
    const std::uint32_t successor = Successor(FFoundState);
    if (FOrderFall == 0 && successor >= UnitsStartRef()) {
        FMinContext = FMaxContext = Ctx(successor);
    } else {
        UpdateModel();
        FMinContext = FMaxContext;
    }
}

inline void PpmdModel::Update1()
{
    State* s = FFoundState;
    s->Freq = static_cast<std::uint8_t>(s->Freq + 4);
    FMinContext->SummFreq = static_cast<std::uint16_t>(FMinContext->SummFreq + 4);
    if (s[0].Freq > s[-1].Freq) {
        SwapStates(s[0], s[-1]);
        FFoundState = --s;
        if (s->Freq > kMaxFreq)
            Rescale();
    }
    NextContext();
}

inline void PpmdModel::Update1_0()
{
    FPrevSuccess = 2u * FFoundState->Freq >= FMinContext->SummFreq;
    FRunLength += static_cast<std::int32_t>(FPrevSuccess);
    FMinContext->SummFreq = static_cast<std::uint16_t>(FMinContext->SummFreq + 4);
    FFoundState->Freq = static_cast<std::uint8_t>(FFoundState->Freq + 4);
    if (FFoundState->Freq > kMaxFreq)
        Rescale();
    NextContext();
}

inline void PpmdModel::UpdateBin()
{
    FFoundState->Freq = static_cast<std::uint8_t>(FFoundState->Freq + (FFoundState->Freq < 196));
    FPrevSuccess = 1;
    FRunLength++;
    NextContext();
}

void PpmdModel::Update2()
{
    FMinContext->SummFreq = static_cast<std::uint16_t>(FMinContext->SummFreq + 4);
    FFoundState->Freq = static_cast<std::uint8_t>(FFoundState->Freq + 4);
    if (FFoundState->Freq > kMaxFreq)
        Rescale();
    FRunLength = FInitRL;
    UpdateModel();
    FMinContext = FMaxContext;
}

// The escape frequency of MinContext after a child with numMasked + 1
// symbols was escaped from, from the SEE context its shape selects.
inline PpmdModel::See* PpmdModel::MakeEscFreq(unsigned numMasked, std::uint32_t& escFreq)
{
    const Context* mc = FMinContext;
    const unsigned numStats = mc->NumStats;
    if (numStats == 0xFF) {
        escFreq = 1;
        return &FDummySee;
    }
    See* see = FSee[FNS2Indx[numStats + 2] - 3] + (mc->SummFreq > 11 * (numStats + 1)) +
               2 * (2 * numStats < Suffix(mc)->NumStats + numMasked) + mc->Flags;
    const unsigned r = see->Summ >> see->Shift;
    see->Summ = static_cast<std::uint16_t>(see->Summ - r);
    escFreq = r + (r == 0);
    return see;
}

inline void PpmdModel::NewMask()
{
    if (++FEscCount == 0) {
        std::memset(FCharMask, 0, sizeof FCharMask);
        FEscCount = 1;
    }
}

// Inlined into the block loop: one call per byte cost more than its work in
// the common cases.
[[gnu::always_inline]] inline int PpmdModel::DecodeSymbol(PpmdRangeDecoder& rc)
{
    if (FBroken)
        return kDataError;
    Context* mc = FMinContext;
    std::uint32_t count;
    if (mc->NumStats != 0) {
        State* s = Stats(mc);
        const std::uint32_t summFreq = mc->SummFreq;
        if (!rc.Scale(summFreq))
            return kDataError;
        if (rc.IsBelow(s->Freq)) {
            rc.Decode(0, s->Freq);
            FFoundState = s;
            const int symbol = s->Symbol;
            Update1_0();
            return symbol;
        }
        if (!rc.GetThreshold(summFreq, count))
            return kDataError;
        FPrevSuccess = 0;
        std::uint32_t hiCnt = s->Freq;
        unsigned i = mc->NumStats;
        do {
            if ((hiCnt += (++s)->Freq) > count) {
                rc.Decode(hiCnt - s->Freq, s->Freq);
                FFoundState = s;
                const int symbol = s->Symbol;
                Update1();
                return symbol;
            }
        } while (--i);
        rc.Decode(hiCnt, summFreq - hiCnt);
        NewMask();
        for (State* p = Stats(mc); p <= s; ++p)
            Mask(p->Symbol);
    } else {
        State* s = OneState(mc);
        std::uint16_t& prob =
            FBinSumm[FNS2Indx[s->Freq - 1u]][(FNS2BSIndx[Suffix(mc)->NumStats] + FPrevSuccess + mc->Flags +
                                              ((FRunLength >> 26) & 0x20)) & 63];
        if (rc.DecodeBit(prob, kTotBits) == 0) {
            prob = static_cast<std::uint16_t>(prob + (1u << kIntBits) - GetMean(prob));
            FFoundState = s;
            const int symbol = s->Symbol;
            UpdateBin();
            return symbol;
        }
        prob = static_cast<std::uint16_t>(prob - GetMean(prob));
        FInitEsc = kExpEscape[prob >> 10];
        NewMask();
        Mask(s->Symbol);
        FPrevSuccess = 0;
    }

    for (;;) {
        const unsigned numMasked = FMinContext->NumStats;
        do {
            FOrderFall++;
            if (!mc->Suffix)
                return kEndMark;
            mc = Suffix(mc);
        } while (mc->NumStats == numMasked);
        FMinContext = mc;
        // A suffix holds every symbol of its child; one with a single symbol
        // (or none left unmasked) cannot follow a masked child.
        if (mc->NumStats == 0)
            return kDataError;

        // Gathered without a branch per symbol: which symbols are masked is
        // close to random, so a branch would be mispredicted often.
        State* ps[256];
        unsigned n = 0;
        std::uint32_t hiCnt = 0;
        State* s = Stats(mc);
        State* const end = s + mc->NumStats + 1;
        const std::uint8_t escCount = FEscCount;
        for (; s != end; ++s) {
            const unsigned symbol = s->Symbol;
            const unsigned keep = FCharMask[symbol] != escCount;
            // Masked now in case this context escapes too; should a symbol be
            // found instead, the next escape starts a new mask anyway.
            FCharMask[symbol] = escCount;
            ps[n] = s;
            n += keep;
            hiCnt += s->Freq & (0u - keep);
        }
        if (n == 0)
            return kDataError;

        std::uint32_t escFreq;
        See* see = MakeEscFreq(numMasked, escFreq);
        const std::uint32_t freqSum = escFreq + hiCnt;
        if (!rc.Scale(freqSum) || !rc.GetThreshold(freqSum, count))
            return kDataError;
        if (count < hiCnt) {
            unsigned k = 0;
            std::uint32_t low = 0;
            while (low + ps[k]->Freq <= count)
                low += ps[k++]->Freq;
            s = ps[k];
            rc.Decode(low, s->Freq);
            if (see->Shift < kPeriodBits && --see->Count == 0) {
                see->Summ = static_cast<std::uint16_t>(see->Summ << 1);
                see->Count = static_cast<std::uint8_t>(3 << see->Shift++);
            }
            FFoundState = s;
            const int symbol = s->Symbol;
            Update2();
            return symbol;
        }
        rc.Decode(hiCnt, freqSum - hiCnt);
        see->Summ = static_cast<std::uint16_t>(see->Summ + freqSum);
    }
}

std::size_t PpmdModel::DecodeBlock(PpmdRangeDecoder& rc, std::uint8_t* out, std::size_t count, int& stop)
{
    // A local copy: stores into the model's bytes could alias the caller's
    // decoder, which would keep its fields in memory.
    PpmdRangeDecoder local = rc;
    std::size_t n = 0;
    stop = 0;
    for (; n < count; ++n) {
        const int symbol = DecodeSymbol(local);
        if (symbol < 0) {
            stop = symbol;
            break;
        }
        out[n] = static_cast<std::uint8_t>(symbol);
    }
    rc = local;
    return n;
}
