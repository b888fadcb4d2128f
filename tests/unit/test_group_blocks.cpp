// DG, CG, CN, CC and SI blocks and the chain operations that hang them into
// the tree below the header block.
#include "test_support.h"

#include <memory>

#include "blocks/group_blocks.h"
#include "blocks/text_blocks.h"
#include "file/mdf4_file.h"
#include "tests/support/block_loader.h"

namespace trovex::test {
namespace {

// Block classes that count their releases.
struct CountedCN : M4CNBlock {
    // The counter is held by reference, so it has to live at least as long as the block that
    // counts in it.
    explicit CountedCN(int& c) : released(c) {}
    ~CountedCN() override { ++released; }
    int& released;
};
struct CountedCG : M4CGBlock {
    explicit CountedCG(int& c) : M4CGBlock(1, false), released(c) {}
    ~CountedCG() override { ++released; }
    int& released;
};
struct CountedDG : M4DGBlock {
    explicit CountedDG(int& c) : M4DGBlock(0), released(c) {}
    ~CountedDG() override { ++released; }
    int& released;
};

// Follows a channel chain through memory and file. The first channel is linked from the group, the
// second from the first channel, and the group keeps just the last one in memory.
TEST(ChannelChain, FirstChannelSetsTheGroupLinkLaterOnesTheNextLink) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1);
    ASSERT_EQ(group.Place(&scratch.file, kPlaceAll), 168u);

    int released = 0;
    EXPECT_TRUE(group.AppendCN(std::make_unique<CountedCN>(released)));
    M4CNBlock* first = group.LastCN();
    ASSERT_NE(first, nullptr);
    // 168 + 104 bytes of group block. The channel takes 160 bytes, so the second one below lies at
    // 272 + 160 = 432.
    EXPECT_EQ(first->GetPosition(), 272u);
    EXPECT_EQ(group.GetLink(M4CGBlock::kIndexFirstCN), 272u);
    EXPECT_EQ(group.LastCN(), first);
    // The group is written with its first channel: that write is the link.
    EXPECT_EQ(At<uint64_t>(scratch.Bytes(), 168 + 32), 272u);
    EXPECT_EQ(IdAt(scratch.Bytes(), 272), "##CN");

    // Appending the next channel rewrites this block whole, not just its link, so the change must
    // reach the file then.
    first->cn_bit_count = 32;  // changed in memory only
    // This frees the first channel, and the pointer to it must not be used afterwards; the checks
    // below read it from the file. The new channel is not a counted one because the group,
    // declared before the counter, outlives it.
    EXPECT_TRUE(group.AppendCN(std::make_unique<M4CNBlock>()));
    M4CNBlock* second = group.LastCN();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetPosition(), 432u);
    EXPECT_EQ(released, 1);  // the previous channel is gone
    EXPECT_EQ(group.LastCN(), second);
    EXPECT_EQ(group.GetLink(M4CGBlock::kIndexFirstCN), 272u);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(At<uint64_t>(bytes, 272 + 24), 432u);  // cn_cn_next rewritten in place
    // The bit count lies at 96: 24 bytes of header, 64 of links and 8 into the record.
    EXPECT_EQ(At<uint32_t>(bytes, 272 + 96), 32u);   // with the record as it stood
    EXPECT_EQ(At<uint64_t>(bytes, 272 + 8), 160u);
}

TEST(ChannelChain, AppendingNothingChangesNothing) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1);
    group.Place(&scratch.file, kPlaceAll);
    EXPECT_TRUE(group.AppendCN(std::make_unique<M4CNBlock>()));
    M4CNBlock* first = group.LastCN();
    const uint64_t end = scratch.file.GetSize();
    // A null block is refused before anything is touched: the tail stays, the file does not grow
    // and the tail's next link stays 0.
    EXPECT_FALSE(group.AppendCN(nullptr));
    EXPECT_EQ(group.LastCN(), first);
    EXPECT_EQ(scratch.file.GetSize(), end);
    EXPECT_EQ(first->GetLink(M4CNBlock::kIndexNext), 0u);
}

