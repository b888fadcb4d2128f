// The sync policies side by side: trovex_bench --policies off,close,1000
// writes the bulk and the per-record runs under each TROVEX_SYNC setting in
// turn within every repetition (the setting is read when the file is
// created), the library alone in this process, and gives each policy's rate
// against the first one's: ratios formed within a repetition, then the
// median. The close is timed with the calls and apart.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_loops.h"
#include "bench/bench_report.h"

namespace trovex::bench {

struct PolicyRuns {
    std::vector<double> withClose, calls, close, bytes;
};

inline std::vector<std::string> SplitPolicies(const std::string& list) {
    std::vector<std::string> policies;
    for (size_t from = 0; from <= list.size();) {
        const size_t to = std::min(list.find(',', from), list.size());
        if (to > from) policies.push_back(list.substr(from, to - from));
        from = to + 1;
    }
    return policies;
}

// One file under the policy: the calls' time, the close's time, the bytes.
inline void RunPolicy(const std::string& policy, const Pattern& p, const std::string& path, PolicyRuns& runs) {
    ::setenv("TROVEX_SYNC", policy.c_str(), 1);
    LibraryLoop library(p, path);
    ForEachChunk(p, [&](const uint8_t* records, uint32_t n, uint64_t) { library.Chunk(records, n); });
    const double calls = library.time.wall;
    const auto bytes = static_cast<double>(library.Finish());
    if (library.failures != 0) throw std::runtime_error("WriteData failed under TROVEX_SYNC=" + policy);
    runs.withClose.push_back(library.time.wall);
    runs.calls.push_back(calls);
    runs.close.push_back(library.time.wall - calls);
    runs.bytes.push_back(bytes);
}

inline void PrintPolicies(const char* title, const Pattern& p, const std::vector<std::string>& policies,
                          const std::vector<PolicyRuns>& runs) {
    const auto records = static_cast<double>(p.records);
    std::printf("\n### %s under each policy: %" PRIu64 " records, %u per call\n\n", title, p.records, p.perCall);
    std::printf("| TROVEX_SYNC | records/s, calls and close | against %s | records/s, calls alone | against %s "
                "| close, ms | file bytes/record |\n|---|---:|---:|---:|---:|---:|---:|\n",
                policies[0].c_str(), policies[0].c_str());
    for (size_t k = 0; k < policies.size(); ++k) {
        std::vector<double> againstWithClose, againstCalls;
        for (size_t r = 0; r < runs[k].calls.size(); ++r) {
            againstWithClose.push_back(runs[0].withClose[r] / runs[k].withClose[r]);
            againstCalls.push_back(runs[0].calls[r] / runs[k].calls[r]);
        }
        std::printf("| %s | %s | %s | %s | %s | %.0f | %.2f |\n", policies[k].c_str(),
                    Human(records / Median(runs[k].withClose)).c_str(), MedianRange(againstWithClose).c_str(),
                    Human(records / Median(runs[k].calls)).c_str(), MedianRange(againstCalls).c_str(),
                    1000 * Median(runs[k].close), Median(runs[k].bytes) / records);
    }
}

// Each repetition starts with another policy, so that none always runs on
// the page cache the one before it left.
inline void RunPolicies(const std::string& list, const std::vector<Pattern>& patterns, const char* const* titles,
                        int repeat, const std::string& dir) {
    const std::vector<std::string> policies = SplitPolicies(list);
    if (policies.empty()) throw std::runtime_error("--policies names no policy");
    const std::string path = dir + "/trovex_bench_policy_" + std::to_string(::getpid()) + ".mf4";
    std::vector<std::vector<PolicyRuns>> runs(patterns.size(), std::vector<PolicyRuns>(policies.size()));
    for (int r = 0; r < repeat; ++r) {
        for (size_t i = 0; i < patterns.size(); ++i)
            for (size_t k = 0; k < policies.size() && patterns[i].records != 0; ++k) {
                const size_t policy = (k + static_cast<size_t>(r)) % policies.size();
                RunPolicy(policies[policy], patterns[i], path, runs[i][policy]);
            }
        std::fprintf(stderr, "repetition %d of %d done\n", r + 1, repeat);
    }
    ::unsetenv("TROVEX_SYNC");
    for (size_t i = 0; i < patterns.size(); ++i)
        if (patterns[i].records != 0) PrintPolicies(titles[i], patterns[i], policies, runs[i]);
}

}  // namespace trovex::bench
