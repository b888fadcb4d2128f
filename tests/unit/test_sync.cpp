// The sync policy (TROVEX_SYNC) and the syncs it makes: which calls sync the
// file and its folder, that a sync covers every write before it, that a
// failed sync is reported by the call and sticks to the file.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "interface/sync_policy.h"
#include "tests/support/power_cut.h"
#include "tests/support/scoped_environment.h"
#include "test_data_reader.h"

namespace trovex::test {
namespace {

using Kind = FileEvent::Kind;

TEST(SyncSetting, ValuesAndWhatIsNoValue) {
    struct Case {
        const char* text;
        bool valid;
        SyncPolicy policy;
        uint32_t ms;
    };
    const Case cases[] = {
        {"close", true, SyncPolicy::kClose, 0},
        {"off", true, SyncPolicy::kOff, 0},
        {"call", true, SyncPolicy::kCall, 0},
        {"1000", true, SyncPolicy::kInterval, 1000},
        {"1", true, SyncPolicy::kInterval, 1},
        {"4294967295", true, SyncPolicy::kInterval, 4294967295u},
        {"4294967296", false, SyncPolicy::kClose, 0},
        {"99999999999999999999999", false, SyncPolicy::kClose, 0},
        {"0", false, SyncPolicy::kClose, 0},
        {"-5", false, SyncPolicy::kClose, 0},
        {" 5", false, SyncPolicy::kClose, 0},
        {"5ms", false, SyncPolicy::kClose, 0},
        {"Close", false, SyncPolicy::kClose, 0},
        {"never", false, SyncPolicy::kClose, 0},
    };
    for (const Case& c : cases) {
        SyncSetting setting;
        EXPECT_EQ(ParseSyncSetting(c.text, setting), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(setting.policy, c.policy) << c.text;
        EXPECT_EQ(setting.intervalMs, c.ms) << c.text;
    }
}

class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        ResetWriter();
        path = dir.Path("sync.mf4");
    }
    void TearDown() override { ResetWriter(); }

    // A small measurement: declarations, SaveMDF4, a few records.
    void Measure(FileRecorder& recorder, uint8_t& saved) {
        ASSERT_TRUE(CreateFile(path));
        ASSERT_EQ(CreateCG(u"records", u"", 8), 1);
        const CNDescription channel = Channel("x", TROVEX_DATA_UNSIGNED, 0, 8);
        ASSERT_EQ(CreateCN(&channel), 1);
        saved = SaveMDF4();
        for (uint64_t i = 0; i < 100; ++i) {
            ASSERT_EQ(WriteData(&i, 8, 256), TROVEX_WRITE_OK);
            recorder.Mark(i + 1);
        }
    }

    // The last write or cut before `end`.
    static size_t LastChange(const std::vector<FileEvent>& events, size_t end) {
        size_t last = 0;
        for (size_t i = 0; i < end; ++i)
            if (events[i].kind == Kind::kWrite || events[i].kind == Kind::kEndSet || events[i].kind == Kind::kReserved)
                last = i;
        return last;
    }

    TempDir dir;
    std::string path;
};

TEST_F(Sync, CloseSyncsTheNewNameOnceAndTheFileAtSaveAndCloseAfterEveryWrite) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "close", "bogus"}) {
        SCOPED_TRACE(value != nullptr ? value : "(unset)");
        const ScopedEnvironment policy("TROVEX_SYNC", value);
        FileRecorder recorder;
        uint8_t saved = 0;
        Measure(recorder, saved);
        EXPECT_EQ(saved, 1);
        ASSERT_EQ(CloseMDF4(), 1);
        const std::vector<FileEvent> events = recorder.Events();
        EXPECT_EQ(recorder.DirectorySyncs(), 1u);
        EXPECT_EQ(recorder.FileSyncs(), 2u);
        // The folder is synced once the file exists; the close's sync is the
        // last change and covers every write and cut of the run.
        // (Emptying the file left by the case before may come first.)
        const auto created =
            std::find_if(events.begin(), events.end(), [](const FileEvent& e) { return e.kind == Kind::kCreated; });
        ASSERT_NE(created, events.end());
        EXPECT_EQ(std::count_if(events.begin(), created, [](const FileEvent& e) { return e.kind == Kind::kWrite; }), 0);
        const auto folder = std::find_if(events.begin(), events.end(),
                                         [](const FileEvent& e) { return e.kind == Kind::kDirectorySync; });
        ASSERT_NE(folder, events.end());
        EXPECT_GT(folder->covers, static_cast<size_t>(created - events.begin()));
        EXPECT_EQ(events.back().kind, Kind::kSync);
        EXPECT_GT(events.back().covers, LastChange(events, events.size()));
        const CutState closed = StateAt(events, events.size());
        EXPECT_TRUE(closed.nameDurable);
        EXPECT_EQ(closed.markedDurable, 100u);
    }
}

