#include "data/list_chain.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#include "file/mdf4_file.h"

namespace trovex {
m4BlockHeader m4ListChain::DtHeader(uint64_t bytes) {
    m4BlockHeader head{};
    head.magic[0] = head.magic[1] = '#';
    head.id = kIdDT;
    head.length = sizeof head + bytes;
    return head;
}

uint64_t SteadyMilliseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // 1 on: a span resting until 0 may be written at once.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + 1;
}

uint64_t PageImage::ListAt() const {
    return CopyAt() + m4ListChain::kGroupBytes;
}

void PageImage::PlaceGroupAt(uint32_t offset) {
    groupAt = offset;
    used = offset + m4ListChain::kGroupBytes;
}

uint64_t PageImage::DtAt() const {
    return m4ListChain::DtOf(at);
}

uint64_t PageImage::Count() const {
    uint64_t count;
    std::memcpy(&count, bytes.data() + groupAt + m4ListChain::kCountOffset, sizeof count);
    return count;
}

void PageImage::SetCount(uint64_t count) {
    std::memcpy(bytes.data() + groupAt + m4ListChain::kCountOffset, &count, sizeof count);
}

void PageImage::CopyFrom(const PageImage& other) {
    // Behind its list a page image holds zeros up to the DT header: only
    // what either list covers is copied.
    const uint32_t from = std::min(groupAt, other.groupAt);
    const uint32_t copied = std::max(used, other.used);
    at = other.at;
    groupAt = other.groupAt;
    entries = other.entries;
    next = other.next;
    dtBytes = other.dtBytes;
    std::memcpy(bytes.data() + from, other.bytes.data() + from, copied - from);
    std::memcpy(bytes.data() + m4ListChain::kRestHeaderAt, other.bytes.data() + m4ListChain::kRestHeaderAt, 24);
    used = other.used;
}

void PageImage::Build() {
    uint8_t* list = bytes.data() + groupAt + m4ListChain::kGroupBytes;
    const uint32_t size = BuildListImage(list, next, entries.data(), static_cast<uint32_t>(entries.size()));
    const uint32_t end = groupAt + m4ListChain::kGroupBytes + size;
    if (end < used) std::fill(bytes.data() + end, bytes.data() + used, uint8_t{0});
    used = end;
    const m4BlockHeader head = m4ListChain::DtHeader(dtBytes);
    std::memcpy(bytes.data() + m4ListChain::kRestHeaderAt, &head, sizeof head);
}

m4ListChain::m4ListChain(MDF4File& target, uint32_t maxEntries, uint32_t room, uint32_t unitCount)
    : file(target),
      maxBlocks(std::clamp(maxEntries, 2u, kBlocksPerPage)),
      roomBytes(room),
      units(unitCount),
      ordered(target.WritesOrdered()) {
}

