// What --check reports as warnings: a file that is sound but whose records
// a reader will not find, or whose conversion or range says nothing useful.
// The check still passes; print, --csv and --plot show the same warnings.
#include "mdf_builder.h"

namespace trovex::inspect::test {
namespace {

bool AnyContains(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// A group of 8-byte records of one u64 value, written through the library.
void DeclareCounter(const CNDescription& counter) {
    ASSERT_EQ(CreateCG(u"Counter", u"", 8), 1);
    ASSERT_EQ(CreateCN(&counter), 1);
}

void WriteCounts(int records) {
    std::vector<uint64_t> values(static_cast<size_t>(records));
    for (size_t i = 0; i < values.size(); ++i) values[i] = i;
    ASSERT_EQ(WriteData(values.data(), static_cast<uint32_t>(values.size() * 8), 0), TROVEX_WRITE_OK);
}

TEST(CheckWarnings, RecordsNoLinkReachesWhenTheHeaderWasNeverSaved) {
    TempDir dir;
    const std::string path = dir.Path("unsaved.mf4");
    ASSERT_EQ(CreateMDF4(U16(path).c_str(), u"insptest", 410, nullptr), 1);
    ASSERT_NO_FATAL_FAILURE(DeclareCounter(Channel("n", 0, 0, 8)));
    ASSERT_NO_FATAL_FAILURE(WriteCounts(1000));
    ASSERT_EQ(CloseMDF4(), 1);
    // As a writer leaves it that never stores the header block's links: they
    // are all 0, as the header block was first placed.
    Bytes bytes = ReadAll(path);
    std::memset(bytes.data() + 64 + 24, 0, 6 * 8);
    WriteAll(path, bytes);

    const Result checked = Inspect({"--check", path});
    EXPECT_EQ(checked.code, 0) << checked.out;
    EXPECT_TRUE(ProblemLines(checked).empty()) << checked.out;
    const std::vector<std::string> warnings = WarningLines(checked.out);
    ASSERT_EQ(warnings.size(), 1u) << checked.out;
    EXPECT_NE(warnings[0].find("1 data block of "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("reached by no link from the header block"), std::string::npos) << warnings[0];
    EXPECT_NE(Lines(checked.out).back().find("no problems found ("), std::string::npos);
    EXPECT_NE(Lines(checked.out).back().find(", 1 warning)"), std::string::npos) << checked.out;

    // From the library, saved or not, the same records are reached: no warning.
    for (const bool save : {true, false}) {
        const std::string saved = dir.Path(save ? "saved.mf4" : "stored-by-the-library.mf4");
        ASSERT_EQ(CreateMDF4(U16(saved).c_str(), u"insptest", 410, nullptr), 1);
        ASSERT_NO_FATAL_FAILURE(DeclareCounter(Channel("n", 0, 0, 8)));
        if (save) {
            ASSERT_EQ(SaveMDF4(), 1);
        }
        ASSERT_NO_FATAL_FAILURE(WriteCounts(1000));
        ASSERT_EQ(CloseMDF4(), 1);
        const Result clean = Inspect({"--check", saved});
        EXPECT_EQ(clean.code, 0);
        EXPECT_TRUE(WarningLines(clean.out).empty()) << clean.out;
    }
}

TEST(CheckWarnings, ConversionsAndRangesThatSayNothingUseful) {
    CNDescription zeroFilled;
    std::memset(&zeroFilled, 0, sizeof zeroFilled);
    zeroFilled.byteCount = 8;
    zeroFilled.name[0] = u'z';
    const CNDescription reversed = support::ChannelDescription("r").Value(0, 0, 8).Range(100, -100);
    const struct {
        const char* name;
        CNDescription channel;
        std::vector<std::string> warnings;
    } cases[] = {
        {"ZeroFilledDescription", zeroFilled, {"a linear conversion with factor 0 maps every value to its offset 0"}},
        {"ReversedRange", reversed,
         {"the value range runs from 100 down to -100", "the physical range runs from 100 down to -100"}},
        {"Sound", support::ChannelDescription("s").Value(0, 0, 8).Range(0, 10).Linear(2, 1), {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.Path(std::string(c.name) + ".mf4");
        ASSERT_EQ(CreateMDF4(U16(path).c_str(), u"insptest", 410, nullptr), 1);
        ASSERT_NO_FATAL_FAILURE(DeclareCounter(c.channel));
        ASSERT_EQ(SaveMDF4(), 1);
        ASSERT_NO_FATAL_FAILURE(WriteCounts(10));
        ASSERT_EQ(CloseMDF4(), 1);
        const Result checked = Inspect({"--check", path});
        EXPECT_EQ(checked.code, 0) << c.name << "\n" << checked.out;
        const std::vector<std::string> warnings = WarningLines(checked.out);
        EXPECT_EQ(warnings.size(), c.warnings.size()) << c.name << "\n" << checked.out;
        for (const std::string& expected : c.warnings)
            EXPECT_TRUE(AnyContains(warnings, expected)) << c.name << ": no warning \"" << expected << "\"\n" << checked.out;
        // The other modes show them too, and still succeed.
        const Result csv = Inspect({"--csv", "0", path});
        EXPECT_EQ(csv.code, 0) << c.name << csv.err;
        EXPECT_EQ(WarningLines(csv.err).size(), c.warnings.size()) << c.name << "\n" << csv.err;
    }
}

}  // namespace
}  // namespace trovex::inspect::test
