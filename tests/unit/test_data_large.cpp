// Whole measurements: a million records in calls of a thousand, and ten
// thousand calls of one record each. Every record must come back byte for
// byte from the DZ blocks, the count must follow every call, every list must
// be valid and every block must lie on a multiple of 8.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/support/read_only_file.h"
#include "test_data_reader.h"

namespace trovex::test::data {
namespace {

// The buffers of these tests, and the library's buffers of up to 4 MiB, are
// mapped and unmapped whole: glibc would otherwise raise its mapping
// threshold once one of them is freed and keep the later ones in the heap,
// where the freed space stays with the process for the tests that follow.
#ifdef M_MMAP_THRESHOLD
[[maybe_unused]] const int kFixedMappingThreshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

// A time master and seven channels: 32 bytes.
struct Record {
    double time;
    float speed;
    float temperature;
    int32_t position;
    uint32_t counter;
    int16_t current;
    uint16_t status;
    uint32_t flags;
};
static_assert(sizeof(Record) == 32);

std::vector<Record> Measurement(size_t count) {
    std::vector<Record> records(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) * 0.001;
        Record& r = records[i];
        r.time = t;
        r.speed = static_cast<float>(100.0 + 20.0 * std::sin(t));
        r.temperature = static_cast<float>(80.0 + 0.001 * static_cast<double>(i % 5000));
        r.position = static_cast<int32_t>(i * 7) - 1000000;
        r.counter = static_cast<uint32_t>(i);
        r.current = static_cast<int16_t>((i * 31) % 2000 - 1000);
        r.status = static_cast<uint16_t>((i / 1000) & 0xF);
        r.flags = static_cast<uint32_t>(i * 2654435761u);
    }
    return records;
}

class DataLarge : public DataFileTest {
protected:
    // A channel group laid out as Record, with its channels.
    void StartMeasurement() {
        Start(32);
        CNDescription time = Channel("time", 4, 0, 8);
        time.channelType = 2;
        time.syncType = 1;
        const CNDescription channels[] = {
            time,
            Channel("speed", 4, 8, 4),
            Channel("temperature", 4, 12, 4),
            Channel("position", 2, 16, 4),
            Channel("counter", 0, 20, 4),
            Channel("current", 2, 24, 2),
            Channel("status", 0, 26, 2),
            Channel("flags", 0, 28, 4),
        };
        for (const CNDescription& c : channels) ASSERT_EQ(CreateCN(&c), 1);
        groupLinkAt = Group() + 24 + 8 * kDataGroupLinkFirstCG;
        ASSERT_TRUE(reader.Open(path));
    }
    void TearDown() override {
        reader.Close();
        DataFileTest::TearDown();
    }
    // The count of the channel group the data group shows now (its block, or
    // the copy in the page of the current list).
    uint64_t CountNow() const {
        uint64_t group = 0, count = ~uint64_t{0};
        if (!reader.Read(groupLinkAt, sizeof group, &group)) return count;
        if (!reader.Read(group + kCycleCountOffset, sizeof count, &count)) return ~uint64_t{0};
        return count;
    }
    // Every list valid, every byte so far where it belongs (layout only).
    void CheckLayout(uint64_t bytesSoFar) const {
        const GroupData data = Data({32, kBlocksPerList, 65536, false});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        uint64_t stored = 0;
        for (const auto& b : data.blocks) stored += b.orgLength;
        ASSERT_EQ(stored, bytesSoFar);
    }
    // Reads everything back and compares it with what was written.
    void CheckFile(const std::vector<Record>& written, size_t blocks, const std::vector<uint32_t>& listCounts) const {
        const auto f = Bytes();
        const auto start = std::chrono::steady_clock::now();
        const GroupData data = ReadGroupData(f, Group(), {32, kBlocksPerList, 65536});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  read back %zu bytes of records from %zu DZ blocks in %.3f s (file %zu bytes)\n",
                    data.records.size(), data.blocks.size(), seconds, f.size());
        ASSERT_TRUE(data.Sound()) << data.Problems();
        ASSERT_EQ(data.records.size(), written.size() * sizeof(Record));
        ASSERT_EQ(std::memcmp(data.records.data(), written.data(), data.records.size()), 0);
        EXPECT_EQ(CycleCount(f, FirstChannelGroup(f, Group())), written.size());
        // Every room is filled: whole blocks, folded into heads.
        EXPECT_EQ(data.BlockSizes(), WholeBlocks(data.records.size(), 65536));
        EXPECT_EQ(data.blocks.size(), blocks);
        std::vector<uint32_t> counts;
        for (const auto& list : data.lists) counts.push_back(list.count);
        EXPECT_EQ(counts, listCounts);
        EXPECT_EQ(CycleCount(f, FirstChannelGroup(f, Group())), written.size());
        std::vector<uint64_t> positions;
        const auto layout = ScanLayout(f, kBlocksPerList, &positions);
        EXPECT_TRUE(layout.empty()) << layout.front();
        for (uint64_t at : positions) ASSERT_EQ(at % 8, 0u);
        EXPECT_GT(positions.size(), blocks + listCounts.size());
    }

    uint64_t groupLinkAt = 0;
    mutable ReadOnlyFile reader;  // a reader of the live file, as a viewer is
};

TEST_F(DataLarge, AMillionRecordsInCallsOfAThousand) {
    StartMeasurement();
    const auto records = Measurement(1000000);
    const auto start = std::chrono::steady_clock::now();
    for (size_t call = 0; call < 1000; ++call) {
        ASSERT_EQ(WriteData(&records[call * 1000], 1000 * sizeof(Record), 65536), TROVEX_WRITE_OK);
        ASSERT_EQ(CountNow(), (call + 1) * 1000);
        if (call == 0 || call == 246 || call == 247 || call == 700) CheckLayout((call + 1) * 32000);
    }
    ASSERT_EQ(CloseMDF4(), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  wrote 1,000,000 records of 32 bytes in %.3f s\n", seconds);
    // Two calls of 32,000 bytes fill the room; the third makes them a block.
    CheckFile(records, 489, {kBlocksPerList, 489 - kBlocksPerList});
}

TEST_F(DataLarge, TenThousandCallsOfOneRecord) {
    StartMeasurement();
    const auto records = Measurement(10000);
    const auto start = std::chrono::steady_clock::now();
    for (size_t call = 0; call < records.size(); ++call) {
        ASSERT_EQ(WriteData(&records[call], sizeof(Record), 65536), TROVEX_WRITE_OK);
        ASSERT_EQ(CountNow(), call + 1);
        if (call % 1000 == 0 || call == 246 || call == 247) CheckLayout((call + 1) * 32);
    }
    ASSERT_EQ(CloseMDF4(), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  wrote 10,000 one-record calls in %.3f s\n", seconds);
    // 2048 records fill a room of 64 KiB: four full blocks and the rest.
    CheckFile(records, 5, {5});
}

}  // namespace
}  // namespace trovex::test::data
