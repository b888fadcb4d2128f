// NOTES ON THE DESIGN OF THE RECORD STREAM
//
// Every record stream writes by one protocol, whether its blocks are
// compressed by worker threads or on the calling thread; this note states it
// once, and the code and the tests cite its rules by number.
//
// Terms. The *record data* of a data group is the sequence of its record
// bytes, as the host hands them over. It is cut into *blocks*: runs of
// whole records of the stream's block size, or, for records longer than the
// largest block, the *pieces* of each record (the last piece ends with the
// record). A *unit* is a 4 KiB page followed by a *room* of one block:
//
//     0     copy of the channel group block (104 bytes, cg_cycle_count at 80)
//     104   a data list (DL): 40 + 16 x n bytes
//     4072  header of the DT block whose data is the room
//     4096  the room
//
// The *current page* is the page whose copy the file shows the channel group
// from; its room gathers the records of the block being filled. The data
// lists form one *chain*: HL, then *head* pages (lists in pages of their own
// that take the entries a move leaves behind, chain order = data order),
// then the pages a move left and has not folded yet, then the current page.
// A full block becomes a DZ block by a *job* (data/zip_jobs.h); the job of a
// room reads the room back from the file.
//
// Invariants.
//  (1) A block, a page or a list is written whole before anything links to
//      it (StartUnitPage, WriteNewPages, the jobs' blocks).
//  (2) The lists, the DT length and cg_cycle_count change only by a commit:
//      one write inside the current page, from cg_cycle_count to the end of
//      the page (Commit asserts the range), of a page image prepared aside
//      and taken as the current one only once the write went through.
//  (3) At every write boundary cg_cycle_count equals the records the chain
//      lists: a commit changes both at once; every other write leaves both.
//  (4) A DT block declares whole records only, and what the chain lists
//      ends where a record ends: a piece is listed only with its record's end.
//  (5) Every other write is neutral: into a room behind what its DT block
//      declares, a page or block nothing links to yet, a link turned to a
//      copy with the same count (ShowGroup), a list replaced by one with the
//      same records (a fold, a swap of a DT block for its DZ block), or the
//      header of a DT block no list names any more.
//  (6) A unit's page or room is written again only when its state is kFree:
//      no list names its room, the chain does not pass through its page and
//      no job reads it.
//  (7) Workers never write a list, a page or a count: they write DZ blocks,
//      placed in submission order.
//  (8) The stream has `units` units at most, taken in ring order; a move to a
//      unit that is not free waits for the jobs that hold it. So memory and
//      the rooms in the file are bounded whatever the rate.
//  (9) A call is all or nothing: until its commit no list names anything of
//      it; after the commit nothing that can fail is the call's.
// (10) The layout depends on the calls alone: jobs are placed in submission
//      order, the calling thread takes room from the file only once every
//      job submitted has its place (m4ZipJobs::SettlePlacement), and units
//      are taken in ring order. Where record space rests (11), it depends on
//      the calls and on whether a unit still rested when the ring came back
//      to it; with a rest of 0 on the calls alone.
// (11) Record space stays put: once a list named a unit's room or its page
//      held a list of the chain, neither is written with other content
//      until the unit has rested the grace time since the last list naming
//      it was replaced (the fold that took its page out of the chain, the
//      swap that listed its room's DZ block). A reader of the live file that
//      reads a list and then, within the grace time, the blocks it names
//      reads the records the list declared. A unit the ring comes back to
//      while it rests keeps resting where it is; the ring takes new room in
//      its place (EnsureUnitRoom), and the old place is taken again only
//      once it has rested. The close moves blocks into rested room only,
//      zeroes only rested room, and may cut the file's end at any time: a
//      reader reading behind the end gets an error, never other bytes.
// (12) Ordered writes (TROVEX_SYNC=call and <ms>): after a power cut the
//      disk holds, of the writes since the last completed sync, any subset,
//      each torn at 512-byte sectors. So nothing is named before it is
//      durable: bytes nothing names yet (records behind what a DT block
//      declares, blocks, pages no link leads to) go out unordered
//      (WriteUnnamed); a commit, a swap, a fold and a link to a new page only
//      once those are durable (WriteLink syncs first); the turn of the
//      group's link only once the commit whose count it shows is (Write).
//      Each of them is one write that changes bytes of one sector only,
//      which a disk stores whole or not: a unit's page holds its copy, its
//      list and its DT header in its last sector (kSectorGroupAt), and a head
//      that takes entries is written whole elsewhere and the one link to it
//      turned (WriteHeadElsewhere). Links written without a sync between
//      leave the file valid in either order. Record space rests (11) until,
//      besides the grace time, a sync that started after the list naming it
//      was replaced has completed (restSync).
// (13) Commits later (TROVEX_SYNC=<ms>): a call writes its records and
//      blocks (unnamed, 12) and lists nothing; its move only takes the next
//      unit to gather records (MoveLater). A commit (the stream's, at most
//      the interval apart) lists at once, by (2) and (12), everything the
//      calls since the last one left: the current page's room declared
//      full, the blocks behind it, and the gathering unit's page, written
//      whole now, as the new current page. Units that gathered records
//      between two commits were never named: free once their block is made,
//      with no rest. The ring passes over the current unit while another
//      gathers (NextUnit), so the current page stays until the commit.
//
// States of a unit, and what moves it on:
//   kFree     -> kCurrent   Move (or Start, for the first unit)
//   kFree     -> kWaiting   Move: its room holds a whole block of the call,
//                           listed as a DT block among the move's entries
//   kCurrent  -> kLeft      Move: the next unit's page becomes current
//   kLeft     -> kWaiting   FoldLeftPages: its list moved into the head
//   kWaiting  -> kFree      the job of its room is collected: Swap lists its
//                           DZ block in place of the DT block (or a piece job
//                           is done with its room)
//   kWaiting  -> kKept      its room's job failed: the DT block stays listed
//                           for good and the unit is never used again
//   kFree     -> kGathering MoveLater (13): it gathers records, not current
//   kGathering-> kCurrent   the commit's move makes its page current
//   kGathering-> kWaiting   MoveLater: the next unit gathers; its room's block
//                           is listed by the next commit, and the unit is free
//                           (without rest) once the block is made
// A kLeft unit whose job is done already becomes kFree with its fold. A
// unit becomes kFree resting (restsUntil, 11); the ring takes it again only
// once it has rested.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "blocks/data_lists.h"
#include "blocks/group_blocks.h"

