/*
 * Holds a block's payload in one heap buffer, filled piecemeal by Append or whole by LoadData, and
 * offers it as the block's only variable piece, index 0.
 */
#include "blocks/data_blocks.h"

#include <cstring>
#include <new>

namespace trovex {

m4ByteBuffer::m4ByteBuffer(uint64_t bytes) : capacity(bytes) {
    if (capacity != 0) buffer.reset(new uint8_t[capacity]());
}

bool m4ByteBuffer::Append(uint32_t count, const void* bytes) {
    // With capacity 0 there is no memory, so even an empty append fails.
    if (count > GetFree() || buffer == nullptr) return false;
    std::memcpy(buffer.get() + filled, bytes, count);
    filled += count;
    return true;
}

bool m4ByteBuffer::Refill(uint64_t bytes) {
    // Out of memory means size 0 and false, not a throw; LoadData then reads nothing.
    buffer.reset(new (std::nothrow) uint8_t[bytes]());
    capacity = filled = buffer ? bytes : 0;
    return buffer != nullptr;
}

M4DataBlock::M4DataBlock(uint16_t id, uint32_t initialCapacity) : m4Block(0), bytes(initialCapacity) {
    SetId(id);
}

const void* M4DataBlock::GetVariablePiece(uint32_t index, uint64_t& size) {
    if (index != 0) return nullptr;
    size = bytes.GetFilled();
    return bytes.Data();
}

bool M4DataBlock::LoadData(uint64_t at, uint64_t size) {
    return bytes.Refill(size) && ReadFromFile(GetFile(), at, size, bytes.Data());
}

}  // namespace trovex
