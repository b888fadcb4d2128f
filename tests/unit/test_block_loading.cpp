// Block loading: LoadBlock and LoadLinkedBlock of the test support, for
// every block kind of the loader, and their refusal of damaged headers.
#include "test_support.h"

#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>

#include "blocks/group_blocks.h"
#include "blocks/history_blocks.h"
#include "blocks/text_blocks.h"
#include "blocks/data_lists.h"
#include "file/mdf4_file.h"
#include "tests/support/block_loader.h"

namespace trovex::test {
namespace {

// What a block object would write: header as it holds it, links, record and
// the variable part.
std::vector<uint8_t> Image(m4Block& block) {
    // The header is copied as the object holds it. Its length and link count are zero until the
    // first write or a load, so an image matches the file only for a block that was written or
    // loaded.
    std::vector<uint8_t> out(24);
    const m4BlockHeader header = block.GetHeader();
    std::memcpy(out.data(), &header, 24);
    for (uint32_t i = 0; i < block.GetLinkCount(); ++i) {
        const uint64_t link = block.GetLink(i);
        const auto* p = reinterpret_cast<const uint8_t*>(&link);
        out.insert(out.end(), p, p + 8);
    }
    const auto* record = static_cast<const uint8_t*>(block.GetRecord());
    // Blocks such as TX have no record, and then there is nothing to add between the links and the
    // variable part.
    if (record != nullptr) out.insert(out.end(), record, record + block.GetRecordSize());
    uint64_t size = block.GetVariableSize();
    // One call from offset 0 has to give the whole variable part, since no second piece is asked
    // for. A part split over several pieces would make the image too short.
    const auto* piece = static_cast<const uint8_t*>(block.GetVariablePiece(0, size));
    if (piece != nullptr) out.insert(out.end(), piece, piece + size);
    return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t length) {
    // A range beyond the end gives an empty vector, so the comparison fails cleanly instead of
    // reading outside the bytes.
    if (at + length > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                bytes.begin() + static_cast<long>(at + length));
}

struct Kind {
    const char* id;
    // The class LoadBlock must create, which can differ from the one that make builds. A
    // type_index is held because a type_info cannot be copied into the vector.
    std::type_index loadedAs;
    std::function<std::unique_ptr<m4Block>()> make;  // a filled block to write
};

// One filled block for each kind that can be loaded on its own. Fields get values other than their
// defaults, in part at the far end of an array or in the upper half of a number, so that a field
// cut short or left out shows in the byte comparison.
std::vector<Kind> EveryKind() {
    std::vector<Kind> kinds;
    kinds.push_back({"##TX", typeid(M4TXBlock), [] { return std::make_unique<M4TXBlock>("hello"); }});
    kinds.push_back({"##MD", typeid(M4MDBlock), [] { return std::make_unique<M4MDBlock>("<x/>"); }});
    kinds.push_back({"##FH", typeid(M4FHBlock), [] {
                         auto b = std::make_unique<M4FHBlock>();
                         b->SetLink(1, 0x1234);
                         b->fh_time_ns = 1600000000000000000ull;
                         // Negative, so the sign has to survive the way through the file.
                         b->fh_tz_offset_min = -60;
                         b->fh_time_flags = 1;
                         return b;
                     }});
    kinds.push_back({"##CH", typeid(M4CHBlock), [] {
                         auto b = std::make_unique<M4CHBlock>();
                         b->SetLink(2, 0x2000);
                         b->ch_element_count = 3;
                         b->ch_type = 1;
                         return b;
                     }});
    kinds.push_back({"##AT", typeid(M4ATBlock), [] {
                         auto b = std::make_unique<M4ATBlock>();
                         b->SetLink(1, 0x3000);
                         b->at_flags = 2;
                         // The last of the 16 checksum bytes: a copy that stops early would lose
                         // it.
                         b->at_md5_checksum[15] = 0x5A;
                         b->at_original_size = 77;
                         return b;
                     }});
    kinds.push_back({"##EV", typeid(M4EVBlock), [] {
                         auto b = std::make_unique<M4EVBlock>(2);
                         b->SetLink(3, 0x4000);
                         b->ev_cause = 1;
                         b->ev_sync_factor = 0.5;
                         return b;
                     }});
    kinds.push_back({"##CA", typeid(M4CABlock), [] {
                         auto b = std::make_unique<M4CABlock>();
                         b->ca_ndim = 2;
                         b->ca_byte_offset_base = -4;
                         // Grow comes first and makes two zeroed elements, which At then fills.
                         // They form the variable part behind the record.
                         b->Elements().Grow(2);
                         b->Elements().At(0) = 3;
                         b->Elements().At(1) = 5;
                         return b;
                     }});
    kinds.push_back({"##SR", typeid(M4SRBlock), [] {
                         auto b = std::make_unique<M4SRBlock>();
                         b->sr_cycle_count = 10;
                         b->sr_interval = 0.01;
                         return b;
                     }});
    kinds.push_back({"##DG", typeid(M4DGBlock), [] {
                         auto b = std::make_unique<M4DGBlock>(1);
                         b->SetLink(1, 0x5000);
                         return b;
                     }});
    kinds.push_back({"##CG", typeid(M4CGBlock), [] {
                         auto b = std::make_unique<M4CGBlock>(7, true);
                         // 2^32, the smallest count that needs the upper half of the 64-bit field.
                         // Cut to 32 bits it would come back as 0.
                         b->cg_cycle_count = 4294967296ull;
                         b->cg_data_bytes = 12;
                         return b;
                     }});
    kinds.push_back({"##CN", typeid(M4CNBlock), [] {
                         auto b = std::make_unique<M4CNBlock>();
                         b->SetLink(4, 0x6000);
                         b->cn_data_type = 4;
                         b->cn_bit_count = 64;
                         b->cn_val_range_max = 1.5;
                         return b;
                     }});
    // A linear conversion comes back as a plain conversion block.
    kinds.push_back({"##CC", typeid(M4CCBlock), [] { return std::make_unique<M4CCLinear>(-40.0, 0.1); }});
    kinds.push_back({"##SI", typeid(M4SIBlock), [] {
                         auto b = std::make_unique<M4SIBlock>();
                         b->si_type = 2;
                         b->si_bus_type = 2;
                         return b;
                     }});
    kinds.push_back({"##DT", typeid(M4DTBlock), [] {
                         auto b = std::make_unique<M4DTBlock>(16);
                         const std::vector<uint8_t> data = Counting(16);
                         b->Append(16, data.data());
                         return b;
                     }});
    kinds.push_back({"##SD", typeid(M4SDBlock), [] {
                         auto b = std::make_unique<M4SDBlock>(5);
                         // The count of 5 leaves out the literal's terminating zero: this data is
                         // counted, not terminated.
                         b->Append(5, "abcde");
                         return b;
                     }});
    kinds.push_back({"##RD", typeid(M4RDBlock), [] {
                         auto b = std::make_unique<M4RDBlock>(3);
                         b->Append(3, "xyz");
                         return b;
                     }});
    kinds.push_back({"##DZ", typeid(M4DZBlock), [] {
                         auto b = std::make_unique<M4DZBlock>();
                         b->dz_org_block_type[0] = 'D';
                         b->dz_org_block_type[1] = 'T';
                         b->dz_zip_type = 0;
                         // The two lengths are just stored and compared here. Nothing in these
                         // tests unpacks the data, so the four bytes need not be a real packed
                         // stream.
                         b->dz_org_data_length = 100;
                         b->dz_data_length = 4;
                         b->Elements().Grow(4);
                         b->Elements().At(3) = 0xEE;
                         return b;
                     }});
    kinds.push_back({"##DL", typeid(M4DLBlock), [] {
                         auto b = std::make_unique<M4DLBlock>(0);
                         // The count, the two links set from index 1 on and the two elements
                         // belong together: one link and one element per data block. The elements
                         // are 0 and 4096, the first left as Grow made it.
                         b->dl_count = 2;
                         b->SetLink(1, 0x7000);
                         b->SetLink(2, 0x8000);
                         b->Elements().Grow(2);
                         b->Elements().At(1) = 4096;
                         return b;
                     }});
    kinds.push_back({"##HL", typeid(M4HLBlock), [] {
                         auto b = std::make_unique<M4HLBlock>();
                         b->SetLink(0, 0x9000);
                         b->hl_zip_type = 1;
                         return b;
                     }});
    return kinds;
}

TEST(LoadBlock, EveryKindOfTheTableLoadsIntoItsOwnClass) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    const std::vector<Kind> kinds = EveryKind();
    // The layout table knows 20 kinds, and all but HD are here, because LoadBlock refuses a header
    // block. A kind added to the list has to be counted here too.
    ASSERT_EQ(kinds.size(), 19u);
    std::vector<uint64_t> positions;
    // All blocks are placed before the file's bytes are taken, so one snapshot serves for every
    // comparison in the second loop.
    for (const Kind& kind : kinds) {
        std::unique_ptr<m4Block> block = kind.make();
        positions.push_back(block->Place(&scratch.file, kPlaceAll));
        // Checked inside the loop because 0 means that no room was given, and the second loop
        // would then read the identification block.
        ASSERT_NE(positions.back(), 0u) << kind.id;
    }
    const std::vector<uint8_t> bytes = scratch.Bytes();
    for (size_t i = 0; i < kinds.size(); ++i) {
        const Kind& kind = kinds[i];
        const uint64_t at = positions[i];
        ASSERT_EQ(IdAt(bytes, at), kind.id);
        // The loader gets nothing but the position, so it has to pick the class from the id in the
        // file.
        std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
        ASSERT_NE(loaded, nullptr) << kind.id;
        // typeid on the dereferenced pointer gives the class of the object itself, not m4Block,
        // because the class has virtual functions.
        EXPECT_EQ(std::type_index(typeid(*loaded)), kind.loadedAs) << kind.id;
        EXPECT_EQ(loaded->GetHeader().id, BlockId(kind.id[2], kind.id[3])) << kind.id;
        EXPECT_EQ(loaded->GetPosition(), at) << kind.id;
        EXPECT_EQ(loaded->GetFile(), &scratch.file) << kind.id;
        const uint64_t length = At<uint64_t>(bytes, at + 8);
        // GetBlockSize is worked out from the links, record and variable part held in memory. Its
        // match with the length field shows that loading lost or added nothing.
        EXPECT_EQ(loaded->GetBlockSize(), length) << kind.id;
        // Header, links, record and variable part are all as in the file.
        EXPECT_EQ(Image(*loaded), Slice(bytes, at, length)) << kind.id;
    }
}

TEST(LoadBlock, ALoadedBlockCanBeChangedAndWrittenBackInPlace) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CCLinear linear(-40.0, 0.1);
    const uint64_t at = linear.Place(&scratch.file, kPlaceAll);
    std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
    // The cast is to M4CCBlock and not to M4CCLinear, since the file does not say which class
    // wrote the block.
    auto* conversion = dynamic_cast<M4CCBlock*>(loaded.get());
    ASSERT_NE(conversion, nullptr);
    EXPECT_EQ(conversion->cc_type, 1);
    // The offset and the factor, which the linear class took as constructor arguments, are plain
    // elements of the variable part after loading.
    ASSERT_EQ(conversion->Elements().Size(), 2u);
    EXPECT_EQ(conversion->Elements()[0], -40.0);
    EXPECT_EQ(conversion->Elements()[1], 0.1);
    conversion->cc_flags = 2;
    conversion->cc_phy_range_max = 369.5;
    ASSERT_TRUE(conversion->Write());
    const std::vector<uint8_t> bytes = scratch.Bytes();
    // The record starts at 24 + 4 * 8 = 56, so the flags lie at its offset 2 and the upper range
    // limit at its offset 16. The values follow the 24-byte record at 80 and 88.
    EXPECT_EQ(At<uint16_t>(bytes, at + 58), 2u);
    EXPECT_EQ(At<double>(bytes, at + 72), 369.5);
    EXPECT_EQ(At<double>(bytes, at + 88), 0.1);
    // 96 bytes as before: the write went to the old position and did not append a second copy.
    EXPECT_EQ(bytes.size(), at + 96);
}

