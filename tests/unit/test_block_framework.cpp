// The block framework: m4Array, block encoding, placing, writing and loading.
#include "test_support.h"

#include <functional>
#include <memory>

#include "blocks/group_blocks.h"
#include "blocks/history_blocks.h"
#include "blocks/text_blocks.h"
#include "file/mdf4_file.h"
#include "tests/support/block_loader.h"

namespace trovex::test {
namespace {

// --- m4Array ---

TEST(M4Array, GrowsWithZeroElementsAndKeepsTheOldOnes) {
    // A default-constructed array owns no storage, so Data() is null, and growing it by nothing
    // must not create any.
    m4Array<uint64_t> empty;
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Grow(0), nullptr);

    m4Array<uint64_t> links(3);
    ASSERT_EQ(links.Size(), 3u);
    // The constructor zeroes its elements, so a list of links made this way starts out with no
    // link set.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(links[i], 0u);
    links.At(0) = 11;
    links.At(2) = 33;
    // Grow takes the number of elements to add, not the new size: 3 + 2 gives 5. It returns a
    // pointer to the added stretch, so a caller can fill it without working out the index.
    uint64_t* first = links.Grow(2);
    ASSERT_NE(first, nullptr);
    // Data() is asked for again after Grow, so the check holds even if growing moved the storage.
    EXPECT_EQ(first, links.Data() + 3);  // the first new element
    EXPECT_EQ(links.Size(), 5u);
    EXPECT_EQ(links[0], 11u);
    EXPECT_EQ(links[2], 33u);
    EXPECT_EQ(links[3], 0u);
    EXPECT_EQ(links[4], 0u);

