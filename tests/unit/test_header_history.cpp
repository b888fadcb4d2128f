// CreateHD and CreateFH: the header block's start time and comment, and the
// file-history chain below it.
#include "test_support.h"

#include <ctime>

#include "interface/writer_state.h"
#include "platform/runtime.h"

namespace trovex::test {
namespace {

using HeaderHistory = WriterTest;

// The tests below call CreateHD and CreateFH, then read the file back and check the header block
// at 64 and the blocks from 168 on. CreateHD writes the header block at once, while CreateFH sets
// the header's link to the first history block only in memory, so tests that follow that link
// first call SaveMDF4 or CreateHD.
constexpr uint64_t kHD = 64;
// The header block's fixed record starts at 64 + 24 + 48 = 136, behind the block header and six
// links. The start time takes its first 8 bytes, two 16-bit offsets follow at 8 and 10, and the
// flags byte is at 12.
constexpr uint64_t kHDRecord = kHD + 24 + 6 * 8;

TEST_F(HeaderHistory, CreateHDWritesStartTimeFlagsAndComment) {
    ASSERT_TRUE(Create());
    CreateHD(u"<HDcomment><TX>run 1</TX></HDcomment>", 1600000000, 2);
    const std::vector<uint8_t> bytes = Bytes();
    // Seconds go in and nanoseconds are stored, so the value is multiplied by 1000000000.
    EXPECT_EQ(At<uint64_t>(bytes, kHDRecord), 1600000000000000000ull);
    EXPECT_EQ(At<int16_t>(bytes, kHDRecord + 8), 0);
    EXPECT_EQ(At<int16_t>(bytes, kHDRecord + 10), 0);
    EXPECT_EQ(bytes[kHDRecord + 12], 2);
    // The rest of the 32-byte record has to stay zero, up to the end of the block at 168.
    for (uint64_t i = kHDRecord + 13; i < kHDRecord + 32; ++i) EXPECT_EQ(bytes[i], 0) << i;
    const FileBlock header = ReadBlock(bytes, kHD);
    ASSERT_EQ(header.Link(5), 168u);
    EXPECT_EQ(IdAt(bytes, 168), "##MD");
    EXPECT_EQ(TextBlockAt(bytes, 168), "<HDcomment><TX>run 1</TX></HDcomment>");
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(header.Link(i), 0u) << i;
}

// Time and flags are replaced by each accepted call, but the comment link can be set only once.
// The second text is refused before a block is placed, so the file does not grow.
TEST_F(HeaderHistory, ASecondCreateHDKeepsTheFirstComment) {
    ASSERT_TRUE(Create());
    CreateHD(u"first", 1600000000, 2);
    const uint64_t size = Bytes().size();
    CreateHD(u"second", 1700000000, 1);
    const std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(bytes.size(), size);  // no second MD block
    EXPECT_EQ(At<uint64_t>(bytes, kHDRecord), 1700000000000000000ull);
    EXPECT_EQ(bytes[kHDRecord + 12], 1);
    EXPECT_EQ(TextBlockAt(bytes, ReadBlock(bytes, kHD).Link(5)), "first");
}

TEST_F(HeaderHistory, ANullCommentWritesNoBlockAndLeavesRoomForALaterOne) {
    ASSERT_TRUE(Create());
    CreateHD(nullptr, 5, 1);
    EXPECT_EQ(Bytes().size(), 168u);
    EXPECT_EQ(ReadBlock(Bytes(), kHD).Link(5), 0u);
    // The null comment left the link at 0, so this call can still set it. The empty text takes 24
    // + 1 = 25 bytes.
    CreateHD(u"", 6, 1);  // an empty text is a comment
    const std::vector<uint8_t> bytes = Bytes();
    ASSERT_EQ(ReadBlock(bytes, kHD).Link(5), 168u);
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 8), 25u);
    EXPECT_EQ(At<uint64_t>(bytes, kHDRecord), 6000000000ull);
}

