// The live-read test: readers read files again and again while writers
// (trovex_live_writer, a process per file) write them, and check every value
// of every record a file's data list and cycle count declare against the
// value written. A read may fail (a view torn by the writer: the reader tries
// again), but it must never give a wrong value. Three readers take turns:
//   - trovex-inspect's reader and check (mdf_reader.h), in this process;
//   - the independent Python reader (live_read.py), one process reading in
//     a loop;
//   - trovex-inspect --csv and --check, started for every read, the values
//     of --csv parsed back.
// The writers run once per number of worker threads (TROVEX_THREADS), each
// run until its share of the reads is done; the next file is begun while the
// one before is closed. A read that takes longer than half the writers'
// grace time (TROVEX_GRACE_MS, 1000 ms when unset) is counted as late and
// not judged: the promise holds for reads within it.
//
//   trovex_live_read_test --writer PATH --python PATH --script PATH --dir DIR
//                         [--inspect PATH] [--reads N] [--workers 0,2,8]
//                         [--block-size B] [--records N] [--rate R] [--max-seconds S]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_records.h"
#include "mdf_reader.h"

extern char** environ;

using namespace trovex::reliability;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string writer, python, script, inspect, dir;
    uint64_t reads = 10000;
    std::vector<unsigned> workers = {0, 2, 8};
    uint32_t blockSize = 512;
    uint64_t records = 2000;
    uint64_t rate = 100000;
    double maxSeconds = 20;
};

// What one reader found.
struct Tally {
    uint64_t reads = 0;
    uint64_t wrong = 0;
    uint64_t errors = 0;
    uint64_t late = 0;
    std::string firstWrong;
    std::string firstError;