struct Damaged {
    // Names the case in the failure message, because the child process reports no more than a
    // number.
    const char* what;
    std::vector<uint8_t> bytes;
};

// The claimed length and the bytes really present are given apart, which is what makes a header
// lie. `size` must be at least 24, as the link count is copied to the bytes 16 to 23; what is not
// set, the reserved word included, is zero.
std::vector<uint8_t> WithHeader(const char* id, uint64_t length, uint64_t linkCount, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), id, 4);
    std::memcpy(bytes.data() + 8, &length, 8);
    std::memcpy(bytes.data() + 16, &linkCount, 8);
    return bytes;
}

// The order matters: a failing case is reported by its index in this list, which the test then
// builds again to find the name.
std::vector<Damaged> DamagedHeaders() {
    // Some cases aim at the arithmetic. Six links need 24 + 48 = 72 bytes, so a CG length of 71 is
    // one short. 2^61 links times 8 wrap to 0 in 64 bits, which would seem to fit into 40 bytes,
    // and a length of all ones added to the position wraps to a value before it. The huge link
    // count agrees with its own length, so there the end of the file has to give it away.
    return {
        {"no magic", WithHeader("#!TX", 28, 0, 32)},
        {"magic in the wrong place", WithHeader(" ##T", 28, 0, 32)},
        {"unknown id", WithHeader("##XY", 24, 0, 24)},
        {"lower-case id", WithHeader("##tx", 28, 0, 32)},
        {"header block", WithHeader("##HD", 104, 6, 104)},
        {"length below the header", WithHeader("##TX", 8, 0, 24)},
        {"length 0", WithHeader("##DT", 0, 0, 24)},
        {"length below its links", WithHeader("##CG", 24 + 8 * 6 - 1, 6, 104)},
        {"links but length 24", WithHeader("##DL", 24, 1, 40)},
        {"one byte past the end", WithHeader("##TX", 33, 0, 32)},
        {"far past the end", WithHeader("##DT", uint64_t{1} << 40, 0, 32)},
        {"length wraps around", WithHeader("##DT", ~uint64_t{0}, 0, 32)},
        {"huge link count", WithHeader("##EV", 24 + 8 * uint64_t{0x0FFFFFFF}, 0x0FFFFFFF, 64)},
        {"link count beyond 32 bits", WithHeader("##FH", 40, uint64_t{1} << 32, 40)},
        {"link count wraps the length", WithHeader("##FH", 40, uint64_t{1} << 61, 40)},
        {"all ones", std::vector<uint8_t>(48, 0xFF)},
    };
}

