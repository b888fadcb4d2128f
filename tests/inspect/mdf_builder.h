// Builds MDF 4 files byte by byte, as other writers lay them out: data
// blocks straight behind dg_data, uncompressed DT blocks, lists of equal
// length, record ids, bit fields. Independent of the library's writer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "inspect_test_support.h"

namespace trovex::inspect::test {

// Assembles an MDF file in memory and saves it in one go. Add appends a block with zero links and
// returns its offset; SetLink fills the links in later, so a parent can be written before its
// children. The free functions below build on these two: AddDataGroup and AddChannelGroup chain
// the groups and channels, while AddDZ, AddDT and AddDL append data blocks and lists that the
// caller still has to link. Fields packs the records of the blocks, and ChannelDef describes a
// channel before it is written.
class MdfBuilder {
public:
    explicit MdfBuilder(uint16_t version = 410) : file(64, 0) {
        std::memcpy(file.data(), "MDF     ", 8);
        char text[32];
        // Exactly 8 characters for a version such as 410, which becomes "4.10" and four spaces;
        // the copy below takes 8 bytes without the terminator.
        std::snprintf(text, sizeof text, "%d.%02d    ", version / 100, version % 100);
        std::memcpy(file.data() + 8, text, 8);
        std::memcpy(file.data() + 16, "builder ", 8);
        std::memcpy(file.data() + 28, &version, 2);
        // The identification block fills 64 bytes, already a multiple of 8, so the header block
        // lands at 64, where Locate looks for it.
        header = Add("HD", 6, Bytes(32, 0));
    }

    // Appends a block at the next multiple of 8; its links are 0.
    uint64_t Add(const char* id, uint64_t links, const Bytes& data) {
        while (file.size() % 8 != 0) file.push_back(0);
        // Blocks are only ever appended, so this offset stays valid, whereas a pointer into the
        // vector may not survive the next Add.
        const uint64_t at = file.size();
        file.resize(at + 24 + 8 * links, 0);
        file[at] = '#';
        file[at + 1] = '#';
        file[at + 2] = static_cast<uint8_t>(id[0]);
        file[at + 3] = static_cast<uint8_t>(id[1]);
        // Counts the 24-byte head, the links and the data, but not the padding in front of the
        // next block. A block with no links and 13 data bytes has length 37, and a block added at
        // offset 64 + 40 follows one at 64.
        const uint64_t length = 24 + 8 * links + data.size();
        std::memcpy(file.data() + at + 8, &length, 8);
        std::memcpy(file.data() + at + 16, &links, 8);
        file.insert(file.end(), data.begin(), data.end());
        return at;
    }
    // The index is not checked against the link count of the block: one that is too high
    // overwrites the record behind the links.
    void SetLink(uint64_t block, uint32_t index, uint64_t target) {
        std::memcpy(file.data() + block + 24 + 8 * uint64_t{index}, &target, 8);
    }
    uint64_t Text(const std::string& text, const char* id = "TX") {
        Bytes data(text.begin(), text.end());
        // The terminator counts towards the block length, so "Time" gives 24 + 5 = 29 bytes.
        data.push_back(0);
        return Add(id, 0, data);
    }
    uint64_t Header() const { return header; }
    // Gives direct access for patching. Pointers and iterators taken from it can become invalid
    // when another block is added.
    Bytes& Data() { return file; }
    void Save(const std::string& path) const { WriteAll(path, file); }

private:
    Bytes file;
    uint64_t header;
};

// Little-endian fields appended to a record.
class Fields {
public:
    // The type of the argument decides how many bytes are written, which is why callers spell out
    // types such as uint16_t{0}; a bare 0 would add four bytes.
    template <typename T>
    Fields& Add(T value) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &value, sizeof(T));
        return *this;
    }
    Fields& Raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    Fields& Zeros(size_t n) {
        bytes.resize(bytes.size() + n, 0);
        return *this;
    }
    // Lets a chain of calls be passed straight to MdfBuilder::Add. The reference points into the
    // Fields object, so it must not outlive a temporary one.
    operator const Bytes&() const { return bytes; }
    const Bytes& Get() const { return bytes; }

