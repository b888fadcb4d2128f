// WriteData through the C interface: how the record bytes rest in the room
// and become DZ blocks, data lists and cycle counts, read back from the file
// after every call.
#include <cstdint>
#include <cstring>
#include <string>
#include <algorithm>
#include <chrono>
#include <thread>
#include <set>
#include <vector>

#include "data/dz_stream.h"
#include "test_data_reader.h"
#include "tests/support/scoped_environment.h"

namespace trovex::test::data {
namespace {

using DataWrite = DataFileTest;

// Writes `calls` (byte counts) of one pattern in order and checks after
// every call that every whole record so far comes back and that the count is
// the whole records so far.
void WriteInCalls(const DataFileTest& test, const std::vector<uint32_t>& calls, uint32_t blockSize,
                  uint32_t recordLength, const std::vector<uint8_t>& input, uint64_t blockBytes = 0) {
    size_t done = 0;
    for (uint32_t call : calls) {
        ASSERT_EQ(WriteData(input.data() + done, call, blockSize), TROVEX_WRITE_OK);
        done += call;
        const GroupData data = test.Data({recordLength, kBlocksPerList, blockBytes != 0 ? blockBytes : blockSize});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        const size_t whole = recordLength <= 1 ? done : done / recordLength * recordLength;
        ASSERT_EQ(data.records.size(), whole);
        ASSERT_EQ(FirstDifference(data.records, std::vector<uint8_t>(input.begin(), input.begin() + whole)), -1);
        const uint64_t records = recordLength == 0 ? 0 : done / recordLength;
        if (records != 0) {
            ASSERT_EQ(test.Count(), records) << "after " << done << " bytes";
        }
    }
}

// A pattern of the calls' bytes, written through WriteInCalls.
std::vector<uint8_t> PatternInCalls(const DataFileTest& test, const std::vector<uint32_t>& calls, uint32_t blockSize,
                                    uint32_t recordLength, uint64_t blockBytes = 0) {
    uint64_t total = 0;
    for (uint32_t call : calls) total += call;
    const auto input = Pattern(total);
    WriteInCalls(test, calls, blockSize, recordLength, input, blockBytes);
    return input;
}

TEST_F(DataWrite, FirstCallWithoutBytesMakesTheHeaderListAndAnEmptyList) {
    Start(8);
    const uint64_t end = Bytes().size();
    ASSERT_EQ(WriteData(nullptr, 0, 4096), TROVEX_WRITE_OK);
    auto f = Bytes();
    const uint64_t hl = At<uint64_t>(f, Group() + 24 + 16);
    EXPECT_EQ(hl, Align8(end));
    const uint64_t group = 168 + 64;  // the channel group block CreateCG wrote
    // The list lies in a whole page, behind a copy of the channel group
    // block, to which dg_cg_first leads now; the page is written whole and
    // nothing follows it. In front of it, room of one unit (a page and a
    // block) that the close may take.
    const auto expectList = [&](uint64_t page) {
        const uint64_t dl = At<uint64_t>(f, hl + 24);
        EXPECT_EQ(dl, page + kGroupCopy);
        EXPECT_EQ(FirstChannelGroup(f, Group()), page);
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + page, f.begin() + page + kGroupCopy),
                  std::vector<uint8_t>(f.begin() + group, f.begin() + group + kGroupCopy));
        // The empty list: header, dl_dl_next 0, dl_flags 0, dl_count 0.
        EXPECT_EQ(IdAt(f, dl), "##DL");
        EXPECT_EQ(At<uint64_t>(f, dl + 8), 40u);
        EXPECT_EQ(At<uint64_t>(f, dl + 16), 1u);
        EXPECT_EQ(At<uint64_t>(f, dl + 24), 0u);
        EXPECT_EQ(At<uint64_t>(f, dl + 32), 0u);
        EXPECT_EQ(f.size(), page + kPage);
    };
    const uint64_t firstPage = (hl + 40 + kPage - 1) / kPage * kPage;
    expectList(firstPage + kPage + 4096);
    const GroupData data = Data({8});
    EXPECT_TRUE(data.Sound()) << data.Problems();
    EXPECT_TRUE(data.blocks.empty());
    EXPECT_EQ(Count(), 0u);

    // Further empty calls write nothing new.
    ASSERT_EQ(WriteData(nullptr, 0, 0), TROVEX_WRITE_OK);
    EXPECT_EQ(Bytes().size(), f.size());
    // The close moves the page into the room in front and cuts the rest.
    ASSERT_EQ(CloseMDF4(), 1);
    f = Bytes();
    expectList(firstPage);
}