// Appends each damaged header at the end of a fresh file, so that it is the
// last block, and loads it. 0 when every one gave null, else 10 + the index
// of the first one that did not.
int LoadEachDamagedHeader(const std::string& path) {
    MDF4File file;
    // The codes below 10 are 2 when the file cannot be created, 4 when a block cannot be written
    // and 9 when the header block was loaded. They keep clear of the indices, which start at 10.
    if (file.Create(U16(path).c_str(), "t", 410) != 1) return 2;
    const std::vector<Damaged> damaged = DamagedHeaders();
    for (size_t i = 0; i < damaged.size(); ++i) {
        const std::vector<uint8_t>& bytes = damaged[i].bytes;
        // Allocating just the bytes present puts the end of the file right behind them, so a
        // length one byte too large already reaches past it.
        const uint64_t at = file.Allocate(bytes.size());
        if (file.Write(at, static_cast<uint32_t>(bytes.size()), bytes.data()) != 1) return 4;
        // Stops at the first header that loads, and its index becomes the result.
        if (LoadBlock(file, at) != nullptr) return 10 + static_cast<int>(i);
    }
    // The header block exists only as the file's own object.
    if (LoadBlock(file, 64) != nullptr) return 9;
    return 0;
}

TEST(LoadBlock, DamagedOrHostileHeadersGiveNullWithoutHugeAllocation) {
    TempDir dir;
    const std::string path = dir.Path("damaged.mf4");
    // In a child whose memory may grow by 256 MiB only: a loader that
    // allocated what a hostile header asks for would fail there at once.
    int result = RunWithMemoryLimit(uint64_t{256} << 20, [&] { return LoadEachDamagedHeader(path); });
    // Without a memory limit the cases run in this process, so the refusals are still checked and
    // just the guard against large allocations is missing.
    if (result == kNoMemoryLimit) result = LoadEachDamagedHeader(path);
    // Built a second time because the child hands back a number and not the list. A result from 10
    // on is turned into an index, and the bound keeps an odd exit code from reading outside the
    // list.
    const std::vector<Damaged> damaged = DamagedHeaders();
    EXPECT_EQ(result, 0) << (result >= 10 && result - 10 < static_cast<int>(damaged.size())
                                 ? damaged[static_cast<size_t>(result - 10)].what
                                 : "98: an exception (allocation) escaped");
}

