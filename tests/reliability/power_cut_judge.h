// How the power-cut test judges an image: as trovex-inspect's reader and
// check find it (in-process) and as the independent Python reader
// (tests/python/mdf_reader.py, through power_cut_reader.py) finds it, one
// Python process over a batch of images written to a folder; and what the
// images of a run add up to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "power_cut_runs.h"
#include "tests/support/power_cut.h"

namespace trovex::reliability {

// In order of how bad an image is for a reader that finds it.
enum class Verdict { kSound, kNoFile, kWrong, kUnreadable };

struct Outcome {
    Verdict verdict = Verdict::kNoFile;
    std::vector<uint64_t> held;  // per data group: the host's records a sound image holds
    std::string why;
};

// An image as the test reader finds it: no file (or an empty one), problems
// the check finds, a data group whose records are not the host's or whose
// cycle count differs from the records stored, or sound with the host's
// first records of each data group.
Outcome JudgeWithTestReader(const test::Image& image, const RecordedRun& run);

// Whether two readers found the same: the same verdict, and for a sound
// image the same records.
bool SameFinding(const Outcome& a, const Outcome& b);
// The verdict of both readers: the worse one; sound only when both found
// the same records.
Outcome Combine(const Outcome& testReader, const Outcome& python);

// What a host may count on at a cut.
struct Expectation {
    uint64_t acknowledged = 0;         // records acknowledged (all groups)
    uint64_t acknowledgedDurable = 0;  // ... when the last completed sync started
    std::vector<uint64_t> listedDurable;  // per data group: what the file listed then
};

// The expectation at each cut of one run; the file as each sync found it is
// read once.
class Expectations {
public:
    explicit Expectations(const RecordedRun& recorded) : run(recorded) {}
    Expectation At(const test::PowerCutImages& images);

private:
    const RecordedRun& run;
    std::map<size_t, std::vector<uint64_t>> listedAtSync;  // by the events the sync covers
};

struct Tally {
    uint64_t images = 0, bothReaders = 0, noFile = 0, unreadable = 0, wrong = 0;
    uint64_t lostBeforeSync = 0;    // images that lack records the last completed sync made durable
    uint64_t lostAcknowledged = 0;  // images that lack an acknowledged record
    uint64_t acknowledged = 0, lost = 0;  // records acknowledged at the cuts, and those the images lack
    uint64_t disagreements = 0;     // images the two readers found differently
    std::string firstProblem, firstDisagreement;

    void Add(const Outcome& outcome, const Expectation& expected, const Layout& layout);
    // Every image sound, with every record of the last completed sync.
    bool Whole() const { return noFile == 0 && unreadable == 0 && wrong == 0 && lostBeforeSync == 0; }
    double LostShare() const {
        return acknowledged == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(acknowledged);
    }
};

// The independent reader over a batch of images. Available when
// TROVEX_POWER_CUT_PYTHON names the interpreter and TROVEX_POWER_CUT_READER
// the script (the plain Linux test build sets both).
class PythonReader {
public:
    static bool Available();
    // Files go into `folder`, which it removes again.
    explicit PythonReader(std::string folder);
    ~PythonReader();
    PythonReader(const PythonReader&) = delete;
    PythonReader& operator=(const PythonReader&) = delete;

    // The host's records of a run, for the images of that run.
    size_t AddRun(const RecordedRun& run);
    // An image of run `runId` to read; `read` gets what the reader found.
    void Add(const test::Image& image, size_t runId, std::function<void(const Outcome&)> read);
    // Reads every image added, in one process. False, with `error`, when
    // the process could not run or its answers do not fit.
    bool ReadAll(std::string& error);
    size_t Images() const { return pending.size(); }
    size_t Files() const { return files.size(); }

private:
    struct Pending {
        size_t file;
        std::function<void(const Outcome&)> read;
    };
    std::string folder;
    std::vector<std::string> streamLists;  // per run: its streams' paths, tab-separated
    std::vector<std::string> files;        // per distinct image: path, then its run's streams
    std::map<uint64_t, size_t> byContent;  // an image's hash and run: its file
    std::vector<Pending> pending;
};

}  // namespace trovex::reliability
