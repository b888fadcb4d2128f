// The block framework: every block of an MDF 4 file behind the identification
// block is a 24-byte header, a list of links, a fixed record and a variable
// part. m4Block is the in-memory block object, m4BlockImpl turns a record
// structure, an element type and a block id into a block class.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "blocks/block_ids.h"
#include "blocks/block_sink.h"
#include "blocks/records.h"

namespace trovex {

// Zero-filling growable array with a 32-bit element count, for link lists and
// variable parts.
template <typename T>
class m4Array {
public:
    m4Array() = default;
    explicit m4Array(uint32_t count) : items(count) {}

    uint32_t Size() const { return static_cast<uint32_t>(items.size()); }
    T* Data() { return items.empty() ? nullptr : items.data(); }
    const T* Data() const { return items.empty() ? nullptr : items.data(); }

    // Adds n zero elements and returns the first new one (null for n = 0).
    T* Grow(uint32_t n) {
        if (n == 0) return nullptr;
        const size_t old = items.size();
        if (old + n > std::numeric_limits<uint32_t>::max())
            throw std::length_error("m4Array: more than 2^32 - 1 elements");
        items.resize(old + n);
        return items.data() + old;
    }

    // Element i, growing the array when i is beyond its end.
    T& At(uint32_t i) {
        if (i >= items.size()) Grow(i - Size() + 1);
        return items[i];
    }
    const T& operator[](uint32_t i) const { return items[i]; }

    // Replaces the elements by ceil(bytes / sizeof(T)) zero elements.
    T* ResetBytes(uint64_t bytes) {
        const uint64_t count = (bytes + sizeof(T) - 1) / sizeof(T);
        if (count > std::numeric_limits<uint32_t>::max())
            throw std::length_error("m4Array: more than 2^32 - 1 elements");
        items.assign(static_cast<size_t>(count), T{});
        return Data();
    }

    // Drops the elements from `count` on.
    void Truncate(uint32_t count) {
        if (count < items.size()) items.erase(items.begin() + count, items.end());
    }

private:
    std::vector<T> items;
};

// What Place does besides reserving room.
enum PlaceFlags : uint32_t {
    kPlaceReserveOnly = 0,
    kPlaceAll = 3,  // and writes the block whole
};

class m4Block {
public:
    explicit m4Block(uint32_t linkCount);
    virtual ~m4Block() = default;
    m4Block(const m4Block&) = delete;
    m4Block& operator=(const m4Block&) = delete;

    virtual uint32_t GetRecordSize() const { return 0; }
    virtual const void* GetRecord() const { return nullptr; }
    virtual uint64_t GetVariableSize() const = 0;
    // Piece `index` of the variable part. On entry size holds the bytes still
    // to be written, on return the size of the piece; null ends the part.
    virtual const void* GetVariablePiece(uint32_t index, uint64_t& size) = 0;

    uint64_t GetPosition() const { return filePosition; }
    m4BlockSink* GetFile() const { return ownerFile; }
    uint32_t GetLinkCount() const { return linkList.Size(); }
    // Size of the block as it would be written now (header's length field).
    uint64_t GetBlockSize() const;
    const m4BlockHeader& GetHeader() const { return blockHeader; }

    uint64_t GetLink(uint32_t index) const { return index < linkList.Size() ? linkList[index] : 0; }
    bool HasLink(uint32_t index) const { return GetLink(index) != 0; }
    void SetLink(uint32_t index, uint64_t target) { linkList.At(index) = target; }
    const uint64_t* GetLinkData() const { return linkList.Data(); }
    // File position of link `index`.
    uint64_t LinkPosition(uint32_t index) const { return filePosition + 24 + 8 * uint64_t{index}; }

    // Gives an unplaced block the next 8-aligned room at the end of the file
    // and writes what `flags` selects; returns the position, 0 without file.
    uint64_t Place(m4BlockSink* inFile, uint32_t flags);
    // Places the block and writes it whole; its position only when every
    // byte reached the file, else 0. Links are set from this result, so that
    // a failed write never leaves a link to a block that is not there.
    uint64_t PlaceWhole(m4BlockSink* inFile);
    // Writes header, links and record; returns the position behind the
    // record, or 0 on failure.
    uint64_t WriteFixed();
    // Writes the block whole where it stands, in one transfer.
    bool Write();

    // Places `child` and sets link `index` to it, if that link is still empty.
    bool AttachChild(m4Block& child, uint32_t index);

    // A block the chain operations could not link (blocks/chain.h): nothing
    // in the file leads to it, so nothing appended below or after it is
    // reachable either.
    bool IsCutOff() const { return cutOff; }
    void MarkCutOff() { cutOff = true; }

protected:
    void SetId(uint16_t id) { blockHeader.id = id; }
    // Header, links and record as the file holds them; sets the header's
    // length and link count.
    std::vector<uint8_t> FixedImage();
    // Appends the variable part; false when the block would not fit into
    // one transfer.
    bool AppendVariablePart(std::vector<uint8_t>& image);
    // Restarts the block at another position (the reused writer blocks).
    void MoveTo(uint64_t newPosition) { filePosition = newPosition; }
    void SetFile(m4BlockSink* newFile) { ownerFile = newFile; }
    m4Array<uint64_t>& Links() { return linkList; }

private:
    // The library only writes blocks; the loader of the test-support library
    // (tests/support/block_loader.h) fills one from a file.
    friend struct m4BlockLoader;

    m4BlockSink* ownerFile = nullptr;
    uint64_t filePosition = 0;
    m4BlockHeader blockHeader{};
    m4Array<uint64_t> linkList;
    bool cutOff = false;
};

// A block class from a record structure, the element type of the variable
// part and a block id. The record is the second base, so its bytes lie in the
// object in file order.
template <typename Record, typename Elem, uint16_t Id>
class m4BlockImpl : public m4Block, public Record {
    static_assert(std::is_trivially_copyable_v<Record>);

public:
    explicit m4BlockImpl(uint32_t linkCount, uint32_t elementCount = 0)
        : m4Block(linkCount), Record{}, elements(elementCount) {
        SetId(Id);
    }

    uint32_t GetRecordSize() const override { return sizeof(Record); }
    const void* GetRecord() const override { return static_cast<const Record*>(this); }
    uint64_t GetVariableSize() const override {
        return uint64_t{elements.Size()} * sizeof(Elem);
    }
    const void* GetVariablePiece(uint32_t index, uint64_t& size) override {
        if (index != 0 || size == 0) return nullptr;
        return elements.Data();
    }

    m4Array<Elem>& Elements() { return elements; }
    const m4Array<Elem>& Elements() const { return elements; }

protected:
    m4Array<Elem> elements;
};

}  // namespace trovex
