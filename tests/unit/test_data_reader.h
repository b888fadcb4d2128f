// Reading a data group's records back from the bytes of a file, for the tests
// of the compressed record path. The data are walked and decoded by
// trovex-inspect's reader, which reads the bytes with the record structs of
// blocks/ and none of the library's code, and every problem it finds is one
// here. On top of that, whatever breaks the layout the writer promises is
// listed as a problem:
//   - the header list: 40 bytes, one link, hl_flags 0, hl_zip_type as expected;
//   - every data list in the per-block offset form: link count 1 + N, length
//     40 + 16 N, dl_flags 0, dl_count N <= maxBlocks; every list but the last
//     is full; its whole room lies inside the file; it lies 104 bytes into a
//     page, behind a copy of the channel group block that fills the start of
//     the page, and (once settled) the data group's first channel group link
//     leads to the copy in the page of the last list;
//   - every DZ block: no links, length 48 + dz_data_length, "DT", zip type
//     and parameter as expected, not empty, not above the block size;
//   - the records resting uncompressed: one DT block, the last block of the
//     last list, its header in the last 24 bytes of that list's page, its
//     data whole records, no more than the block size;
//   - no two of these blocks (or rooms) overlap.
#pragma once

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "data.h"
#include "interface/writer_state.h"
#include "reader.h"
#include "test_support.h"

namespace trovex::test::data {

constexpr uint64_t kDataGroupLinkData = 2;
constexpr uint64_t kDataGroupLinkFirstCG = 1;
constexpr uint64_t kCycleCountOffset = 80;  // cg_cycle_count behind header and 6 links
constexpr uint64_t kDataBytesOffset = 96;   // cg_data_bytes

constexpr uint64_t kPage = 4096;
constexpr uint64_t kGroupCopy = 104;       // the channel group block in front of a unit's list
// With ordered writes (TROVEX_SYNC=call, <ms>) a unit's copy and list lie
// in the last sector of its page, and its list holds at most so many.
constexpr uint64_t kSectorCopyAt = kPage - 512;
constexpr uint32_t kBlocksPerSectorList = 21;
constexpr uint32_t kBlocksPerList = 245;   // as many as fit in the page between the copy and the DT header

inline uint64_t ListRoom(uint32_t maxBlocks) { return 40 + 16 * uint64_t{maxBlocks}; }
// The copy of the channel group in front of a data list (zeros in front of
// a head's list), at the start of the page or in its last sector.
inline uint64_t PageOf(uint64_t list) { return list - kGroupCopy; }

struct ListView {
    uint64_t position = 0;
    uint64_t next = 0;
    uint32_t count = 0;
    std::vector<uint64_t> blocks;
    std::vector<uint64_t> offsets;
};

struct BlockView {
    uint64_t position = 0;
    uint8_t zipType = 0;
    uint32_t zipParameter = 0;
    uint64_t orgLength = 0;
    uint64_t dataLength = 0;
    bool resting = false;  // a DT block: the records resting uncompressed
};

struct GroupData {
    uint64_t headerList = 0;  // 0: the group has no data
    uint8_t hlZipType = 0;
    std::vector<ListView> lists;
    std::vector<BlockView> blocks;
    std::vector<uint8_t> records;  // all blocks, inflated and transposed back
    std::vector<std::string> problems;

