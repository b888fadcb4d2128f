// Write failures: a host declares and writes a measurement while the file
// cannot grow past a limit (RLIMIT_FSIZE with SIGXFSZ ignored, or a small
// tmpfs that runs full). Every call whose bytes do not all reach the file must
// say so, nothing may crash, and the file must stay sound, holding everything
// the calls that succeeded reported.
//
// Then the declarations alone, with one write or one allocation failing at
// every point of them in turn, and the host making a failed call again: the
// file must hold each group and channel once. For that this program replaces
// pwrite (the library's file layer issues one per transfer) and operator new;
// both pass every call on until a test arms them.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <vector>

#ifdef TROVEX_HAVE_INSPECT
#include "inspect.h"
#endif

#include "child_process.h"
#include "host_support.h"
#include "mdf_reader.h"

// One failure on demand, counted on the thread that arms it only (the
// compression workers fail their jobs on their own): the `countdown`-th
// write fails (at once with EIO, or after half its bytes with ENOSPC on the
// call that would write the rest), or the `countdown`-th allocation throws.
namespace {
enum class Fault { None, WriteError, WriteHalfThenFull, Allocation };
struct FaultPlan {
    Fault fault = Fault::None;
    uint64_t countdown = 0;
    bool fired = false;
    bool failNextWrite = false;  // the rest of a half write
    bool counting = false;       // inside a call of the library, not the test's own code
};
thread_local FaultPlan faultPlan;

bool IsWriteFault(Fault fault) { return fault == Fault::WriteError || fault == Fault::WriteHalfThenFull; }
}  // namespace

#if defined(__linux__) && defined(__LP64__)
#define TROVEX_TEST_FAILS_WRITES 1
// On 64-bit Linux the system call takes the offset as one argument.
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    FaultPlan& plan = faultPlan;
    if (plan.failNextWrite) {
        plan.failNextWrite = false;
        errno = ENOSPC;
        return -1;
    }
    if (plan.counting && IsWriteFault(plan.fault) && --plan.countdown == 0) {
        plan.fired = true;
        if (plan.fault == Fault::WriteError || count < 2) {
            plan.fault = Fault::None;
            errno = EIO;
            return -1;
        }
        plan.fault = Fault::None;
        plan.failNextWrite = true;
        return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buffer, count / 2, offset));
    }
    return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buffer, count, offset));
}
#endif