namespace trovex {

class MDF4File;

enum class UnitState : uint8_t { kFree, kCurrent, kLeft, kWaiting, kKept, kGathering };

// Milliseconds of a clock that never goes back: the times record space
// rests are counted in it (11).
using RestClock = uint64_t (*)();
uint64_t SteadyMilliseconds();

struct Unit {
    uint64_t page = 0;  // 0 until the unit is taken from the file
    UnitState state = UnitState::kFree;
    uint64_t roomJob = 0;  // 1 + the id of the job that reads its room, 0 when none
    uint64_t restsUntil = 0;  // kFree: no other content in page or room before then (11)
    uint64_t restSync = 0;    // ... nor before this sync completed (12)
    bool named = false;       // its page was written for the chain (13): it rests once freed
};

// A page of the chain as the stream keeps it in memory.
struct PageImage {
    uint64_t at = 0;
    uint32_t groupAt = 0;  // where in the page the copy of the group lies (zeros in a head); the list follows it
    std::vector<m4ListEntry> entries;
    uint64_t next = 0;     // dl_dl_next: the position of the next list
    uint64_t dtBytes = 0;  // what the DT header at its end declares
    std::vector<uint8_t> bytes;  // the whole page: copy, list, zeros, DT header
    uint32_t used = M4CGBlock::kBlockSize;  // the end of the copy and the list; zeros behind it

