#include "data/data_lists.h"

#include <cstring>
#include <vector>

#include "file/mdf4_file.h"

namespace trovex {

M4DLBlock::M4DLBlock(uint32_t fullAt) : m4BlockImpl(1), maxBlocks(fullAt) {
    // Growing and cutting back leaves the capacity of a full list behind.
    Links().Grow(maxBlocks);
    Links().Truncate(1);
    elements.Grow(maxBlocks);
    elements.Truncate(0);
}

void M4DLBlock::Restart(MDF4File* target, uint64_t at) {
    Links().ResetBytes(8);  // keeps its capacity
    elements.Truncate(0);
    dl_count = 0;
    dl_flags = 0;
    SetFile(target);
    MoveTo(at);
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

void M4DLBlock::BuildImage(uint8_t* at) const {
    const uint64_t linkCount = GetLinkCount();
    m4BlockHeader head = GetHeader();
    head.length = GetBlockSize();
    head.link_count = linkCount;
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + 24, GetLinkData(), static_cast<size_t>(8 * linkCount));
    std::memcpy(at + 24 + 8 * linkCount, static_cast<const m4DLRecord*>(this), sizeof(m4DLRecord));
    if (elements.Size() != 0)
        std::memcpy(at + 32 + 8 * linkCount, elements.Data(), 8 * size_t{elements.Size()});
}

uint64_t M4DLBlock::StartNext(MDF4File* first) {
    const bool chained = first == nullptr;
    MDF4File* target = chained ? GetFile() : first;
    if (target == nullptr) return 0;
    const uint64_t next = target->Allocate(RoomFor(maxBlocks), true);
    if (next == 0 || target->TakeResizeFailure()) return 0;
    // The new list is written empty before the full one points to it.
    uint8_t empty[40] = {};
    m4BlockHeader head = GetHeader();
    head.length = sizeof empty;
    head.link_count = 1;
    std::memcpy(empty, &head, sizeof head);
    if (!target->Write(next, sizeof empty, empty)) return 0;
    if (chained && !target->Write(GetPosition() + 24, sizeof next, &next)) return 0;
    Restart(target, next);
    return next;
}

bool M4DLBlock::WriteList() {
    MDF4File* target = GetFile();
    if (target == nullptr || GetPosition() == 0) return false;
    std::vector<uint8_t> image(ImageSize());
    BuildImage(image.data());
    return target->Write(GetPosition(), static_cast<uint32_t>(image.size()), image.data()) != 0;
}

}  // namespace trovex
