// The sync policy (TROVEX_SYNC) and the syncs it makes: which calls sync the
// file and its folder, that a sync covers every write before it, that a
// failed sync is reported by the call and sticks to the file.
#include <algorithm>
#include <filesystem>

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
            if (events[i].kind == Kind::kWrite || events[i].kind == Kind::kEndSet) last = i;
        return last;
    }

    TempDir dir;
    std::string path;
};

TEST_F(Sync, CloseSyncsTheNewNameOnceAndTheFileAtSaveAndCloseAfterEveryWrite) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "close", "call", "500", "bogus"}) {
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
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, Kind::kCreated);
        const auto folder = std::find_if(events.begin(), events.end(),
                                         [](const FileEvent& e) { return e.kind == Kind::kDirectorySync; });
        ASSERT_NE(folder, events.end());
        EXPECT_GE(folder->covers, 1u);
        EXPECT_EQ(events.back().kind, Kind::kSync);
        EXPECT_GT(events.back().covers, LastChange(events, events.size()));
        const CutState closed = StateAt(events, events.size());
        EXPECT_TRUE(closed.nameDurable);
        EXPECT_EQ(closed.markedDurable, 100u);
    }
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
