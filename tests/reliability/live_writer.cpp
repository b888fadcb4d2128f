// A writer of the live-read test: writes one file, DIR/NAME, of RECORDS
// records through trovex.h only, at most RATE records per second (0: as fast
// as the calls go). Once the file is declared, DIR/current.mf4 (a symbolic
// link, replaced in one rename) leads to it, so that readers open a file
// whole. Before CloseMDF4 it prints "closing" on its standard output, so that
// the driver can start the next writer while this one closes; at the end,
// "records N calls C close-ms T" (T: how long CloseMDF4 took). It stops
// writing early, and closes, when its standard input ends.
//
// Calls: mostly one record, some of many records, some that split a record
// over two calls. The block size is small, so that the records of a file
// pass through many blocks, moves and lists.
//
//   trovex_live_writer DIR NAME BLOCK_SIZE RECORDS RATE SEED
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "live_records.h"

using namespace trovex::reliability;

namespace {

// Whether standard input has ended (or holds anything: the driver only closes it).
bool Stopped() {
    pollfd p{0, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

bool Declare(const std::string& path) {
    const std::u16string file = U16(path);
    if (CreateMDF4(file.c_str(), u"livewr", 410, nullptr) != 1) return false;
    CreateHD(u"<HDcomment><TX>live-read writer</TX></HDcomment>", 1700000000, 2);
    CreateFH(u"<FHcomment><TX>created</TX><tool_id>livewr</tool_id></FHcomment>");
    if (CreateDG() != 1 || CreateCG(u"live", u"live records", static_cast<int32_t>(kLiveRecordBytes)) != 1)
        return false;
    const CNDescription channels[] = {
        Channel("time", "s", 2, 4, 0, 8),
        Channel("index", "", 0, 0, 8, 8),
        Channel("mix", "", 0, 0, 16, 4),
        Channel("step", "", 0, 2, 20, 4),
    };
    for (const CNDescription& channel : channels)
        if (CreateCN(&channel) != 1) return false;
    return SaveMDF4() == 1;
}

// Leads DIR/current.mf4 to `name` in one step.
bool Publish(const std::filesystem::path& dir, const std::string& name) {
    const std::filesystem::path staged = dir / (name + ".link");
    std::error_code error;
    std::filesystem::create_symlink(name, staged, error);
    if (error) return false;
    std::filesystem::rename(staged, dir / "current.mf4", error);
    return !error;
}

// Holds the writer to its rate: sleeps while it is ahead of it.
class Pace {
public:
    explicit Pace(uint64_t recordsPerSecond) : rate(recordsPerSecond) {}
    void Keep(uint64_t records) {
        if (rate == 0) return;
        const auto due = start + std::chrono::microseconds(records * 1000000 / rate);
        if (due > std::chrono::steady_clock::now() + std::chrono::microseconds(200)) std::this_thread::sleep_until(due);
    }

private:
    uint64_t rate;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The records of the next call: one, many, or a few with the first split
// over two calls (`split` bytes first).
struct Call {
    uint64_t records;
    uint32_t split;
};

Call NextCall(std::mt19937_64& random) {
    const uint64_t kind = random() % 100;
    if (kind < 80) return {1, 0};
    if (kind < 92) return {2 + random() % 150, 0};
    return {1 + random() % 3, 1 + static_cast<uint32_t>(random() % (kLiveRecordBytes - 1))};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: trovex_live_writer DIR NAME BLOCK_SIZE RECORDS RATE SEED\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string name = argv[2];
    const std::string path = (dir / name).string();
    const auto blockSize = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const uint64_t records = std::strtoull(argv[4], nullptr, 10);
    Pace pace(std::strtoull(argv[5], nullptr, 10));
    std::mt19937_64 random(std::strtoull(argv[6], nullptr, 10));
    if (!Declare(path) || !Publish(dir, name)) {
        std::fprintf(stderr, "live writer: declaring %s failed\n", path.c_str());
        return 1;
    }
    uint64_t next = 0, calls = 0;
    for (uint64_t turn = 1; next < records && (turn % 64 != 0 || !Stopped()); ++turn) {
        Call call = NextCall(random);
        call.records = std::min(call.records, records - next);
        const std::vector<uint8_t> bytes = LiveRecords(next, call.records);
        const auto length = static_cast<uint32_t>(bytes.size());
        const uint32_t first = call.split == 0 ? length : call.split;
        if (WriteData(bytes.data(), first, blockSize) != TROVEX_WRITE_OK ||
            (first != length && WriteData(bytes.data() + first, length - first, blockSize) != TROVEX_WRITE_OK)) {
            std::fprintf(stderr, "live writer: WriteData failed in %s\n", path.c_str());
            return 1;
        }
        calls += first == length ? 1 : 2;
        next += call.records;
        pace.Keep(next);
    }
    std::printf("closing\n");
    std::fflush(stdout);
    const auto closing = std::chrono::steady_clock::now();
    if (CloseMDF4() != 1) {
        std::fprintf(stderr, "live writer: closing %s failed\n", path.c_str());
        return 1;
    }
    const auto closeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count();
    std::printf("records %llu calls %llu close-ms %lld\n", static_cast<unsigned long long>(next),
                static_cast<unsigned long long>(calls), static_cast<long long>(closeMs));
    return 0;
}
