// File history (FH) and the auxiliary block kinds AT, EV, CH, CA and SR.
#include "test_support.h"

#include <memory>

#include "blocks/history_blocks.h"
#include "blocks/text_blocks.h"
#include "file/mdf4_file.h"
#include "tests/support/block_loader.h"

namespace trovex::test {
namespace {

// These tests drive the block classes directly on a scratch file, without the interface functions.
// Blocks are either filled in memory, placed and checked as bytes, or built as raw bytes and
// loaded back into objects. Place gives a block its position, and a block has to have one before a
// comment can be linked to it. Here the history block only reserves its 56 bytes at 168, so the
// comment can go behind it at 224 while the block itself is still unwritten.
TEST(HistoryBlock, SetCommentPlacesTheMdBlockBehindAReservedFhBlock) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4FHBlock history;
    ASSERT_EQ(history.Place(&scratch.file, kPlaceReserveOnly), 168u);
    M4MDBlock comment("<FHcomment/>");
    EXPECT_TRUE(history.SetComment(comment));
    EXPECT_EQ(comment.GetPosition(), 224u);  // FH blocks end on a multiple of 8
    EXPECT_EQ(history.GetLink(M4FHBlock::kIndexComment), 224u);
    EXPECT_EQ(IdAt(scratch.Bytes(), 224), "##MD");
    EXPECT_EQ(IdAt(scratch.Bytes(), 168), std::string(4, '\0'));  // the FH block itself is not written

    // A second comment is refused and not written.
    const uint64_t end = scratch.file.GetSize();
    M4MDBlock other("<other/>");
    EXPECT_FALSE(history.SetComment(other));
    // Position 0 means the refused comment was never placed, so it takes no room in the file.
    EXPECT_EQ(other.GetPosition(), 0u);
    EXPECT_EQ(scratch.file.GetSize(), end);
    EXPECT_EQ(history.GetLink(M4FHBlock::kIndexComment), 224u);
}

// A block that was never placed has no file to put the comment into, so the call fails and leaves
// the link at 0.
TEST(HistoryBlock, SetCommentWithoutAFileLinksNothing) {
    M4FHBlock history;
    M4MDBlock comment("x");
    EXPECT_FALSE(history.SetComment(comment));
    EXPECT_EQ(history.GetLink(M4FHBlock::kIndexComment), 0u);
}

TEST(AttachmentBlock, ReservesItsEmbeddedDataButWritesOnlyTheFixedPart) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4ATBlock attachment;
    attachment.at_embedded_size = 100;
    attachment.at_original_size = 100;
    // 24 bytes of header, 4 links of 8, a 40-byte record and 100 bytes of embedded data make 196.
    EXPECT_EQ(attachment.GetBlockSize(), 196u);
    uint64_t size = 100;
    // The block has no bytes to offer for its variable part, although it counts them in its size.
    EXPECT_EQ(attachment.GetVariablePiece(0, size), nullptr);

    ASSERT_EQ(attachment.Place(&scratch.file, kPlaceAll), 168u);
    // The file object counts the reserved bytes up to 364, while the file on disk ends behind the
    // fixed part at 264. Code that needs the next free position has to use the former.
    EXPECT_EQ(scratch.file.GetSize(), 168u + 196);
    EXPECT_EQ(scratch.SizeOnDisk(), 168u + 96);  // the embedded data is never written
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(IdAt(bytes, 168), "##AT");
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 8), 196u);
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 16), 4u);
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 56 + 32), 100u);  // at_embedded_size
    M4TXBlock next("n");
    // The next block starts behind the reservation, at 364 rounded up to 368.
    EXPECT_EQ(next.Place(&scratch.file, kPlaceAll), 168u + 200);
}

TEST(AttachmentBlock, LoadingPutsTheEmbeddedDataIntoTheVariablePart) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // These 40 bytes are the fixed record; the size at offset 32 tells how many embedded bytes
    // follow it.
    std::vector<uint8_t> data(40, 0);
    data[0] = 1;                                  // at_flags
    const uint64_t embedded = 5;
    std::memcpy(data.data() + 32, &embedded, 8);  // at_embedded_size
    for (int b = 0xA1; b <= 0xA5; ++b) data.push_back(static_cast<uint8_t>(b));
    const uint64_t at = AppendRaw(scratch.file, RawBlock("##AT", 0, {0, 0, 0, 0}, data));
    std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
    // The cast checks that the loader chose the class matching the block id. The object still
    // belongs to the unique_ptr.
    auto* attachment = dynamic_cast<M4ATBlock*>(loaded.get());
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(attachment->at_flags, 1);
    EXPECT_EQ(attachment->at_embedded_size, 5u);
    // The size is asserted first because the elements are indexed right after it.
    ASSERT_EQ(attachment->Elements().Size(), 5u);
    EXPECT_EQ(attachment->Elements()[0], 0xA1);
    EXPECT_EQ(attachment->Elements()[4], 0xA5);
}

