#include "blocks/data_blocks.h"

#include <cstring>
#include <new>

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

bool M4DataBlock::Append(uint32_t count, const void* bytes) {
    if (count > GetFree() || buffer == nullptr) return false;
    std::memcpy(buffer.get() + filled, bytes, count);
    filled += count;
    return true;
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
