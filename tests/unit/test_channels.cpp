// CreateCN: channel blocks, their texts and the linear conversion completed
// with its single-precision physical range.
#include "test_support.h"

#include <cmath>

#include "interface/writer_state.h"

namespace trovex::test {
namespace {

using Channels = WriterTest;

// Builds a description in which each of the six texts is chosen by the caller, while the value
// placement stays fixed at type 0, offset 0 and 4 bytes. Tests that need another placement, range
// or factor overwrite those fields on the returned object before they call CreateCN.
CNDescription DataChannel(const std::string& name, const std::string& unit, const std::string& comment,
                          const std::string& convName, const std::string& convUnit,
                          const std::string& convComment) {
    return support::ChannelDescription(name).Value(0, 0, 4).Unit(unit).Comment(comment).ConversionTexts(
        convName, convUnit, convComment);
}

// Describes an 8-byte time channel of channel type 2. The comment and conversion name are filled
// on purpose: if CreateCN used them for a master, extra text or conversion blocks would appear and
// the exact file size checked in AMasterChannelHasNoCommentAndNoConversion would no longer match.
CNDescription Master(int32_t syncType) {
    CNDescription d = Channel("time", 4, 0, 8);
    d.channelType = 2;
    d.syncType = syncType;
    support::SetText(d.unit, "s");
    support::SetText(d.comment, "never read");
    support::SetText(d.convName, "never read");
    return d;
}

// Positions of a channel's blocks, following its links in the file.
struct ChannelInFile {
    FileBlock channel;
    FileBlock conversion;
};

// Takes a snapshot of the file and the position of a CN block, then follows link 4 to the CC
// block. Texts are not resolved here; callers do that through the links of the two blocks.
ChannelInFile ReadChannel(const std::vector<uint8_t>& bytes, uint64_t at) {
    ChannelInFile c;
    c.channel = ReadBlock(bytes, at);
    // A zero link means that there is no conversion, as for a master channel. In that case the
    // conversion member stays default-constructed and must not be used for lookups.
    if (c.channel.Link(4) != 0) c.conversion = ReadBlock(bytes, c.channel.Link(4));
    return c;
}

// Checks the whole byte layout of one data channel. Every block starts on a multiple of 8, so each
// position follows from the end of the block before it: the name at 560 takes 24 header bytes, 5
// letters and a terminator, ends at 590, and the unit starts at 592.
TEST_F(Channels, ADataChannelIsPlacedWithItsTextsAndConversion) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(u"grp", u"", 12), 1);  // DG 168, CG 232, texts 336 and 368, end 393
    CNDescription d = DataChannel("speed", "km/h", "c", "n", "u", "");
    d.dataType = 4;
    d.byteOffset = 8;
    d.byteCount = 4;
    d.flags = 8;
    d.rangeMin = 0;
    d.rangeMax = 4095;
    d.convFactor = 0.1;
    d.convOffset = -40;
    EXPECT_EQ(CreateCN(&d), 1);

    // CN 400, its name 560, unit 592, comment 624, CC 656, the conversion's
    // name 752, unit 784 and comment 816.
    const std::vector<uint8_t> bytes = Bytes();
    // The last block is the empty conversion comment: 24 header bytes and one terminator. Padding
    // goes in front of a block when it is placed, not behind it, so the file ends at 841 and not
    // at 848.
    ASSERT_EQ(bytes.size(), 816u + 25);
    // The group was already in the file before the channel existed, so creating the channel has to
    // update the group's first-channel link there.
    EXPECT_EQ(ReadBlock(bytes, 232).Link(1), 400u);  // cg_cn_first

