// File history (FH), written by CreateFH, and the auxiliary kinds AT, EV, CH,
// CA and SR, which the writer never makes but the block loader represents.
#pragma once

#include "blocks/m4_block.h"

namespace trovex {

class M4FHBlock : public m4BlockImpl<m4FHRecord, uint8_t, kIdFH> {
public:
    static constexpr uint32_t kIndexNext = 0;
    static constexpr uint32_t kIndexComment = 1;

    M4FHBlock() : m4BlockImpl(2) {}

    // Places the MD block behind this one and links it, unless a comment is
    // already linked or the MD block could not be written.
    bool SetComment(m4Block& comment);
};

class M4ATBlock : public m4BlockImpl<m4ATRecord, uint8_t, kIdAT> {
public:
    M4ATBlock() : m4BlockImpl(4) {}
    // The header counts the embedded data, but the block layer never writes it.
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

inline bool M4FHBlock::SetComment(m4Block& comment) {
    if (HasLink(kIndexComment)) return false;
    const uint64_t at = comment.PlaceWhole(GetFile());
    if (at == 0) return false;
    SetLink(kIndexComment, at);
    return true;
}

}  // namespace trovex
