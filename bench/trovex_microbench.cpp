// Micro-benchmarks of the hot pieces of the record stream, so that a
// regression in one of them shows on its own: the transposition, the
// compression of one block, one rewrite of a data list, and WriteData of one
// record and of one bulk call as a whole.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "bench/bench_verify.h"
#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "data/dz_stream.h"
#include "file/mdf4_file.h"
#include "trovex.h"

namespace trovex::bench {
namespace {

std::vector<uint8_t> Records(uint32_t bytes) {
    std::vector<uint8_t> data(bytes + kRecordBytes);
    RecordGenerator generator;
    generator.Fill(data.data(), data.size() / kRecordBytes);
    data.resize(bytes);
    return data;
}

std::string TempFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()) + ".mf4"))
        .string();
}

// Transposition of one block: argument 0 the block's bytes, 1 the record length.
void BM_Transpose(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    const auto columns = static_cast<uint32_t>(state.range(1));
    const std::vector<uint8_t> from = Records(bytes);
    std::vector<uint8_t> to(bytes);
    for (auto _ : state) {
        Transpose(from.data(), to.data(), bytes, columns);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_Transpose)
    ->Args({32000, 32})
    ->Args({65536, 32})
    ->Args({65536, 8})
    ->Args({65536, 12})
    ->Args({65536, 13})
    ->Args({65536, 64});

// The plain double loop, for scale.
void BM_TransposeByDefinition(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    const auto columns = static_cast<uint32_t>(state.range(1));
    const std::vector<uint8_t> from = Records(bytes);
    std::vector<uint8_t> to(bytes);
    for (auto _ : state) {
        TransposeByDefinition(from.data(), to.data(), bytes, columns);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_TransposeByDefinition)->Args({32000, 32})->Args({65536, 32});

// Compression of one block of records into a DZ block, as a job builds it:
// argument 0 its bytes.
void BM_CompressBlock(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> records = Records(bytes);
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(kZipLevel));
    if (!compressor) {
        state.SkipWithError("no compressor");
        return;
    }
    const ZipShape shape{bytes, kRecordBytes, kZipTransposeDeflate};
    std::vector<uint8_t> scratch(bytes);
    std::vector<uint8_t> out(ZipBufferBytes(bytes));
    uint32_t size = 0;
    for (auto _ : state) {
        size = BuildZipImage(compressor.get(), shape, records.data(), bytes, scratch.data(), out.data(), out.size());
        if (size == 0) {
            state.SkipWithError("compression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.counters["ratio"] = static_cast<double>(bytes) / size;
}
BENCHMARK(BM_CompressBlock)->Arg(32)->Arg(32000)->Arg(65536);

// One commit in the current page: from the channel group copy's cycle count
// to the end of the page, declaring one more record in the room.
void BM_Commit(benchmark::State& state) {
    const std::string path = TempFile("trovex_microbench_list");
    const std::u16string path16(path.begin(), path.end());
    MDF4File file;
    M4CGBlock group;
    if (file.Create(path16.c_str(), nullptr, 410) != 1 || group.PlaceWhole(&file) == 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    // hd_dg_first stands in for the link that leads to the group.
    m4ListChain chain(file, m4ListChain::kBlocksPerPage, TROVEX_DEFAULT_BLOCK_SIZE, 2);
    if (!chain.Prepare() || chain.Start(group.GetPosition(), MDF4File::kHeaderPosition + 24, 0) == 0 ||
        !chain.ShowGroup()) {
        state.SkipWithError("cannot start the list");
        return;
    }
    uint64_t records = 0;
    for (auto _ : state) {
        ++records;
        if (!chain.Declare(0, 32 * (records % 2048 + 1), records)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    file.Close();
    std::filesystem::remove(path);
}
BENCHMARK(BM_Commit);

// WriteData as a host calls it: argument 0 records per call, one file per run.
void BM_WriteData(benchmark::State& state) {
    const auto perCall = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> data = Records(perCall * kRecordBytes * 64);
    const std::string path = TempFile("trovex_microbench_write");
    const std::u16string path16(path.begin(), path.end());
    if (CreateMDF4(path16.c_str(), u"bench", 410, nullptr) != 1 ||
        CreateCG(u"records", nullptr, static_cast<int32_t>(kRecordBytes)) != 1) {
        state.SkipWithError("cannot create the file");
        return;
    }
    for (const CNDescription& d : ChannelDescriptions()) CreateCN(&d);
    SaveMDF4();
    const uint32_t callBytes = perCall * kRecordBytes;
    size_t at = 0;
    for (auto _ : state) {
        if (WriteData(data.data() + at, callBytes, 0) != TROVEX_WRITE_OK) {
            state.SkipWithError("WriteData failed");
            break;
        }
        at = at + callBytes >= data.size() ? 0 : at + callBytes;
    }
    CloseMDF4();
    std::filesystem::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * perCall);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * callBytes);
}
BENCHMARK(BM_WriteData)->Arg(1)->Arg(1000);

}  // namespace
}  // namespace trovex::bench

BENCHMARK_MAIN();
