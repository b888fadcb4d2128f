// trovex_bench: the library's write rates side by side with their limits.
//
// Two runs through the exported functions, each in a fresh child process so
// that its peak resident set is its own:
//   bulk        10,000,000 records, 1,000 records per WriteData, 64 KiB blocks
//   per-record   1,000,000 WriteData calls of one record each
// and, in the same run on the same records, the limits:
//   compress-only  transposition and one compression call per block, no I/O,
//                  with the library's backend and level, and with zlib level
//                  6 in two ways: a new stream per block, one stream reset
//                  per block
//   write-only     the positioned writes the layout needs per call, without
//                  compression (DZ block, data list rewrite, cycle count),
//                  with the list rewritten in one write and the count apart
//                  (the bare baseline), and with the count and the list in
//                  one write in the list's page as the library does it
// Every figure is taken --repeat times, interleaved; tables give medians, and
// ratios are formed within one repetition before the median is taken.
//
// Then the compactness table (bench/bench_compact.h): one-record calls against
// calls of 1000 records, file size and the time to read every record back.
//
// --policies off,close,1000 runs instead the library alone under each sync
// policy in turn (bench/bench_policies.h).
//
// --threads runs instead the tables of compression on worker threads
// (bench/bench_threads.h): bulk, per record and latency for each worker count.
//
// --sweep adds the level table: compression alone at every libdeflate level
// and at zlib levels 1, 6 and 9, for the blocks of the bulk run, for full
// blocks and for one-record blocks.
#include <cinttypes>

#include "bench/bench_child.h"
#include "bench/bench_compact.h"
#include "bench/bench_loops.h"
#include "bench/bench_policies.h"
#include "bench/bench_report.h"
#include "bench/bench_threads.h"
#include "bench/bench_verify.h"

namespace trovex::bench {
namespace {

struct Options {
    uint64_t bulkRecords = 10'000'000;
    uint32_t bulkPerCall = 1000;
    uint64_t singleRecords = 1'000'000;
    uint32_t blockSize = TROVEX_DEFAULT_BLOCK_SIZE;
    int repeat = 3;
    std::string dir = "/tmp";
    bool sweep = false;
    bool check = false;
    std::string policies;  // --policies: the sync policies side by side instead
    uint64_t sweepRecords = 2'000'000;
    uint64_t sweepSmallRecords = 20000;
    uint64_t compactRecords = 200'000;  // records of 32 bytes; 4x as many of 8, 1/8 as many of 256
};

// ---------------------------------------------------------------------------
// The resident set is taken in a child process of its own (bench_child.h)
// that runs the library alone.

ChildReport RunChild(const Pattern& p, const std::string& path) {
    return bench::RunChild({"--child", std::to_string(p.records), std::to_string(p.perCall),
                            std::to_string(p.blockSize), path});
}

int ChildMain(char** argv) {
    const Pattern p{std::strtoull(argv[0], nullptr, 10), static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)),
                    static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))};
    const uint64_t rss0 = CurrentRss();
    LibraryLoop library(p, argv[3]);
    const uint64_t tenth = p.records / 10;
    uint64_t peak10 = 0, done = 0;
    ForEachChunk(p, [&](const uint8_t* records, uint32_t n, uint64_t) {
        library.Chunk(records, n);
        if (done < tenth && done + n >= tenth) peak10 = PeakRss();
        done += n;
    });
    const uint64_t file = library.Finish();
    const uint64_t counted = library.callsMade - std::min<uint64_t>(library.callsMade, p.ChunkRecords() / p.perCall);
    std::printf("wall=%.6f cpu=%.6f file=%" PRIu64 " rss0=%" PRIu64 " peak10=%" PRIu64 " peak=%" PRIu64
                " allocations=%" PRIu64 " counted=%" PRIu64 " failures=%d\n",
                library.time.wall, library.time.cpu, file, rss0, peak10, PeakRss(), library.allocations, counted,
                library.failures);
    return library.failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The run.