TEST_F(DataWrite, RecordsRestInTheRoomUntilACallDoesNotFit) {
    struct Case {
        const char* name;
        std::vector<uint32_t> calls;
    };
    // Every room is filled before it becomes a block: whole blocks of 256
    // bytes and, after the close, the rest.
    const std::vector<Case> cases = {
        {"one record", {8}},
        {"600 bytes", {600}},
        {"exactly two blocks", {512}},
        {"exactly one block", {256}},
        {"one byte more: not a record", {257}},
        {"one byte less, then one", {255, 1}},
        {"short calls and an empty one", {100, 200, 0, 56}},
        {"a block filled exactly, then more", {256, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(8);
        const auto input = PatternInCalls(*this, c.calls, 256, 8);
        if (HasFatalFailure()) return;
        const uint64_t total = input.size();
        GroupData data = Data({8, kBlocksPerList, 256});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.BlockSizes(), WholeBlocks(total / 8 * 8, 256));
        ASSERT_EQ(CloseMDF4(), 1);
        data = Data({8, kBlocksPerList, 256});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.BlockSizes(), WholeBlocks(total / 8 * 8, 256));
        for (const BlockView& block : data.blocks) EXPECT_FALSE(block.resting);
        EXPECT_EQ(data.records, std::vector<uint8_t>(input.begin(), input.begin() + total / 8 * 8));
        EXPECT_EQ(Count(), total / 8);
    }
}

TEST_F(DataWrite, ASmallFileKeepsNoEmptyRoom) {
    for (const uint32_t records : {0u, 1u, 100u, 8192u}) {
        SCOPED_TRACE(records);
        Start(8);
        const auto input = Pattern(size_t{records} * 8);
        for (uint32_t r = 0; r < records; ++r) {
            ASSERT_EQ(WriteData(input.data() + 8 * r, 8, 65536), TROVEX_WRITE_OK);
        }
        if (records == 0) {
            ASSERT_EQ(WriteData(nullptr, 0, 65536), TROVEX_WRITE_OK);
        }
        ASSERT_EQ(CloseMDF4(), 1);
        const auto f = Bytes();
        const GroupData data = Data({8, kBlocksPerList, 65536});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records, input);
        // The file ends with the last block, or the page of the list or of
        // the group's copy without one.
        uint64_t end = std::max(PageOf(data.lists.back().position), FirstChannelGroup(f, Group()) / kPage * kPage) + kPage;
        for (const BlockView& block : data.blocks) end = std::max(end, block.position + 48 + block.dataLength);
        EXPECT_EQ(f.size(), end);
        // No room of 64 KiB behind: the closing block and the records it
        // holds, uncompressed and no longer listed, are all.
        if (records <= 100) {
            EXPECT_LE(f.size(), 2 * kPage + 2 * 8 * records + 64) << "the room is cut";
        }
    }
}

// A stream faster than the grace takes new room while its units rest, and
// its blocks lie behind that room; the close waits for the room to rest and
// moves the blocks behind it in, those of lists no longer in memory too: the
// file is about as small as one written without a rest.
TEST_F(DataWrite, AStreamFasterThanTheGraceLeavesNoRoomBehind) {
    std::vector<size_t> sizes;
    for (const char* grace : {"0", "150"}) {
        SCOPED_TRACE(grace);
        const ScopedEnvironment rest("TROVEX_GRACE_MS", grace);
        Start(8);
        const auto input = Pattern(8 * 150000);
        for (size_t at = 0; at < input.size(); at += 800)
            ASSERT_EQ(WriteData(input.data() + at, 800, 1024), TROVEX_WRITE_OK);
        ASSERT_EQ(CloseMDF4(), 1);
        const GroupData data = Data({8, kBlocksPerList, 1024});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records, input);
        ASSERT_GT(data.lists.size(), 1u) << "blocks of a list no longer in memory move too";
        sizes.push_back(Bytes().size());
    }
    // Blocks of 1 KiB leave bits of room no block fits in: within 5 %
    // (the rooms alone would make the file several times as large).
    EXPECT_LE(sizes[1], sizes[0] + sizes[0] / 20);
}

// A stream that never left its first unit closes without waiting for its
// room to rest: the close writes the last block and the list in the room in
// front of the unit, which no list named, and cuts the unit. With the
// longest grace a close that waited would hold the test a minute per file;
// the file is the one a stream without a grace leaves.
TEST_F(DataWrite, AStreamInItsFirstUnitClosesWithoutWaitingAndAsSmall) {
    for (const uint32_t records : {1u, 100u, 1000u}) {
        SCOPED_TRACE(records);
        std::vector<std::vector<uint8_t>> files;
        for (const char* grace : {"0", "60000"}) {
            const ScopedEnvironment rest("TROVEX_GRACE_MS", grace);
            Start(8);
            const auto input = Pattern(size_t{records} * 8);
            for (uint32_t r = 0; r < records; ++r)
                ASSERT_EQ(WriteData(input.data() + 8 * r, 8, 65536), TROVEX_WRITE_OK);
            ASSERT_EQ(CloseMDF4(), 1);
            const GroupData data = Data({8, kBlocksPerList, 65536});
            ASSERT_TRUE(data.Sound()) << data.Problems();
            EXPECT_EQ(data.records, input);
            EXPECT_EQ(Count(), records);
            files.push_back(Bytes());
        }
        EXPECT_EQ(files[1].size(), files[0].size());
    }
}

