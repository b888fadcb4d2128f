// The compactness table: the same records written in calls of 1000 and in
// calls of one record, for records of 8, 32 and 256 bytes: file sizes, and the
// time trovex-inspect takes to read every record back as CSV. Records of 8
// bytes are the time channel of the synthetic records, records of 256 bytes
// eight synthetic records in a row (the channels of the first eight columns).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#ifdef TROVEX_BENCH_HAVE_INSPECT
#include "inspect.h"
#endif

namespace trovex::bench {

struct CompactRow {
    uint32_t recordBytes = 0;
    uint64_t records = 0;
    uint64_t batchedBytes = 0, singleBytes = 0;
    std::vector<double> batchedRead, singleRead;  // seconds per read, one per repetition
};

// `records` records of `recordBytes` bytes, cut from the synthetic stream.
inline std::vector<uint8_t> CompactRecords(uint32_t recordBytes, uint64_t records) {
    RecordGenerator generator;
    std::vector<uint8_t> out(recordBytes * records);
    std::vector<uint8_t> one(kRecordBytes);
    for (uint64_t at = 0; at < out.size();) {
        generator.Fill(one.data(), 1);
        const size_t take = std::min<size_t>(recordBytes < kRecordBytes ? recordBytes : kRecordBytes, out.size() - at);
        std::memcpy(out.data() + at, one.data(), take);
        at += take;
    }
    return out;
}

// Writes the records in calls of `perCall`; returns the file's size.
inline uint64_t WriteCompactFile(const std::string& path, uint32_t recordBytes, const std::vector<uint8_t>& bytes,
                                 uint32_t perCall) {
    const std::u16string path16(path.begin(), path.end());
    if (CreateMDF4(path16.c_str(), u"bench", 410, nullptr) != 1) throw std::runtime_error("CreateMDF4 " + path);
    if (CreateCG(u"records", nullptr, static_cast<int32_t>(recordBytes)) != 1) throw std::runtime_error("CreateCG");
    for (const CNDescription& d : ChannelDescriptions())
        if (d.byteOffset + d.byteCount <= static_cast<int32_t>(recordBytes) && CreateCN(&d) != 1)
            throw std::runtime_error("CreateCN");
    if (SaveMDF4() != 1) throw std::runtime_error("SaveMDF4");
    const size_t callBytes = size_t{perCall} * recordBytes;
    for (size_t at = 0; at < bytes.size(); at += callBytes) {
        const auto n = static_cast<uint32_t>(std::min(callBytes, bytes.size() - at));
        if (WriteData(bytes.data() + at, n, 0) != TROVEX_WRITE_OK) throw std::runtime_error("WriteData");
    }
    if (CloseMDF4() != 1) throw std::runtime_error("CloseMDF4");
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Seconds trovex-inspect takes to write every record of the file as CSV; 0
// in a build without the tools.
inline double ReadAllAsCsv(const std::string& path) {
#ifndef TROVEX_BENCH_HAVE_INSPECT
    (void)path;
    return 0;
#else
    std::ostringstream out, err;
    const auto start = std::chrono::steady_clock::now();
    if (inspect::InspectMain({"--csv", "0", path, "-o", "/dev/null"}, out, err) != 0)
        throw std::runtime_error("trovex-inspect --csv " + path + ": " + err.str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#endif
}

inline CompactRow MeasureCompactness(const std::string& dir, uint32_t recordBytes, uint64_t records, int repeat) {
    CompactRow row;
    row.recordBytes = recordBytes;
    row.records = records;
    const std::vector<uint8_t> bytes = CompactRecords(recordBytes, records);
    const std::string batched = dir + "/trovex_bench_batched.mf4";
    const std::string single = dir + "/trovex_bench_single.mf4";
    row.batchedBytes = WriteCompactFile(batched, recordBytes, bytes, 1000);
    row.singleBytes = WriteCompactFile(single, recordBytes, bytes, 1);
    for (int r = 0; r < repeat; ++r) {
        row.batchedRead.push_back(ReadAllAsCsv(batched));
        row.singleRead.push_back(ReadAllAsCsv(single));
    }
    ::unlink(batched.c_str());
    ::unlink(single.c_str());
    return row;
}

}  // namespace trovex::bench