    // At beyond the end grows the array up to that index.
    links.At(9) = 99;
    // Index 9 needs ten elements. The skipped ones, 5 to 8, must read as zero, because an array of
    // links would otherwise hold stray positions.
    EXPECT_EQ(links.Size(), 10u);
    for (uint32_t i = 5; i < 9; ++i) EXPECT_EQ(links[i], 0u) << i;
    EXPECT_EQ(links[9], 99u);
}

// ResetBytes takes bytes, not elements. The loader meets data sections whose length is no multiple
// of the element size, and the odd bytes at the end must still have room.
TEST(M4Array, ResetBytesRoundsUpToWholeElements) {
    m4Array<uint64_t> values(4);
    values.At(0) = 7;
    // 12 bytes at 8 bytes an element are one and a half elements, rounded up to 2. The array
    // shrinks from 4 elements and the 7 stored above is cleared.
    uint64_t* data = values.ResetBytes(12);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(values.Size(), 2u);
    EXPECT_EQ(values[0], 0u);  // old content gone
    EXPECT_EQ(values[1], 0u);
    // Zero bytes leave an empty array and return null, so a caller must check the size before
    // writing through the pointer.
    EXPECT_EQ(values.ResetBytes(0), nullptr);
    EXPECT_EQ(values.Size(), 0u);

    m4Array<uint8_t> bytes;
    bytes.ResetBytes(5);
    EXPECT_EQ(bytes.Size(), 5u);
}

// Size() is a 32-bit count, so a larger request has to throw. Were the count cut to 32 bits, 2^32
// elements would become 0 and the caller would write past the storage.
TEST(M4Array, RefusesMoreThan32BitCounts) {
    m4Array<uint8_t> bytes;
    EXPECT_THROW(bytes.ResetBytes(uint64_t{1} << 32), std::length_error);
    // The throw must come before the array is touched: the size is still 0.
    EXPECT_EQ(bytes.Size(), 0u);
    m4Array<uint64_t> values;
    // The limit is on elements, not bytes: 8 * 2^32 bytes are 2^32 elements of 8 bytes, one more
    // than a 32-bit count can hold.
    EXPECT_THROW(values.ResetBytes(8 * (uint64_t{1} << 32)), std::length_error);
}

// --- Encoding of every block class the writer and the loader make ---

struct BlockKind {
    // The id as it stands in the file, four characters with the leading "##".
    const char* id;
    // A factory instead of an object, so the table can hold different block classes and the test
    // gets a fresh, unplaced block from each row.
    std::function<std::unique_ptr<m4Block>()> make;
    uint32_t links;
    uint32_t recordSize;
    // Equals 24 header bytes + 8 per link + the record + the variable part. HD: 24 + 48 + 32 =
    // 104. The linear conversion adds two doubles to the plain 80 and gets 96; an empty text still
    // has its terminating zero and gets 25.
    uint64_t length;  // as constructed
};

TEST(BlockEncoding, EveryBlockClassHasItsIdLinksAndRecordSize) {
    const BlockKind kinds[] = {
        {"##HD", [] { return std::make_unique<M4HDBlock>(); }, 6, 32, 104},
        {"##FH", [] { return std::make_unique<M4FHBlock>(); }, 2, 16, 56},
        {"##DG", [] { return std::make_unique<M4DGBlock>(0); }, 4, 8, 64},
        {"##CG", [] { return std::make_unique<M4CGBlock>(0, false); }, 6, 32, 104},
        {"##CN", [] { return std::make_unique<M4CNBlock>(); }, 8, 72, 160},
        {"##CC", [] { return std::make_unique<M4CCBlock>(); }, 4, 24, 80},
        {"##CC", [] { return std::make_unique<M4CCLinear>(1.0, 2.0); }, 4, 24, 96},
        {"##SI", [] { return std::make_unique<M4SIBlock>(); }, 3, 8, 56},
        {"##AT", [] { return std::make_unique<M4ATBlock>(); }, 4, 40, 96},
        {"##EV", [] { return std::make_unique<M4EVBlock>(0); }, 5, 32, 96},
        {"##CH", [] { return std::make_unique<M4CHBlock>(); }, 4, 8, 64},
        {"##CA", [] { return std::make_unique<M4CABlock>(); }, 1, 16, 48},
        {"##SR", [] { return std::make_unique<M4SRBlock>(); }, 2, 24, 64},
        {"##TX", [] { return std::make_unique<M4TXBlock>(); }, 0, 0, 25},
        {"##MD", [] { return std::make_unique<M4MDBlock>(); }, 0, 0, 25},
    };
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // The end of a fresh scratch file: 64 bytes of identification and the 104 bytes of the header
    // block that starts at 64.
    uint64_t expectedAt = 168;
    for (const BlockKind& kind : kinds) {
        std::unique_ptr<m4Block> block = kind.make();
        // Skips the "##" and keeps the two letters that BlockId packs into the numeric id.
        const std::string letters(kind.id + 2, 2);
        EXPECT_EQ(block->GetHeader().id, BlockId(letters[0], letters[1])) << kind.id;
        EXPECT_EQ(block->GetLinkCount(), kind.links) << kind.id;
        EXPECT_EQ(block->GetRecordSize(), kind.recordSize) << kind.id;
        EXPECT_EQ(block->GetBlockSize(), kind.length) << kind.id;
        // Position 0 stands for "not placed yet". No block can lie there, because the
        // identification block does.
        EXPECT_EQ(block->GetPosition(), 0u) << kind.id;
        EXPECT_EQ(block->GetFile(), nullptr) << kind.id;
        // The header holds the magic and the id; length and link count are
        // filled in by the first write.
        EXPECT_EQ(block->GetHeader().magic[0], '#');
        EXPECT_EQ(block->GetHeader().magic[1], '#');
        EXPECT_EQ(block->GetHeader().length, 0u) << kind.id;

        const uint64_t at = block->Place(&scratch.file, kPlaceAll);
        EXPECT_EQ(at, expectedAt) << kind.id;
        EXPECT_EQ(at % 8, 0u);
        const std::vector<uint8_t> bytes = scratch.Bytes();
        const FileBlock written = ReadBlock(bytes, at);
        EXPECT_EQ(written.id, kind.id);
        EXPECT_EQ(written.reserved, 0u) << kind.id;
        EXPECT_EQ(written.length, kind.length) << kind.id;
        EXPECT_EQ(written.linkCount, kind.links) << kind.id;
        // No link was set, so the zeroes show that the constructor leaves no link uninitialised.
        for (uint64_t link : written.links) EXPECT_EQ(link, 0u) << kind.id;
        EXPECT_EQ(block->GetHeader().length, kind.length) << kind.id;
        EXPECT_EQ(block->GetHeader().link_count, kind.links) << kind.id;
        // Rounds the end of this block up to the next multiple of 8, where the next one must land.
        // The text block at 1256 is 25 bytes long and ends at 1281, so the block after it is
        // expected at 1288.
        expectedAt = (at + kind.length + 7) / 8 * 8;
    }
}

// --- Placing ---

TEST(BlockPlace, PlacesAtTheAlignedEndAndWritesTheWholeBlock) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    ASSERT_EQ(scratch.file.GetSize(), 168u);
    // The two links and the two fields get values that differ from one another, so a swapped or
    // shifted one shows up in the bytes below.
    M4FHBlock block;
    block.SetLink(0, 0x1111);
    block.SetLink(1, 0x2222);
    block.fh_time_ns = 0x0102030405060708ull;
    block.fh_time_flags = 5;
    EXPECT_EQ(block.Place(&scratch.file, kPlaceAll), 168u);
    EXPECT_EQ(block.GetPosition(), 168u);
    EXPECT_EQ(block.GetFile(), &scratch.file);
    // 24 header bytes + 2 links + a 16-byte record are 56, and 168 + 56 = 224.
    EXPECT_EQ(scratch.file.GetSize(), 224u);

