#include "blocks/group_blocks.h"

namespace trovex {

M4CGBlock::M4CGBlock(uint64_t recordId, bool variableLength) : m4BlockImpl(6) {
    cg_record_id = recordId;
    cg_flags = variableLength ? 1 : 0;
}

// Every chain grows at its tail: the parent's first-child link is set by the
// first append, each later append links the previous tail, rewrites its fixed
// part and releases it, so only the tail stays in memory.
//
// A child that gets no position (the file is closed) is kept as the tail all
// the same, unlinked, so that the caller never holds a dangling object.
M4CNBlock* M4CGBlock::AppendCN(std::unique_ptr<M4CNBlock> channel, bool keepPrevious,
                               std::unique_ptr<M4CNBlock>* previous) {
    if (!channel) return nullptr;
    const uint64_t at = channel->Place(GetFile(), kPlaceAll);
    if (at != 0) {
        if (lastCN) {
            lastCN->SetLink(M4CNBlock::kIndexNext, at);
            lastCN->WriteFixed();
        } else {
            SetLink(kIndexFirstCN, at);
        }
    }
    if (keepPrevious && previous != nullptr) *previous = std::move(lastCN);
    lastCN = std::move(channel);
    return lastCN.get();
}

M4CGBlock* M4DGBlock::AppendCG(std::unique_ptr<M4CGBlock> group) {
    if (!group) {
        lastCG.reset();
        Write(true, true);
        return nullptr;
    }
    const uint64_t at = group->Place(GetFile(), kPlaceAll);
    if (at != 0) {
        if (lastCG) {
            lastCG->SetLink(M4CGBlock::kIndexNext, at);
            lastCG->WriteFixed();
        } else {
            SetLink(kIndexFirstCG, at);
        }
    }
    lastCG = std::move(group);
    return lastCG.get();
}

M4CCLinear::M4CCLinear(double offset, double factor) {
    cc_type = kTypeLinear;
    cc_val_count = 2;
    elements.Grow(2);
    elements.At(0) = offset;
    elements.At(1) = factor;
}

}  // namespace trovex
