// CreateDG, CreateCG and SetCGCycleCount: data groups and channel groups as
// they are placed and linked in the file.
#include "test_support.h"

#include "interface/writer_state.h"

namespace trovex::test {
namespace {

using Groups = WriterTest;

// The header block follows the 64-byte identification block and is 24 + 6 * 8 + 32 = 104 bytes
// long, so the first block a test makes lands at 168. The tests below call the interface
// functions, read the whole file back and compare links at absolute positions worked out from the
// block sizes. Every new block starts on a multiple of 8, so changing a name or comment text can
// move all positions behind it.
constexpr uint64_t kHD = 64;

// With no data group open, CreateCG first places one at 168. The channel group follows at 168 + 64
// = 232 and its name at 232 + 104 = 336. The name takes 24 + 3 + 1 = 28 bytes and ends at 364, so
// the comment starts at 368.
TEST_F(Groups, CreateCGWithoutCreateDGMakesTheFirstDataGroup) {
    ASSERT_TRUE(Create());
    EXPECT_EQ(CreateCG(u"grp", u"", 12), 1);
    // Data group 168 (64 bytes), channel group 232 (104), name 336 (28),
    // comment 368 (25).
    std::vector<uint8_t> bytes = Bytes();
    // The last block ends at 368 + 25 = 393. The gap up to the next multiple of 8 appears only
    // when another block is placed.
    ASSERT_EQ(bytes.size(), 393u);
    EXPECT_EQ(ReadBlock(bytes, kHD).Link(0), 0u);  // reaches the file with SaveMDF4
    const FileBlock data = ReadBlock(bytes, 168);
    EXPECT_EQ(data.id, "##DG");
    EXPECT_EQ(data.length, 64u);
    EXPECT_EQ(data.Link(0), 0u);
    EXPECT_EQ(data.Link(1), 232u);
    EXPECT_EQ(data.Link(2), 0u);
    EXPECT_EQ(data.Link(3), 0u);
    EXPECT_EQ(bytes[168 + 56], 0);  // dg_rec_id_size

    const FileBlock group = ReadBlock(bytes, 232);
    EXPECT_EQ(group.id, "##CG");
    EXPECT_EQ(group.length, 104u);
    EXPECT_EQ(group.linkCount, 6u);
    EXPECT_EQ(group.Link(0), 0u);
    EXPECT_EQ(group.Link(1), 0u);
    EXPECT_EQ(group.Link(2), 336u);
    EXPECT_EQ(group.Link(3), 0u);
    EXPECT_EQ(group.Link(4), 0u);
    EXPECT_EQ(group.Link(5), 368u);
    // The record starts behind the 24-byte block header and six links: 24 + 6 * 8 = 72.
    EXPECT_EQ(At<uint64_t>(bytes, 232 + 72), 1u);   // cg_record_id
    EXPECT_EQ(At<uint64_t>(bytes, 232 + 80), 0u);   // cg_cycle_count
    EXPECT_EQ(At<uint16_t>(bytes, 232 + 88), 0u);   // cg_flags
    EXPECT_EQ(At<uint16_t>(bytes, 232 + 90), 0u);   // cg_path_separator
    EXPECT_EQ(At<uint32_t>(bytes, 232 + 96), 12u);  // cg_data_bytes
    EXPECT_EQ(At<uint32_t>(bytes, 232 + 100), 0u);  // cg_inval_bytes

    EXPECT_EQ(IdAt(bytes, 336), "##TX");
    EXPECT_EQ(TextBlockAt(bytes, 336), "grp");
    EXPECT_EQ(IdAt(bytes, 368), "##TX");  // a plain text block, not MD
    // An empty text still takes the 24-byte header and one terminating zero.
    EXPECT_EQ(At<uint64_t>(bytes, 368 + 8), 25u);

    EXPECT_EQ(SaveMDF4(), 1);
    EXPECT_EQ(ReadBlock(Bytes(), kHD).Link(0), 168u);
}

// Each one-letter text takes 26 bytes, so the text at 368 ends at 394 and the second channel group
// starts at 400. Creating that group also stores the link to it in the first one, which is why the
// chain is in the file without SaveMDF4.
TEST_F(Groups, TwoChannelGroupsShareTheDataGroup) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(u"a", u"A", 4), 1);  // DG 168, CG 232, TX 336, TX 368
    ASSERT_EQ(CreateCG(u"b", u"B", 8), 1);  // CG 400, TX 504, TX 536
    const std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(ReadBlock(bytes, 168).Link(1), 232u);
    EXPECT_EQ(ReadBlock(bytes, 168).Link(0), 0u);
    EXPECT_EQ(bytes[168 + 56], 0);
    const FileBlock first = ReadBlock(bytes, 232);
    const FileBlock second = ReadBlock(bytes, 400);
    EXPECT_EQ(first.Link(0), 400u);
    EXPECT_EQ(second.id, "##CG");
    EXPECT_EQ(second.Link(0), 0u);
    EXPECT_EQ(At<uint64_t>(bytes, 232 + 72), 1u);
    EXPECT_EQ(At<uint64_t>(bytes, 400 + 72), 1u);
    EXPECT_EQ(At<uint32_t>(bytes, 232 + 96), 4u);
    EXPECT_EQ(At<uint32_t>(bytes, 400 + 96), 8u);
    EXPECT_EQ(TextBlockAt(bytes, second.Link(2)), "b");
    EXPECT_EQ(TextBlockAt(bytes, second.Link(5)), "B");
    EXPECT_EQ(Writer().currentCG->GetPosition(), 400u);
    EXPECT_EQ(Writer().currentDG->GetPosition(), 168u);
}