TEST(LoadBlock, PositionsWithoutABlockGiveNull) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4TXBlock text("abc");
    // "abc" makes a block of 28 bytes, the last in the file. The offsets below are chosen against
    // that length.
    const uint64_t at = text.Place(&scratch.file, kPlaceAll);
    EXPECT_EQ(LoadBlock(scratch.file, 0), nullptr);             // the identification block
    // A header read of 24 bytes at offset 4 ends exactly at 28, so it succeeds, and it is the
    // missing "##" that must stop the loader.
    EXPECT_EQ(LoadBlock(scratch.file, at + 4), nullptr);        // inside a block
    // 20 + 24 = 44 is beyond the 28 bytes, so here the read itself fails.
    EXPECT_EQ(LoadBlock(scratch.file, at + 20), nullptr);       // header read crosses the end
    EXPECT_EQ(LoadBlock(scratch.file, at + 1000), nullptr);     // beyond the end
    // The position is 2^64 - 8. Adding the 24 header bytes wraps round to 16, which a check on the
    // sum alone would take for a place inside the file.
    EXPECT_EQ(LoadBlock(scratch.file, ~uint64_t{0} - 7), nullptr);
    // The counter-check: the same file and block do load at the right position, so the nulls above
    // are due to the positions.
    EXPECT_NE(LoadBlock(scratch.file, at), nullptr);
    scratch.file.Close();
    EXPECT_EQ(LoadBlock(scratch.file, at), nullptr);  // nothing can be read any more
}

