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