// An empty string and a null pointer are different requests: the first gives a 25-byte text block
// with a link to it, the second leaves the link 0 and places nothing.
TEST_F(Groups, EmptyTextsWriteEmptyBlocksNullTextsNone) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(u"", u"", 4), 1);
    std::vector<uint8_t> bytes = Bytes();
    FileBlock group = ReadBlock(bytes, 232);
    ASSERT_NE(group.Link(2), 0u);
    ASSERT_NE(group.Link(5), 0u);
    EXPECT_EQ(At<uint64_t>(bytes, group.Link(2) + 8), 25u);
    EXPECT_EQ(TextBlockAt(bytes, group.Link(2)), "");
    EXPECT_EQ(TextBlockAt(bytes, group.Link(5)), "");

    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    bytes = Bytes();
    // The second group is found through the first one's next link, at 400, because the two empty
    // text blocks end at 393.
    group = ReadBlock(bytes, ReadBlock(bytes, 232).Link(0));
    EXPECT_EQ(group.id, "##CG");
    EXPECT_EQ(group.Link(2), 0u);
    EXPECT_EQ(group.Link(5), 0u);
    EXPECT_EQ(bytes.size(), group.position + 104);  // no text behind it

    ASSERT_EQ(CreateCG(u"name only", nullptr, 4), 1);
    bytes = Bytes();
    // With no texts behind the second group, the third starts directly at 400 + 104 = 504, already
    // a multiple of 8.
    const FileBlock third = ReadBlock(bytes, group.position + 104);
    EXPECT_EQ(third.id, "##CG");
    EXPECT_EQ(TextBlockAt(bytes, third.Link(2)), "name only");
    EXPECT_EQ(third.Link(5), 0u);
}

