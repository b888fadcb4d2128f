// The block loader: turns a file position into a block object of its class,
// filled from the file. The library only writes blocks; tests, fuzz targets
// and benchmarks load them to see what it wrote, and damaged or hostile
// files must give null blocks, never a crash or an allocation beyond the
// file's size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "blocks/m4_block.h"
#include "blocks/text_blocks.h"
#include "file/direct_file.h"
#include "tests/support/loaded_blocks.h"
#include "tests/support/read_only_file.h"

namespace trovex {

// Positioned reads of any size through a block sink, which moves at most
// 2^32 - 1 bytes in one transfer.
bool ReadFromFile(m4BlockSink& file, uint64_t at, uint64_t size, void* into);

// Where the record and variable part of the block at `at` lie.
inline uint64_t DataPosition(uint64_t at, const m4BlockHeader& header) { return at + 24 + 8 * header.link_count; }
inline uint64_t DataSize(const m4BlockHeader& header) { return header.length - 24 - 8 * header.link_count; }

// What m4Block keeps of a block in the file: its file, position, header and
// links (with the link count of the file, not of the class).
struct m4BlockLoader {
    static bool LoadFrame(m4Block& block, m4BlockSink& file, uint64_t at, const m4BlockHeader& header);
};

// The record and variable part, `size` bytes at `at`: a short part fills the
// record's first bytes, the bytes behind the record become whole elements.
template <typename Record, typename Elem, uint16_t Id>
bool LoadData(m4BlockImpl<Record, Elem, Id>& block, m4BlockSink& file, uint64_t at, uint64_t size) {
    Record& record = block;
    const uint64_t n = size < sizeof(Record) ? size : sizeof(Record);
    if (n != 0 && !ReadFromFile(file, at, n, &record)) return false;
    const uint64_t rest = size - n;
    if (rest == 0) return true;
    void* into = block.Elements().ResetBytes(rest);
    return ReadFromFile(file, at + n, rest, into);
}
bool LoadData(M4DataBlock& block, m4BlockSink& file, uint64_t at, uint64_t size);

// Fills `block` from the file; `header` holds the 24 bytes already read at `at`.
template <typename Block>
bool LoadInto(Block& block, m4BlockSink& file, uint64_t at, const m4BlockHeader& header) {
    return m4BlockLoader::LoadFrame(block, file, at, header) &&
           LoadData(block, file, DataPosition(at, header), DataSize(header));
}

// Reads the block at `at` into an object of its class; null for position 0,
// an unreadable or damaged header (one whose links and data do not fit into
// the block, the block into `fileSize` bytes, or the counts into 32 bits),
// or an id the loader does not know. A TX or MD block keeps inner zero
// bytes; an HD block is not loaded.
std::unique_ptr<m4Block> LoadBlock(m4BlockSink& file, uint64_t fileSize, uint64_t at);
inline std::unique_ptr<m4Block> LoadBlock(mDirectFile& file, uint64_t at) {
    return LoadBlock(file, file.GetSize(), at);
}
inline std::unique_ptr<m4Block> LoadBlock(ReadOnlyFile& file, uint64_t at) {
    return LoadBlock(file, file.GetSize(), at);
}

// Loads the block behind link `index` of `block`; `expectedId` 0 accepts any.
template <typename File>
std::unique_ptr<m4Block> LoadLinkedBlock(File& file, const m4Block& block, uint32_t index, uint16_t expectedId) {
    std::unique_ptr<m4Block> loaded = LoadBlock(file, block.GetLink(index));
    if (loaded && expectedId != 0 && loaded->GetHeader().id != expectedId) return nullptr;
    return loaded;
}

// The text of a TX or MD block, without its terminator.
std::string TextOf(M4TXBlock& block);

}  // namespace trovex
