// The data lists of the compressed stream, each in one page with a copy of
// the channel group block, so that one write lists a block and counts its
// records.
//
// The list and cg_cycle_count must change together: a reader that finds a
// listed block the count leaves out, or a count the lists do not hold, sees
// a wrong file. Two writes at two places can always be parted by a crash, and
// a single write too, where it crosses a page: the kernel copies a write page
// by page and a process killed in the middle stops between pages. A write
// inside one page is never cut. So each list lives in a page-aligned page
// whose first 104 bytes are a copy of the channel group block, and the link
// that leads to the group (dg_cg_first, or cg_cg_next of the group before) is
// turned to that copy. A page holds the copy and a list of 247 blocks:
// 104 + 40 + 16 x 247 = 4096. Every block added is then one write in the
// page, from cg_cycle_count to the end of the list.
//
// A full list is followed by a new page: written whole (the copy with the new
// count, a list of the new block) where nothing links to it yet; then one
// write in the old page sets the old copy's count and chains the new list;
// then the group's link is turned to the new copy, which holds the same
// count. After each of these writes the file shows a complete chain of lists
// and the count of the records in it. The copies left behind and the group
// block the first page was copied from are no longer linked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "blocks/group_blocks.h"
#include "blocks/data_lists.h"

namespace trovex {

class MDF4File;

class m4ListPage {
public:
    static constexpr uint64_t kPage = 4096;
    static constexpr uint32_t kGroupBytes = M4CGBlock::kBlockSize;  // the copy, at the start of the page
    static constexpr uint32_t kBlocksPerPage = static_cast<uint32_t>((kPage - kGroupBytes - 40) / 16);
    static_assert(kGroupBytes + 40 + 16 * kBlocksPerPage == kPage);
    static_assert(kGroupBytes % 8 == 0);  // the list behind the copy stays 8-aligned

    // Lists of at most maxBlocks blocks, and never more than a page holds.
    explicit m4ListPage(uint32_t maxBlocks);

    // Writes the first page: a copy of the group block the file shows at
    // `groupAt`, which the link at `groupLink` leads to, and an empty list.
    // Returns the position of the list, 0 when a write failed.
    uint64_t Start(MDF4File* target, uint64_t groupAt, uint64_t groupLink);
    // Turns the group's link to the copy in the current page, refreshed from
    // the group the file shows first (its links may have changed since the
    // page was written). True when the file shows the group from the page.
    bool ShowGroup();
    // Lists a block and sets the group's count to `cycleCount` in one write;
    // a full list first gets its successor. False when the file still shows
    // the lists and the count as they were (except for an unlinked page).
    bool AddBlock(uint64_t blockPosition, uint64_t dataOffset, uint64_t cycleCount);

    // The count the current page's copy holds.
    uint64_t PageCount() const;
    // Where the file shows the group block: the original, or a copy.
    uint64_t GroupPosition() const { return groupShownAt; }
    uint64_t ListPosition() const { return page + kGroupBytes; }
    const M4DLBlock& List() const { return *list; }

private:
    // Reads the group block the file shows into the start of the image.
    bool CopyShownGroup();
    bool GroupShown() const { return groupShownAt == page && page != 0; }
    void SetImageCount(uint64_t cycleCount);
    // The list as it is now into the image, behind the copy; its end.
    uint32_t BuildList();
    // Room for a new page at the end of the file.
    uint64_t NewPage();
    // Bytes `from` to `to` of the image into the current page.
    bool WriteImage(uint32_t from, uint32_t to);
    bool Chain(uint64_t blockPosition, uint64_t dataOffset, uint64_t cycleCount);

    MDF4File* file = nullptr;
    std::unique_ptr<M4DLBlock> list;       // the list of the current page
    std::unique_ptr<M4DLBlock> following;  // the next page's, while it is written
    std::vector<uint8_t> image;            // the current page: copy, list, zeros
    std::vector<uint8_t> nextImage;        // the next page, while it is written
    uint64_t page = 0;
    uint64_t groupLink = 0;
    uint64_t groupShownAt = 0;
};

}  // namespace trovex