    // A zeroed image whose copy and list lie at `offset` in the page.
    void PlaceGroupAt(uint32_t offset);
    uint64_t CopyAt() const { return at + groupAt; }

    // Takes over `other` (the same page, or one a move builds from it)
    // without copying the zeros both hold.
    void CopyFrom(const PageImage& other);

    uint64_t ListAt() const;
    uint64_t DtAt() const;
    uint64_t Count() const;
    void SetCount(uint64_t count);
    // Writes list and DT header into `bytes`.
    void Build();
};

// Room in the file from `from` up to `to`, which a list may have named
// until `restsUntil` less the grace time (11): 0 for room that may be
// written now.
struct FileSpan {
    uint64_t from;
    uint64_t to;
    uint64_t restsUntil = 0;
    uint64_t restSync = 0;  // with ordered writes, the sync that must complete first (12)
};

// Spans in a ring of memory that grows by doubling and is kept: once it
// has grown to what the stream needs at once, taking and giving back spans
// allocates nothing (a deque allocates a chunk every few spans).
class SpanQueue {
public:
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    const FileSpan& front() const { return ring[head]; }
    void push_back(const FileSpan& span) {
        Grow();
        ring[(head + count) & (ring.size() - 1)] = span;
        ++count;
    }
    void push_front(const FileSpan& span) {
        Grow();
        head = (head + ring.size() - 1) & (ring.size() - 1);
        ring[head] = span;
        ++count;
    }
    void pop_front() {
        head = (head + 1) & (ring.size() - 1);
        --count;
    }
    void AppendTo(std::vector<FileSpan>& spans) const {
        for (size_t i = 0; i < count; ++i) spans.push_back(ring[(head + i) & (ring.size() - 1)]);
    }

private:
    void Grow() {
        if (count < ring.size()) return;
        std::vector<FileSpan> larger(std::max<size_t>(16, 2 * ring.size()));
        for (size_t i = 0; i < count; ++i) larger[i] = ring[(head + i) & (ring.size() - 1)];
        ring.swap(larger);
        head = 0;
    }

    std::vector<FileSpan> ring;  // a power of two long
    size_t head = 0;
    size_t count = 0;
};

// What a move lists and where it goes.
struct MoveOrder {
    uint64_t fullOffset = 0;  // the current room's DT block: its offset and the bytes it declares at last
    uint64_t fullBytes = 0;
    std::vector<m4ListEntry> entries;  // blocks behind it, in data order
    // Units between the current one and `next` whose rooms hold whole
    // blocks of the call, listed among `entries` as their DT blocks.
    std::vector<uint32_t> rooms;
    uint32_t next = 0;                 // the unit that becomes current
    uint64_t restOffset = 0;           // its DT block: offset and bytes declared
    uint64_t restBytes = 0;
    uint64_t count = 0;
};

class m4ListChain {
public:
    static constexpr uint64_t kPage = 4096;
    // The unit a disk writes whole or not at all.
    static constexpr uint32_t kSector = 512;
    static constexpr uint32_t kGroupBytes = M4CGBlock::kBlockSize;
    static constexpr uint32_t kCountOffset = M4CGBlock::kCycleCountOffset;
    static constexpr uint32_t kRestHeaderAt = static_cast<uint32_t>(kPage) - 24;
    static constexpr uint32_t kBlocksPerPage = (kRestHeaderAt - kGroupBytes - 40) / 16;
    static_assert(kGroupBytes + 40 + 16 * kBlocksPerPage <= kRestHeaderAt);
    static_assert(kGroupBytes % 8 == 0);  // the list behind the copy stays 8-aligned
    // With ordered writes a unit's page holds copy, list and DT header in its
    // last sector, so that a commit is one sector (12): lists of so many.
    static constexpr uint32_t kSectorGroupAt = static_cast<uint32_t>(kPage) - kSector;
    static constexpr uint32_t kBlocksPerSector = (kRestHeaderAt - kSectorGroupAt - kGroupBytes - 40) / 16;
    static_assert(kBlocksPerSector >= 3);
    // "Keep the count the file shows": records of 0 bytes, or none yet.
    static constexpr uint64_t kShownCount = ~uint64_t{0};