bool m4ListChain::Prepare() {
    // Every image the chain can hold at once: the current page, the next
    // commit's, the left pages and heads of one move, and a spare.
    try {
        spare.reserve(8);
        leftPages.reserve(4);
        reserved.reserve(8);
        movePages.reserve(4);
        heads.reserve(units.size() + 2);
        for (size_t i = 0; i < 6; ++i) spare.push_back(TakeImage());
        currentPage = TakeImage();
        prepared = TakeImage();
        lastHead = TakeImage();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void m4ListChain::SetRest(uint32_t grace, RestClock restClock) {
    graceMs = grace;
    clock = restClock;
}

uint64_t m4ListChain::RestSyncFromNow() const {
    return ordered ? file.SyncsStarted() + 1 : 0;
}

bool m4ListChain::Rested(uint64_t restsUntil, uint64_t restSync, uint64_t now) const {
    return restsUntil <= now && (restSync == 0 || restSync <= file.DurableSync());
}

void m4ListChain::Free(Unit& unit) {
    unit.state = UnitState::kFree;
    // Room no list named needs no rest (13).
    unit.restsUntil = unit.named ? RestFromNow() : 0;
    unit.restSync = unit.named ? RestSyncFromNow() : 0;
    unit.named = false;
}

uint32_t m4ListChain::NextUnit() const {
    uint32_t next = (gathering + 1) % UnitCount();
    if (next == current && current != gathering) next = (next + 1) % UnitCount();
    return next;
}

void m4ListChain::MoveLater(const MoveOrder& order) {
    assert(deferred && units[order.next].state == UnitState::kFree && order.next != current);
    Unit& left = units[gathering];
    if (gathering == current) {
        shownFullOffset = order.fullOffset;
        shownFullBytes = order.fullBytes;
    } else if (left.roomJob != 0) {
        left.state = UnitState::kWaiting;
    } else {
        Free(left);
    }
    gathering = order.next;
    units[gathering].state = UnitState::kGathering;
}

void m4ListChain::RestPage(uint64_t page) {
    restingPages.push_back({page, page + kPage, RestFromNow(), RestSyncFromNow()});
}

uint64_t m4ListChain::TakeRestedPage() {
    if (restingPages.empty() || !Rested(restingPages.front(), Now())) return 0;
    const uint64_t at = restingPages.front().from;
    restingPages.pop_front();
    return at;
}

PageImage m4ListChain::TakeImage() {
    if (!spare.empty()) {
        PageImage image = std::move(spare.back());
        spare.pop_back();
        image.at = image.next = image.dtBytes = 0;
        image.entries.clear();
        std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0});
        image.PlaceGroupAt(0);
        return image;
    }
    PageImage image;
    image.entries.reserve(maxBlocks);
    image.bytes.assign(kPage, 0);
    return image;
}

void m4ListChain::KeepImage(PageImage image) {
    if (spare.size() < spare.capacity()) spare.push_back(std::move(image));
}

bool m4ListChain::CopyShownGroup(PageImage& into) {
    uint8_t copy[kGroupBytes];
    if (file.Read(groupShownAt, kGroupBytes, copy) == 0) return false;
    // Only a channel group block of six links fits the room of the copy.
    m4BlockHeader head;
    std::memcpy(&head, copy, sizeof head);
    if (head.magic[0] != '#' || head.magic[1] != '#' || head.id != kIdCG || head.length != kGroupBytes ||
        head.link_count != 6)
        return false;
    std::memcpy(into.bytes.data() + into.groupAt, copy, kGroupBytes);
    return true;
}

uint64_t m4ListChain::CountToShow(uint64_t count) {
    if (count != kShownCount) return count;
    // No record yet: the count is the host's, as the file shows it now.
    uint64_t shown;
    if (file.Read(groupShownAt + kCountOffset, sizeof shown, &shown) != 0) return shown;
    return currentPage.Count();
}

bool m4ListChain::ListsOwnDt(const PageImage& page) const {
    return !page.entries.empty() && page.entries.back().position == page.DtAt();
}

bool m4ListChain::WritePage(PageImage& page) {
    page.Build();
    return file.WriteUnnamed(page.at, static_cast<uint32_t>(kPage), page.bytes.data()) != 0;
}

bool m4ListChain::WriteListOf(PageImage& page) {
    // Only the list: the copy of the group and the DT header in that page
    // may still be what a reader is led to.
    page.Build();
    const uint32_t size = ListImageSize(static_cast<uint32_t>(page.entries.size()));
    return file.WriteLink(page.ListAt(), size, page.bytes.data() + page.groupAt + kGroupBytes) != 0;
}

uint64_t m4ListChain::Start(uint64_t groupAt, uint64_t linkToGroup, uint64_t header) {
    groupShownAt = groupAt;
    groupLink = linkToGroup;
    headerList = header;
    if (groupAt == 0 || groupLink == 0) return 0;
    // The first unit alone: a stream that never fills its room takes no more.
    // Its span to the next page is the unit's, as for the units taken later.
    // In front of it a span no list ever named: the close of a stream that
    // never left its first unit moves its block and list there and cuts the
    // unit, which rests, without waiting for it (11).
    const uint64_t reserve = file.AllocateAligned(UnitStride(), kPage);
    const uint64_t first = reserve == 0 ? 0 : file.AllocateAligned(UnitStride(), kPage);
    if (first == 0) return 0;
    resting.push_front({reserve, reserve + UnitStride(), 0});
    reserveAt = reserve;
    units[0] = Unit{first, UnitState::kFree, 0};
    currentPage.at = units[0].page;
    currentPage.PlaceGroupAt(UnitGroupAt());
    if (!CopyShownGroup(currentPage)) return 0;
    // The whole page, so that every later write in it lands in room the file
    // already has: a full disk cannot refuse a commit.
    if (!WritePage(currentPage)) return 0;
    units[0].state = UnitState::kCurrent;
    units[0].named = true;
    current = gathering = 0;
    return currentPage.ListAt();
}

