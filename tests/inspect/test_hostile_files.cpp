// Files made to make a reader loop, inflate without end or read the same
// bytes again and again: every mode ends, with the problem named, and reads
// each block once.
#include "mdf_builder.h"
#include "util.h"

namespace trovex::inspect::test {
namespace {

const std::vector<std::vector<std::string>> kModes = {
    {"--check"}, {}, {"--csv", "0", "-o", "-"}, {"--plot", "v", "-o", "-"}};

std::string Name(const std::vector<std::string>& mode) { return mode.empty() ? "print" : mode[0]; }

std::vector<std::string> With(const std::vector<std::string>& mode, const std::string& path) {
    std::vector<std::string> args = mode;
    args.push_back(path);
    return args;
}

bool Mentions(const Result& result, const std::string& part) {
    return result.out.find(part) != std::string::npos || result.err.find(part) != std::string::npos;
}

// One data group of 8-byte records (a u64 value v, no master) behind a data
// link set by the caller; returns the data group.
uint64_t AddValueGroup(MdfBuilder& b, uint64_t cycles, uint64_t previous = 0) {
    const uint64_t dg = AddDataGroup(b, 0, previous);
    AddChannelGroup(b, dg, "values", 0, cycles, 8, {ChannelDef::Value("v", 0, 0, 64)});
    return dg;
}

// A DZ block of `bytes` zero bytes, deflated a piece at a time.
uint64_t AddZeroDZ(MdfBuilder& b, uint64_t bytes) {
    const Bytes zeros(1 << 20, 0);
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 1), Z_OK);
    Bytes packed(1 << 16);
    size_t used = 0;
    for (uint64_t left = bytes; left != 0 || zs.avail_in != 0;) {
        if (zs.avail_in == 0) {
            zs.next_in = const_cast<Bytef*>(zeros.data());
            zs.avail_in = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
            left -= zs.avail_in;
        }
        if (packed.size() - used < (1 << 15)) packed.resize(packed.size() * 2);
        zs.next_out = packed.data() + used;
        zs.avail_out = static_cast<uInt>(packed.size() - used);
        deflate(&zs, Z_NO_FLUSH);
        used = packed.size() - zs.avail_out;
    }
    for (int result = Z_OK; result != Z_STREAM_END;) {
        packed.resize(used + (1 << 16));
        zs.next_out = packed.data() + used;
        zs.avail_out = 1 << 16;
        result = deflate(&zs, Z_FINISH);
        used = packed.size() - zs.avail_out;
    }
    deflateEnd(&zs);
    packed.resize(used);
    return b.Add("DZ", 0, Fields().Add('D').Add('T').Add(uint8_t{0}).Add(uint8_t{0}).Add(uint32_t{0}).Add(bytes)
                              .Add(uint64_t{packed.size()}).Raw(packed));
}

// A data list of offset form linking `blocks` in order.
uint64_t AddList(MdfBuilder& b, const std::vector<uint64_t>& blocks, uint64_t blockBytes) {
    Fields record;
    record.Add(uint8_t{0}).Zeros(3).Add(static_cast<uint32_t>(blocks.size()));
    for (size_t i = 0; i < blocks.size(); ++i) record.Add(uint64_t{i * blockBytes});
    const uint64_t dl = b.Add("DL", 1 + blocks.size(), record);
    for (size_t i = 0; i < blocks.size(); ++i) b.SetLink(dl, static_cast<uint32_t>(1 + i), blocks[i]);
    return dl;
}

TEST(HostileFiles, HierarchyLinkingBackIntoItsChainEndsEveryMode) {
    MdfBuilder b;
    const uint64_t dg = AddValueGroup(b, 1);
    b.SetLink(dg, 2, b.Add("DT", 0, Bytes(8, 1)));
    const uint64_t first = b.Add("CH", 4, Fields().Add(uint32_t{0}).Add(uint8_t{0}).Zeros(3));
    const uint64_t second = b.Add("CH", 4, Fields().Add(uint32_t{0}).Add(uint8_t{0}).Zeros(3));
    b.SetLink(b.Header(), 2, first);
    b.SetLink(first, 0, second);
    b.SetLink(first, 1, second);  // the child chain starts at the next block of its own chain
    b.SetLink(second, 1, first);  // and the next block's child chain at the first
    TempDir dir;
    const std::string path = dir.Path("ch.mf4");
    b.Save(path);
    // --csv and --plot succeed: the records are there; the problem is told.
    for (const auto& mode : kModes) {
        const Result result = Inspect(With(mode, path));
        EXPECT_EQ(result.code, mode.size() < 2 ? 1 : 0) << result.out << result.err;
        EXPECT_TRUE(Mentions(result, "ch_ch_first links back to CH block at")) << result.out << result.err;
    }
}