TEST(ChannelChain, AChannelThatGetsNoPositionIsNotLinked) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1);
    group.Place(&scratch.file, kPlaceAll);
    EXPECT_TRUE(group.AppendCN(std::make_unique<M4CNBlock>()));
    M4CNBlock* first = group.LastCN();
    const uint64_t firstAt = first->GetPosition();
    // With the file closed the new channel can get no position, so the append has to fail before
    // any link is set.
    scratch.file.Close();
    int released = 0;
    // The group takes ownership even when it fails, so the rejected channel is destroyed inside
    // the call.
    EXPECT_FALSE(group.AppendCN(std::make_unique<CountedCN>(released)));
    EXPECT_EQ(released, 1);  // not appended: the next channel links from the same tail
    EXPECT_EQ(group.GetLink(M4CGBlock::kIndexFirstCN), firstAt);
    EXPECT_EQ(group.LastCN(), first);
    EXPECT_EQ(first->GetLink(M4CNBlock::kIndexNext), 0u);
}

// A channel whose group cannot be written is not linked: for the first
// channel that write is the link, for a later one it comes first.
TEST(ChannelChain, AChannelWhoseGroupCannotBeWrittenIsNotLinked) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    auto data = std::make_unique<M4CGBlock>(1);
    M4CGBlock& group = *data;
    ASSERT_NE(group.Place(&scratch.file, kPlaceAll), 0u);
    const uint64_t groupAt = group.GetPosition();
    // The group's block moves to where nothing may be written: beyond the
    // largest offset the platform takes.
    group.Relocate(uint64_t{1} << 63);
    int released = 0;
    EXPECT_FALSE(group.AppendCN(std::make_unique<CountedCN>(released)));
    EXPECT_EQ(released, 1);
    // The link must be 0 again or still, or the group would lead to a channel it does not keep.
    EXPECT_EQ(group.GetLink(M4CGBlock::kIndexFirstCN), 0u);
    EXPECT_EQ(group.LastCN(), nullptr);

    // Back at its old place the group accepts a channel, so the failed attempt has left it usable.
    // This channel becomes the tail for the second half of the test.
    group.Relocate(groupAt);
    EXPECT_TRUE(group.AppendCN(std::make_unique<M4CNBlock>()));
    M4CNBlock* first = group.LastCN();
    group.Relocate(uint64_t{1} << 63);
    EXPECT_FALSE(group.AppendCN(std::make_unique<CountedCN>(released)));
    EXPECT_EQ(released, 2);
    EXPECT_EQ(group.LastCN(), first);
    EXPECT_EQ(first->GetLink(M4CNBlock::kIndexNext), 0u);
    // The tail's next link lies right behind its 24-byte header. It is 0 in the file as well, so a
    // reader of the file finds the chain ending here too.
    EXPECT_EQ(At<uint64_t>(scratch.Bytes(), first->GetPosition() + 24), 0u);
}

// The same pattern one level up: the data group keeps its last group, which in turn keeps its last
// channel, so replacing the group lets go of both.
TEST(GroupChain, SecondGroupLinksTheFirstAndReleasesItWithItsLastChannel) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4DGBlock data(0);
    ASSERT_EQ(data.Place(&scratch.file, kPlaceAll), 168u);
    int groups = 0;
    int channels = 0;
    EXPECT_TRUE(data.AppendCG(std::make_unique<CountedCG>(groups)));
    M4CGBlock* first = data.LastCG();
    ASSERT_NE(first, nullptr);
    // The data group block is 24 + 32 + 8 = 64 bytes long, so its first group follows at 168 + 64
    // = 232.
    EXPECT_EQ(first->GetPosition(), 232u);
    EXPECT_EQ(data.GetLink(M4DGBlock::kIndexFirstCG), 232u);
    first->AppendCN(std::make_unique<CountedCN>(channels));
    // The count is changed in memory after the group was placed. It reaches the file when the
    // group is rewritten with its next link.
    first->cg_cycle_count = 1000;  // as SetCGCycleCount leaves it

    // From here on the old group and its channel are gone, and their pointers are invalid. The
    // links and the count are therefore read back from the file at 232.
    EXPECT_TRUE(data.AppendCG(std::make_unique<M4CGBlock>(1, false)));
    M4CGBlock* second = data.LastCG();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(data.LastCG(), second);
    EXPECT_EQ(data.GetLink(M4DGBlock::kIndexFirstCG), 232u);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(At<uint64_t>(bytes, 232 + 24), second->GetPosition());
    // The cycle count lies at 80: 24 bytes of header, six links of 8 bytes and the 8-byte record
    // id.
    EXPECT_EQ(At<uint64_t>(bytes, 232 + 80), 1000u);  // the fixed part carries the count
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 32), 232u);   // written for the first group only
}