    const std::vector<uint8_t> bytes = scratch.Bytes();
    ASSERT_EQ(bytes.size(), 224u);
    const FileBlock written = ReadBlock(bytes, 168);
    EXPECT_EQ(written.id, "##FH");
    EXPECT_EQ(written.length, 56u);
    EXPECT_EQ(written.linkCount, 2u);
    EXPECT_EQ(written.Link(0), 0x1111u);
    EXPECT_EQ(written.Link(1), 0x2222u);
    // The record begins behind the links, at 168 + 24 + 16 = 208. The flags byte at 220 is
    // therefore offset 12 of the record.
    EXPECT_EQ(At<uint64_t>(bytes, 208), 0x0102030405060708ull);
    EXPECT_EQ(bytes[220], 5);
}

// The padding belongs to the placing of the next block, not to the text: the length field stays 28
// and the file ends unaligned until something else is placed.
TEST(BlockPlace, TextBlocksArePaddedToTheNextMultipleOfEight) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4TXBlock abc("abc");
    ASSERT_EQ(abc.Place(&scratch.file, kPlaceAll), 168u);
    // "abc" with its terminating zero is 4 bytes, so the block takes 24 + 4 = 28 and ends at 196.
    EXPECT_EQ(scratch.file.GetSize(), 196u);
    M4TXBlock next("x");
    EXPECT_EQ(next.Place(&scratch.file, kPlaceAll), 200u);  // not 196
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 8), 28u);
    // The gap is not covered by the length of either block, yet it has to read as zero.
    for (uint64_t gap = 196; gap < 200; ++gap) EXPECT_EQ(bytes[gap], 0) << gap;
    EXPECT_EQ(IdAt(bytes, 200), "##TX");
}

// Other blocks may already link to a placed block, so placing it again must not move it or use
// more room.
TEST(BlockPlace, APlacedBlockKeepsItsPositionAndIsOnlyRewritten) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CHBlock block;
    block.ch_element_count = 1;
    ASSERT_EQ(block.Place(&scratch.file, kPlaceAll), 168u);
    const uint64_t end = scratch.file.GetSize();

    block.ch_element_count = 2;
    EXPECT_EQ(block.Place(&scratch.file, kPlaceReserveOnly), 168u);  // writes nothing
    // The record of a CH block starts 24 + 4 * 8 = 56 bytes into it, with ch_element_count first.
    // The file still holds the old 1, although the object says 2.
    EXPECT_EQ(At<uint32_t>(scratch.Bytes(), 168 + 56), 1u);
    EXPECT_EQ(scratch.file.GetSize(), end);

    EXPECT_EQ(block.Place(nullptr, kPlaceAll), 168u);  // keeps its own file, rewrites in place
    EXPECT_EQ(At<uint32_t>(scratch.Bytes(), 168 + 56), 2u);
    EXPECT_EQ(scratch.file.GetSize(), end);
}

