/*
 * Loads one block in steps: LoadBlock reads and checks the header, LoadKind picks the class from
 * its id, and the links and then the data are read into the new object. TX and MD blocks take
 * another path, since their constructors want the finished text: the data is read first and the
 * links after it. A failed check or read comes back as null, and the half-filled object goes with
 * its unique_ptr. LoadFrame and LoadData do no range checks of their own; they count on
 * IsSoundHeader having passed.
 */
#include "tests/support/block_loader.h"

#include <limits>
#include <new>
#include <string>

#include "blocks/data_lists.h"
#include "blocks/group_blocks.h"
#include "blocks/history_blocks.h"
#include "blocks/text_blocks.h"

namespace trovex {

bool ReadFromFile(m4BlockSink& file, uint64_t at, uint64_t size, void* into) {
    auto* bytes = static_cast<uint8_t*>(into);
    while (size != 0) {
        // A size of 2^32 + 5 goes out as 4294967295 bytes and then 6. Size 0 never enters the
        // loop, so it succeeds without using the file or `into`.
        const uint32_t chunk = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
        if (!file.Read(at, chunk, bytes)) return false;
        at += chunk;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

bool m4BlockLoader::LoadFrame(m4Block& block, m4BlockSink& file, uint64_t at, const m4BlockHeader& header) {
    block.ownerFile = &file;
    block.filePosition = at;
    block.blockHeader = header;
    // The array is replaced here too, so that links the object was constructed with do not outlive
    // a header that has none.
    if (header.link_count == 0) {
        block.linkList = m4Array<uint64_t>();
        return true;
    }
    // With link_count held to 32 bits by IsSoundHeader the product stays below 2^35 and cannot
    // wrap. Four links are 32 bytes, read from at + 24.
    const uint64_t linkBytes = 8 * header.link_count;
    void* into = block.linkList.ResetBytes(linkBytes);
    return ReadFromFile(file, at + 24, linkBytes, into);
}

bool LoadData(M4DataBlock& block, m4BlockSink& file, uint64_t at, uint64_t size) {
    try {
        // The vector gets its full size first, because the read writes straight into it. Running
        // out of memory becomes a failed load here instead of an exception.
        block.Bytes().assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return ReadFromFile(file, at, size, block.Bytes().data());
}

std::string TextOf(M4TXBlock& block) {
    uint64_t size = block.GetVariableSize();
    const auto* text = static_cast<const char*>(block.GetVariablePiece(0, size));
    // The size counts the terminator, hence the minus one. The length comes from the size and not
    // from a search for a zero, so inner zero bytes survive.
    return std::string(text, static_cast<size_t>(size) - 1);
}

namespace {

template <typename Block, typename... Made>
std::unique_ptr<m4Block> Loaded(m4BlockSink& file, uint64_t at, const m4BlockHeader& header, Made... made) {
    auto block = std::make_unique<Block>(made...);
    if (!LoadInto(*block, file, at, header)) return nullptr;
    return block;
}

// A text block's data is its text and a terminating zero; inner zero bytes stay.
template <typename Text>
std::unique_ptr<m4Block> LoadedText(m4BlockSink& file, uint64_t at, const m4BlockHeader& header) {
    // A block of length 30 without links has 30 - 24 = 6 data bytes, such as "Speed" and its zero.
    // An empty data section is accepted and gives an empty text, which must not reach pop_back.
    std::string text(static_cast<size_t>(DataSize(header)), '\0');
    if (!ReadFromFile(file, DataPosition(at, header), text.size(), text.data())) return nullptr;
    if (!text.empty()) text.pop_back();
    auto block = std::make_unique<Text>(text);
    // Comes after construction, so that the header and links of the file replace those the
    // constructor set.
    if (!m4BlockLoader::LoadFrame(*block, file, at, header)) return nullptr;
    return block;
}

std::unique_ptr<m4Block> LoadKind(m4BlockSink& file, uint64_t at, const m4BlockHeader& header) {
    switch (header.id) {
        case kIdTX: return LoadedText<M4TXBlock>(file, at, header);
        case kIdMD: return LoadedText<M4MDBlock>(file, at, header);
        case kIdFH: return Loaded<M4FHBlock>(file, at, header);
        case kIdCH: return Loaded<M4CHBlock>(file, at, header);
        case kIdAT: return Loaded<M4ATBlock>(file, at, header);
        // The extra arguments only satisfy the constructors. This event type is overwritten by the
        // record read afterwards, and the capacity 0 of DT, SD and RD does not matter because
        // LoadData sizes the vector.
        case kIdEV: return Loaded<M4EVBlock>(file, at, header, uint8_t{0});
        case kIdCA: return Loaded<M4CABlock>(file, at, header);
        case kIdSR: return Loaded<M4SRBlock>(file, at, header);
        case kIdDG: return Loaded<M4DGBlock>(file, at, header, uint8_t{0});
        case kIdCG: return Loaded<M4CGBlock>(file, at, header, uint64_t{0}, false);
        case kIdCN: return Loaded<M4CNBlock>(file, at, header);
        case kIdCC: return Loaded<M4CCBlock>(file, at, header);
        case kIdSI: return Loaded<M4SIBlock>(file, at, header);
        case kIdDT: return Loaded<M4DTBlock>(file, at, header, uint32_t{0});
        case kIdSD: return Loaded<M4SDBlock>(file, at, header, uint32_t{0});
        case kIdRD: return Loaded<M4RDBlock>(file, at, header, uint32_t{0});
        case kIdDZ: return Loaded<M4DZBlock>(file, at, header);
        case kIdDL: return Loaded<M4DLBlock>(file, at, header, uint32_t{0});
        case kIdHL: return Loaded<M4HLBlock>(file, at, header);
        default: return nullptr;
    }
}

// A header is taken only when its link list and data section fit inside the
// block, the block inside the file, and both inside the 32-bit counts: so
// nothing is allocated for more than the file holds.
bool IsSoundHeader(const m4BlockHeader& header, uint64_t at, uint64_t fileSize) {
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    // Must come before the multiplication: 2^61 links times 8 would wrap to 0 and pass as a block
    // without links.
    if (header.link_count > kMax32) return false;
    const uint64_t fixed = 24 + 8 * header.link_count;
    // Guards the unsigned subtraction in the next check, and the same one in DataSize later.
    if (header.length < fixed) return false;
    if (header.length - fixed > kMax32) return false;
    // Compares with the room left instead of adding at + length, which could wrap. In a file of
    // 1000 bytes, a block at 900 with length 120 is refused because only 100 bytes remain.
    if (at > fileSize || header.length > fileSize - at) return false;
    return true;
}

}  // namespace

std::unique_ptr<m4Block> LoadBlock(m4BlockSink& file, uint64_t fileSize, uint64_t at) {
    if (at == 0) return nullptr;
    m4BlockHeader header{};
    if (!file.Read(at, sizeof header, &header)) return nullptr;
    if (header.magic[0] != '#' || header.magic[1] != '#') return nullptr;
    if (!IsSoundHeader(header, at, fileSize)) return nullptr;
    return LoadKind(file, at, header);
}

}  // namespace trovex
