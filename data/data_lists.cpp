#include "data/data_lists.h"

#include <cstring>

#include "file/mdf4_file.h"

namespace trovex {

M4DLBlock::M4DLBlock(uint32_t fullAt) : m4BlockImpl(1), maxBlocks(fullAt) {
    // Growing and cutting back leaves the capacity of a full list behind.
    Links().Grow(maxBlocks);
    Links().Truncate(1);
    elements.Grow(maxBlocks);
    elements.Truncate(0);
    image.reserve(static_cast<size_t>(RoomFor(maxBlocks)));
}

uint64_t M4DLBlock::Reserve(MDF4File* target) {
    return target->Allocate(RoomFor(maxBlocks), true);
}

uint64_t M4DLBlock::StartNext(MDF4File* first) {
    const bool chained = first == nullptr;
    MDF4File* target = chained ? GetFile() : first;
    if (target == nullptr) return 0;
    // The full list is chained from its own room: bring it home first.
    if (chained && shown != GetPosition()) {
        if (!WriteShown(GetPosition(), BuildImage())) return 0;
    }
    settling = false;
    const uint64_t next = Reserve(target);
    if (next == 0 || target->TakeResizeFailure()) return 0;
    uint64_t spareRoom = spare;
    if (!chained) {
        spareRoom = target->Allocate(SpareRoomFor(maxBlocks), true);
        if (spareRoom == 0 || target->TakeResizeFailure()) return 0;
    }

    // The new list is written empty before the full one points to it, and the
    // object moves on only when both writes went through, so that a failure
    // leaves the chain as it was.
    uint8_t empty[40] = {};
    m4BlockHeader head = GetHeader();
    head.length = sizeof empty;
    head.link_count = 1;
    std::memcpy(empty, &head, sizeof head);
    if (!target->Write(next, sizeof empty, empty)) return 0;
    if (chained && !target->Write(GetPosition() + 24, sizeof next, &next)) return 0;

    Links().ResetBytes(8);  // both keep their capacity
    elements.Truncate(0);
    dl_count = 0;
    dl_flags = 0;
    referrer = chained ? GetPosition() + 24 : 0;
    spare = spareRoom;
    sparePage = (spare + RoomFor(maxBlocks) + kPage - 1) & ~(kPage - 1);
    shown = next;
    SetFile(target);
    MoveTo(next);
    return next;
}

void M4DLBlock::RemoveLastBlock() {
    if (dl_count == 0) return;
    Links().Truncate(dl_count);  // dl_dl_next and the blocks before the last
    elements.Truncate(dl_count - 1);
    dl_count -= 1;
}

void M4DLBlock::AddBlock(uint64_t blockPosition, uint64_t dataOffset) {
    // The block counts only once both arrays hold it: running out of memory
    // on the way leaves the list as it was.
    try {
        SetLink(dl_count + 1, blockPosition);
        elements.At(dl_count) = dataOffset;
    } catch (...) {
        Links().Truncate(dl_count + 1);
        elements.Truncate(dl_count);
        throw;
    }
    dl_count += 1;
}

uint32_t M4DLBlock::BuildImage() {
    const uint64_t linkCount = GetLinkCount();
    const auto size = static_cast<uint32_t>(GetBlockSize());
    image.resize(size);
    uint8_t* at = image.data();
    m4BlockHeader head = GetHeader();
    head.length = size;
    head.link_count = linkCount;
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + 24, Links().Data(), static_cast<size_t>(8 * linkCount));
    std::memcpy(at + 24 + 8 * linkCount, static_cast<const m4DLRecord*>(this), sizeof(m4DLRecord));
    if (elements.Size() != 0)
        std::memcpy(at + 32 + 8 * linkCount, elements.Data(), 8 * size_t{elements.Size()});
    return size;
}

bool M4DLBlock::WriteShown(uint64_t at, uint32_t size) {
    MDF4File* target = GetFile();
    if (target->Write(at, size, image.data()) == 0 || target->Write(referrer, sizeof at, &at) == 0) return false;
    shown = at;
    return true;
}

bool M4DLBlock::WriteList() {
    if (!Publish()) return false;
    Settle();
    return true;
}

namespace {
// A write that stays inside one page is never cut short.
bool InOnePage(uint64_t from, uint64_t to) { return from / M4DLBlock::kPage == (to - 1) / M4DLBlock::kPage; }
}  // namespace

bool M4DLBlock::Publish() {
    MDF4File* target = GetFile();
    if (target == nullptr || GetPosition() == 0) return false;
    const uint32_t size = BuildImage();
    const uint64_t home = GetPosition();
    settling = false;
    // Rewritten in place where the file shows the list, when that is one
    // untearable write.
    if (InOnePage(shown + 8, shown + size) || spare == 0 || referrer == 0)
        return target->Write(shown + 8, size - 8, image.data() + 8) != 0;
    // The list does not fit there any more: a copy in the whole page of the
    // spare room, shown from then on, takes every later rewrite in one write.
    if (shown != sparePage && size <= kPage) return WriteShown(sparePage, size);
    if (shown != home) return WriteShown(home, size);  // grown past the page: home
    // A full-sized list at home that spans pages: through the spare room.
    if (!WriteShown(spare, size)) return false;
    settling = true;
    return true;
}

void M4DLBlock::Settle() {
    // Only the image that Publish put into the spare room goes home; when a
    // write fails the list stays shown from there until the next Publish.
    if (!settling) return;
    settling = false;
    WriteShown(GetPosition(), static_cast<uint32_t>(image.size()));
}

}  // namespace trovex