    void Wrong(const std::string& what) {
        ++wrong;
        if (firstWrong.empty()) firstWrong = what;
    }
    void Error(const std::string& what) {
        ++errors;
        if (firstError.empty()) firstError = what;
    }
    std::string Line() const {
        return std::to_string(reads) + " reads, " + std::to_string(wrong) + " wrong, " + std::to_string(errors) +
               " errors, " + std::to_string(late) + " late";
    }
};

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A child process with its standard input and output on pipes.
class Child {
public:
    // Starts args[0] (found on PATH when it holds no slash) with `extraEnv`
    // ("NAME=value") in its environment; its standard error goes to
    // /dev/null when `quiet`.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, bool quiet = false) {
        // Every end closes on exec, so that no other child started at the
        // same time (from another thread) holds this child's pipes open;
        // the child's own ends become 0 and 1 by dup2, which keeps them.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& extra : extraEnv)
                replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~Child() {
        CloseInput();
        if (output >= 0) ::close(output);
        if (pid > 0 && !waited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid > 0; }
    void CloseInput() {
        if (input >= 0) ::close(input);
        input = -1;
    }
    // Everything the child writes until it closes its output, taken `chunk`
    // bytes at a time with `pause` after each: a slow consumer holds the
    // child up once the pipe is full.
    std::string ReadOutput(size_t chunk = 65536, std::chrono::microseconds pause = {}) {
        std::string text;
        std::vector<char> buffer(chunk);
        for (ssize_t n; (n = ::read(output, buffer.data(), buffer.size())) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buffer.data(), static_cast<size_t>(n));
            if (pause.count() != 0) std::this_thread::sleep_for(pause);
        }
        return text;
    }
    // What the child has written since the last call, without waiting.
    std::string ReadAvailable() {
        std::string text;
        pollfd p{output, POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    // Whether the child has ended; it is waited for then.
    bool Ended() {
        if (pid <= 0 || waited) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        waited = true;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    // The exit code, -1 for a child that did not exit by itself.
    int Wait() {
        if (waited) return exitCode;
        int status = 0;
        waited = true;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode;
    }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    bool waited = false;
    int exitCode = -1;
};

// Whether the first `count` records of `data` are the records written; the
// first wrong one described into `what` when not.
bool RecordsAsWritten(const std::vector<uint8_t>& data, const std::vector<uint8_t>& expected, uint64_t count,
                      std::string& what) {
    if (count * kLiveRecordBytes > expected.size()) {
        what = "count " + std::to_string(count) + ", more than the records written";
        return false;
    }
    if (count == 0 || std::memcmp(data.data(), expected.data(), count * kLiveRecordBytes) == 0) return true;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* at = data.data() + i * kLiveRecordBytes;
        if (std::memcmp(at, expected.data() + i * kLiveRecordBytes, kLiveRecordBytes) == 0) continue;
        double time;
        uint64_t index;
        std::memcpy(&time, at, 8);
        std::memcpy(&index, at + 8, 8);
        what = "record " + std::to_string(i) + " of " + std::to_string(count) + ": time " + std::to_string(time) +
               ", index " + std::to_string(index);
        break;
    }
    return false;
}

// One read with trovex-inspect's reader, in this process.
void ReadInProcess(const std::string& path, const std::vector<uint8_t>& expected, double lateMs, Tally& tally) {
    ++tally.reads;
    const auto started = Clock::now();
    const FileInfo info = ReadMdf(path, false);
    if (Milliseconds(Clock::now() - started) > lateMs) {
        ++tally.late;
        return;
    }
    if (!info.Sound()) return tally.Error(info.problems.front());
    if (info.dataGroups.empty()) return;
    const DataGroupInfo& dg = info.dataGroups.front();
    if (dg.groups.size() != 1) return tally.Error("channel groups: " + std::to_string(dg.groups.size()));
    const uint64_t count = dg.groups.front().cycleCount;
    if (count > dg.data.size() / kLiveRecordBytes)
        return tally.Error("count " + std::to_string(count) + ", " + std::to_string(dg.data.size() / kLiveRecordBytes) +
                           " records listed");
    std::string what;
    if (!RecordsAsWritten(dg.data, expected, count, what)) tally.Wrong(what);
}

// Whether CSV line `line` holds the values of record `index`.
bool LineAsWritten(const std::string& line, uint64_t index) {
    std::istringstream fields(line);
    std::string time, number, mix, step;
    if (!std::getline(fields, time, ',') || !std::getline(fields, number, ',') || !std::getline(fields, mix, ',') ||
        !std::getline(fields, step))
        return false;
    return std::strtod(time.c_str(), nullptr) == static_cast<double>(index) * 0.001 &&
           std::strtoull(number.c_str(), nullptr, 10) == index &&
           std::strtoull(mix.c_str(), nullptr, 10) == static_cast<uint32_t>(index * 2654435761u) &&
           std::strtol(step.c_str(), nullptr, 10) == static_cast<long>(index % 1000) - 500;
}

// One read with trovex-inspect, in turn: --csv, whose every record is
// judged; --csv with its output taken slowly, so that the read is spread
// over tens of milliseconds, as when the output goes to a slow consumer; and
// --check, which must find the file sound.
void ReadWithInspect(const Options& options, const std::string& path, double lateMs, Tally& tally) {
    const uint64_t turn = tally.reads++ % 3;
    const bool check = turn == 2;
    const auto started = Clock::now();
    const std::vector<std::string> args = check ? std::vector<std::string>{options.inspect, "--check", path}
                                                : std::vector<std::string>{options.inspect, "--csv", "0", path};
    Child inspect(args, {}, true);
    inspect.CloseInput();
    const std::string csv =
        turn == 1 ? inspect.ReadOutput(4096, std::chrono::microseconds(1000)) : inspect.ReadOutput();
    const int code = inspect.Wait();
    if (Milliseconds(Clock::now() - started) > lateMs) {
        ++tally.late;
        return;
    }
    if (code != 0)
        return tally.Error("trovex-inspect " + std::string(check ? "--check" : "--csv") + " exited with " +
                           std::to_string(code) + ": " + csv.substr(0, csv.find('\n')));
    if (check) return;
    std::istringstream lines(csv);
    std::string line;
    if (!std::getline(lines, line) || line != "time [s],index,mix,step") return tally.Error("CSV title: " + line);
    for (uint64_t index = 0; std::getline(lines, line); ++index)
        if (!LineAsWritten(line, index)) return tally.Wrong("CSV line " + std::to_string(index) + ": " + line);
}

// The last whole line of `text`.
std::string LastLine(const std::string& text) {
    const size_t end = text.rfind('\n');
    if (end == std::string::npos || end == 0) return "";
    const size_t before = text.find_last_of('\n', end - 1);
    const size_t from = before == std::string::npos ? 0 : before + 1;
    return text.substr(from, end - from);
}

// A number from the Python reader's line of JSON: "key": N.
uint64_t JsonNumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + key.size() + 4, nullptr, 10);
}

std::string JsonText(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 5;
    return json.substr(from, json.find('"', from) - from);
}

struct RunResult {
    Tally own, python, inspect;
    uint64_t files = 0, records = 0;  // what the writers wrote and closed
    double closeSeconds = 0;          // the longest close
    double seconds = 0;               // the reading
    bool failed = false;
    std::string failure;
};

// How many times the records of the other files every fourth file holds.
constexpr uint64_t kLargeFile = 3;

// The writers of one run: a process per file, the next started as soon as the
// one before begins its close, so that some file is being written at every
// moment while the closes take the time they take.
class WriterPool {
public:
    WriterPool(const Options& o, std::filesystem::path d, unsigned w) : options(o), dir(std::move(d)), workers(w) {}

