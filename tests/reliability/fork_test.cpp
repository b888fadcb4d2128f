// A host that forks while it writes: the child inherits the library's state
// with the open file, but not the compression workers, nor whatever the
// host's other threads were doing. Whatever the child does with the library
// and however it ends (exit() with the static destructors, _exit(), exec),
// it must end by itself and leave the parent's file as it was; the parent's
// later calls succeed, and its file holds every record acknowledged to it.
//
// Each case runs in a host process of its own (RunInChild), which declares
// the measurement, writes, forks and goes on; the suite runs every case once
// without workers and once with two (TROVEX_THREADS).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef TROVEX_HAVE_INSPECT
#include "inspect.h"
#endif

#include "child_process.h"
#include "host_support.h"
#include "mdf_reader.h"

namespace trovex::reliability {
namespace {

enum class Ending { Exit, QuickExit, Exec };
enum class Moment { BetweenCalls, CallInFlight };
enum class ChildCalls { None, Every, OwnFile };

struct ForkCase {
    Ending ending;
    Moment moment;
    ChildCalls calls;
};

std::string Describe(const ForkCase& c) {
    static const char* const endings[] = {"exit()", "_exit()", "exec"};
    static const char* const moments[] = {"between calls, blocks queued for the workers",
                                          "while another thread's WriteData runs"};
    static const char* const calls[] = {"no call", "every call", "a file of its own"};
    return std::string("fork ") + moments[static_cast<int>(c.moment)] + "; the child makes " +
           calls[static_cast<int>(c.calls)] + " and ends by " + endings[static_cast<int>(c.ending)];
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif

bool WorkersOn() {
    const char* threads = std::getenv("TROVEX_THREADS");
    return threads == nullptr || std::string(threads) != "0";
}

// A child that ends by exit() runs the leak checker, which counts what the
// parent's worker threads held (their compressors and scratch, reachable
// only from their stacks) as lost: those threads are not in the child, and
// nothing there can free it. Those cases run in every other build.
bool RunsHere(const ForkCase& c) {
    return !(kLeakChecked && WorkersOn() && c.ending == Ending::Exit);
}

// Blocks of 1 MiB: compressing one takes the workers long enough that the
// blocks of the call before the fork are still queued when it comes.
constexpr uint32_t kBlockSize = 1u << 20;
constexpr uint32_t kBigCall = 100'000;  // records: two full blocks and more

std::vector<uint8_t> Records(uint64_t first, uint32_t count) {
    std::vector<uint8_t> bytes(size_t{count} * kRecordBytes);
    for (uint32_t i = 0; i < count; ++i) FillRecord(bytes.data() + size_t{i} * kRecordBytes, first + i);
    return bytes;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The host's records, numbered on from call to call. Their buffer is made
// once, by the host's main thread: a child forked while another thread
// writes must not find memory that only the vanished thread could reach
// (a leak checker in the child would count it).
class Writer {
public:
    Writer() : bytes(size_t{kBigCall} * kRecordBytes) {}
    // WriteData of `count` records (at most kBigCall); false when it did not succeed.
    bool Write(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) FillRecord(bytes.data() + size_t{i} * kRecordBytes, acknowledged + i);
        if (WriteData(bytes.data(), count * kRecordBytes, kBlockSize) != TROVEX_WRITE_OK) return false;
        acknowledged += count;
        return true;
    }
    uint64_t acknowledged = 0;

private:
    std::vector<uint8_t> bytes;
};

// In the child: every exported call gives what trovex.h documents for a
// process that has no file open; the text lists those that did not.
std::string EveryCallRefused() {
    std::string wrong;
    const CNDescription channel = Channel("late", "", 0, 4, 8, 8);
    const std::vector<uint8_t> record = Records(0, 1);
    CreateHD(u"<HDcomment><TX>child</TX></HDcomment>", 1, 0);
    CreateFH(u"<FHcomment><TX>child</TX></FHcomment>");
    SetCGCycleCount(77);
    if (CreateDG() != 0) wrong += "CreateDG ";
    if (CreateCG(u"child", u"", 8) != 0) wrong += "CreateCG ";
    if (CreateCN(&channel) != 0) wrong += "CreateCN ";
    if (WriteData(record.data(), kRecordBytes, 0) != TROVEX_WRITE_NO_FILE) wrong += "WriteData ";
    if (SaveMDF4() != 0) wrong += "SaveMDF4 ";
    if (CloseMDF4() != -1) wrong += "CloseMDF4 ";
    return wrong;
}

// In the child: a file of its own, written and closed; true when every call
// succeeded. Without workers: threads started in a child of a process with
// threads are beyond what some runtimes (the thread sanitizer's) support.
bool OwnFile(const std::string& path) {
    ::setenv("TROVEX_THREADS", "0", 1);
    if (!DeclareMeasurement(path, [](const StepResult&) {})) return false;
    const std::vector<uint8_t> records = Records(0, 1000);
    return WriteData(records.data(), static_cast<uint32_t>(records.size()), 0) == TROVEX_WRITE_OK &&
           CloseMDF4() == 1;
}

// The child's life after the fork; never returns.
[[noreturn]] void RunForkedChild(const ForkCase& c, const std::string& ownPath) {
    int code = 0;
    if (c.calls == ChildCalls::Every && !EveryCallRefused().empty()) code = 3;
    if (c.calls == ChildCalls::OwnFile && !OwnFile(ownPath)) code = 4;
    switch (c.ending) {
        case Ending::Exit: std::exit(code);
        case Ending::QuickExit: ::_exit(code);
        case Ending::Exec:
            if (code == 0) ::execl("/bin/true", "true", static_cast<char*>(nullptr));
            ::_exit(code == 0 ? 5 : code);
    }
    ::_exit(6);
}

// Waits for the child, at most 20 seconds; its exit code, or a description
// of how it did not end.
std::string AwaitChild(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "the child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status)) return "the child did not exit";
    if (WEXITSTATUS(status) == 3) return "a call in the child did not give the result of no open file";
    if (WEXITSTATUS(status) == 4) return "the child could not write a file of its own";
    if (WEXITSTATUS(status) != 0) return "the child exited with " + std::to_string(WEXITSTATUS(status));
    return "";
}

// What the host reports: problems it saw itself, and the records acknowledged.
struct HostReport {
    std::string problems;
    uint64_t acknowledged = 0;
};

// The host: declares, writes, forks at the case's moment, waits for the
// child, writes on and closes.
HostReport RunHost(const ForkCase& c, const std::string& path, const std::string& childPath) {
    HostReport report;
    if (!DeclareMeasurement(path, [](const StepResult&) {})) {
        report.problems = "the declaration failed";
        return report;
    }
    Writer writer;
    bool written = writer.Write(kBigCall);
    pid_t child = -1;
    std::vector<uint8_t> before, after;
    if (c.moment == Moment::BetweenCalls) {
        before = FileBytes(path);
        child = ::fork();
        if (child == 0) RunForkedChild(c, childPath);
        report.problems += AwaitChild(child);
        after = FileBytes(path);
    } else {
        // Another thread of the host writes one small call after the other;
        // this one forks while they run.
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> calls{0};
        bool threadWritten = true;
        std::thread other([&] {
            while (!stop.load()) {
                threadWritten = writer.Write(1 + static_cast<uint32_t>(calls.load() % 7)) && threadWritten;
                calls.fetch_add(1);
            }
        });
        while (calls.load() < 200) std::this_thread::yield();
        child = ::fork();
        if (child == 0) RunForkedChild(c, childPath);
        report.problems += AwaitChild(child);
        const uint64_t reached = calls.load();
        while (calls.load() < reached + 200) std::this_thread::yield();
        stop.store(true);
        other.join();
        written = written && threadWritten;
    }
    // Without workers nothing but the child could have changed the file
    // while the host waited for it.
    if (c.moment == Moment::BetweenCalls && !WorkersOn() && before != after)
        report.problems += " the child changed the file";
    written = writer.Write(kBigCall) && writer.Write(1) && written;
    if (!written) report.problems += " a WriteData of the host failed after the fork";
    if (CloseMDF4() != 1) report.problems += " CloseMDF4 failed";
    report.acknowledged = writer.acknowledged;
    return report;
}

// The records 0, 1, ... `count` - 1, each once and in order.
std::string CheckRecords(const FileInfo& info, uint64_t count) {
    if (info.dataGroups.size() != 1) return std::to_string(info.dataGroups.size()) + " data groups";
    const std::vector<uint8_t>& data = info.dataGroups[0].data;
    if (data.size() != count * kRecordBytes)
        return std::to_string(count) + " records acknowledged, " + std::to_string(data.size() / kRecordBytes) +
               " stored";
    for (uint64_t i = 0; i < count; ++i)
        if (!IsRecord(data.data() + i * kRecordBytes, i)) return "record " + std::to_string(i) + " is wrong";
    return "";
}

std::string CheckFile(const std::string& path, uint64_t acknowledged) {
    const FileInfo info = ReadMdf(path);
    std::string problems = info.Problems();
#ifdef TROVEX_HAVE_INSPECT
    std::ostringstream out, err;
    if (inspect::InspectMain({"--check", path}, out, err) != 0)
        problems += "trovex-inspect --check: " + out.str() + err.str();
#endif
    if (info.Sound()) problems += CheckRecords(info, acknowledged);
    return problems;
}

std::vector<ForkCase> Cases() {
    std::vector<ForkCase> cases;
    for (const Moment moment : {Moment::BetweenCalls, Moment::CallInFlight})
        for (const Ending ending : {Ending::Exit, Ending::QuickExit, Ending::Exec})
            for (const ChildCalls calls : {ChildCalls::None, ChildCalls::Every})
                cases.push_back({ending, moment, calls});
    cases.push_back({Ending::Exit, Moment::BetweenCalls, ChildCalls::OwnFile});
    cases.push_back({Ending::Exit, Moment::CallInFlight, ChildCalls::OwnFile});
    return cases;
}

TEST(Fork, AChildNeverTouchesTheParentsFileAndNeverWaitsForItsWorkers) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("trovex_fork_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<ForkCase> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const ForkCase& c = cases[i];
        if (!RunsHere(c)) continue;
        SCOPED_TRACE(Describe(c));
        const std::string path = (dir / ("parent" + std::to_string(i) + ".mf4")).string();
        const std::string childPath = (dir / ("child" + std::to_string(i) + ".mf4")).string();
        const ChildResult host = RunInChild([&](const auto& send) {
            const HostReport report = RunHost(c, path, childPath);
            send(std::to_string(report.acknowledged) + " " + report.problems);
        }, std::chrono::seconds(60));
        ASSERT_TRUE(host.finished && host.exitCode == 0) << "the host " << host.Describe();
        std::istringstream reported(host.output);
        uint64_t acknowledged = 0;
        reported >> acknowledged;
        std::string problems;
        std::getline(reported, problems);
        EXPECT_EQ(problems.find_first_not_of(' '), std::string::npos) << problems;
        EXPECT_GT(acknowledged, 2u * kBigCall);
        EXPECT_EQ(CheckFile(path, acknowledged), "");
        if (c.calls == ChildCalls::OwnFile) {
            EXPECT_EQ(CheckFile(childPath, 1000), "") << "the child's own file";
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trovex::reliability