    const FileBlock cn = ReadBlock(bytes, 400);
    EXPECT_EQ(cn.id, "##CN");
    EXPECT_EQ(cn.length, 160u);
    EXPECT_EQ(cn.linkCount, 8u);
    // Link 0 is the next channel, 2 the name, 4 the conversion, 6 the unit and 7 the comment. The
    // other links stay 0, and so does link 0, because no channel follows yet.
    const uint64_t expectedLinks[8] = {0, 0, 560, 0, 656, 0, 592, 624};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(cn.Link(i), expectedLinks[i]) << i;
    // The data part starts behind the 24-byte header and 8 links of 8 bytes, 24 + 64 = 88. The
    // other tests use the same base, so their at + 100 is the flags field at r + 12.
    const uint64_t r = 400 + 88;
    EXPECT_EQ(bytes[r + 0], 0);                      // cn_type
    EXPECT_EQ(bytes[r + 1], 0);                      // cn_sync_type
    EXPECT_EQ(bytes[r + 2], 4);                      // cn_data_type
    EXPECT_EQ(bytes[r + 3], 0);                      // cn_bit_offset
    EXPECT_EQ(At<uint32_t>(bytes, r + 4), 8u);       // cn_byte_offset
    // The description counts bytes and the block counts bits: 4 * 8 = 32.
    EXPECT_EQ(At<uint32_t>(bytes, r + 8), 32u);      // cn_bit_count
    EXPECT_EQ(At<uint32_t>(bytes, r + 12), 8u);      // cn_flags
    EXPECT_EQ(At<uint32_t>(bytes, r + 16), 0u);      // cn_inval_bit_pos
    EXPECT_EQ(At<double>(bytes, r + 24), 0.0);       // cn_val_range_min
    EXPECT_EQ(At<double>(bytes, r + 32), 4095.0);    // cn_val_range_max
    for (uint64_t i = r + 40; i < r + 72; ++i) EXPECT_EQ(bytes[i], 0) << i;  // limits
    EXPECT_EQ(TextBlockAt(bytes, 560), "speed");
    EXPECT_EQ(TextBlockAt(bytes, 592), "km/h");
    EXPECT_EQ(TextBlockAt(bytes, 624), "c");

    const FileBlock cc = ReadBlock(bytes, 656);
    EXPECT_EQ(cc.id, "##CC");
    EXPECT_EQ(cc.length, 96u);
    EXPECT_EQ(cc.Link(0), 752u);
    EXPECT_EQ(cc.Link(1), 784u);
    EXPECT_EQ(cc.Link(2), 816u);
    EXPECT_EQ(cc.Link(3), 0u);
    // The conversion has 4 links, so its data part starts at 24 + 32 = 56. Its values follow at
    // 64: physical minimum, physical maximum, offset, factor. The offset comes before the factor,
    // an order that is easy to swap by mistake.
    EXPECT_EQ(bytes[656 + 56], 1);                   // cc_type linear
    EXPECT_EQ(At<uint16_t>(bytes, 656 + 58), 2u);    // cc_flags: physical range valid
    EXPECT_EQ(At<uint16_t>(bytes, 656 + 62), 2u);    // cc_val_count
    EXPECT_EQ(At<double>(bytes, 656 + 64), -40.0);
    // The raw maximum passed through the conversion: 4095 * 0.1 - 40 = 369.5. The raw minimum 0
    // gives just the offset, which is why -40 appears both here as the physical minimum and again
    // as the offset.
    EXPECT_EQ(At<double>(bytes, 656 + 72), 369.5);
    EXPECT_EQ(At<double>(bytes, 656 + 80), -40.0);
    EXPECT_EQ(At<double>(bytes, 656 + 88), 0.1);
    for (uint64_t at : {752, 784, 816}) EXPECT_EQ(IdAt(bytes, at), "##TX") << at;
    EXPECT_EQ(TextBlockAt(bytes, 752), "n");
    EXPECT_EQ(TextBlockAt(bytes, 784), "u");
    EXPECT_EQ(TextBlockAt(bytes, 816), "");

    const WriterState& state = Writer();
    ASSERT_NE(state.currentCN, nullptr);
    EXPECT_EQ(state.currentCN->GetPosition(), 400u);
    ASSERT_NE(state.currentCC, nullptr);
    EXPECT_EQ(state.currentCC->GetPosition(), 656u);
}

