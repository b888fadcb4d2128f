// Power cuts, simulated: every write and sync of a run is recorded at the
// platform's seam (tests/support/power_cut.h) and the images a disk may hold
// after a cut are read back with trovex-inspect's reader and check, and the
// records compared with those the host wrote.
//
// Under TROVEX_SYNC=close a file whose CloseMDF4 returned 1 must survive a
// later power cut whole, and so must the file as every SaveMDF4 left it. For
// cuts while a file is written the test measures and prints what the images
// hold, for the table in docs/durability.md; it claims nothing for them.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"
#include "mdf_reader.h"
#include "tests/support/power_cut.h"
#include "tests/support/scoped_environment.h"

namespace trovex::reliability {
namespace {

using test::FileEvent;
using test::FileRecorder;
using test::Image;
using test::PowerCutImages;
using test::ScopedEnvironment;

constexpr uint32_t kBlockSize = 1024;  // 42 records of 24 bytes: many blocks, lists and units in a small run

struct Host {
    const char* sync;     // TROVEX_SYNC
    const char* threads;  // TROVEX_THREADS
    uint32_t recordsPerCall;
    uint32_t calls;
    uint32_t savesEvery = 0;  // a SaveMDF4 after every that many calls; 0: none
};

struct RecordedRun {
    std::vector<FileEvent> events;
    std::vector<uint8_t> records;  // what the host wrote
    size_t closeStarts = 0;        // events before CloseMDF4
    int32_t closed = 0;            // what CloseMDF4 returned
    bool declared = false;
};

RecordedRun Record(const Host& host, const std::string& path) {
    const ScopedEnvironment sync("TROVEX_SYNC", host.sync);
    const ScopedEnvironment threads("TROVEX_THREADS", host.threads);
    std::filesystem::remove(path);
    RecordedRun run;
    FileRecorder recorder;
    run.declared = DeclareMeasurement(path, [](StepResult) {});
    std::vector<uint8_t> call(size_t{host.recordsPerCall} * kRecordBytes);
    uint64_t acknowledged = 0;
    for (uint32_t c = 0; c < host.calls && run.declared; ++c) {
        for (uint32_t r = 0; r < host.recordsPerCall; ++r)
            FillRecord(call.data() + size_t{r} * kRecordBytes, acknowledged + r);
        run.records.insert(run.records.end(), call.begin(), call.end());
        if (WriteData(call.data(), static_cast<uint32_t>(call.size()), kBlockSize) != TROVEX_WRITE_OK) break;
        acknowledged += host.recordsPerCall;
        recorder.Mark(acknowledged);
        if (host.savesEvery != 0 && (c + 1) % host.savesEvery == 0 && SaveMDF4() != 1) break;
    }
    run.closeStarts = recorder.EventCount();
    run.closed = CloseMDF4();
    run.events = recorder.Events();
    return run;
}

enum class Verdict { kNoFile, kUnreadable, kWrong, kSound };

struct Outcome {
    Verdict verdict = Verdict::kNoFile;
    uint64_t records = 0;  // the records a sound image holds
    std::string why;
};

// An image as a reader finds it: no file (or an empty one), problems the
// check finds, records that are not the host's or a count that differs from
// the records stored, or sound with the host's first `records` records.
Outcome Judge(const Image& image, const std::vector<uint8_t>& written) {
    Outcome outcome;
    if (!image.exists || image.bytes.empty()) return outcome;
    const FileInfo info = ReadMdfBytes(image.bytes, false);
    if (!info.Sound()) {
        outcome.verdict = Verdict::kUnreadable;
        outcome.why = info.Problems();
        return outcome;
    }
    outcome.verdict = Verdict::kSound;
    for (const DataGroupInfo& group : info.dataGroups) {
        if (group.groups.empty()) continue;
        const uint64_t records = group.data.size() / kRecordBytes;
        const bool hostsRecords = group.data.size() <= written.size() &&
                                  std::equal(group.data.begin(), group.data.end(), written.begin());
        if (!hostsRecords || group.groups[0].cycleCount != records) {
            outcome.verdict = Verdict::kWrong;
            outcome.why = "cycle count " + std::to_string(group.groups[0].cycleCount) + ", " +
                          std::to_string(records) + " records stored" + (hostsRecords ? "" : ", not the host's");
            return outcome;
        }
        outcome.records += records;
    }
    return outcome;
}

struct Tally {
    uint64_t images = 0, noFile = 0, unreadable = 0, wrong = 0;
    uint64_t lostBeforeSync = 0;         // images that lack records acknowledged before the last completed sync
    uint64_t acknowledged = 0, lost = 0;  // records acknowledged at the cuts, and those an image lacks
    std::string firstProblem;