// Loads every position in a child process whose memory may grow by 256 MiB
// only: a loader that allocated what a hostile header asks for would fail
// there with an exception instead of taking the machine's memory.
void ExpectRefusedWithoutHugeAllocation(const std::string& path, const std::vector<uint64_t>& positions) {
    // The file is opened inside the child, and the result is 2 when that fails, 3 when a header
    // was loaded and 0 when all were refused.
    const int result = RunWithMemoryLimit(uint64_t{256} << 20, [&]() -> int {
        ReadOnlyFile file;
        if (!file.Open(path)) return 2;
        for (uint64_t at : positions) {
            if (LoadBlock(file, at) != nullptr) return 3;
        }
        return 0;
    });
    if (result == kNoMemoryLimit) {
        // No limit to be had here (sanitizers, valgrind): each header must still be refused.
        ReadOnlyFile file;
        ASSERT_TRUE(file.Open(path));
        // In this process a position that loads can be named directly, which the exit code of the
        // child cannot do.
        for (uint64_t at : positions) EXPECT_EQ(LoadBlock(file, at), nullptr) << at;
        return;
    }
    EXPECT_EQ(result, 0) << "3: a hostile header was loaded; 98: an exception (allocation) escaped";
}

TEST(LoadBlock, CountsBeyond32BitsAreRefusedEvenInsideTheFile) {
    TempDir dir;
    const std::string path = dir.Path("sparse.mf4");
    std::vector<uint64_t> positions;
    {
        // The inner scope ends the writer's life before the file is opened again for reading.
        MDF4File file;
        ASSERT_EQ(file.Create(U16(path).c_str(), "t", 410), 1);
        // A data section of 2^32 bytes (text), of 2^32 + 8 bytes (8-byte
        // elements), and a link list of 2^32 links.
        positions.push_back(AppendRaw(file, WithHeader("##TX", 24 + (uint64_t{1} << 32), 0, 24)));
        // 24 header bytes, one link and 2^32 + 8 bytes of data. Less the 16-byte record that
        // leaves 2^29 - 1 elements, a count that would fit; it is the section's size in bytes that
        // goes beyond 32 bits.
        positions.push_back(AppendRaw(file, WithHeader("##CA", 24 + 8 + (uint64_t{1} << 32) + 8, 1, 32)));
        // 2^32 links take 32 GiB, the largest claim of the three. The 40 GiB added below cover it,
        // so the end of the file is no reason to refuse it.
        positions.push_back(
            AppendRaw(file, WithHeader("##FH", 24 + 8 * (uint64_t{1} << 32), uint64_t{1} << 32, 24)));
        // A sparse stretch behind them, so that all three lie inside the file.
        std::error_code failed;
        // The overload with an error code does not throw, so a file system that cannot hold such a
        // file leads to a skipped test and not to a failed one.
        std::filesystem::resize_file(path, file.GetSize() + (uint64_t{40} << 30), failed);
        if (failed) GTEST_SKIP() << "no sparse file of 40 GiB here";
    }
    // A reader opened now sees the stretched size, so the refusals must come from the counts
    // themselves.
    ExpectRefusedWithoutHugeAllocation(path, positions);
}

