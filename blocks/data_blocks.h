// Data blocks: the plain DT, SD and RD blocks (raw bytes behind a header) and
// the compressed DZ block as the loader reads it. The record stream builds
// the DZ blocks it writes in a buffer of its own.
#pragma once

#include <memory>

#include "blocks/m4_block.h"

namespace trovex {

// The bytes a data block gathers: a buffer of a fixed capacity, filled from
// the front.
class m4ByteBuffer {
public:
    explicit m4ByteBuffer(uint64_t bytes = 0);

    uint64_t GetFilled() const { return filled; }
    uint64_t GetCapacity() const { return capacity; }
    uint32_t GetFree() const { return static_cast<uint32_t>(capacity - filled); }
    void SetFilled(uint64_t bytes) { filled = bytes; }
    // Adds `count` bytes behind those filled; false, taking nothing, when
    // they do not fit.
    bool Append(uint32_t count, const void* bytes);
    // A new buffer of `bytes`, all filled (their content is the caller's to
    // read in); false when out of memory.
    bool Refill(uint64_t bytes);
    uint8_t* Data() { return buffer.get(); }
    const uint8_t* Data() const { return buffer.get(); }

private:
    uint64_t capacity = 0;
    uint64_t filled = 0;
    std::unique_ptr<uint8_t[]> buffer;
};

class M4DataBlock : public m4Block {
public:
    M4DataBlock(uint16_t id, uint32_t capacity);

    uint64_t GetVariableSize() const override { return bytes.GetFilled(); }
    const void* GetVariablePiece(uint32_t index, uint64_t& size) override;
    bool LoadData(uint64_t at, uint64_t size) override;

    uint64_t GetFilled() const { return bytes.GetFilled(); }
    uint32_t GetFree() const { return bytes.GetFree(); }
    bool Append(uint32_t count, const void* from) { return bytes.Append(count, from); }
    const uint8_t* Bytes() const { return bytes.Data(); }

private:
    m4ByteBuffer bytes;
};

class M4DTBlock : public M4DataBlock {
public:
    explicit M4DTBlock(uint32_t initialCapacity = 0) : M4DataBlock(kIdDT, initialCapacity) {}
};
class M4SDBlock : public M4DataBlock {
public:
    explicit M4SDBlock(uint32_t initialCapacity = 0) : M4DataBlock(kIdSD, initialCapacity) {}
};
class M4RDBlock : public M4DataBlock {
public:
    explicit M4RDBlock(uint32_t initialCapacity = 0) : M4DataBlock(kIdRD, initialCapacity) {}
};

// dz_zip_type values.
constexpr uint8_t kZipDeflate = 0;
constexpr uint8_t kZipTransposeDeflate = 1;

// A DZ block as the loader reads it: the record, then the compressed bytes.
class M4DZBlock : public m4BlockImpl<m4DZRecord, uint8_t, kIdDZ> {
public:
    M4DZBlock() : m4BlockImpl(0) {}
};

}  // namespace trovex
