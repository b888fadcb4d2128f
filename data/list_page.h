// The data lists of the record stream, each in one page with a copy of the
// channel group block and the header of the stream's DT block, so that one
// write lists blocks, declares the records resting in the DT block and counts
// them.
//
// The list, the DT block's length and cg_cycle_count must change together: a
// reader that finds a listed block the count leaves out, or a count the lists
// do not hold, sees a wrong file. Two writes at two places can always be
// parted by a crash, and a single write too, where it crosses a page: the
// kernel copies a write page by page and a process killed in the middle stops
// between pages. A write inside one page is never cut. So each list lives in
// a page-aligned page laid out as
//
//     0     copy of the channel group block (104 bytes)
//     104   the data list: 40 + 16 x 245 bytes
//     4072  header of the DT block (24 bytes)
//     4096  the room: the DT block's data, up to the block size
//
// and the link that leads to the group (dg_cg_first, or cg_cg_next of the
// group before) is turned to the copy. The pages are the one place that
// knows where the file shows the group, and so its count: the stream and the
// cycle counter ask GroupPosition. Records that do not fill a block rest
// uncompressed in the room; the header's length declares the whole records
// among them. Every change is then one write in the page, from cg_cycle_count
// to the end of the page.
//
// When the blocks to list do not fit, new pages follow: written whole (the
// copy with the new count, their lists, the last one's DT header) where
// nothing links to them yet; then one write in the current page fills its
// list, sets its count and chains the new lists; then the group's link is turned to the last
// copy, which holds the same count. After each of these writes the file shows
// a complete chain of lists and the count of the records in it. The room
// moves with the last page; the copies and rooms left behind are no longer
// linked.
//
// When workers compress the blocks, a full room stays listed as a DT block
// until its DZ block is written, and the next records go to the room of
// another unit: a page and the room behind it, taken from the units the
// stream has freed or new at the end of the file. The move is the same three
// steps: the new pages written whole (the last is the unit's, with the copy
// of the group, the new count, the list of what the move lists and the DT
// header of its room), then one write in the current page declares its room
// full, sets its count and chains the new lists, then the group's link is
// turned to the unit's copy. The page left behind still holds a list the
// chain passes through: one write in the head page (the last page of lists
// before the current one that takes more) moves those entries into the
// head's list and links the head to what followed, so that the unit can be
// used again once the DZ block of its room is listed. A head that is full
// stays where it is, and the page behind it becomes the head.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "blocks/data_lists.h"
#include "blocks/group_blocks.h"

namespace trovex {

class MDF4File;

// A block to list, with the offset of its first byte in the record data.
struct ListedBlock {
    uint64_t position;
    uint64_t dataOffset;
};

class m4ListPage {
public:
    static constexpr uint64_t kPage = 4096;
    static constexpr uint32_t kGroupBytes = M4CGBlock::kBlockSize;  // the copy, at the start of the page
    static constexpr uint32_t kRestHeaderAt = static_cast<uint32_t>(kPage) - 24;  // the DT block's header
    static constexpr uint32_t kBlocksPerPage = (kRestHeaderAt - kGroupBytes - 40) / 16;
    static_assert(kGroupBytes + 40 + 16 * kBlocksPerPage <= kRestHeaderAt);
    static_assert(kGroupBytes % 8 == 0);  // the list behind the copy stays 8-aligned

    // Lists of at most maxBlocks blocks (never more than a page holds), rooms
    // of `roomBytes` behind each page.
    m4ListPage(uint32_t maxBlocks, uint32_t roomBytes);

    // Writes the first page: a copy of the group block the file shows at
    // `groupAt`, which the link at `groupLink` leads to, an empty list and an
    // empty DT block, and takes the room behind it. Returns the position of
    // the list, 0 when a write failed.
    uint64_t Start(MDF4File* target, uint64_t groupAt, uint64_t groupLink);
    // Turns the group's link to the copy in the current page, refreshed from
    // the group the file shows first (its links may have changed since the
    // page was written). True when the file shows the group from the page.
    bool ShowGroup();