// The close fills the room that has rested and cuts what ends the file,
// and waits only while what still rests keeps blocks from moving: here for
// the first burst's rooms, not for the second's. Two bursts of blocks 2 s
// apart under a grace of 4 s: the close waits about 2 s, where waiting for
// all room to rest took 4 s, and the file is about as small as without a
// grace. (With ordered writes the close still waits for all of it.)
TEST_F(DataWrite, TheCloseWaitsOnlyForTheRoomItMustFill) {
    constexpr uint32_t kBlock = 4096;
    constexpr size_t kBurst = 20 * kBlock;
    // Records that count up: their blocks are small, as a logger's are.
    std::vector<uint8_t> input(2 * kBurst + 8);
    for (uint64_t i = 0; i < input.size() / 8; ++i) std::memcpy(input.data() + 8 * i, &i, 8);
    std::vector<size_t> sizes;
    double closeSeconds = 0;
    for (const char* grace : {"0", "4000"}) {
        const ScopedEnvironment rest("TROVEX_GRACE_MS", grace);
        Start(8);
        for (size_t at = 0; at < input.size(); at += 1024) {
            if (at == kBurst) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            ASSERT_EQ(WriteData(input.data() + at, static_cast<uint32_t>(std::min<size_t>(1024, input.size() - at)), kBlock),
                      TROVEX_WRITE_OK);
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(CloseMDF4(), 1);
        closeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const GroupData data = Data({8, kBlocksPerList, kBlock});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records, input);
        sizes.push_back(Bytes().size());
    }
    EXPECT_LT(sizes[1], sizes[0] + sizes[0] / 10) << "the second burst's rooms are cut";
    EXPECT_GT(closeSeconds, 1.0) << "the first burst's rooms rest 4 s";
    EXPECT_LT(closeSeconds, 3.5) << "the second burst's rooms are cut without their rest";
}

TEST_F(DataWrite, ARecordSplitOverCallsEntersTheRoomOnlyWhole) {
    Start(8);
    const auto input = Pattern(32);
    // Bytes so far: 5, 10, 16, 16, 19, 32; whole records 0, 1, 2, 2, 2, 4.
    const std::vector<uint32_t> calls = {5, 5, 6, 0, 3, 13};
    const std::vector<uint64_t> counts = {0, 1, 2, 2, 2, 4};
    size_t done = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(WriteData(input.data() + done, calls[i], 0), TROVEX_WRITE_OK);
        done += calls[i];
        EXPECT_EQ(Count(), counts[i]) << "call " << i;
        const GroupData data = Data({8});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records.size(), counts[i] * 8) << "no part of a record declared";
    }
    // The rest of the room holds the bytes of a record not yet complete.
    WriteData(input.data(), 3, 0);
    const GroupData open = Data({8});
    ASSERT_TRUE(open.Sound()) << open.Problems();
    EXPECT_EQ(open.records, input);
    EXPECT_EQ(open.BlockSizes(), (std::vector<uint64_t>{32}));
    const auto f = Bytes();
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + open.blocks[0].position + 24 + 32,
                                   f.begin() + open.blocks[0].position + 24 + 35),
              std::vector<uint8_t>(input.begin(), input.begin() + 3));
    ASSERT_EQ(CloseMDF4(), 1);
    EXPECT_EQ(Count(), 4u);
    const GroupData closed = Data({8});
    EXPECT_EQ(closed.records, input) << "the incomplete record is not part of any block";
}

TEST_F(DataWrite, BlocksOfWholeRecordsAreTransposedOnDisk) {
    Start(4);
    // Three records, as in the MDF 4 example, and two bytes of a fourth.
    const std::vector<uint8_t> input = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3,
                                        0xC0, 0xC1, 0xC2, 0xC3, 0x58, 0x59};
    ASSERT_EQ(WriteData(input.data(), static_cast<uint32_t>(input.size()), 0), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    const auto f = Bytes();
    const GroupData data = ReadGroupData(f, Group(), {4});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    ASSERT_EQ(data.blocks.size(), 1u);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(Inflate(f.data() + data.blocks[0].position + 48, data.blocks[0].dataLength, 12, plain));
    EXPECT_EQ(plain, (std::vector<uint8_t>{0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xC1, 0xA2, 0xB2, 0xC2, 0xA3, 0xB3, 0xC3}));
    EXPECT_EQ(data.records, std::vector<uint8_t>(input.begin(), input.begin() + 12));
    EXPECT_EQ(Count(), 3u);
}