    bool Sound() const { return problems.empty(); }
    std::string Problems() const {
        std::ostringstream text;
        for (const auto& p : problems) text << p << "\n";
        return text.str();
    }
    std::vector<uint64_t> BlockSizes() const {
        std::vector<uint64_t> sizes;
        for (const auto& b : blocks) sizes.push_back(b.orgLength);
        return sizes;
    }
};

// Whether the library compresses on worker threads in this run
// (TROVEX_THREADS not 0). The layout is the same protocol's either way: full
// rooms stay listed as DT blocks until their DZ block is listed, and the
// lists a move leaves behind are folded into a head, chained before it is full.
inline bool WorkersOn() {
    const char* setting = std::getenv("TROVEX_THREADS");
    return setting == nullptr || (std::strcmp(setting, "0") != 0 && *setting != '\0');
}

// The block sizes of `bytes` of records: whole blocks of `blockSize` and the
// rest (a room is always filled before it becomes a block).
inline std::vector<uint64_t> WholeBlocks(uint64_t bytes, uint64_t blockSize) {
    std::vector<uint64_t> sizes(bytes / blockSize, blockSize);
    if (bytes % blockSize != 0) sizes.push_back(bytes % blockSize);
    return sizes;
}

struct Expect {
    uint32_t recordLength = 8;
    uint32_t maxBlocks = kBlocksPerList;
    uint64_t blockSize = 0;  // 0: not checked
    bool inflate = true;     // false: check the layout only
    // false: the channel group may still be shown from the page before (a
    // new list chained, the group's link not turned yet) or from its own
    // block (the first page written, the link not turned yet).
    bool settled = true;
    bool workers = true;  // rooms listed from other pages, lists chained before they are full
};

// Inflates a zlib stream with zlib's inflate; false unless it is exactly one
// complete stream giving exactly `expected` bytes.
inline bool Inflate(const uint8_t* in, uint64_t inLength, uint64_t expected, std::vector<uint8_t>& out) {
    out.assign(static_cast<size_t>(expected) + 1, 0);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(inLength);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&zs, Z_FINISH);
    const bool whole = result == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == expected;
    inflateEnd(&zs);
    out.resize(static_cast<size_t>(expected));
    return whole;
}

// Undoes the transposition of zip type 1: h = n / w whole records were
// stored column by column, the bytes behind them unchanged.
inline std::vector<uint8_t> Untranspose(const std::vector<uint8_t>& t, uint32_t w) {
    if (w == 0) return t;
    const size_t n = t.size();
    const size_t h = n / w;
    std::vector<uint8_t> out(t);
    for (size_t r = 0; r < h; ++r)
        for (size_t c = 0; c < w; ++c) out[r * w + c] = t[c * h + r];
    return out;
}

// The checks of one data group, in the order of the walk.
class GroupDataReader {
public:
    GroupDataReader(const std::vector<uint8_t>& file, const Expect& expected) : f(file), expect(expected) {
        reader.OpenView(f, "file");
        zipType = expect.recordLength > 1 ? 1 : 0;
    }

    GroupData Read(uint64_t dg) {
        if (IdAt(f, dg) != "##DG") {
            Problem("no data group", dg);
            return std::move(g);
        }
        g.headerList = At<uint64_t>(f, dg + 24 + 8 * kDataGroupLinkData);
        if (g.headerList == 0) return std::move(g);
        if (!HeaderList()) return std::move(g);
        Walk(dg);
        // The group is shown from the copy in the current page: the page of
        // the last list, or (after the close folded that list into the last
        // head) a unit's page all the same.
        const uint64_t shown = At<uint64_t>(f, dg + 24 + 8 * kDataGroupLinkFirstCG);
        if (expect.settled && !g.lists.empty() && shown != PageOf(g.lists.back().position) &&
            ((shown % kPage != 0 && shown % kPage != kSectorCopyAt) || IdAt(f, shown) != "##CG"))
            Problem("the channel group shown is not the copy in a unit's page", dg);
        Overlaps();
        for (const std::string& problem : reader.Problems().Messages()) Problem(problem);
        return std::move(g);
    }

private:
    struct Span {
        uint64_t from, to;
    };

    void Problem(const std::string& what, uint64_t at) { Problem(what + " at " + std::to_string(at)); }
    void Problem(const std::string& what) {
        if (g.problems.size() < 20) g.problems.push_back(what);
    }