struct Samples {
    std::vector<double> wall, cpu, waits, bytes;
    void Add(const Timing& t, double b = 0) {
        wall.push_back(t.wall);
        cpu.push_back(t.cpu);
        waits.push_back(t.waits);
        bytes.push_back(b);
    }
};

// Rate of the library against the rate of a loop on the same records: the
// loop's time over the library's, by wall clock and by CPU time.
struct Ratio {
    std::vector<double> wall, cpu;
    void Add(const Timing& loop, const Timing& library) {
        wall.push_back(loop.wall / library.wall);
        cpu.push_back(loop.cpu / library.cpu);
    }
};

struct ScenarioResult {
    ChildReport alone;  // the library in a process of its own
    Samples library, libdeflate, zlibNewStream, zlibStreamReset, writes, writesPage;
    std::vector<double> fileBytes;
    Ratio vsNewStream, vsStreamReset, vsCompress, vsWrite, vsWritePage, vsBoth, vsBothPage;
    // Positioned writes and ftruncate calls per block of each write-only loop.
    double writesPerBlock[2] = {}, resizesPerBlock[2] = {};
    std::vector<double> sizeVsZlib;
};

// One repetition: the library and its limits on the same chunks, their order
// turning from chunk to chunk. A chunk holds 100 calls of the bulk run (3.2
// MB), so that each loop finds its own buffers in the caches again, as it
// would running alone, and the rotation still spreads the noise of the
// machine over every loop.
void RunScenario(const Options& o, const Pattern& pattern, bool withZlib, bool withChild, ScenarioResult& s) {
    const std::string file = o.dir + "/trovex_bench_" + std::to_string(::getpid()) + ".mf4";
    if (withChild) s.alone = RunChild(pattern, file);
    Pattern p = pattern;
    p.chunk = std::max<uint32_t>(10000, 100 * p.perCall);

    LibraryLoop library(p, file);
    LibdeflateLoop libdeflate(p, kZipLevel);
    WriteLoop writes(p, file + ".raw", ListRewrite::inOneWrite);
    WriteLoop writesPage(p, file + ".page", ListRewrite::listPage);
    std::unique_ptr<ZlibLoop> newStream, streamReset;
    if (withZlib) {
        newStream = std::make_unique<ZlibLoop>(p, 6, ZlibStream::NewPerBlock);
        streamReset = std::make_unique<ZlibLoop>(p, 6, ZlibStream::ResetPerBlock);
    }
    std::vector<uint32_t> sizes;
    ForEachChunk(p, [&](const uint8_t* records, uint32_t n, uint64_t index) {
        const int loops = withZlib ? 4 : 2;
        for (int k = 0; k < loops; ++k) {
            switch ((index + static_cast<uint64_t>(k)) % static_cast<uint64_t>(loops)) {
                case 0:
                    library.Chunk(records, n);
                    break;
                case 1:
                    sizes.clear();
                    libdeflate.Chunk(records, n, &sizes);
                    writes.Chunk(n, sizes.data());
                    writesPage.Chunk(n, sizes.data());
                    break;
                case 2:
                    newStream->Chunk(records, n);
                    break;
                default:
                    streamReset->Chunk(records, n);
                    break;
            }
        }
    });
    const double fileBytes = static_cast<double>(library.Finish());
    if (library.failures != 0) throw std::runtime_error("WriteData failed");
    s.library.Add(library.time);
    s.fileBytes.push_back(fileBytes);
    s.libdeflate.Add(libdeflate.totals.time, static_cast<double>(libdeflate.totals.dzBytes));
    s.writes.Add(writes.time);
    s.writesPage.Add(writesPage.time);
    s.vsCompress.Add(libdeflate.totals.time, library.time);
    s.vsWrite.Add(writes.time, library.time);
    s.vsWritePage.Add(writesPage.time, library.time);
    s.vsBoth.Add(Timing{libdeflate.totals.time.wall + writes.time.wall, libdeflate.totals.time.cpu + writes.time.cpu},
                 library.time);
    s.vsBothPage.Add(Timing{libdeflate.totals.time.wall + writesPage.time.wall,
                            libdeflate.totals.time.cpu + writesPage.time.cpu},
                     library.time);
    const WriteLoop* loops[2] = {&writes, &writesPage};
    for (int k = 0; k < 2; ++k) {
        const double blocks = static_cast<double>(std::max<uint64_t>(1, loops[k]->blocks));
        s.writesPerBlock[k] = static_cast<double>(loops[k]->writes) / blocks;
        s.resizesPerBlock[k] = static_cast<double>(loops[k]->resizes) / blocks;
    }
    if (withZlib) {
        s.zlibNewStream.Add(newStream->totals.time, static_cast<double>(newStream->totals.dzBytes));
        s.zlibStreamReset.Add(streamReset->totals.time, static_cast<double>(streamReset->totals.dzBytes));
        s.vsNewStream.Add(newStream->totals.time, library.time);
        s.vsStreamReset.Add(streamReset->totals.time, library.time);
        // The file the library would write with zlib level 6: the same
        // blocks around DZ blocks of zlib's sizes.
        const double zlibFile = fileBytes - static_cast<double>(libdeflate.totals.dzBytes) +
                                static_cast<double>(newStream->totals.dzBytes);
        s.sizeVsZlib.push_back(fileBytes / zlibFile);
    }
}

