// The per-record-id cycle counters of the file object and their write-back
// into the channel groups' cg_cycle_count.
#include "test_support.h"

#include "blocks/group_blocks.h"
#include "file/mdf4_file.h"

namespace trovex::test {
namespace {

// The count is set to 7 only after the block was placed, so the registered value must come from
// the object and not from the file. Counting then continues from there.
TEST(CycleCounters, RegisteringRemembersTheCountFieldAndThePresentCount) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1, false);
    ASSERT_EQ(group.Place(&scratch.file, kPlaceAll), 168u);
    group.cg_cycle_count = 7;
    scratch.file.RegisterCycleCounter(group, 1);
    const CycleCounter* counter = scratch.file.FindCycleCounter(1);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->recordId, 1u);
    // A group block has a 24-byte header and 6 links, so its data starts at 72 with the 8-byte
    // record id, and the cycle count follows at 80.
    EXPECT_EQ(counter->countPosition, 168u + 80);
    EXPECT_EQ(counter->count, 7u);
    EXPECT_EQ(scratch.file.FindCycleCounter(2), nullptr);
}

TEST(CycleCounters, WriteBackPutsTheCountIntoTheGroupField) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1, false);
    ASSERT_EQ(group.Place(&scratch.file, kPlaceAll), 168u);
    scratch.file.RegisterCycleCounter(group, 1);
    // Takes the number of cycles first and the record id second, and returns the new total.
    EXPECT_EQ(scratch.file.AddCycles(5, 1), 5u);
    EXPECT_TRUE(scratch.file.WriteCycleCounters());
    const std::vector<uint8_t> bytes = scratch.Bytes();
    const std::vector<uint8_t> expected = {5, 0, 0, 0, 0, 0, 0, 0};
    // The field lies at 168 + 80 = 248 and is 8 bytes wide, lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 248, bytes.begin() + 256), expected);
    // Nothing else of the block changed.
    EXPECT_EQ(At<uint64_t>(bytes, 168 + 72), 1u);
    // The block ends at 168 + 104 = 272. The same size afterwards shows that the count was written
    // in place and nothing was appended.
    EXPECT_EQ(bytes.size(), 272u);
}

// Having nothing to write counts as success, so the call returns true. The marker makes a skipped
// write visible, since the field held 0 before and writing a 0 would look the same.
TEST(CycleCounters, ACountOfZeroWritesNothing) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1, false);
    group.Place(&scratch.file, kPlaceAll);
    scratch.file.RegisterCycleCounter(group, 1);
    const uint64_t marker = 0x5555555555555555ull;  // what the field holds in the file
    ASSERT_EQ(scratch.file.Write(168 + 80, 8, &marker), 1);
    EXPECT_TRUE(scratch.file.WriteCycleCounters());
    EXPECT_EQ(At<uint64_t>(scratch.Bytes(), 168 + 80), marker);
}

// Only one counter exists per record id. Registering again moves it to the new field and drops the
// 3 cycles counted so far: the total is 2, not 5, and the first group's field stays 0.
TEST(CycleCounters, ASecondGroupUnderTheSameRecordIdReplacesTheFirst) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock first(1, false);
    M4CGBlock second(1, false);
    const uint64_t a = first.Place(&scratch.file, kPlaceAll);
    const uint64_t b = second.Place(&scratch.file, kPlaceAll);
    scratch.file.RegisterCycleCounter(first, 1);
    scratch.file.AddCycles(3, 1);
    scratch.file.RegisterCycleCounter(second, 1);  // starts from the second group's count, 0
    EXPECT_EQ(scratch.file.FindCycleCounter(1)->countPosition, b + 80);
    EXPECT_EQ(scratch.file.AddCycles(2, 1), 2u);
    scratch.file.WriteCycleCounters();
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(At<uint64_t>(bytes, a + 80), 0u);
    EXPECT_EQ(At<uint64_t>(bytes, b + 80), 2u);
}

TEST(CycleCounters, EveryRecordIdIsCountedAndWrittenOnItsOwn) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock low(1, false);
    M4CGBlock high(2, false);
    const uint64_t a = low.Place(&scratch.file, kPlaceAll);
    const uint64_t b = high.Place(&scratch.file, kPlaceAll);
    // Registered in descending order, so the lookup cannot depend on ids arriving in order. The
    // adds are interleaved: id 1 gets 10 + 1 = 11 while id 2 keeps 20.
    scratch.file.RegisterCycleCounter(high, 2);
    scratch.file.RegisterCycleCounter(low, 1);
    scratch.file.AddCycles(10, 1);
    scratch.file.AddCycles(20, 2);
    scratch.file.AddCycles(1, 1);
    scratch.file.WriteCycleCounters();
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(At<uint64_t>(bytes, a + 80), 11u);
    EXPECT_EQ(At<uint64_t>(bytes, b + 80), 20u);
}

// Adding does not create a counter. The returned 0 is the only sign that the cycles were not
// counted, and a write-back without counters succeeds and leaves the file alone.
TEST(CycleCounters, AddingToAnUnknownRecordIdChangesNothing) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    EXPECT_EQ(scratch.file.AddCycles(4, 9), 0u);
    EXPECT_EQ(scratch.file.FindCycleCounter(9), nullptr);
    const std::vector<uint8_t> before = scratch.Bytes();
    EXPECT_TRUE(scratch.file.WriteCycleCounters());
    EXPECT_EQ(scratch.Bytes(), before);
}

TEST(CycleCounters, CountsAreFull64BitValues) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1, false);
    const uint64_t at = group.Place(&scratch.file, kPlaceAll);
    scratch.file.RegisterCycleCounter(group, 1);
    // Brings the count to the largest 32-bit value, so one more cycle needs the 33rd bit. A 32-bit
    // counter would wrap to 0 here, and a count of 0 is not even written.
    scratch.file.AddCycles(0xFFFFFFFFu, 1);
    EXPECT_EQ(scratch.file.AddCycles(1, 1), 4294967296ull);
    scratch.file.WriteCycleCounters();
    EXPECT_EQ(At<uint64_t>(scratch.Bytes(), at + 80), 4294967296ull);
}

TEST(CycleCounters, AnUnplacedGroupIsNotRegistered) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock unplaced(1, false);
    scratch.file.RegisterCycleCounter(unplaced, 1);
    EXPECT_EQ(scratch.file.FindCycleCounter(1), nullptr);  // it has no field to count into
}

TEST(CycleCounters, AFailingWriteBackIsReported) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4CGBlock group(1, false);
    group.Place(&scratch.file, kPlaceAll);
    scratch.file.RegisterCycleCounter(group, 1);
    // The count must not be 0 here: a zero count is skipped, so the write-back would succeed
    // without touching the closed file.
    scratch.file.AddCycles(1, 1);
    scratch.file.Close();
    EXPECT_FALSE(scratch.file.WriteCycleCounters());
}

}  // namespace
}  // namespace trovex::test
