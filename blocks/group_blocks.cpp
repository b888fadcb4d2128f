#include "blocks/group_blocks.h"

#include "blocks/chain.h"

namespace trovex {

M4CGBlock::M4CGBlock(uint64_t recordId, bool variableLength) : m4BlockImpl(6) {
    cg_record_id = recordId;
    cg_flags = variableLength ? 1 : 0;
}

M4CNBlock* M4CGBlock::AppendCN(std::unique_ptr<M4CNBlock> channel, bool keepPrevious,
                               std::unique_ptr<M4CNBlock>* previous) {
    return AppendToChain(*this, lastCN, std::move(channel), kIndexFirstCN, M4CNBlock::kIndexNext,
                         keepPrevious ? previous : nullptr);
}

M4CGBlock* M4DGBlock::AppendCG(std::unique_ptr<M4CGBlock> group) {
    if (!group) {
        lastCG.reset();
        Write(true, true);
        return nullptr;
    }
    return AppendToChain(*this, lastCG, std::move(group), kIndexFirstCG, M4CGBlock::kIndexNext);
}

M4CCLinear::M4CCLinear(double offset, double factor) {
    cc_type = kTypeLinear;
    cc_val_count = 2;
    elements.Grow(2);
    elements.At(0) = offset;
    elements.At(1) = factor;
}

}  // namespace trovex
