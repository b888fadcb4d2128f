// Reading files as a live reader meets them: chains that link back into
// themselves (a view of a file torn by its writer can show one) end every
// mode with the problem named, at once when the file does not change; and
// the reader tells a file that changed since it was opened, which is what
// makes a run with problems try again. Reading files while trovex writes
// them is the live-read test's (tests/reliability).
#include <fstream>
#include <functional>

#include "mdf_builder.h"
#include "model.h"
#include "reader.h"
#include "util.h"

namespace trovex::inspect::test {
namespace {

const std::vector<std::vector<std::string>> kModes = {
    {"--check"}, {}, {"--csv", "0", "-o", "-"}, {"--plot", "0:0/v", "-o", "-"}};

// A data group of 8-byte records (a u64 value v, no master) counting
// `cycles`; its data link is the caller's.
uint64_t AddValueGroup(MdfBuilder& b, uint64_t cycles, uint64_t previous = 0) {
    const uint64_t dg = AddDataGroup(b, 0, previous);
    AddChannelGroup(b, dg, "values", 0, cycles, 8, {ChannelDef::Value("v", 0, 0, 64)});
    return dg;
}

Bytes Records(uint64_t first, uint64_t count) {
    Fields f;
    for (uint64_t i = 0; i < count; ++i) f.Add(first + i);
    return f;
}

// Lists of offsets A, B, C with 2, 1 and 1 records, chained A -> B -> C.
struct ThreeLists {
    uint64_t a, b, c;
};
ThreeLists AddThreeLists(MdfBuilder& b) {
    const uint64_t a = AddDL(b, {AddDT(b, Records(0, 2))}, 0, {0});
    const uint64_t l2 = AddDL(b, {AddDT(b, Records(2, 1))}, 0, {16});
    const uint64_t l3 = AddDL(b, {AddDT(b, Records(3, 1))}, 0, {24});
    b.SetLink(a, 0, l2);
    b.SetLink(l2, 0, l3);
    return {a, l2, l3};
}

TEST(LiveFiles, ChainsLinkingBackEndEveryModeAtOnce) {
    const struct {
        const char* name;
        std::function<std::string(MdfBuilder&)> build;  // gives the problem expected
    } cases[] = {
        {"DataListsBehindAHeaderList",
         [](MdfBuilder& b) {
             const uint64_t dg = AddValueGroup(b, 4);
             const ThreeLists lists = AddThreeLists(b);
             b.SetLink(lists.c, 0, lists.a);  // the last list leads back to the first
             const uint64_t hl = b.Add("HL", 1, Fields().Add(uint16_t{0}).Add(uint8_t{0}).Zeros(5));
             b.SetLink(hl, 0, lists.a);
             b.SetLink(dg, 2, hl);
             return "dl_dl_next links back to DL block at " + Hex(lists.a) + ", which is already in the chain";
         }},
        {"DataListsBehindTheDataGroup",
         [](MdfBuilder& b) {
             const uint64_t dg = AddValueGroup(b, 4);
             const ThreeLists lists = AddThreeLists(b);
             b.SetLink(lists.c, 0, lists.b);  // into the middle of the chain
             b.SetLink(dg, 2, lists.a);
             return "dl_dl_next links back to DL block at " + Hex(lists.b) + ", which is already in the chain";
         }},
        {"DataGroups",
         [](MdfBuilder& b) {
             const uint64_t first = AddValueGroup(b, 2);
             b.SetLink(first, 2, AddDT(b, Records(0, 2)));
             const uint64_t second = AddValueGroup(b, 1, first);
             b.SetLink(second, 2, AddDT(b, Records(2, 1)));
             b.SetLink(second, 0, first);
             return "dg_dg_next links back to DG block at " + Hex(first) + ", which is already in the chain";
         }},
    };
    TempDir dir;
    for (const auto& c : cases) {
        MdfBuilder b;
        const std::string problem = c.build(b);
        const std::string path = dir.Path(std::string(c.name) + ".mf4");
        b.Save(path);
        for (const auto& mode : kModes) {
            std::vector<std::string> args = mode;
            args.push_back(path);
            const Result result = Inspect(args);
            const std::string said = result.out + result.err;
            EXPECT_TRUE(result.code == 1 || (result.code == 0 && mode != kModes[0])) << c.name << " " << said;
            EXPECT_NE(said.find(problem), std::string::npos) << c.name << "\n" << said;
            // The file does not change: its problems are told at the first read.
            EXPECT_EQ(said.find("changed while it was read"), std::string::npos) << c.name << "\n" << said;
        }
    }
}

TEST(LiveFiles, TheReaderTellsAFileThatChangedSinceItWasOpened) {
    MdfBuilder b;
    const uint64_t dg = AddValueGroup(b, 3);
    b.SetLink(dg, 2, AddDT(b, Records(0, 3)));
    TempDir dir;
    const std::string path = dir.Path("changing.mf4");
    b.Save(path);
    const Bytes original = ReadAll(path);
    const uint64_t cg = Link(original, dg, 1);
    const auto overwrite = [&](uint64_t at, const Bytes& bytes) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    Reader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    Model model;
    ASSERT_TRUE(ReadModel(reader, model, error)) << error;
    EXPECT_FALSE(reader.Changed());
    overwrite(RecordAt(original, cg) + 8, Fields().Add(uint64_t{4}));  // cg_cycle_count: a commit
    EXPECT_TRUE(reader.Changed());
    overwrite(RecordAt(original, cg) + 8, Fields().Add(uint64_t{3}));
    EXPECT_FALSE(reader.Changed()) << "the same bytes again";
    overwrite(original.size(), Bytes(8, 0));  // the file grows
    EXPECT_TRUE(reader.Changed());
}

}  // namespace
}  // namespace trovex::inspect::test
