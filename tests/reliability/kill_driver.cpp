// The kill test: starts the kill host again and again, kills it with SIGKILL
// at a random moment while it writes records, and checks the file it leaves:
// sound structure (own reader, and trovex-inspect --check when given), every
// acknowledged record stored, each record where it belongs, the stored bytes
// whole records and the cycle count equal to the records stored.
//
//   trovex_kill_driver --host PATH --dir DIR [--inspect PATH] [--kills N]
//                      [--max-delay-ms MS] [--seed S] [--time-limit-s S]
//                      [--block-sizes A,B,...] [--wine PATH]
//
// With --wine the host is a Windows program, started through that wine
// loader (which becomes the Windows process itself, so the kill meets it),
// and it reports through its standard output instead of descriptor 3.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host_support.h"
#include "mdf_reader.h"

using namespace trovex::reliability;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string host;
    std::string inspect;
    std::string dir;
    std::string wine;
    uint32_t kills = 100;
    uint32_t maxDelayMs = 40;
    uint64_t seed = 20240601;
    uint32_t timeLimitS = 110;
    // Block sizes the runs take in turn: by default the default size, one
    // that is a multiple of neither the record length nor 8, a small one
    // that chains many lists, and one below the record length.
    std::vector<uint32_t> blockSizes = {0, 1000, 4096, 16};
};

struct Outcome {
    bool started = false;       // the host reported its declaration
    bool exitedEarly = false;   // the host ended before the kill
    uint64_t acknowledged = 0;  // records WriteData had returned 0 for
    uint64_t planned = 0;       // records stored once the call in flight is done
};

constexpr uint64_t kPlanned = uint64_t{1} << 63;