// Out of line, so that no caller sees malloc and free behind new and delete.
__attribute__((noinline)) void* operator new(size_t size) {
    FaultPlan& plan = faultPlan;
    if (plan.counting && plan.fault == Fault::Allocation && --plan.countdown == 0) {
        plan.fault = Fault::None;
        plan.fired = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
// The array forms go the same way, so that no allocation meets a sanitizer's
// own delete[].
__attribute__((noinline)) void* operator new[](size_t size) { return ::operator new(size); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace trovex::reliability {
namespace {

enum class Kind { Flag, Void, Write, Close };

struct Step {
    std::string name;
    Kind kind;
    std::function<int32_t()> run;
    uint32_t records = 0;  // WriteData: records handed over
};

struct Outcome {
    int32_t result = 0;
    uint64_t size = 0;  // file size after the step
};

constexpr uint32_t kBlockSize = 4096;

// The calls of the host, with the records of every WriteData numbered on.
std::vector<Step> Script(const std::string& path) {
    std::vector<Step> steps;
    auto flag = [&](std::string name, std::function<int32_t()> run) {
        steps.push_back(Step{std::move(name), Kind::Flag, std::move(run)});
    };
    auto plain = [&](std::string name, std::function<void()> run) {
        steps.push_back(Step{std::move(name), Kind::Void, [run] { run(); return 0; }});
    };
    const std::u16string file = U16(path);
    flag("CreateMDF4", [file] { return CreateMDF4(file.c_str(), u"relia", 410, nullptr); });
    plain("CreateHD", [] { CreateHD(u"<HDcomment><TX>write failures</TX></HDcomment>", 1700000000, 2); });
    plain("CreateFH", [] { CreateFH(u"<FHcomment><TX>first</TX></FHcomment>"); });
    plain("CreateFH", [] { CreateFH(u"<FHcomment><TX>second</TX></FHcomment>"); });
    flag("CreateDG", [] { return CreateDG(); });
    flag("CreateCG", [] { return CreateCG(u"records", u"records of the write failure host", kRecordBytes); });
    static const CNDescription channels[] = {
        Channel("index", "", 2, 0, 0, 8),
        Channel("time", "s", 0, 4, 8, 8),
        Channel("value", "V", 0, 4, 16, 4),
        Channel("step", "", 0, 2, 20, 4),
    };
    for (const CNDescription& channel : channels) flag("CreateCN", [&channel] { return CreateCN(&channel); });
    flag("SaveMDF4", [] { return SaveMDF4(); });
    // Calls of many records, runs of one-record calls, and calls the host
    // makes a second time when the first attempt fails.
    std::vector<uint32_t> counts = {1u, 3u, 170u, 171u, 600u, 1u, 2000u, 5u, 40u, 1u};
    counts.insert(counts.end(), 40, 1u);
    counts.insert(counts.end(), {300u, 1u, 1u});
    uint64_t next = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        const uint32_t count = counts[k];
        const bool retried = k + 3 >= counts.size() || k % 7 == 3;
        auto records = std::make_shared<std::vector<uint8_t>>(size_t{count} * kRecordBytes);
        for (uint32_t i = 0; i < count; ++i) FillRecord(records->data() + size_t{i} * kRecordBytes, next + i);
        next += count;
        steps.push_back(Step{retried ? "WriteData, made again on failure" : "WriteData", Kind::Write,
                             [records, retried] {
                                 const auto bytes = static_cast<uint32_t>(records->size());
                                 const int32_t first = WriteData(records->data(), bytes, kBlockSize);
                                 if (first == TROVEX_WRITE_OK || !retried) return first;
                                 return WriteData(records->data(), bytes, kBlockSize);
                             },
                             count});
    }
    steps.push_back(Step{"CloseMDF4", Kind::Close, [] { return CloseMDF4(); }});
    return steps;
}

uint64_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Runs the script in a child, `prepare` first (the limit); returns one
// outcome per step, or the child's failure in `error`.
std::vector<Outcome> RunScript(const std::string& path, const std::function<void()>& prepare, std::string& error) {
    const ChildResult child = RunInChild([&](const auto& send) {
        prepare();
        for (const Step& step : Script(path)) {
            const int32_t result = step.run();
            send(std::to_string(result) + " " + std::to_string(FileSize(path)) + "\n");
        }
    });
    std::vector<Outcome> outcomes;
    if (!child.finished || child.exitCode != 0) {
        error = child.Describe();
        return outcomes;
    }
    std::istringstream lines(child.output);
    Outcome outcome;
    while (lines >> outcome.result >> outcome.size) outcomes.push_back(outcome);
    return outcomes;
}

// Whether blocks are compressed on worker threads in this run.
bool WorkersOn() {
    const char* setting = std::getenv("TROVEX_THREADS");
    return setting == nullptr || (*setting != '\0' && std::strcmp(setting, "0") != 0);
}

bool Succeeded(const Step& step, int32_t result) {
    switch (step.kind) {
        case Kind::Flag: return result == 1;
        case Kind::Write: return result == TROVEX_WRITE_OK;
        case Kind::Close: return result > 0;
        case Kind::Void: return true;
    }
    return false;
}

// What the file holds after one run, checked against the calls that
// reported success.
struct FileCheck {
    std::string problems;       // structure and content; empty when sound
    uint64_t trailingBytes = 0;  // stored bytes behind the last whole record
};

FileCheck CheckEffects(const std::string& path, const std::vector<Step>& steps, const std::vector<Outcome>& outcomes) {
    FileCheck check;
    std::string& problems = check.problems;
    if (outcomes.empty() || outcomes[0].result != 1) {
        if (FileSize(path) != 0) problems += "CreateMDF4 failed but left a file of " + std::to_string(FileSize(path)) + " bytes\n";
        return check;
    }
    const FileInfo info = ReadMdf(path);
    problems += info.Problems();
    for (const DataGroupInfo& group : info.dataGroups) check.trailingBytes += group.trailingBytes;
#ifdef TROVEX_HAVE_INSPECT
    // trovex-inspect takes a piece of a record at the end as damage too; that
    // case is counted in trailingBytes and judged on its own.
    std::ostringstream out, err;
    if (check.trailingBytes == 0 && inspect::InspectMain({"--check", path}, out, err) != 0)
        problems += "trovex-inspect --check: " + out.str() + err.str();
#endif
    uint32_t channels = 0, acknowledged = 0;
    bool groupMade = false, groupKnown = false;
    // A call that failed stores none of its records: the file holds the
    // records of the calls that succeeded, in their order, each once.
    std::vector<uint64_t> expectedIds;
    uint64_t nextId = 0;
    for (size_t k = 0; k < steps.size() && k < outcomes.size(); ++k) {
        const bool ok = Succeeded(steps[k], outcomes[k].result);
        if (steps[k].kind == Kind::Write) {
            for (uint32_t r = 0; ok && r < steps[k].records; ++r) expectedIds.push_back(nextId + r);
            nextId += steps[k].records;
        }
        if (!ok) continue;
        if (steps[k].name == "CreateCN") ++channels;
        if (steps[k].name == "CreateCG") groupMade = true;
        if (steps[k].name == "SaveMDF4") groupKnown = groupMade;
        if (steps[k].kind == Kind::Write) acknowledged += steps[k].records;
    }
    if (!groupKnown) return check;  // the header block does not lead to the group
    if (info.dataGroups.empty() || info.dataGroups[0].groups.empty()) {
        problems += "the channel group that CreateCG and SaveMDF4 reported is not in the file\n";
        return check;
    }
    const DataGroupInfo& group = info.dataGroups[0];
    const ChannelGroupInfo& cg = group.groups[0];
    if (cg.name != "records" || !cg.hasComment) problems += "the channel group lacks its name or comment\n";
    if (cg.channels.size() < channels)
        problems += std::to_string(channels) + " CreateCN reported success, " + std::to_string(cg.channels.size()) +
                    " channels in the file\n";
    // The channels of the calls that succeeded come first, complete.
    for (size_t i = 0; i < channels && i < cg.channels.size(); ++i) {
        const ChannelInfo& channel = cg.channels[i];
        const bool data = i != 0;
        if (channel.name.empty() || (data && (!channel.hasComment || !channel.hasConversion || channel.conversionTexts != 3)))
            problems += "channel " + std::to_string(i) + " (\"" + channel.name + "\") lacks a text or its conversion\n";
    }
    const uint64_t stored = group.data.size() / kRecordBytes;
    if (stored != acknowledged)
        problems += std::to_string(acknowledged) + " records acknowledged, " + std::to_string(stored) + " stored\n";
    for (uint64_t i = 0; i < stored && i < expectedIds.size(); ++i) {
        if (!IsRecord(group.data.data() + i * kRecordBytes, expectedIds[i])) {
            problems += "record " + std::to_string(i) + " does not hold its own values\n";
            break;
        }
    }
    return check;
}

// One run of the script under a limit, as found.
struct LimitedRun {
    std::string label;              // "limit 123", "4 free pages"
    std::vector<std::string> wrong;  // results that differ from what is due
    FileCheck file;
    bool anyFailure = false;
};

std::string FirstOf(const std::vector<std::string>& wrong) {
    std::string first;
    const size_t shown = std::getenv("TROVEX_SHOW_ALL") != nullptr ? wrong.size() : 12;
    for (size_t i = 0; i < wrong.size() && i < shown; ++i) first += wrong[i] + "\n";
    return first;
}

class WriteFailures : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("trovex_write_failures_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "limited.mf4").string();
    }
    void TearDown() override {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        std::filesystem::remove_all(dir);
    }

    std::vector<Outcome> Reference() {
        std::string error;
        std::vector<Outcome> outcomes = RunScript(path, [] {}, error);
        EXPECT_EQ(error, "");
        const std::vector<Step> steps = Script(path);
        EXPECT_EQ(outcomes.size(), steps.size());
        for (size_t k = 0; k < outcomes.size(); ++k)
            EXPECT_TRUE(Succeeded(steps[k], outcomes[k].result)) << steps[k].name << " without a limit";
        const FileCheck check = CheckEffects(path, steps, outcomes);
        EXPECT_EQ(check.problems, "");
        EXPECT_EQ(check.trailingBytes, 0u);
        struct stat info {};
        referencePages = ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 / 4096 : 0;
        return outcomes;
    }

    // The file may not grow beyond a limit: a write that reaches past it
    // fails (short, then EFBIG), so does growing the file with ftruncate. The
    // calls up to the first one that needs bytes past the limit behave as
    // without a limit; that call and every later one that appends report
    // failure, SaveMDF4 rewrites the header block in place.
    std::vector<LimitedRun> SweepFileSizeLimits() {
        const std::vector<Outcome> reference = Reference();
        if (reference.empty()) return {};
        const std::vector<Step> steps = Script(path);
        std::set<uint64_t> limits;
        for (const Outcome& outcome : reference)
            for (uint64_t d : {0, 1, 2}) limits.insert(outcome.size + 1 > d ? outcome.size + 1 - d : 0);
        for (uint64_t limit = 0; limit < reference.back().size + 16; limit += 29) limits.insert(limit);

        std::vector<LimitedRun> runs;
        for (const uint64_t limit : limits) {
            LimitedRun run;
            run.label = "limit " + std::to_string(limit);
            std::string error;
            const std::vector<Outcome> outcomes = RunScript(path, [limit] {
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit l{};
                ::getrlimit(RLIMIT_FSIZE, &l);
                l.rlim_cur = limit;
                ::setrlimit(RLIMIT_FSIZE, &l);
            }, error);
            if (!error.empty() || outcomes.size() != steps.size()) {
                run.wrong.push_back("the host " + (error.empty() ? std::string("stopped early") : error));
                runs.push_back(run);
                continue;
            }
            bool created = false, failed = false;
            for (size_t k = 0; k < steps.size(); ++k) {
                const Step& step = steps[k];
                const bool ok = Succeeded(step, outcomes[k].result);
                const bool beyond = reference[k].size > limit;
                if (k == 0) created = ok;
                run.anyFailure = run.anyFailure || !ok;
                std::string expected;
                // With workers the file grows as they finish, not step by
                // step as in the run without a limit: where a limit bites is
                // not known beforehand, only what the file holds is judged.
                if (!failed && !beyond && !WorkersOn()) {
                    if (!ok) expected = "success";
                } else if (step.kind == Kind::Void) {
                } else if (!created) {
                    if (ok) expected = "failure (no file)";
                } else if (step.name == "SaveMDF4" || step.kind == Kind::Close) {
                    if (!ok) expected = "success (nothing to append)";
                }
                // A call after a failure may succeed: records that fit into
                // the room written before need no new room. The file check
                // below holds every call that said so to its records.
                if (!expected.empty())
                    run.wrong.push_back(step.name + " (step " + std::to_string(k) + ") returned " +
                                        std::to_string(outcomes[k].result) + ", expected " + expected);
                failed = failed || beyond;
            }
            run.file = CheckEffects(path, steps, outcomes);
            runs.push_back(run);
        }
        return runs;
    }

    // A tmpfs of a few pages, filled up to leave 0, 1, 2, ... pages for the
    // measurement: writes fail with ENOSPC, also into room that ftruncate
    // grew the file over but no page backs yet.
    std::vector<LimitedRun> SweepFullDisk() {
        const std::vector<Outcome> reference = Reference();
        if (reference.empty()) return {};
        const std::vector<Step> steps = Script(path);
        const uint64_t pages = reference.back().size / 4096 + 2;
        const std::string size = "size=" + std::to_string((pages + 1) * 4) + "k";
        std::filesystem::remove(path);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) return {};
        mounted = true;
        std::vector<LimitedRun> runs;
        for (uint64_t free = 0; free <= pages; ++free) {
            LimitedRun run;
            run.label = std::to_string(free) + " free pages";
            std::filesystem::remove(path);
            const std::string filler = (dir / "filler").string();
            std::filesystem::remove(filler);
            {
                std::ofstream out(filler, std::ios::binary);
                const std::vector<char> page(4096, 'x');
                while (out.write(page.data(), page.size()) && out.flush()) {
                }
            }
            const uint64_t full = FileSize(filler) / 4096;
            std::filesystem::resize_file(filler, (full > free ? full - free : 0) * 4096);
            std::string error;
            const std::vector<Outcome> outcomes = RunScript(path, [] {}, error);
            if (!error.empty() || outcomes.size() != steps.size()) {
                run.wrong.push_back("the host " + (error.empty() ? std::string("stopped early") : error));
                runs.push_back(run);
                continue;
            }
            for (size_t k = 0; k < steps.size(); ++k) run.anyFailure = run.anyFailure || !Succeeded(steps[k], outcomes[k].result);
            // Room that ftruncate reserved but nothing wrote takes no page: the
            // pages the unlimited file holds are what it needs. With workers
            // the pages a file takes depend on when they took their room, so
            // a run may fit where the unlimited one did not: only what the
            // file holds is judged then.
            if (referencePages > free + 1 && !run.anyFailure && !WorkersOn())
                run.wrong.push_back("every call reported success, though the file needs more room");
            run.file = CheckEffects(path, steps, outcomes);
            runs.push_back(run);
        }
        return runs;
    }

    std::filesystem::path dir;
    std::string path;
    bool mounted = false;
    uint64_t referencePages = 0;  // pages the file of the unlimited run takes on disk
};

// Results and file: every call that could not write all of its bytes says
// so, and the file is sound and holds what the other calls reported.
void ExpectResultsAndFile(const std::vector<LimitedRun>& runs, const char* what) {
    std::vector<std::string> wrong;
    uint32_t failing = 0;
    for (const LimitedRun& run : runs) {
        for (const std::string& w : run.wrong) wrong.push_back(run.label + ": " + w);
        if (!run.file.problems.empty()) wrong.push_back(run.label + ": file: " + run.file.problems);
        if (run.anyFailure) ++failing;
    }
    std::printf("%s: %zu runs, %u of them with failures reported\n", what, runs.size(), failing);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong outcomes, the first:\n" << FirstOf(wrong);
}

// A WriteData that fails part way may store some of its blocks, but never a
// piece of a record: readers take a file that ends inside a record as damaged.
void ExpectWholeRecords(const std::vector<LimitedRun>& runs) {
    std::vector<std::string> wrong;
    for (const LimitedRun& run : runs)
        if (run.file.trailingBytes != 0)
            wrong.push_back(run.label + ": " + std::to_string(run.file.trailingBytes) +
                            " bytes of an incomplete record stored");
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << runs.size() << " runs, the first:\n" << FirstOf(wrong);
}

// Each sweep runs once and is judged for all its properties: the results
// and the file, and whole records only.
TEST_F(WriteFailures, FileSizeLimitAtEveryPoint) {
    const std::vector<LimitedRun> runs = SweepFileSizeLimits();
    ASSERT_GT(runs.size(), 100u);
    ExpectResultsAndFile(runs, "file size limits");
    ExpectWholeRecords(runs);
}

TEST_F(WriteFailures, DiskFull) {
    const std::vector<LimitedRun> runs = SweepFullDisk();
    if (runs.empty()) GTEST_SKIP() << "cannot mount a tmpfs here; needs root";
    ExpectResultsAndFile(runs, "full disk");
    ExpectWholeRecords(runs);
}

// --- Declarations that fail once, made again ---

// The declarations of a host: a channel group that makes the first data
// group, a second group in it, a second data group with the group of the
// records. Each call that fails is made again once.
struct Declared {
    std::string failedCalls;  // the calls that failed, in order
    std::string failedAgain;  // those that failed when made again
};

Declared DeclareRetrying() {
    Declared declared;
    auto counted = [](const std::function<bool()>& run) {
        faultPlan.counting = true;
        const bool succeeded = run();
        faultPlan.counting = false;
        return succeeded;
    };
    auto call = [&](const std::string& name, const std::function<bool()>& run) {
        if (counted(run)) return;
        declared.failedCalls += name + " ";
        if (!counted(run)) declared.failedAgain += name + " ";
    };
    static const CNDescription first[] = {Channel("first index", "", 2, 0, 0, 8), Channel("first value", "V", 0, 4, 8, 8)};
    static const CNDescription second = Channel("second index", "", 2, 0, 0, 8);
    static const CNDescription records[] = {
        Channel("index", "", 2, 0, 0, 8),
        Channel("time", "s", 0, 4, 8, 8),
        Channel("value", "V", 0, 4, 16, 4),
        Channel("step", "", 0, 2, 20, 4),
    };
    call("CreateCG(first)", [] { return CreateCG(u"first", u"the first group", 16) == 1; });
    for (const CNDescription& channel : first) call("CreateCN", [&] { return CreateCN(&channel) == 1; });
    call("CreateCG(second)", [] { return CreateCG(u"second", u"", 8) == 1; });
    call("CreateCN", [] { return CreateCN(&second) == 1; });
    call("CreateDG", [] { return CreateDG() == 1; });
    call("CreateCG(records)", [] { return CreateCG(u"records", u"the records", kRecordBytes) == 1; });
    for (const CNDescription& channel : records) call("CreateCN", [&] { return CreateCN(&channel) == 1; });
    call("SaveMDF4", [] { return SaveMDF4() == 1; });
    return declared;
}

// Whether the file holds the declared tree exactly once, with its records.
std::string CheckDeclaredFile(const std::string& path, uint32_t records) {
    const FileInfo info = ReadMdf(path);
    std::string problems = info.Problems();
#ifdef TROVEX_HAVE_INSPECT
    std::ostringstream out, err;
    if (inspect::InspectMain({"--check", path}, out, err) != 0) problems += "trovex-inspect --check: " + out.str();
#endif
    std::string tree;
    for (const DataGroupInfo& data : info.dataGroups) {
        tree += "[";
        for (const ChannelGroupInfo& group : data.groups) {
            tree += " " + group.name + "(";
            for (const ChannelInfo& channel : group.channels) tree += channel.name + ",";
            tree += ")";
        }
        tree += " ]";
    }
    const std::string expected =
        "[ first(first index,first value,) second(second index,) ][ records(index,time,value,step,) ]";
    if (tree != expected) problems += "the file holds " + tree + "\n";
    if (info.dataGroups.size() == 2) {
        const std::vector<uint8_t>& data = info.dataGroups[1].data;
        if (data.size() != size_t{records} * kRecordBytes) problems += "the records are not all there once\n";
        for (uint32_t i = 0; i < records && i * kRecordBytes < data.size(); ++i)
            if (!IsRecord(data.data() + size_t{i} * kRecordBytes, i)) {
                problems += "record " + std::to_string(i) + " is wrong\n";
                break;
            }
    }
    return problems;
}

// Runs the declarations with the `nth` write or allocation of the host's
// thread failing, then writes the records and closes; whether the fault
// came within the declarations, and what went wrong.
struct FaultRun {
    bool fired = false;
    std::string failedCalls;
    std::string wrong;
};

FaultRun RunWithFault(const std::string& path, Fault fault, uint64_t nth) {
    FaultRun run;
    const std::u16string file = U16(path);
    if (CreateMDF4(file.c_str(), u"relia", 410, nullptr) != 1) {
        run.wrong = "CreateMDF4 failed";
        return run;
    }
    faultPlan = FaultPlan{fault, nth, false, false};
    const Declared declared = DeclareRetrying();
    run.fired = faultPlan.fired;
    faultPlan = FaultPlan{};
    run.failedCalls = declared.failedCalls;
    if (!declared.failedAgain.empty()) run.wrong += "made again, failed again: " + declared.failedAgain + "\n";
    constexpr uint32_t kRecords = 1000;
    std::vector<uint8_t> bytes(size_t{kRecords} * kRecordBytes);
    for (uint32_t i = 0; i < kRecords; ++i) FillRecord(bytes.data() + size_t{i} * kRecordBytes, i);
    if (WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 4096) != TROVEX_WRITE_OK)
        run.wrong += "WriteData failed\n";
    if (CloseMDF4() != 1) run.wrong += "CloseMDF4 failed\n";
    run.wrong += CheckDeclaredFile(path, kRecords);
    return run;
}

// For every fault kind, every write (or allocation) of the declarations in
// turn fails once; the host makes the failed call again.
TEST(DeclarationFailures, EachFailedCallMadeAgainGivesOneBlock) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("trovex_declaration_failures_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "declared.mf4").string();
    std::vector<Fault> faults = {Fault::Allocation};
#ifdef TROVEX_TEST_FAILS_WRITES
    faults.insert(faults.begin(), {Fault::WriteError, Fault::WriteHalfThenFull});
#endif
    {
        // Under valgrind operator new is valgrind's: no allocation fails.
        faultPlan = FaultPlan{Fault::Allocation, 1, false, false, true};
        try {
            delete new std::string(100, 'x');
        } catch (const std::bad_alloc&) {
        }
        if (!faultPlan.fired) faults.erase(std::remove(faults.begin(), faults.end(), Fault::Allocation), faults.end());
        faultPlan = FaultPlan{};
    }
    static const char* const names[] = {"", "a failing write", "a write cut short by a full disk",
                                        "a failing allocation"};
    for (const Fault fault : faults) {
        uint64_t runs = 0, failed = 0;
        std::vector<std::string> wrong;
        for (uint64_t nth = 1; nth < 5000; ++nth) {
            const FaultRun run = RunWithFault(path, fault, nth);
            if (!run.wrong.empty())
                wrong.push_back("fault " + std::to_string(nth) + " (" + run.failedCalls + "): " + run.wrong);
            if (!run.fired) break;  // past the last write or allocation of the declarations
            ++runs;
            if (!run.failedCalls.empty()) ++failed;
        }
        std::printf("%s: %llu runs, %llu with a call that failed and was made again\n", names[static_cast<int>(fault)],
                    static_cast<unsigned long long>(runs), static_cast<unsigned long long>(failed));
        EXPECT_GT(failed, 10u) << names[static_cast<int>(fault)];
        EXPECT_TRUE(wrong.empty()) << names[static_cast<int>(fault)] << ": " << wrong.size() << " wrong runs, the first:\n"
                                   << FirstOf(wrong);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trovex::reliability