// A master channel keeps only its name and unit. The conversion and comment links must be 0, and
// the file size proves that no unlinked block was written for them either.
TEST_F(Channels, AMasterChannelHasNoCommentAndNoConversion) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 8), 1);  // DG 168, CG 232
    const CNDescription master = Master(1);
    EXPECT_EQ(CreateCN(&master), 1);
    const std::vector<uint8_t> bytes = Bytes();
    // The group was created with null texts and so has no text blocks behind it. The channel
    // therefore follows directly at 232 + 104 = 336.
    const FileBlock cn = ReadBlock(bytes, 336);
    EXPECT_EQ(bytes[336 + 88], 2);
    EXPECT_EQ(bytes[336 + 89], 1);
    EXPECT_EQ(cn.Link(4), 0u);
    EXPECT_EQ(cn.Link(7), 0u);
    EXPECT_EQ(TextBlockAt(bytes, cn.Link(2)), "time");
    EXPECT_EQ(TextBlockAt(bytes, cn.Link(6)), "s");
    // The channel, its name (29 bytes at 496) and its unit (26 at 528): nothing else.
    EXPECT_EQ(cn.Link(2), 496u);
    EXPECT_EQ(cn.Link(6), 528u);
    EXPECT_EQ(bytes.size(), 528u + 26);
    // No data channel has been made in this file, so there is no conversion that could be current.
    EXPECT_EQ(Writer().currentCC, nullptr);
}

TEST_F(Channels, AMasterChannelLeavesTheLastConversionCurrent) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 8), 1);
    const CNDescription data = Channel("v", 0, 0, 4);
    ASSERT_EQ(CreateCN(&data), 1);
    // Kept only to compare identity. The writer still owns the block, and the test must see the
    // same object afterwards, not an equal one.
    const M4CCBlock* conversion = Writer().currentCC.get();
    ASSERT_NE(conversion, nullptr);
    const CNDescription master = Master(1);
    ASSERT_EQ(CreateCN(&master), 1);
    EXPECT_EQ(Writer().currentCC.get(), conversion);
}

// Only channel type 2 is passed on; any other value is written as 0. Whether the conversion and
// the comment exist depends on the same decision, so the last column covers both links.
TEST_F(Channels, ChannelAndSyncTypesTakeTheirDefaultsOutsideTheKnownValues) {
    struct Case {
        int32_t channelType;
        int32_t syncType;
        uint8_t cnType;
        uint8_t cnSync;
        bool conversion;
    };
    // For a master, sync types 1 to 4 are kept and others become 0, as 7 and -1 show. For other
    // channel types the sync type is dropped even when it is a known one: {0, 3} is written as 0
    // and 0.
    const Case cases[] = {
        {2, 1, 2, 1, false}, {2, 2, 2, 2, false}, {2, 3, 2, 3, false}, {2, 4, 2, 4, false},
        {2, 7, 2, 0, false}, {2, 0, 2, 0, false}, {2, -1, 2, 0, false},
        {1, 1, 0, 0, true},  {0, 3, 0, 0, true},  {3, 1, 0, 0, true},  {-2, 1, 0, 0, true},
    };
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 8), 1);
    for (const Case& c : cases) {
        CNDescription d = Channel("x", 0, 0, 4);
        d.channelType = c.channelType;
        d.syncType = c.syncType;
        ASSERT_EQ(CreateCN(&d), 1);
        // All cases add to one group, so positions depend on the cases before. The position is
        // taken from the writer's current channel, and the bytes are fetched again after each
        // CreateCN because the file has grown.
        const uint64_t at = Writer().currentCN->GetPosition();
        const std::vector<uint8_t> bytes = Bytes();
        EXPECT_EQ(bytes[at + 88], c.cnType) << c.channelType << "/" << c.syncType;
        EXPECT_EQ(bytes[at + 89], c.cnSync) << c.channelType << "/" << c.syncType;
        EXPECT_EQ(ReadBlock(bytes, at).Link(4) != 0, c.conversion) << c.channelType;
        EXPECT_EQ(ReadBlock(bytes, at).Link(7) != 0, c.conversion) << c.channelType;
    }
}