TEST_F(Groups, DataGroupsAreChainedBelowTheHeaderBlock) {
    ASSERT_TRUE(Create());
    EXPECT_EQ(CreateDG(), 1);  // 168
    EXPECT_EQ(CreateDG(), 1);  // 232
    EXPECT_EQ(CreateDG(), 1);  // 296
    EXPECT_EQ(SaveMDF4(), 1);
    const std::vector<uint8_t> bytes = Bytes();
    // Three 64-byte data groups follow the header block: 168 + 3 * 64 = 360.
    ASSERT_EQ(bytes.size(), 360u);
    EXPECT_EQ(ReadBlock(bytes, kHD).Link(0), 168u);
    EXPECT_EQ(ReadBlock(bytes, 168).Link(0), 232u);
    EXPECT_EQ(ReadBlock(bytes, 232).Link(0), 296u);
    EXPECT_EQ(ReadBlock(bytes, 296).Link(0), 0u);
    for (uint64_t at : {168, 232, 296}) {
        EXPECT_EQ(ReadBlock(bytes, at).id, "##DG");
        EXPECT_EQ(ReadBlock(bytes, at).length, 64u);
    }
}

// CreateDG ends the filling of the earlier data group. The next channel group hangs below the new
// one at 336 and starts its own chain, so the first group's next link stays 0.
TEST_F(Groups, ChannelGroupsGoIntoTheNewestDataGroup) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);  // DG 168, CG 232
    ASSERT_EQ(CreateDG(), 1);                      // DG 336
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);  // CG 400
    const std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(ReadBlock(bytes, 168).Link(0), 336u);
    EXPECT_EQ(ReadBlock(bytes, 168).Link(1), 232u);
    EXPECT_EQ(ReadBlock(bytes, 336).Link(1), 400u);
    EXPECT_EQ(ReadBlock(bytes, 232).Link(0), 0u);  // groups of different data groups are not chained
}

TEST_F(Groups, TheCycleCountReachesTheFileWithTheGroupsNextWrite) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);  // CG 232
    // The count is the second 8-byte field of the record, behind the record id: 72 + 8 = 80.
    const uint64_t count = 232 + 80;
    SetCGCycleCount(1000);
    EXPECT_EQ(At<uint64_t>(Bytes(), count), 0u);  // nothing written yet
    const CNDescription first = Channel("a", 0, 0, 4);
    // CreateCN writes the current group, and the pending count goes into the file with it.
    ASSERT_EQ(CreateCN(&first), 1);
    EXPECT_EQ(At<uint64_t>(Bytes(), count), 1000u);

    // After the group's last channel: neither SaveMDF4 nor CreateDG writes the group.
    SetCGCycleCount(2000);
    EXPECT_EQ(SaveMDF4(), 1);
    ASSERT_EQ(CreateDG(), 1);
    EXPECT_EQ(At<uint64_t>(Bytes(), count), 1000u);
    // Closing does not write the group either, so a count set after the last channel stays in
    // memory. Callers have to set it before the group's last write.
    EXPECT_NE(CloseMDF4(), 0);
    EXPECT_EQ(At<uint64_t>(Bytes(), count), 1000u);
}

TEST_F(Groups, TheNextGroupOfTheSameDataGroupStoresThePreviousCount) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);  // CG 232
    SetCGCycleCount(3000);
    // Linking the new group into the chain writes the previous one, which carries its count along
    // even though it has no channels.
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    EXPECT_EQ(At<uint64_t>(Bytes(), 232 + 80), 3000u);
}