    // Lists of at most `maxBlocks` entries, `unitCount` units with rooms of
    // `roomBytes`.
    m4ListChain(MDF4File& file, uint32_t maxBlocks, uint32_t roomBytes, uint32_t unitCount);
    // Memory for every page image the chain keeps; false when out of memory.
    bool Prepare();
    // How long freed record space rests (11), and the clock that tells.
    void SetRest(uint32_t graceMs, RestClock clock);
    uint64_t Now() const { return clock(); }
    // The time a span freed now rests until; 0 without a rest.
    uint64_t RestFromNow() const { return graceMs == 0 ? 0 : clock() + graceMs; }
    // The sync a span freed now waits for (12); 0 without ordered writes.
    uint64_t RestSyncFromNow() const;
    // Whether room freed with these marks has rested by `now`.
    bool Rested(uint64_t restsUntil, uint64_t restSync, uint64_t now) const;
    bool Rested(const FileSpan& span, uint64_t now) const { return Rested(span.restsUntil, span.restSync, now); }
    // Whether each commit is one sector and heads are written elsewhere (12).
    bool Ordered() const { return ordered; }
    // Where in a unit's page the copy of the group lies.
    uint32_t UnitGroupAt() const { return ordered ? kSectorGroupAt : 0; }

    // Takes unit 0 and writes its page: a copy of the group the file shows
    // at `groupAt` (which the link at `groupLink` leads to), an empty list,
    // an empty DT block. The position of its list, 0 when that failed.
    uint64_t Start(uint64_t groupAt, uint64_t groupLink, uint64_t headerList);
    // Turns the group's link to the copy in the current page (5).
    bool ShowGroup();

    // The commit of a call that stays in the room: its DT block declares
    // `dtBytes` at `dtOffset`, the count becomes `count` (2).
    bool Declare(uint64_t dtOffset, uint64_t dtBytes, uint64_t count);
    // The commit of a call that fills the room: the room's DT block declares
    // its last bytes, the entries and the next unit's DT block are listed in
    // new pages, the next unit's page becomes current. False when the file
    // shows everything as it was.
    bool Move(const MoveOrder& order);
    // Whether a move of `entries` more blocks takes pages from the file (for
    // lists, or a head to fold into): then the caller settles the jobs'
    // placement first (10).
    bool MoveTakesRoom(size_t entries) const;
    // Takes the pages a move of `entries` more blocks may need from the
    // file now, while no job waits for its place; false when the file gives none.
    bool ReservePages(size_t entries);
    // Lists the DZ block at `zipAt` in place of the DT block at `dtAt`
    // wherever the chain lists it (5); false when that write failed.
    bool Swap(uint64_t dtAt, uint64_t zipAt);
    // Folds the pages moves left into the head (5); false while one is left.
    bool FoldLeftPages();

    // --- commits later (13) ---
    void SetDeferred(bool later) { deferred = later; }
    bool Deferred() const { return deferred; }
    // The move of a call, in memory: unit `order.next` gathers from now on;
    // the current page's room, when it was the one gathering, is declared
    // full by the next commit (its offset and bytes kept here).
    void MoveLater(const MoveOrder& order);
    // The unit whose page is current (the one gathering is CurrentUnit).
    uint32_t ShownUnit() const { return current; }
    uint64_t ShownFullOffset() const { return shownFullOffset; }
    uint64_t ShownFullBytes() const { return shownFullBytes; }