// Reserving gives a block its position before its links are known, so that others can link to it.
// The end in memory and the size on disk differ until something is written.
TEST(BlockPlace, ReserveOnlyMovesTheEndButWritesNothing) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4FHBlock reserved;
    EXPECT_EQ(reserved.Place(&scratch.file, kPlaceReserveOnly), 168u);
    EXPECT_EQ(scratch.file.GetSize(), 224u);
    EXPECT_EQ(scratch.SizeOnDisk(), 168u);
    M4TXBlock behind("t");
    EXPECT_EQ(behind.Place(&scratch.file, kPlaceAll), 224u);
    // Placing again with both parts writes the block into its reserved room.
    reserved.SetLink(1, 224);
    // No file is passed here: the block remembers the one it was reserved in.
    EXPECT_EQ(reserved.Place(nullptr, kPlaceAll), 168u);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(IdAt(bytes, 168), "##FH");
    // Link 1 sits behind the header and link 0, at 24 + 8 = 32.
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 32), 224u);
    EXPECT_EQ(IdAt(bytes, 224), "##TX");
}

TEST(BlockPlace, WithoutAnyFileGivesZeroAndReservesNothing) {
    M4FHBlock block;
    // Zero is the failure value of Place. The block keeps no file and no position, so it counts as
    // unplaced afterwards.
    EXPECT_EQ(block.Place(nullptr, kPlaceAll), 0u);
    EXPECT_EQ(block.GetPosition(), 0u);
    EXPECT_EQ(block.GetFile(), nullptr);
}

TEST(BlockPlace, AClosedFileHandsOutNoRoom) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    scratch.file.Close();
    M4TXBlock text("abc");
    // The file pointer is valid here, but the closed file gives no room, and the block must not
    // take on a position it does not own.
    EXPECT_EQ(text.Place(&scratch.file, kPlaceAll), 0u);
    EXPECT_EQ(text.GetPosition(), 0u);
    EXPECT_EQ(scratch.SizeOnDisk(), 168u);
}

// --- Links ---

TEST(BlockLinks, SetLinkBeyondTheListGrowsItAndTheNextWriteCountsThem) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // The record id 1 serves as a marker: it shows below where the record went once the list had
    // grown.
    M4CGBlock block(1, false);  // 6 links
    // The list grows from 6 to 10 links, and the three in between, 6 to 8, are zero, which means
    // "no link".
    block.SetLink(9, 0xABCD);
    EXPECT_EQ(block.GetLinkCount(), 10u);
    for (uint32_t i = 6; i < 9; ++i) EXPECT_EQ(block.GetLink(i), 0u) << i;
    EXPECT_EQ(block.GetLink(9), 0xABCDu);
    ASSERT_EQ(block.Place(&scratch.file, kPlaceAll), 168u);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    const FileBlock written = ReadBlock(bytes, 168);
    EXPECT_EQ(written.linkCount, 10u);
    // Four more links add 4 * 8 = 32 bytes, and the length must follow, or a reader would take the
    // end of the block in the wrong place.
    EXPECT_EQ(written.length, 104u + 32u);
    EXPECT_EQ(written.Link(9), 0xABCDu);
    EXPECT_EQ(At<uint64_t>(bytes, written.data), 1u);  // cg_record_id behind the 10 links
}

// Reading must leave the list as it is, since its count decides the length of the next write. An
// index beyond the list reads as 0, and HasLink is false both for that and for a zero link inside
// the list.
TEST(BlockLinks, GetLinkAndHasLinkNeverGrowTheList) {
    M4HDBlock block;
    EXPECT_EQ(block.GetLink(9), 0u);
    EXPECT_FALSE(block.HasLink(9));
    EXPECT_FALSE(block.HasLink(0));
    EXPECT_EQ(block.GetLinkCount(), 6u);
    block.SetLink(0, 64);
    EXPECT_TRUE(block.HasLink(0));
    EXPECT_EQ(block.GetLinkCount(), 6u);
}