TEST(EventBlock, LoadingKeepsEveryLinkOfTheHeader) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // The numbers only mark the order and are not real positions, so a dropped or shifted link
    // shows up at its index.
    const std::vector<uint64_t> links = {1, 2, 3, 4, 5, 6, 7, 8};  // 5 named, then scope links
    std::vector<uint8_t> record(32, 0);
    record[0] = 3;  // ev_type
    record[8] = 2;  // ev_scope_count
    const uint64_t at = AppendRaw(scratch.file, RawBlock("##EV", 0, links, record));
    std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
    auto* event = dynamic_cast<M4EVBlock*>(loaded.get());
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->GetLinkCount(), 8u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(event->GetLink(i), i + 1u);
    EXPECT_EQ(event->ev_type, 3);
    EXPECT_EQ(event->ev_scope_count, 2u);
    // The three links beyond the named five count as links and not as variable data.
    EXPECT_EQ(event->GetVariableSize(), 0u);
}

TEST(EventBlock, TheEventTypeIsTheFirstRecordByte) {
    M4EVBlock event(3);
    const auto* record = static_cast<const uint8_t*>(event.GetRecord());
    EXPECT_EQ(record[0], 3);
    for (uint32_t i = 1; i < event.GetRecordSize(); ++i) EXPECT_EQ(record[i], 0) << i;
    // A new event starts with the five named links; only loading has given it more.
    EXPECT_EQ(event.GetLinkCount(), 5u);
}

TEST(ChannelArrayBlock, LoadingSplitsRecordAndDimensionValues) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    std::vector<uint8_t> data(16, 0);
    data[0] = 0;  // ca_type
    data[2] = 2;  // ca_ndim
    const uint64_t dims[] = {3, 4};
    // The 16-byte record is followed by two 8-byte dimension values, which gives 32 bytes.
    data.resize(32);
    std::memcpy(data.data() + 16, dims, 16);
    const uint64_t at = AppendRaw(scratch.file, RawBlock("##CA", 0, {0}, data));
    std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
    auto* array = dynamic_cast<M4CABlock*>(loaded.get());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->ca_ndim, 2);
    ASSERT_EQ(array->Elements().Size(), 2u);
    EXPECT_EQ(array->Elements()[0], 3u);
    EXPECT_EQ(array->Elements()[1], 4u);
    // Two dimensions of 8 bytes each.
    EXPECT_EQ(array->GetVariableSize(), 16u);
}

TEST(AuxiliaryBlocks, RecordsRoundTripThroughTheFile) {
    // Filled through the block classes, written, loaded back: every field in
    // its place.
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CHBlock hierarchy;
    hierarchy.ch_element_count = 7;
    hierarchy.ch_type = 2;
    M4SRBlock reduction;
    // Every byte differs, so a swapped byte order or a cut value cannot pass by chance.
    reduction.sr_cycle_count = 0x1122334455667788ull;
    reduction.sr_interval = 0.25;
    reduction.sr_sync_type = 1;
    reduction.sr_flags = 3;
    M4EVBlock event(4);
    event.ev_sync_base_value = -5;
    event.ev_sync_factor = 1e-9;
    event.ev_creator_index = 9;
    const uint64_t h = hierarchy.Place(&scratch.file, kPlaceAll);
    const uint64_t r = reduction.Place(&scratch.file, kPlaceAll);
    const uint64_t e = event.Place(&scratch.file, kPlaceAll);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    // Offsets in the file are 24 bytes of header plus 8 for each link, then the place in the
    // record. The hierarchy block has 4 links, so its record starts at 56; the reduction has 2 and
    // starts at 40; the event has 5 and starts at 64.
    EXPECT_EQ(At<uint32_t>(bytes, h + 56), 7u);
    EXPECT_EQ(bytes[h + 60], 2);
    EXPECT_EQ(At<uint64_t>(bytes, r + 40), 0x1122334455667788ull);
    EXPECT_EQ(At<double>(bytes, r + 48), 0.25);
    EXPECT_EQ(bytes[r + 56], 1);
    EXPECT_EQ(bytes[r + 57], 3);
    EXPECT_EQ(bytes[e + 64], 4);
    EXPECT_EQ(At<uint16_t>(bytes, e + 64 + 14), 9u);
    EXPECT_EQ(At<int64_t>(bytes, e + 64 + 16), -5);
    EXPECT_EQ(At<double>(bytes, e + 64 + 24), 1e-9);

    // Only the reduction is also loaded back; the other two blocks are checked through their
    // bytes.
    std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, r);
    auto* sr = dynamic_cast<M4SRBlock*>(loaded.get());
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->sr_cycle_count, 0x1122334455667788ull);
    EXPECT_EQ(sr->sr_interval, 0.25);
    EXPECT_EQ(sr->sr_flags, 3);
}

}  // namespace
}  // namespace trovex::test