private:
    Bytes bytes;
};

struct ChannelDef {
    std::string name;
    uint8_t type = 0, sync = 0, dataType = 0, bitOffset = 0;
    uint32_t byteOffset = 0, bitCount = 0;
    // A linear conversion when factor or offset differ from 1 and 0; a
    // `ccType` other than 1 writes a conversion of that kind with `values`.
    double factor = 1, offset = 0;
    uint8_t ccType = 1;
    // Ignored while ccType is 1; the factor and offset are written then.
    std::vector<double> values;
    std::string unit;

    // Starting point for a channel with bits in the record; the other setters return the object
    // itself, so they can be chained onto it.
    static ChannelDef Value(std::string name, uint8_t dataType, uint32_t byteOffset, uint32_t bitCount) {
        ChannelDef c;
        c.name = std::move(name);
        c.dataType = dataType;
        c.byteOffset = byteOffset;
        c.bitCount = bitCount;
        return c;
    }
    ChannelDef& Master() {
        type = 2;
        sync = 1;
        return *this;
    }
    ChannelDef& VirtualMaster() {
        type = 3;
        sync = 1;
        // A virtual master occupies no bits in the record.
        bitCount = 0;
        return *this;
    }
    ChannelDef& AtBit(uint8_t bit) {
        bitOffset = bit;
        return *this;
    }
    // Linear(1, 0) equals the defaults, so AddChannelGroup writes no conversion block for it.
    ChannelDef& Linear(double f, double o = 0) {
        factor = f;
        offset = o;
        return *this;
    }
    ChannelDef& Conversion(uint8_t kind, std::vector<double> parameters) {
        ccType = kind;
        values = std::move(parameters);
        return *this;
    }
    ChannelDef& Unit(std::string text) {
        unit = std::move(text);
        return *this;
    }
};

// The field order is the file layout and adds up to 72 bytes. The byte offset sits at position 4
// of the record and the bit count at position 8.
inline Bytes CnRecord(const ChannelDef& c) {
    return Fields().Add(c.type).Add(c.sync).Add(c.dataType).Add(c.bitOffset).Add(c.byteOffset).Add(c.bitCount)
        .Add(uint32_t{0}).Add(uint32_t{0}).Zeros(4).Zeros(48);
}

// A channel group with its channels below data group `dg`; returns the CG.
inline uint64_t AddChannelGroup(MdfBuilder& b, uint64_t dg, const std::string& name, uint64_t recordId,
                                uint64_t cycles, uint32_t dataBytes, const std::vector<ChannelDef>& channels,
                                uint64_t previousGroup = 0) {
    const uint64_t cg = b.Add("CG", 6,
                              Fields().Add(recordId).Add(cycles).Add(uint16_t{0}).Add(uint16_t{0}).Zeros(4)
                                  .Add(dataBytes).Add(uint32_t{0}));
    b.SetLink(cg, 2, b.Text(name));
    // A further group must be passed the one before it, which then links to it; without that, the
    // first-group link of the data group is overwritten and the earlier group drops out of the
    // chain.
    if (previousGroup != 0)
        b.SetLink(previousGroup, 0, cg);
    else
        b.SetLink(dg, 1, cg);
    uint64_t previous = 0;
    for (const ChannelDef& c : channels) {
        const uint64_t cn = b.Add("CN", 8, CnRecord(c));
        b.SetLink(cn, 2, b.Text(c.name));
        if (!c.unit.empty()) b.SetLink(cn, 6, b.Text(c.unit));
        const bool linear = c.factor != 1 || c.offset != 0;
        if (linear || c.ccType != 1) {
            // The file order is offset first, then factor, the reverse of the arguments of Linear:
            // Linear(0.1, -40) is stored as -40, 0.1.
            const std::vector<double> values = c.ccType == 1 ? std::vector<double>{c.offset, c.factor} : c.values;
            Fields cc;
            cc.Add(c.ccType).Add(uint8_t{0}).Add(uint16_t{0}).Add(uint16_t{0})
                .Add(static_cast<uint16_t>(values.size())).Add(0.0).Add(0.0);
            for (const double v : values) cc.Add(v);
            b.SetLink(cn, 4, b.Add("CC", 4, cc));
        }
        // The first channel hangs from link 1 of the group, each later one from link 0 of the
        // channel before it, so the chain keeps the order of the vector.
        b.SetLink(previous != 0 ? previous : cg, previous != 0 ? 0 : 1, cn);
        previous = cn;
    }
    return cg;
}