// --- Writing ---

TEST(BlockWrite, WriteFixedNeedsAPositionAndReturnsTheStartOfTheVariablePart) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CCLinear unplaced(0.0, 1.0);
    // WriteFixed returns a file position, so 0 can serve as its failure value: the variable part
    // starts at least 24 bytes behind the block.
    EXPECT_EQ(unplaced.WriteFixed(), 0u);
    EXPECT_FALSE(unplaced.Write());
    EXPECT_EQ(scratch.SizeOnDisk(), 168u);

    M4CCLinear placed(-40.0, 0.1);
    ASSERT_EQ(placed.Place(&scratch.file, kPlaceReserveOnly), 168u);
    // Header 24, four links 32 and record 24 put the variable part at offset 80 of the block.
    EXPECT_EQ(placed.WriteFixed(), 168u + 24 + 32 + 24);
}

// The fixed part already states the full length. Between the two writes the file therefore
// promises 96 bytes and holds 80, so the values have to follow.
TEST(BlockWrite, TheFixedPartAloneLeavesTheVariablePartToAWholeWrite) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CCLinear conversion(-40.0, 0.1);
    ASSERT_EQ(conversion.Place(&scratch.file, kPlaceReserveOnly), 168u);

    EXPECT_NE(conversion.WriteFixed(), 0u);  // header, links, record
    EXPECT_EQ(scratch.SizeOnDisk(), 168u + 80);
    EXPECT_EQ(At<uint64_t>(scratch.Bytes(), 168 + 8), 96u);  // the length counts the values

    EXPECT_TRUE(conversion.Write());  // and now the values too
    const std::vector<uint8_t> bytes = scratch.Bytes();
    ASSERT_EQ(bytes.size(), 168u + 96);
    // The values are the variable part, two doubles straight behind the 80 fixed bytes, in the
    // order of the constructor's arguments.
    EXPECT_EQ(At<double>(bytes, 168 + 80), -40.0);
    EXPECT_EQ(At<double>(bytes, 168 + 88), 0.1);

    M4DGBlock group(0);  // empty variable part
    ASSERT_NE(group.Place(&scratch.file, kPlaceReserveOnly), 0u);
    // The 64 bytes of this block are all fixed part. Having nothing variable to write must count
    // as success.
    EXPECT_TRUE(group.Write());
}

TEST(BlockWrite, FailsOnAClosedFile) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CNBlock channel;
    ASSERT_EQ(channel.Place(&scratch.file, kPlaceAll), 168u);
    // The block keeps its position and its file after the close, so the failures below come from
    // the writing itself and not from a missing placement.
    scratch.file.Close();
    EXPECT_EQ(channel.WriteFixed(), 0u);
    EXPECT_FALSE(channel.Write());
}

// --- Loading ---

template <typename Block>
bool LoadInto(Block& block, MDF4File& file, uint64_t at) {
    // The header is read first because the library's LoadInto takes it ready-made. The qualified
    // call below is needed, since this helper has the same name.
    m4BlockHeader header{};
    if (file.Read(at, sizeof header, &header) != 1) return false;
    return trovex::LoadInto(block, static_cast<m4BlockSink&>(file), at, header);
}

TEST(BlockLoad, AShortDataSectionFillsOnlyTheFirstBytesOfTheRecord) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // Length 24 + 2 * 8 + 10 = 50: the data section ends 6 bytes before the 16-byte record does.
    // Counting(10) gives the bytes 1 to 10.
    const uint64_t at = AppendRaw(scratch.file, RawBlock("##FH", 0, {0x10, 0x20}, Counting(10)));
    M4FHBlock block;
    ASSERT_TRUE(LoadInto(block, scratch.file, at));
    EXPECT_EQ(block.GetPosition(), at);
    EXPECT_EQ(block.GetFile(), &scratch.file);
    EXPECT_EQ(block.GetLink(0), 0x10u);
    EXPECT_EQ(block.GetLink(1), 0x20u);
    const auto* record = reinterpret_cast<const uint8_t*>(block.GetRecord());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(record[i], i + 1) << i;
    for (int i = 10; i < 16; ++i) EXPECT_EQ(record[i], 0) << i;
    // The record takes the section's bytes first, so nothing is left for the variable part here.
    EXPECT_EQ(block.GetVariableSize(), 0u);
}