TEST_F(Groups, TheCycleCountIsAFull64BitValue) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    // This is 2 to the power of 32; a count cut to 32 bits anywhere on the way would arrive as 0.
    SetCGCycleCount(4294967296ull);
    const CNDescription channel = Channel("a", 0, 0, 4);
    ASSERT_EQ(CreateCN(&channel), 1);
    EXPECT_EQ(At<uint64_t>(Bytes(), 232 + 80), 4294967296ull);
    SetCGCycleCount(0xFFFFFFFFFFFFFFFFull);
    const CNDescription second = Channel("b", 0, 0, 4);
    ASSERT_EQ(CreateCN(&second), 1);
    EXPECT_EQ(At<uint64_t>(Bytes(), 232 + 80), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(Groups, WithoutACurrentGroupChannelsAndCountsAreRefused) {
    ASSERT_TRUE(Create());
    const CNDescription channel = Channel("a", 0, 0, 4);
    // Before the first CreateCG.
    EXPECT_EQ(CreateCN(&channel), 0);
    // SetCGCycleCount returns nothing, so the unchanged file size is the evidence that the call
    // had no effect.
    SetCGCycleCount(5);
    EXPECT_EQ(Bytes().size(), 168u);
    ASSERT_EQ(CreateDG(), 1);
    EXPECT_EQ(CreateCN(&channel), 0);
    // Only the data group was added: 168 + 64 = 232.
    EXPECT_EQ(Bytes().size(), 232u);

    // After CreateDG, the previous data group's group and channel are gone:
    // nothing designates them.
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);  // CG 232
    ASSERT_EQ(CreateCN(&channel), 1);
    ASSERT_EQ(CreateDG(), 1);
    EXPECT_EQ(Writer().currentCG, nullptr);
    EXPECT_EQ(Writer().currentCN, nullptr);
    const std::vector<uint8_t> before = Bytes();
    EXPECT_EQ(CreateCN(&channel), 0);
    SetCGCycleCount(77);
    // Comparing the whole content also catches a change inside existing blocks, which a size check
    // would miss.
    EXPECT_EQ(Bytes(), before);

    // The next CreateCG makes everything usable again.
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    // The count has to be set again, because the 77 given while no group was current was dropped.
    SetCGCycleCount(77);
    EXPECT_EQ(CreateCN(&channel), 1);
    const uint64_t group = Writer().currentCG->GetPosition();
    EXPECT_EQ(At<uint64_t>(Bytes(), group + 80), 77u);
    // The first data group's channel group keeps its 0, so neither call with 77 reached it.
    EXPECT_EQ(At<uint64_t>(Bytes(), 232 + 80), 0u);
}

TEST_F(Groups, AClosedFileMakesNoGroups) {
    ASSERT_TRUE(Create());
    // Closing right after Create adds no blocks, so 168 remains the size to compare with after the
    // refused calls.
    ASSERT_NE(CloseMDF4(), 0);
    EXPECT_EQ(CreateDG(), 0);
    EXPECT_EQ(CreateCG(u"g", u"c", 4), 0);
    SetCGCycleCount(3);
    EXPECT_EQ(Bytes().size(), 168u);
}

// Once records are stored, the group's count comes from them and SetCGCycleCount no longer changes
// it. The test also follows the data group's link, because from then on the group shown by the
// file is a copy and not the block at 232.
TEST_F(Groups, TheCountOfAGroupWithStoredRecordsIsTheirs) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);  // CG 232
    const CNDescription first = Channel("a", 0, 0, 4);
    ASSERT_EQ(CreateCN(&first), 1);
    const uint32_t records[] = {1, 2};
    // The group has 4 data bytes per record, so these 8 bytes are two records and the count
    // becomes 2.
    ASSERT_EQ(WriteData(records, sizeof records, 0), TROVEX_WRITE_OK);
    // The data group shows the group from the copy in its data list's page.
    const uint64_t shown = At<uint64_t>(Bytes(), 168 + 32);
    ASSERT_NE(shown, 232u);
    EXPECT_EQ(At<uint64_t>(Bytes(), shown + 80), 2u);
    SetCGCycleCount(1000);  // ignored: the group's records are stored
    const CNDescription second = Channel("b", 0, 0, 4);
    ASSERT_EQ(CreateCN(&second), 1);  // writes the group in full, where the file shows it
    const auto f = Bytes();
    // The link still leads to the same copy, so the rewrite must have gone there for the new
    // content to be visible.
    EXPECT_EQ(At<uint64_t>(f, 168 + 32), shown);
    EXPECT_EQ(At<uint64_t>(f, shown + 80), 2u);
    EXPECT_NE(At<uint64_t>(f, shown + 32), 0u);  // cg_cn_first
}

}  // namespace
}  // namespace trovex::test
