// TX and MD blocks: UTF-8 text with a terminating zero, no links, no record.
#pragma once

#include <string>
#include <string_view>

#include "blocks/m4_block.h"

namespace trovex {

class M4TXBlock : public m4Block {
public:
    M4TXBlock() : M4TXBlock(kIdTX, {}) {}
    explicit M4TXBlock(std::string_view utf8) : M4TXBlock(kIdTX, utf8) {}

    uint64_t GetVariableSize() const override { return text.size() + 1; }
    const void* GetVariablePiece(uint32_t index, uint64_t& size) override;

protected:
    M4TXBlock(uint16_t id, std::string_view utf8);

private:
    std::string text;
};

// Same layout as TX; the format expects XML metadata in it.
class M4MDBlock : public M4TXBlock {
public:
    M4MDBlock() : M4TXBlock(kIdMD, {}) {}
    explicit M4MDBlock(std::string_view utf8) : M4TXBlock(kIdMD, utf8) {}
};

}  // namespace trovex