TEST(BlockLoad, ExcessBytesBecomeTheVariablePartInWholeElements) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // A CA block: 16-byte record, then 12 bytes for 8-byte elements.
    const uint64_t at = AppendRaw(scratch.file, RawBlock("##CA", 0, {0}, Counting(16 + 12)));
    // The record takes the bytes 1 to 16. The other 12, 0x11 to 0x1C, need two elements of 8
    // bytes, the second only half filled.
    M4CABlock block;
    ASSERT_TRUE(LoadInto(block, scratch.file, at));
    ASSERT_EQ(block.Elements().Size(), 2u);
    EXPECT_EQ(block.Elements()[0], 0x1817161514131211ull);
    EXPECT_EQ(block.Elements()[1], 0x000000001C1B1A19ull);  // last 4 bytes stay zero
    EXPECT_EQ(block.ca_type, 1);
    // Offset 12 of the record, the bytes 13 to 16 of the count, lowest byte first.
    EXPECT_EQ(block.ca_inval_bit_pos_base, 0x100F0E0Du);
}

TEST(BlockLoad, ALoadedBlockIsWrittenBackUnchangedWithItsLengthRecomputed) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // The reserved word is set to a value no block starts with, to show that loading and rewriting
    // carry it along. The data section is the 8-byte record and 3 bytes more.
    const std::vector<uint8_t> raw = RawBlock("##CH", 0xDEADBEEF, {1, 2, 3, 4}, Counting(8 + 3, 0x40));
    const uint64_t at = AppendRaw(scratch.file, raw);
    M4CHBlock block;
    ASSERT_TRUE(LoadInto(block, scratch.file, at));
    EXPECT_EQ(block.GetHeader().reserved, 0xDEADBEEFu);
    // A newly constructed CH block has no variable part. The three extra bytes must be kept all
    // the same, or the rewrite would lose them.
    EXPECT_EQ(block.GetVariableSize(), 3u);

    // Damage the length in the file; the rewrite restores it from the block.
    const uint64_t wrong = 9999;
    // Offset 8 is the length field, 8 bytes wide.
    ASSERT_EQ(scratch.file.Write(at + 8, 8, &wrong), 1);
    ASSERT_TRUE(block.Write());
    const std::vector<uint8_t> bytes = scratch.Bytes();
    ASSERT_GE(bytes.size(), at + raw.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                   bytes.begin() + static_cast<long>(at + raw.size())),
              raw);
}

TEST(BlockLoad, TakesTheLinkCountOfTheFileAndCanEndUpWithNoLinks) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // With no links in the file the record follows the header directly. Keeping the two
    // constructed links would take the first 16 data bytes for positions.
    const uint64_t at = AppendRaw(scratch.file, RawBlock("##FH", 0, {}, Counting(16)));
    M4FHBlock block;  // constructed with 2 links
    ASSERT_TRUE(LoadInto(block, scratch.file, at));
    EXPECT_EQ(block.GetLinkCount(), 0u);
    EXPECT_EQ(block.fh_time_ns, 0x0807060504030201ull);
}

TEST(BlockLoad, FailsWhenTheBytesCannotBeRead) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // The header claims more than the file holds: the read of the record fails.
    std::vector<uint8_t> raw = RawBlock("##FH", 0, {0, 0}, {});
    // The raw block is 24 + 2 * 8 = 40 bytes long. A length of 56 promises a 16-byte record that
    // would lie wholly behind the end of the file.
    const uint64_t length = 56;
    std::memcpy(raw.data() + 8, &length, 8);
    const uint64_t at = AppendRaw(scratch.file, raw);
    M4FHBlock block;
    EXPECT_FALSE(LoadInto(block, scratch.file, at));
}

}  // namespace
}  // namespace trovex::test
