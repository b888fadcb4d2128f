// trovex_bench --threads (bench_threads.h). Every library run is a process of
// its own started with TROVEX_THREADS set, since the library reads the
// variable when a record stream starts and its threads and resident set
// belong to the process. The repetitions interleave the worker counts, the
// order turning from one repetition to the next, and the tables give medians.
#include "bench/bench_threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cinttypes>
#include <functional>
#include <map>
#include <thread>

#include "bench/bench_child.h"
#include "bench/bench_deflate_threads.h"
#include "bench/bench_loops.h"
#include "bench/bench_report.h"
#include "bench/bench_verify.h"

namespace trovex::bench {
namespace {

constexpr const char* kThreadsVariable = "TROVEX_THREADS";

struct ThreadsOptions {
    std::vector<int> workers{0, 1, 2, 4, 8};
    uint64_t bulkRecords = 10'000'000;
    uint32_t perCall = 1000;
    uint64_t singleRecords = 1'000'000;
    uint32_t blockSize = TROVEX_DEFAULT_BLOCK_SIZE;
    uint64_t poolRecords = 262'144;  // 8 MiB of records
    uint64_t latencyCalls = 5'000;
    uint64_t latencySingleCalls = 200'000;
    double rate = 0;        // records/s of the paced calls of perCall records; 0: half the bulk rate
    double singleRate = 0;  // calls/s of the paced one-record calls; 0: half the per-record rate
    uint64_t blockSamples = 1000;
    int repeat = 3;
    std::string dir = "/tmp";
    bool verify = true;
};

uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The records the calls of a run take, generated before any clock starts:
// a library whose workers compress while the host generates its next records
// would otherwise be given that time for free. The calls cycle through the
// pool, which holds a whole number of calls.
class RecordPool {
public:
    RecordPool(uint64_t records, uint32_t perCall)
        : count(RoundUp(std::max<uint64_t>(records, perCall), perCall)), bytes(count * kRecordBytes) {
        RecordGenerator generator;
        generator.Fill(bytes.data(), count);
    }

    uint64_t Records() const { return count; }
    const uint8_t* Data() const { return bytes.data(); }
    // Record `index` of a run: the pool over and over.
    const uint8_t* Record(uint64_t index) const { return bytes.data() + (index % count) * kRecordBytes; }

private:
    uint64_t count;
    std::vector<uint8_t> bytes;
};

// Hands a run's records to `chunk` (records, n) as pool-long runs of calls.
template <typename Chunk>
void ForEachPoolChunk(const RecordPool& pool, uint64_t records, Chunk&& chunk) {
    for (uint64_t done = 0; done < records;) {
        const auto n = static_cast<uint32_t>(std::min(pool.Records(), records - done));
        chunk(pool.Data(), n);
        done += n;
    }
}

// Calls at a fixed rate. Between calls the host sleeps while its turn is far
// off and spins for the last stretch, since a sleep wakes up tens of
// microseconds late. A call whose turn had passed when the one before it
// returned is late: the schedule then starts again from that moment, so that
// calls never run back to back to catch up.
class Pacer {
public:
    explicit Pacer(double intervalSeconds)
        : step(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(intervalSeconds))) {}

