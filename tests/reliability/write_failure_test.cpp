// Write failures: a host declares and writes a measurement while the file
// cannot grow past a limit (RLIMIT_FSIZE with SIGXFSZ ignored, or a small
// tmpfs that runs full). Every call whose bytes do not all reach the file must
// say so, nothing may crash, and the file must stay sound, holding everything
// the calls that succeeded reported.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "child_process.h"
#include "host_support.h"
#include "mdf_reader.h"

namespace trovex::reliability {
namespace {

enum class Kind { Flag, Void, Write, Close };

struct Step {
    std::string name;
    Kind kind;
    std::function<int32_t()> run;
    uint32_t records = 0;  // WriteData: records handed over
    bool dataChannel = false;  // CreateCN: a data channel (with conversion)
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
    for (const CNDescription& channel : channels) {
        flag("CreateCN", [&channel] { return CreateCN(&channel); });
        steps.back().dataChannel = channel.channelType != 2;
    }
    flag("SaveMDF4", [] { return SaveMDF4(); });
    uint64_t next = 0;
    for (uint32_t count : {1u, 3u, 170u, 171u, 600u, 1u, 2000u, 5u, 40u, 1u}) {
        auto records = std::make_shared<std::vector<uint8_t>>(size_t{count} * kRecordBytes);
        for (uint32_t i = 0; i < count; ++i) FillRecord(records->data() + size_t{i} * kRecordBytes, next + i);
        next += count;
        steps.push_back(Step{"WriteData", Kind::Write, [records] {
                                 return WriteData(records->data(), static_cast<uint32_t>(records->size()), kBlockSize);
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

bool Succeeded(const Step& step, int32_t result) {
    switch (step.kind) {
        case Kind::Flag: return result == 1;
        case Kind::Write: return result == TROVEX_WRITE_OK;
        case Kind::Close: return result > 0;
        case Kind::Void: return true;
    }
    return false;
}

// What the file must hold after the calls that reported success: the checks
// that do not depend on how the failure came about.
std::string CheckEffects(const std::string& path, const std::vector<Step>& steps, const std::vector<Outcome>& outcomes) {
    std::string problems;
    if (outcomes.empty() || outcomes[0].result != 1) {
        if (FileSize(path) != 0) problems += "CreateMDF4 failed but left a file of " + std::to_string(FileSize(path)) + " bytes\n";
        return problems;
    }
    const FileInfo info = ReadMdf(path);
    problems += info.Problems();
    uint32_t channels = 0, acknowledged = 0;
    bool groupMade = false, groupKnown = false;
    for (size_t k = 0; k < steps.size() && k < outcomes.size(); ++k) {
        if (!Succeeded(steps[k], outcomes[k].result)) continue;
        if (steps[k].name == "CreateCN") ++channels;
        if (steps[k].name == "CreateCG") groupMade = true;
        if (steps[k].name == "SaveMDF4") groupKnown = groupMade;
        if (steps[k].kind == Kind::Write) acknowledged += steps[k].records;
    }
    if (!groupKnown) return problems;  // the header block does not lead to the group
    if (info.dataGroups.empty() || info.dataGroups[0].groups.empty()) {
        problems += "the channel group that CreateCG and SaveMDF4 reported is not in the file\n";
        return problems;
    }
    const DataGroupInfo& group = info.dataGroups[0];
    const ChannelGroupInfo& cg = group.groups[0];
    if (cg.name != "records" || !cg.hasComment) problems += "the channel group lacks its name or comment\n";
    if (cg.channels.size() < channels)
        problems += std::to_string(channels) + " CreateCN reported success, " + std::to_string(cg.channels.size()) +
                    " channels in the file\n";
    for (const ChannelInfo& channel : cg.channels) {
        const bool data = channel.name != "index";
        if (channel.name.empty() || (data && (!channel.hasComment || !channel.hasConversion || channel.conversionTexts != 3)))
            problems += "channel \"" + channel.name + "\" lacks a text or its conversion\n";
    }
    const uint64_t stored = group.data.size() / kRecordBytes;
    if (stored < acknowledged)
        problems += std::to_string(acknowledged) + " records acknowledged, " + std::to_string(stored) + " stored\n";
    for (uint64_t i = 0; i < stored; ++i) {
        if (!IsRecord(group.data.data() + i * kRecordBytes, i)) {
            problems += "record " + std::to_string(i) + " does not hold its own values\n";
            break;
        }
    }
    return problems;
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
        EXPECT_EQ(CheckEffects(path, steps, outcomes), "");
        return outcomes;
    }

    std::filesystem::path dir;
    std::string path;
    bool mounted = false;
};

// The file may not grow beyond `limit` bytes: a write that reaches past it
// fails (short, then EFBIG), so does growing the file with ftruncate. The
// calls up to the first one that needs bytes past the limit behave as without
// a limit; that call and every later one that appends report failure.
TEST_F(WriteFailures, FileSizeLimitAtEveryPoint) {
    const std::vector<Outcome> reference = Reference();
    ASSERT_FALSE(reference.empty());
    const std::vector<Step> steps = Script(path);
    std::set<uint64_t> limits;
    for (const Outcome& outcome : reference)
        for (int64_t d : {-1, 0, 1}) limits.insert(static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(outcome.size) + d)));
    for (uint64_t limit = 0; limit < reference.back().size + 16; limit += 11) limits.insert(limit);

    uint32_t runs = 0, failuresReported = 0;
    std::vector<std::string> wrong;
    for (const uint64_t limit : limits) {
        std::string error;
        const std::vector<Outcome> outcomes = RunScript(path, [limit] {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit l{};
            ::getrlimit(RLIMIT_FSIZE, &l);
            l.rlim_cur = limit;
            ::setrlimit(RLIMIT_FSIZE, &l);
        }, error);
        ++runs;
        const std::string at = "limit " + std::to_string(limit) + ": ";
        if (!error.empty() || outcomes.size() != steps.size()) {
            wrong.push_back(at + "the host " + (error.empty() ? "stopped early" : error));
            continue;
        }
        bool created = false, failed = false;
        for (size_t k = 0; k < steps.size(); ++k) {
            const Step& step = steps[k];
            const bool ok = Succeeded(step, outcomes[k].result);
            const bool beyond = reference[k].size > limit;
            const bool appends = reference[k].size > (k == 0 ? 0 : reference[k - 1].size);
            if (k == 0) created = ok;
            std::string expected;
            if (!failed && !beyond) {
                if (!ok) expected = "success";
            } else if (step.kind == Kind::Void) {
            } else if (!created) {
                if (ok) expected = "failure (no file)";
            } else if (step.name == "SaveMDF4") {
                if (!ok) expected = "success (the header block is rewritten in place)";
            } else if (step.kind == Kind::Close) {
                if (!ok) expected = "success";
            } else if (appends && ok) {
                expected = "failure";
            }
            if (!ok) ++failuresReported;
            if (!expected.empty())
                wrong.push_back(at + step.name + " (step " + std::to_string(k) + ") returned " +
                                std::to_string(outcomes[k].result) + ", expected " + expected);
            failed = failed || beyond;
        }
        const std::string problems = CheckEffects(path, steps, outcomes);
        if (!problems.empty()) wrong.push_back(at + "file: " + problems);
    }
    std::printf("file size limits tried: %u, failures reported: %u\n", runs, failuresReported);
    std::string first;
    const size_t shown = std::getenv("TROVEX_SHOW_ALL") != nullptr ? wrong.size() : 12;
    for (size_t i = 0; i < wrong.size() && i < shown; ++i) first += wrong[i] + "\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong outcomes, the first:\n" << first;
}

// A tmpfs of a few pages, filled up to leave `free` pages for the
// measurement: writes fail with ENOSPC, also into room that ftruncate grew
// the file over but no page backs yet. Every success must be in the file.
TEST_F(WriteFailures, DiskFull) {
    const std::vector<Outcome> reference = Reference();
    ASSERT_FALSE(reference.empty());
    const std::vector<Step> steps = Script(path);
    const uint64_t pages = reference.back().size / 4096 + 2;
    const std::string size = "size=" + std::to_string((pages + 1) * 4) + "k";
    std::filesystem::remove(path);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
    mounted = true;

    uint32_t runs = 0;
    std::vector<std::string> wrong;
    for (uint64_t free = 0; free <= pages; ++free) {
        std::filesystem::remove(path);
        const std::string filler = (dir / "filler").string();
        std::filesystem::remove(filler);
        {
            std::ofstream out(filler, std::ios::binary);
            const std::vector<char> page(4096, 'x');
            while (out.write(page.data(), page.size()) && out.flush()) {
            }
        }
        // Give back `free` pages.
        const uint64_t full = FileSize(filler) / 4096;
        std::filesystem::resize_file(filler, (full > free ? full - free : 0) * 4096);
        std::string error;
        const std::vector<Outcome> outcomes = RunScript(path, [] {}, error);
        ++runs;
        const std::string at = std::to_string(free) + " free pages: ";
        if (!error.empty() || outcomes.size() != steps.size()) {
            wrong.push_back(at + "the host " + (error.empty() ? "stopped early" : error));
            continue;
        }
        const std::string problems = CheckEffects(path, steps, outcomes);
        if (!problems.empty()) wrong.push_back(at + problems);
        bool anyFailure = false;
        for (size_t k = 0; k < steps.size(); ++k) anyFailure = anyFailure || !Succeeded(steps[k], outcomes[k].result);
        if (reference.back().size > (free + 0) * 4096 + 4096 && !anyFailure)
            wrong.push_back(at + "every call reported success, though the file needs more room");
    }
    std::printf("disk-full cases tried: %u\n", runs);
    std::string first;
    const size_t shown = std::getenv("TROVEX_SHOW_ALL") != nullptr ? wrong.size() : 12;
    for (size_t i = 0; i < wrong.size() && i < shown; ++i) first += wrong[i] + "\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong outcomes, the first:\n" << first;
}

}  // namespace
}  // namespace trovex::reliability