// The loops by what they do (bench_loops.h).
constexpr const char* kPageLoop = "write-only, count and list in one write in the list's page (as the library)";
constexpr const char* kNewStreamLoop = "compress-only, zlib 6, a new stream per block";
constexpr const char* kStreamResetLoop = "compress-only, zlib 6, one stream reset per block";

void Row(const std::string& what, const Pattern& p, const Samples& t, const std::string& perRecord) {
    const double wall = Median(t.wall), cpu = Median(t.cpu);
    const double bytes = static_cast<double>(p.records) * kRecordBytes;
    std::printf("| %s | %s | %.1f | %.3f | %.3f | %.0f | %s |\n", what.c_str(),
                Human(static_cast<double>(p.records) / wall).c_str(), bytes / wall / 1e6, wall, cpu, Median(t.waits),
                perRecord.c_str());
}

void PrintScenario(const char* title, const Pattern& p, const ScenarioResult& s, bool withZlib) {
    const double records = static_cast<double>(p.records);
    std::printf("\n### %s: %" PRIu64 " records, %u per call, block size %u\n\n", title, p.records, p.perCall,
                p.blockSize);
    std::printf("| loop | records/s | MB/s | wall s | CPU s | waits | file bytes/record |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    Row("library (WriteData)", p, s.library, Fmt("%.2f", Median(s.fileBytes) / records));
    Row("compress-only, libdeflate " + std::to_string(kZipLevel), p, s.libdeflate,
        Fmt("%.2f (DZ blocks)", Median(s.libdeflate.bytes) / records));
    if (withZlib) {
        Row(kNewStreamLoop, p, s.zlibNewStream, Fmt("%.2f (DZ blocks)", Median(s.zlibNewStream.bytes) / records));
        Row(kStreamResetLoop, p, s.zlibStreamReset, Fmt("%.2f (DZ blocks)", Median(s.zlibStreamReset.bytes) / records));
    }
    Row("write-only, lists in one write", p, s.writes, "-");
    Row(kPageLoop, p, s.writesPage, "-");
    std::printf("\nRatios: rate of the library / rate of the loop, by wall clock and by CPU time; median of the "
                "per-repetition ratios, lowest and highest in brackets.\n\n");
    std::printf("| library against | wall | CPU |\n|---|---:|---:|\n");
    auto ratio = [](const char* what, const Ratio& r) {
        std::printf("| %s | %s | %s |\n", what, MedianRange(r.wall).c_str(), MedianRange(r.cpu).c_str());
    };
    if (withZlib) {
        ratio(kNewStreamLoop, s.vsNewStream);
        ratio(kStreamResetLoop, s.vsStreamReset);
    }
    ratio("compress-only, libdeflate", s.vsCompress);
    ratio("write-only, lists in one write", s.vsWrite);
    ratio(kPageLoop, s.vsWritePage);
    ratio("compress-only + write-only, lists in one write (sum)", s.vsBoth);
    ratio("compress-only + write-only, count and list in the list's page (sum)", s.vsBothPage);
    std::printf("\nPositioned writes per block (pwrite; ftruncate in brackets): lists in one write %.3f (%.4f), "
                "count and list in the list's page %.3f (%.4f).\n",
                s.writesPerBlock[0], s.resizesPerBlock[0], s.writesPerBlock[1], s.resizesPerBlock[1]);
    if (withZlib)
        std::printf("\nFile size: the library's file / the same file with the DZ blocks of zlib 6 (a new stream per block): %.3f.\n",
                    Median(s.sizeVsZlib));
    if (!s.alone.empty()) {
        const double wall = s.alone.at("wall");
        std::printf("\nThe library alone in a fresh process: %s records/s, %.1f MB/s, CPU %.3f s for %.3f s; "
                    "peak RSS %s (%s after a tenth of the records, %s before the file was made); %.2f file bytes/record; "
                    "%.0f heap allocations in %.0f calls after the first %u.\n",
                    Human(records / wall).c_str(), records * kRecordBytes / wall / 1e6, s.alone.at("cpu"), wall,
                    MiB(s.alone.at("peak")).c_str(), MiB(s.alone.at("peak10")).c_str(), MiB(s.alone.at("rss0")).c_str(),
                    s.alone.at("file") / records, s.alone.at("allocations"), s.alone.at("counted"),
                    p.ChunkRecords() / p.perCall);
    }
}

// ---------------------------------------------------------------------------
// Level table.

CompressTotals SweepLibdeflate(const Pattern& p, int level) {
    LibdeflateLoop loop(p, level);
    ForEachChunk(p, [&](const uint8_t* records, uint32_t n, uint64_t) { loop.Chunk(records, n, nullptr); });
    return loop.totals;
}

CompressTotals SweepZlib(const Pattern& p, int level, ZlibStream streamUse) {
    ZlibLoop loop(p, level, streamUse);
    ForEachChunk(p, [&](const uint8_t* records, uint32_t n, uint64_t) { loop.Chunk(records, n); });
    return loop.totals;
}

void PrintCompactness(const Options& o) {
    std::printf("\n### One record per call against calls of 1000 records\n\n");
    std::printf("Default block size; reading: `trovex-inspect --csv` of every record, median of %d.\n\n", o.repeat);
    std::printf("| record | records | file, calls of 1000 | file, one per call | ratio | read, calls of 1000 | "
                "read, one per call | ratio |\n|---|---|---|---|---|---|---|---|\n");
    for (const uint32_t bytes : {8u, 32u, 256u}) {
        const uint64_t records = o.compactRecords * kRecordBytes / bytes;
        const CompactRow row = MeasureCompactness(o.dir, bytes, records, o.repeat);
        const double batchedRead = Median(row.batchedRead), singleRead = Median(row.singleRead);
        std::printf("| %u B | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %.3f | %.3f s | %.3f s | %.2f |\n", bytes,
                    records, row.batchedBytes, row.singleBytes,
                    static_cast<double>(row.singleBytes) / static_cast<double>(row.batchedBytes), batchedRead,
                    singleRead, singleRead / batchedRead);
    }
}

void Sweep(const Options& o) {
    const Pattern calls{o.sweepRecords, o.bulkPerCall, o.blockSize};
    const Pattern full{o.sweepRecords, o.blockSize / kRecordBytes, o.blockSize};
    const Pattern tiny{o.sweepSmallRecords, 1, o.blockSize};
    std::printf("\n### Compression alone by level: %" PRIu64 " records (%" PRIu64 " for one-record blocks)\n\n",
                o.sweepRecords, o.sweepSmallRecords);
    std::printf("Blocks of %u bytes (one call of the bulk run), full blocks of %u bytes, and one-record blocks.\n"
                "Rate: MB/s of record data, and against zlib 6 with a new stream per block; size: DZ block bytes "
                "against zlib 6 with a new stream per block on the same blocks.\n\n",
                calls.CallBytes(), o.blockSize);
    std::printf("| backend | %u B: MB/s | x zlib 6 | size | %u B: MB/s | x zlib 6 | size | 32 B: ns/block | bytes/block |\n",
                calls.CallBytes(), o.blockSize);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const double mb = static_cast<double>(o.sweepRecords) * kRecordBytes / 1e6;
    constexpr ZlibStream kNew = ZlibStream::NewPerBlock, kReset = ZlibStream::ResetPerBlock;
    const CompressTotals zc = SweepZlib(calls, 6, kNew), zf = SweepZlib(full, 6, kNew);
    auto line = [&](const std::string& name, const CompressTotals& c, const CompressTotals& f, const CompressTotals& t) {
        std::printf("| %s | %.0f | %.2f | %.3f | %.0f | %.2f | %.3f | %.0f | %.1f |\n", name.c_str(), mb / c.time.wall,
                    zc.time.wall / c.time.wall, static_cast<double>(c.dzBytes) / static_cast<double>(zc.dzBytes),
                    mb / f.time.wall, zf.time.wall / f.time.wall,
                    static_cast<double>(f.dzBytes) / static_cast<double>(zf.dzBytes),
                    1e9 * t.time.wall / static_cast<double>(t.blocks),
                    static_cast<double>(t.dzBytes) / static_cast<double>(t.blocks));
        std::fflush(stdout);
    };
    for (int level : {1, 6, 9}) {
        const CompressTotals c = level == 6 ? zc : SweepZlib(calls, level, kNew);
        const CompressTotals f = level == 6 ? zf : SweepZlib(full, level, kNew);
        line("zlib " + std::to_string(level) + ", a new stream per block", c, f, SweepZlib(tiny, level, kNew));
    }
    line("zlib 6, one stream reset per block", SweepZlib(calls, 6, kReset), SweepZlib(full, 6, kReset),
         SweepZlib(tiny, 6, kReset));
    for (int level = 0; level <= 12; ++level) {
        line("libdeflate " + std::to_string(level), SweepLibdeflate(calls, level), SweepLibdeflate(full, level),
             SweepLibdeflate(tiny, level));
    }
}

// The checks: the transposition against its definition, and files written by
// the library read back record for record.
void Check(const Options& o) {
    const uint64_t shapes = CheckTranspose();
    std::printf("Transposition: %" PRIu64 " shapes as defined.\n", shapes);
    const std::string file = o.dir + "/trovex_bench_check_" + std::to_string(::getpid()) + ".mf4";
    const Pattern patterns[] = {
        {20000, 1000, TROVEX_DEFAULT_BLOCK_SIZE},  // bulk calls
        {3000, 1, TROVEX_DEFAULT_BLOCK_SIZE},      // one record per call: 12 data lists
        {9000, 3000, 4096},                        // several blocks per call
        {8192, 2048, TROVEX_DEFAULT_BLOCK_SIZE},   // full blocks
    };
    for (const Pattern& p : patterns) {
        LibraryLoop library(p, file);
        std::vector<uint8_t> written;
        ForEachChunk(p, [&](const uint8_t* records, uint32_t n, uint64_t) {
            library.Chunk(records, n);
            written.insert(written.end(), records, records + size_t{n} * kRecordBytes);
        });
        library.Finish(true);
        uint64_t cycles = 0;
        const std::vector<uint8_t> read = ReadRecords(file, cycles);
        ::unlink(file.c_str());
        if (library.failures != 0 || read != written || cycles != p.records)
            throw std::runtime_error("the file of " + std::to_string(p.records) + " records, " +
                                     std::to_string(p.perCall) + " per call, does not hold them");
        std::printf("File of %" PRIu64 " records, %u per call, block size %u: read back as written.\n", p.records,
                    p.perCall, p.blockSize);
    }
}

int Main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "--threads-child") == 0) return ThreadsChildMain(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "--threads") == 0) return ThreadsMain(argc - 2, argv + 2);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
            return argv[++i];
        };
        if (a == "--bulk-records") o.bulkRecords = std::strtoull(value(), nullptr, 10);
        else if (a == "--per-call") o.bulkPerCall = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--single-records") o.singleRecords = std::strtoull(value(), nullptr, 10);
        else if (a == "--block-size") o.blockSize = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--repeat") o.repeat = std::atoi(value());
        else if (a == "--dir") o.dir = value();
        else if (a == "--sweep") o.sweep = true;
        else if (a == "--check") o.check = true;
        else if (a == "--policies") o.policies = value();
        else if (a == "--sweep-records") o.sweepRecords = std::strtoull(value(), nullptr, 10);
        else if (a == "--sweep-small-records") o.sweepSmallRecords = std::strtoull(value(), nullptr, 10);
        else if (a == "--compact-records") o.compactRecords = std::strtoull(value(), nullptr, 10);
        else {
            std::fprintf(stderr,
                         "usage: trovex_bench [--bulk-records N] [--per-call N] [--single-records N]\n"
                         "                    [--block-size B] [--repeat R] [--dir D] [--sweep] [--check]\n"
                         "                    [--sweep-records N] [--sweep-small-records N] [--compact-records N]\n"
                         "                    [--policies off,close,1000]\n"
                         "       trovex_bench --threads [options]   (worker threads; --threads --help)\n");
            return 2;
        }
    }
    if (o.bulkPerCall == 0 || o.repeat < 1 || o.blockSize == 0) throw std::runtime_error("bad option");
    o.bulkRecords -= o.bulkRecords % o.bulkPerCall;

    if (o.check) {
        Check(o);
        return 0;
    }
    std::printf("## trovex_bench\n\n");
    std::printf("Machine: %s.\n", Machine(o.dir).c_str());
    std::printf("Build: %s, %s; the library compresses with libdeflate level %d; %d repetitions.\n",
                TROVEX_BENCH_BUILD_TYPE, __VERSION__, kZipLevel, o.repeat);
    std::fflush(stdout);

    const Pattern bulk{o.bulkRecords, o.bulkPerCall, o.blockSize};
    const Pattern single{o.singleRecords, 1, o.blockSize};
    if (!o.policies.empty()) {
        const char* const titles[] = {"Bulk", "Per-record"};
        RunPolicies(o.policies, {bulk, single}, titles, o.repeat, o.dir);
        return 0;
    }
    ScenarioResult b, s;
    for (int r = 0; r < o.repeat; ++r) {
        if (o.bulkRecords != 0) RunScenario(o, bulk, true, r == 0, b);
        if (o.singleRecords != 0) RunScenario(o, single, false, r == 0, s);
        std::fprintf(stderr, "repetition %d of %d done\n", r + 1, o.repeat);
    }
    if (o.bulkRecords != 0) PrintScenario("Bulk", bulk, b, true);
    if (o.singleRecords != 0) PrintScenario("Per-record", single, s, false);
    if (o.compactRecords != 0) PrintCompactness(o);
    if (o.sweep) Sweep(o);
    return 0;
}

}  // namespace
}  // namespace trovex::bench

int main(int argc, char** argv) {
    try {
        return trovex::bench::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trovex_bench: %s\n", e.what());
        return 1;
    }
}
