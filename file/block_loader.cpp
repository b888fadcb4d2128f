// Block loading: turns a file position into a block object of the right
// class, filled from the file. Headers from other writers or damaged files
// are checked before anything is allocated for them.
#include <cstring>
#include <limits>

#include "blocks/text_blocks.h"
#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "file/mdf4_file.h"

namespace trovex {

namespace {

std::unique_ptr<m4Block> MakeBlockFor(uint16_t id) {
    switch (id) {
        case kIdTX: return std::make_unique<M4TXBlock>();
        case kIdMD: return std::make_unique<M4MDBlock>();
        case kIdFH: return std::make_unique<M4FHBlock>();
        case kIdCH: return std::make_unique<M4CHBlock>();
        case kIdAT: return std::make_unique<M4ATBlock>();
        case kIdEV: return std::make_unique<M4EVBlock>(0);
        case kIdCA: return std::make_unique<M4CABlock>();
        case kIdSR: return std::make_unique<M4SRBlock>();
        case kIdDG: return std::make_unique<M4DGBlock>(0);
        case kIdCG: return std::make_unique<M4CGBlock>(0, false);
        case kIdCN: return std::make_unique<M4CNBlock>();
        case kIdCC: return std::make_unique<M4CCBlock>();
        case kIdSI: return std::make_unique<M4SIBlock>();
        case kIdDT: return std::make_unique<M4DTBlock>(0);
        case kIdSD: return std::make_unique<M4SDBlock>(0);
        case kIdRD: return std::make_unique<M4RDBlock>(0);
        case kIdDZ: return std::make_unique<M4DZBlock>();
        case kIdDL: return std::make_unique<M4DLBlock>();
        case kIdHL: return std::make_unique<M4HLBlock>();
        default: return nullptr;
    }
}

// A header is taken only when its link list and data section fit inside the
// block, the block inside the file, and both inside the 32-bit counts.
bool IsSoundHeader(const m4BlockHeader& header, uint64_t at, uint64_t fileSize) {
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    if (header.link_count > kMax32) return false;
    const uint64_t fixed = 24 + 8 * header.link_count;
    if (header.length < fixed) return false;
    if (header.length - fixed > kMax32) return false;
    if (at > fileSize || header.length > fileSize - at) return false;
    return true;
}

}  // namespace

std::unique_ptr<m4Block> MDF4File::LoadBlock(uint64_t at) {
    if (at == 0) return nullptr;
    m4BlockHeader read{};
    if (!Read(at, sizeof read, &read)) return nullptr;
    if (read.magic[0] != '#' || read.magic[1] != '#') return nullptr;
    if (!IsSoundHeader(read, at, GetSize())) return nullptr;
    std::unique_ptr<m4Block> block = MakeBlockFor(read.id);
    if (!block || !block->Load(this, at, read)) return nullptr;
    return block;
}

std::unique_ptr<m4Block> MDF4File::LoadLinkedBlock(const m4Block& block, uint32_t index,
                                                   uint16_t expectedId) {
    std::unique_ptr<m4Block> loaded = LoadBlock(block.GetLink(index));
    if (loaded && expectedId != 0 && loaded->GetId() != expectedId) return nullptr;
    return loaded;
}

}  // namespace trovex