// A call of one record stores it through a view of its room (one system
// call per call: the commit's), and the room's space was reserved on the
// disk before the first store: a full disk fails the reserve, not a store.
TEST_F(Sync, RecordsOfSmallCallsGoThroughAViewOfARoomReservedFirst) {
    FileRecorder recorder;
    uint8_t saved = 0;
    Measure(recorder, saved);
    ASSERT_EQ(CloseMDF4(), 1);
    const std::vector<FileEvent> events = recorder.Events();
    std::vector<uint64_t> reservedEnds;
    size_t records = 0;
    for (const FileEvent& e : events) {
        if (e.kind == Kind::kReserved) reservedEnds.push_back(e.at);
        if (e.kind != Kind::kWrite || e.bytes.size() != 8) continue;
        // The records are the numbers 0 to 99; links are positions beyond them.
        uint64_t value = 0;
        std::memcpy(&value, e.bytes.data(), 8);
        if (value == 0 || value >= 100) continue;
        ++records;
        // Inside a room of 256 bytes reserved before.
        const bool reserved = std::any_of(reservedEnds.begin(), reservedEnds.end(), [&](uint64_t end) {
            return e.at + 8 <= end && e.at + 256 >= end;
        });
        EXPECT_TRUE(reserved) << "record at " << e.at;
    }
    EXPECT_GE(records, 90u);
    // One reserve per room of 32 records, not one per call.
    EXPECT_LE(reservedEnds.size(), 100u / 32 + 2);
}

// Under call every WriteData returns once its records are durable, and
// every write is ordered behind the syncs its links need (12).
TEST_F(Sync, CallMakesEveryWriteDataDurableBeforeItReturns) {
    const ScopedEnvironment policy("TROVEX_SYNC", "call");
    FileRecorder recorder;
    uint8_t saved = 0;
    Measure(recorder, saved);
    EXPECT_EQ(saved, 1);
    const std::vector<FileEvent> events = recorder.Events();
    for (size_t at = 0; at < events.size(); ++at) {
        if (events[at].kind != Kind::kMark) continue;
        EXPECT_GT(StateAt(events, at).durableEvents, LastChange(events, at)) << "mark at event " << at;
    }
    ASSERT_EQ(CloseMDF4(), 1);
    // Two syncs for a call that stays in the room (its records, then its
    // commit), a few more for one that fills it.
    EXPECT_LE(recorder.FileSyncs(), 100u * 3);
    EXPECT_GE(recorder.FileSyncs(), 100u * 2);
}

// Under call a failed sync fails the call that needed it and every later
// one, though the records are in the file, listed and counted.
TEST_F(Sync, UnderCallAFailedSyncFailsEveryLaterCall) {
    const ScopedEnvironment policy("TROVEX_SYNC", "call");
    FileRecorder recorder;
    uint8_t saved = 0;
    Measure(recorder, saved);
    recorder.FailSyncs(true);
    uint64_t record = 7;
    EXPECT_EQ(WriteData(&record, 8, 256), TROVEX_WRITE_IO_FAILED);
    recorder.FailSyncs(false);
    EXPECT_EQ(WriteData(&record, 8, 256), TROVEX_WRITE_IO_FAILED);
    EXPECT_EQ(CloseMDF4(), 0);
    const auto bytes = ReadAll(path);
    const auto groups = data::DataGroups(bytes);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_GE(data::CycleCount(bytes, data::FirstChannelGroup(bytes, groups[0])), 100u);
}