    // --- at the close ---
    // Lists the block at `to` in place of the one at `from` (the same
    // records, moved) wherever a page in memory lists it (5).
    bool Relocate(uint64_t from, uint64_t to);
    // The close wrote the page of lists at `from` whole at `to`: a link the
    // chain keeps the place of that lay in it lies there now.
    void ListPageMoved(uint64_t from, uint64_t to);
    // Whether a page in memory lists the block at `position`.
    bool ListsInMemory(uint64_t position) const;
    // Moves the current page's entries into the last head, which then ends
    // the chain; false when they do not fit or the write failed.
    bool Consolidate();
    // Writes the last head whole at `to` (a free page) and turns the link
    // that leads to it there.
    bool MoveLastHead(uint64_t to);
    uint64_t LastHeadPage() const { return lastHead.at; }
    // Writes the current page whole at `to` (a free page) and turns the links
    // that lead to it there; false when its DT block still declares records.
    bool MoveCurrentPage(uint64_t to);
    // The entries of the pages in memory: the last blocks of the stream.
    std::vector<m4ListEntry> EntriesInMemory() const;
    // Rooms and pages no list or job needs any more, resting or not.
    std::vector<FileSpan> FreeSpans() const;

    // --- units (8) ---
    uint32_t UnitCount() const { return static_cast<uint32_t>(units.size()); }
    // The unit whose room gathers the records.
    uint32_t CurrentUnit() const { return gathering; }
    uint32_t NextUnit() const;
    Unit& UnitAt(uint32_t index) { return units[index]; }
    const Unit& UnitAt(uint32_t index) const { return units[index]; }
    // The unit whose page is at `page`; UnitCount() when none.
    uint32_t UnitOf(uint64_t page) const;
    // Takes room in the file for `index` when it has none, or replaces a
    // kept or resting unit by a new one (11); false when the file gives none.
    bool EnsureUnitRoom(uint32_t index);
    // The span in front of the first unit while no unit took it, taken out
    // of the resting room for the closing block; {0, 0} when none.
    FileSpan TakeClosingReserve();
    // Whether EnsureUnitRoom takes room from the file's end.
    bool UnitTakesRoom(uint32_t index) const;
    bool Rests(const Unit& unit) const {
        return unit.state == UnitState::kFree && !Rested(unit.restsUntil, unit.restSync, Now());
    }
    // A kWaiting or kLeft unit whose room no job reads any more moves on.
    void RoomReleased(uint32_t index, bool kept);

    // The header of a DT block that declares `bytes` of records.
    static m4BlockHeader DtHeader(uint64_t bytes);
    static uint64_t RoomOf(uint64_t page) { return page + kPage; }
    // The end of the unit whose page is at `page`: its room, up to the next page.
    uint64_t UnitEnd(uint64_t page) const { return page + UnitStride(); }
    static uint64_t DtOf(uint64_t page) { return page + kRestHeaderAt; }
    uint64_t RoomPosition() const { return RoomOf(units[gathering].page); }
    // The most entries a unit's page lists.
    uint32_t UnitBlocks() const { return ordered ? std::min(maxBlocks, kBlocksPerSector) : maxBlocks; }
    uint64_t DtPosition() const { return DtOf(currentPage.at); }
    // Where the file shows the group block: its own block, or a copy.
    uint64_t GroupPosition() const { return groupShownAt; }
    uint64_t ShownCount() const { return currentPage.Count(); }
    const PageImage& CurrentPage() const { return currentPage; }
    bool HasLeftPages() const { return !leftPages.empty(); }