// Reads what the pipe holds; `value` becomes the last acknowledgement, and
// `planned` the records stored once the call in flight is done. False at the
// end of the pipe.
bool ReadAck(int fd, uint64_t& value, uint64_t& planned, bool& any, std::vector<uint8_t>& pending) {
    uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.insert(pending.end(), buffer, buffer + n);
    const size_t whole = pending.size() / 8 * 8;
    for (size_t at = 0; at < whole; at += 8) {
        uint64_t report;
        std::memcpy(&report, pending.data() + at, 8);
        if ((report & kPlanned) != 0) {
            planned = report & ~kPlanned;
            continue;
        }
        value = report;
        planned = report;
        any = true;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
    return true;
}

Outcome RunAndKill(const Options& options, const std::string& file, uint64_t seed, uint32_t blockSize,
                   const char* mode, uint32_t delayUs) {
    Outcome outcome;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string seedText = std::to_string(seed);
        const std::string blockText = std::to_string(blockSize);
        if (!options.wine.empty()) {
            // The ack pipe as standard output, the only descriptor a Windows program sees.
            ::dup2(fds[1], 1);
            ::execlp(options.wine.c_str(), options.wine.c_str(), options.host.c_str(), file.c_str(), "1",
                    seedText.c_str(), blockText.c_str(), mode, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The ack pipe as fd 3, open across exec.
        if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
        else ::dup2(fds[1], 3);
        ::execl(options.host.c_str(), options.host.c_str(), file.c_str(), "3", seedText.c_str(), blockText.c_str(),
                mode, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::vector<uint8_t> pending;
    uint64_t value = 0, planned = 0;
    bool open = true;
    // The first report says the measurement is declared and saved.
    while (open && !outcome.started) open = ReadAck(fds[0], value, planned, outcome.started, pending);
    if (outcome.started) {
        const auto deadline = Clock::now() + std::chrono::microseconds(delayUs);
        bool any = false;
        while (open) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            pollfd p{fds[0], POLLIN, 0};
            if (::ppoll(&p, 1, &wait, nullptr) > 0) open = ReadAck(fds[0], value, planned, any, pending);
        }
        outcome.exitedEarly = !open;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    bool any = false;
    while (ReadAck(fds[0], value, planned, any, pending)) {
    }
    ::close(fds[0]);
    outcome.acknowledged = value;
    outcome.planned = planned;
    if (WIFEXITED(status)) outcome.exitedEarly = true;
    return outcome;
}

bool InspectAccepts(const std::string& inspect, const std::string& file, std::string& output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execl(inspect.c_str(), inspect.c_str(), "--check", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether every problem trovex-inspect --check reported is a cycle count
// that differs from the records the data hold.
// What went wrong in the files, by kind, for the summary.
struct Kinds {
    uint32_t missing = 0;     // acknowledged records not in the file
    uint32_t wrongValues = 0;  // a stored record that is not the one written there
    uint32_t partial = 0;     // a piece of a record stored
    uint32_t count = 0;       // cycle count differs from the records stored
    uint32_t structure = 0;   // links, lists, blocks (own reader)
    uint32_t inspect = 0;     // trovex-inspect --check failed
    uint32_t partCall = 0;    // part of the records of the call in flight stored
};

// Checks the file one kill left; returns the problems found, empty when none.
std::string CheckFile(const Options& options, const std::string& file, const Outcome& outcome, uint64_t& stored,
                      Kinds& kinds) {
    const uint64_t acknowledged = outcome.acknowledged;
    std::string problems;
    const FileInfo info = ReadMdf(file, false);
    problems += info.Problems();
    if (!info.Sound()) ++kinds.structure;
    stored = 0;
    if (info.dataGroups.size() != 1 || info.dataGroups[0].groups.size() != 1) {
        problems += "expected one data group with one channel group\n";
        return problems;
    }
    const DataGroupInfo& group = info.dataGroups[0];
    stored = group.data.size() / kRecordBytes;
    const uint64_t count = group.groups[0].cycleCount;
    if (count != stored) {
        ++kinds.count;
        problems += "cycle count " + std::to_string(count) + " but " + std::to_string(stored) + " records stored\n";
    }
    if (group.trailingBytes != 0) {
        ++kinds.partial;
        problems += std::to_string(group.trailingBytes) + " bytes of an incomplete record stored\n";
    }
    if (stored < acknowledged) {
        problems += std::to_string(acknowledged - stored) + " acknowledged records missing\n";
        ++kinds.missing;
    }
    // A call is listed whole or not at all: a kill inside it leaves the
    // records before it, or those and all of its own.
    if (stored > acknowledged && stored != outcome.planned) {
        problems += std::to_string(stored) + " records stored: neither the " + std::to_string(acknowledged) +
                    " acknowledged nor the " + std::to_string(outcome.planned) + " of the call in flight\n";
        ++kinds.partCall;
    }
    for (uint64_t i = 0; i < stored; ++i) {
        if (!IsRecord(group.data.data() + i * kRecordBytes, i)) {
            problems += "record " + std::to_string(i) + " does not hold its own values\n";
            ++kinds.wrongValues;
            break;
        }
    }
    if (!options.inspect.empty()) {
        std::string output;
        if (!InspectAccepts(options.inspect, file, output)) {
            problems += "trovex-inspect --check: " + output;
            ++kinds.inspect;
        }
    }
    return problems;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[i + 1];
        if (key == "--host") options.host = value;
        else if (key == "--inspect") options.inspect = value;
        else if (key == "--dir") options.dir = value;
        else if (key == "--wine") options.wine = value;
        else if (key == "--kills") options.kills = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--max-delay-ms") options.maxDelayMs = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--seed") options.seed = std::strtoull(value, nullptr, 10);
        else if (key == "--time-limit-s") options.timeLimitS = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--block-sizes") {
            options.blockSizes.clear();
            for (const char* at = value; *at != 0;) {
                char* end = nullptr;
                options.blockSizes.push_back(static_cast<uint32_t>(std::strtoul(at, &end, 10)));
                at = *end == ',' ? end + 1 : end;
                if (end == at && *at != 0) return false;
            }
            if (options.blockSizes.empty()) return false;
        }
        else return false;
    }
    return !options.host.empty() && !options.dir.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --host PATH --dir DIR [--inspect PATH] [--kills N] [--max-delay-ms MS] "
                             "[--seed S] [--time-limit-s S] [--block-sizes A,B,...] [--wine PATH]\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(options.dir);
    std::mt19937_64 random(options.seed);
    const auto start = Clock::now();
    uint32_t runs = 0, survived = 0, midCall = 0, early = 0;
    uint64_t acknowledgedTotal = 0, storedTotal = 0, lost = 0;
    Kinds kinds;
    for (uint32_t run = 0; run < options.kills; ++run) {
        if (Clock::now() - start > std::chrono::seconds(options.timeLimitS)) {
            std::printf("time limit reached after %u runs\n", run);
            break;
        }
        const std::string file = options.dir + "/kill_" + std::to_string(run) + ".mf4";
        // Every mode meets every block size in turn.
        static const char* const kModes[] = {"mixed", "single", "split"};
        const char* mode = kModes[run % 3];
        const uint32_t blockSize = options.blockSizes[(run / 3) % options.blockSizes.size()];
        const uint64_t seed = random();
        const auto delayUs = static_cast<uint32_t>(random() % (uint64_t{options.maxDelayMs} * 1000 + 1));
        const Outcome outcome = RunAndKill(options, file, seed, blockSize, mode, delayUs);
        ++runs;
        if (!outcome.started) {
            std::printf("run %u: the host did not declare its measurement\n", run);
            continue;
        }
        if (outcome.exitedEarly) ++early;
        uint64_t stored = 0;
        const std::string problems = CheckFile(options, file, outcome, stored, kinds);
        acknowledgedTotal += outcome.acknowledged;
        storedTotal += stored;
        if (stored < outcome.acknowledged) lost += outcome.acknowledged - stored;
        if (stored > outcome.acknowledged) ++midCall;
        if (problems.empty()) {
            ++survived;
            std::filesystem::remove(file);
        } else {
            std::printf("run %u (seed %llu, %s calls, block size %u, killed after %u us, %llu acknowledged, "
                        "%llu stored), file kept as %s:\n%s",
                        run, static_cast<unsigned long long>(seed), mode, blockSize, delayUs,
                        static_cast<unsigned long long>(outcome.acknowledged),
                        static_cast<unsigned long long>(stored), file.c_str(), problems.c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("kills survived: %u of %u runs; records lost: %llu; acknowledged records: %llu; stored: %llu; "
                "kills inside a WriteData call after it listed its records: %u; hosts ended before the kill: %u; "
                "checked with trovex-inspect: %s; %.1f s\n",
                survived, runs, static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(acknowledgedTotal), static_cast<unsigned long long>(storedTotal),
                midCall, early, options.inspect.empty() ? "no" : "yes", seconds);
    std::printf("files with: acknowledged records missing %u, records with wrong values %u, an incomplete record "
                "%u, a cycle count unequal to the records %u, broken links or lists %u, trovex-inspect --check "
                "failing %u, part of a call stored %u\n",
                kinds.missing, kinds.wrongValues, kinds.partial, kinds.count, kinds.structure, kinds.inspect,
                kinds.partCall);
    return survived == runs && runs >= std::min<uint32_t>(options.kills, 50) ? 0 : 1;
}