    // Where the room lies once `added` more blocks and, if `withRest`, the DT
    // block are listed: behind the current page, or behind a new last page
    // taken now (and kept for Publish) when they do not fit. 0 when no room
    // could be taken.
    uint64_t RoomFor(size_t added, bool withRest);
    // Lists `added` behind the blocks listed, the DT block no longer among
    // them; then, if `restBytes` is not 0, the DT block with that many bytes
    // of the room, at `restOffset` of the record data; and sets the group's
    // count to `cycleCount`. False when the file still shows the lists, the DT
    // block and the count as they were.
    bool Publish(const std::vector<ListedBlock>& added, uint64_t restOffset, uint64_t restBytes,
                 uint64_t cycleCount);
    // Forgets pages RoomFor took that no Publish used.
    void DropPrepared() { prepared.clear(); }

    // --- Rooms that wait for their compression ---
    // A unit for the room to move to: a free one, or a new page and room at
    // the end of the file. The position of its page, 0 when none could be
    // taken. It stays the stream's until Publish... lists it or GiveBack
    // returns it.
    uint64_t TakeUnit();
    void GiveBack(uint64_t unit);
    // The room of `unit`, and where its DT block's header lies.
    static uint64_t RoomOf(uint64_t unit) { return unit + kPage; }
    static uint64_t RestOf(uint64_t unit) { return unit + kRestHeaderAt; }
    // Declares a room full and moves on. `full` is the room: the current
    // page's own (its DT block then declares `fullBytes` at `fullOffset`) or
    // another unit (a room filled while the current page's was full), whose
    // DT block is listed first. `added` follow; then, if `rest` is not 0,
    // the DT block of `next`'s room with `rest` bytes at `restOffset`. When
    // anything is listed, `next`'s page becomes the current page; else the
    // current page stays, its room declared full. The count becomes
    // `cycleCount`. False when the file shows everything as it was.
    bool PublishFull(uint64_t full, uint64_t fullOffset, uint64_t fullBytes, const std::vector<ListedBlock>& added,
                     uint64_t next, uint64_t restOffset, uint64_t rest, uint64_t cycleCount);
    // Lists the block at `zipAt` in place of the DT block at `restAt`
    // wherever the lists hold it; the unit of that room is free again once
    // no list passes through its page. `zipAt` 0: the DT block stays listed
    // for good. False when the write failed (the DT block stays listed).
    bool ListInPlace(uint64_t restAt, uint64_t zipAt);
    // Whether the current page's DT block declares a full room that waits
    // for its DZ block: the records go to another unit's room.
    bool RoomFull() const { return roomFull; }
    // The current page's room, declared full by Publish, waits for its DZ
    // block; RoomBack gives it back to the stream once ListInPlace listed it.
    void RoomDeclaredFull();
    void RoomBack();
    // Whether the current list can take the DT block of its page's room.
    bool CanListRest() const { return EntriesFit(0, true); }
    uint64_t CurrentPage() const { return page; }

    // The count the current page's copy holds.
    uint64_t PageCount() const;
    // Where the file shows the group block: the original, or a copy.
    uint64_t GroupPosition() const { return groupShownAt; }
    uint64_t ListPosition() const { return page + kGroupBytes; }
    uint64_t RoomPosition() const { return page + kPage; }
    uint64_t RestPosition() const { return page + kRestHeaderAt; }
    uint64_t RestBytes() const { return restBytes; }
    const M4DLBlock& List() const { return *list; }

private:
    // Reads the group block the file shows into the start of the image.
    bool CopyShownGroup();
    bool GroupShown() const { return groupShownAt == page && page != 0; }
    // The list, the DT header and the count into a page image.
    void BuildPage(std::vector<uint8_t>& into, const M4DLBlock& from, uint64_t rest, uint64_t cycleCount) const;
    // The lists as `added` and the rest leave them, in the current page.
    bool PublishInPage(const std::vector<ListedBlock>& added, uint64_t restOffset, uint64_t rest,
                       uint64_t cycleCount);
    // The lists as `added` and the rest leave them, in new pages behind it.
    bool PublishInNewPages(const std::vector<ListedBlock>& added, uint64_t restOffset, uint64_t rest,
                           uint64_t cycleCount);
    // The new pages RoomFor took, with `entries` from `first` on.
    bool WriteNewPages(const std::vector<ListedBlock>& entries, size_t first, uint64_t rest, uint64_t cycleCount);
    // Takes the current list back to its blocks before a failed publish.
    void RestoreList(uint32_t blocks);
    bool EntriesFit(size_t added, bool withRest) const;
    // Blocks the current list can still take, the DT block not counted.
    size_t FreeEntries() const;