// Under <ms> the calls list nothing themselves: the stream's thread lists
// and counts what they wrote at most that far apart, also when the host has
// gone quiet, with a few syncs per commit however many calls it covers.
TEST_F(Sync, AnIntervalCommitsWhatTheCallsWroteAlsoForAQuietHost) {
    const ScopedEnvironment policy("TROVEX_SYNC", "30");
    FileRecorder recorder;
    uint8_t saved = 0;
    const auto started = std::chrono::steady_clock::now();
    Measure(recorder, saved);  // 100 calls, moves among them
    const auto wrote = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Read as any reader does: no commit of the test's own.
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto groups = data::DataGroups(bytes);
    ASSERT_EQ(groups.size(), 1u);
    data::Expect expect;
    expect.blockSize = 256;
    const data::GroupData data = data::ReadGroupData(bytes, groups[0], expect);
    EXPECT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data::CycleCount(bytes, data::FirstChannelGroup(bytes, groups[0])), 100u);
    EXPECT_EQ(data.records.size(), 800u);
    // The declarations' syncs (one per write that names another), then a
    // commit of a few syncs every 30 ms while the calls ran and one after
    // them: far fewer than one per call.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wrote - started).count();
    EXPECT_LE(recorder.FileSyncs(), 30u + 6u * (static_cast<uint64_t>(ms) / 30 + 2)) << ms << " ms";
    ASSERT_EQ(CloseMDF4(), 1);
}

TEST_F(Sync, OffNeverSyncs) {
    const ScopedEnvironment policy("TROVEX_SYNC", "off");
    FileRecorder recorder;
    uint8_t saved = 0;
    Measure(recorder, saved);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(CloseMDF4(), 1);
    EXPECT_EQ(recorder.DirectorySyncs(), 0u);
    EXPECT_EQ(recorder.FileSyncs(), 0u);
}

// A system that reported a failed sync may have dropped the bytes it could
// not store: a later sync that succeeds says nothing about them, so the
// file's every later sync, and its close, report the failure.
TEST_F(Sync, AFailedSyncIsReportedAndSticksToTheFileUntilTheNextOne) {
    FileRecorder recorder;
    uint8_t saved = 0;
    Measure(recorder, saved);
    ASSERT_EQ(saved, 1);
    recorder.FailSyncs(true);
    EXPECT_EQ(SaveMDF4(), 0);
    recorder.FailSyncs(false);
    EXPECT_EQ(SaveMDF4(), 0);
    uint64_t record = 7;
    EXPECT_EQ(WriteData(&record, 8, 256), TROVEX_WRITE_OK);  // writing goes on
    EXPECT_EQ(CloseMDF4(), 0);
    EXPECT_EQ(recorder.FailedSyncs(), 1u);
    // The records are in the file all the same.
    const auto bytes = ReadAll(path);
    const auto groups = data::DataGroups(bytes);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(data::CycleCount(bytes, data::FirstChannelGroup(bytes, groups[0])), 101u);

    // A new file starts with a clean record.
    ASSERT_TRUE(CreateFile(dir.Path("next.mf4")));
    EXPECT_EQ(SaveMDF4(), 1);
    EXPECT_EQ(CloseMDF4(), 1);
}

TEST_F(Sync, AFailedSyncAtTheCloseMakesItReturn0) {
    FileRecorder recorder;
    uint8_t saved = 0;
    Measure(recorder, saved);
    recorder.FailSyncs(true);
    EXPECT_EQ(CloseMDF4(), 0);
    EXPECT_EQ(CloseMDF4(), -1);  // closed all the same
}

TEST_F(Sync, ANameThatCannotBeMadeDurableFailsTheCreateAndRemovesTheFile) {
    FileRecorder recorder;
    recorder.FailSyncs(true);
    EXPECT_FALSE(CreateFile(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(SaveMDF4(), 0);
    recorder.FailSyncs(false);
    {
        const ScopedEnvironment policy("TROVEX_SYNC", "off");
        recorder.FailSyncs(true);
        EXPECT_TRUE(CreateFile(path));  // no sync asked for
        EXPECT_EQ(CloseMDF4(), 1);
    }
}

}  // namespace
}  // namespace trovex::test