// The start time is stored in nanoseconds as long as they fit the field:
// from 1970 to the last second of 2554. Times outside, which the field
// cannot hold, change nothing (the refused cases are in the reliability
// tests' table of declarations).
TEST_F(HeaderHistory, TheStartTimeIsStoredInNanosecondsUpToTheLastSecondTheFieldHolds) {
    ASSERT_TRUE(Create());
    // The largest 64-bit value is 18446744073709551615, so 18446744073 seconds still fit as
    // nanoseconds and one second more does not. This value has to come last, because the refused
    // calls below are compared with what it left in the file.
    for (const int64_t seconds : {int64_t{0}, int64_t{1}, int64_t{1700000000}, int64_t{18446744073}}) {
        CreateHD(nullptr, seconds, 1);
        // The cast comes before the multiplication because the largest product exceeds the signed
        // 64-bit range.
        EXPECT_EQ(At<uint64_t>(Bytes(), kHDRecord), static_cast<uint64_t>(seconds) * 1000000000ull) << seconds;
    }
    for (const int64_t seconds : {int64_t{-1}, int64_t{18446744074}, INT64_MAX, INT64_MIN}) {
        CreateHD(nullptr, seconds, 1);
        EXPECT_EQ(At<uint64_t>(Bytes(), kHDRecord), 18446744073000000000ull) << seconds;
    }
}

// CreateHD rewrites the header block together with its links, so it can stand in for SaveMDF4
// here. The data group at 168 is 64 bytes long, which puts the history block at 232.
TEST_F(HeaderHistory, CreateHDStoresTheLinksSetSinceTheLastWrite) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateDG(), 1);
    CreateFH(u"h");
    EXPECT_EQ(ReadBlock(Bytes(), kHD).Link(0), 0u);
    EXPECT_EQ(ReadBlock(Bytes(), kHD).Link(1), 0u);
    CreateHD(nullptr, 0, 0);
    const FileBlock header = ReadBlock(Bytes(), kHD);
    EXPECT_EQ(header.Link(0), 168u);
    EXPECT_EQ(header.Link(1), 232u);
}

TEST_F(HeaderHistory, TheFirstHistoryBlockLiesAt168WithItsCommentAt224) {
    // The clock is read on both sides of Create, so the stored time can be checked against a range
    // without knowing the exact second.
    const auto before = static_cast<uint64_t>(std::time(nullptr));
    ASSERT_TRUE(Create());
    const auto after = static_cast<uint64_t>(std::time(nullptr));
    CreateFH(u"<FHcomment><TX>created</TX></FHcomment>");
    std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(ReadBlock(bytes, kHD).Link(1), 0u);  // until SaveMDF4 or CreateHD

    // The history block is compared byte by byte. Its length is 24 + 2 * 8 + 16 = 56, and its
    // comment link is 168 + 56 = 224.
    std::vector<uint8_t> expected = {'#', '#', 'F', 'H', 0, 0, 0, 0, 56, 0, 0, 0, 0, 0, 0, 0,
                                     2,   0,   0,   0,   0, 0, 0, 0,  //
                                     0,   0,   0,   0,   0, 0, 0, 0,  // fh_fh_next
                                     224, 0,   0,   0,   0, 0, 0, 0}; // fh_md_comment
    const uint64_t time = At<uint64_t>(bytes, 168 + 40);
    // The time is copied from the file itself, so this part of the comparison cannot fail; the
    // checks on whole seconds and on the range are what test it.
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(time >> (8 * i)));
    // UTC with the local offsets of that moment (flags 2), then reserved bytes.
    const UtcOffsets offsets = LocalUtcOffsets(static_cast<int64_t>(time / 1000000000ull));
    for (const int16_t offset : {offsets.zoneMinutes, offsets.daylightMinutes}) {
        // The offsets are signed 16-bit values in little-endian order; an offset of -60 minutes
        // becomes C4 FF.
        expected.push_back(static_cast<uint8_t>(offset & 0xFF));
        expected.push_back(static_cast<uint8_t>((offset >> 8) & 0xFF));
    }
    for (int b : {2, 0, 0, 0}) expected.push_back(static_cast<uint8_t>(b));
    // Without this check a short file would make the slice below run past the end of the vector.
    ASSERT_GE(bytes.size(), 224u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 168, bytes.begin() + 224), expected);
    EXPECT_EQ(time % 1000000000ull, 0u);
    EXPECT_GE(time, before * 1000000000ull);
    EXPECT_LE(time, after * 1000000000ull);
    EXPECT_EQ(IdAt(bytes, 224), "##MD");
    EXPECT_EQ(TextBlockAt(bytes, 224), "<FHcomment><TX>created</TX></FHcomment>");

    EXPECT_EQ(SaveMDF4(), 1);
    EXPECT_EQ(ReadBlock(Bytes(), kHD).Link(1), 168u);
}

