// File history (FH), written by CreateFH.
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

inline bool M4FHBlock::SetComment(m4Block& comment) {
    if (HasLink(kIndexComment)) return false;
    const uint64_t at = comment.PlaceWhole(GetFile());
    if (at == 0) return false;
    SetLink(kIndexComment, at);
    return true;
}

}  // namespace trovex
