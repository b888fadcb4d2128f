// Data lists: the header list (HL) below a data group points to a chain of
// data lists (DL), each listing up to maxBlocks data blocks.
//
// The writer uses the per-block offset form (dl_flags 0): every call of
// WriteData ends with a flush, so blocks shorter than the block size occur in
// the middle of the chain, which the equal-length form cannot describe. Each
// list is written whole when it is started and rewritten after every added
// block, so every list in the file is valid whenever a call returns.
//
// A rewrite moves the record and the offsets behind the new link, so a
// rewrite cut short (the process killed between two pages of the write, the
// disk full) would leave a list that is neither the old nor the new one. Only
// a write inside one page cannot be cut. So a list whose rewrite would span
// pages is copied into the one whole page of a spare room, reserved once
// behind the first list of the data group, and the link that leads to the
// list (hl_dl_first or the previous list's dl_dl_next, one 8-byte write) is
// turned to the copy: every later rewrite is one write there. A list that
// outgrows the page goes home again; a full-sized one rewrites through the
// spare room and back (new list there, link turned, list at home, link
// turned back), and a list goes home before the next one is chained. A
// reader finds a complete list at every moment.
#pragma once

#include <vector>

#include "blocks/m4_block.h"

namespace trovex {

class M4HLBlock : public m4BlockImpl<m4HLRecord, uint64_t, kIdHL> {
public:
    static constexpr uint32_t kIndexFirstDL = 0;
    M4HLBlock() : m4BlockImpl(1) {}
};

class M4DLBlock : public m4BlockImpl<m4DLRecord, uint64_t, kIdDL> {
public:
    static constexpr uint32_t kIndexNext = 0;
    static constexpr uint8_t kFlagEqualLength = 1;

    // An empty list for the loader.
    M4DLBlock() : m4BlockImpl(1) {}
    // A list for writing, in the offset form, full at maxBlocks blocks. The
    // memory for a full list is taken here, so that adding and writing
    // blocks later never allocates.
    explicit M4DLBlock(uint32_t fullAt);

    static constexpr uint64_t kPage = 4096;

    // Room a list of maxBlocks blocks takes in the file.
    static uint64_t RoomFor(uint32_t maxBlocks) { return 40 + 16 * uint64_t{maxBlocks}; }
    // The spare room: a full list, then one whole page apart from it
    // wherever the room starts.
    static uint64_t SpareRoomFor(uint32_t maxBlocks) { return RoomFor(maxBlocks) + 2 * kPage; }

    void SetMaxBlocks(uint32_t blocks) { maxBlocks = blocks; }
    uint32_t GetMaxBlocks() const { return maxBlocks; }
    bool IsFull() const { return dl_count >= maxBlocks; }

    // Reserves the room of a full list at the end of the file, grown at once.
    uint64_t Reserve(MDF4File* target);
    // Starts the next list of the chain: reserves its room and writes it
    // empty there; without a file (the current list is full) it then links the
    // full list to it. The object becomes the new, empty list. Returns its
    // position, 0 when a write failed. The first list of a chain (with a
    // file) also reserves the spare room behind its own.
    uint64_t StartNext(MDF4File* target);
    // The file position of the link that leads to the list being filled, for
    // the first list hl_dl_first (chained lists know theirs).
    void SetReferrer(uint64_t linkPosition) { referrer = linkPosition; }
    // Where the list that the file shows lies: its room, the page of the
    // spare room, or the spare room while a rewrite is under way.
    uint64_t ShownAt() const { return shown; }
    // Adds a data block and its offset in the data group's record data.
    void AddBlock(uint64_t blockPosition, uint64_t dataOffset);
    // Takes back the block AddBlock added last (its list write failed).
    void RemoveLastBlock();
    // Writes the list after AddBlock, so that the file shows it: Publish,
    // then Settle.
    bool WriteList();
    // Puts the list as it is now into the file and turns the link to it;
    // false when the file still shows the list as it was.
    bool Publish();
    // After a Publish through the spare room: the list at home again.
    void Settle();

private:
    // The list as it is now, whole, in `image`; returns its size.
    uint32_t BuildImage();
    // Writes the image at `at` and turns the referrer to it.
    bool WriteShown(uint64_t at, uint32_t size);

    uint32_t maxBlocks = 0;
    std::vector<uint8_t> image;  // reused for every rewrite
    uint64_t spare = 0;          // spare room of the chain, 0: none
    uint64_t sparePage = 0;      // the whole page inside it, behind the room of a full list
    uint64_t referrer = 0;       // position of the link that leads to the list
    uint64_t shown = 0;          // where the referrer leads
    bool settling = false;       // Publish went through the spare room, Settle not yet done
};

}  // namespace trovex