    // Waits for the next call's turn; false when the call is late. The first
    // call's turn is now.
    bool Wait() {
        const auto now = Clock::now();
        if (!started) {
            started = true;
            next = now + step;
            return true;
        }
        if (now > next) {
            next = now + step;
            return false;
        }
        if (next - now > kSleepAbove) std::this_thread::sleep_until(next - kWakeEarly);
        while (Clock::now() < next) {
        }
        next += step;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSleepAbove = std::chrono::microseconds(250);
    static constexpr auto kWakeEarly = std::chrono::microseconds(150);
    Clock::duration step;
    Clock::time_point next{};
    bool started = false;
};

// ---------------------------------------------------------------------------
// The processes of the runs. Each prints one line of key=value pairs.

// The library alone: `records` records, `perCall` per call, timed from the
// first call to the end of CloseMDF4, which waits for the workers.
int StreamChild(const Pattern& p, uint64_t poolRecords, const std::string& path, bool keep) {
    const RecordPool pool(poolRecords, p.perCall);
    const uint64_t rss0 = CurrentRss();
    LibraryLoop library(p, path);
    const double host0 = ThreadCpuSeconds();
    ForEachPoolChunk(pool, p.records, [&](const uint8_t* records, uint32_t n) { library.Chunk(records, n); });
    const Timing calls = library.time;
    const uint64_t file = library.Finish(true);
    const double host = ThreadCpuSeconds() - host0;
    // Removed only now: unlinking a large file takes the host milliseconds.
    if (!keep) ::unlink(path.c_str());
    const uint64_t counted = library.callsMade - std::min<uint64_t>(library.callsMade, pool.Records() / p.perCall);
    std::printf("wall=%.6f cpu=%.6f host=%.6f close=%.6f file=%" PRIu64 " rss0=%" PRIu64 " peak=%" PRIu64
                " allocations=%" PRIu64 " counted=%" PRIu64 " failures=%d\n",
                library.time.wall, library.time.cpu, host, library.time.wall - calls.wall, file, rss0, PeakRss(),
                library.allocations, counted, library.failures);
    return library.failures == 0 ? 0 : 1;
}

// The same records stored raw, one positioned write per call: for calls of
// one record the loop of one pwrite per record.
int PlainWriteChild(const Pattern& p, uint64_t poolRecords, const std::string& path) {
    const RecordPool pool(poolRecords, p.perCall);
    PlainWriteLoop plain(p, path);
    ForEachPoolChunk(pool, p.records, [&](const uint8_t* records, uint32_t n) { plain.Chunk(records, n); });
    plain.Finish();
    std::printf("wall=%.6f cpu=%.6f\n", plain.time.wall, plain.time.cpu);
    return 0;
}

// The same records through libdeflate and one pwrite per block on `threads`
// threads (0: on the calling thread), timed as the library is.
int DeflateLoopChild(const Pattern& p, uint64_t poolRecords, int threads, const std::string& path) {
    const RecordPool pool(poolRecords, p.perCall);
    ThreadedDeflateLoop loop(p, path, threads);
    ForEachPoolChunk(pool, p.records, [&](const uint8_t* records, uint32_t n) { loop.Chunk(records, n); });
    const uint64_t file = loop.Finish();
    const bool complete = loop.Complete(p.records * kRecordBytes);
    std::printf("wall=%.6f cpu=%.6f file=%" PRIu64 " failures=%d\n", loop.time.wall, loop.time.cpu, file,
                complete ? 0 : 1);
    return complete ? 0 : 1;
}

// The times of paced calls, in seconds, in the order of the calls.
struct PacedTimes {
    std::vector<double> took;
    uint64_t late = 0;
    int failures = 0;
};

// `calls` calls, one every `interval` seconds, each timed on its own by the
// steady clock; `call` (c) makes call c and says whether it succeeded.
template <typename Call>
PacedTimes TimePacedCalls(uint64_t calls, double interval, Call&& call) {
    PacedTimes t;
    t.took.resize(calls);
    Pacer pacer(interval);
    for (uint64_t c = 0; c < calls; ++c) {
        if (!pacer.Wait()) ++t.late;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = call(c);
        t.took[c] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) ++t.failures;
    }
    return t;
}

// The first call apart (it makes the stream, or the file's first page), the
// others as quantiles.
void PrintPacedTimes(PacedTimes t) {
    std::vector<double>& took = t.took;
    const double first = took.empty() ? 0 : took[0];
    if (!took.empty()) took.erase(took.begin());
    std::sort(took.begin(), took.end());
    double sum = 0;
    for (const double s : took) sum += s;
    std::printf("first=%.9f mean=%.9f p50=%.9f p99=%.9f p999=%.9f max=%.9f late=%" PRIu64 " failures=%d\n", first,
                took.empty() ? 0 : sum / static_cast<double>(took.size()), SortedQuantile(took, 0.5),
                SortedQuantile(took, 0.99), SortedQuantile(took, 0.999), took.empty() ? 0 : took.back(), t.late,
                t.failures);
}

// `calls` WriteData calls of `perCall` records, paced.
int LatencyChild(const Pattern& p, uint64_t calls, uint64_t poolRecords, double interval, const std::string& path) {
    const RecordPool pool(poolRecords, p.perCall);
    LibraryLoop library(p, path);
    PacedTimes t = TimePacedCalls(calls, interval, [&](uint64_t c) {
        return WriteData(pool.Record(c * p.perCall), p.CallBytes(), p.blockSize) == TROVEX_WRITE_OK;
    });
    library.Finish();
    t.failures += library.failures;
    const int failures = t.failures;
    PrintPacedTimes(std::move(t));
    return failures == 0 ? 0 : 1;
}

// The loop of one pwrite per record, paced as the library's one-record calls.
int PwriteLatencyChild(uint64_t calls, uint64_t poolRecords, double interval, const std::string& path) {
    const RecordPool pool(poolRecords, 1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path);
    PacedTimes t = TimePacedCalls(calls, interval, [&](uint64_t c) {
        return ::pwrite(fd, pool.Record(c), kRecordBytes, static_cast<off_t>(c * kRecordBytes)) ==
               static_cast<ssize_t>(kRecordBytes);
    });
    if (::close(fd) != 0) ++t.failures;
    ::unlink(path.c_str());
    const int failures = t.failures;
    PrintPacedTimes(std::move(t));
    return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The runs, in the parent.

std::string WorkersFile(const ThreadsOptions& o, int workers, const char* what) {
    return o.dir + "/trovex_bench_threads_" + std::to_string(::getpid()) + "_" + what + "_" + std::to_string(workers) +
           ".mf4";
}

std::vector<std::string> WorkersEnvironment(int workers) {
    return EnvironmentWith(kThreadsVariable, std::to_string(workers));
}

ChildReport RunStream(const ThreadsOptions& o, const Pattern& p, int workers, const std::string& path, bool keep) {
    return RunChild({"--threads-child", "stream", std::to_string(p.records), std::to_string(p.perCall),
                     std::to_string(p.blockSize), std::to_string(o.poolRecords), path, keep ? "1" : "0"},
                    WorkersEnvironment(workers));
}

// The plain write does not reach the library; `workers` names its file only.
ChildReport RunPlainWrite(const ThreadsOptions& o, const Pattern& p, int workers) {
    return RunChild({"--threads-child", "plain", std::to_string(p.records), std::to_string(p.perCall),
                     std::to_string(o.poolRecords), WorkersFile(o, workers, "plain")});
}

// The libdeflate loop on as many threads as the library has workers; for 0
// workers on the calling thread.
ChildReport RunDeflateLoop(const ThreadsOptions& o, const Pattern& p, int workers) {
    return RunChild({"--threads-child", "deflate", std::to_string(p.records), std::to_string(p.perCall),
                     std::to_string(p.blockSize), std::to_string(o.poolRecords), std::to_string(workers),
                     WorkersFile(o, workers, "deflate")});
}

ChildReport RunPwriteLatency(const ThreadsOptions& o, uint64_t calls, double interval, int workers) {
    return RunChild({"--threads-child", "pwrite-latency", std::to_string(calls), std::to_string(o.poolRecords),
                     Fmt("%.9f", interval), WorkersFile(o, workers, "pwrite_latency")});
}

ChildReport RunLatency(const ThreadsOptions& o, const Pattern& p, uint64_t calls, double interval, int workers) {
    return RunChild({"--threads-child", "latency", std::to_string(p.perCall), std::to_string(calls),
                     std::to_string(p.blockSize), std::to_string(o.poolRecords), Fmt("%.9f", interval),
                     WorkersFile(o, workers, "latency")},
                    WorkersEnvironment(workers));
}

// The file of a run holds the run's records, in order, and counts them: a
// writer that got faster by losing or reordering blocks would measure well.
void VerifyFile(const std::string& path, const RecordPool& pool, uint64_t records) {
    uint64_t index = 0;
    const uint64_t cycles = ForEachRecord(path, [&](const uint8_t* record, size_t length) {
        if (length != kRecordBytes || index >= records || std::memcmp(record, pool.Record(index), kRecordBytes) != 0)
            throw std::runtime_error(path + ": record " + std::to_string(index) + " is not the one written");
        ++index;
    });
    if (index != records || cycles != records)
        throw std::runtime_error(path + ": " + std::to_string(index) + " records read, " + std::to_string(cycles) +
                                 " counted, " + std::to_string(records) + " written");
}

// The worker counts in the order of repetition `r`: turned by r.
std::vector<int> TurnedOrder(const std::vector<int>& workers, int r) {
    std::vector<int> order = workers;
    std::rotate(order.begin(), order.begin() + static_cast<long>(static_cast<size_t>(r) % order.size()), order.end());
    return order;
}

// One figure per repetition, by worker count.
using ByWorkers = std::map<int, std::vector<double>>;

struct StreamResults {
    std::map<std::string, ByWorkers> figures;  // the child's keys: wall, cpu, host, ...
    ByWorkers plainWall;                       // the plain write next to each library run
    ByWorkers deflateWall;                     // the libdeflate loop next to each bulk run
    void Add(int workers, const ChildReport& report) {
        for (const auto& [key, value] : report) figures[key][workers].push_back(value);
    }
    const std::vector<double>& Of(const std::string& key, int workers) const { return figures.at(key).at(workers); }
};

// The ratios of one figure per repetition: numerator[r] / denominator[r].
std::vector<double> Ratios(const std::vector<double>& numerator, const std::vector<double>& denominator) {
    std::vector<double> out;
    for (size_t r = 0; r < std::min(numerator.size(), denominator.size()); ++r) out.push_back(numerator[r] / denominator[r]);
    return out;
}

bool HasZeroWorkers(const ThreadsOptions& o) {
    return std::find(o.workers.begin(), o.workers.end(), 0) != o.workers.end();
}

// Bulk: each library run next to a plain write and the libdeflate loop of the
// same records, the three in an order that turns as well.
StreamResults RunBulk(const ThreadsOptions& o, const Pattern& p, const RecordPool& pool) {
    StreamResults results;
    for (int r = 0; r < o.repeat; ++r) {
        int turn = r;
        for (const int workers : TurnedOrder(o.workers, r)) {
            const bool keep = o.verify && r == 0;
            const std::string path = WorkersFile(o, workers, "bulk");
            const std::function<void()> runs[] = {
                [&] { results.plainWall[workers].push_back(RunPlainWrite(o, p, workers).at("wall")); },
                [&] { results.Add(workers, RunStream(o, p, workers, path, keep)); },
                [&] { results.deflateWall[workers].push_back(RunDeflateLoop(o, p, workers).at("wall")); },
            };
            const int first = turn++;
            for (int k = 0; k < 3; ++k) runs[(first + k) % 3]();
            if (keep) {
                VerifyFile(path, pool, p.records);
                ::unlink(path.c_str());
            }
        }
        std::fprintf(stderr, "bulk: repetition %d of %d done\n", r + 1, o.repeat);
    }
    return results;
}

// Per record: each library run next to the loop of one pwrite per record,
// which of the two goes first turning.
StreamResults RunPerRecord(const ThreadsOptions& o, const Pattern& p, const RecordPool& pool) {
    StreamResults results;
    for (int r = 0; r < o.repeat; ++r) {
        int turn = r;
        for (const int workers : TurnedOrder(o.workers, r)) {
            const bool keep = o.verify && r == 0;
            const std::string path = WorkersFile(o, workers, "single");
            const bool pwriteFirst = (turn++ % 2) == 0;
            if (pwriteFirst) results.plainWall[workers].push_back(RunPlainWrite(o, p, workers).at("wall"));
            results.Add(workers, RunStream(o, p, workers, path, keep));
            if (!pwriteFirst) results.plainWall[workers].push_back(RunPlainWrite(o, p, workers).at("wall"));
            if (keep) {
                VerifyFile(path, pool, p.records);
                ::unlink(path.c_str());
            }
        }
        std::fprintf(stderr, "per record: repetition %d of %d done\n", r + 1, o.repeat);
    }
    return results;
}

// The rates of the walls of `records` records.
std::vector<double> Rates(double records, const std::vector<double>& walls) {
    std::vector<double> out;
    for (const double wall : walls) out.push_back(records / wall);
    return out;
}

// "median (lowest-highest)" of rates, in M or k records/s.
std::string RateRange(const std::vector<double>& rates) {
    const bool mega = Median(rates) >= 1e6;
    std::vector<double> scaled;
    for (const double r : rates) scaled.push_back(mega ? r / 1e6 : r / 1e3);
    return MedianRange(scaled, mega ? "%.2f" : "%.0f") + (mega ? " M" : " k");
}

// Every run's wall of a baseline, whatever the worker count it ran next to.
std::vector<double> AllWalls(const ByWorkers& walls) {
    std::vector<double> out;
    for (const auto& [w, each] : walls) out.insert(out.end(), each.begin(), each.end());
    return out;
}

double MedianRate(const StreamResults& s, const Pattern& p, int workers) {
    return static_cast<double>(p.records) / Median(s.Of("wall", workers));
}

// Bytes that print as 0.0 MiB, printed without a sign.
double NoNegativeZero(double bytes) { return std::abs(bytes) < 0.05 * 1048576 ? 0 : bytes; }

void PrintBulk(const ThreadsOptions& o, const Pattern& p, const StreamResults& s) {
    const double records = static_cast<double>(p.records), bytes = records * kRecordBytes;
    const bool zero = HasZeroWorkers(o);
    std::printf("\n### Bulk on worker threads: %" PRIu64 " records, %u per call, block size %u\n\n", p.records,
                p.perCall, p.blockSize);
    std::printf("Wall and CPU time from the first WriteData to the end of CloseMDF4 (CPU: the whole process, "
                "workers included; host: the calling thread alone). Ratios per repetition, median (lowest-highest): "
                "*x plain write* is the rate against the plain write run next to it, *x libdeflate loop* against the "
                "libdeflate loop on as many threads as there are workers (0 workers: on the calling thread).\n\n");
    std::printf("| workers | records/s | MB/s | wall s | CPU s | host CPU s | CloseMDF4 ms | x 0 workers | x plain write "
                "| x libdeflate loop |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const int w : o.workers) {
        const double wall = Median(s.Of("wall", w));
        std::printf("| %d | %s | %.1f | %.3f | %.3f | %.3f | %.2f | %s | %s | %s |\n", w,
                    Human(records / wall).c_str(), bytes / wall / 1e6, wall, Median(s.Of("cpu", w)),
                    Median(s.Of("host", w)), 1e3 * Median(s.Of("close", w)),
                    zero ? MedianRange(Ratios(s.Of("wall", 0), s.Of("wall", w))).c_str() : "-",
                    MedianRange(Ratios(s.plainWall.at(w), s.Of("wall", w))).c_str(),
                    MedianRange(Ratios(s.deflateWall.at(w), s.Of("wall", w))).c_str());
    }
    const std::vector<double> plain = AllWalls(s.plainWall);
    std::vector<double> plainMBs;
    for (const double wall : plain) plainMBs.push_back(bytes / wall / 1e6);
    std::printf("\nPlain write, one pwrite of %u bytes per call into a new file: %s records/s, %s MB/s (median "
                "(lowest-highest) of %zu runs).\n",
                p.CallBytes(), Human(records / Median(plain)).c_str(), MedianRange(plainMBs, "%.1f").c_str(),
                plain.size());
    std::printf("\nlibdeflate loop, the library's transposition and libdeflate %d of each block of %u bytes, one pwrite "
                "per block at the next free offset of a new file, the blocks handed from the calling thread to the "
                "loop's threads through a queue; records/s, median (lowest-highest):",
                kZipLevel, p.blockSize);
    for (const int w : o.workers)
        std::printf("%s %s on %s", w == o.workers.front() ? "" : ";", RateRange(Rates(records, s.deflateWall.at(w))).c_str(),
                    w == 0 ? "the calling thread" : (std::to_string(w) + (w == 1 ? " thread" : " threads")).c_str());
    std::printf(".\n");

    std::printf("\n| workers | file bytes | file bytes/record | peak RSS | RSS before the file | growth | growth over 0 "
                "workers | (workers + 2) x block size | heap allocations (calls) |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    const double growth0 = zero ? Median(s.Of("peak", 0)) - Median(s.Of("rss0", 0)) : 0;
    for (const int w : o.workers) {
        const double file = Median(s.Of("file", w)), peak = Median(s.Of("peak", w)), rss0 = Median(s.Of("rss0", w));
        std::printf("| %d | %.0f | %.2f | %s | %s | %s | %s | %s | %.0f (%.0f) |\n", w, file, file / records,
                    MiB(peak).c_str(), MiB(rss0).c_str(), MiB(peak - rss0).c_str(),
                    zero ? MiB(NoNegativeZero(peak - rss0 - growth0)).c_str() : "-",
                    MiB(static_cast<double>(w + 2) * p.blockSize).c_str(), Median(s.Of("allocations", w)),
                    Median(s.Of("counted", w)));
    }
    std::printf("\nThe resident set before the file holds the pool of %s of records the calls cycle through; "
                "heap allocations are counted in the calls after the first pass through it.\n",
                MiB(static_cast<double>(RoundUp(o.poolRecords, p.perCall)) * kRecordBytes).c_str());
    std::fflush(stdout);
}

void PrintPerRecord(const ThreadsOptions& o, const Pattern& p, const StreamResults& s) {
    const double records = static_cast<double>(p.records);
    const bool zero = HasZeroWorkers(o);
    std::printf("\n### Per record on worker threads: %" PRIu64 " records, 1 per call, block size %u\n\n", p.records,
                p.blockSize);
    std::printf("Wall from the first WriteData to the end of CloseMDF4. Ratios per repetition, median "
                "(lowest-highest): *x pwrite per record* is the rate against the loop of one pwrite of one record per "
                "call into a new file run next to it, timed the same way (to the end of its close).\n\n");
    std::printf("| workers | records/s | wall s | CPU s | host CPU s | x 0 workers | x pwrite per record | file "
                "bytes/record | RSS growth |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const int w : o.workers) {
        const double wall = Median(s.Of("wall", w));
        std::printf("| %d | %s | %.3f | %.3f | %.3f | %s | %s | %.2f | %s |\n", w, Human(records / wall).c_str(), wall,
                    Median(s.Of("cpu", w)), Median(s.Of("host", w)),
                    zero ? MedianRange(Ratios(s.Of("wall", 0), s.Of("wall", w))).c_str() : "-",
                    MedianRange(Ratios(s.plainWall.at(w), s.Of("wall", w))).c_str(), Median(s.Of("file", w)) / records,
                    MiB(Median(s.Of("peak", w)) - Median(s.Of("rss0", w))).c_str());
    }
    const std::vector<double> pwrite = AllWalls(s.plainWall);
    std::printf("\npwrite per record, one pwrite of %u bytes per call into a new file: %s records/s (median "
                "(lowest-highest) of %zu runs).\n",
                kRecordBytes, RateRange(Rates(records, pwrite)).c_str(), pwrite.size());
    std::fflush(stdout);
}

// One block's compression on the calling thread: transposition and
// libdeflate at the library's level of a full block of the records, timed
// block by block through the compress-only loop. Seconds, sorted.
std::vector<double> BlockCompressionTimes(uint32_t blockSize, uint64_t samples) {
    const uint32_t perBlock = std::max<uint32_t>(1, blockSize / kRecordBytes);
    const Pattern p{samples * perBlock, perBlock, blockSize};
    LibdeflateLoop loop(p, kZipLevel);
    std::vector<double> times;
    ForEachChunk(p, [&](const uint8_t* records, uint32_t n, uint64_t) {
        for (uint32_t at = 0; at < n; at += perBlock) {
            const double before = loop.totals.time.wall;
            loop.Chunk(records + size_t{at} * kRecordBytes, perBlock, nullptr);
            times.push_back(loop.totals.time.wall - before);
        }
    });
    std::sort(times.begin(), times.end());
    return times;
}

// The median of one block's compression, the median over the repetitions;
// printed with its 99th percentile.
double MeasureBlockCompression(const ThreadsOptions& o) {
    const uint64_t samples = std::max<uint64_t>(1, o.blockSamples);
    std::vector<double> medians, p99s;
    for (int r = 0; r < o.repeat; ++r) {
        const std::vector<double> times = BlockCompressionTimes(o.blockSize, samples);
        medians.push_back(Median(times));
        p99s.push_back(SortedQuantile(times, 0.99));
    }
    const double median = Median(medians);
    std::printf("\nOne block's compression on the calling thread (the library's transposition and libdeflate %d of "
                "%u bytes, %" PRIu64 " blocks, median over the repetitions): median %.1f us, p99 %.1f us; a tenth of "
                "the median: %.1f us.\n",
                kZipLevel, std::max<uint32_t>(1, o.blockSize / kRecordBytes) * kRecordBytes, samples,
                1e6 * median, 1e6 * Median(p99s), 1e6 * median / 10);
    std::fflush(stdout);
    return median;
}

struct LatencyResults {
    std::map<std::string, ByWorkers> figures;  // first, p50, p99, p999, max, late
    std::map<std::string, ByWorkers> pwrite;   // the same of the pwrite loop at the same pace, when run
    std::map<int, double> rate;                // records/s the host called at
};

// The host's rate for a worker count: the one asked for, else half of what
// the throughput run measured.
double PacedRate(double asked, const StreamResults* throughput, const Pattern& p, int workers) {
    if (asked > 0) return asked;
    return throughput != nullptr ? 0.5 * MedianRate(*throughput, p, workers) : 0;
}

// With `pwrite` (one-record calls) each library run next to the pwrite loop
// at the same pace, which of the two goes first turning.
LatencyResults RunLatencies(const ThreadsOptions& o, const Pattern& p, uint64_t calls, double asked,
                            const StreamResults* throughput, bool pwrite) {
    LatencyResults results;
    for (const int w : o.workers) results.rate[w] = PacedRate(asked, throughput, p, w);
    for (int r = 0; r < o.repeat; ++r) {
        int turn = r;
        for (const int w : TurnedOrder(o.workers, r)) {
            const double interval = p.perCall / results.rate.at(w);
            auto library = [&] {
                for (const auto& [key, value] : RunLatency(o, p, calls, interval, w)) results.figures[key][w].push_back(value);
            };
            auto loop = [&] {
                for (const auto& [key, value] : RunPwriteLatency(o, calls, interval, w)) results.pwrite[key][w].push_back(value);
            };
            const bool loopFirst = pwrite && (turn++ % 2) == 0;
            if (loopFirst) loop();
            library();
            if (pwrite && !loopFirst) loop();
        }
    }
    return results;
}

// `pwriteRate`: the unpaced rate of the pwrite loop, 0 when not measured.
void PrintLatency(const ThreadsOptions& o, const Pattern& p, uint64_t calls, const LatencyResults& l,
                  double blockCompression, const char* paced, double pwriteRate) {
    std::printf("\n### Latency of one WriteData of %u record%s: %" PRIu64 " calls, block size %u, %s\n\n", p.perCall,
                p.perCall == 1 ? "" : "s", calls, p.blockSize, paced);
    std::printf("Each call timed on its own (steady clock), the first call (which makes the stream) apart; medians "
                "over the repetitions, max the largest of all. *late*: calls whose turn had passed when the call before "
                "returned.%s\n\n",
                l.pwrite.empty() ? ""
                                 : " *pwrite*: the loop of one pwrite of one record per call into a new file, paced "
                                   "and timed the same way, run next to each library run.");
    const bool loop = !l.pwrite.empty();
    std::printf("| workers | host rate, records/s | interval us | late calls | mean us | median us | p99 us | p99.9 us | "
                "max us | first call us | p99 / one block's compression |%s\n",
                loop ? " pwrite late calls | pwrite median us | pwrite p99 us | pwrite p99.9 us |" : "");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|%s\n", loop ? "---:|---:|---:|---:|" : "");
    for (const int w : o.workers) {
        const auto& f = l.figures;
        const double rate = l.rate.at(w), p99 = Median(f.at("p99").at(w));
        const std::vector<double>& max = f.at("max").at(w);
        std::printf("| %d | %s | %.1f | %.0f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.3f |", w,
                    Human(rate).c_str(), 1e6 * p.perCall / rate, Median(f.at("late").at(w)),
                    1e6 * Median(f.at("mean").at(w)), 1e6 * Median(f.at("p50").at(w)), 1e6 * p99,
                    1e6 * Median(f.at("p999").at(w)), 1e6 * *std::max_element(max.begin(), max.end()),
                    1e6 * Median(f.at("first").at(w)), p99 / blockCompression);
        if (loop) {
            const auto& q = l.pwrite;
            std::printf(" %.0f | %.1f | %.1f | %.1f |", Median(q.at("late").at(w)), 1e6 * Median(q.at("p50").at(w)),
                        1e6 * Median(q.at("p99").at(w)), 1e6 * Median(q.at("p999").at(w)));
        }
        std::printf("\n");
    }
    if (loop && pwriteRate > 0)
        std::printf("\nThe pwrite loop unpaced (the per-record table): %s records/s.\n", Human(pwriteRate).c_str());
    std::fflush(stdout);
}

std::vector<int> ParseWorkers(const std::string& list) {
    std::vector<int> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 0 || n > 1024) throw std::runtime_error("bad worker count: " + item);
        out.push_back(static_cast<int>(n));
    }
    if (out.empty()) throw std::runtime_error("no worker count");
    return out;
}

constexpr const char* kUsage =
    "usage: trovex_bench --threads [--workers 0,1,2,4,8] [--bulk-records N] [--per-call N]\n"
    "                    [--single-records N] [--block-size B] [--pool-records N]\n"
    "                    [--latency-calls N] [--latency-single-calls N] [--rate R] [--single-rate R]\n"
    "                    [--block-samples N] [--repeat R] [--dir D] [--no-verify]\n";

// Returns false on an unknown option.
bool ParseThreadsOptions(int argc, char** argv, ThreadsOptions& o) {
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
            return argv[++i];
        };
        auto count = [&]() { return std::strtoull(value(), nullptr, 10); };
        if (a == "--workers") o.workers = ParseWorkers(value());
        else if (a == "--bulk-records") o.bulkRecords = count();
        else if (a == "--per-call") o.perCall = static_cast<uint32_t>(count());
        else if (a == "--single-records") o.singleRecords = count();
        else if (a == "--block-size") o.blockSize = static_cast<uint32_t>(count());
        else if (a == "--pool-records") o.poolRecords = count();
        else if (a == "--latency-calls") o.latencyCalls = count();
        else if (a == "--latency-single-calls") o.latencySingleCalls = count();
        else if (a == "--rate") o.rate = std::strtod(value(), nullptr);
        else if (a == "--single-rate") o.singleRate = std::strtod(value(), nullptr);
        else if (a == "--block-samples") o.blockSamples = count();
        else if (a == "--repeat") o.repeat = std::atoi(value());
        else if (a == "--dir") o.dir = value();
        else if (a == "--no-verify") o.verify = false;
        else return false;
    }
    if (o.perCall == 0 || o.repeat < 1 || o.blockSize == 0 || o.poolRecords == 0) throw std::runtime_error("bad option");
    o.bulkRecords -= o.bulkRecords % o.perCall;
    return true;
}

}  // namespace

