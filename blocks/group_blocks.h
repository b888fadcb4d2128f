// The blocks that describe the records: data group (DG), channel group (CG),
// channel (CN) and conversion (CC), with the chain operations that hang them
// into the tree.
#pragma once

#include <memory>

#include "blocks/m4_block.h"

namespace trovex {

class M4CNBlock : public m4BlockImpl<m4CNRecord, uint8_t, kIdCN> {
public:
    static constexpr uint32_t kIndexNext = 0;
    static constexpr uint32_t kIndexComposition = 1;
    static constexpr uint32_t kIndexName = 2;
    static constexpr uint32_t kIndexSource = 3;
    static constexpr uint32_t kIndexConversion = 4;
    static constexpr uint32_t kIndexData = 5;
    static constexpr uint32_t kIndexUnit = 6;
    static constexpr uint32_t kIndexComment = 7;

    M4CNBlock() : m4BlockImpl(8) {}
};

class M4CGBlock : public m4BlockImpl<m4CGRecord, uint8_t, kIdCG> {
public:
    static constexpr uint32_t kIndexNext = 0;
    static constexpr uint32_t kIndexFirstCN = 1;
    static constexpr uint32_t kIndexName = 2;
    static constexpr uint32_t kIndexSource = 3;
    static constexpr uint32_t kIndexFirstSR = 4;
    static constexpr uint32_t kIndexComment = 5;

    explicit M4CGBlock(uint64_t recordId = 0, bool variableLength = false);

    // Hangs the channel at the end of this group's chain and keeps it as the
    // last channel; the group is written in full with it (its first-channel
    // link, its cycle count). True when all of it reached the file; a channel
    // that did not is released and the chain and the group stay as they were
    // (AppendToChainOrDrop, chain.h).
    bool AppendCN(std::unique_ptr<M4CNBlock> channel);
    M4CNBlock* LastCN() const { return lastCN.get(); }

    // Size of the block: header, six links and the record.
    static constexpr uint32_t kBlockSize = 24 + 6 * 8 + sizeof(m4CGRecord);
    // Offset of cg_cycle_count in the block.
    static constexpr uint32_t kCycleCountOffset = 24 + 6 * 8 + offsetof(m4CGRecord, cg_cycle_count);

    // File position of cg_cycle_count.
    uint64_t CycleCountPosition() const {
        return GetPosition() + 24 + 8 * uint64_t{GetLinkCount()} + offsetof(m4CGRecord, cg_cycle_count);
    }

    // File position of the link that leads to the group (dg_cg_first or the
    // previous group's cg_cg_next), 0 while none does.
    uint64_t Referrer() const { return referrer; }
    void SetReferrer(uint64_t linkPosition) { referrer = linkPosition; }
    // The file shows the group from a copy at `at` now: later rewrites go there.
    void Relocate(uint64_t at) {
        if (origin == 0) origin = GetPosition();
        MoveTo(at);
    }
    // Where the group's own block lies, wherever the file shows it from.
    uint64_t Origin() const { return origin != 0 ? origin : GetPosition(); }

private:
    std::unique_ptr<M4CNBlock> lastCN;
    uint64_t referrer = 0;
    uint64_t origin = 0;  // 0: not relocated
};

class M4DGBlock : public m4BlockImpl<m4DGRecord, uint8_t, kIdDG> {
public:
    static constexpr uint32_t kIndexNext = 0;
    static constexpr uint32_t kIndexFirstCG = 1;
    static constexpr uint32_t kIndexData = 2;
    static constexpr uint32_t kIndexComment = 3;

    explicit M4DGBlock(uint8_t recordIdSize = 0) : m4BlockImpl(4) { dg_rec_id_size = recordIdSize; }

    // As AppendCN, for the channel groups, except that the data group is
    // written only for its first group, whose link it holds; the new group
    // learns where the link that leads to it lies (Referrer).
    bool AppendCG(std::unique_ptr<M4CGBlock> group);
    M4CGBlock* LastCG() const { return lastCG.get(); }

private:
    std::unique_ptr<M4CGBlock> lastCG;
};

class M4CCBlock : public m4BlockImpl<m4CCRecord, double, kIdCC> {
public:
    static constexpr uint32_t kIndexName = 0;
    static constexpr uint32_t kIndexUnit = 1;
    static constexpr uint32_t kIndexComment = 2;
    static constexpr uint32_t kIndexInverse = 3;
    static constexpr uint8_t kTypeLinear = 1;
    static constexpr uint16_t kFlagPhysicalRangeValid = 2;

    M4CCBlock() : m4BlockImpl(4) {}
};

// physical = factor * raw + offset
class M4CCLinear : public M4CCBlock {
public:
    M4CCLinear(double offset, double factor);
};

}  // namespace trovex
