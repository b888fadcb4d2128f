#include "data/list_page.h"

#include <algorithm>
#include <cstring>

#include "file/mdf4_file.h"

namespace trovex {
namespace {

constexpr uint32_t kCountOffset = M4CGBlock::kCycleCountOffset;

size_t PagesFor(size_t entries, uint32_t perPage) {
    return (entries + perPage - 1) / perPage;
}

}  // namespace

m4ListPage::m4ListPage(uint32_t maxBlocks, uint32_t room)
    : list(std::make_unique<M4DLBlock>(std::clamp(maxBlocks, uint32_t{1}, kBlocksPerPage))),
      following(std::make_unique<M4DLBlock>(list->GetMaxBlocks())),
      image(kPage),
      nextImage(kPage),
      roomBytes(room) {
}

bool m4ListPage::CopyShownGroup() {
    uint8_t copy[kGroupBytes];
    if (file->Read(groupShownAt, kGroupBytes, copy) == 0) return false;
    // Only a channel group block of six links fits the room of the copy.
    m4BlockHeader head;
    std::memcpy(&head, copy, sizeof head);
    if (head.magic[0] != '#' || head.magic[1] != '#' || head.id != kIdCG || head.length != kGroupBytes ||
        head.link_count != 6)
        return false;
    std::memcpy(image.data(), copy, kGroupBytes);
    return true;
}

uint64_t m4ListPage::PageCount() const {
    uint64_t count;
    std::memcpy(&count, image.data() + kCountOffset, sizeof count);
    return count;
}

void m4ListPage::BuildPage(std::vector<uint8_t>& into, const M4DLBlock& from, uint64_t rest,
                           uint64_t cycleCount) const {
    std::memcpy(into.data() + kCountOffset, &cycleCount, sizeof cycleCount);
    from.BuildImage(into.data() + kGroupBytes);
    const uint32_t listEnd = kGroupBytes + from.ImageSize();
    std::fill(into.begin() + listEnd, into.begin() + kRestHeaderAt, uint8_t{0});
    m4BlockHeader head{};
    head.magic[0] = head.magic[1] = '#';
    head.id = kIdDT;
    head.length = sizeof head + rest;
    std::memcpy(into.data() + kRestHeaderAt, &head, sizeof head);
}

uint64_t m4ListPage::Start(MDF4File* target, uint64_t groupAt, uint64_t linkToGroup) {
    file = target;
    page = 0;
    groupShownAt = groupAt;
    groupLink = linkToGroup;
    restBytes = 0;
    restListed = false;
    if (file == nullptr || groupAt == 0 || groupLink == 0 || !CopyShownGroup()) return 0;
    // The room behind the page is taken but not written: what lands in it is
    // written before anything declares it.
    const uint64_t at = file->AllocateAligned(kPage + roomBytes, kPage);
    if (at == 0) return 0;
    list->Restart(file, at + kGroupBytes);
    uint64_t count;
    std::memcpy(&count, image.data() + kCountOffset, sizeof count);
    BuildPage(image, *list, 0, count);
    // The whole page, so that every later write in it lands in room the file
    // already has: a full disk cannot refuse it.
    if (file->Write(at, kPage, image.data()) == 0) return 0;
    page = at;
    units.assign(1, Unit{at, true, true});
    waiting.reserve(1);
    return ListPosition();
}

bool m4ListPage::ShowGroup() {
    if (GroupShown()) return true;
    if (file == nullptr || page == 0) return false;
    if (!CopyShownGroup() || file->Write(page, kGroupBytes, image.data()) == 0) return false;
    if (file->Write(groupLink, sizeof page, &page) == 0) return false;
    groupShownAt = page;
    return true;
}

size_t m4ListPage::FreeEntries() const {
    return list->GetMaxBlocks() - (list->dl_count - (restListed ? 1 : 0));
}

bool m4ListPage::EntriesFit(size_t added, bool withRest) const {
    return added + (withRest ? 1 : 0) <= FreeEntries();
}

uint64_t m4ListPage::RoomFor(size_t added, bool withRest) {
    prepared.clear();
    if (EntriesFit(added, withRest)) return RoomPosition();
    // The current list is filled up first; the new pages take the rest.
    const size_t pages = PagesFor(added + (withRest ? 1 : 0) - FreeEntries(), list->GetMaxBlocks());
    for (size_t i = 0; i + 1 < pages; ++i) {
        const uint64_t at = file->AllocateAligned(kPage, kPage);
        if (at == 0) return 0;
        prepared.push_back(at);
    }
    const uint64_t last = file->AllocateAligned(kPage + roomBytes, kPage);
    if (last == 0) return 0;
    prepared.push_back(last);
    return last + kPage;
}

bool m4ListPage::Publish(const std::vector<ListedBlock>& added, uint64_t restOffset, uint64_t rest,
                         uint64_t cycleCount) {
    // A turn that failed before is done first: records listed in a page the
    // group is not shown from would not be counted.
    if (!ShowGroup()) return false;
    if (EntriesFit(added.size(), rest != 0)) {
        prepared.clear();
        return PublishInPage(added, restOffset, rest, cycleCount);
    }
    const bool published = PublishInNewPages(added, restOffset, rest, cycleCount);
    prepared.clear();
    return published;
}

void m4ListPage::RestoreList(uint32_t blocks) {
    while (list->dl_count > blocks) list->RemoveLastBlock();
    if (restListed) list->AddBlock(RestPosition(), restListedAt);
}

bool m4ListPage::PublishInPage(const std::vector<ListedBlock>& added, uint64_t restOffset, uint64_t rest,
                               uint64_t cycleCount) {
    const uint64_t countBefore = PageCount();
    const uint32_t kept = list->dl_count - (restListed ? 1 : 0);
    if (restListed) list->RemoveLastBlock();
    for (const ListedBlock& block : added) list->AddBlock(block.position, block.dataOffset);
    if (rest != 0) list->AddBlock(RestPosition(), restOffset);
    BuildPage(image, *list, rest, cycleCount);
    if (file->Write(page + kCountOffset, static_cast<uint32_t>(kPage) - kCountOffset,
                    image.data() + kCountOffset) != 0) {
        restBytes = rest;
        restListed = rest != 0;
        restListedAt = restOffset;
        return true;
    }
    RestoreList(kept);
    BuildPage(image, *list, restBytes, countBefore);
    return false;
}

bool m4ListPage::WriteNewPages(const std::vector<ListedBlock>& entries, size_t first, uint64_t rest,
                               uint64_t cycleCount) {
    const uint32_t perPage = list->GetMaxBlocks();
    std::copy_n(image.begin(), kGroupBytes, nextImage.begin());
    for (size_t i = 0; i < prepared.size(); ++i) {
        const bool last = i + 1 == prepared.size();
        following->Restart(file, prepared[i] + kGroupBytes);
        const size_t from = first + i * perPage;
        const size_t to = std::min(entries.size(), from + perPage);
        for (size_t e = from; e < to; ++e) following->AddBlock(entries[e].position, entries[e].dataOffset);
        following->SetLink(M4DLBlock::kIndexNext, last ? 0 : prepared[i + 1] + kGroupBytes);
        BuildPage(nextImage, *following, last ? rest : 0, cycleCount);
        if (file->Write(prepared[i], kPage, nextImage.data()) == 0) return false;
    }
    return true;
}

bool m4ListPage::PublishInNewPages(const std::vector<ListedBlock>& added, uint64_t restOffset, uint64_t rest,
                                   uint64_t cycleCount) {
    const size_t free = FreeEntries();
    const size_t entryCount = added.size() + (rest != 0 ? 1 : 0);
    if (prepared.empty() || prepared.size() != PagesFor(entryCount - free, list->GetMaxBlocks())) return false;
    newEntries.assign(added.begin(), added.end());
    if (rest != 0) newEntries.push_back({prepared.back() + kRestHeaderAt, restOffset});
    // The new pages whole, unlinked; the last one keeps the image of its page.
    if (!WriteNewPages(newEntries, free, rest, cycleCount)) return false;

    // One write in the current page: its count, its list filled up without
    // the DT block, the link to the new lists, an empty DT block.
    const uint64_t countBefore = PageCount();
    const uint32_t kept = list->dl_count - (restListed ? 1 : 0);
    if (restListed) list->RemoveLastBlock();
    for (size_t e = 0; e < free; ++e) list->AddBlock(newEntries[e].position, newEntries[e].dataOffset);
    list->SetLink(M4DLBlock::kIndexNext, prepared.front() + kGroupBytes);
    BuildPage(image, *list, 0, cycleCount);
    if (file->Write(page + kCountOffset, static_cast<uint32_t>(kPage) - kCountOffset,
                    image.data() + kCountOffset) == 0) {
        list->SetLink(M4DLBlock::kIndexNext, 0);
        RestoreList(kept);
        BuildPage(image, *list, restBytes, countBefore);
        return false;
    }
    std::swap(list, following);
    std::swap(image, nextImage);
    page = prepared.back();
    restBytes = rest;
    restListed = rest != 0;
    restListedAt = restOffset;
    // Should the turn fail, the old copy shows the same count; the next
    // publish turns it first.
    ShowGroup();
    return true;
}

}  // namespace trovex