    bool HeaderList() {
        const uint64_t hl = g.headerList;
        if (hl % 8 != 0 || hl + 40 > f.size() || IdAt(f, hl) != "##HL") {
            Problem("no header list", hl);
            return false;
        }
        if (At<uint32_t>(f, hl + 4) != 0 || At<uint64_t>(f, hl + 8) != 40 || At<uint64_t>(f, hl + 16) != 1)
            Problem("header list header", hl);
        if (At<uint16_t>(f, hl + 32) != 0) Problem("hl_flags not 0", hl);
        g.hlZipType = At<uint8_t>(f, hl + 34);
        if (g.hlZipType != zipType) Problem("hl_zip_type " + std::to_string(g.hlZipType), hl);
        for (int i = 35; i < 40; ++i)
            if (f[hl + i] != 0) Problem("hl_reserved", hl);
        if (At<uint64_t>(f, hl + 24) == 0) Problem("header list without data list", hl);
        spans.push_back({hl, hl + 40});
        return true;
    }

    void Walk(uint64_t dg) {
        inspect::DataWalker walker(reader, "DG at " + std::to_string(dg), g.headerList, expect.recordLength);
        walker.WatchLists([&](const inspect::Block& list) { List(list); });
        inspect::BlockDecoder decoder(reader, ~uint64_t{0});
        inspect::DataBlockRef ref;
        while (walker.Next(ref)) {
            DataBlock(ref);
            if (!expect.inflate) continue;
            const size_t before = g.records.size();
            const auto keep = [&](const uint8_t* bytes, size_t count) {
                g.records.insert(g.records.end(), bytes, bytes + count);
            };
            if (!decoder.Decode(ref, keep)) g.records.resize(before);
        }
    }

    void List(const inspect::Block& block) {
        const uint64_t dl = block.info.position;
        const bool inSector = dl % kPage == kSectorCopyAt + kGroupCopy;
        const uint64_t room = inSector ? ListRoom(kBlocksPerSectorList) : ListRoom(expect.maxBlocks);
        if (dl + room > f.size()) Problem("data list room beyond the end of the file", dl);
        // A unit's page starts with a copy of the group, a head's with zeros.
        const bool copy = IdAt(f, PageOf(dl)) == "##CG" && At<uint64_t>(f, PageOf(dl) + 8) == kGroupCopy;
        const bool head = !inSector && std::all_of(f.begin() + static_cast<std::ptrdiff_t>(PageOf(dl)),
                                                   f.begin() + static_cast<std::ptrdiff_t>(dl),
                                                   [](uint8_t b) { return b == 0; });
        if ((dl % kPage != kGroupCopy && !inSector) || !(copy || head))
            Problem("data list not behind a channel group copy or zeros at the start of its page", dl);
        else
            spans.push_back({PageOf(dl), dl});
        const uint64_t n = block.links.size() - 1;
        if (n > expect.maxBlocks) Problem("data list link count " + std::to_string(block.links.size()), dl);
        const m4DLRecord record = block.Fields<m4DLRecord>();
        ListView list;
        list.position = dl;
        list.next = block.Link(layout::dl::dl_dl_next);
        list.count = record.dl_count;
        if (At<uint32_t>(f, dl + 4) != 0) Problem("data list reserved", dl);
        if (block.info.length != 40 + 16 * n) Problem("data list length", dl);
        if (record.dl_flags != 0) Problem("dl_flags not 0", dl);
        if (record.dl_reserved[0] != 0 || record.dl_reserved[1] != 0 || record.dl_reserved[2] != 0)
            Problem("dl_reserved", dl);
        if (list.next != 0 && n != expect.maxBlocks && !expect.workers) Problem("list chained before it is full", dl);
        for (uint64_t i = 0; i < n; ++i) {
            list.blocks.push_back(block.Link(1 + i));
            list.offsets.push_back(block.Element<uint64_t>(i, sizeof(m4DLRecord)));
        }
        spans.push_back({dl, dl + room});
        g.lists.push_back(std::move(list));
        blocksSeenInList = 0;
    }

