// The PPMd variant I (revision 1) model: contexts with their symbol
// statistics, secondary escape estimation (SEE), the binary-context
// probabilities, and the sub-allocator that keeps all of it in one block.
//
// Memory layout of the block (offsets from Base; offset 0 means "none"):
//   [text area: the recent history, growing up from Text]
//   [units area: UnitsStart .. LoUnit holds stats, HiUnit .. end contexts]
// Everything in the units area comes in 12-byte units. A state (symbol,
// frequency, successor) is 6 bytes, so two share a unit; a context is one
// unit, and a context with a single symbol keeps that state inside itself.
// A successor below UnitsStart points into the text (a context not built
// yet); at or above it, it is a context.
#pragma once

#include "AbPPMdRange.h"
#include "SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class PpmdModel {
public:
    static constexpr unsigned kMinOrder = 2;
    static constexpr unsigned kMaxOrder = 16;
    static constexpr unsigned kRestoreRestart = 0;
    static constexpr unsigned kRestoreCutOff = 1;
    static constexpr int kEndMark = -1;
    static constexpr int kDataError = -2;

    // Allocates the whole block at once; raises EOutOfMemory when it cannot
    // be had.
    explicit PpmdModel(std::uint32_t size);
    PpmdModel(const PpmdModel&) = delete;
    PpmdModel& operator=(const PpmdModel&) = delete;

    // maxOrder in [kMinOrder, kMaxOrder]; restoreMethod kRestoreRestart or
    // kRestoreCutOff: what to do when the memory is used up.
    void Init(unsigned maxOrder, unsigned restoreMethod);

    // Decodes up to `count` bytes into `out` and returns how many. Stops
    // early with `stop` set to kEndMark when the stream escapes past the
    // order-0 context, or kDataError for a code no encoder produces; `stop`
    // is 0 when all `count` bytes came.
    std::size_t DecodeBlock(PpmdRangeDecoder& rc, std::uint8_t* out, std::size_t count, int& stop);

    struct State {
        std::uint8_t Symbol;
        std::uint8_t Freq;
        std::uint16_t SuccessorLow;
        std::uint16_t SuccessorHigh;
    };
    struct Context {
        std::uint8_t NumStats; // number of symbols minus 1
        std::uint8_t Flags;
        std::uint16_t SummFreq;
        std::uint32_t Stats;
        std::uint32_t Suffix;
    };
    struct See {
        std::uint16_t Summ;
        std::uint8_t Shift;
        std::uint8_t Count;
    };
    struct Node {
        std::uint32_t Stamp;
        std::uint32_t Next;
        std::uint32_t NU;
    };

