// What the reliability hosts share: UTF-16 texts, channel descriptions, the
// measurement they declare and the records they write. A record carries its
// own index, so a reader can tell a lost, doubled or shifted record.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/support/channel_description.h"
#include "trovex.h"

namespace trovex::reliability {

inline std::u16string U16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline CNDescription Channel(std::string_view name, std::string_view unit, int32_t channelType,
                             int32_t dataType, int32_t byteOffset, int32_t byteCount) {
    support::ChannelDescription d(name);
    d.Value(dataType, byteOffset, byteCount).Unit(unit).Range(-1000.0, 1000.0);
    if (channelType == 2) d.Master(4);
    return d;
}

// 24 bytes: index (uint64, master), time (float64), value (float32), step (int32).
// 24 does not divide the block sizes used, so records straddle data blocks.
constexpr uint32_t kRecordBytes = 24;

inline void FillRecord(uint8_t* into, uint64_t index) {
    const double time = static_cast<double>(index) * 0.001;
    const float value = static_cast<float>(std::sin(time));
    const int32_t step = static_cast<int32_t>(index % 1000) - 500;
    std::memcpy(into, &index, 8);
    std::memcpy(into + 8, &time, 8);
    std::memcpy(into + 16, &value, 4);
    std::memcpy(into + 20, &step, 4);
}

inline bool IsRecord(const uint8_t* at, uint64_t index) {
    uint8_t expected[kRecordBytes];
    FillRecord(expected, index);
    return std::memcmp(at, expected, kRecordBytes) == 0;
}

// One step of a declaration: which call, and whether it reported success.
struct StepResult {
    const char* call;
    bool succeeded;
};

// Declares the measurement of the reliability hosts: file, header, history,
// one channel group of kRecordBytes with four channels, SaveMDF4. Calls `step`
// with every result that reports one, and goes on after a failure. Returns
// true when every call succeeded.
template <typename Step>
bool DeclareMeasurement(const std::string& path, Step&& step) {
    const std::u16string file = U16(path);
    bool all = true;
    auto note = [&](const char* call, bool succeeded) {
        all = all && succeeded;
        step(StepResult{call, succeeded});
    };
    note("CreateMDF4", CreateMDF4(file.c_str(), u"relia", 410, nullptr) == 1);
    CreateHD(u"<HDcomment><TX>reliability host</TX></HDcomment>", 1700000000, 2);
    CreateFH(u"<FHcomment><TX>created</TX><tool_id>relia</tool_id></FHcomment>");
    note("CreateDG", CreateDG() == 1);
    note("CreateCG", CreateCG(u"records", u"reliability records", static_cast<int32_t>(kRecordBytes)) == 1);
    const CNDescription channels[] = {
        Channel("index", "", 2, 0, 0, 8),
        Channel("time", "s", 0, 4, 8, 8),
        Channel("value", "V", 0, 4, 16, 4),
        Channel("step", "", 0, 2, 20, 4),
    };
    for (const CNDescription& channel : channels) note("CreateCN", CreateCN(&channel) == 1);
    note("SaveMDF4", SaveMDF4() == 1);
    return all;
}

}  // namespace trovex::reliability