bool m4ListChain::ShowGroup() {
    const uint64_t copy = currentPage.CopyAt();
    if (groupShownAt == copy) return true;
    // The copy is refreshed from the group the file shows (its links may
    // have changed since the page was written); its count is the page's.
    if (!CopyShownGroup(currentPage)) return false;
    if (file.WriteUnnamed(copy, kGroupBytes, currentPage.bytes.data() + currentPage.groupAt) == 0) return false;
    if (file.Write(groupLink, sizeof copy, &copy) == 0) return false;
    groupShownAt = copy;
    return true;
}

bool m4ListChain::Commit(PageImage& next) {
    // (2): one write, from cg_cycle_count to the end of the current page;
    // with ordered writes inside its last sector (12).
    assert(next.at == currentPage.at && next.at % kPage == 0);
    assert(!ordered || next.groupAt + kCountOffset >= kPage - kSector);
    static_assert(kCountOffset < kPage);
    next.Build();
    if (!WriteCommit(next)) return false;
    std::swap(currentPage, next);
    return true;
}

bool m4ListChain::WriteCommit(const PageImage& page) {
    const uint32_t from = page.groupAt + kCountOffset;
    return file.WriteLink(page.at + from, static_cast<uint32_t>(kPage) - from, page.bytes.data() + from) != 0;
}

bool m4ListChain::Declare(uint64_t dtOffset, uint64_t dtBytes, uint64_t count) {
    if (!ShowGroup()) return false;
    if (dtBytes == 0 || ListsOwnDt(currentPage)) return Redeclare(dtBytes, CountToShow(count));
    prepared.CopyFrom(currentPage);
    if (dtBytes != 0 && !ListsOwnDt(prepared)) prepared.entries.push_back({prepared.DtAt(), dtOffset});
    prepared.dtBytes = dtBytes;
    prepared.SetCount(CountToShow(count));
    return Commit(prepared);
}

bool m4ListChain::Redeclare(uint64_t dtBytes, uint64_t count) {
    // The list stays as it is: the commit's write is made from the current
    // page's image, the count and the DT header set in it, and put back
    // should the write fail (2).
    const uint64_t shownBytes = currentPage.dtBytes, shownCount = currentPage.Count();
    const auto show = [&](uint64_t bytes, uint64_t cycles) {
        currentPage.dtBytes = bytes;
        currentPage.SetCount(cycles);
        const m4BlockHeader head = DtHeader(bytes);
        std::memcpy(currentPage.bytes.data() + kRestHeaderAt, &head, sizeof head);
    };
    show(dtBytes, count);
    if (WriteCommit(currentPage)) return true;
    show(shownBytes, shownCount);
    return false;
}

size_t m4ListChain::PagesFor(size_t entries) const {
    // Pages of lists beyond the next unit's (which keeps one entry for its
    // DT block), and a head for every page a fold may not fit into.
    const size_t onNext = std::min(entries, size_t{UnitBlocks()} - 1);
    size_t pages = (entries - onNext + maxBlocks - 1) / maxBlocks;
    pages += leftPages.size() + 1;
    // A head written elsewhere takes a page for every fold (12).
    if (!ordered && lastHead.at != 0 && lastHead.entries.size() + currentPage.entries.size() + 1 <= maxBlocks &&
        leftPages.empty())
        pages -= 1;
    return pages;
}

bool m4ListChain::MoveTakesRoom(size_t entries) const {
    return PagesFor(entries) > reserved.size();
}

bool m4ListChain::ReservePages(size_t entries) {
    while (reserved.size() < PagesFor(entries)) {
        uint64_t at = TakeRestedPage();
        if (at == 0) at = file.AllocateAligned(kPage, kPage);
        if (at == 0) return false;
        reserved.push_back(at);
    }
    return true;
}

