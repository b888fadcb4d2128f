#include "data/list_page.h"

#include <algorithm>
#include <cstring>

#include "file/mdf4_file.h"

namespace trovex {
namespace {

constexpr uint32_t kCountOffset = M4CGBlock::kCycleCountOffset;
constexpr uint32_t kNextOffset = m4ListPage::kGroupBytes + 24;  // dl_dl_next of the list

}  // namespace

m4ListPage::m4ListPage(uint32_t maxBlocks)
    : list(std::make_unique<M4DLBlock>(std::clamp(maxBlocks, uint32_t{1}, kBlocksPerPage))),
      following(std::make_unique<M4DLBlock>(list->GetMaxBlocks())),
      image(kPage),
      nextImage(kPage) {}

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

void m4ListPage::SetImageCount(uint64_t cycleCount) {
    std::memcpy(image.data() + kCountOffset, &cycleCount, sizeof cycleCount);
}

uint64_t m4ListPage::PageCount() const {
    uint64_t count;
    std::memcpy(&count, image.data() + kCountOffset, sizeof count);
    return count;
}

uint32_t m4ListPage::BuildList() {
    list->BuildImage(image.data() + kGroupBytes);
    return kGroupBytes + list->ImageSize();
}

uint64_t m4ListPage::NewPage() {
    // The bytes between the end and the page take the next blocks that fit.
    return file->AllocateAligned(kPage, kPage);
}

bool m4ListPage::WriteImage(uint32_t from, uint32_t to) {
    return file->Write(page + from, to - from, image.data() + from) != 0;
}

uint64_t m4ListPage::Start(MDF4File* target, uint64_t groupAt, uint64_t linkToGroup) {
    file = target;
    page = 0;
    groupShownAt = groupAt;
    groupLink = linkToGroup;
    if (file == nullptr || groupAt == 0 || groupLink == 0 || !CopyShownGroup()) return 0;
    const uint64_t at = NewPage();
    if (at == 0) return 0;
    list->Restart(file, at + kGroupBytes);
    const uint32_t end = BuildList();
    std::fill(image.begin() + end, image.end(), uint8_t{0});
    // The whole page, so that every later write in it lands in room the file
    // already has: a full disk cannot refuse it.
    if (file->Write(at, kPage, image.data()) == 0) return 0;
    page = at;
    return ListPosition();
}

bool m4ListPage::ShowGroup() {
    if (GroupShown()) return true;
    if (file == nullptr || page == 0) return false;
    if (!CopyShownGroup() || !WriteImage(0, kGroupBytes)) return false;
    if (file->Write(groupLink, sizeof page, &page) == 0) return false;
    groupShownAt = page;
    return true;
}

bool m4ListPage::AddBlock(uint64_t blockPosition, uint64_t dataOffset, uint64_t cycleCount) {
    // A turn that failed before is done first: records listed in a page the
    // group is not shown from would not be counted.
    if (!ShowGroup()) return false;
    if (list->IsFull()) return Chain(blockPosition, dataOffset, cycleCount);
    const uint64_t countBefore = PageCount();
    list->AddBlock(blockPosition, dataOffset);
    SetImageCount(cycleCount);
    if (WriteImage(kCountOffset, BuildList())) return true;
    list->RemoveLastBlock();
    SetImageCount(countBefore);
    BuildList();
    return false;
}

bool m4ListPage::Chain(uint64_t blockPosition, uint64_t dataOffset, uint64_t cycleCount) {
    const uint64_t next = NewPage();
    if (next == 0) return false;
    const uint64_t nextList = next + kGroupBytes;
    // The new page whole, unlinked: the copy with the new count and a list
    // of the new block.
    following->Restart(file, nextList);
    following->AddBlock(blockPosition, dataOffset);
    std::copy_n(image.begin(), kGroupBytes, nextImage.begin());
    std::memcpy(nextImage.data() + kCountOffset, &cycleCount, sizeof cycleCount);
    following->BuildImage(nextImage.data() + kGroupBytes);
    std::fill(nextImage.begin() + kGroupBytes + following->ImageSize(), nextImage.end(), uint8_t{0});
    if (file->Write(next, kPage, nextImage.data()) == 0) return false;

    // One write in the old page: its count and the link to the new list.
    const uint64_t countBefore = PageCount();
    SetImageCount(cycleCount);
    std::memcpy(image.data() + kNextOffset, &nextList, sizeof nextList);
    if (!WriteImage(kCountOffset, kNextOffset + 8)) {
        SetImageCount(countBefore);
        std::memset(image.data() + kNextOffset, 0, 8);
        return false;
    }
    std::swap(list, following);
    std::swap(image, nextImage);
    page = next;
    // Should the turn fail, the old copy shows the same count; the next
    // block turns it first.
    ShowGroup();
    return true;
}

}  // namespace trovex
