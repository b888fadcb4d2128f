// Synthetic measurement records for the benchmarks: 32 bytes each, a float64
// time master and seven channels of mixed types that vary slowly with a
// little noise, as a logger on a test bench would record them. The stream is
// fully determined by its seed, so every loop of a run sees the same bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/channel_description.h"
#include "trovex.h"

namespace trovex::bench {

constexpr uint32_t kRecordBytes = 32;
constexpr uint64_t kSeed = 0x7E57'DA7A'2024'0001ull;

// Layout of one record (little-endian, packed):
//   0  float64  time in s, 1 kHz with a few microseconds of jitter
//   8  float32  temperature in degC
//  12  float32  pressure in kPa
//  16  int16    vehicle speed, raw (0.01 km/h per bit)
//  18  uint16   engine speed, raw (0.25 rpm per bit)
//  20  int32    encoder position, counts
//  24  uint32   bridge ADC, raw 24-bit
//  28  float32  current in A
struct RecordLayout {
    int32_t offset;
    int32_t bytes;
    int32_t dataType;  // 0 unsigned, 2 signed, 4 float
    const char* name;
    const char* unit;
};

inline const RecordLayout kChannels[8] = {
    {0, 8, 4, "time", "s"},
    {8, 4, 4, "temperature", "degC"},
    {12, 4, 4, "pressure", "kPa"},
    {16, 2, 2, "vehicle_speed", "km/h"},
    {18, 2, 0, "engine_speed", "rpm"},
    {20, 4, 2, "encoder", "counts"},
    {24, 4, 0, "bridge_adc", "counts"},
    {28, 4, 4, "current", "A"},
};

class RecordGenerator {
public:
    explicit RecordGenerator(uint64_t seed = kSeed) : state(seed | 1) {}

    void Fill(uint8_t* out, uint64_t records) {
        for (uint64_t i = 0; i < records; ++i, out += kRecordBytes) One(out);
    }

private:
    // xorshift64*: fast and good enough for measurement noise.
    uint64_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in [-1, 1).
    double Noise() { return static_cast<double>(Next() >> 11) * (2.0 / 9007199254740992.0) - 1.0; }

    // A slow oscillator, advanced by rotation so no sine is computed per record.
    struct Wave {
        double c, s, cd, sd;
        Wave(double periodRecords, double phase)
            : c(std::cos(phase)), s(std::sin(phase)), cd(std::cos(6.283185307179586 / periodRecords)),
              sd(std::sin(6.283185307179586 / periodRecords)) {}
        double Step() {
            const double nc = c * cd - s * sd;
            s = s * cd + c * sd;
            c = nc;
            return s;
        }
    };

    void One(uint8_t* out) {
        const double time = static_cast<double>(index) * 1e-3 + 2e-6 * Noise();
        const auto temperature = static_cast<float>(21.5 + 4.0 * slow.Step() + 0.01 * Noise());
        const auto pressure = static_cast<float>(101.3 + 0.8 * medium.Step() + 0.005 * Noise());
        const double drive = fast.Step();
        const auto speed = static_cast<int16_t>(std::lround(8000.0 * drive + 3.0 * Noise()));
        const auto rpm = static_cast<uint16_t>(std::lround(3200.0 + 2400.0 * drive + 4.0 * Noise()));
        encoder += static_cast<int32_t>(speed / 64);
        const auto adc = static_cast<uint32_t>(std::lround(8388608.0 + 90000.0 * medium.s + 40.0 * Noise()));
        const auto current = static_cast<float>(4.0 + 1.5 * drive + 0.02 * Noise());
        std::memcpy(out + 0, &time, 8);
        std::memcpy(out + 8, &temperature, 4);
        std::memcpy(out + 12, &pressure, 4);
        std::memcpy(out + 16, &speed, 2);
        std::memcpy(out + 18, &rpm, 2);
        std::memcpy(out + 20, &encoder, 4);
        std::memcpy(out + 24, &adc, 4);
        std::memcpy(out + 28, &current, 4);
        ++index;
    }

    uint64_t state;
    uint64_t index = 0;
    int32_t encoder = 0;
    Wave slow{600000.0, 0.3};   // 10 minutes
    Wave medium{90000.0, 1.1};  // 90 s
    Wave fast{20000.0, 0.0};    // 20 s
};

// Channel descriptions for CreateCN, master first.
inline std::vector<CNDescription> ChannelDescriptions() {
    std::vector<CNDescription> out;
    for (size_t i = 0; i < 8; ++i) {
        const RecordLayout& c = kChannels[i];
        support::ChannelDescription d(c.name);
        d.Value(c.dataType, c.offset, c.bytes).Unit(c.unit);
        if (i == 0) d.Master(1);
        out.push_back(d);
    }
    return out;
}

}  // namespace trovex::bench