// The top level of the chain: the header block keeps the last data group, and replacing that frees
// three levels at once.
TEST(DataGroupChain, SecondDataGroupReleasesTheFirstWithItsLastGroupAndChannel) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4HDBlock& header = scratch.file.Header();
    int dataGroups = 0;
    int groups = 0;
    int channels = 0;
    EXPECT_TRUE(header.AppendDG(std::make_unique<CountedDG>(dataGroups)));
    M4DGBlock* first = header.LastDG();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetPosition(), 168u);
    // This link is set in memory only. The header's first link in the file, at 64 + 24, is still 0
    // at the end of the test.
    EXPECT_EQ(header.GetLink(M4HDBlock::kIndexFirstDG), 168u);
    EXPECT_EQ(header.LastDG(), first);
    EXPECT_TRUE(first->AppendCG(std::make_unique<CountedCG>(groups)));
    M4CGBlock* group = first->LastCG();
    group->AppendCN(std::make_unique<CountedCN>(channels));

    // The first data group is rewritten with its next link before it is let go, as the check at
    // 168 + 24 shows.
    EXPECT_TRUE(header.AppendDG(std::make_unique<M4DGBlock>(0)));
    M4DGBlock* second = header.LastDG();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dataGroups, 1);
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(header.LastDG(), second);
    EXPECT_EQ(header.GetLink(M4HDBlock::kIndexFirstDG), 168u);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 24), second->GetPosition());
    EXPECT_EQ(At<uint64_t>(bytes, 64 + 24), 0u);  // the header block is not written

    const uint64_t end = scratch.file.GetSize();
    EXPECT_FALSE(header.AppendDG(nullptr));  // changes nothing, writes nothing
    EXPECT_EQ(header.LastDG(), second);
    EXPECT_EQ(scratch.file.GetSize(), end);
    EXPECT_EQ(scratch.Bytes(), bytes);
}

TEST(DataGroupChain, ReleasingADataGroupReleasesItsLastGroupAndChannel) {
    // The counters are declared before the blocks that count in them, so they still exist when the
    // inner scope destroys the data group.
    int groups = 0;
    int channels = 0;
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    {
        M4DGBlock data(0);
        ASSERT_NE(data.Place(&scratch.file, kPlaceAll), 0u);
        EXPECT_TRUE(data.AppendCG(std::make_unique<CountedCG>(groups)));
        M4CGBlock* group = data.LastCG();
        ASSERT_NE(group, nullptr);
        EXPECT_TRUE(group->AppendCN(std::make_unique<CountedCN>(channels)));
    }
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(channels, 1);
    // Without a file a group is not kept, nor is its data group changed.
    M4DGBlock unplaced(0);
    // The data group was never placed and so has no file to put the group in. The call still owns
    // the group and destroys it, which brings the counter to 2.
    EXPECT_FALSE(unplaced.AppendCG(std::make_unique<CountedCG>(groups)));
    EXPECT_EQ(groups, 2);
    EXPECT_EQ(unplaced.LastCG(), nullptr);
    EXPECT_EQ(unplaced.GetLink(M4DGBlock::kIndexFirstCG), 0u);
}

// AttachChild takes the child by reference: the caller goes on owning it, and the parent records
// just its position.
TEST(AttachChild, PlacesTheChildOnlyOnAnEmptyLink) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CNBlock channel;
    ASSERT_EQ(channel.Place(&scratch.file, kPlaceAll), 168u);
    M4TXBlock name("n");
    EXPECT_TRUE(channel.AttachChild(name, M4CNBlock::kIndexName));
    // The name follows the channel directly: 168 + 160 = 328.
    EXPECT_EQ(name.GetPosition(), 328u);
    EXPECT_EQ(channel.GetLink(M4CNBlock::kIndexName), 328u);
    EXPECT_EQ(TextBlockAt(scratch.Bytes(), 328), "n");

    const std::vector<uint8_t> before = scratch.Bytes();
    const uint64_t end = scratch.file.GetSize();
    M4TXBlock other("other");
    // The link is taken, so the call must fail before it places the child. Otherwise the file
    // would grow by a block that no link leads to.
    EXPECT_FALSE(channel.AttachChild(other, M4CNBlock::kIndexName));
    EXPECT_EQ(other.GetPosition(), 0u);
    EXPECT_EQ(channel.GetLink(M4CNBlock::kIndexName), 328u);
    EXPECT_EQ(scratch.file.GetSize(), end);
    EXPECT_EQ(scratch.Bytes(), before);

    // An index beyond the list grows it.
    M4TXBlock extra("e");
    // A channel starts with eight links, so index 9 adds slots 8 and 9 and the count becomes 10.
    EXPECT_TRUE(channel.AttachChild(extra, 9));
    EXPECT_EQ(channel.GetLinkCount(), 10u);
    EXPECT_EQ(channel.GetLink(9), extra.GetPosition());
}