TEST_F(DataWrite, SetCycleCountHoldsOnlyUntilRecordsAreStored) {
    CNDescription channel = Channel("v", 0, 0, 8);
    const auto input = Pattern(24);

    // No records: the count set by the host stays, through empty calls and close.
    Start(8);
    SetCGCycleCount(1000);
    ASSERT_EQ(CreateCN(&channel), 1);
    ASSERT_EQ(Count(), 1000u);
    ASSERT_EQ(WriteData(nullptr, 0, 0), TROVEX_WRITE_OK);
    EXPECT_EQ(Count(), 1000u);
    ASSERT_EQ(CloseMDF4(), 1);
    EXPECT_EQ(Count(), 1000u);

    // Records: the count is theirs, whatever the host set before or after.
    Start(8);
    SetCGCycleCount(1000);
    ASSERT_EQ(CreateCN(&channel), 1);
    ASSERT_EQ(WriteData(input.data(), 24, 0), TROVEX_WRITE_OK);
    EXPECT_EQ(Count(), 3u);
    SetCGCycleCount(77);
    ASSERT_EQ(CreateCN(&channel), 1);  // rewrites the group block
    EXPECT_EQ(Count(), 3u);
    ASSERT_EQ(WriteData(input.data(), 8, 0), TROVEX_WRITE_OK);
    EXPECT_EQ(Count(), 4u);
    ASSERT_EQ(CloseMDF4(), 1);
    EXPECT_EQ(Count(), 4u);
}

TEST_F(DataWrite, RecordsOfZeroOrOneByteAreNotTransposed) {
    for (int32_t length : {0, 1}) {
        SCOPED_TRACE(length);
        Start(length);
        SetCGCycleCount(42);
        CNDescription channel = Channel("v", 0, 0, 1);
        ASSERT_EQ(CreateCN(&channel), 1);
        const auto input = Pattern(300);
        if (length == 0) {
            // Records of no bytes hold none: refused, the group keeps its count.
            EXPECT_EQ(WriteData(input.data(), 300, 256), TROVEX_WRITE_BAD_ARGUMENT);
            ASSERT_EQ(CloseMDF4(), 1);
            EXPECT_EQ(Count(), 42u);
            continue;
        }
        ASSERT_EQ(WriteData(input.data(), 300, 256), TROVEX_WRITE_OK);
        ASSERT_EQ(CloseMDF4(), 1);
        const GroupData data = Data({static_cast<uint32_t>(length), kBlocksPerList, 256});
        ASSERT_TRUE(data.Sound()) << data.Problems();  // zip type 0, parameter 0, hl_zip_type 0
        EXPECT_EQ(data.hlZipType, 0);
        EXPECT_EQ(data.BlockSizes(), (std::vector<uint64_t>{256, 44}));
        EXPECT_EQ(data.records, input);
        EXPECT_EQ(Count(), 300u);
    }
}

TEST_F(DataWrite, TheBlockSizeOfTheFirstCallStaysForTheDataGroup) {
    Start(8);
    const auto input = Pattern(5100);
    ASSERT_EQ(WriteData(input.data(), 100, 4096), TROVEX_WRITE_OK);
    ASSERT_EQ(WriteData(input.data() + 100, 5000, 100), TROVEX_WRITE_OK);
    const GroupData data = Data({8, kBlocksPerList, 4096});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data.BlockSizes(), WholeBlocks(5096, 4096));
    EXPECT_EQ(data.records, std::vector<uint8_t>(input.begin(), input.begin() + 5096));
}

TEST_F(DataWrite, BlockSizeZeroTakesTheDefaultAndLargeOnesAreCapped) {
    struct Case {
        uint32_t requested;
        uint64_t used;
    };
    for (const Case c : {Case{0, TROVEX_DEFAULT_BLOCK_SIZE}, Case{TROVEX_MAX_BLOCK_SIZE, TROVEX_MAX_BLOCK_SIZE},
                         Case{TROVEX_MAX_BLOCK_SIZE + 1, TROVEX_MAX_BLOCK_SIZE},
                         Case{UINT32_MAX, TROVEX_MAX_BLOCK_SIZE}}) {
        SCOPED_TRACE(c.requested);
        Start(8);
        const auto input = Pattern(c.used + 8);
        ASSERT_EQ(WriteData(input.data(), static_cast<uint32_t>(input.size()), c.requested), TROVEX_WRITE_OK);
        const GroupData data = Data({8, kBlocksPerList, c.used});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.BlockSizes(), (std::vector<uint64_t>{c.used, 8}));
        EXPECT_EQ(FirstDifference(data.records, input), -1);
        EXPECT_EQ(Count(), input.size() / 8);
        ASSERT_EQ(CloseMDF4(), 1);
    }
}

