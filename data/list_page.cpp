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