TEST(AttachChild, FailsWhenTheParentHasNoFile) {
    M4CNBlock channel;
    M4TXBlock name("n");
    EXPECT_FALSE(channel.AttachChild(name, M4CNBlock::kIndexName));
    EXPECT_EQ(channel.GetLink(M4CNBlock::kIndexName), 0u);
    // Position 0 means that the block has no place in a file, so the child is as unplaced as
    // before the call.
    EXPECT_EQ(name.GetPosition(), 0u);
}

// Reads the block byte by byte. The record starts at 24 + 4 * 8 = 56 and is 24 bytes long, so the
// values begin at 80 and the block ends at 96.
TEST(ConversionBlock, ALinearConversionIs96BytesWithOffsetAndFactor) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CCLinear linear(-40.0, 0.1);
    EXPECT_EQ(linear.GetHeader().id, kIdCC);
    ASSERT_EQ(linear.Place(&scratch.file, kPlaceAll), 168u);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    ASSERT_EQ(bytes.size(), 168u + 96);
    const FileBlock block = ReadBlock(bytes, 168);
    EXPECT_EQ(block.id, "##CC");
    EXPECT_EQ(block.length, 96u);
    EXPECT_EQ(block.linkCount, 4u);
    EXPECT_EQ(bytes[168 + 56], 1);                    // cc_type linear
    EXPECT_EQ(bytes[168 + 57], 0);                    // cc_precision
    EXPECT_EQ(At<uint16_t>(bytes, 168 + 58), 0u);     // cc_flags
    EXPECT_EQ(At<uint16_t>(bytes, 168 + 60), 0u);     // cc_ref_count
    EXPECT_EQ(At<uint16_t>(bytes, 168 + 62), 2u);     // cc_val_count
    // The physical range was not set, so its two doubles are 0; they take up their 16 bytes all
    // the same.
    EXPECT_EQ(At<double>(bytes, 168 + 64), 0.0);
    EXPECT_EQ(At<double>(bytes, 168 + 72), 0.0);
    EXPECT_EQ(At<double>(bytes, 168 + 80), -40.0);
    EXPECT_EQ(At<double>(bytes, 168 + 88), 0.1);
}

TEST(ChannelGroupBlock, RecordFieldsLieAtTheirOffsets) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1);
    group.cg_data_bytes = 12;
    ASSERT_EQ(group.Place(&scratch.file, kPlaceAll), 168u);
    // The position is 24 bytes of header, 48 of links and 8 of record id behind the start of the
    // block.
    EXPECT_EQ(group.CycleCountPosition(), 168u + 80);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 72), 1u);   // cg_record_id
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 80), 0u);   // cg_cycle_count
    EXPECT_EQ(At<uint16_t>(bytes, 168 + 88), 0u);   // cg_flags
    EXPECT_EQ(At<uint32_t>(bytes, 168 + 96), 12u);  // cg_data_bytes
    EXPECT_EQ(At<uint32_t>(bytes, 168 + 100), 0u);  // cg_inval_bytes

    // The second argument sets cg_flags to 1; with false, or left out, it stays 0.
    M4CGBlock variable(5, true);
    EXPECT_EQ(variable.cg_record_id, 5u);
    EXPECT_EQ(variable.cg_flags, 1);
    // Index 9 grows the list from six links to ten. The block is not placed, so its position
    // counts as 0 and the result is 24 + 10 * 8 + 8 = 112; a fixed offset of 80 would miss the
    // added links.
    variable.SetLink(9, 0);  // the count lies behind all links
    EXPECT_EQ(variable.CycleCountPosition(), 24u + 80 + 8);

    M4DGBlock data(3);
    ASSERT_NE(data.Place(&scratch.file, kPlaceAll), 0u);
    // The constructor argument is the first data byte, behind 24 bytes of header and four links:
    // 24 + 32 = 56.
    EXPECT_EQ(scratch.Bytes()[data.GetPosition() + 56], 3);
}