    void Add(const Outcome& outcome, const test::CutState& state) {
        ++images;
        const uint64_t held = outcome.verdict == Verdict::kSound ? outcome.records : 0;
        if (outcome.verdict == Verdict::kNoFile) ++noFile;
        if (outcome.verdict == Verdict::kUnreadable) ++unreadable;
        if (outcome.verdict == Verdict::kWrong) ++wrong;
        if (held < state.markedDurable) ++lostBeforeSync;
        acknowledged += state.marked;
        lost += held < state.marked ? state.marked - held : 0;
        if (firstProblem.empty() && outcome.verdict != Verdict::kSound && outcome.verdict != Verdict::kNoFile)
            firstProblem = outcome.why;
    }
    bool Whole() const { return noFile == 0 && unreadable == 0 && wrong == 0 && lostBeforeSync == 0; }
};

// Every image at a cut, or `samples` of them when there are more.
void ImagesAt(const RecordedRun& run, size_t cutAt, size_t samples, std::mt19937_64& random, Tally& tally) {
    const PowerCutImages images(run.events, cutAt);
    const auto judge = [&](const Image& image) { tally.Add(Judge(image, run.records), images.State()); };
    if (images.Choices() <= 10) {
        images.Every(judge);
        return;
    }
    for (size_t i = 0; i < samples; ++i) judge(images.Sample(random));
}

std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("trovex_power_cut_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + name))
        .string();
}

// A file CloseMDF4 closed with 1 under `close` survives any later power cut
// whole, and so does the file each SaveMDF4 left, up to the next write: each
// image after such a sync (with what the workers wrote while it ran) is
// sound and holds every record acknowledged before it.
TEST(PowerCut, AFileCloseMDF4ClosedSurvivesWholeAndSoDoesWhatEachSaveLeft) {
    const std::string path = TempPath("close.mf4");
    for (const char* threads : {"0", "2"}) {
        for (const uint32_t perCall : {1u, 20u}) {
            SCOPED_TRACE(std::string("workers ") + threads + ", records per call " + std::to_string(perCall));
            const RecordedRun run = Record({"close", threads, perCall, 6000 / (perCall * 20), 7}, path);
            ASSERT_TRUE(run.declared);
            ASSERT_EQ(run.closed, 1);
            std::mt19937_64 random(7);
            Tally afterSyncs, afterClose;
            for (size_t i = 0; i < run.events.size(); ++i) {
                if (run.events[i].kind != FileEvent::Kind::kSync) continue;
                ImagesAt(run, i + 1, 200, random, i + 1 == run.events.size() ? afterClose : afterSyncs);
            }
            EXPECT_TRUE(afterSyncs.Whole()) << afterSyncs.images << " images: " << afterSyncs.noFile << " no file, "
                                            << afterSyncs.unreadable << " unreadable, " << afterSyncs.wrong
                                            << " wrong, " << afterSyncs.lostBeforeSync << " lost\n"
                                            << afterSyncs.firstProblem;
            EXPECT_GE(afterSyncs.images, 2u);
            // The close's sync is the last change: one image, every record in it.
            ASSERT_EQ(run.events.back().kind, FileEvent::Kind::kSync);
            EXPECT_TRUE(afterClose.Whole()) << afterClose.firstProblem;
            EXPECT_EQ(afterClose.lost, 0u);
            EXPECT_GE(afterClose.images, 1u);
        }
    }
    std::filesystem::remove(path);
}

// Cuts at random moments from CreateMDF4 to the end of the close's writes:
// measured and printed, not judged.
TEST(PowerCut, WhatACutWhileWritingLeavesIsMeasured) {
    constexpr size_t kImages = 1000;
    const std::string path = TempPath("writing.mf4");
    std::printf("| TROVEX_SYNC | records per call | workers | images | no file | unreadable | "
                "readable, wrong values | lost before the last completed sync | acknowledged records lost |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const char* sync : {"close", "off"}) {
        for (const uint32_t perCall : {1u, 20u}) {
            for (const char* threads : {"0", "2"}) {
                const RecordedRun run = Record({sync, threads, perCall, 6000 / (perCall * 20)}, path);
                ASSERT_TRUE(run.declared);
                ASSERT_EQ(run.closed, 1);
                size_t writingEnds = run.events.size();
                if (run.events.back().kind == FileEvent::Kind::kSync) writingEnds = run.events.size() - 1;
                std::mt19937_64 random(21);
                Tally tally;
                for (size_t i = 0; i < kImages; ++i) {
                    const PowerCutImages images(run.events, static_cast<size_t>(random() % (writingEnds + 1)));
                    tally.Add(Judge(images.Sample(random), run.records), images.State());
                }
                std::printf("| %s | %u | %s | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                            " | %.0f %% |\n",
                            sync, perCall, threads, tally.images, tally.noFile, tally.unreadable, tally.wrong,
                            tally.lostBeforeSync,
                            tally.acknowledged == 0 ? 0.0 : 100.0 * static_cast<double>(tally.lost) /
                                                                static_cast<double>(tally.acknowledged));
                EXPECT_EQ(tally.images, kImages);
            }
        }
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace trovex::reliability