TEST(HostileFiles, ABlockLinkedManyTimesIsDecodedOnce) {
    constexpr uint64_t kBlockBytes = 1 << 20;
    MdfBuilder b;
    const uint64_t dg = AddValueGroup(b, 1000 * kBlockBytes / 8);
    const uint64_t dz = AddZeroDZ(b, kBlockBytes);
    b.SetLink(dg, 2, AddList(b, std::vector<uint64_t>(1000, dz), kBlockBytes));
    // A second data group reading the same block through a list of its own.
    const uint64_t other = AddValueGroup(b, kBlockBytes / 8, dg);
    b.SetLink(other, 2, AddList(b, {dz}, kBlockBytes));
    TempDir dir;
    const std::string path = dir.Path("shared.mf4");
    b.Save(path);
    const Result checked = Inspect({"--check", path});
    EXPECT_EQ(checked.code, 1);
    EXPECT_TRUE(Mentions(checked, "DZ block at " + Hex(dz) + " is linked as data more than once")) << checked.out;
    EXPECT_TRUE(Mentions(checked, "is linked as data of DG 0 and of DG 1")) << checked.out;
    const Result csv = Inspect({"--csv", "0", path});
    EXPECT_EQ(csv.code, 1);
    EXPECT_EQ(Lines(csv.out).size(), 1 + kBlockBytes / 8) << "the block's records once, behind the title line";
    // Printing walks the lists without reading the blocks; the others stop
    // at the second link to the block.
    for (const auto& mode : kModes) EXPECT_EQ(Inspect(With(mode, path)).code, mode.empty() ? 0 : 1) << Name(mode);
}

TEST(HostileFiles, InflatingBeyondWhatTheRecordsNeedIsRefused) {
    // 200 MiB of records in a file of a few hundred KiB, where the cycle
    // count asks for ten records.
    constexpr uint64_t kInflated = uint64_t{200} << 20;
    MdfBuilder b;
    const uint64_t dg = AddValueGroup(b, 10);
    const uint64_t dz = AddZeroDZ(b, kInflated);
    b.SetLink(dg, 2, dz);
    TempDir dir;
    const std::string path = dir.Path("bomb.mf4");
    b.Save(path);
    ASSERT_LT(b.Data().size(), size_t{1} << 20);
    for (const auto& mode : kModes) {
        const Result result = Inspect(With(mode, path));
        EXPECT_EQ(result.code, mode.empty() ? 0 : 1) << Name(mode);
        if (mode.empty()) continue;  // printing does not inflate
        EXPECT_TRUE(Mentions(result, "DZ block at " + Hex(dz) + ": inflating its 209715200 bytes would pass what "
                                     "the records of the file can need"))
            << Name(mode) << "\n" << result.out << result.err;
    }
}

TEST(HostileFiles, BitOffsetsOf64AndMoreReadTheBytesBehind) {
    // 16-byte records: bytes 0 to 15 hold 10, 11, ... 25.
    Bytes records;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 16; ++i) records.push_back(static_cast<uint8_t>(10 * r + 10 + i));
    MdfBuilder b;
    const uint64_t dg = AddDataGroup(b, 0);
    AddChannelGroup(b, dg, "bits", 0, 3, 16,
                    {ChannelDef::Value("v", 0, 0, 8).AtBit(64), ChannelDef::Value("w", 0, 2, 4).AtBit(100),
                     ChannelDef::Value("x", 0, 0, 8).AtBit(255)});
    b.SetLink(dg, 2, b.Add("DT", 0, records));
    TempDir dir;
    const std::string path = dir.Path("bits.mf4");
    b.Save(path);
    const Result checked = Inspect({"--check", path});
    EXPECT_TRUE(Mentions(checked, "bit offset 64 is more than 7")) << checked.out;
    EXPECT_TRUE(Mentions(checked, "CN 2 at")) << "255 bits on lie outside the record\n" << checked.out;
    // v: byte 8; w: bits 4 to 7 of byte 2 + 12 = 14; x: beyond the record.
    const Result csv = Inspect({"--csv", "0", path});
    EXPECT_EQ(csv.out, "v,w,x\n18,1,\n28,2,\n38,2,\n") << csv.err;
    EXPECT_EQ(Inspect({"--plot", "w", path, "-o", "-"}).code, 0);
}

}  // namespace
}  // namespace trovex::inspect::test