namespace trovex::test {
namespace {

FileEvent Write(uint64_t at, size_t count, uint8_t value) {
    return {FileEvent::Kind::kWrite, at, std::vector<uint8_t>(count, value), 0};
}

// The simulator's images of a small recording: what the sync covered stays,
// the later writes are there in any subset of their 512-byte sectors, a
// write that reaches past the end makes the file that long, room no stored
// sector filled reads as zeros or garbage; without a folder sync the file
// may be missing.
TEST(PowerCutImages, DurablePrefixAndEverySubsetOfTheLaterSectors) {
    std::vector<FileEvent> events = {
        {Kind::kCreated, 0, {}, 0},
        Write(0, 600, 1),
        {Kind::kMark, 5, {}, 0},
        {Kind::kDirectorySync, 0, {}, 1},
        {Kind::kSync, 0, {}, 3},
        Write(256, 512, 2),   // sectors 256-512, 512-768
        Write(1000, 100, 3),  // sectors 1000-1024, 1024-1100
        {Kind::kMark, 9, {}, 0},
    };
    const PowerCutImages images(events, events.size());
    EXPECT_TRUE(images.State().nameDurable);
    EXPECT_EQ(images.State().durableEvents, 3u);
    EXPECT_EQ(images.State().markedDurable, 5u);
    EXPECT_EQ(images.State().marked, 9u);
    ASSERT_EQ(images.Choices(), 4u);
    size_t count = 0, longest = 0, zerosBetween = 0, garbageBetween = 0;
    images.Every([&](const Image& image) {
        ++count;
        ASSERT_TRUE(image.exists);
        const auto& b = image.bytes;
        ASSERT_TRUE(b.size() == 600 || b.size() == 768 || b.size() == 1100) << b.size();
        for (size_t i = 0; i < 256; ++i) ASSERT_EQ(b[i], 1);
        EXPECT_TRUE(b[300] == 1 || b[300] == 2);
        if (b.size() == 1100) {
            ++longest;
            EXPECT_TRUE(b[1050] == 3 || b[1010] == 3);  // one of its sectors at least
            if (b[700] == 0 && b[1020] == 0) ++zerosBetween;
            if (b[700] != 0 && b[700] != 2) ++garbageBetween;
        }
    });
    EXPECT_EQ(count, 32u);
    EXPECT_EQ(longest, 24u);
    EXPECT_GT(zerosBetween, 0u);
    EXPECT_GT(garbageBetween, 0u);

    // Cut before the sync: nothing is durable but the name, so the first
    // write is a choice too; without the folder sync the file may be gone.
    const PowerCutImages early(events, 3);
    EXPECT_EQ(early.State().durableEvents, 0u);
    EXPECT_EQ(early.Choices(), 3u);  // the name, two sectors of the first write
    size_t missing = 0;
    early.Every([&](const Image& image) { missing += image.exists ? 0 : 1; });
    EXPECT_EQ(missing, 8u);

    // A later cut of the file is stored or not.
    events.push_back({Kind::kEndSet, 100, {}, 0});
    const PowerCutImages cut(events, events.size());
    size_t shortened = 0;
    cut.Every([&](const Image& image) { shortened += image.bytes.size() == 100 ? 1 : 0; });
    EXPECT_EQ(shortened, 32u);

    // Room reserved behind it is stored or not, and reads as zeros: never
    // garbage, never a cut.
    events.push_back({Kind::kReserved, 2048, {}, 0});
    const PowerCutImages reserved(events, events.size());
    size_t grown = 0, other = 0;
    reserved.Every([&](const Image& image) {
        if (image.bytes.size() == 2048) {
            ++grown;
            other += std::any_of(image.bytes.begin() + 1100, image.bytes.end(), [](uint8_t b) { return b != 0; });
        }
    });
    EXPECT_EQ(grown, 64u);  // of 128: the reserve is one choice more
    EXPECT_EQ(other, 0u);
}

// A stream's own thread may sync while the host's thread does: each sync
// covers what had been written when it started, and what any completed sync
// covers is durable, in whatever order they end.
TEST(PowerCutImages, SyncsOfTwoThreadsEachCoverWhatPrecededTheirStart) {
    FileRecorder recorder;
    recorder.Created();
    const uint8_t byte = 1;
    recorder.Written(0, 1, &byte);
    ASSERT_TRUE(recorder.SyncStarts(false));  // covers the creation and one write
    recorder.Written(1, 1, &byte);
    std::thread other([&recorder] {
        if (recorder.SyncStarts(false)) recorder.SyncEnded(false, true);  // covers both writes
    });
    other.join();
    recorder.SyncEnded(false, true);
    const std::vector<FileEvent> events = recorder.Events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].kind, Kind::kSync);
    EXPECT_EQ(events[3].covers, 3u);
    EXPECT_EQ(events[4].kind, Kind::kSync);
    EXPECT_EQ(events[4].covers, 2u);
    EXPECT_EQ(StateAt(events, events.size()).durableEvents, 3u);
}

}  // namespace
}  // namespace trovex::test
