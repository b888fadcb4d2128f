// Power cuts, simulated: every write and sync of a run is recorded at the
// platform's seam (tests/support/power_cut.h), and the images a disk may
// hold after a cut are read back with trovex-inspect's reader and check and,
// for a sample of them, with the independent Python reader; their records
// are compared with those the host wrote (power_cut_runs.h).
//
// Each sync policy makes its own promise, and each row of the tables is
// judged by it:
//   close  a file whose CloseMDF4 returned 1 survives a later power cut
//          whole, and so does the file as every SaveMDF4 left it; for cuts
//          while the file is written nothing is promised: measured, printed.
//   off    nothing is promised: measured, printed.
//   call   at any cut every image opens, lists no wrong value and holds
//          every acknowledged record.
//   <ms>   at any cut every image opens, lists no wrong value and holds
//          every record the file listed when the last completed sync
//          started (the last completed commit).
// A policy the library does not follow yet (it falls back to close) is
// printed as not built.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "power_cut_judge.h"
#include "power_cut_runs.h"
#include "tests/support/power_cut.h"

namespace trovex::reliability {
namespace {

using test::FileEvent;
using test::Image;
using test::PowerCutImages;

// The sanitizer builds run the same hosts (what they check is the library's
// code) and judge fewer images.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Images per run: the test reader judges every one, the Python reader
// about `python` of them.
struct Budget {
    size_t images;
    size_t python;
};

Budget BudgetFor(const Layout& layout) {
    // The Python reader takes seconds for a record of megabytes (it undoes
    // a DZ block's transposition column by column): none of those.
    if (layout.large) return {40, 0};
    return {kSanitized ? 150u : 1000u, 300};
}

// Images of megabytes take seconds under the sanitizers: there such a host
// runs for its closed file alone.
bool CutWhileWriting(const Layout& layout) { return !(kSanitized && layout.large); }

// Files of the test in memory where the system has such a folder (Linux's
// /dev/shm, which wine shows as Z:\dev\shm): their syncs then cost nothing,
// and the recording, not the disk, is what the test looks at.
std::string ScratchPath(const std::string& name) {
    std::filesystem::path folder = std::filesystem::temp_directory_path();
    for (const char* memory : {"/dev/shm", "Z:/dev/shm"}) {
        std::error_code ignored;
        if (std::filesystem::is_directory(memory, ignored)) {
            folder = memory;
            break;
        }
    }
    // Named by the process: the suites of several builds may run at once.
#ifdef _WIN32
    const int process = _getpid();
#else
    const int process = static_cast<int>(::getpid());
#endif
    return (folder / ("trovex_power_cut_" + std::to_string(process) + "_" + name)).string();
}

// The host's file goes when the test ends, however it ends.
struct ScratchFile {
    std::string path;
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

enum class Promise {
    kMeasured,              // close and off while writing: printed only
    kWholeAfterSync,        // close: every image after a completed sync
    kCommitSurvives,        // <ms>: every record of the last completed commit
    kAcknowledgedSurvives,  // call: every acknowledged record
};

struct Policy {
    const char* sync;  // TROVEX_SYNC
    Promise whileWriting;
    bool pauses;  // the host pauses now and then, so that time drives commits
};

const Policy kPolicies[] = {
    {"close", Promise::kMeasured, false},
    {"off", Promise::kMeasured, false},
    {"call", Promise::kAcknowledgedSurvives, false},
    {"2", Promise::kCommitSurvives, true},
};

struct Row {
    const char* sync;
    const Layout* layout;
    const char* threads;
    Promise promise;
    bool built = true;
    Tally tally{};
};

bool Met(const Row& row) {
    const Tally& t = row.tally;
    switch (row.promise) {
        case Promise::kMeasured:
            return true;
        case Promise::kWholeAfterSync:
            return t.Whole();
        case Promise::kCommitSurvives:
            return t.unreadable == 0 && t.wrong == 0 && t.lostBeforeSync == 0;
        case Promise::kAcknowledgedSurvives:
            return t.unreadable == 0 && t.wrong == 0 && t.lostBeforeSync == 0 && t.lostAcknowledged == 0;
    }
    return false;
}

std::string Judged(const Row& row) {
    if (!row.built) return "not built";
    if (row.promise == Promise::kMeasured) return "measured";
    return Met(row) ? "met" : "NOT MET";
}

void PrintTable(const char* title, const std::deque<Row>& rows) {
    std::printf("%s\n| TROVEX_SYNC | run | workers | images | both readers (differ) | no file | unreadable | "
                "readable, wrong values | lost before the last completed sync | acknowledged records lost | "
                "promise |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n",
                title);
    for (const Row& row : rows) {
        const Tally& t = row.tally;
        if (!row.built) {
            std::printf("| %s | %s | %s | - | - | - | - | - | - | - | not built |\n", row.sync, row.layout->name,
                        row.threads);
            continue;
        }
        std::printf("| %s | %s | %s | %" PRIu64 " | %" PRIu64 " (%" PRIu64 ") | %" PRIu64 " | %" PRIu64
                    " | %" PRIu64 " | %" PRIu64 " | %.0f %% | %s |\n",
                    row.sync, row.layout->name, row.threads, t.images, t.bothReaders, t.disagreements, t.noFile,
                    t.unreadable, t.wrong, t.lostBeforeSync, 100.0 * t.LostShare(), Judged(row).c_str());
    }
    std::fflush(stdout);
}

std::string Failure(const Row& row) {
    const Tally& t = row.tally;
    return std::string("TROVEX_SYNC=") + row.sync + ", " + row.layout->name + ", " + row.threads + " workers: " +
           std::to_string(t.images) + " images, " + std::to_string(t.noFile) + " no file, " +
           std::to_string(t.unreadable) + " unreadable, " + std::to_string(t.wrong) + " wrong, " +
           std::to_string(t.lostBeforeSync) + " lost before the last completed sync, " +
           std::to_string(t.lostAcknowledged) + " lacking acknowledged records\nfirst: " + t.firstProblem +
           (t.firstDisagreement.empty() ? "" : "\nreaders differ first on: " + t.firstDisagreement);
}

// Judges images of one run into one row: the test reader every image, the
// Python reader (when there is one) those it is handed.
class RowJudge {
public:
    RowJudge(Row& judged, const RecordedRun& recorded, PythonReader* reader)
        : row(judged), run(recorded), expectations(recorded), python(reader) {
        if (python != nullptr) runId = python->AddRun(run);
    }