// Data types 0, 2 and 4 are stored with their byte offset and size. Any other type is still
// accepted, with CreateCN returning 1, but type, offset and bit count are all written as 0.
TEST_F(Channels, OnlyKnownDataTypesGetAPositionInTheRecord) {
    struct Case {
        int32_t dataType;
        int32_t byteOffset;
        int32_t byteCount;
        uint8_t cnDataType;
        uint32_t cnByteOffset;
        uint32_t cnBitCount;
    };
    // The case {0, 3, 4} shows that the offset need not be a multiple of the value size: it is
    // kept as 3, and 4 bytes become 32 bits. With type 1 the offset 8 and the size 8 are both
    // dropped.
    const Case cases[] = {
        {4, 8, 8, 4, 8, 64}, {0, 0, 1, 0, 0, 8},  {2, 2, 2, 2, 2, 16}, {0, 3, 4, 0, 3, 32},
        {1, 8, 8, 0, 0, 0},  {3, 8, 8, 0, 0, 0},  {5, 8, 8, 0, 0, 0},  {-1, 8, 8, 0, 0, 0},
    };
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 16), 1);
    for (const Case& c : cases) {
        const CNDescription d = Channel("x", c.dataType, c.byteOffset, c.byteCount);
        ASSERT_EQ(CreateCN(&d), 1);
        const uint64_t r = Writer().currentCN->GetPosition() + 88;
        const std::vector<uint8_t> bytes = Bytes();
        EXPECT_EQ(bytes[r + 2], c.cnDataType) << c.dataType;
        EXPECT_EQ(bytes[r + 3], 0) << c.dataType;
        EXPECT_EQ(At<uint32_t>(bytes, r + 4), c.cnByteOffset) << c.dataType;
        EXPECT_EQ(At<uint32_t>(bytes, r + 8), c.cnBitCount) << c.dataType;
    }
}

TEST_F(Channels, TheValueRangeIsValidOnlyWithFlagsExactly8) {
    struct Case {
        int32_t flags;
        uint32_t cnFlags;
        double min;
        double max;
    };
    // The flags are compared as a whole and not tested for a bit. 9, 0x108 and -1 all contain the
    // bit of value 8, yet each gives flags 0 and a raw range of 0 to 0.
    const Case cases[] = {{8, 8, -10.0, 10.0}, {9, 0, 0, 0}, {0, 0, 0, 0}, {0x108, 0, 0, 0}, {-1, 0, 0, 0}};
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 8), 1);
    for (const Case& c : cases) {
        CNDescription d = Channel("x", 2, 0, 4);
        d.flags = c.flags;
        d.rangeMin = -10;
        d.rangeMax = 10;
        d.convFactor = 2;
        d.convOffset = 1;
        ASSERT_EQ(CreateCN(&d), 1);
        const uint64_t at = Writer().currentCN->GetPosition();
        const std::vector<uint8_t> bytes = Bytes();
        EXPECT_EQ(At<uint32_t>(bytes, at + 100), c.cnFlags) << c.flags;
        EXPECT_EQ(At<double>(bytes, at + 112), c.min) << c.flags;
        EXPECT_EQ(At<double>(bytes, at + 120), c.max) << c.flags;
        // The conversion's range is computed and flagged whatever the flags say.
        const uint64_t cc = ReadBlock(bytes, at).Link(4);
        EXPECT_EQ(At<uint16_t>(bytes, cc + 58), 2u) << c.flags;
        // With factor 2 and offset 1, the raw range -10 to 10 becomes -10 * 2 + 1 = -19 and 10 * 2
        // + 1 = 21. It comes from the description's range, not from the channel block, where the
        // range may have been written as 0.
        EXPECT_EQ(At<double>(bytes, cc + 64), -19.0) << c.flags;
        EXPECT_EQ(At<double>(bytes, cc + 72), 21.0) << c.flags;
    }
}