    // Starts the first writer; false when it published no file.
    bool Start() {
        StartNext();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::error_code error;
        while (!std::filesystem::exists(dir / "current.mf4", error)) {
            if (Clock::now() > deadline || !writing->Started()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Starts the next writer once the current one closes, and collects the
    // writers that are done.
    void Tend() {
        told += writing->ReadAvailable();
        if (told.find("closing\n") != std::string::npos && closing.size() < kMostClosing) {
            closing.push_back({std::move(writing), told});
            StartNext();
        }
        std::erase_if(closing, [&](Closing& c) { return c.writer->Ended() && Collect(c); });
    }
    // Stops the writer that writes: it closes its file.
    void Stop() {
        if (!writing) return;
        writing->CloseInput();
        closing.push_back({std::move(writing), told});
    }
    // Waits for every writer; false, with the failure in `result`, when one
    // of them failed.
    bool Finish(RunResult& result) {
        Stop();
        for (Closing& c : closing) {
            c.writer->Wait();
            Collect(c);
        }
        result.files = files;
        result.records = records;
        result.closeSeconds = longestClose;
        if (!failure.empty() && !result.failed) {
            result.failed = true;
            result.failure = failure;
        }
        return failure.empty();
    }

private:
    struct Closing {
        std::unique_ptr<Child> writer;
        std::string said;  // what it printed before its close
    };
    static constexpr size_t kMostClosing = 32;

    void StartNext() {
        const uint64_t k = started++;
        // Every fourth file holds three times the records: its lists fill
        // more than one page.
        const uint64_t count = k % 4 == 3 ? kLargeFile * options.records : options.records;
        writing = std::make_unique<Child>(
            std::vector<std::string>{options.writer, dir.string(), "live-" + std::to_string(k) + ".mf4",
                                     std::to_string(options.blockSize), std::to_string(count),
                                     std::to_string(options.rate), std::to_string(20240601 + 1000 * workers + k)},
            std::vector<std::string>{"TROVEX_THREADS=" + std::to_string(workers)});
        told.clear();
    }
    bool Collect(Closing& c) {
        const std::string said = c.said + c.writer->ReadOutput();
        const int code = c.writer->Wait();
        const size_t at = said.find("records ");
        const size_t close = said.find("close-ms ");
        if (code != 0 || at == std::string::npos || close == std::string::npos) {
            if (failure.empty()) failure = "a writer exited with " + std::to_string(code);
            return true;
        }
        ++files;
        records += std::strtoull(said.c_str() + at + 8, nullptr, 10);
        longestClose = std::max(longestClose, std::strtod(said.c_str() + close + 9, nullptr) / 1000);
        return true;
    }

    const Options& options;
    const std::filesystem::path dir;
    const unsigned workers;
    std::unique_ptr<Child> writing;
    std::string told;  // what the writing one printed so far
    std::vector<Closing> closing;
    uint64_t started = 0, files = 0, records = 0;
    double longestClose = 0;
    std::string failure;
};

// Each run lasts this long at least, so that the slower readers get their turns.
constexpr double kLeastSeconds = 0.8;

// Reads while `writers` write, until `readsWanted` reads are done; the
// writers are stopped then, and left to close their files.
RunResult ReadWhileWritten(const Options& options, WriterPool& writers, const std::filesystem::path& dir,
                           unsigned workers, uint64_t readsWanted, double lateMs) {
    RunResult result;
    const std::string path = (dir / "current.mf4").string();
    if (!writers.Start()) {
        result.failed = true;
        result.failure = "the writer published no file";
        return result;
    }
    const uint64_t most = kLargeFile * options.records;  // the records of the largest files
    const std::string save =
        (std::filesystem::path(options.dir) / ("python-wrong-" + std::to_string(workers))).string();
    Child python({options.python, options.script, path, std::to_string(most), std::to_string(lateMs), save}, {});
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> inspectReads{0};  // the tally is the thread's until it ends
    std::thread inspectLoop([&] {
        while (!options.inspect.empty() && !stop.load()) {
            ReadWithInspect(options, path, lateMs, result.inspect);
            inspectReads = result.inspect.reads;
        }
    });
    const std::vector<uint8_t> expected = LiveRecords(0, most);
    const auto started = Clock::now();
    std::string told;  // what the Python reader printed: its tally, a line every few reads
    for (;;) {
        ReadInProcess(path, expected, lateMs, result.own);
        writers.Tend();
        told += python.ReadAvailable();
        const double seconds = Milliseconds(Clock::now() - started) / 1000;
        const uint64_t reads = result.own.reads + inspectReads.load() + JsonNumber(LastLine(told), "reads");
        if ((reads >= readsWanted && seconds >= kLeastSeconds) || seconds >= options.maxSeconds) break;
    }
    result.seconds = Milliseconds(Clock::now() - started) / 1000;
    writers.Stop();
    stop = true;
    python.CloseInput();
    inspectLoop.join();
    told += python.ReadOutput();
    const int pythonCode = python.Wait();
    const std::string json = LastLine(told);
    result.python.reads = JsonNumber(json, "reads");
    result.python.wrong = JsonNumber(json, "wrong");
    result.python.errors = JsonNumber(json, "errors");
    result.python.late = JsonNumber(json, "late");
    result.python.firstWrong = JsonText(json, "first_wrong");
    result.python.firstError = JsonText(json, "first_error");
    if (pythonCode != 0 || json.empty()) {
        result.failed = true;
        result.failure = "the Python reader exited with " + std::to_string(pythonCode);
    }
    return result;
}

void PrintTally(const char* reader, const Tally& tally) {
    std::printf("  %-8s %s\n", reader, tally.Line().c_str());
    if (!tally.firstWrong.empty()) std::printf("           first wrong value: %s\n", tally.firstWrong.c_str());
    if (!tally.firstError.empty()) std::printf("           first error: %s\n", tally.firstError.c_str());
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--writer") options.writer = value;
        else if (name == "--python") options.python = value;
        else if (name == "--script") options.script = value;
        else if (name == "--inspect") options.inspect = value;
        else if (name == "--dir") options.dir = value;
        else if (name == "--reads") options.reads = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "--block-size") options.blockSize = static_cast<uint32_t>(std::stoul(value));
        else if (name == "--records") options.records = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "--rate") options.rate = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "--max-seconds") options.maxSeconds = std::strtod(value.c_str(), nullptr);
        else if (name == "--workers") {
            options.workers.clear();
            std::istringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                options.workers.push_back(static_cast<unsigned>(std::stoul(item)));
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || options.writer.empty() || options.python.empty() || options.script.empty() ||
        options.dir.empty() || options.workers.empty())
        return std::nullopt;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> parsed = ParseOptions(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: trovex_live_read_test --writer PATH --python PATH --script PATH --dir DIR\n"
                     "       [--inspect PATH] [--reads N] [--workers 0,2,8] [--block-size B] [--records N]\n"
                     "       [--rate R] [--max-seconds S]\n");
        return 2;
    }
    Options& options = *parsed;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Built with a sanitizer the test looks for races and memory errors in
    // the writer and the readers: a tenth of the reads do for that.
    options.reads = std::max<uint64_t>(options.reads / 10, 1);