    void DataBlock(const inspect::DataBlockRef& ref) {
        ++blocksSeenInList;
        const uint64_t dz = ref.block.position;
        if (ref.block.id == kIdDT) {
            RestingBlock(ref);
            return;
        }
        if (ref.block.id != kIdDZ) {
            Problem("no DZ block", dz);
            return;
        }
        BlockView b;
        b.position = dz;
        b.zipType = ref.zipType;
        b.zipParameter = ref.zipParameter;
        b.orgLength = ref.originalLength;
        b.dataLength = ref.compressedLength;
        if (At<uint32_t>(f, dz + 4) != 0 || ref.block.linkCount != 0) Problem("DZ header", dz);
        if (ref.block.length != 48 + b.dataLength) Problem("DZ length", dz);
        if (f[dz + 24] != 'D' || f[dz + 25] != 'T') Problem("dz_org_block_type", dz);
        if (f[dz + 27] != 0) Problem("dz_reserved", dz);
        if (b.zipType != zipType) Problem("dz_zip_type " + std::to_string(b.zipType), dz);
        if (b.zipParameter != (zipType == 1 ? expect.recordLength : 0))
            Problem("dz_zip_parameter " + std::to_string(b.zipParameter), dz);
        if (b.orgLength == 0) Problem("empty DZ block", dz);
        if (expect.blockSize != 0 && b.orgLength > expect.blockSize) Problem("DZ block above the block size", dz);
        spans.push_back({dz, dz + ref.block.length});
        g.blocks.push_back(b);
    }

    // The DT block of the records resting in the room behind the list's page.
    void RestingBlock(const inspect::DataBlockRef& ref) {
        const uint64_t dt = ref.block.position;
        const bool inList = !g.lists.empty();
        // With workers a room waiting for its DZ block may be listed from
        // another page, anywhere in the lists; its header still ends a page.
        const bool ownPage = inList && dt == PageOf(g.lists.back().position) + kPage - 24;
        if (!ownPage && !(expect.workers && dt % kPage == kPage - 24))
            Problem("DT block not at the end of its list's page", dt);
        const bool last = inList && g.lists.back().next == 0 && blocksSeenInList == g.lists.back().blocks.size();
        if (!last && !expect.workers) Problem("DT block not the last block", dt);
        if (At<uint32_t>(f, dt + 4) != 0 || ref.block.linkCount != 0) Problem("DT header", dt);
        BlockView b;
        b.position = dt;
        b.resting = true;
        b.orgLength = ref.block.length - 24;
        if (b.orgLength == 0) Problem("empty DT block listed", dt);
        if (expect.recordLength > 1 && b.orgLength % expect.recordLength != 0 &&
            expect.recordLength <= expect.blockSize)
            Problem("DT block declares part of a record", dt);
        if (expect.blockSize != 0 && b.orgLength > expect.blockSize) Problem("DT block above the block size", dt);
        spans.push_back({dt, dt + ref.block.length});
        g.blocks.push_back(b);
    }

    void Overlaps() {
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
        for (size_t i = 1; i < spans.size(); ++i)
            if (spans[i].from < spans[i - 1].to) Problem("blocks overlap", spans[i].from);
    }

    const std::vector<uint8_t>& f;
    const Expect expect;
    uint8_t zipType = 0;
    inspect::Reader reader;
    GroupData g;
    std::vector<Span> spans;
    size_t blocksSeenInList = 0;
};

// The data of the data group at `dg`, checked as described above.
inline GroupData ReadGroupData(const std::vector<uint8_t>& f, uint64_t dg, const Expect& expect) {
    return GroupDataReader(f, expect).Read(dg);
}

// Data groups of the file in chain order, from the header block's first link.
inline std::vector<uint64_t> DataGroups(const std::vector<uint8_t>& f) {
    std::vector<uint64_t> groups;
    for (uint64_t dg = At<uint64_t>(f, 64 + 24); dg != 0 && groups.size() < 10000; dg = At<uint64_t>(f, dg + 24))
        groups.push_back(dg);
    return groups;
}

inline uint64_t FirstChannelGroup(const std::vector<uint8_t>& f, uint64_t dg) {
    return At<uint64_t>(f, dg + 24 + 8 * kDataGroupLinkFirstCG);
}

inline uint64_t CycleCount(const std::vector<uint8_t>& f, uint64_t cg) { return At<uint64_t>(f, cg + kCycleCountOffset); }

// The bytes of a run of records: record i holds bytes that depend on i and on
// the position in the record, so a misplaced byte shows.
inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed = 1) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>((x >> 16) ^ i);
    }
    return out;
}

