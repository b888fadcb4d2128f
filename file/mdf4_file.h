// The measurement file: the identification block at offset 0, the header
// block at 64 and the per-record-id cycle counters.
#pragma once

#include <cstdint>
#include <memory>

#include "blocks/group_blocks.h"
#include "blocks/history_blocks.h"
#include "file/direct_file.h"

namespace trovex {

class M4HDBlock : public m4BlockImpl<m4HDRecord, uint8_t, kIdHD> {
public:
    static constexpr uint32_t kIndexFirstDG = 0;
    static constexpr uint32_t kIndexFirstFH = 1;
    static constexpr uint32_t kIndexFirstCH = 2;
    static constexpr uint32_t kIndexFirstAT = 3;
    static constexpr uint32_t kIndexFirstEV = 4;
    static constexpr uint32_t kIndexComment = 5;

    M4HDBlock() : m4BlockImpl(6) {}

    // Both hang the block at the end of their chain; true when it is linked.
    // The header block itself is not written (SaveMDF4 and CreateHD do that).
    // A history block is kept as the tail even when it is not linked
    // (AppendToChain, blocks/chain.h); a data group only when it is written
    // and linked, else the chain stays as it was (AppendToChainOrDrop).
    bool AppendFH(std::unique_ptr<M4FHBlock> history);
    bool AppendDG(std::unique_ptr<M4DGBlock> group);
    M4FHBlock* LastFH() const { return lastFH.get(); }
    M4DGBlock* LastDG() const { return lastDG.get(); }

private:
    std::unique_ptr<M4FHBlock> lastFH;
    std::unique_ptr<M4DGBlock> lastDG;
};

class MDF4File : public mDirectFile {
public:
    static constexpr uint64_t kHeaderPosition = 64;
    static constexpr size_t kIdentificationSize = 64;

    MDF4File() = default;
    ~MDF4File() override = default;

    // Creates the file, writes the identification block and places the
    // header block at 64. `program` is UTF-8, null for the default.
    int Create(const char16_t* path, const char* program, int32_t version);

    M4HDBlock& Header() { return headerBlock; }


private:
    M4HDBlock headerBlock;
};

// Copies text into a fixed field: cut when the field is full, else padded
// with spaces (`fill`) or followed by one zero byte.
void CopyPadded(uint8_t* field, size_t width, const char* text, bool fill);

}  // namespace trovex
