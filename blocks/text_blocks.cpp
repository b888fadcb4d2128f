/*
 * Holds a text in memory and hands it to the block writer as one piece with its terminating zero,
 * so an empty text still gives one byte.
 */
#include "blocks/text_blocks.h"

namespace trovex {

namespace {
constexpr size_t kInitialTextCapacity = 256;
}

M4TXBlock::M4TXBlock(uint16_t id, std::string_view utf8) : m4Block(0) {
    SetId(id);
    text.reserve(kInitialTextCapacity);
    text.assign(utf8.data(), utf8.size());
}

const void* M4TXBlock::GetVariablePiece(uint32_t index, uint64_t& size) {
    if (index != 0) return nullptr;
    size = text.size() + 1;  // std::string keeps the terminator behind the text
    return text.c_str();
}

}  // namespace trovex