private:
    static constexpr unsigned kUnitSize = 12;
    // The symbol search may read this far past the last state of a block.
    static constexpr unsigned kSearchSlack = 64;
    // First word of a free block; live contexts and states never start so
    // (their first bytes are a symbol count or a symbol and a frequency).
    static constexpr std::uint32_t kEmptyNode = 0xFFFFFFFF;
    static constexpr unsigned kNumIndexes = 38;

    // --- references -------------------------------------------------------
    std::uint32_t Ref(const void* ptr) const { return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(ptr) - FBase); }
    Context* Ctx(std::uint32_t ref) const { return reinterpret_cast<Context*>(FBase + ref); }
    State* Stats(const Context* c) const { return reinterpret_cast<State*>(FBase + c->Stats); }
    Context* Suffix(const Context* c) const { return Ctx(c->Suffix); }
    static State* OneState(Context* c) { return reinterpret_cast<State*>(&c->SummFreq); }
    static std::uint32_t Successor(const State* s) { return s->SuccessorLow | (static_cast<std::uint32_t>(s->SuccessorHigh) << 16); }
    static void SetSuccessor(State* s, std::uint32_t v)
    {
        s->SuccessorLow = static_cast<std::uint16_t>(v);
        s->SuccessorHigh = static_cast<std::uint16_t>(v >> 16);
    }
    std::uint32_t UnitsStartRef() const { return Ref(FUnitsStart); }
    unsigned U2I(unsigned nu) const { return FUnits2Indx[nu - 1]; }
    unsigned I2U(unsigned indx) const { return FIndx2Units[indx]; }

    // --- sub-allocator (AbPPMdAlloc.cpp) ------------------------------------
    void InsertNode(void* node, unsigned indx);
    void* RemoveNode(unsigned indx);
    void SplitBlock(void* ptr, unsigned oldIndx, unsigned newIndx);
    void GlueFreeBlocks();
    void* AllocUnitsRare(unsigned indx);
    void* AllocUnits(unsigned indx);
    Context* AllocContext();
    void* ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU);
    void FreeUnits(void* ptr, unsigned nu);
    void SpecialFreeUnit(void* ptr);
    void* MoveUnitsUp(void* oldPtr, unsigned nu);
    static void CopyUnits(void* to, const void* from, unsigned nu);
    void ExpandTextArea();
    std::uint32_t GetUsedMemory() const;

    // --- model ----------------------------------------------------------------
    void RestartModel();
    void Rescale();
    void Refresh(Context* ctx, unsigned oldNU, unsigned scale);
    std::uint32_t CutOff(Context* ctx, unsigned order);
    void RestoreModel(Context* c1);
    Context* CreateSuccessors(bool skip, State* s1, Context* c);
    Context* ReduceOrder(State* s1, Context* c);
    void UpdateModel();
    void NextContext();
    void Update1();
    void Update1_0();
    void Update2();
    void UpdateBin();
    See* MakeEscFreq(unsigned numMasked, std::uint32_t& escFreq);
    State* FindSymbol(Context* c, unsigned symbol);
    State* FindSymbolBeyondFirst(State* stats, unsigned count, unsigned symbol);
    int DecodeSymbol(PpmdRangeDecoder& rc);

    void NewMask();
    void Mask(unsigned symbol) { FCharMask[symbol] = FEscCount; }

    TLargeBlock FMemory;
    std::uint8_t* FBase = nullptr;
    std::uint32_t FSize = 0;

    std::uint8_t* FText = nullptr;
    std::uint8_t* FUnitsStart = nullptr;
    std::uint8_t* FLoUnit = nullptr;
    std::uint8_t* FHiUnit = nullptr;
    std::uint32_t FGlueCount = 0;
    std::uint32_t FFreeList[kNumIndexes] = {};
    std::uint32_t FStamps[kNumIndexes] = {};
    std::uint8_t FIndx2Units[kNumIndexes] = {};
    std::uint8_t FUnits2Indx[128] = {};

    Context* FMinContext = nullptr;
    Context* FMaxContext = nullptr;
    State* FFoundState = nullptr;
    unsigned FOrderFall = 0;
    unsigned FInitEsc = 0;
    unsigned FPrevSuccess = 0;
    unsigned FMaxOrder = 0;
    unsigned FRestoreMethod = 0;
    std::int32_t FRunLength = 0;
    std::int32_t FInitRL = 0;
    // Set when the model finds itself inconsistent (only damaged data could
    // lead there); the next symbol then reports kDataError.
    bool FBroken = false;

    std::uint8_t FNS2Indx[260] = {};
    std::uint8_t FNS2BSIndx[256] = {};
    See FDummySee{};
    See FSee[24][32] = {};
    std::uint16_t FBinSumm[25][64] = {};

    // Symbols excluded while escaping: masked when equal to FEscCount.
    std::uint8_t FCharMask[256] = {};
    std::uint8_t FEscCount = 0;
};

// The allocator's common paths, inline: the model calls them for nearly
// every byte it learns.
inline void PpmdModel::InsertNode(void* node, unsigned indx)
{
    auto* n = static_cast<Node*>(node);
    n->Stamp = kEmptyNode;
    n->Next = FFreeList[indx];
    n->NU = I2U(indx);
    FFreeList[indx] = Ref(node);
    FStamps[indx]++;
}

inline void* PpmdModel::RemoveNode(unsigned indx)
{
    auto* n = reinterpret_cast<Node*>(FBase + FFreeList[indx]);
    FFreeList[indx] = n->Next;
    FStamps[indx]--;
    return n;
}

inline void* PpmdModel::AllocUnits(unsigned indx)
{
    if (FFreeList[indx] != 0)
        return RemoveNode(indx);
    const std::uint32_t numBytes = I2U(indx) * kUnitSize;
    if (numBytes <= static_cast<std::uint32_t>(FHiUnit - FLoUnit)) {
        void* block = FLoUnit;
        FLoUnit += numBytes;
        return block;
    }
    return AllocUnitsRare(indx);
}

inline PpmdModel::Context* PpmdModel::AllocContext()
{
    if (FHiUnit != FLoUnit) {
        FHiUnit -= kUnitSize;
        return reinterpret_cast<Context*>(FHiUnit);
    }
    if (FFreeList[0] != 0)
        return static_cast<Context*>(RemoveNode(0));
    return static_cast<Context*>(AllocUnitsRare(0));
}

inline void PpmdModel::CopyUnits(void* to, const void* from, unsigned nu)
{
    // Blocks are short (mostly 1-4 units): a unit at a time beats a call.
    auto* dst = static_cast<std::uint8_t*>(to);
    const auto* src = static_cast<const std::uint8_t*>(from);
    for (; nu != 0; --nu, dst += kUnitSize, src += kUnitSize)
        std::memcpy(dst, src, kUnitSize);
}

static_assert(sizeof(PpmdModel::State) == 6);
static_assert(sizeof(PpmdModel::Context) == 12);
static_assert(sizeof(PpmdModel::Node) == 12);
