/*
 * Lays a block out as a 24-byte header, links, record and variable part, and sends it to its file
 * through m4BlockSink. Place reserves the room, and Write or WriteFixed then fills it; both fail
 * while the block has no file or position. The header's length and link count are computed afresh
 * for each image, so a rewrite carries the block's current contents.
 */
#include "blocks/m4_block.h"

namespace trovex {

m4Block::m4Block(uint32_t linkCount) : linkList(linkCount) {
    blockHeader.magic[0] = '#';
    blockHeader.magic[1] = '#';
}

uint64_t m4Block::GetBlockSize() const {
    return 24 + 8 * uint64_t{linkList.Size()} + GetRecordSize() + GetVariableSize();
}

uint64_t m4Block::Place(m4BlockSink* inFile, uint32_t flags) {
    // Null keeps the file set earlier.
    if (inFile != nullptr) ownerFile = inFile;
    if (ownerFile == nullptr) return 0;
    if (filePosition == 0) {
        // Room is reserved once, for the size the block has now; whatever makes it longer has to
        // be added before this.
        filePosition = ownerFile->Allocate(GetBlockSize());
    }
    if (flags == kPlaceAll) Write();
    return filePosition;
}

uint64_t m4Block::PlaceWhole(m4BlockSink* inFile) {
    const uint64_t at = Place(inFile, kPlaceReserveOnly);
    // After a failed write the position stays, so another call writes to the same room instead of
    // allocating again.
    return at != 0 && Write() ? at : 0;
}

std::vector<uint8_t> m4Block::FixedImage() {
    const uint32_t linkCount = linkList.Size();
    const uint32_t recordSize = GetRecordSize();
    blockHeader.length = GetBlockSize();
    blockHeader.link_count = linkCount;
    // Header, links and record are contiguous in the file.
    std::vector<uint8_t> image(24 + 8 * size_t{linkCount} + recordSize);
    std::memcpy(image.data(), &blockHeader, 24);
    if (linkCount != 0) std::memcpy(image.data() + 24, linkList.Data(), 8 * size_t{linkCount});
    if (recordSize != 0) std::memcpy(image.data() + 24 + 8 * size_t{linkCount}, GetRecord(), recordSize);
    return image;
}

bool m4Block::AppendVariablePart(std::vector<uint8_t>& image) {
    uint64_t remaining = GetVariableSize();
    for (uint32_t piece = 0; remaining != 0; ++piece) {
        uint64_t size = remaining;
        const auto* bytes = static_cast<const uint8_t*>(GetVariablePiece(piece, size));
        if (bytes == nullptr || size == 0) return true;
        // A piece may offer more than is left; the cut keeps the image at the length the header
        // states.
        if (size > remaining) size = remaining;
        if (image.size() + size > 0xFFFFFFFFu) return false;  // more than one transfer moves
        image.insert(image.end(), bytes, bytes + size);
        remaining -= size;
    }
    return true;
}

// Rewrites header, links and record in place and leaves the variable part in the file untouched,
// though the header's length still counts it. Returns the position just behind the record, or 0 on
// failure.
uint64_t m4Block::WriteFixed() {
    if (ownerFile == nullptr || filePosition == 0) return 0;
    const std::vector<uint8_t> image = FixedImage();
    const auto size = static_cast<uint32_t>(image.size());
    if (!ownerFile->Write(filePosition, size, image.data())) return 0;
    return filePosition + size;
}

bool m4Block::Write() {
    // The whole block in one transfer: a reader never finds its fixed part
    // without the variable part it counts.
    if (ownerFile == nullptr || filePosition == 0) return false;
    std::vector<uint8_t> image = FixedImage();
    if (!AppendVariablePart(image)) return false;
    return ownerFile->Write(filePosition, static_cast<uint32_t>(image.size()), image.data()) != 0;
}

bool m4Block::AttachChild(m4Block& child, uint32_t index) {
    if (HasLink(index)) return false;
    const uint64_t at = child.PlaceWhole(ownerFile);
    if (at == 0) return false;
    // Set only once the child is in the file, and only in memory: this block must be written
    // afterwards for the link to show there.
    SetLink(index, at);
    return true;
}

}  // namespace trovex