TEST_F(DataWrite, FullHeadsChainANewHeadAndUnitsAreUsedInTurn) {
    Start(8);
    const uint32_t full = kBlocksPerList;
    const auto input = Pattern((2 * full + 3) * 64);
    // One block per call: every call fills the room and moves to the next
    // unit; the list it leaves is folded into the head, a full head chains
    // a new one.
    for (uint32_t call = 0; call < 2 * full + 3; ++call) {
        ASSERT_EQ(WriteData(input.data() + 64 * call, 64, 64), TROVEX_WRITE_OK);
        if (call % 97 != 0) continue;
        const GroupData now = Data({8, kBlocksPerList, 64});
        ASSERT_TRUE(now.Sound()) << now.Problems();
        ASSERT_EQ(now.records.size(), 64u * (call + 1));
    }
    GroupData data = Data({8, kBlocksPerList, 64});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    ASSERT_EQ(data.lists.size(), 4u);
    EXPECT_EQ(data.lists[0].count, full);
    EXPECT_EQ(data.lists[1].count, full);
    EXPECT_EQ(data.lists[2].count, 3u);
    EXPECT_EQ(data.lists[3].count, 0u) << "the current unit's room is empty";
    const auto f = Bytes();
    EXPECT_EQ(FirstChannelGroup(f, Group()), PageOf(data.lists[3].position));
    // Heads are pages of lists of their own; units are taken in turn, as
    // many as the stream has.
    for (int head = 0; head < 3; ++head) EXPECT_NE(IdAt(f, PageOf(data.lists[head].position)), "##CG");
    std::set<uint64_t> units;
    for (uint64_t page = kPage; page + kPage <= f.size(); page += kPage)
        if (IdAt(f, page) == "##CG") units.insert(page);
    EXPECT_EQ(units.size(), Writer().recordStream->Chain()->UnitCount());
    EXPECT_EQ(data.records, input);
    EXPECT_EQ(Count(), input.size() / 8);

    // Closed, every room's block is listed in its place, and no page outside
    // the chain declares records.
    ASSERT_EQ(CloseMDF4(), 1);
    data = Data({8, kBlocksPerList, 64});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    for (const BlockView& block : data.blocks) EXPECT_FALSE(block.resting);
    const auto closed = Bytes();
    for (uint64_t page = kPage; page + kPage <= closed.size(); page += kPage) {
        if (IdAt(closed, page) == "##CG") {
            EXPECT_EQ(At<uint64_t>(closed, page + kPage - 24 + 8), 24u) << page;
        }
    }
    EXPECT_EQ(data.records, input);
}

TEST_F(DataWrite, ACallOfManyBlocksChainsSeveralPagesAtOnce) {
    Start(8);
    const auto input = Pattern(3 * kBlocksPerList * 64 + 24);
    ASSERT_EQ(WriteData(input.data(), 8, 64), TROVEX_WRITE_OK);
    ASSERT_EQ(WriteData(input.data() + 8, static_cast<uint32_t>(input.size()) - 8, 64), TROVEX_WRITE_OK);
    const GroupData data = Data({8, kBlocksPerList, 64});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    ASSERT_EQ(data.lists.size(), 4u);
    EXPECT_EQ(data.records, input);
    EXPECT_EQ(Count(), input.size() / 8);
    const auto f = Bytes();
    EXPECT_EQ(FirstChannelGroup(f, Group()), PageOf(data.lists.back().position));
    // A head's page holds no copy of the group; the unit's pages hold the count.
    EXPECT_EQ(CycleCount(f, PageOf(data.lists.back().position)), input.size() / 8);
    for (const ListView& list : data.lists) {
        if (IdAt(f, PageOf(list.position)) == "##CG") {
            EXPECT_EQ(CycleCount(f, PageOf(list.position)), input.size() / 8);
        }
    }
}

TEST_F(DataWrite, ARecordLongerThanTheBlockRaisesTheBlockToOneRecord) {
    struct Case {
        const char* name;
        std::vector<uint32_t> calls;  // bytes
    };
    const std::vector<Case> cases = {
        {"one record per call", {200, 200, 200}},
        {"several records per call", {600, 400, 200}},
        {"records split over calls", {150, 150, 100, 333, 67}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(200);
        const auto input = PatternInCalls(*this, c.calls, 64, 200, 200);
        if (HasFatalFailure()) return;
        const uint64_t total = input.size();
        ASSERT_EQ(CloseMDF4(), 1);
        const GroupData data = Data({200, kBlocksPerList, 200});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.BlockSizes(), std::vector<uint64_t>(total / 200, 200));
        EXPECT_EQ(data.records, std::vector<uint8_t>(input.begin(), input.begin() + total / 200 * 200));
        EXPECT_EQ(Count(), total / 200);
    }
}