    // A page of lists the chain passes through before the current page.
    struct ChainPage {
        uint64_t page = 0;
        std::vector<uint8_t> image;
        std::unique_ptr<M4DLBlock> list;
        uint64_t restBytes = 0;  // what the DT header of its page declares
    };
    struct Unit {
        uint64_t page = 0;
        bool inUse = true;     // the stream's, or its room is listed
        bool listed = false;   // the chain passes through its page
        bool retired = false;  // its page stays in the chain for good
    };
    Unit* FindUnit(uint64_t at);
    bool ListsWaiting(const ChainPage& at) const;
    // Its page stays where the chain passes through; its room, once free,
    // takes blocks.
    void Retire(Unit* unit);
    void RoomFreed(Unit* unit);
    // The lists of a move: the new pages, the last one `next`'s.
    bool WriteMovePages(const std::vector<ListedBlock>& entries, uint64_t next, uint64_t rest, uint64_t cycleCount,
                        std::vector<std::unique_ptr<ChainPage>>& pages);
    // The header of a DT block of `bytes` at `at`, for a room no list names yet.
    bool WriteRestHeader(uint64_t at, uint64_t bytes);
    // The current page's write of a move; false when the file shows it as it was.
    bool ChainCurrentPage(uint64_t fullOffset, uint64_t ownRest, uint64_t nextPage, uint64_t cycleCount);
    // The last new page of a move becomes the current page; `left` takes the old one.
    void TakeOverLastPage(ChainPage& left, uint64_t ownRest, uint64_t restOffset, uint64_t rest);
    // The page left behind (and fresh pages of lists) into the head.
    void FoldIntoHead(std::unique_ptr<ChainPage> left);
    bool WriteListOf(ChainPage& at);
    // The page that lists the block at `position`, null when none does.
    ChainPage* PageListing(uint64_t position, uint32_t& index);
    bool ListInCurrentPage(uint32_t index, uint64_t zipAt);

    // Pages of lists that nothing refers to any more, kept for the next move.
    std::unique_ptr<ChainPage> TakeChainPage();
    void KeepChainPage(std::unique_ptr<ChainPage> chain);
    std::vector<std::unique_ptr<ChainPage>> spareChainPages;
    std::vector<std::unique_ptr<ChainPage>> movePages;  // the new pages of a move
    std::unique_ptr<ChainPage> headPage;  // takes the lists moves leave behind
    std::vector<std::unique_ptr<ChainPage>> frozen;     // full heads that list a waiting DT block
    std::vector<Unit> units;
    std::vector<uint64_t> waiting;  // DT blocks listed until their DZ block is
    bool roomFull = false;

    MDF4File* file = nullptr;
    std::unique_ptr<M4DLBlock> list;       // the list of the current page
    std::unique_ptr<M4DLBlock> following;  // a new page's, while it is written
    std::vector<uint8_t> image;            // the current page: copy, list, zeros, DT header
    std::vector<uint8_t> nextImage;        // a new page, while it is written
    std::vector<uint64_t> prepared;        // new pages RoomFor took; the last has the room
    std::vector<ListedBlock> newEntries;   // the blocks of new pages, while they are written
    uint64_t page = 0;
    uint64_t groupLink = 0;
    uint64_t groupShownAt = 0;
    uint64_t restBytes = 0;   // bytes the DT block declares
    bool restListed = false;  // the DT block is the last block of the list
    uint64_t restListedAt = 0;  // its offset in the record data
    uint32_t roomBytes = 0;
};

}  // namespace trovex
