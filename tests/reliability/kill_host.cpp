// The host the kill test kills: declares the measurement, calls SaveMDF4,
// then writes records in calls of random size until it is killed. Before
// every WriteData it reports the whole records stored once the call is done,
// with the top bit set; after every WriteData that returned 0 the number of
// whole records acknowledged so far (8 bytes each, native order). The first
// report, 0, says the declaration is done.
//
// The calls, by MODE: "mixed" calls of random record counts, "single" one
// record per call, "split" calls of random byte counts, so that records are
// split over calls.
//
//   trovex_kill_host FILE ACK_FD SEED BLOCK_SIZE MODE
//
// On Windows ACK_FD is a C runtime descriptor, normally 1 (standard output,
// switched to binary), since a host under wine sees no other descriptor.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"

using namespace trovex::reliability;

namespace {

// Past this many records the host closes the file and waits to be killed, so
// that a late kill does not meet an ever larger file.
constexpr uint64_t kMaxRecords = 2'000'000;

bool Report(int fd, uint64_t acknowledged) {
#ifdef _WIN32
    return ::_write(fd, &acknowledged, sizeof acknowledged) == static_cast<int>(sizeof acknowledged);
#else
    return ::write(fd, &acknowledged, sizeof acknowledged) == static_cast<ssize_t>(sizeof acknowledged);
#endif
}

// Mostly small calls, some of many records, a few that span many data blocks.
uint32_t NextCallRecords(std::mt19937_64& random) {
    const uint64_t kind = random() % 100;
    if (kind < 70) return 1 + static_cast<uint32_t>(random() % 40);
    if (kind < 95) return 40 + static_cast<uint32_t>(random() % 2000);
    return 2000 + static_cast<uint32_t>(random() % 20000);
}

// Bytes of the next call.
uint32_t NextCallBytes(std::mt19937_64& random, const std::string& mode) {
    if (mode == "single") return kRecordBytes;
    if (mode == "split") return 1 + static_cast<uint32_t>(random() % (3 * kRecordBytes));
    return NextCallRecords(random) * kRecordBytes;
}

constexpr uint64_t kPlanned = uint64_t{1} << 63;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s FILE ACK_FD SEED BLOCK_SIZE MODE\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int fd = std::atoi(argv[2]);
    std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
    const auto blockSize = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
#ifdef _WIN32
    ::_setmode(fd, _O_BINARY);
#endif
    const std::string mode = argv[5];

    if (!DeclareMeasurement(path, [](const StepResult&) {})) return 3;
    if (!Report(fd, 0)) return 4;

    // The records in the order they are written, cut into calls anywhere.
    std::vector<uint8_t> records;
    uint64_t written = 0;  // bytes
    while (written < kMaxRecords * kRecordBytes) {
        const uint32_t count = NextCallBytes(random, mode);
        const uint64_t firstRecord = written / kRecordBytes;
        const uint64_t lastRecord = (written + count + kRecordBytes - 1) / kRecordBytes;
        records.resize(static_cast<size_t>((lastRecord - firstRecord) * kRecordBytes));
        for (uint64_t r = firstRecord; r < lastRecord; ++r)
            FillRecord(records.data() + (r - firstRecord) * kRecordBytes, r);
        const uint8_t* from = records.data() + written % kRecordBytes;
        if (!Report(fd, kPlanned | ((written + count) / kRecordBytes))) return 4;
        const int32_t result = WriteData(from, count, blockSize);
        if (result != TROVEX_WRITE_OK) {
            std::fprintf(stderr, "WriteData returned %d\n", result);
            return 5;
        }
        written += count;
        if (!Report(fd, written / kRecordBytes)) return 4;
    }
    CloseMDF4();
#ifdef _WIN32
    for (;;) ::Sleep(INFINITE);
#else
    for (;;) ::pause();
#endif
}
