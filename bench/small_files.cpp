// File sizes of small and mid-sized measurements: the benchmark's 32-byte
// records in calls of 1, 10, 1000 and 100,000 records, from 1,000 to
// 10,000,000 records, written through the library at LIBRARY (any build of
// libtrovex.so, loaded at run time) with each TROVEX_THREADS setting given.
// Prints one row per measurement and setting: the bytes of the closed file.
// The block size is 65536 unless --block-size names another, so that builds
// with different defaults are compared at the same size.
//
//     trovex_small_files LIBRARY [THREADS,...] [--most N] [--block-size B] [--dir D]
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_records.h"

namespace {

using namespace trovex::bench;

// The functions as trovex.h declares them, taken from the library loaded.
struct Library {
    decltype(&::CreateMDF4) create;
    decltype(&::CreateCG) createCG;
    decltype(&::CreateCN) createCN;
    decltype(&::SaveMDF4) save;
    decltype(&::WriteData) write;
    decltype(&::CloseMDF4) close;
};

bool Load(const char* path, Library& lib) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    const auto get = [&](const char* name) { return ::dlsym(handle, name); };
    lib.create = reinterpret_cast<decltype(lib.create)>(get("CreateMDF4"));
    lib.createCG = reinterpret_cast<decltype(lib.createCG)>(get("CreateCG"));
    lib.createCN = reinterpret_cast<decltype(lib.createCN)>(get("CreateCN"));
    lib.save = reinterpret_cast<decltype(lib.save)>(get("SaveMDF4"));
    lib.write = reinterpret_cast<decltype(lib.write)>(get("WriteData"));
    lib.close = reinterpret_cast<decltype(lib.close)>(get("CloseMDF4"));
    return lib.create && lib.createCG && lib.createCN && lib.save && lib.write && lib.close;
}

// The bytes of the file `records` records in calls of `perCall` make.
long long FileBytes(const Library& lib, const std::string& path, uint64_t records, uint64_t perCall,
                    uint32_t blockSize) {
    const std::u16string path16(path.begin(), path.end());
    if (lib.create(path16.c_str(), u"small", 410, nullptr) != 1) return -1;
    lib.createCG(u"records", u"", static_cast<int32_t>(kRecordBytes));
    for (const CNDescription& channel : ChannelDescriptions()) lib.createCN(&channel);
    lib.save();
    RecordGenerator generator(kSeed);
    std::vector<uint8_t> call(perCall * kRecordBytes);
    for (uint64_t done = 0; done < records; done += perCall) {
        const uint64_t n = std::min(perCall, records - done);
        generator.Fill(call.data(), n);
        if (lib.write(call.data(), static_cast<uint32_t>(n * kRecordBytes), blockSize) != 0) return -1;
    }
    if (lib.close() != 1) return -1;
    return static_cast<long long>(std::filesystem::file_size(path));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: trovex_small_files LIBRARY [THREADS,...] [--most N] [--block-size B] [--dir D]\n");
        return 2;
    }
    Library lib{};
    if (!Load(argv[1], lib)) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
        return 1;
    }
    std::string threads = "0,2,8";
    uint64_t most = 10'000'000;
    uint32_t blockSize = 65536;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--most" && i + 1 < argc) most = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--block-size" && i + 1 < argc)
            blockSize = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
        else threads = arg;
    }
    const std::string path = dir + "/trovex_small_files_" + std::to_string(::getpid()) + ".mf4";
    std::printf("| records | per call | TROVEX_THREADS | file bytes |\n|---:|---:|---:|---:|\n");
    for (uint64_t records = 1000; records <= most; records *= 10) {
        for (const uint64_t perCall : {uint64_t{1}, uint64_t{10}, uint64_t{1000}, uint64_t{100000}}) {
            if (perCall > records) continue;
            size_t from = 0;
            while (from <= threads.size()) {
                const size_t to = std::min(threads.find(',', from), threads.size());
                const std::string setting = threads.substr(from, to - from);
                from = to + 1;
                ::setenv("TROVEX_THREADS", setting.c_str(), 1);
                const long long bytes = FileBytes(lib, path, records, perCall, blockSize);
                std::printf("| %llu | %llu | %s | %lld |\n", static_cast<unsigned long long>(records),
                            static_cast<unsigned long long>(perCall), setting.c_str(), bytes);
                std::fflush(stdout);
            }
        }
    }
    std::filesystem::remove(path);
    return 0;
}