namespace trovex {

m4ListPage::Unit* m4ListPage::FindUnit(uint64_t at) {
    for (Unit& unit : units)
        if (unit.page == at) return &unit;
    return nullptr;
}

uint64_t m4ListPage::TakeUnit() {
    for (Unit& unit : units) {
        if (unit.inUse || unit.listed) continue;
        unit.inUse = true;
        return unit.page;
    }
    // Memory first: each unit may add one DT block that waits.
    units.reserve(units.size() + 1);
    waiting.reserve(units.size() + 1);
    const uint64_t at = file->AllocateAligned(kPage + roomBytes, kPage);
    if (at != 0) units.push_back({at, true, false});
    return at;
}

void m4ListPage::GiveBack(uint64_t at) {
    if (Unit* unit = FindUnit(at)) unit->inUse = false;
}

void m4ListPage::RoomDeclaredFull() {
    roomFull = true;
    waiting.push_back(RestPosition());
}

void m4ListPage::RoomBack() {
    roomFull = false;
    // Its room holds the stream's records again: the unit is not free
    // when the page moves on.
    if (Unit* unit = FindUnit(page)) unit->inUse = true;
}

bool m4ListPage::WriteMovePages(const std::vector<ListedBlock>& entries, uint64_t next, uint64_t rest,
                                uint64_t cycleCount, std::vector<std::unique_ptr<ChainPage>>& pages) {
    const uint32_t perPage = list->GetMaxBlocks();
    // Without a DT block the last page keeps an entry for the one its room
    // will need: its list never fills before the next move.
    const size_t reserve = rest == 0 ? 1 : 0;
    const size_t count = (entries.size() + reserve + perPage - 1) / perPage;
    for (size_t i = 0; i < count; ++i) {
        pages.push_back(TakeChainPage());
        pages.back()->page = i + 1 == count ? next : file->AllocateAligned(kPage, kPage);
        if (pages.back()->page == 0) return false;
    }
    for (size_t i = 0; i < count; ++i) {
        ChainPage& at = *pages[i];
        const bool last = i + 1 == count;
        at.list->Restart(file, at.page + kGroupBytes);
        const size_t from = i * perPage;
        for (size_t e = from; e < std::min(entries.size(), from + perPage); ++e)
            at.list->AddBlock(entries[e].position, entries[e].dataOffset);
        at.list->SetLink(M4DLBlock::kIndexNext, last ? 0 : pages[i + 1]->page + kGroupBytes);
        std::copy_n(image.begin(), kGroupBytes, at.image.begin());
        at.restBytes = last ? rest : 0;
        BuildPage(at.image, *at.list, at.restBytes, cycleCount);
        if (file->Write(at.page, kPage, at.image.data()) == 0) return false;
    }
    return true;
}

bool m4ListPage::PublishFull(uint64_t full, uint64_t fullOffset, uint64_t fullBytes,
                             const std::vector<ListedBlock>& added, uint64_t next, uint64_t restOffset, uint64_t rest,
                             uint64_t cycleCount) {
    if (!ShowGroup()) return false;
    const bool inPlace = full != 0 && full == page;
    newEntries.clear();
    if (full != 0 && !inPlace) newEntries.push_back({RestOf(full), fullOffset});
    newEntries.insert(newEntries.end(), added.begin(), added.end());
    if (rest != 0) newEntries.push_back({RestOf(next), restOffset});
    if (newEntries.empty()) {
        // Nothing to list behind it: the current page declares its room full.
        if (!inPlace || !PublishInPage({}, fullOffset, fullBytes, cycleCount)) return false;
        RoomDeclaredFull();
        return true;
    }
    // A room filled while the current page's was full is declared by its own
    // header, written before any list names it.
    if (full != 0 && !inPlace && !WriteRestHeader(RestOf(full), fullBytes)) return false;
    for (auto& unused : movePages) KeepChainPage(std::move(unused));
    movePages.clear();
    if (!WriteMovePages(newEntries, next, rest, cycleCount, movePages)) return false;
    // Memory for what follows the write is taken before it: once the file
    // shows the move, nothing may fail.
    std::unique_ptr<ChainPage> left = TakeChainPage();
    frozen.reserve(frozen.size() + movePages.size() + 2);
    spareChainPages.reserve(spareChainPages.size() + movePages.size() + 2);
    const uint64_t ownRest = inPlace ? fullBytes : restBytes;
    if (!ChainCurrentPage(inPlace ? fullOffset : ~uint64_t{0}, ownRest, movePages.front()->page, cycleCount))
        return false;
    if (inPlace) waiting.push_back(RestPosition());
    if (full != 0 && !inPlace) waiting.push_back(RestOf(full));
    TakeOverLastPage(*left, ownRest, restOffset, rest);
    // Should the turn fail, the old copy shows the same count; the next
    // publish turns it first.
    ShowGroup();
    FoldIntoHead(std::move(left));
    for (auto& fresh : movePages) FoldIntoHead(std::move(fresh));
    movePages.clear();
    return true;
}

bool m4ListPage::WriteRestHeader(uint64_t at, uint64_t bytes) {
    m4BlockHeader header{};
    header.magic[0] = header.magic[1] = '#';
    header.id = kIdDT;
    header.length = sizeof header + bytes;
    return file->Write(at, sizeof header, &header) != 0;
}

bool m4ListPage::ChainCurrentPage(uint64_t fullOffset, uint64_t ownRest, uint64_t nextPage, uint64_t cycleCount) {
    // One write in the current page: its room declared full (when
    // `fullOffset` is one), its count, the link to the new lists.
    const bool declares = fullOffset != ~uint64_t{0};
    const uint64_t countBefore = PageCount();
    const uint32_t kept = list->dl_count - (restListed ? 1 : 0);
    if (declares) {
        if (restListed) list->RemoveLastBlock();
        list->AddBlock(RestPosition(), fullOffset);
    }
    list->SetLink(M4DLBlock::kIndexNext, nextPage + kGroupBytes);
    BuildPage(image, *list, ownRest, cycleCount);
    if (file->Write(page + kCountOffset, static_cast<uint32_t>(kPage) - kCountOffset,
                    image.data() + kCountOffset) != 0)
        return true;
    list->SetLink(M4DLBlock::kIndexNext, 0);
    if (declares) RestoreList(kept);
    BuildPage(image, *list, restBytes, countBefore);
    return false;
}

void m4ListPage::TakeOverLastPage(ChainPage& left, uint64_t ownRest, uint64_t restOffset, uint64_t rest) {
    // The current page's image and list change places with the pages'
    // objects: a move allocates nothing once the stream has spares.
    left.page = page;
    std::swap(left.image, image);
    std::swap(left.list, list);
    left.restBytes = ownRest;
    std::unique_ptr<ChainPage> last = std::move(movePages.back());
    movePages.pop_back();
    page = last->page;
    std::swap(image, last->image);
    std::swap(list, last->list);
    KeepChainPage(std::move(last));
    restBytes = rest;
    restListed = rest != 0;
    restListedAt = restOffset;
    roomFull = false;
    if (Unit* unit = FindUnit(page)) unit->listed = true;
}

std::unique_ptr<m4ListPage::ChainPage> m4ListPage::TakeChainPage() {
    if (!spareChainPages.empty()) {
        std::unique_ptr<ChainPage> spare = std::move(spareChainPages.back());
        spareChainPages.pop_back();
        return spare;
    }
    auto chain = std::make_unique<ChainPage>();
    chain->image.resize(kPage);
    chain->list = std::make_unique<M4DLBlock>(list->GetMaxBlocks());
    return chain;
}

void m4ListPage::KeepChainPage(std::unique_ptr<ChainPage> chain) {
    // Without memory for it the page is given up, nothing else.
    try {
        if (chain) spareChainPages.push_back(std::move(chain));
    } catch (...) {
    }
}

bool m4ListPage::WriteListOf(ChainPage& at) {
    // Only the list: the copy of the group and the DT header in that page
    // may still be what a reader is led to.
    uint8_t* listImage = at.image.data() + kGroupBytes;
    at.list->BuildImage(listImage);
    return file->Write(at.page + kGroupBytes, at.list->ImageSize(), listImage) != 0;
}

bool m4ListPage::ListsWaiting(const ChainPage& at) const {
    for (uint32_t i = 0; i < at.list->dl_count; ++i)
        if (std::find(waiting.begin(), waiting.end(), at.list->BlockAt(i)) != waiting.end()) return true;
    return false;
}

void m4ListPage::FoldIntoHead(std::unique_ptr<ChainPage> left) {
    Unit* unit = FindUnit(left->page);
    if (headPage && headPage->list->dl_count + left->list->dl_count <= headPage->list->GetMaxBlocks()) {
        const uint32_t before = headPage->list->dl_count;
        for (uint32_t i = 0; i < left->list->dl_count; ++i)
            headPage->list->AddBlock(left->list->BlockAt(i), left->list->OffsetAt(i));
        headPage->list->SetLink(M4DLBlock::kIndexNext, left->list->GetLink(M4DLBlock::kIndexNext));
        if (WriteListOf(*headPage)) {
            if (unit != nullptr) unit->listed = false;
            KeepChainPage(std::move(left));
            return;
        }
        // The file still has the head as it was, chained to the page left
        // behind: that page is the last the chain passes through before the
        // current one, so it becomes the head.
        while (headPage->list->dl_count > before) headPage->list->RemoveLastBlock();
        headPage->list->SetLink(M4DLBlock::kIndexNext, left->page + kGroupBytes);
        headPage->list->BuildImage(headPage->image.data() + kGroupBytes);
    }
    // No head yet, or a full one: the page left behind becomes the head and
    // its unit stays where it is for good.
    if (headPage && ListsWaiting(*headPage)) frozen.push_back(std::move(headPage));
    headPage = std::move(left);
    Retire(unit);
}

void m4ListPage::Retire(Unit* unit) {
    if (unit == nullptr) return;
    unit->retired = true;
    if (!unit->inUse) RoomFreed(unit);
}

void m4ListPage::RoomFreed(Unit* unit) {
    unit->inUse = false;
    if (unit->retired) file->AddGap(RoomOf(unit->page), RoomOf(unit->page) + roomBytes);
}

m4ListPage::ChainPage* m4ListPage::PageListing(uint64_t position, uint32_t& index) {
    if (headPage && (index = headPage->list->IndexOf(position)) < headPage->list->dl_count) return headPage.get();
    for (auto& chain : frozen)
        if ((index = chain->list->IndexOf(position)) < chain->list->dl_count) return chain.get();
    return nullptr;
}

bool m4ListPage::ListInCurrentPage(uint32_t index, uint64_t zipAt) {
    const uint64_t before = list->BlockAt(index);
    const bool own = before == RestPosition();
    list->ReplaceBlock(index, zipAt);
    BuildPage(image, *list, own ? 0 : restBytes, PageCount());
    if (file->Write(page + kCountOffset, static_cast<uint32_t>(kPage) - kCountOffset,
                    image.data() + kCountOffset) == 0) {
        list->ReplaceBlock(index, before);
        BuildPage(image, *list, restBytes, PageCount());
        return false;
    }
    if (own) {
        restBytes = 0;
        restListed = false;
    }
    return true;
}

bool m4ListPage::ListInPlace(uint64_t restAt, uint64_t zipAt) {
    const auto wait = std::find(waiting.begin(), waiting.end(), restAt);
    if (wait != waiting.end()) waiting.erase(wait);
    if (zipAt == 0) return true;  // the room stays a DT block, its unit in use
    uint32_t index = list->IndexOf(restAt);
    bool listed = false;
    if (index < list->dl_count) {
        listed = ListInCurrentPage(index, zipAt);
    } else if (ChainPage* chain = PageListing(restAt, index)) {
        chain->list->ReplaceBlock(index, zipAt);
        listed = WriteListOf(*chain);
        if (!listed) {
            chain->list->ReplaceBlock(index, restAt);
            chain->list->BuildImage(chain->image.data() + kGroupBytes);
        }
    }
    if (!listed) {
        waiting.push_back(restAt);
        return false;
    }
    // The header no list names any more declares nothing: a reader that
    // looks for blocks finds no records outside the lists.
    if (restAt != RestPosition()) WriteRestHeader(restAt, 0);
    if (Unit* unit = FindUnit(restAt - kRestHeaderAt)) RoomFreed(unit);
    std::erase_if(frozen, [&](const std::unique_ptr<ChainPage>& chain) { return !ListsWaiting(*chain); });
    return true;
}

}  // namespace trovex