uint64_t m4ListChain::TakePage() {
    // Pages are reserved in front of the jobs' blocks (10); one a retried
    // fold needs beyond them comes from the file's end.
    if (reserved.empty()) {
        const uint64_t rested = TakeRestedPage();
        return rested != 0 ? rested : file.AllocateAligned(kPage, kPage);
    }
    const uint64_t at = reserved.front();
    reserved.erase(reserved.begin());
    return at;
}

bool m4ListChain::WriteNewPages(const MoveOrder& order, std::vector<PageImage>& extra) {
    // The next unit's page keeps an entry free for the DT block of its room:
    // a later call declares it without a move.
    const size_t onNext = std::min(order.entries.size(), size_t{UnitBlocks()} - 1);
    const size_t inExtra = order.entries.size() - onNext;
    const size_t pages = (inExtra + maxBlocks - 1) / maxBlocks;
    for (size_t i = 0; i < pages; ++i) {
        extra.push_back(TakeImage());
        extra.back().at = TakePage();
        if (extra.back().at == 0) return false;
    }
    PageImage& next = prepared;  // free until the commit: the next unit's page is built in it
    next.at = units[order.next].page;
    next.PlaceGroupAt(UnitGroupAt());
    next.entries.assign(order.entries.begin() + static_cast<std::ptrdiff_t>(inExtra), order.entries.end());
    if (order.restBytes != 0) next.entries.push_back({next.DtAt(), order.restOffset});
    next.dtBytes = order.restBytes;
    next.next = 0;
    if (!CopyShownGroup(next)) return false;
    next.SetCount(CountToShow(order.count));
    for (size_t i = 0; i < pages; ++i) {
        PageImage& page = extra[i];
        const size_t from = i * maxBlocks;
        const size_t to = std::min(from + maxBlocks, inExtra);
        page.entries.assign(order.entries.begin() + static_cast<std::ptrdiff_t>(from),
                            order.entries.begin() + static_cast<std::ptrdiff_t>(to));
        page.next = i + 1 < pages ? extra[i + 1].ListAt() : next.ListAt();
        std::fill(page.bytes.begin(), page.bytes.begin() + kGroupBytes, uint8_t{0});
        if (!WritePage(page)) return false;
    }
    return WritePage(next);
}

bool m4ListChain::Move(const MoveOrder& order) {
    // A turn that failed before is made first: what the current page counts
    // must be what the file shows.
    if (!ShowGroup()) return false;
    assert((units[order.next].state == UnitState::kFree || units[order.next].state == UnitState::kGathering) &&
           units[order.next].page != 0);
    for ([[maybe_unused]] const uint32_t room : order.rooms)
        assert(units[room].state == UnitState::kFree && units[room].page != 0 && room != order.next);
    // Kept from move to move: a move allocates nothing once the stream has spares.
    std::vector<PageImage>& extra = movePages;
    extra.clear();
    extra.reserve(order.entries.size() / maxBlocks + 1);
    const auto giveBack = [&] {
        for (PageImage& page : extra) KeepImage(std::move(page));
    };
    if (!WriteNewPages(order, extra)) {
        giveBack();
        return false;
    }
    // The next unit's page, built in `prepared`, trades places with a fresh
    // image: should memory run out, `prepared` is still whole.
    PageImage next = TakeImage();
    std::swap(next, prepared);

    // The commit: the room declared at last, the count, the chain to the new
    // lists. Once it is written the move has happened.
    leftPages.reserve(leftPages.size() + 1 + extra.size());
    PageImage commit = TakeImage();
    commit.CopyFrom(currentPage);
    if (order.fullBytes != 0 && !ListsOwnDt(commit)) commit.entries.push_back({commit.DtAt(), order.fullOffset});
    commit.dtBytes = order.fullBytes;
    commit.next = extra.empty() ? next.ListAt() : extra.front().ListAt();
    commit.SetCount(CountToShow(order.count));
    if (!Commit(commit)) {
        KeepImage(std::move(commit));
        KeepImage(std::move(next));
        giveBack();
        return false;
    }
    KeepImage(std::move(commit));  // the image the current page had before
    // Reserved before the commit: from here on nothing allocates.

    units[current].state = UnitState::kLeft;
    // Rooms of the call's whole blocks: listed now, their jobs still read them.
    for (const uint32_t room : order.rooms) {
        units[room].state = UnitState::kWaiting;
        units[room].named = true;
    }
    leftPages.push_back(std::move(currentPage));
    // Lists of their own: each takes the folds once the chain is folded up to it.
    for (PageImage& page : extra) leftPages.push_back(std::move(page));
    currentPage = std::move(next);
    current = gathering = order.next;
    units[current].state = UnitState::kCurrent;
    units[current].named = true;
    // The new page was written with a fresh copy of the group: the turn is
    // the link alone. Should it or a fold fail, the file shows the same
    // records; the next commit turns first, and the folds are made again.
    const uint64_t copy = currentPage.CopyAt();
    if (file.Write(groupLink, sizeof copy, &copy) != 0) groupShownAt = copy;
    FoldLeftPages();
    return true;
}

