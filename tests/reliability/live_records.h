// The records of the live-read test. Every value is a function of the
// record's index, so a reader can check each value it reads, and a record
// shifted by any number of places differs in every channel:
//
//   0  time  float64, master: index * 0.001 s
//   8  index uint64
//   16 mix   uint32: the index times 2654435761, modulo 2^32
//   20 step  int32: index % 1000 - 500
//
// tests/reliability/live_read.py builds the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace trovex::reliability {

constexpr uint32_t kLiveRecordBytes = 24;

inline void FillLiveRecord(uint8_t* into, uint64_t index) {
    const double time = static_cast<double>(index) * 0.001;
    const auto mix = static_cast<uint32_t>(index * 2654435761u);
    const int32_t step = static_cast<int32_t>(index % 1000) - 500;
    std::memcpy(into, &time, 8);
    std::memcpy(into + 8, &index, 8);
    std::memcpy(into + 16, &mix, 4);
    std::memcpy(into + 20, &step, 4);
}

// The records first .. first + count - 1, back to back.
inline std::vector<uint8_t> LiveRecords(uint64_t first, uint64_t count) {
    std::vector<uint8_t> bytes(count * kLiveRecordBytes);
    for (uint64_t i = 0; i < count; ++i) FillLiveRecord(bytes.data() + i * kLiveRecordBytes, first + i);
    return bytes;
}

}  // namespace trovex::reliability