TEST_F(Channels, ThePhysicalRangeIsComputedInSinglePrecision) {
    struct Case {
        double rangeMin;
        double rangeMax;
        double factor;
        double offset;
        double physMin;
        double physMax;
    };
    // The limits are not sorted: with factor -2, raw 0 and 100 give 0 and -200 in that order. A
    // raw limit too large for a float becomes infinite and is stored as such, without CreateCN
    // failing.
    const Case cases[] = {
        {0, 4095, 0.1, -40, -40.0, 369.5},
        {1, 16777217, 1, 0, 1.0, 16777216.0},          // 2^24 + 1 has no float
        {1, 10, 0.1, 0, 0.10000000149011612, 1.0},     // 0.1 as a float, widened
        {0, 100, -2, 0, 0.0, -200.0},                  // a negative factor: minimum above maximum
        {-1e39, 1e39, 1, 0, -INFINITY, INFINITY},      // beyond the float range
        {0, 1, 1, 0.1, 0.10000000149011612, 1.100000023841858},
        {3, 3, 1e-3, 0, 0.003000000026077032, 0.003000000026077032},
    };
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 8), 1);
    for (const Case& c : cases) {
        CNDescription d = Channel("x", 0, 0, 4);
        d.flags = 8;
        d.rangeMin = c.rangeMin;
        d.rangeMax = c.rangeMax;
        d.convFactor = c.factor;
        d.convOffset = c.offset;
        ASSERT_EQ(CreateCN(&d), 1);
        const std::vector<uint8_t> bytes = Bytes();
        const uint64_t at = Writer().currentCN->GetPosition();
        const uint64_t cc = ReadBlock(bytes, at).Link(4);
        EXPECT_EQ(At<double>(bytes, cc + 64), c.physMin) << c.rangeMin << " " << c.factor;
        EXPECT_EQ(At<double>(bytes, cc + 72), c.physMax) << c.rangeMax << " " << c.factor;
        // The conversion's own values and the raw range keep full precision.
        EXPECT_EQ(At<double>(bytes, cc + 80), c.offset);
        EXPECT_EQ(At<double>(bytes, cc + 88), c.factor);
        // The channel block holds the raw maximum as a double, so 16777217 survives here although
        // its physical counterpart is rounded to 16777216.
        EXPECT_EQ(At<double>(bytes, at + 120), c.rangeMax);
    }
}

// An empty text is not the same as no text: each of the six links must point to a real block. Its
// length, read 8 bytes into the block, is 25, the header of 24 and the terminator.
TEST_F(Channels, EmptyTextsStillProduceTextBlocks) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    const CNDescription d = DataChannel("", "", "", "", "", "");
    ASSERT_EQ(CreateCN(&d), 1);
    const std::vector<uint8_t> bytes = Bytes();
    const ChannelInFile c = ReadChannel(bytes, Writer().currentCN->GetPosition());
    for (size_t link : {2, 6, 7}) {
        ASSERT_NE(c.channel.Link(link), 0u) << link;
        EXPECT_EQ(At<uint64_t>(bytes, c.channel.Link(link) + 8), 25u) << link;
    }
    for (size_t link : {0, 1, 2}) {
        ASSERT_NE(c.conversion.Link(link), 0u) << link;
        EXPECT_EQ(IdAt(bytes, c.conversion.Link(link)), "##TX");
        EXPECT_EQ(At<uint64_t>(bytes, c.conversion.Link(link) + 8), 25u) << link;
    }
}

TEST_F(Channels, TextsAreConvertedToUtf8) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    CNDescription d = DataChannel("", "", "", "", "", "");
    const std::u16string unit = u"\u00B0C";
    const std::u16string name = {u'T', 0xD83D, 0xDE00, u'x', 0xDC00};  // a pair and a lone low half
    // Copies the terminator too, hence size + 1, and counts 2 bytes per UTF-16 unit. The texts are
    // copied as raw units so that the name can contain an invalid sequence.
    std::memcpy(d.unit, unit.c_str(), (unit.size() + 1) * 2);
    std::memcpy(d.name, name.c_str(), (name.size() + 1) * 2);
    ASSERT_EQ(CreateCN(&d), 1);
    const std::vector<uint8_t> bytes = Bytes();
    const FileBlock cn = ReadBlock(bytes, Writer().currentCN->GetPosition());
    // The literal is split in two because a hex escape takes in every hex digit that follows, and
    // C is one.
    EXPECT_EQ(TextBlockAt(bytes, cn.Link(6)), "\xC2\xB0" "C");
    // The valid pair D83D DE00 is joined into one character of four UTF-8 bytes. The lone low half
    // becomes the replacement character, EF BF BD, so bad input neither fails the call nor cuts
    // the text short.
    EXPECT_EQ(TextBlockAt(bytes, cn.Link(2)), "T\xF0\x9F\x98\x80x\xEF\xBF\xBD");
}