bool m4ListChain::FoldLeftPages() {
    // After a commit nothing may fail the call: a fold short of memory is
    // made again later, like one whose write failed.
    try {
        while (!leftPages.empty())
            if (!FoldOldest()) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void m4ListChain::ReplaceLastHead(PageImage head) {
    if (lastHead.at != 0 && ListsWaitingDt(lastHead)) heads.push_back(std::move(lastHead));
    else KeepImage(std::move(lastHead));
    lastHead = std::move(head);
}

bool m4ListChain::FoldOldest() {
    PageImage& left = leftPages.front();
    const uint32_t unit = UnitOf(left.at);
    if (unit == UnitCount()) {
        // A page of lists of a move: the chain passes through it already.
        lastHeadLink = lastHead.ListAt() + 24;
        ReplaceLastHead(std::move(left));
        leftPages.erase(leftPages.begin());
        return true;
    }
    if (lastHead.at != 0 && lastHead.entries.size() + left.entries.size() <= maxBlocks) {
        PageImage head = TakeImage();
        head.CopyFrom(lastHead);
        head.entries.insert(head.entries.end(), left.entries.begin(), left.entries.end());
        head.next = left.next;
        const bool written = ordered ? WriteHeadElsewhere(head) : WriteListOf(head);
        if (written) std::swap(lastHead, head);
        KeepImage(std::move(head));
        if (!written) return false;
    } else if (!FoldIntoNewHead(left)) {
        return false;
    }
    Unit& folded = units[unit];
    if (folded.state == UnitState::kLeft) {
        if (folded.roomJob != 0) folded.state = UnitState::kWaiting;
        else Free(folded);
    }
    KeepImage(std::move(left));
    leftPages.erase(leftPages.begin());
    return true;
}

bool m4ListChain::FoldIntoNewHead(const PageImage& left) {
    PageImage head = TakeImage();
    head.at = TakePage();
    head.entries = left.entries;
    head.next = left.next;
    std::fill(head.bytes.begin(), head.bytes.begin() + kGroupBytes, uint8_t{0});
    const uint64_t list = head.ListAt();
    // The link to it, once it is whole: from the last head, or from the header list.
    const uint64_t linkAt = lastHead.at != 0 ? lastHead.ListAt() + 24 : headerList + 24;
    const auto link = [&] {
        return lastHead.at != 0 ? TurnLastHeadTo(list) : file.WriteLink(linkAt, sizeof list, &list) != 0;
    };
    if (head.at == 0 || !WritePage(head) || !link()) {
        KeepImage(std::move(head));
        return false;
    }
    ReplaceLastHead(std::move(head));
    lastHeadLink = linkAt;
    return true;
}

bool m4ListChain::WriteHeadElsewhere(PageImage& head) {
    assert(ordered && lastHeadLink != 0 && head.at == lastHead.at);
    const uint64_t at = TakePage();
    if (at == 0) return false;
    head.at = at;
    const uint64_t list = head.ListAt();
    if (!WritePage(head) || file.WriteLink(lastHeadLink, sizeof list, &list) == 0) {
        // Not linked: the page is free at once.
        reserved.insert(reserved.begin(), at);
        head.at = lastHead.at;
        return false;
    }
    LinkChangedTo(lastHeadLink, list);
    RestPage(lastHead.at);
    return true;
}

void m4ListChain::LinkChangedTo(uint64_t linkAt, uint64_t list) {
    // A full head that still lists a waiting DT block is written again by
    // its swap: with the link as the file has it now.
    for (PageImage& page : heads)
        if (page.ListAt() + 24 == linkAt) page.next = list;
}

uint32_t m4ListChain::UnitOf(uint64_t page) const {
    uint32_t index = 0;
    while (index < units.size() && (units[index].page != page || page == 0)) ++index;
    return index;
}

bool m4ListChain::UnitTakesRoom(uint32_t index) const {
    const Unit& unit = units[index];
    if (unit.page == 0) return true;
    if (unit.state != UnitState::kKept && !Rests(unit)) return false;
    return resting.empty() || !Rested(resting.front(), Now());
}

uint64_t m4ListChain::TakeRestedSpan() {
    if (resting.empty() || !Rested(resting.front(), Now())) return 0;
    const uint64_t at = resting.front().from;
    resting.pop_front();
    if (at == reserveAt) reserveAt = 0;
    return at;
}

FileSpan m4ListChain::TakeClosingReserve() {
    if (reserveAt == 0 || resting.empty() || resting.front().from != reserveAt) return {0, 0};
    const FileSpan reserve = resting.front();
    resting.pop_front();
    reserveAt = 0;
    return reserve;
}

bool m4ListChain::EnsureUnitRoom(uint32_t index) {
    Unit& unit = units[index];
    if (unit.page == 0) return TakeUnitsSideBySide(index);
    if (unit.state != UnitState::kKept && !Rests(unit)) return true;
    // A kept unit stays where it is, with its DT block; a resting one rests
    // where it is (11). A new one takes its place in the ring: room that
    // has rested, else room from the file's end, taken for as many units as
    // the ring has at once, so that a fast stream seldom takes room there.
    uint64_t at = TakeRestedSpan();
    if (at == 0) {
        at = TakeUnitsAtEnd();
        if (at == 0) return false;
    }
    if (unit.state == UnitState::kFree)
        resting.push_back({unit.page, UnitEnd(unit.page), unit.restsUntil, unit.restSync});
    unit = Unit{at, UnitState::kFree, 0, 0, 0};
    return true;
}

uint64_t m4ListChain::TakeUnitsAtEnd() {
    // A stream faster than the grace takes room here at every ring pass.
    // Taken for twice as many passes each time (at most the file's size so
    // far, and kMostPassesTaken), the units lie side by side: what the close
    // gives back of them is a few long spans, which blocks fill but for one
    // remnant each, not a remnant at every pass.
    const uint64_t stride = UnitStride();
    const uint64_t pass = stride * units.size();
    const uint64_t passes = std::min(passesTaken, std::max<uint64_t>(1, file.GetSize() / pass));
    const uint64_t at = file.AllocateAligned(pass * passes, kPage);
    if (at == 0) return 0;
    passesTaken = std::min(passes * 2, kMostPassesTaken);
    for (uint64_t i = units.size() * passes - 1; i > 0; --i) resting.push_front({at + stride * i, at + stride * (i + 1), 0});
    return at;
}

bool m4ListChain::TakeUnitsSideBySide(uint32_t index) {
    // The units not taken yet are taken side by side, at once: what the
    // close gives back of them is one span, which blocks fill without
    // leaving a remnant at every unit.
    const uint64_t stride = UnitStride();
    uint64_t count = 0;
    for (uint32_t i = index; i < units.size(); ++i) count += units[i].page == 0 ? 1 : 0;
    const uint64_t at = file.AllocateAligned(stride * count, kPage);
    if (at == 0) return false;
    uint64_t next = at;
    for (uint32_t i = index; i < units.size(); ++i) {
        if (units[i].page != 0) continue;
        units[i] = Unit{next, UnitState::kFree, 0, 0, 0};
        next += stride;
    }
    return true;
}

void m4ListChain::RoomReleased(uint32_t index, bool kept) {
    Unit& unit = units[index];
    unit.roomJob = 0;
    if (kept) unit.state = UnitState::kKept;
    else if (unit.state == UnitState::kWaiting) Free(unit);
    ForgetSettledHeads();
}

bool m4ListChain::ListsWaitingDt(const PageImage& page) const {
    for (const m4ListEntry& entry : page.entries) {
        const uint32_t unit = UnitOf(entry.position - kRestHeaderAt);
        if (unit < units.size() && units[unit].roomJob != 0 && entry.position == DtOf(units[unit].page))
            return true;
    }
    return false;
}

void m4ListChain::ForgetSettledHeads() {
    for (size_t i = 0; i < heads.size();) {
        if (ListsWaitingDt(heads[i])) {
            ++i;
            continue;
        }
        KeepImage(std::move(heads[i]));
        heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

PageImage* m4ListChain::PageListing(uint64_t position, size_t& index) {
    const auto find = [&](PageImage& page) {
        for (index = 0; index < page.entries.size(); ++index)
            if (page.entries[index].position == position) return true;
        return false;
    };
    if (find(currentPage)) return &currentPage;
    for (PageImage& page : leftPages)
        if (find(page)) return &page;
    if (lastHead.at != 0 && find(lastHead)) return &lastHead;
    for (PageImage& page : heads)
        if (find(page)) return &page;
    return nullptr;
}

void m4ListChain::ListPageMoved(uint64_t from, uint64_t to) {
    if (lastHeadLink >= from && lastHeadLink < from + kPage) lastHeadLink = lastHeadLink - from + to;
}

bool m4ListChain::ListsInMemory(uint64_t position) const {
    size_t index = 0;
    return const_cast<m4ListChain*>(this)->PageListing(position, index) != nullptr;
}

bool m4ListChain::Swap(uint64_t dtAt, uint64_t zipAt) {
    try {
        if (!Relocate(dtAt, zipAt)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The DT header no list names any more is left as it is: the unit's
    // page is written whole when the ring comes back to it, and the close
    // zeroes every unit it does not need.
    return true;
}

bool m4ListChain::Relocate(uint64_t dtAt, uint64_t zipAt) {
    size_t index = 0;
    PageImage* page = PageListing(dtAt, index);
    if (page == nullptr) return false;
    if (page == &currentPage) {
        // In the current page the swap is a commit of the same count.
        prepared.CopyFrom(currentPage);
        prepared.entries[index].position = zipAt;
        if (dtAt == currentPage.DtAt()) prepared.dtBytes = 0;
        return Commit(prepared);
    }
    PageImage swapped = TakeImage();
    swapped.CopyFrom(*page);
    swapped.entries[index].position = zipAt;
    const bool written = WriteListOf(swapped);
    if (written) std::swap(*page, swapped);
    KeepImage(std::move(swapped));
    return written;
}

bool m4ListChain::Consolidate() {
    // The last head takes the current page's entries and ends the chain:
    // a reader of a small file meets one list. Neutral: the same records (5).
    if (!leftPages.empty() || lastHead.at == 0 || lastHead.entries.size() + currentPage.entries.size() > maxBlocks)
        return false;
    PageImage head = TakeImage();
    head.CopyFrom(lastHead);
    head.entries.insert(head.entries.end(), currentPage.entries.begin(), currentPage.entries.end());
    head.next = 0;
    const bool written = ordered ? WriteHeadElsewhere(head) : WriteListOf(head);
    if (written) {
        std::swap(lastHead, head);
        // The current page's list has left the chain: it is emptied, so that
        // no stale list lies in the file; where record space rests, only in
        // memory, since a reader may still be led to it (11).
        currentPage.entries.clear();
        currentPage.next = 0;
        currentListChained = false;
        currentPage.Build();
        const uint32_t listAt = currentPage.groupAt + kGroupBytes;
        if (graceMs == 0) file.Write(currentPage.ListAt(), kRestHeaderAt - listAt, currentPage.bytes.data() + listAt);
    }
    KeepImage(std::move(head));
    return written;
}

bool m4ListChain::MoveLastHead(uint64_t to) {
    // Whole at its new place first, then the one link that leads to it (1).
    assert(to % kPage == 0 && lastHead.at != 0 && lastHeadLink != 0);
    PageImage moved = TakeImage();
    moved.CopyFrom(lastHead);
    moved.at = to;
    const uint64_t list = moved.ListAt();
    const bool written = WritePage(moved) && file.WriteLink(lastHeadLink, sizeof list, &list) != 0;
    if (written) {
        LinkChangedTo(lastHeadLink, list);
        std::swap(lastHead, moved);
    }
    KeepImage(std::move(moved));
    return written;
}

bool m4ListChain::TurnLastHeadTo(uint64_t list) {
    const uint64_t linkAt = lastHead.ListAt() + 24;
    if (file.WriteLink(linkAt, sizeof list, &list) == 0) return false;
    lastHead.next = list;
    lastHead.Build();
    LinkChangedTo(linkAt, list);
    return true;
}

bool m4ListChain::MoveCurrentPage(uint64_t to) {
    // Only a page whose DT block declares nothing, and whose list is out of
    // the chain or linked from the header list or the last head, moves: one
    // link each.
    assert(to % kPage == 0);
    const bool linkedFromHeader = currentListChained && lastHead.at == 0 && leftPages.empty();
    const bool linkedFromHead = currentListChained && lastHead.at != 0 && leftPages.empty();
    if (currentPage.dtBytes != 0 || (currentListChained && !linkedFromHeader && !linkedFromHead)) return false;
    PageImage moved = TakeImage();
    moved.CopyFrom(currentPage);
    moved.at = to;
    const uint64_t list = moved.ListAt();
    const uint64_t copy = moved.CopyAt();
    // Whole at its new place first (1), then the links to it, each of which
    // leads to the same records and the same count (5).
    bool written = CopyShownGroup(moved) && WritePage(moved);
    if (written && linkedFromHeader) written = file.WriteLink(headerList + 24, sizeof list, &list) != 0;
    if (written && linkedFromHead) written = TurnLastHeadTo(list);
    if (written) written = file.Write(groupLink, sizeof copy, &copy) != 0;
    if (written) {
        std::swap(currentPage, moved);
        units[current].page = to;
        groupShownAt = copy;
    }
    KeepImage(std::move(moved));
    return written;
}

std::vector<m4ListEntry> m4ListChain::EntriesInMemory() const {
    std::vector<m4ListEntry> all = currentPage.entries;
    if (lastHead.at != 0) all.insert(all.end(), lastHead.entries.begin(), lastHead.entries.end());
    return all;
}

std::vector<FileSpan> m4ListChain::FreeSpans() const {
    std::vector<FileSpan> spans;
    // A unit's page and room, and the bytes behind the room up to the next
    // page: units are taken from the file a whole stride each.
    for (const Unit& unit : units)
        if (unit.state == UnitState::kFree && unit.page != 0)
            spans.push_back({unit.page, UnitEnd(unit.page), unit.restsUntil, unit.restSync});
    resting.AppendTo(spans);
    restingPages.AppendTo(spans);
    for (uint64_t page : reserved) spans.push_back({page, page + kPage, 0});
    return spans;
}

const char* m4ListChain::Check() const {
    size_t currentUnits = 0;
    for (const Unit& unit : units) currentUnits += unit.state == UnitState::kCurrent ? 1 : 0;
    if (gathering != current && (!deferred || units[gathering].state != UnitState::kGathering))
        return "(13) a unit gathers records apart from the current one only between commits";
    if (currentUnits != 1 || units[current].state != UnitState::kCurrent) return "(6) one unit is current";
    if (units[current].page != currentPage.at || currentPage.at % kPage != 0) return "(2) the current page is its unit's";
    if (currentPage.entries.size() > UnitBlocks()) return "a unit's list holds at most UnitBlocks() entries";
    if (ListsOwnDt(currentPage) && (currentPage.dtBytes == 0 || currentPage.dtBytes > roomBytes))
        return "(4) a listed DT block declares records of its room";
    if (!ListsOwnDt(currentPage) && currentPage.dtBytes != 0) return "(4) a DT block that declares records is listed";
    size_t left = 0;
    for (const Unit& unit : units) left += unit.state == UnitState::kLeft ? 1 : 0;
    if (left > leftPages.size()) return "(6) a left unit's page is among the left pages";
    return nullptr;
}

}  // namespace trovex