#endif
    const char* grace = std::getenv("TROVEX_GRACE_MS");
    const double graceMs = grace != nullptr && *grace != '\0' ? std::strtod(grace, nullptr) : 1000.0;
    const double lateMs = graceMs / 2;
    std::printf("live reads: %u-byte blocks, %llu records per file, reads later than %.0f ms not judged\n",
                options.blockSize, static_cast<unsigned long long>(options.records), lateMs);
    Tally total;
    bool failed = false;
    const uint64_t share = (options.reads + options.workers.size() - 1) / options.workers.size();
    // The writers of a run close their last files while the next run reads.
    std::vector<std::unique_ptr<WriterPool>> pools;
    std::vector<RunResult> runs;
    for (const unsigned workers : options.workers) {
        const std::filesystem::path dir = std::filesystem::path(options.dir) / ("workers-" + std::to_string(workers));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        pools.push_back(std::make_unique<WriterPool>(options, dir, workers));
        runs.push_back(ReadWhileWritten(options, *pools.back(), dir, workers, share, lateMs));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        RunResult& run = runs[i];
        pools[i]->Finish(run);
        std::printf("%u workers (%.1f s; %llu files, %llu records written; the longest close %.2f s)\n",
                    options.workers[i], run.seconds, static_cast<unsigned long long>(run.files),
                    static_cast<unsigned long long>(run.records), run.closeSeconds);
        PrintTally("C++", run.own);
        PrintTally("Python", run.python);
        if (!options.inspect.empty()) PrintTally("inspect", run.inspect);
        if (run.failed) {
            std::printf("  FAILED: %s\n", run.failure.c_str());
            failed = true;
        }
        for (const Tally* t : {&run.own, &run.python, &run.inspect}) {
            total.reads += t->reads;
            total.wrong += t->wrong;
            total.errors += t->errors;
            total.late += t->late;
        }
    }
    std::printf("live reads in total: %s\n", total.Line().c_str());
    if (total.wrong != 0) {
        std::printf("FAILED: %llu reads gave wrong values\n", static_cast<unsigned long long>(total.wrong));
        failed = true;
    }
    if (total.reads - total.late < options.reads) {
        std::printf("FAILED: %llu reads judged, fewer than %llu\n",
                    static_cast<unsigned long long>(total.reads - total.late),
                    static_cast<unsigned long long>(options.reads));
        failed = true;
    }
    return failed ? 1 : 0;
}