int ThreadsMain(int argc, char** argv) {
    ThreadsOptions o;
    if (!ParseThreadsOptions(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::printf("## trovex_bench --threads\n\n");
    std::printf("Machine: %s.\n", Machine(o.dir).c_str());
    std::printf("Build: %s, %s; the library compresses with libdeflate level %d; %d repetitions; workers set "
                "through %s in each run's process.\n",
                TROVEX_BENCH_BUILD_TYPE, __VERSION__, kZipLevel, o.repeat, kThreadsVariable);
    std::fflush(stdout);

    const Pattern bulk{o.bulkRecords, o.perCall, o.blockSize};
    const Pattern single{o.singleRecords, 1, o.blockSize};
    StreamResults bulkResults, singleResults;
    if (o.bulkRecords != 0) {
        bulkResults = RunBulk(o, bulk, RecordPool(o.poolRecords, bulk.perCall));
        PrintBulk(o, bulk, bulkResults);
    }
    if (o.singleRecords != 0) {
        singleResults = RunPerRecord(o, single, RecordPool(o.poolRecords, 1));
        PrintPerRecord(o, single, singleResults);
    }

    const double blockCompression = MeasureBlockCompression(o);

    const bool bulkPaced = o.latencyCalls != 0 && (o.rate > 0 || o.bulkRecords != 0);
    if (bulkPaced) {
        const LatencyResults l =
            RunLatencies(o, bulk, o.latencyCalls, o.rate, o.bulkRecords != 0 ? &bulkResults : nullptr, false);
        PrintLatency(o, bulk, o.latencyCalls, l, blockCompression,
                     o.rate > 0 ? "paced at the rate asked for" : "paced at half the bulk rate of its worker count", 0);
    }
    const bool singlePaced = o.latencySingleCalls != 0 && (o.singleRate > 0 || o.singleRecords != 0);
    if (singlePaced) {
        const LatencyResults l = RunLatencies(o, single, o.latencySingleCalls, o.singleRate,
                                              o.singleRecords != 0 ? &singleResults : nullptr, true);
        const double pwriteRate =
            o.singleRecords != 0 ? static_cast<double>(o.singleRecords) / Median(AllWalls(singleResults.plainWall)) : 0;
        PrintLatency(o, single, o.latencySingleCalls, l, blockCompression,
                     o.singleRate > 0 ? "paced at the rate asked for"
                                      : "paced at half the per-record rate of its worker count",
                     pwriteRate);
    }
    return 0;
}

int ThreadsChildMain(int argc, char** argv) {
    const std::string kind = argc > 0 ? argv[0] : "";
    auto n = [&](int i) { return std::strtoull(argv[i], nullptr, 10); };
    auto n32 = [&](int i) { return static_cast<uint32_t>(n(i)); };
    if (kind == "stream" && argc == 7)
        return StreamChild(Pattern{n(1), n32(2), n32(3)}, n(4), argv[5], std::strcmp(argv[6], "1") == 0);
    if (kind == "plain" && argc == 5) return PlainWriteChild(Pattern{n(1), n32(2), TROVEX_DEFAULT_BLOCK_SIZE}, n(3), argv[4]);
    if (kind == "latency" && argc == 7)
        return LatencyChild(Pattern{0, n32(1), n32(3)}, n(2), n(4), std::strtod(argv[5], nullptr), argv[6]);
    if (kind == "deflate" && argc == 7)
        return DeflateLoopChild(Pattern{n(1), n32(2), n32(3)}, n(4), static_cast<int>(n(5)), argv[6]);
    if (kind == "pwrite-latency" && argc == 5)
        return PwriteLatencyChild(n(1), n(2), std::strtod(argv[3], nullptr), argv[4]);
    std::fprintf(stderr, "trovex_bench --threads-child: bad arguments\n");
    return 2;
}

}  // namespace trovex::bench
