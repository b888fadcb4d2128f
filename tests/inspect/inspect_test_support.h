// Shared helpers of the trovex-inspect tests: running the tool in-process,
// writing sample files through the library's C interface, and finding and
// patching blocks in the bytes of a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "inspect.h"
#include "tests/support/channel_description.h"
#include "trovex.h"

namespace trovex::inspect::test {

// Runs the tool inside the test process and produces, reads and patches the MDF files it is run
// on. A typical test writes a sample with WriteSample, loads it with ReadAll, finds its blocks
// with Locate, changes bytes with Put, stores the copy with WriteAll and passes its path to
// Inspect. Block positions are plain byte offsets into the loaded vector, so they hold as long as
// nothing is inserted or removed in front of them. Lines, ProblemLines and WarningLines then split
// the captured text for the assertions.
struct Result {
    int code = -1;
    std::string out, err;
};

inline Result Inspect(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Result result;
    result.code = InspectMain(args, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// A newline at the end of the text adds no empty last element, so back() is the last printed line;
// empty text gives an empty vector.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool IsWarning(const std::string& line) { return line.find(": warning: ") != std::string::npos; }

// The problem lines of a --check run: all but the warnings and the closing
// summary line.
inline std::vector<std::string> ProblemLines(const Result& result) {
    std::vector<std::string> lines = Lines(result.out);
    // The summary goes before the warnings are filtered, while it is still sure to be the last
    // element.
    if (!lines.empty()) lines.pop_back();
    std::erase_if(lines, IsWarning);
    return lines;
}

// The warning lines of a run, from standard output (--check) or error.
inline std::vector<std::string> WarningLines(const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    std::erase_if(lines, [](const std::string& line) { return !IsWarning(line); });
    return lines;
}

// A directory that lives as long as the object. Its name joins the test suite, the test name and
// the process id, so tests running in parallel processes do not share files.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "inspect";
        // Names of parameterized tests contain slashes, as in Table/DamagedFiles, which would
        // otherwise turn into nested directories.
        for (char& c : name)
            if (c == '/') c = '_';
        dir = std::filesystem::temp_directory_path() / ("trovex_inspect_" + name + "_" + std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left, so each test starts
        // with an empty directory.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    // Not copyable, because the destructor of a copy would delete the directory while the other
    // object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& file) const { return (dir / file).string(); }

private:
    std::filesystem::path dir;
};

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than a failure.
inline Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies with memcpy because `at` need not be aligned for T. A value that would reach past the end
// of the bytes reads as 0, which link-following code takes for "no block".
template <typename T>
T Get(const Bytes& bytes, uint64_t at) {
    T value{};
    if (at + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

template <typename T>
void Put(Bytes& bytes, uint64_t at, T value) {
    // A fatal assertion returns from this function alone: the bytes stay unchanged, the test is
    // marked as failed, and the caller carries on.
    ASSERT_LE(at + sizeof(T), bytes.size());
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Link `index` of the block at `block`.
inline uint64_t Link(const Bytes& bytes, uint64_t block, uint32_t index) {
    // A block starts with 24 bytes: the id in bytes 0 to 3, the length at 8 and the link count at
    // 16. The 8-byte links follow, so link 2 lies at block + 40.
    return Get<uint64_t>(bytes, block + 24 + 8 * uint64_t{index});
}
inline uint64_t LinkCount(const Bytes& bytes, uint64_t block) { return Get<uint64_t>(bytes, block + 16); }
inline uint64_t Length(const Bytes& bytes, uint64_t block) { return Get<uint64_t>(bytes, block + 8); }
// Where the record of a block starts.
inline uint64_t RecordAt(const Bytes& bytes, uint64_t block) { return block + 24 + 8 * LinkCount(bytes, block); }

// Widens byte by byte, which is correct for ASCII but does not decode UTF-8; paths and names
// passed here must be ASCII.
inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline CNDescription Channel(const std::string& name, int32_t dataType, int32_t byteOffset, int32_t byteCount,
                             bool master = false) {
    support::ChannelDescription d(name);
    d.Value(dataType, byteOffset, byteCount);
    if (master) d.Master(1);
    return d;
}

// The sample measurement: 13-byte records of a time master (f64), a speed
// (u16 with a linear conversion), a temperature (i16) and a flag (u8).
struct Sample {
    int records = 200;
    uint32_t blockSize = 512;
    int recordsPerCall = 0;  // 0: all in one call
    int dataGroups = 1;
};

// Must equal the sum of the fields in SampleRecord (8 + 2 + 2 + 1) and agree with the byte offsets
// in DeclareSampleGroup.
constexpr int32_t kSampleRecordLength = 13;

// Values depend on the index alone, so a test can recompute any record. Record 150 has time 1.5,
// speed 5550 % 4096 = 1454, temperature 0 and flag 0.
inline Bytes SampleRecord(int i) {
    Bytes record(kSampleRecordLength);
    const double time = i * 0.01;
    const auto speed = static_cast<uint16_t>((i * 37) % 4096);
    const auto temperature = static_cast<int16_t>(i % 300 - 150);
    const auto flag = static_cast<uint8_t>(i % 2);
    std::memcpy(record.data(), &time, 8);
    std::memcpy(record.data() + 8, &speed, 2);
    std::memcpy(record.data() + 10, &temperature, 2);
    record[12] = flag;
    return record;
}

inline void DeclareSampleGroup(const std::u16string& name) {
    ASSERT_EQ(CreateCG(name.c_str(), u"sample records", kSampleRecordLength), 1);
    CNDescription time = Channel("Time", 4, 0, 8, true);
    time.unit[0] = u's';
    ASSERT_EQ(CreateCN(&time), 1);
    CNDescription speed = Channel("Speed", 0, 8, 2);
    speed.convFactor = 0.1;
    speed.convOffset = -40;
    speed.flags = 8;
    // The highest raw value SampleRecord can produce, since it takes the speed modulo 4096.
    speed.rangeMax = 4095;
    ASSERT_EQ(CreateCN(&speed), 1);
    CNDescription temperature = Channel("Temperature", 2, 10, 2);
    ASSERT_EQ(CreateCN(&temperature), 1);
    CNDescription flag = Channel("Flag", 0, 12, 1);
    ASSERT_EQ(CreateCN(&flag), 1);
}

// Writes the sample through the library's C interface.
inline void WriteSample(const std::string& path, const Sample& sample = {}) {
    const std::u16string p = U16(path);
    ASSERT_EQ(CreateMDF4(p.c_str(), u"insptest", 410, nullptr), 1);
    CreateHD(u"<HDcomment><TX>sample</TX></HDcomment>", 1600000000, 2);
    CreateFH(u"<FHcomment><TX>written by the tests</TX></FHcomment>");
    for (int g = 0; g < sample.dataGroups; ++g) {
        ASSERT_EQ(CreateDG(), 1);
        DeclareSampleGroup(U16("Engine" + std::to_string(g)));
        Bytes all;
        for (int i = 0; i < sample.records; ++i) {
            // Each group starts 1000 indexes after the one before, so up to 1000 records per group
            // the time ranges do not overlap.
            const Bytes record = SampleRecord(i + 1000 * g);
            all.insert(all.end(), record.begin(), record.end());
        }
        // Bytes per WriteData call, always whole records: 100 records per call give steps of 1300
        // bytes, so 200 records take two calls. With no records the step is 0, but the loop below
        // does not run then.
        const size_t step = sample.recordsPerCall == 0 ? all.size() : size_t(sample.recordsPerCall) * kSampleRecordLength;
        for (size_t at = 0; at < all.size(); at += step) {
            const auto n = static_cast<uint32_t>(std::min(step, all.size() - at));
            ASSERT_EQ(WriteData(all.data() + at, n, sample.blockSize), TROVEX_WRITE_OK);
        }
    }
    ASSERT_EQ(SaveMDF4(), 1);
    ASSERT_NE(CloseMDF4(), 0);
}

// Positions of the blocks of the first data group of a sample file.
struct SampleLayout {
    uint64_t dg = 0, cg = 0, hl = 0, dl = 0;
    std::vector<uint64_t> channels, dz;
};

// Follows the links from the header block, which lies at byte 64 right behind the identification
// block. Expects an undamaged file whose data hang below a header list; the loops have no guard
// against a chain that leads back into itself, so call it before patching.
inline SampleLayout Locate(const Bytes& bytes) {
    SampleLayout layout;
    layout.dg = Link(bytes, 64, 0);
    layout.cg = Link(bytes, layout.dg, 1);
    layout.hl = Link(bytes, layout.dg, 2);
    layout.dl = Link(bytes, layout.hl, 0);
    for (uint64_t cn = Link(bytes, layout.cg, 1); cn != 0; cn = Link(bytes, cn, 0)) layout.channels.push_back(cn);
    for (uint64_t dl = layout.dl; dl != 0; dl = Link(bytes, dl, 0)) {
        // Link 0 of a data list leads to the next list, so the data blocks start at link 1 and
        // number one less than the links.
        const uint64_t count = LinkCount(bytes, dl) - 1;
        for (uint32_t i = 0; i < count; ++i) layout.dz.push_back(Link(bytes, dl, 1 + i));
    }
    return layout;
}

}  // namespace trovex::inspect::test