    void Judge(const PowerCutImages& images, const Image& image, bool alsoPython) {
        Expectation expected = expectations.At(images);
        // Under <ms> a sync makes records durable, a commit lists them: what
        // must survive is what the file listed at the last completed sync.
        if (row.promise == Promise::kCommitSurvives) expected.acknowledgedDurable = 0;
        Outcome outcome = JudgeWithTestReader(image, run);
        if (outcome.verdict != Verdict::kSound && outcome.verdict != Verdict::kNoFile)
            outcome.why = Phase(images.State().cutAt) + ": " + outcome.why;
        if (python == nullptr || !alsoPython || outcome.verdict == Verdict::kNoFile) {
            row.tally.Add(outcome, expected, *row.layout);
            return;
        }
        Row* into = &row;
        python->Add(image, runId, [into, outcome, expected](const Outcome& found) {
            Tally& tally = into->tally;
            ++tally.bothReaders;
            const Outcome both = Combine(outcome, found);
            if (!SameFinding(found, outcome)) {
                ++tally.disagreements;
                if (tally.firstDisagreement.empty()) tally.firstDisagreement = both.why;
            }
            tally.Add(both, expected, *into->layout);
        });
    }

private:
    std::string Phase(size_t cutAt) const {
        const std::string at = "cut after event " + std::to_string(cutAt) + " of " + std::to_string(run.events.size());
        if (cutAt <= run.writingStarts) return at + " (declaring)";
        return at + (cutAt <= run.closeStarts ? " (writing)" : " (closing)");
    }