// Each new channel is linked from the one before it, and only the first is linked from the group.
// This means a channel already written must be updated later, when its successor's position is
// known.
TEST_F(Channels, ChannelsAreChainedInTheOrderTheyAreMade) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 8), 1);  // CG 232
    const CNDescription master = Master(1);
    ASSERT_EQ(CreateCN(&master), 1);
    const uint64_t first = Writer().currentCN->GetPosition();
    const CNDescription a = Channel("a", 0, 0, 4);
    ASSERT_EQ(CreateCN(&a), 1);
    const uint64_t second = Writer().currentCN->GetPosition();
    const CNDescription b = Channel("b", 0, 4, 4);
    ASSERT_EQ(CreateCN(&b), 1);
    const uint64_t third = Writer().currentCN->GetPosition();
    const std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(ReadBlock(bytes, 232).Link(1), first);
    EXPECT_EQ(ReadBlock(bytes, first).Link(0), second);
    EXPECT_EQ(ReadBlock(bytes, second).Link(0), third);
    EXPECT_EQ(ReadBlock(bytes, third).Link(0), 0u);
    // The earlier channels kept their other links when they were rewritten.
    EXPECT_EQ(TextBlockAt(bytes, ReadBlock(bytes, first).Link(2)), "time");
    EXPECT_EQ(TextBlockAt(bytes, ReadBlock(bytes, second).Link(2)), "a");
    EXPECT_NE(ReadBlock(bytes, second).Link(4), 0u);
    EXPECT_EQ(At<uint32_t>(bytes, third + 92), 4u);
}

// The header's initializer gives the identity conversion; a factor of 0 the
// host sets afterwards is stored as given.
TEST_F(Channels, TheInitializerGivesTheIdentityConversionAndFactor0StaysAsWritten) {
    CNDescription initialized;
    // Fills the structure with a pattern that is not zero, so a field the initializer forgets
    // keeps 0xA5 and shows up in the comparison below.
    std::memset(&initialized, 0xA5, sizeof initialized);
    TrovexInitCNDescription(&initialized);
    EXPECT_EQ(initialized.channelType, TROVEX_CHANNEL_DATA);
    EXPECT_EQ(initialized.convFactor, 1.0);
    EXPECT_EQ(initialized.convOffset, 0.0);
    CNDescription zeros;
    std::memset(&zeros, 0, sizeof zeros);
    zeros.convFactor = 1.0;
    // Compares raw memory, padding included, so the initializer has to clear the whole structure
    // and not just assign its fields. The factor is the one value that differs from zero.
    EXPECT_EQ(std::memcmp(&initialized, &zeros, sizeof zeros), 0) << "every other byte 0, every text empty";

    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(u"g", u"", 8), 1);
    struct Case {
        double factor, offset;
    };
    // A factor of 0 must not be taken for an unset field and replaced by 1. With factor 0 and
    // offset 5 every raw value converts to 5, and the block still is a linear conversion.
    for (const Case c : {Case{1.0, 0.0}, Case{0.0, 0.0}, Case{0.0, 5.0}}) {
        CNDescription d;
        TrovexInitCNDescription(&d);
        d.convFactor = c.factor;  // as a host asks for it
        d.convOffset = c.offset;
        d.dataType = TROVEX_DATA_FLOAT;
        d.byteCount = 8;
        ASSERT_EQ(CreateCN(&d), 1);
        const FileBlock cc = ReadBlock(Bytes(), Writer().currentCC->GetPosition());
        EXPECT_EQ(Bytes()[cc.position + 56], 1) << "linear";
        EXPECT_EQ(At<double>(Bytes(), cc.position + 80), c.offset);
        EXPECT_EQ(At<double>(Bytes(), cc.position + 88), c.factor);
    }
}

// The null check has to come before anything is written or any state changes: the file stays byte
// for byte the same, and no current channel appears.
TEST_F(Channels, ANullDescriptionIsRefused) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    const std::vector<uint8_t> before = Bytes();
    EXPECT_EQ(CreateCN(nullptr), 0);
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(Writer().currentCN, nullptr);
}

