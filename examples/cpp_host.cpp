// A C++ host through trovex.hpp: a shaker test with a time master, three
// acceleration axes, a raw temperature with a linear conversion and a status
// byte, written as an array of records in several calls.
//
// Usage: cpp_host [FILE] [RECORDS]     (default shaker.mf4, 3000 records)
#include <trovex.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Declares a measurement, saves that declaration, then generates synthetic records in memory and
// writes them as raw structs. The channel offsets in main mirror the memory layout of Record, so
// the struct and the declarations must change together. Group, channels and save share one success
// flag that is checked before any record is generated; a failure there, in a write or at close
// ends the program with exit code 1.
struct Record {
    double time;            // s
    float acceleration[3];  // m/s^2
    int16_t temperature;    // 0.01 degC, offset 20 degC
    uint8_t status;
    uint8_t reserved;
};
// The members add up to 8 + 12 + 2 + 1 + 1 = 24 bytes, so there is no padding. The check covers
// only the size: reordering members can pass it and still break the offsets given below.
static_assert(sizeof(Record) == 24, "the record layout the channels describe");

// Widens each char to one UTF-16 unit without decoding, so the text is right only for ASCII input.
std::u16string Utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "shaker.mf4";
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3000;
    constexpr double kRate = 2000.0;  // Hz

    trovex::Writer file(Utf16(path), u"shaker");
    if (!file) {
        std::fprintf(stderr, "cpp_host: cannot create %s\n", path.c_str());
        return 1;
    }
    file.header(u"<HDcomment><TX>Shaker table, sine sweep</TX></HDcomment>", std::time(nullptr));
    file.history(u"<FHcomment><TX>written by cpp_host</TX><tool_id>cpp_host</tool_id>"
                 u"<tool_vendor>trovex</tool_vendor><tool_version>" TROVEX_VERSION_STRING
                 u"</tool_version></FHcomment>");
    bool ok = file.channel_group(u"Shaker", u"2 kHz acquisition", sizeof(Record));
    file.cycle_count(count);
    // The range ends at the last sample's time: 3000 records give 2999 / 2000 = 1.4995 s. From
    // here on, the first failure short-circuits every later channel call and the save.
    ok = ok && file.channel(trovex::Channel::master_time(u"Time", 0, trovex::Range{0.0, static_cast<double>(count - 1) / kRate}));
    const char16_t* axes[] = {u"AccelX", u"AccelY", u"AccelZ"};
    for (int axis = 0; axis < 3; ++axis) {
        trovex::Channel c{axes[axis], u"m/s^2", u"table acceleration"};
        c.type = trovex::DataType::ieee_float;
        // The axes follow the 8-byte time, at bytes 8, 12 and 16.
        c.byte_offset = 8 + 4 * axis;
        c.byte_count = 4;
        c.range = trovex::Range{-200.0, 200.0};
        ok = ok && file.channel(c);
    }
    trovex::Channel temperature{u"Temperature", u"degC", u"coil temperature"};
    temperature.type = trovex::DataType::signed_int;
    temperature.byte_offset = 20;
    temperature.byte_count = 2;
    temperature.range = trovex::Range{-32768.0, 32767.0};
    // A raw value of 500 becomes 0.01 * 500 + 20 = 25 degC.
    temperature.conversion = {0.01, 20.0, u"centidegrees to degC", u"degC", u"20 degC + raw / 100"};
    ok = ok && file.channel(temperature);
    trovex::Channel status{u"Status", u"", u"bit 0 running, bit 1 overload"};
    status.type = trovex::DataType::unsigned_int;
    status.byte_offset = 22;
    status.byte_count = 1;
    status.range = trovex::Range{0.0, 3.0};
    ok = ok && file.channel(status);
    ok = ok && file.save();
    if (!ok) {
        std::fprintf(stderr, "cpp_host: declaring the measurement failed\n");
        return 1;
    }

    std::vector<Record> records(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f = 20.0 + 40.0 * t;  // sweep
        Record& r = records[i];
        r.time = t;
        for (int axis = 0; axis < 3; ++axis)
            r.acceleration[axis] = static_cast<float>((50.0 + 20.0 * axis) * std::sin(6.283185307 * f * t + axis));
        // Stores the offset from 20 degC in hundredths: at t = 1 s the raw value is 800, which
        // reads back as 28 degC.
        r.temperature = static_cast<int16_t>(std::lround((5.0 + 3.0 * t) * 100.0));
        // Bit 0 is set in every record, bit 1 in the first 10 of each 700, so the values are 1 and
        // 3.
        r.status = static_cast<uint8_t>(1u | (i % 700 < 10 ? 2u : 0u));
        r.reserved = 0;
    }
    // Three calls; the block size (4 KiB) applies from the first one.
    const std::size_t parts[] = {count / 3, count / 3, count - 2 * (count / 3)};
    std::size_t done = 0;
    for (std::size_t part : parts) {
        const trovex::WriteResult result = file.write_records(records.data() + done, part, 4096);
        if (result != trovex::WriteResult::ok) {
            std::fprintf(stderr, "cpp_host: write failed: %s\n", trovex::to_string(result));
            return 1;
        }
        // Counts records, not bytes, because it offsets a Record pointer.
        done += part;
    }
    if (!file.close()) {
        std::fprintf(stderr, "cpp_host: closing failed\n");
        return 1;
    }
    std::printf("cpp_host: %zu records of %zu bytes written to %s\n", count, sizeof(Record), path.c_str());
    return 0;
}