TEST(LoadLinkedBlock, FollowsALinkAndChecksTheExpectedId) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4DZBlock zipped;
    zipped.dz_org_block_type[0] = 'D';
    zipped.dz_org_block_type[1] = 'T';
    // The target is placed first, because its position is the value of the link that the group
    // gets.
    const uint64_t zipAt = zipped.Place(&scratch.file, kPlaceAll);
    M4DGBlock group(0);
    group.SetLink(M4DGBlock::kIndexData, zipAt);
    ASSERT_NE(group.Place(&scratch.file, kPlaceAll), 0u);

    // An expected id of 0 accepts whatever kind the link leads to. That suits the data link of a
    // group, which may lead to more than one kind of block.
    std::unique_ptr<m4Block> any = LoadLinkedBlock(scratch.file, group, M4DGBlock::kIndexData, 0);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(std::type_index(typeid(*any)), std::type_index(typeid(M4DZBlock)));
    EXPECT_EQ(any->GetPosition(), zipAt);

    EXPECT_NE(LoadLinkedBlock(scratch.file, group, M4DGBlock::kIndexData, kIdDZ), nullptr);
    // The link is good and the block is there, but it is a DZ and not a DL: a block of another
    // kind than the caller asked for gives null.
    EXPECT_EQ(LoadLinkedBlock(scratch.file, group, M4DGBlock::kIndexData, kIdDL), nullptr);
    EXPECT_EQ(LoadLinkedBlock(scratch.file, group, M4DGBlock::kIndexFirstCG, 0), nullptr);  // link 0
    // The group has the links 0 to 3, so index 4 is the first one outside. It must read as no
    // link.
    EXPECT_EQ(LoadLinkedBlock(scratch.file, group, 4, 0), nullptr);   // at the link count
    EXPECT_EQ(LoadLinkedBlock(scratch.file, group, 100, 0), nullptr);
    EXPECT_EQ(group.GetLinkCount(), 4u);  // following a link never grows the list
}

}  // namespace
}  // namespace trovex::test
