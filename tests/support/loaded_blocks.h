// The block kinds the writer never makes but the loader represents: the
// plain data blocks (DT, SD, RD), a DZ block as read, source information
// (SI), and the auxiliary kinds AT, EV, CH, CA and SR. Tests write them too,
// to see every kind go through the block framework.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/m4_block.h"

namespace trovex {

// DT, SD and RD: raw bytes behind a header.
class M4DataBlock : public m4Block {
public:
    M4DataBlock(uint16_t id, uint32_t initialCapacity) : m4Block(0) {
        SetId(id);
        bytes.reserve(initialCapacity);
    }

    uint64_t GetVariableSize() const override { return bytes.size(); }
    const void* GetVariablePiece(uint32_t index, uint64_t& size) override {
        if (index != 0) return nullptr;
        size = bytes.size();
        return bytes.data();
    }

    void Append(uint32_t count, const void* from) {
        const auto* first = static_cast<const uint8_t*>(from);
        bytes.insert(bytes.end(), first, first + count);
    }
    std::vector<uint8_t>& Bytes() { return bytes; }
    const std::vector<uint8_t>& Bytes() const { return bytes; }

private:
    std::vector<uint8_t> bytes;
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

// A DZ block: the record, then the compressed bytes.
class M4DZBlock : public m4BlockImpl<m4DZRecord, uint8_t, kIdDZ> {
public:
    M4DZBlock() : m4BlockImpl(0) {}
};

class M4SIBlock : public m4BlockImpl<m4SIRecord, uint8_t, kIdSI> {
public:
    M4SIBlock() : m4BlockImpl(3) {}
};

class M4ATBlock : public m4BlockImpl<m4ATRecord, uint8_t, kIdAT> {
public:
    M4ATBlock() : m4BlockImpl(4) {}
    // The header counts the embedded data, but the block framework never writes it.
    uint64_t GetVariableSize() const override { return at_embedded_size; }
    const void* GetVariablePiece(uint32_t, uint64_t&) override { return nullptr; }
};

class M4EVBlock : public m4BlockImpl<m4EVRecord, uint8_t, kIdEV> {
public:
    explicit M4EVBlock(uint8_t eventType = 0) : m4BlockImpl(5) { ev_type = eventType; }
};

class M4CHBlock : public m4BlockImpl<m4CHRecord, uint8_t, kIdCH> {
public:
    M4CHBlock() : m4BlockImpl(4) {}
};

class M4CABlock : public m4BlockImpl<m4CARecord, uint64_t, kIdCA> {
public:
    M4CABlock() : m4BlockImpl(1) {}
};

class M4SRBlock : public m4BlockImpl<m4SRRecord, uint8_t, kIdSR> {
public:
    M4SRBlock() : m4BlockImpl(2) {}
};

}  // namespace trovex