    Row& row;
    const RecordedRun& run;
    Expectations expectations;
    PythonReader* python;
    size_t runId = 0;
};

std::unique_ptr<PythonReader> StartPython(const std::string& name) {
    if (!PythonReader::Available()) {
        std::printf("The Python reader is not run in this build (sanitizers, Windows): the test reader only.\n");
        return nullptr;
    }
    return std::make_unique<PythonReader>(ScratchPath(name));
}

void ReadWithPython(PythonReader* python) {
    if (python == nullptr) return;
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    ASSERT_TRUE(python->ReadAll(error)) << error;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("The Python reader read %zu images (%zu distinct files) in one process, %.1f s.\n", python->Images(),
                python->Files(), took.count());
}

// Every image after each completed sync: exhaustive where it has few
// choices, else sampled.
void ImagesAfterSync(const RecordedRun& run, size_t cutAt, size_t samples, bool python, std::mt19937_64& random,
                     RowJudge& judge) {
    const PowerCutImages images(run.events, cutAt);
    const bool every = images.Choices() <= 10;
    const double count = every ? std::ldexp(2.0, static_cast<int>(images.Choices())) : static_cast<double>(samples);
    // About three images per sync for the Python reader.
    std::bernoulli_distribution toPython(python ? std::min(1.0, 3.0 / count) : 0.0);
    const auto visit = [&](const Image& image) { judge.Judge(images, image, toPython(random)); };
    if (every) {
        images.Every(visit);
        return;
    }
    for (size_t i = 0; i < samples; ++i) visit(images.Sample(random));
}

// The images after each completed sync of `run` but the close's.
void JudgeAfterSyncs(const RecordedRun& run, const Layout& layout, RowJudge& judge) {
    std::mt19937_64 random(7);
    const size_t samples = layout.large ? 3 : kSanitized ? 40 : 200;  // at a sync with many choices
    for (size_t i = 0; i + 1 < run.events.size(); ++i)
        if (run.events[i].kind == FileEvent::Kind::kSync)
            ImagesAfterSync(run, i + 1, samples, BudgetFor(layout).python != 0, random, judge);
}

// The closed file: the close's sync is the last change, and both images (room
// never written read as zeros or garbage: there is none) hold every record.
void ExpectClosedFileWhole(const RecordedRun& run, const Layout& layout, const char* threads) {
    ASSERT_EQ(run.events.back().kind, FileEvent::Kind::kSync);
    Row closed{"close", &layout, threads, Promise::kWholeAfterSync};
    RowJudge judge(closed, run, nullptr);
    const PowerCutImages last(run.events, run.events.size());
    last.Every([&](const Image& image) { judge.Judge(last, image, false); });
    EXPECT_TRUE(closed.tally.Whole()) << Failure(closed);
    EXPECT_EQ(closed.tally.lost, 0u) << Failure(closed);
    EXPECT_EQ(closed.tally.images, 2u);
}

// What a test keeps while it judges: its host's file, the runs, the rows
// that judge them and the Python reader's batch.
struct Session {
    explicit Session(const std::string& name)
        : file{ScratchPath(name + ".mf4")}, python(StartPython(name + "_images")) {}

    const RecordedRun& Run(const Host& host) {
        runs.push_back(Record(host, file.path));
        return runs.back();
    }
    RowJudge& JudgeInto(const Row& row, const RecordedRun& run) {
        rows.push_back(row);
        return judges.emplace_back(rows.back(), run, python.get());
    }
    // The Python reader's verdicts in, the table out.
    void Finish(const char* title) {
        ReadWithPython(python.get());
        PrintTable(title, rows);
    }