inline uint64_t Align8(uint64_t at) { return (at + 7) & ~uint64_t{7}; }

// Where the writer puts a block of `size` bytes that follows a block ending
// at `end`, with the page of the current list at `page`: right behind it,
// in the gap in front of the page while it fits there, else behind the page.
inline uint64_t NextBlockAt(uint64_t end, uint64_t size, uint64_t page) {
    const uint64_t at = Align8(end);
    return at < page && at + size > page ? page + kPage : at;
}

// Index of the first byte where the two differ (the shorter length when one
// is a prefix of the other), or -1 when they are equal.
inline int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

// Walks the file from the header block to its end as the writer lays it
// out: blocks one behind the other, each at the next multiple of 8, a data
// list taking its whole room, zeros in front of the page of a data list, the
// DT header at the end of a list's page followed by the room, whatever it
// holds, then the next block. Lists what does not fit; `blocks` gets the
// position of every block met.
inline std::vector<std::string> ScanLayout(const std::vector<uint8_t>& f, uint32_t maxBlocks,
                                           std::vector<uint64_t>* blocks = nullptr) {
    std::vector<std::string> problems;
    uint64_t at = 64;
    while (at + 8 <= f.size() && problems.size() < 10) {
        if (f[at] == '#' && f[at + 1] == '#') {
            if (blocks != nullptr) blocks->push_back(at);
            uint64_t length = At<uint64_t>(f, at + 8);
            if (IdAt(f, at) == "##DL") {
                const bool inSector = at % kPage == kSectorCopyAt + kGroupCopy;
                length = std::max(length, ListRoom(inSector ? kBlocksPerSectorList : maxBlocks));
            }
            if (IdAt(f, at) == "##DT" && at % kPage == kPage - 24) {
                // The room holds records no longer listed, and may hold the
                // block the close wrote behind them, which may reach past it:
                // the walk goes on at the next block.
                at += 24;
                while (at + 8 <= f.size() && !(f[at] == '#' && f[at + 1] == '#' && At<uint64_t>(f, at + 8) >= 24))
                    at += 8;
                if (at + 8 > f.size() || at >= f.size()) break;
                continue;
            }
            if (length < 24 || at + length > f.size()) {
                problems.push_back("block length out of the file at " + std::to_string(at));
                break;
            }
            at = Align8(at + length);
        } else if (At<uint64_t>(f, at) == 0) {
            at += 8;  // padding behind a block, the gap in front of a page
        } else {
            problems.push_back("no block at the 8-aligned position " + std::to_string(at));
            break;
        }
    }
    return problems;
}

// A fresh file per test with one channel group of `recordLength` bytes,
// written through the C interface; the writer state is reset afterwards.
class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetWriter();
        path = dir.Path("data.mf4");
    }
    void TearDown() override { ResetWriter(); }

public:
    void Start(int32_t recordLength) {
        ASSERT_TRUE(CreateFile(path));
        ASSERT_EQ(CreateCG(u"records", u"", recordLength), 1);
        ASSERT_EQ(SaveMDF4(), 1);
    }
    std::vector<uint8_t> Bytes() const { return ReadAll(path); }
    uint64_t Group(size_t index = 0) const {
        const auto groups = DataGroups(Bytes());
        return index < groups.size() ? groups[index] : 0;
    }
    GroupData Data(const Expect& expect, size_t index = 0) const {
        const auto bytes = Bytes();
        const auto groups = DataGroups(bytes);
        if (index >= groups.size()) {
            GroupData none;
            none.problems.push_back("no data group " + std::to_string(index));
            return none;
        }
        return ReadGroupData(bytes, groups[index], expect);
    }
    uint64_t Count(size_t index = 0) const {
        const auto bytes = Bytes();
        const auto groups = DataGroups(bytes);
        return index < groups.size() ? CycleCount(bytes, FirstChannelGroup(bytes, groups[index])) : ~uint64_t{0};
    }

    TempDir dir;
    std::string path;
};

}  // namespace trovex::test::data
