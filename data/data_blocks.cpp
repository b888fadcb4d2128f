/*
 * Keeps data in memory buffers that fill from the front; capacity is the room, filled the bytes in
 * use, and the filled part is what is handed out for writing. Append takes a piece whole or not at
 * all, so a caller splits its bytes by GetFree first. MoveToEnd writes the block where it stands,
 * then uses the same object and buffer for new room at the end of a file.
 */
#include "data/data_blocks.h"

#include <cstring>
#include <new>

#include "file/mdf4_file.h"

namespace trovex {

M4DataBlock::M4DataBlock(uint16_t id, uint32_t initialCapacity)
    : m4Block(0), capacity(initialCapacity) {
    SetId(id);
    if (capacity != 0) buffer.reset(new uint8_t[capacity]());
}

const void* M4DataBlock::GetVariablePiece(uint32_t index, uint64_t& size) {
    if (index != 0) return nullptr;
    size = filled;
    return buffer.get();
}

bool M4DataBlock::LoadData(uint64_t at, uint64_t size) {
    buffer.reset(new (std::nothrow) uint8_t[size]());
    if (!buffer) return false;
    capacity = filled = size;
    return ReadFromFile(GetFile(), at, size, buffer.get());
}

bool M4DataBlock::ResizeBuffer(uint64_t bytes) {
    std::unique_ptr<uint8_t[]> resized(new (std::nothrow) uint8_t[bytes]());
    if (resized && buffer) std::memcpy(resized.get(), buffer.get(), static_cast<size_t>(bytes < capacity ? bytes : capacity));
    buffer = std::move(resized);
    return buffer != nullptr;
}

bool M4DataBlock::Append(uint32_t count, const void* bytes) {
    if (count > GetFree() || buffer == nullptr) return false;
    std::memcpy(buffer.get() + filled, bytes, count);
    filled += count;
    return true;
}

uint64_t M4DataBlock::MoveToEnd(MDF4File* target) {
    if (GetFile() != nullptr) Write(true, true);
    // Cleared only after the write above, which takes the size of the data from it.
    filled = 0;
    SetFile(target);
    // Room for the whole capacity, not for what is filled, so later appends fit: a capacity of
    // 65536 takes 65560 bytes.
    const uint64_t at = target->Allocate(24 + capacity, true);
    MoveTo(at);
    return at;
}

M4DZBlockWr::M4DZBlockWr(uint16_t id, uint32_t initialCapacity)
    : m4BlockImpl(0), capacity(initialCapacity) {
    SetId(id);
    if (capacity != 0) buffer.reset(new uint8_t[capacity]());
}

const void* M4DZBlockWr::GetVariablePiece(uint32_t index, uint64_t& size) {
    if (index != 0) return nullptr;
    size = filled;
    return buffer.get();
}

bool M4DZBlockWr::Append(uint32_t count, const void* bytes) {
    if (count > GetFree() || buffer == nullptr) return false;
    std::memcpy(buffer.get() + filled, bytes, count);
    filled += count;
    return true;
}

}  // namespace trovex
