// Data lists: the header list (HL) below a data group points to a chain of
// data lists (DL), each listing up to maxBlocks data blocks.
//
// The writer uses the per-block offset form (dl_flags 0): blocks shorter than
// the block size occur in the middle of the chain (the records a call leaves
// in the uncompressed block, compressed when the next call does not fit), which
// the equal-length form cannot describe. A
// list grows by one link and one offset per block, which moves its record
// and offsets: every rewrite writes it whole. Where the compressed stream
// keeps its lists, and how a rewrite stays untearable, is the business of
// m4ListPage (data/list_page.h).
#pragma once

#include <cstdint>

#include "blocks/m4_block.h"

namespace trovex {

// One entry of a data list: a data block and the offset of its first byte in
// the data group's record data.
struct m4ListEntry {
    uint64_t position;
    uint64_t dataOffset;
};

// The bytes of a data list (offset form) listing `count` entries and linking
// `next`: 40 + 16 x count bytes written to `into`; returns that size.
uint32_t BuildListImage(uint8_t* into, uint64_t next, const m4ListEntry* entries, uint32_t count);
constexpr uint32_t ListImageSize(uint32_t count) { return 40 + 16 * count; }

class M4HLBlock : public m4BlockImpl<m4HLRecord, uint64_t, kIdHL> {
public:
    static constexpr uint32_t kIndexFirstDL = 0;
    M4HLBlock() : m4BlockImpl(1) {}
};

class M4DLBlock : public m4BlockImpl<m4DLRecord, uint64_t, kIdDL> {
public:
    static constexpr uint32_t kIndexNext = 0;
    static constexpr uint8_t kFlagEqualLength = 1;

    // A list for writing, in the offset form, full at maxBlocks blocks. The
    // memory for a full list is taken here, so that adding and writing
    // blocks later never allocates.
    explicit M4DLBlock(uint32_t fullAt);

    uint32_t GetMaxBlocks() const { return maxBlocks; }

    // Empties the list (keeping its memory) and gives it a new position.
    void Restart(m4BlockSink* target, uint64_t at);
    // Adds a data block and its offset in the data group's record data.
    void AddBlock(uint64_t blockPosition, uint64_t dataOffset);
    // Takes back the block AddBlock added last (its list write failed).
    void RemoveLastBlock();
    // The block listed at `index` (below dl_count) and its offset.
    uint64_t BlockAt(uint32_t index) const { return GetLink(index + 1); }
    uint64_t OffsetAt(uint32_t index) const { return Elements()[index]; }
    // Lists the block at `position` in place of the one at `index`, with the same offset.
    void ReplaceBlock(uint32_t index, uint64_t position) { SetLink(index + 1, position); }
    // The index of the block at `position`, dl_count when it is not listed.
    uint32_t IndexOf(uint64_t position) const;

    // The list as it is now, whole: ImageSize bytes written to `into`.
    uint32_t ImageSize() const { return static_cast<uint32_t>(GetBlockSize()); }
    void BuildImage(uint8_t* into) const;

private:
    uint32_t maxBlocks = 0;
};

}  // namespace trovex
