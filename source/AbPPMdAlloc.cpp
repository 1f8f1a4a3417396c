// The PPMd sub-allocator: free lists of unit blocks in 38 size classes (1, 2,
// 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, 28, 32, ... 128 units), carved from the
// gap between LoUnit and HiUnit, glued together when the gap is gone, and as
// a last resort taken from the top of the text area.
#include "AbPPMdModel.h"

#include <cstring>

void PpmdModel::SplitBlock(void* ptr, unsigned oldIndx, unsigned newIndx)
{
    unsigned nu = I2U(oldIndx) - I2U(newIndx);
    auto* rest = static_cast<std::uint8_t*>(ptr) + I2U(newIndx) * kUnitSize;
    unsigned i = U2I(nu);
    if (I2U(i) != nu) {
        // No class of exactly nu units: the largest class below it, and the
        // few units left over (at most 3, so their index is count - 1).
        const unsigned k = I2U(--i);
        InsertNode(rest + k * kUnitSize, nu - k - 1);
    }
    InsertNode(rest, i);
}

void PpmdModel::GlueFreeBlocks()
{
    FGlueCount = 1u << 13;
    std::memset(FStamps, 0, sizeof FStamps);

    // The order-0 context always occupies the last unit, so no guard is needed
    // at the end; free blocks may reach up to LoUnit, so one goes there.
    if (FLoUnit != FHiUnit)
        reinterpret_cast<Node*>(FLoUnit)->Stamp = 0;

    // Chain every free block, list by list, and let each one swallow the free
    // blocks that directly follow it. A swallowed block keeps its place in the
    // chain with NU 0 and is skipped.
    std::uint32_t head = 0;
    std::uint32_t* prev = &head;
    for (unsigned i = 0; i < kNumIndexes; ++i) {
        std::uint32_t next = FFreeList[i];
        FFreeList[i] = 0;
        while (next != 0) {
            auto* node = reinterpret_cast<Node*>(FBase + next);
            if (node->NU != 0) {
                *prev = next;
                prev = &node->Next;
                Node* node2;
                while ((node2 = node + node->NU)->Stamp == kEmptyNode) {
                    node->NU += node2->NU;
                    node2->NU = 0;
                }
            }
            next = node->Next;
        }
    }
    *prev = 0;

    // Deal the glued blocks out again: 128-unit pieces first, then the rest.
    while (head != 0) {
        auto* node = reinterpret_cast<Node*>(FBase + head);
        head = node->Next;
        std::uint32_t nu = node->NU;
        if (nu == 0)
            continue;
        for (; nu > 128; nu -= 128, node += 128)
            InsertNode(node, kNumIndexes - 1);
        unsigned i = U2I(nu);
        if (I2U(i) != nu) {
            const unsigned k = I2U(--i);
            InsertNode(node + k, nu - k - 1);
        }
        InsertNode(node, i);
    }
}

void* PpmdModel::AllocUnitsRare(unsigned indx)
{
    if (FGlueCount == 0) {
        GlueFreeBlocks();
        if (FFreeList[indx] != 0)
            return RemoveNode(indx);
    }
    unsigned i = indx;
    do {
        if (++i == kNumIndexes) {
            const std::uint32_t numBytes = I2U(indx) * kUnitSize;
            FGlueCount--;
            if (static_cast<std::uint32_t>(FUnitsStart - FText) > numBytes) {
                FUnitsStart -= numBytes;
                return FUnitsStart;
            }
            return nullptr;
        }
    } while (FFreeList[i] == 0);
    void* block = RemoveNode(i);
    SplitBlock(block, i, indx);
    return block;
}

void* PpmdModel::ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU)
{
    const unsigned i0 = U2I(oldNU);
    const unsigned i1 = U2I(newNU);
    if (i0 == i1)
        return oldPtr;
    if (FFreeList[i1] != 0) {
        void* ptr = RemoveNode(i1);
        CopyUnits(ptr, oldPtr, newNU);
        InsertNode(oldPtr, i0);
        return ptr;
    }
    SplitBlock(oldPtr, i0, i1);
    return oldPtr;
}

void PpmdModel::FreeUnits(void* ptr, unsigned nu)
{
    InsertNode(ptr, U2I(nu));
}

void PpmdModel::SpecialFreeUnit(void* ptr)
{
    // A unit right at the bottom of the units area goes back to the text.
    if (static_cast<std::uint8_t*>(ptr) != FUnitsStart)
        InsertNode(ptr, 0);
    else
        FUnitsStart += kUnitSize;
}

void* PpmdModel::MoveUnitsUp(void* oldPtr, unsigned nu)
{
    // Blocks low in the units area move up into a free block of the same
    // class, so that the bottom of the area can return to the text.
    const unsigned indx = U2I(nu);
    if (static_cast<std::uint8_t*>(oldPtr) > FUnitsStart + 16 * 1024 || Ref(oldPtr) > FFreeList[indx])
        return oldPtr;
    void* ptr = RemoveNode(indx);
    CopyUnits(ptr, oldPtr, nu);
    if (static_cast<std::uint8_t*>(oldPtr) != FUnitsStart)
        InsertNode(oldPtr, indx);
    else
        FUnitsStart += I2U(indx) * kUnitSize;
    return ptr;
}

void PpmdModel::ExpandTextArea()
{
    std::uint32_t count[kNumIndexes] = {};
    if (FLoUnit != FHiUnit)
        reinterpret_cast<Node*>(FLoUnit)->Stamp = 0;

    // Free blocks at the bottom of the units area join the text area; they
    // are marked (stamp 0) and then taken out of their free lists.
    auto* node = reinterpret_cast<Node*>(FUnitsStart);
    for (; node->Stamp == kEmptyNode; node += node->NU) {
        node->Stamp = 0;
        count[U2I(node->NU)]++;
    }
    FUnitsStart = reinterpret_cast<std::uint8_t*>(node);

    for (unsigned i = 0; i < kNumIndexes; ++i) {
        std::uint32_t* next = &FFreeList[i];
        while (count[i] != 0 && *next != 0) {
            auto* n = reinterpret_cast<Node*>(FBase + *next);
            while (*next != 0 && n->Stamp == 0) {
                *next = n->Next;
                n = reinterpret_cast<Node*>(FBase + *next);
                FStamps[i]--;
                if (--count[i] == 0)
                    break;
            }
            next = &n->Next;
        }
    }
}

std::uint32_t PpmdModel::GetUsedMemory() const
{
    std::uint32_t freeUnits = 0;
    for (unsigned i = 0; i < kNumIndexes; ++i)
        freeUnits += FStamps[i] * I2U(i);
    return FSize - static_cast<std::uint32_t>(FHiUnit - FLoUnit) - static_cast<std::uint32_t>(FUnitsStart - FText) -
           freeUnits * kUnitSize;
}