inline uint64_t AddDataGroup(MdfBuilder& b, uint8_t recordIdSize, uint64_t previous = 0) {
    const uint64_t dg = b.Add("DG", 4, Fields().Add(recordIdSize).Zeros(7));
    // Link 0 serves both cases: in the header it leads to the first data group, in a data group to
    // the next one.
    b.SetLink(previous != 0 ? previous : b.Header(), 0, dg);
    return dg;
}

inline Bytes Deflate(const Bytes& plain) {
    // An upper bound for the output; compress2 replaces it with the real size, to which the vector
    // is cut below.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(size);
    // A non-fatal check, because the fatal assertions of GoogleTest need a function that returns
    // void.
    EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

// Byte c of record r goes to c * rows + r; an incomplete last record stays.
inline Bytes Transpose(const Bytes& plain, size_t columns) {
    // Starting from a copy keeps the tail that fills no whole row. With 3 columns "abcdefg"
    // becomes "adbecfg": two rows are swapped around and the g stays. The column count must not be
    // 0.
    Bytes out = plain;
    const size_t rows = plain.size() / columns;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < columns; ++c) out[c * rows + r] = plain[r * columns + c];
    return out;
}

// For zip type 1 the parameter is both the column count of the transposition and the value stored
// in the block. The stored original length is that of the plain bytes, and the compressed bytes
// begin 48 bytes into the block.
inline uint64_t AddDZ(MdfBuilder& b, const Bytes& plain, uint8_t zipType, uint32_t parameter) {
    const Bytes packed = Deflate(zipType == 1 ? Transpose(plain, parameter) : plain);
    return b.Add("DZ", 0, Fields().Add('D').Add('T').Add(zipType).Add(uint8_t{0}).Add(parameter)
                              .Add(uint64_t{plain.size()}).Add(uint64_t{packed.size()}).Raw(packed));
}

inline uint64_t AddDT(MdfBuilder& b, const Bytes& plain) { return b.Add("DT", 0, plain); }

// A data list over `blocks`: equal length when `equal` is not 0, else offsets.
inline uint64_t AddDL(MdfBuilder& b, const std::vector<uint64_t>& blocks, uint64_t equal,
                      const std::vector<uint64_t>& offsets = {}) {
    Fields data;
    // The count comes from the blocks, not from the offsets, so a caller of the offset form has to
    // pass one offset per block for a consistent list.
    data.Add(uint8_t{equal != 0 ? uint8_t{1} : uint8_t{0}}).Zeros(3).Add(static_cast<uint32_t>(blocks.size()));
    if (equal != 0)
        data.Add(equal);
    else
        for (const uint64_t o : offsets) data.Add(o);
    // One link more than there are blocks: link 0, for the next list, stays 0 until the caller
    // sets it.
    const uint64_t dl = b.Add("DL", 1 + blocks.size(), data);
    for (size_t i = 0; i < blocks.size(); ++i) b.SetLink(dl, static_cast<uint32_t>(1 + i), blocks[i]);
    return dl;
}

// The end is clamped to the size, so the last slice may be shorter than `count`; `from` itself
// must not lie past the end.
inline Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + count)));
}

}  // namespace trovex::inspect::test
