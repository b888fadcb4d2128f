// Files as other writers lay them out: every data layout the format allows
// for a data group, records with ids, bit fields, big-endian values, texts
// and virtual channels. --check passes and --csv gives the values.
#include <functional>

#include "mdf_builder.h"

namespace trovex::inspect::test {
namespace {

// Builds small MDF files in memory, saves them to a temporary directory and runs Inspect on them,
// comparing exit codes, problems, CSV and printout with fixed text. The parameterised layout test
// stores the same 25 records in different arrangements of blocks, so one expected CSV serves every
// layout. The other tests each build a file of their own, and some patch the builder's bytes and
// save again to the same path to see what the change brings.
constexpr int kRecords = 25;
// Four bytes of t and two of v. With 25 records that makes the 150 bytes which the slices, list
// offsets and printouts below count on; a change here or to kRecords means working all of them out
// again.
constexpr uint32_t kRecordLength = 6;

// Records of a raw master t (u32, physical 0.25 * t) and a value v (i16,
// physical 0.5 * v - 1).
Bytes Records() {
    Bytes all;
    for (int i = 0; i < kRecords; ++i) {
        const auto t = static_cast<uint32_t>(i * 10);
        // Runs from -20 to 52, so the sign has to survive the reading.
        const auto v = static_cast<int16_t>(i * 3 - 20);
        Fields record;
        record.Add(t).Add(v);
        all.insert(all.end(), record.Get().begin(), record.Get().end());
    }
    return all;
}

// Works the values out from the record index by the conversions BuildFile declares, not from the
// stored bytes. Record 1 holds t = 10 and v = -17 and gives the row "2.5,-9.5". Only t has a unit,
// so only t has brackets in the title line.
std::string ExpectedCsv() {
    std::string csv = "t [s],v\n";
    for (int i = 0; i < kRecords; ++i) {
        char row[64];
        std::snprintf(row, sizeof row, "%g,%g\n", 0.25 * (i * 10), 0.5 * (i * 3 - 20) - 1);
        csv += row;
    }
    return csv;
}

// Leaves the data link of the group unset; the caller points link 2 at the blocks of its layout.
uint64_t BuildFile(MdfBuilder& b) {
    const uint64_t dg = AddDataGroup(b, 0);
    AddChannelGroup(b, dg, "measurement", 0, kRecords, kRecordLength,
                    {ChannelDef::Value("t", 0, 0, 32).Master().Linear(0.25).Unit("s"),
                     ChannelDef::Value("v", 2, 4, 16).Linear(0.5, -1)});
    return dg;
}

// One way to store the bytes of Records(). Whatever the blocks look like, build has to store all
// the bytes in order, as the test expects the same CSV of every case.
struct DataLayoutCase {
    const char* name;
    // Writes the data blocks and returns what dg_data points to.
    std::function<uint64_t(MdfBuilder&, const Bytes&)> build;
    const char* printed;  // a line of the printout describing the layout
};

// GoogleTest finds this by its name and argument type and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const DataLayoutCase& c, std::ostream* os) { *os << c.name; }

const DataLayoutCase kLayouts[] = {
    {"DTBehindTheDataGroup", [](MdfBuilder& b, const Bytes& r) { return AddDT(b, r); },
     "0 data lists, 1 block (0 DZ, 1 DT)"},
    {"DeflatedDZBehindTheDataGroup", [](MdfBuilder& b, const Bytes& r) { return AddDZ(b, r, 0, 0); },
     "0 data lists, 1 block (1 DZ, 0 DT)"},
    {"TransposedDZBehindTheDataGroup", [](MdfBuilder& b, const Bytes& r) { return AddDZ(b, r, 1, kRecordLength); },
     "1 block (1 DZ, 0 DT)"},
    {"EqualLengthListOfDTBlocks",
     [](MdfBuilder& b, const Bytes& r) {
         // 16-byte blocks: records straddle them.
         std::vector<uint64_t> blocks;
         // Ten blocks, the last with the 6 bytes that are left after 144. Record 2 takes bytes 12
         // to 17 and so lies across the first two blocks.
         for (size_t at = 0; at < r.size(); at += 16) blocks.push_back(AddDT(b, Slice(r, at, 16)));
         return AddDL(b, blocks, 16);
     },
     "1 data list (1 equal length), 10 blocks (0 DZ, 10 DT)"},
    {"HeaderListOverTransposedDZBlocks",
     [](MdfBuilder& b, const Bytes& r) {
         std::vector<uint64_t> blocks;
         // 60 bytes are ten whole records, so each block transposes complete rows of 6 bytes. The
         // blocks inflate to 60, 60 and 30 bytes.
         for (size_t at = 0; at < r.size(); at += 60) blocks.push_back(AddDZ(b, Slice(r, at, 60), 1, kRecordLength));
         const uint64_t dl = AddDL(b, blocks, 60);
         // The two fields have to agree with what hangs below: 1 for a list of equal lengths and 1
         // for transposed deflate. The case with offsets and plain deflate further down has 0 and
         // 0.
         const uint64_t hl = b.Add("HL", 1, Fields().Add(uint16_t{1}).Add(uint8_t{1}).Zeros(5));
         b.SetLink(hl, 0, dl);
         return hl;
     },
     "1 data list (1 equal length), 3 blocks (3 DZ, 0 DT)"},
    {"ChainOfOffsetListsMixingDTAndDZ",
     [](MdfBuilder& b, const Bytes& r) {
         // Byte 40 lies inside record 6 (bytes 36 to 41), so that record starts in the DT block
         // and ends in the DZ block.
         const uint64_t first = AddDL(b, {AddDT(b, Slice(r, 0, 40)), AddDZ(b, Slice(r, 40, 60), 0, 0)}, 0, {0, 40});
         // Offsets count from the start of the data of the whole chain, so the second list starts
         // at 100, not 0. Its block begins 4 bytes into record 16, and its 50 bytes are eight rows
         // of 6 with 2 bytes over: the rows of the transposition are not the records here.
         const uint64_t second = AddDL(b, {AddDZ(b, Slice(r, 100, 50), 1, kRecordLength)}, 0, {100});
         // Link 0 of a list leads to the next list; the links to its blocks follow from 1 on.
         b.SetLink(first, 0, second);
         return first;
     },
     "2 data lists (2 with offsets), 3 blocks (2 DZ, 1 DT)"},
    {"HeaderListOverDeflatedBlocks",
     [](MdfBuilder& b, const Bytes& r) {
         const uint64_t dl = AddDL(b, {AddDZ(b, Slice(r, 0, 90), 0, 0), AddDZ(b, Slice(r, 90, 60), 0, 0)}, 0, {0, 90});
         const uint64_t hl = b.Add("HL", 1, Fields().Add(uint16_t{0}).Add(uint8_t{0}).Zeros(5));
         b.SetLink(hl, 0, dl);
         return hl;
     },
     "1 data list (1 with offsets), 2 blocks (2 DZ, 0 DT)"},
};

class ForeignLayouts : public ::testing::TestWithParam<DataLayoutCase> {};

TEST_P(ForeignLayouts, CheckPassesAndCsvGivesThePhysicalValues) {
    TempDir dir;
    const std::string path = dir.Path("foreign.mf4");
    MdfBuilder b;
    const uint64_t dg = BuildFile(b);
    // The blocks are added after the group, so the link can only be set now that their position is
    // known.
    b.SetLink(dg, 2, GetParam().build(b, Records()));
    b.Save(path);

    const Result checked = Inspect({"--check", path});
    EXPECT_EQ(checked.code, 0) << checked.out;
    // A file without problems gets a single line; a second one would be a problem or a note.
    EXPECT_EQ(Lines(checked.out).size(), 1u) << checked.out;
    const Result csv = Inspect({"--csv", "measurement", path});
    EXPECT_EQ(csv.code, 0) << csv.err;
    EXPECT_EQ(csv.out, ExpectedCsv());
    EXPECT_EQ(csv.err, "");
    const Result printed = Inspect({path});
    EXPECT_EQ(printed.code, 0) << printed.err;
    EXPECT_NE(printed.out.find(GetParam().printed), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("stored: 25 records, 150 bytes"), std::string::npos) << printed.out;
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores and wants no name twice.
INSTANTIATE_TEST_SUITE_P(Layouts, ForeignLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<DataLayoutCase>& p) { return std::string(p.param.name); });

TEST(ForeignFiles, RecordIdsSeparateTheChannelGroupsOfADataGroup) {
    TempDir dir;
    const std::string path = dir.Path("unsorted.mf4");
    MdfBuilder b;
    // One byte of record id stands ahead of each record. The groups take the ids 1 and 2, and B is
    // chained behind A by passing A's position.
    const uint64_t dg = AddDataGroup(b, 1);
    const uint64_t first = AddChannelGroup(b, dg, "A", 1, 3, 2, {ChannelDef::Value("a", 0, 0, 16)});
    AddChannelGroup(b, dg, "B", 2, 2, 4, {ChannelDef::Value("b", 2, 0, 32)}, first);
    // With its id a record of A takes 3 bytes and one of B takes 5. The five records start at
    // offsets 0, 3, 8, 11 and 14, and the stream is 19 bytes long.
    Fields stream;
    stream.Add(uint8_t{1}).Add(uint16_t{100});
    stream.Add(uint8_t{2}).Add(int32_t{-7});
    stream.Add(uint8_t{1}).Add(uint16_t{200});
    stream.Add(uint8_t{1}).Add(uint16_t{300});
    stream.Add(uint8_t{2}).Add(int32_t{70000});
    // Split over two blocks inside the second record of B.
    const Bytes all = stream.Get();
    const uint64_t dl = AddDL(b, {AddDT(b, Slice(all, 0, 13)), AddDT(b, Slice(all, 13, 100))}, 0, {0, 13});
    b.SetLink(dg, 2, dl);
    b.Save(path);

    const Result checked = Inspect({"--check", path});
    EXPECT_EQ(checked.code, 0) << checked.out;
    EXPECT_EQ(Inspect({"--csv", "A", path}).out, "a\n100\n200\n300\n");
    EXPECT_EQ(Inspect({"--csv", "0:1", path}).out, "b\n-7\n70000\n");
    const Result printed = Inspect({path});
    // The stored bytes include the ids: 3 x 3 for A, and 2 x 5 for B below.
    EXPECT_NE(printed.out.find("stored: 3 records, 9 bytes"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("stored: 2 records, 10 bytes"), std::string::npos) << printed.out;

    // A wrong count, and a record id no group has.
    Bytes& bytes = b.Data();
    // The cycle count stands 8 bytes into the record part of the CG block, behind the record id.
    Put<uint64_t>(bytes, RecordAt(bytes, first) + 8, 4);
    b.Save(path);
    Result wrong = Inspect({"--check", path});
    ASSERT_EQ(ProblemLines(wrong).size(), 1u) << wrong.out;
    EXPECT_NE(wrong.out.find("cg_cycle_count is 4, but the data hold 3 records with record id 1"), std::string::npos);
    // Puts the right count back, so that the next check has only the wrong id to tell.
    Put<uint64_t>(bytes, RecordAt(bytes, first) + 8, 3);
    // Link 0 is the next list and link 1 the first block.
    const uint64_t secondBlock = Link(bytes, dl, 2);
    // The 24 bytes skipped are the block header. The block's data start at offset 13 with the last
    // byte of the fourth record, so the next byte is the id at offset 14.
    bytes[secondBlock + 24 + 1] = 9;  // the id of the fifth record, at data offset 14
    b.Save(path);
    wrong = Inspect({"--check", path});
    // B now has one readable record for a count of two, yet only the unknown id is told.
    ASSERT_EQ(ProblemLines(wrong).size(), 1u) << wrong.out;
    EXPECT_NE(wrong.out.find("record id 9 at data offset 14 belongs to no channel group"), std::string::npos)
        << wrong.out;
}

TEST(ForeignFiles, OneChannelGroupWithRecordIds) {
    TempDir dir;
    const std::string path = dir.Path("ids.mf4");
    MdfBuilder b;
    // Ids of two bytes, so a record of one byte takes 3 in the stream.
    const uint64_t dg = AddDataGroup(b, 2);
    AddChannelGroup(b, dg, "only", 7, 3, 1, {ChannelDef::Value("x", 0, 0, 8)});
    Fields stream;
    for (const uint8_t x : {uint8_t{5}, uint8_t{6}, uint8_t{7}}) stream.Add(uint16_t{7}).Add(x);
    const uint64_t dt = AddDT(b, stream);
    b.SetLink(dg, 2, dt);
    b.Save(path);
    EXPECT_EQ(Inspect({"--check", path}).code, 0);
    EXPECT_EQ(Inspect({"--csv", "only", path}).out, "x\n5\n6\n7\n");
    // The low byte of the little-endian id at data offset 3, which turns 7 into 8. A lone group
    // does not excuse a wrong id.
    b.Data()[dt + 24 + 3] = 8;  // the second record's id
    b.Save(path);
    const Result wrong = Inspect({"--check", path});
    ASSERT_EQ(ProblemLines(wrong).size(), 1u) << wrong.out;
    EXPECT_NE(wrong.out.find("record id 8 at data offset 3 belongs to no channel group"), std::string::npos);
}

TEST(ForeignFiles, BitFieldsBigEndianTextsAndVirtualChannels) {
    TempDir dir;
    const std::string path = dir.Path("values.mf4");
    MdfBuilder b;
    const uint64_t dg = AddDataGroup(b, 0);
    // The third argument is the byte offset and the fourth the number of bits; AtBit moves the
    // start within that byte. Channels may share bytes: nibble and state split byte 0, bit and
    // rational split byte 13.
    AddChannelGroup(b, dg, "values", 0, 2, 14,
                    {
                        // A virtual master: 0.5 * record index.
                        ChannelDef::Value("time", 0, 0, 0).VirtualMaster().Linear(0.5),
                        ChannelDef::Value("nibble", 0, 0, 4).AtBit(4),
                        ChannelDef::Value("signed12", 2, 1, 12).AtBit(4),
                        ChannelDef::Value("be16", 1, 3, 16),
                        ChannelDef::Value("text", 7, 5, 48),
                        ChannelDef::Value("bytes", 10, 11, 16),
                        ChannelDef::Value("bit", 0, 13, 1).AtBit(7),
                        // (2 x + 1) / 1
                        ChannelDef::Value("rational", 0, 13, 7).Conversion(2, {0, 2, 1, 0, 0, 1}),
                        ChannelDef::Value("state", 0, 0, 4).Conversion(7, {}),
                    });
    // signed12 in the first record: bytes 00 80 read little-endian are 0x8000, shifted right by 4
    // they give 0x800, and bit 11 as the sign makes that -2048. The rational value is 0x85 without
    // its top bit, 5, and (2 x 5 + 1) / 1 = 11.
    const Bytes records = {
        // nibble 0xA, low nibble 3 | signed12 0x800 (-2048), be16 0x1234, "ab,c\"", bytes 01 ff, bit 1 + rational 5
        0xA3, 0x00, 0x80, 0x12, 0x34, 'a', 'b', ',', 'c', '"', 0, 0x01, 0xFF, 0x85,
        // nibble 1, low nibble 0xF | signed12 0x7FF (2047), be16 0xFFFF, "xyz" padded, bytes 00 10, bit 0 + rational 0
        0x1F, 0xF0, 0x7F, 0xFF, 0xFF, 'x', 'y', 'z', 0, 0, 0, 0x00, 0x10, 0x00};
    b.SetLink(dg, 2, AddDT(b, records));
    b.Save(path);

    const Result checked = Inspect({"--check", path});
    EXPECT_EQ(checked.code, 0) << checked.out;
    const Result csv = Inspect({"--csv", "0", path});
    EXPECT_EQ(csv.code, 0) << csv.err;
    // The text holds a comma and a quote, so it is quoted and its quote doubled, while xyz stays
    // bare and loses its zero padding. Byte arrays come out as hex digits in stored order.
    EXPECT_EQ(csv.out,
              "time,nibble,signed12,be16,text,bytes,bit,rational,state\n"
              "0,10,-2048,4660,\"ab,c\"\"\",01ff,1,11,3\n"
              "0.5,1,2047,65535,xyz,0010,0,1,15\n");
    // The value-to-text conversion is not applied; the note says so.
    EXPECT_NE(csv.err.find("the conversion of \"state\" (type 7) is not applied"), std::string::npos) << csv.err;
}

TEST(ForeignFiles, VersionFourZeroAndChannelsWithoutConversion) {
    TempDir dir;
    const std::string path = dir.Path("v400.mf4");
    MdfBuilder b(400);
    const uint64_t dg = AddDataGroup(b, 0);
    AddChannelGroup(b, dg, "g", 0, 3, 12,
                    {ChannelDef::Value("x", 4, 0, 64).Master(), ChannelDef::Value("y", 4, 8, 32)});
    Fields records;
    // The type of each literal sets its width: 8 bytes for x, 4 for y with the f. Without the f
    // the records would no longer be 12 bytes.
    records.Add(0.0).Add(1.5f).Add(0.1).Add(-2.25f).Add(1e300).Add(0.1f);
    b.SetLink(dg, 2, AddDT(b, records));
    b.Save(path);
    EXPECT_EQ(Inspect({"--check", path}).code, 0);
    // 0.1f comes out as 0.1, in the digits a float needs, not as the longer decimal it has once
    // widened to double.
    EXPECT_EQ(Inspect({"--csv", "g", path}).out, "x,y\n0,1.5\n0.1,-2.25\n1e+300,0.1\n");
    EXPECT_NE(Inspect({path}).out.find("format version   4.00 (400)"), std::string::npos);
}

}  // namespace
}  // namespace trovex::inspect::test

namespace trovex::inspect::test {
namespace {

// Units and comments that other writers store as MD blocks are shown as the
// text of their TX element: in the print, in the CSV header, in the plot.
TEST(ForeignFiles, MdUnitsAndCommentsAreShownAsTheirText) {
    TempDir dir;
    const std::string path = dir.Path("md.mf4");
    MdfBuilder b;
    const uint64_t dg = AddDataGroup(b, 0);
    const uint64_t cg = AddChannelGroup(b, dg, "g", 0, 3, 12,
                                        {ChannelDef::Value("t", 4, 0, 64).Master(),
                                         ChannelDef::Value("v", 4, 8, 32).Linear(0.001)});
    // AddChannelGroup returns only the group, so the channels are found by following its links.
    // These are positions in the file, not pointers, and stay good while the Text calls below add
    // blocks.
    const uint64_t time = Get<uint64_t>(b.Data(), cg + 24 + 8);  // cg_cn_first
    const uint64_t speed = Get<uint64_t>(b.Data(), time + 24);    // cn_cn_next
    // Link 6 of a channel is its unit and link 7 its comment; the group and the file header have
    // their comments at link 5.
    b.SetLink(time, 6, b.Text("<CNunit><TX>s</TX></CNunit>", "MD"));
    b.SetLink(speed, 6, b.Text("<CNunit>\n  <TX>km/h</TX>\n</CNunit>", "MD"));
    // Mixes an entity, a CDATA section and a character reference in one TX. The names element
    // beside it must not run into the text.
    b.SetLink(speed, 7, b.Text("<CNcomment><TX>wheel &amp; <![CDATA[axle]]> speed &#x2192; v</TX>"
                               "<names><display>v</display></names></CNcomment>", "MD"));
    b.SetLink(cg, 5, b.Text("<CGcomment><TX>bench</TX></CGcomment>", "MD"));
    b.SetLink(b.Header(), 5, b.Text("<HDcomment><TX>run 7</TX><common_properties><e name=\"bench\">B2</e>"
                                    "</common_properties></HDcomment>", "MD"));
    Fields records;
    records.Add(0.0).Add(7999.0f).Add(0.5).Add(8000.0f).Add(1.0).Add(1.0f);
    b.SetLink(dg, 2, AddDT(b, records));
    b.Save(path);

    ASSERT_EQ(Inspect({"--check", path}).code, 0);
    const Result printed = Inspect({path});
    for (const char* expected : {"\"t\" [s], master", "\"v\" [km/h], data", "comment wheel & axle speed \u2192 v\n",
                                 "comment bench\n", "comment          run 7\n                   bench: B2\n"})
        EXPECT_NE(printed.out.find(expected), std::string::npos) << expected << "\n" << printed.out;
    EXPECT_EQ(printed.out.find("<TX>"), std::string::npos) << printed.out;
    // The CSV header carries the units; the numbers are the decimals the
    // conversion writes (7999 x 0.001 = 7.999, not 7.9990000000000006).
    const Result csv = Inspect({"--csv", "g", path});
    EXPECT_EQ(csv.out, "t [s],v [km/h]\n0,7.999\n0.5,8\n1,0.001\n");
    const std::string svg = dir.Path("v.svg");
    ASSERT_EQ(Inspect({"--plot", "v", path, "-o", svg}).code, 0);
    const Bytes svgBytes = ReadAll(svg);
    const std::string drawn(svgBytes.begin(), svgBytes.end());
    EXPECT_NE(drawn.find("v [km/h]"), std::string::npos);
    // Looks for the bare letters, so a tag whose brackets were escaped for the SVG would be found
    // too.
    EXPECT_EQ(drawn.find("TX"), std::string::npos);
}

// Records with invalidation bits: every value is given as stored, and a note
// says that the bits are not applied.
TEST(ForeignFiles, InvalidationBitsAreNotedAsNotApplied) {
    TempDir dir;
    const std::string path = dir.Path("inval.mf4");
    MdfBuilder b;
    const uint64_t dg = AddDataGroup(b, 0);
    const uint64_t cg = AddChannelGroup(b, dg, "g", 0, 2, 2,
                                        {ChannelDef::Value("t", 0, 0, 8).Master(), ChannelDef::Value("x", 0, 1, 8)});
    const uint64_t x = Get<uint64_t>(b.Data(), Get<uint64_t>(b.Data(), cg + 24 + 8) + 24);
    const uint32_t invalBytes = 1, invalidationBitValid = 2;
    // Six links of 8 bytes follow the 24-byte header of a CG block; the channel block below has
    // eight. The builder's finished blocks are patched in place.
    std::memcpy(b.Data().data() + cg + 24 + 6 * 8 + 28, &invalBytes, 4);  // cg_inval_bytes
    std::memcpy(b.Data().data() + x + 24 + 8 * 8 + 12, &invalidationBitValid, 4);  // cn_flags
    // With the invalidation byte behind the two values, a record now takes 3 bytes.
    b.SetLink(dg, 2, AddDT(b, Bytes{0, 5, 0x00, 1, 6, 0x01}));  // the second x is invalid
    b.Save(path);
    const Result checked = Inspect({"--check", path});
    ASSERT_EQ(checked.code, 0) << checked.out;
    const Result csv = Inspect({"--csv", "g", path});
    // The 6 of the second record is given although its bit marks it invalid.
    EXPECT_EQ(csv.out, "t,x\n0,5\n1,6\n");
    EXPECT_NE(csv.err.find("note: channel group 0:0 has invalidation bits; they are not applied"),
              std::string::npos)
        << csv.err;
    const Result plot = Inspect({"--plot", "x", path, "-o", dir.Path("x.svg")});
    EXPECT_NE(plot.err.find("has invalidation bits; they are not applied"), std::string::npos) << plot.err;
    // Without invalidation bits in the record, no note.
    std::memset(b.Data().data() + cg + 24 + 6 * 8 + 28, 0, 4);
    // Records are back to 2 bytes, so the data have to be replaced along with the count. The flag
    // of x stays set: the note goes by the invalidation bytes of the group, not by the flag alone.
    b.SetLink(dg, 2, AddDT(b, Bytes{0, 5, 1, 6}));
    b.Save(path);
    EXPECT_EQ(Inspect({"--csv", "g", path}).err, "");
}

}  // namespace
}  // namespace trovex::inspect::test
