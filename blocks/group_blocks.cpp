/*
 * Sets up channel group and linear conversion blocks, and hangs channels below groups and groups
 * below data groups, with only the last child of each chain kept in memory.
 */
#include "blocks/group_blocks.h"

#include "blocks/chain.h"

namespace trovex {

M4CGBlock::M4CGBlock(uint64_t recordId, bool variableLength) : m4BlockImpl(6) {
    cg_record_id = recordId;
    cg_flags = variableLength ? 1 : 0;
}

// The group needs its file position first: without one its own write fails and the channel is
// dropped.
bool M4CGBlock::AppendCN(std::unique_ptr<M4CNBlock> channel) {
    return AppendToChainOrDrop(*this, lastCN, std::move(channel), kIndexFirstCN, M4CNBlock::kIndexNext,
                               ParentWrite::kAlways);
}

bool M4DGBlock::AppendCG(std::unique_ptr<M4CGBlock> group) {
    // The link that leads to the new group: the old tail's cg_cg_next, or
    // dg_cg_first for the first group.
    const uint64_t referrer =
        lastCG ? lastCG->LinkPosition(M4CGBlock::kIndexNext) : LinkPosition(kIndexFirstCG);
    // Success makes the new group lastCG, so the old tail's link position has to be taken before
    // this call.
    if (!AppendToChainOrDrop(*this, lastCG, std::move(group), kIndexFirstCG, M4CGBlock::kIndexNext,
                             ParentWrite::kForFirstChild))
        return false;
    lastCG->SetReferrer(referrer);
    return true;
}

M4CCLinear::M4CCLinear(double offset, double factor) {
    cc_type = kTypeLinear;
    cc_val_count = 2;
    elements.Grow(2);
    // Offset first, then factor: with offset 10 and factor 0.5, raw 4 becomes 12.
    elements.At(0) = offset;
    elements.At(1) = factor;
}

}  // namespace trovex