TEST_F(Channels, TextFieldsAreReadToTheirEndAndNeverBeyond) {
    // The description ends right at a page that may not be read: a read past
    // the last field crashes.
    GuardedMemory memory(sizeof(CNDescription));
    ASSERT_TRUE(memory.Ok());
    // Puts the last byte of the structure directly in front of the guard page, so that even one
    // unit read too far is caught.
    auto* d = reinterpret_cast<CNDescription*>(memory.End() - sizeof(CNDescription));
    std::memset(d, 0, sizeof *d);
    // Every text field full, without terminator, followed by other text or
    // by the numbers of the next field.
    for (char16_t& u : d->name) u = u'a';
    support::SetText(d->unit, "V");
    for (char16_t& u : d->comment) u = u'c';
    d->convOffset = 1.0;
    d->convFactor = 2.0;
    for (char16_t& u : d->convName) u = u'n';
    for (char16_t& u : d->convUnit) u = u'u';
    for (char16_t& u : d->convComment) u = u'k';
    d->byteCount = 4;

    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    EXPECT_EQ(CreateCN(d), 1);
    const std::vector<uint8_t> bytes = Bytes();
    const ChannelInFile c = ReadChannel(bytes, Writer().currentCN->GetPosition());
    EXPECT_EQ(TextBlockAt(bytes, c.channel.Link(2)), std::string(512, 'a'));
    EXPECT_EQ(TextBlockAt(bytes, c.channel.Link(6)), "V");
    EXPECT_EQ(TextBlockAt(bytes, c.channel.Link(7)), std::string(520, 'c'));
    EXPECT_EQ(TextBlockAt(bytes, c.conversion.Link(0)), std::string(512, 'n'));
    EXPECT_EQ(TextBlockAt(bytes, c.conversion.Link(1)), std::string(512, 'u'));
    EXPECT_EQ(TextBlockAt(bytes, c.conversion.Link(2)), std::string(TROVEX_CONV_COMMENT_UNITS, 'k'));

    // A master channel reads its name and unit the same way.
    d->channelType = 2;
    // The unit was short in the first half so that both kinds of field appeared together. It is
    // now filled completely to check its own limit.
    for (char16_t& u : d->unit) u = u'v';
    EXPECT_EQ(CreateCN(d), 1);
    const std::vector<uint8_t> after = Bytes();
    const FileBlock master = ReadBlock(after, Writer().currentCN->GetPosition());
    EXPECT_EQ(TextBlockAt(after, master.Link(6)), std::string(512, 'v'));
}

TEST_F(Channels, TextsStopAtTheirTerminator) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    CNDescription d = DataChannel("", "", "", "", "", "");
    // Leaves other letters behind the terminator set at index 3. Only the three units before it
    // count, and the rest of the field must not reach the file.
    for (char16_t& u : d.name) u = u'z';
    d.name[3] = 0;
    ASSERT_EQ(CreateCN(&d), 1);
    const std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(TextBlockAt(bytes, ReadBlock(bytes, Writer().currentCN->GetPosition()).Link(2)), "zzz");
}

#ifndef _WIN32  // reopens the writer's descriptor through /proc
// The conversion is built whole in memory: the file is never read back, so
// a descriptor that may write but not read makes no difference.
TEST_F(Channels, TheConversionIsWrittenCompleteWithoutReadingTheFile) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(nullptr, nullptr, 4), 1);
    // Done after the group is created, so only CreateCN runs with the write-only descriptor. Any
    // attempt to read through it would fail from here on.
    ASSERT_TRUE(ReopenDescriptor(path, O_WRONLY));

    CNDescription d = DataChannel("b", "", "", "conv", "", "");
    d.flags = 8;
    d.rangeMax = 10;
    d.convFactor = 3;
    EXPECT_EQ(CreateCN(&d), 1);

    const std::vector<uint8_t> bytes = Bytes();
    const ChannelInFile c = ReadChannel(bytes, Writer().currentCN->GetPosition());
    ASSERT_EQ(c.conversion.id, "##CC");
    EXPECT_EQ(At<uint16_t>(bytes, c.conversion.position + 58), 2u);  // physical range valid
    // 10 * 3 with no offset gives 30. The range and its flag have to be complete in the block when
    // it is written, since they could not be added by reading it back.
    EXPECT_EQ(At<double>(bytes, c.conversion.position + 72), 30.0);  // cc_phy_range_max
    EXPECT_EQ(At<double>(bytes, c.conversion.position + 88), 3.0);
    EXPECT_EQ(TextBlockAt(bytes, c.conversion.Link(0)), "conv");
    EXPECT_EQ(TextBlockAt(bytes, c.channel.Link(2)), "b");
    ASSERT_NE(Writer().currentCC, nullptr);
    EXPECT_EQ(Writer().currentCC->GetPosition(), c.conversion.position);
}

#endif

}  // namespace
}  // namespace trovex::test
