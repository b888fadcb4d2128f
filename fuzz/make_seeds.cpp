// Writes the seed files of the fuzz targets with the library itself: small
// measurement files of the layouts it makes (header only, history, groups
// and channels, data in one or many blocks and lists, several data groups,
// records of 0 and 1 byte), so that the fuzzer starts from sound files; and
// into OUTDIR/calls a call sequence for trovex_fuzz_api_calls that declares
// a group and writes records, in that target's input format.
//
//   trovex_fuzz_seeds OUTDIR
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/channel_description.h"
#include "trovex.h"

namespace {

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

CNDescription Channel(const char* name, int32_t type, int32_t dataType, int32_t offset, int32_t bytes) {
    trovex::support::ChannelDescription d(name);
    d.Value(dataType, offset, bytes).Range(-100, 100).Linear(0.5, 1).Unit("s").Comment("c").ConversionTexts("k", "", "");
    if (type == 2) d.Master(1);
    return d;
}

// One channel group of `recordBytes` with a time master and, when there is
// room, a float32 and an int16 channel, and `records` records in calls of
// `perCall` with block size `blockSize`.
void Group(uint32_t recordBytes, uint32_t records, uint32_t perCall, uint32_t blockSize) {
    CreateCG(u"group", u"comment", static_cast<int32_t>(recordBytes));
    if (recordBytes >= 8) {
        const CNDescription time = Channel("time", 2, 4, 0, 8);
        CreateCN(&time);
    }
    if (recordBytes >= 14) {
        const CNDescription value = Channel("value", 0, 4, 8, 4);
        const CNDescription step = Channel("step", 0, 2, 12, 2);
        CreateCN(&value);
        CreateCN(&step);
    }
    std::vector<uint8_t> bytes(size_t{records} * recordBytes);
    for (uint32_t r = 0; r < records; ++r) {
        uint8_t* at = bytes.data() + size_t{r} * recordBytes;
        if (recordBytes >= 8) {
            const double t = r * 0.01;
            std::memcpy(at, &t, 8);
        }
        if (recordBytes >= 14) {
            const float v = static_cast<float>(std::sin(r * 0.1));
            const int16_t s = static_cast<int16_t>(r);
            std::memcpy(at + 8, &v, 4);
            std::memcpy(at + 12, &s, 2);
        }
        if (recordBytes > 0 && recordBytes < 8) at[0] = static_cast<uint8_t>(r);
    }
    for (uint32_t done = 0; done < records; done += perCall) {
        const uint32_t n = records - done < perCall ? records - done : perCall;
        WriteData(bytes.data() + size_t{done} * recordBytes, n * recordBytes, blockSize);
    }
}

bool Seed(const std::string& dir, const char* name, void (*body)()) {
    const std::u16string path = U16(dir + "/" + name + ".mf4");
    if (CreateMDF4(path.c_str(), u"seeds", 410, nullptr) != 1) return false;
    body();
    SaveMDF4();
    return CloseMDF4() == 1;
}

// A call sequence in trovex_fuzz_api_calls's input format: a function byte,
// then its arguments.
class Calls {
public:
    Calls& Op(uint8_t op) { return Raw(&op, 1); }
    Calls& Text(const std::string& text) {
        const auto length = static_cast<uint8_t>(text.size());
        Raw(&length, 1);
        for (char c : text) {
            const auto unit = static_cast<uint16_t>(c);
            Raw(&unit, 2);
        }
        return *this;
    }
    template <typename T>
    Calls& Number(T value) { return Raw(&value, sizeof value); }
    Calls& Raw(const void* from, size_t n) {
        const auto* p = static_cast<const uint8_t*>(from);
        bytes.insert(bytes.end(), p, p + n);
        return *this;
    }
    bool Save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }

private:
    std::vector<uint8_t> bytes;
};

bool CallSeeds(const std::string& dir) {
    std::filesystem::create_directories(dir);
    Calls calls;
    calls.Op(1).Text("<HDcomment/>").Number<int64_t>(1700000000).Number<uint32_t>(2);
    calls.Op(2).Text("<FHcomment/>");
    calls.Op(4).Text("group").Text("comment").Number<int32_t>(16);
    for (const CNDescription& d : {Channel("time", 2, 4, 0, 8), Channel("value", 0, 4, 8, 4)})
        calls.Op(6).Number<uint16_t>(sizeof d).Raw(&d, sizeof d);
    calls.Op(0);
    std::vector<uint8_t> records(160);
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i);
    calls.Op(7).Number<uint16_t>(160).Raw(records.data(), 160).Number<uint8_t>(5);
    calls.Op(3).Op(4).Text("second").Text("").Number<int32_t>(3);
    calls.Op(7).Number<uint16_t>(30).Raw(records.data(), 30).Number<uint8_t>(3);
    calls.Op(11);
    calls.Op(10).Text("again").Number<int32_t>(400).Text("de-DE");
    calls.Op(4).Text("after").Text("close").Number<int32_t>(8);
    calls.Op(8).Number<uint16_t>(64).Raw(records.data(), 64).Number<uint8_t>(1);
    return calls.Save(dir + "/declare_and_write.calls");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    bool ok = true;
    ok = Seed(dir, "header", [] {}) && ok;
    ok = Seed(dir, "history", [] {
        CreateHD(u"<HDcomment><TX>seed</TX></HDcomment>", 1700000000, 2);
        CreateFH(u"<FHcomment><TX>one</TX></FHcomment>");
        CreateFH(u"<FHcomment><TX>two</TX></FHcomment>");
    }) && ok;
    ok = Seed(dir, "channels", [] { Group(16, 0, 1, 0); }) && ok;
    ok = Seed(dir, "one_block", [] { Group(16, 20, 20, 0); }) && ok;
    ok = Seed(dir, "many_blocks", [] { Group(16, 300, 7, 64); }) && ok;
    ok = Seed(dir, "chained_lists", [] { Group(14, 300, 1, 0); }) && ok;
    ok = Seed(dir, "data_groups", [] {
        Group(16, 10, 3, 0);
        CreateDG();
        Group(24, 10, 10, 100);
    }) && ok;
    ok = Seed(dir, "tiny_records", [] {
        Group(1, 50, 50, 0);
        CreateDG();
        Group(0, 0, 1, 0);
    }) && ok;
    ok = CallSeeds(dir + "/calls") && ok;
    return ok ? 0 : 1;
}
