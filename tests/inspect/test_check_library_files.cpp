// trovex-inspect on files written through the library: --check finds no
// problem in any layout the library makes, and the printout shows the tree.
#include "inspect_test_support.h"

namespace trovex::inspect::test {
namespace {

// Writes sample files through the library in several block layouts, runs the inspector on them and
// judges its exit code and text. A Layout pairs a test name with the Sample handed to WriteSample;
// the parameterised test takes one Layout per run, while the two printing tests choose their own
// samples. The file has to be written completely before Inspect reads it, so a failed write ends
// the test.
struct Layout {
    const char* name;
    Sample sample;
};

// GoogleTest finds this overload by its argument type and prints the layout's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class LibraryFiles : public ::testing::TestWithParam<Layout> {};

TEST_P(LibraryFiles, CheckFindsNoProblem) {
    TempDir dir;
    const std::string path = dir.Path("file.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(path, GetParam().sample));
    const Result result = Inspect({"--check", path});
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    // A warning leaves the exit code at 0 but adds a line, so exactly one line means that there
    // were no warnings either.
    ASSERT_EQ(Lines(result.out).size(), 1u) << result.out;
    EXPECT_NE(result.out.find("no problems found"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

// The names from the lambda become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LibraryFiles,
    ::testing::Values(Layout{"OneBulkCall", {200, 512, 0, 1}},
                      // Blocks below the record: one record a block, a chain of two data lists.
                      Layout{"OneCallPerRecord", {300, 13, 1, 1}},
                      // Blocks of 64 bytes, cut down to four whole records.
                      Layout{"SmallBlocks", {100, 64, 7, 1}},
                      Layout{"ThreeDataGroups", {150, 1000, 40, 3}},
                      Layout{"NoRecords", {0, 512, 0, 2}},
                      Layout{"DefaultBlockSize", {5000, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

TEST(LibraryFiles, PrintShowsIdentificationHeaderHistoryAndTree) {
    TempDir dir;
    const std::string path = dir.Path("file.mf4");
    // A record has 13 bytes, so a 512-byte block takes 39 of them (507 bytes). 200 records fill
    // five blocks and put 5 records in a sixth, which gives the 6 blocks and 2 600 bytes below
    // although the records arrive 50 at a time.
    ASSERT_NO_FATAL_FAILURE(WriteSample(path, {200, 512, 50, 1}));
    const Result result = Inspect({path});
    ASSERT_EQ(result.code, 0) << result.err;
    const std::string& out = result.out;
    for (const char* expected : {
             "file identifier  \"MDF\"", "format version   4.10 (410)", "program          \"insptest\"",
             "start time       2020-09-13 12:26:40.000000000 (1600000000000000000 ns)",
             "time flags       0x2 (offsets valid)", "comment          sample\n",
             "File history: 1 entry", "time flags 0x2 (offsets valid)",
             "comment written by the tests\n", "Data groups: 1",
             "record id size 0, 1 channel group", "1 data list (1 with offsets), 6 blocks (6 DZ, 0 DT)",
             "2 600 bytes of records", "CG 0 at ", "\"Engine0\", record id 1", "comment sample records",
             "cycle count 200, 13 data bytes + 0 invalidation bytes per record",
             "stored: 200 records, 2 600 bytes", "\"Time\" [s], master (time)", "float LE, byte offset 0, bit offset 0, 64 bits",
             "\"Speed\", data", "unsigned int LE, byte offset 8, bit offset 0, 16 bits, raw range 0 .. 4095",
             "linear, physical = 0.1 * raw + -40", "physical range -40 .. 369.5",
             "signed int LE, byte offset 10, bit offset 0, 16 bits", "unsigned int LE, byte offset 12, bit offset 0, 8 bits"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << "missing: " << expected << "\n" << out;
    }
    // The ratio of original to stored bytes, with two decimals.
    EXPECT_NE(out.find("bytes stored, ratio "), std::string::npos);
}

TEST(LibraryFiles, PrintCountsListsOfAChain) {
    TempDir dir;
    const std::string path = dir.Path("file.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(path, {600, 13, 1, 1}));
    const Result result = Inspect({path});
    ASSERT_EQ(result.code, 0) << result.err;
    // One record per block makes 600 blocks, enough to need a chain of three lists, and 600 x 13
    // gives the 7 800 bytes.
    EXPECT_NE(result.out.find("3 data lists (3 with offsets), 600 blocks (600 DZ, 0 DT)"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("7 800 bytes of records"), std::string::npos);
}

}  // namespace
}  // namespace trovex::inspect::test