TEST_F(DataWrite, ARecordLongerThanTheLargestBlockIsSplitOverBlocks) {
    constexpr uint32_t kLong = 5u << 20;
    Start(static_cast<int32_t>(kLong));
    const auto input = Pattern(3 * size_t{kLong});
    // Two records in one call, then one in three pieces.
    const std::vector<uint32_t> calls = {2 * kLong, kLong / 3, kLong / 3, kLong - 2 * (kLong / 3)};
    size_t done = 0;
    const std::vector<uint64_t> counts = {2, 2, 2, 3};
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(WriteData(input.data() + done, calls[i], 0), TROVEX_WRITE_OK);
        done += calls[i];
        EXPECT_EQ(Count(), counts[i]);
    }
    ASSERT_EQ(CloseMDF4(), 1);
    const GroupData data = Data({kLong, kBlocksPerList, TROVEX_MAX_BLOCK_SIZE});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(FirstDifference(data.records, input), -1);
    EXPECT_EQ(Count(), 3u);
}

// Records around and above the largest block, handed over in parts: after
// every call the file lists whole records only (4), however the parts fall
// on the pieces' bounds, and after the close every record once.
TEST_F(DataWrite, NoPieceOfAnIncompleteRecordIsListedAtAnyMoment) {
    constexpr uint32_t kMax = TROVEX_MAX_BLOCK_SIZE;
    struct Case {
        uint32_t recordLength;
        std::vector<uint32_t> parts;
    };
    const std::vector<Case> cases = {
        {kMax, {kMax / 2, kMax / 2 + 1, kMax - 1}},
        {kMax + 8, {kMax, 8, kMax + 16}},
        {5u << 20, {5u << 20, 4500000, (10u << 20) - 4500000}},
        {9u << 20, {4u << 20, 4u << 20, 2u << 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recordLength);
        Start(static_cast<int32_t>(c.recordLength));
        size_t total = 0;
        for (uint32_t part : c.parts) total += part;
        const auto input = Pattern(total);
        const Expect expect{c.recordLength, kBlocksPerList, TROVEX_MAX_BLOCK_SIZE};
        size_t done = 0;
        for (uint32_t part : c.parts) {
            ASSERT_EQ(WriteData(input.data() + done, part, 0), TROVEX_WRITE_OK);
            done += part;
            const GroupData now = Data(expect);
            ASSERT_TRUE(now.Sound()) << now.Problems();
            const size_t whole = done / c.recordLength * c.recordLength;
            ASSERT_EQ(now.records.size(), whole) << "after " << done << " bytes";
            EXPECT_TRUE(std::equal(now.records.begin(), now.records.end(), input.begin()));
            EXPECT_EQ(Count(), done / c.recordLength);
        }
        ASSERT_EQ(CloseMDF4(), 1);
        const GroupData data = Data(expect);
        ASSERT_TRUE(data.Sound()) << data.Problems();
        ASSERT_EQ(data.records.size(), total / c.recordLength * c.recordLength);
        EXPECT_TRUE(std::equal(data.records.begin(), data.records.end(), input.begin()));
        EXPECT_EQ(Count(), total / c.recordLength);
    }
}

TEST_F(DataWrite, AListMaximumBelowFiveIsRaisedToFive) {
    Start(8);
    WriterState& state = Writer();
    StreamResult error = StreamResult::kOk;
    state.recordStream = m4DZStream::Attach(*state.currentFile, *state.currentDG, *state.currentCG, 64, 8, 3, error);
    ASSERT_TRUE(state.recordStream) << static_cast<int>(error);
    const auto input = Pattern(11 * 64);
    for (int call = 0; call < 11; ++call)
        ASSERT_EQ(WriteData(input.data() + 64 * call, 64, 0), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    const GroupData data = Data({8, 5, 64});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    ASSERT_EQ(data.lists.size(), 3u);
    EXPECT_EQ(data.lists[0].count, 5u);
    EXPECT_EQ(data.lists[1].count, 5u);
    EXPECT_EQ(data.lists[2].count, 1u);
    EXPECT_EQ(data.records, input);
    EXPECT_EQ(Count(), 88u);
}

TEST_F(DataWrite, TheStreamFollowsTheCurrentDataGroup) {
    Start(8);
    const auto first = Pattern(24, 1);
    const auto second = Pattern(100, 2);
    const auto third = Pattern(70, 3);
    ASSERT_EQ(WriteData(first.data(), 24, 256), TROVEX_WRITE_OK);
    ASSERT_EQ(CreateDG(), 1);
    ASSERT_EQ(CreateCG(u"second", u"", 12), 1);
    ASSERT_EQ(WriteData(second.data(), 60, 64), TROVEX_WRITE_OK);  // this call's block size
    ASSERT_EQ(WriteData(second.data() + 60, 40, 4096), TROVEX_WRITE_OK);
    ASSERT_EQ(CreateDG(), 1);
    ASSERT_EQ(CreateCG(u"third", u"", 1), 1);
    ASSERT_EQ(WriteData(third.data(), 70, 0), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);

    ASSERT_EQ(DataGroups(Bytes()).size(), 3u);
    const GroupData one = Data({8, kBlocksPerList, 256}, 0);
    const GroupData two = Data({12, kBlocksPerList, 64}, 1);
    const GroupData three = Data({1, kBlocksPerList, TROVEX_DEFAULT_BLOCK_SIZE}, 2);
    for (const GroupData* g : {&one, &two, &three}) ASSERT_TRUE(g->Sound()) << g->Problems();
    EXPECT_EQ(one.records, first);
    EXPECT_EQ(two.records, std::vector<uint8_t>(second.begin(), second.begin() + 96));
    EXPECT_EQ(three.records, third);
    EXPECT_EQ(one.BlockSizes(), (std::vector<uint64_t>{24}));
    // Blocks of whole records; the last record is not complete.
    EXPECT_EQ(two.BlockSizes(), (std::vector<uint64_t>{60, 36}));
    EXPECT_EQ(two.hlZipType, 1);
    EXPECT_EQ(three.hlZipType, 0);
    EXPECT_EQ(Count(0), 3u);
    EXPECT_EQ(Count(1), 8u);
    EXPECT_EQ(Count(2), 70u);
}

// Data groups written in turn, each one full room: the first unit of a group
// the next one follows rests and stays, but the rested room beside it (the
// room in front of it, the units no list named) does not rest with it: the
// blocks behind move into it. Three such groups take a unit more than
// without a grace for each group but the last, not the ring's room.
TEST_F(DataWrite, GroupsInTurnLeaveOnlyTheirRestingRoomBehind) {
    constexpr uint32_t kBlock = 65536;
    constexpr uint64_t kStride = kPage + kBlock;
    std::vector<size_t> sizes;
    for (const char* grace : {"0", "1000"}) {
        SCOPED_TRACE(grace);
        const ScopedEnvironment rest("TROVEX_GRACE_MS", grace);
        Start(8);
        const auto input = Pattern(kBlock);
        for (int group = 0; group < 3; ++group) {
            if (group != 0) {
                ASSERT_EQ(CreateDG(), 1);
                ASSERT_EQ(CreateCG(u"next", u"", 8), 1);
            }
            for (uint32_t at = 0; at < kBlock; at += 800)
                ASSERT_EQ(WriteData(input.data() + at, std::min<uint32_t>(800, kBlock - at), kBlock), TROVEX_WRITE_OK);
        }
        ASSERT_EQ(CloseMDF4(), 1);
        for (size_t group = 0; group < 3; ++group) {
            const GroupData data = Data({8, kBlocksPerList, kBlock}, group);
            ASSERT_TRUE(data.Sound()) << data.Problems();
            EXPECT_EQ(data.records, input);
        }
        sizes.push_back(Bytes().size());
    }
    // The first unit of each of the first two groups, and a page each to spare.
    EXPECT_LE(sizes[1], sizes[0] + 2 * (kStride + kPage));
}

// Without record ids a data group with records holds one channel group's:
// a second group there is refused, and the records go on in the first.
TEST_F(DataWrite, AnotherChannelGroupOfADataGroupWithDataIsRefused) {
    Start(8);
    const auto input = Pattern(24);
    ASSERT_EQ(WriteData(input.data(), 16, 0), TROVEX_WRITE_OK);
    const auto before = Bytes();
    EXPECT_EQ(CreateCG(u"other", u"", 4), 0);
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(WriteData(input.data() + 16, 8, 0), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    const GroupData data = Data({8});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data.records, input);
    EXPECT_EQ(Count(), 3u);
    const auto f = Bytes();
    EXPECT_EQ(At<uint64_t>(f, FirstChannelGroup(f, Group()) + 24), 0u);  // no second group
}

// The channel names reached from the channel group block at `cg`.
std::vector<std::string> ChannelNames(const std::vector<uint8_t>& f, uint64_t cg) {
    std::vector<std::string> names;
    for (uint64_t cn = At<uint64_t>(f, cg + 32); cn != 0 && names.size() < 100; cn = At<uint64_t>(f, cn + 24)) {
        const uint64_t tx = At<uint64_t>(f, cn + 24 + 16);
        names.push_back(tx == 0 ? std::string() : TextBlockAt(f, tx));
    }
    return names;
}

TEST_F(DataWrite, ChannelsAddedBetweenCallsReachEveryLaterCopyOfTheGroup) {
    Start(8);
    const CNDescription a = Channel("a", 0, 0, 4);
    ASSERT_EQ(CreateCN(&a), 1);
    const auto input = Pattern(3 * kBlocksPerList * 64);
    // Past the first list: the group is shown from the second page.
    ASSERT_EQ(WriteData(input.data(), (kBlocksPerList + 1) * 64, 64), TROVEX_WRITE_OK);
    const CNDescription b = Channel("b", 0, 4, 4);
    ASSERT_EQ(CreateCN(&b), 1);  // rewrites the group where the file shows it
    std::vector<uint8_t> f = Bytes();
    GroupData data = Data({8, kBlocksPerList, 64});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(ChannelNames(f, FirstChannelGroup(f, Group())), (std::vector<std::string>{"a", "b"}));
    // The third page copies the group with both channels.
    ASSERT_EQ(WriteData(input.data() + (kBlocksPerList + 1) * 64, (2 * kBlocksPerList - 1) * 64, 64),
              TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    f = Bytes();
    data = Data({8, kBlocksPerList, 64});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(ChannelNames(f, FirstChannelGroup(f, Group())), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(data.records, input);
    EXPECT_EQ(Count(), input.size() / 8);
}

// Nor can a data group of two channel groups take records: neither group
// would have a record id to tell its own.
TEST_F(DataWrite, RecordsOfTheSecondGroupOfADataGroupAreRefused) {
    Start(8);
    ASSERT_EQ(CreateCG(u"second", u"", 4), 1);
    const auto before = Bytes();
    const auto input = Pattern(40);
    EXPECT_EQ(WriteData(input.data(), 40, 0), TROVEX_WRITE_WRONG_GROUP);
    EXPECT_EQ(Bytes(), before);
    ASSERT_EQ(CloseMDF4(), 1);
    const auto f = Bytes();
    EXPECT_EQ(At<uint64_t>(f, Group() + 24 + 16), 0u);  // dg_data: no data
}

TEST_F(DataWrite, ADataGroupThatHoldsDataIsNotReopened) {
    Start(8);
    const auto input = Pattern(16);
    ASSERT_EQ(WriteData(input.data(), 16, 0), TROVEX_WRITE_OK);
    WriterState& state = Writer();
    state.recordStream->Close();
    state.recordStream.reset();
    const auto before = Bytes();
    EXPECT_EQ(WriteData(input.data(), 8, 0), TROVEX_WRITE_WRONG_GROUP);
    StreamResult error = StreamResult::kOk;
    EXPECT_FALSE(m4DZStream::Attach(*state.currentFile, *state.currentDG, *state.currentCG, 0, 8, 256, error));
    EXPECT_EQ(error, StreamResult::kWrongGroup);
    EXPECT_EQ(Bytes(), before);
    const GroupData data = Data({8});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data.records, input);
}

TEST_F(DataWrite, ResultsWithoutAFileOrAChannelGroup) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(WriteData(bytes, 8, 0), TROVEX_WRITE_NO_FILE) << "before any file";

    ASSERT_TRUE(CreateFile(path));
    EXPECT_EQ(WriteData(bytes, 8, 0), TROVEX_WRITE_NO_GROUP) << "no channel group yet";
    ASSERT_EQ(CreateCG(u"g", u"", 8), 1);
    ASSERT_EQ(CreateDG(), 1);
    EXPECT_EQ(WriteData(bytes, 8, 0), TROVEX_WRITE_NO_GROUP) << "new data group, no channel group";
    EXPECT_EQ(WriteData(bytes, 0, 0), TROVEX_WRITE_NO_GROUP);
    ASSERT_EQ(CreateCG(u"g", u"", 8), 1);
    EXPECT_EQ(WriteData(nullptr, 8, 0), TROVEX_WRITE_BAD_ARGUMENT);
    EXPECT_EQ(WriteData(nullptr, 0, 0), TROVEX_WRITE_OK);
    EXPECT_EQ(WriteData(bytes, 8, 0), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    const auto closed = Bytes();
    EXPECT_EQ(WriteData(bytes, 8, 0), TROVEX_WRITE_NO_FILE) << "after CloseMDF4";
    EXPECT_EQ(WriteData(nullptr, 0, 0), TROVEX_WRITE_NO_FILE);
    EXPECT_EQ(Bytes(), closed);
}

}  // namespace
}  // namespace trovex::test::data
