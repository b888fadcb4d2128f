/*
 * Keeps the links and offsets of a data list in step and turns them into file bytes, from a live
 * M4DLBlock or, in BuildListImage, straight from an array of entries. Link 0 leads to the next
 * list, so block i sits in link i + 1 and its offset in element i. Adding, removing and restarting
 * change both arrays along with dl_count, which the lookups rely on.
 */
#include "blocks/data_lists.h"

#include <cstring>

namespace trovex {

M4DLBlock::M4DLBlock(uint32_t fullAt) : m4BlockImpl(1), maxBlocks(fullAt) {
    // Growing and cutting back leaves the capacity of a full list behind.
    Links().Grow(maxBlocks);
    Links().Truncate(1);
    elements.Grow(maxBlocks);
    elements.Truncate(0);
}

void M4DLBlock::Restart(m4BlockSink* target, uint64_t at) {
    // The 8 bytes are the one link that a list without blocks still has.
    Links().ResetBytes(8);  // keeps its capacity
    elements.Truncate(0);
    dl_count = 0;
    dl_flags = 0;
    SetFile(target);
    MoveTo(at);
}

void M4DLBlock::RemoveLastBlock() {
    if (dl_count == 0) return;
    // With 3 blocks there are 4 links, so keeping dl_count of them drops just the last block's.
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
        // dl_count still has its old value here, so both cuts restore the sizes from before the
        // call.
        Links().Truncate(dl_count + 1);
        elements.Truncate(dl_count);
        throw;
    }
    dl_count += 1;
}

uint32_t M4DLBlock::IndexOf(uint64_t position) const {
    uint32_t index = 0;
    while (index < dl_count && BlockAt(index) != position) ++index;
    return index;
}

void M4DLBlock::BuildImage(uint8_t* at) const {
    const uint64_t linkCount = GetLinkCount();
    m4BlockHeader head = GetHeader();
    head.length = GetBlockSize();
    head.link_count = linkCount;
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + 24, GetLinkData(), static_cast<size_t>(8 * linkCount));
    // For 2 blocks the 3 links fill bytes 24 to 47, the record starts at 48 and the offsets at 56,
    // 72 bytes in all.
    std::memcpy(at + 24 + 8 * linkCount, static_cast<const m4DLRecord*>(this), sizeof(m4DLRecord));
    if (elements.Size() != 0)
        std::memcpy(at + 32 + 8 * linkCount, elements.Data(), 8 * size_t{elements.Size()});
}

uint32_t BuildListImage(uint8_t* into, uint64_t next, const m4ListEntry* entries, uint32_t count) {
    m4BlockHeader head{};
    head.magic[0] = head.magic[1] = '#';
    head.id = kIdDL;
    head.length = ListImageSize(count);
    head.link_count = uint64_t{count} + 1;
    std::memcpy(into, &head, sizeof head);
    std::memcpy(into + 24, &next, 8);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(into + 32 + 8 * i, &entries[i].position, 8);
    // Zeroed, so dl_flags is 0 and marks the offset form.
    m4DLRecord record{};
    record.dl_count = count;
    uint8_t* after = into + 32 + 8 * size_t{count};
    std::memcpy(after, &record, sizeof record);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(after + 8 + 8 * i, &entries[i].dataOffset, 8);
    return ListImageSize(count);
}

}  // namespace trovex