// History blocks take the time that Create stored in the writer state. The 1234 seconds given to
// CreateHD change only the header block.
TEST_F(HeaderHistory, HistoryBlocksCarryTheCreateTimeWhateverCreateHDSays) {
    ASSERT_TRUE(Create());
    const uint64_t created = Writer().startTime.time_ns;
    CreateHD(u"c", 1234, 1);
    CreateFH(u"h");
    EXPECT_EQ(SaveMDF4(), 1);
    const std::vector<uint8_t> bytes = Bytes();
    // The header comment is placed first, at 168, so the history block is found through its link
    // instead of a fixed position.
    const uint64_t at = ReadBlock(bytes, kHD).Link(1);
    ASSERT_EQ(IdAt(bytes, at), "##FH");
    EXPECT_EQ(At<uint64_t>(bytes, at + 40), created);
    const UtcOffsets offsets = LocalUtcOffsets(static_cast<int64_t>(created / 1000000000ull));
    EXPECT_EQ(At<int16_t>(bytes, at + 48), offsets.zoneMinutes);
    EXPECT_EQ(At<int16_t>(bytes, at + 50), offsets.daylightMinutes);
    EXPECT_EQ(bytes[at + 52], 2);  // UTC, offsets valid
    EXPECT_EQ(At<uint64_t>(bytes, kHDRecord), 1234000000000ull);
    EXPECT_EQ(bytes[kHDRecord + 12], 1);
}

// Each entry takes 56 bytes plus a 26-byte comment, 82 in all, and the next one starts at the
// following multiple of 8, so the entries are 88 bytes apart.
TEST_F(HeaderHistory, HistoryBlocksAreChainedInTheOrderTheyAreMade) {
    ASSERT_TRUE(Create());
    CreateFH(u"a");  // FH 168, MD 224 (26 bytes)
    CreateFH(u"b");  // FH 256, MD 312
    CreateFH(u"c");  // FH 344, MD 400
    EXPECT_EQ(SaveMDF4(), 1);
    const std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(ReadBlock(bytes, kHD).Link(1), 168u);
    const uint64_t fh[] = {168, 256, 344};
    const char* texts[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        const FileBlock history = ReadBlock(bytes, fh[i]);
        EXPECT_EQ(history.id, "##FH");
        // Each entry points to the one made after it, and the last link stays 0.
        EXPECT_EQ(history.Link(0), i < 2 ? fh[i + 1] : 0u) << i;
        EXPECT_EQ(history.Link(1), fh[i] + 56) << i;
        EXPECT_EQ(TextBlockAt(bytes, fh[i] + 56), texts[i]);
    }
    EXPECT_EQ(bytes.size(), 400u + 26);
    // Only the newest history block is kept in memory.
    EXPECT_EQ(Writer().currentFH, Writer().currentFile->Header().LastFH());
    EXPECT_EQ(Writer().currentFH->GetPosition(), 344u);
}

TEST_F(HeaderHistory, AHistoryEntryWithoutCommentHasNoCommentBlock) {
    ASSERT_TRUE(Create());
    CreateFH(nullptr);
    CreateFH(u"x");
    const std::vector<uint8_t> bytes = Bytes();
    const FileBlock first = ReadBlock(bytes, 168);
    EXPECT_EQ(first.id, "##FH");
    EXPECT_EQ(first.Link(1), 0u);
    // With no comment in between, the second entry starts at 168 + 56 = 224. Making it also stores
    // the link in the first entry, without SaveMDF4.
    EXPECT_EQ(first.Link(0), 224u);
    EXPECT_EQ(ReadBlock(bytes, 224).Link(1), 280u);
}

TEST_F(HeaderHistory, CommentsAreStoredAsGivenInUtf8) {
    ASSERT_TRUE(Create());
    CreateHD(u"<a>\u00C4 & \u20AC</a>", 0, 0);  // not escaped, not checked
    const std::vector<uint8_t> bytes = Bytes();
    EXPECT_EQ(TextBlockAt(bytes, 168), "<a>\xC3\x84 & \xE2\x82\xAC</a>");
    // The length counts UTF-8 bytes and not characters: 3 + 2 + 3 + 3 + 4 = 15, then the
    // terminating zero.
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 8), 24u + 15 + 1);
}

TEST_F(HeaderHistory, NothingReachesTheFileAfterClose) {
    ASSERT_TRUE(Create());
    CreateFH(u"h");
    ASSERT_NE(CloseMDF4(), 0);
    // The copy is taken after closing, because CloseMDF4 itself still stores the header's pending
    // link to the history block.
    const std::vector<uint8_t> before = Bytes();
    CreateHD(u"c", 99, 3);
    CreateFH(u"late");
    EXPECT_EQ(Bytes(), before);
}

}  // namespace
}  // namespace trovex::test