TEST(ChannelBlock, RecordFieldsLieAtTheirOffsets) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CNBlock channel;
    channel.cn_type = 2;
    channel.cn_sync_type = 1;
    channel.cn_data_type = 4;
    channel.cn_bit_offset = 3;
    // Four different bytes, so a wrong byte order or a field cut to fewer bytes changes the value
    // read back.
    channel.cn_byte_offset = 0x11223344;
    channel.cn_bit_count = 64;
    channel.cn_flags = 8;
    channel.cn_val_range_min = -10.0;
    channel.cn_val_range_max = 10.0;
    // This is the last of the record's doubles, at 64 of 72 bytes. A field before it with the
    // wrong width would move it.
    channel.cn_limit_ext_max = 7.5;
    ASSERT_EQ(channel.Place(&scratch.file, kPlaceAll), 168u);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    // The record starts behind 24 bytes of header and eight links of 8 bytes.
    const uint64_t r = 168 + 88;
    EXPECT_EQ(bytes[r + 0], 2);
    EXPECT_EQ(bytes[r + 1], 1);
    EXPECT_EQ(bytes[r + 2], 4);
    EXPECT_EQ(bytes[r + 3], 3);
    EXPECT_EQ(At<uint32_t>(bytes, r + 4), 0x11223344u);
    EXPECT_EQ(At<uint32_t>(bytes, r + 8), 64u);
    EXPECT_EQ(At<uint32_t>(bytes, r + 12), 8u);
    EXPECT_EQ(At<double>(bytes, r + 24), -10.0);
    EXPECT_EQ(At<double>(bytes, r + 32), 10.0);
    EXPECT_EQ(At<double>(bytes, r + 64), 7.5);
}

// Loading must cope with a data section of another length than the 24-byte record: too little is
// padded with zeros, and what is left over becomes values.
TEST(ConversionBlock, LoadingSplitsTheDataSectionIntoRecordAndValues) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // Shorter than the record: the first 10 bytes are filled, the rest stays 0.
    const uint64_t shortAt = AppendRaw(scratch.file, RawBlock("##CC", 0, {0, 0, 0, 0}, Counting(10)));
    // Longer: 24-byte record, then 12 bytes, which give two values.
    std::vector<uint8_t> data(24, 0);
    // Byte 0 is cc_type, and byte 6 is the low byte of cc_val_count, which gives a conversion of
    // type 1 with two values.
    data[0] = 1;
    data[6] = 2;
    const double offset = 5.0;
    // 24 + 12 bytes: one whole double and the first four bytes of another, which must still count
    // as a second value.
    data.resize(36);
    std::memcpy(data.data() + 24, &offset, 8);
    data[32] = 0xAA;
    const uint64_t longAt = AppendRaw(scratch.file, RawBlock("##CC", 0, {0, 0, 0, 0}, data));

    std::unique_ptr<m4Block> shortBlock = LoadBlock(scratch.file, shortAt);
    auto* shortCC = dynamic_cast<M4CCBlock*>(shortBlock.get());
    ASSERT_NE(shortCC, nullptr);
    const auto* record = static_cast<const uint8_t*>(shortCC->GetRecord());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(record[i], i + 1) << i;
    for (int i = 10; i < 24; ++i) EXPECT_EQ(record[i], 0) << i;
    // Bytes 6 and 7 of the short record are 7 and 8, so cc_val_count reads 0x0807, yet there are
    // no values: their number follows from the length of the data and not from the count.
    EXPECT_EQ(shortCC->Elements().Size(), 0u);

    std::unique_ptr<m4Block> longBlock = LoadBlock(scratch.file, longAt);
    auto* longCC = dynamic_cast<M4CCBlock*>(longBlock.get());
    ASSERT_NE(longCC, nullptr);
    EXPECT_EQ(longCC->cc_type, 1);
    EXPECT_EQ(longCC->cc_val_count, 2);
    ASSERT_EQ(longCC->Elements().Size(), 2u);
    EXPECT_EQ(longCC->Elements()[0], 5.0);
    uint64_t second = 0;
    // Compares the bits instead of a number: the low byte is 0xAA from the file, and the four
    // bytes the file does not have must be 0.
    std::memcpy(&second, &longCC->Elements()[1], 8);
    EXPECT_EQ(second, 0xAAu);
}

}  // namespace
}  // namespace trovex::test