    // Checks the chain against the invariants it can see in memory; the
    // reason of the first it finds broken, null when none.
    const char* Check() const;

private:
    // Turns the last head's link to the next list to `list` (the same
    // records there), in the file and in memory.
    bool TurnLastHeadTo(uint64_t list);
    // The one write of a commit (2): `prepared` is the current page with its
    // changes; it becomes the current page when the write went through.
    bool Commit(PageImage& prepared);
    // A commit that changes only the count and what the current DT block
    // declares, made in the current page's image.
    bool Redeclare(uint64_t dtBytes, uint64_t count);
    // The bytes of `page` from cg_cycle_count to its end, in one write.
    bool WriteCommit(const PageImage& page);
    // Reads the group block the file shows into the copy at the page's start.
    bool CopyShownGroup(PageImage& into);
    uint64_t CountToShow(uint64_t count);
    bool ListsOwnDt(const PageImage& page) const;
    // The pages of a move: `extra` pages of lists, then the next unit's page.
    bool WriteNewPages(const MoveOrder& order, std::vector<PageImage>& extra);
    bool WritePage(PageImage& page);
    bool WriteListOf(PageImage& page);
    // Folds the oldest left page into the last head.
    bool FoldOldest();
    bool FoldIntoNewHead(const PageImage& left);
    // With ordered writes a head is not rewritten where it lies: `head`, the
    // last head with its changes, is written whole on a page of its own and
    // the one link to it turned; the old page rests (12).
    bool WriteHeadElsewhere(PageImage& head);
    // The list in memory whose dl_next lies at `linkAt` now leads to `list`.
    void LinkChangedTo(uint64_t linkAt, uint64_t list);
    void RestPage(uint64_t page);
    uint64_t TakeRestedPage();
    // `head` takes the folds from now on; the one before stays in memory
    // while it lists a DT block that waits.
    void ReplaceLastHead(PageImage head);
    // The page image that lists `position`, null when none in memory does.
    PageImage* PageListing(uint64_t position, size_t& index);
    void ForgetSettledHeads();
    bool ListsWaitingDt(const PageImage& page) const;
    // The unit's page and room are no list's any more: kFree, resting (11).
    void Free(Unit& unit);
    // Room for units from the file's end; the first unit's place, 0 when none.
    uint64_t TakeUnitsAtEnd();
    bool TakeUnitsSideBySide(uint32_t from);
    // The page of room for a unit that has rested, 0 when none has.
    uint64_t TakeRestedSpan();
    uint64_t UnitSpanBytes() const { return kPage + roomBytes; }
    // The room a unit takes in the file: its span, to the next page.
    uint64_t UnitStride() const { return (UnitSpanBytes() + kPage - 1) & ~(kPage - 1); }
    size_t PagesFor(size_t entries) const;
    uint64_t TakePage();
    PageImage TakeImage();
    void KeepImage(PageImage image);

    MDF4File& file;
    const uint32_t maxBlocks;
    const uint32_t roomBytes;
    std::vector<Unit> units;
    // Units' places given up while they rested, oldest first; rested ones
    // never named (taken with a new unit) in front (11).
    SpanQueue resting;
    // Ring passes of units the next room taken from the file's end holds;
    // bounded, so that the spans kept for them do not grow with the file.
    static constexpr uint64_t kMostPassesTaken = 64;
    uint64_t passesTaken = 1;
    uint64_t reserveAt = 0;  // the span in front of the first unit, 0 once taken
    // Pages of lists out of the chain, oldest first, while they rest (12).
    SpanQueue restingPages;
    const bool ordered;
    uint32_t graceMs = 0;
    RestClock clock = SteadyMilliseconds;
    uint32_t current = 0;
    uint32_t gathering = 0;  // == current but between a MoveLater and its commit (13)
    bool deferred = false;
    uint64_t shownFullOffset = 0;
    uint64_t shownFullBytes = 0;
    PageImage currentPage;
    PageImage prepared;                // the next commit's image, built aside
    std::vector<PageImage> leftPages;  // moves' pages still in the chain, oldest first
    PageImage lastHead;                // the head that takes folds; at 0 while there is none
    std::vector<PageImage> heads;      // full heads that list a DT block still waiting
    std::vector<PageImage> spare;      // images kept for reuse: a move allocates nothing
    std::vector<uint64_t> reserved;    // pages taken from the file for moves and heads
    std::vector<PageImage> movePages;  // the pages of lists of one move, while it is made
    uint64_t headerList = 0;
    uint64_t lastHeadLink = 0;  // where the link to the last head lies
    bool currentListChained = true;  // false once the close folded it into the last head
    uint64_t groupLink = 0;
    uint64_t groupShownAt = 0;
};

}  // namespace trovex