    const ScratchFile file;
    const std::unique_ptr<PythonReader> python;
    std::deque<RecordedRun> runs;
    std::deque<Row> rows;
    std::deque<RowJudge> judges;
};

// Under TROVEX_SYNC=close a file CloseMDF4 closed with 1 survives any later
// power cut whole, and so does the file each SaveMDF4 left, up to the next
// write: each image after such a sync (with what the workers wrote while it
// ran) is sound and holds every record acknowledged before it, and the image
// after the close's sync every record.
TEST(PowerCut, AFileCloseMDF4ClosedSurvivesWholeAndSoDoesWhatEachSaveLeft) {
    Session session("close");
    for (const Layout& layout : Layouts()) {
        for (const char* threads : {"0", "2"}) {
            SCOPED_TRACE(std::string(layout.name) + ", " + threads + " workers");
            // About 40 syncs per run.
            const auto savesEvery = static_cast<uint32_t>(std::max<uint64_t>(1, layout.Calls() / 40));
            const RecordedRun& run = session.Run({"close", threads, &layout, savesEvery});
            ASSERT_TRUE(run.declared) << run.failure;
            ASSERT_EQ(run.closed, 1);
            const Row row{"close", &layout, threads, Promise::kWholeAfterSync};
            if (CutWhileWriting(layout)) JudgeAfterSyncs(run, layout, session.JudgeInto(row, run));
            ExpectClosedFileWhole(run, layout, threads);
        }
    }
    session.Finish("Images after each completed sync under TROVEX_SYNC=close (a SaveMDF4 about 40 times per run):");
    for (const Row& row : session.rows) {
        EXPECT_TRUE(Met(row)) << Failure(row);
        EXPECT_GE(row.tally.images, 2u);
    }
}

// Images at random cuts of `run` from `firstCut` to the end of the close's
// writes (before its sync), until the budget is judged: every image of a cut
// with few choices, one sampled image of the others.
void JudgeCuts(const RecordedRun& run, size_t firstCut, const Budget& budget, RowJudge& judge) {
    constexpr size_t kEveryUpTo = 4;
    size_t writingEnds = run.events.size();
    if (run.events.back().kind == FileEvent::Kind::kSync) writingEnds = run.events.size() - 1;
    std::mt19937_64 random(21);
    std::bernoulli_distribution toPython(static_cast<double>(budget.python) / static_cast<double>(budget.images));
    size_t judged = 0;
    while (judged < budget.images) {
        const size_t cutAt = firstCut + static_cast<size_t>(random() % (writingEnds - firstCut + 1));
        const PowerCutImages images(run.events, cutAt);
        const auto visit = [&](const Image& image) {
            judge.Judge(images, image, toPython(random));
            ++judged;
        };
        if (images.Choices() <= kEveryUpTo)
            images.Every(visit);
        else
            visit(images.Sample(random));
    }
}

// Cuts at random moments from CreateMDF4 (from its return, where a promise
// is judged) to the end of the close's writes, for every policy: judged by
// the policy's promise, or measured.
TEST(PowerCut, WhatACutAtAnyMomentLeavesIsWhatThePolicyPromises) {
    Session session("writing");
    for (const Policy& policy : kPolicies) {
        const bool built = policy.whileWriting == Promise::kMeasured || SyncPolicyBuilt(policy.sync);
        for (const Layout& layout : Layouts()) {
            for (const char* threads : {"0", "2"}) {
                if (!CutWhileWriting(layout)) continue;
                SCOPED_TRACE(std::string("TROVEX_SYNC=") + policy.sync + ", " + layout.name + ", " + threads +
                             " workers");
                const Row row{policy.sync, &layout, threads, policy.whileWriting, built};
                if (!built) {
                    session.rows.push_back(row);
                    continue;
                }
                const RecordedRun& run = session.Run({policy.sync, threads, &layout, 0, policy.pauses});
                ASSERT_TRUE(run.declared) << run.failure;
                ASSERT_EQ(run.closed, 1);
                // A promise holds from the moment CreateMDF4 returned.
                const size_t firstCut = policy.whileWriting == Promise::kMeasured ? 0 : run.created;
                JudgeCuts(run, firstCut, BudgetFor(layout), session.JudgeInto(row, run));
            }
        }
    }
    session.Finish("Cuts at any moment while a file is written (and closed):");
    for (const Row& row : session.rows) {
        if (!row.built) continue;
        EXPECT_TRUE(Met(row)) << Failure(row);
        EXPECT_GE(row.tally.images, BudgetFor(*row.layout).images);
    }
}

}  // namespace
}  // namespace trovex::reliability
