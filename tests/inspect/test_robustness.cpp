// Files that are no MDF 4 files, cut files, hostile headers and mutated
// bytes: every mode ends with a clear message and an exit status of 0 or 1,
// never a crash, a hang or an allocation the file does not justify.
#include <random>

#include "mdf_builder.h"

namespace trovex::inspect::test {
namespace {

// The position in this list carries meaning. Entry 0 is --check, which other tests name as
// kModes[0] because it reports on standard output, and EveryByteOfTheMetadataChanged walks the
// rest from index 1. The empty entry runs the program with the path as its only argument. A new
// mode belongs at the end.
const std::vector<std::vector<std::string>> kModes = {
    {"--check"}, {}, {"--csv", "0"}, {"--plot", "Speed", "-o", "-"}};

// Works on a copy, so the shared mode table stays as it is. The path goes last, which also means
// the result is never empty: for the empty mode it is the path alone, and ExpectCleanRun may look
// at args[0].
std::vector<std::string> With(const std::vector<std::string>& mode, const std::string& path) {
    std::vector<std::string> args = mode;
    args.push_back(path);
    return args;
}

TEST(Robustness, InputThatIsNoMdf4FileGivesOneClearLine) {
    TempDir dir;
    Bytes mdf3(64, ' ');
    std::memcpy(mdf3.data(), "MDF     3.30    ", 16);
    Put<uint16_t>(mdf3, 28, 330);
    // A valid identification block and nothing else. The file is 64 bytes, which is 0x40, so the
    // header block would have to start exactly where the file ends.
    Bytes noHeader(64, 0);
    std::memcpy(noHeader.data(), "MDF     4.10    ", 16);
    Put<uint16_t>(noHeader, 28, 410);
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "the file is 0 bytes long, too short for an MDF identification block"},
        {"text", Bytes(100, 'x'), "not an MDF file: it starts with \"xxxxxxxx\", not \"MDF     \""},
        {"mdf3", mdf3, "MDF version 330 is not MDF 4; trovex-inspect reads MDF 4.x files"},
        {"noheader", noHeader, "the header block at 0x40 cannot be read: the file ends before its header block at 0x40"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Path(c.name);
        WriteAll(path, c.bytes);
        for (const auto& mode : kModes) {
            const Result result = Inspect(With(mode, path));
            EXPECT_EQ(result.code, 1) << c.name;
            // With --check the finding is the result and goes to standard output; the other modes
            // have no result to give and complain on standard error. The comparison is exact, so
            // an additional line would fail too.
            const std::string& text = mode == kModes[0] ? result.out : result.err;
            EXPECT_EQ(text, path + ": " + c.message + "\n") << c.name;
        }
    }
    // A path that cannot be opened is no finding about a file, so even --check reports it on
    // standard error, with the program's name in front.
    const Result missing = Inspect({"--check", dir.Path("missing.mf4")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "trovex-inspect: cannot open " + dir.Path("missing.mf4") + ": No such file or directory\n");
    const Result directory = Inspect({dir.Path("")});
    EXPECT_EQ(directory.code, 1);
    EXPECT_EQ(directory.err, "trovex-inspect: cannot read " + dir.Path("") + ": it is a directory\n");
}

TEST(Robustness, HostileHeadersAreRefusedBeforeAnythingIsAllocated) {
    TempDir dir;
    const std::string good = dir.Path("good.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(good, {200, 512, 100, 1}));
    const Bytes original = ReadAll(good);
    // The positions found in the untouched sample hold for every patched copy, because the patches
    // overwrite fields in place and never move a block.
    const SampleLayout l = Locate(original);
    // The values are picked to reach different checks. ~0 - 7 is 0xFFFFFFFFFFFFFFF8, still a
    // multiple of 8, and adding a block position to it wraps past zero, so an end computed by
    // plain addition would look small. A length of 1 << 40 exceeds the 256 MiB limit, while 1 <<
    // 28 is exactly 256 MiB, passes that limit and must be caught by the deflate ratio instead.
    const struct {
        const char* name;
        std::function<void(Bytes&)> patch;
        const char* message;
    } cases[] = {
        {"HugeLinkCount", [&](Bytes& b) { Put<uint64_t>(b, l.cg + 16, uint64_t{1} << 40); }, "cannot hold its"},
        {"HugeLength", [&](Bytes& b) { Put<uint64_t>(b, l.channels[0] + 8, ~uint64_t{0} - 7); },
         "runs past the end of the file"},
        {"HugeOriginalLength", [&](Bytes& b) { Put<uint64_t>(b, l.dz[0] + 32, uint64_t{1} << 40); },
         "is too large to inflate here (the limit is 256 MiB)"},
        {"OriginalLengthBeyondDeflate", [&](Bytes& b) { Put<uint64_t>(b, l.dz[0] + 32, uint64_t{1} << 28); },
         "is more than deflate can produce from"},
        {"DataListLinkingItself", [&](Bytes& b) { Put<uint64_t>(b, l.dl + 24, l.dl); },
         "dl_dl_next links back to DL block at"},
        {"HugeDataListCount", [&](Bytes& b) { Put<uint32_t>(b, RecordAt(b, l.dl) + 4, 0x7FFFFFFF); },
         "dl_count is 2147483647, but the list links 6 data blocks"},
    };
    for (const auto& c : cases) {
        Bytes bytes = original;
        c.patch(bytes);
        const std::string path = dir.Path(std::string(c.name) + ".mf4");
        WriteAll(path, bytes);
        const Result result = Inspect({"--check", path});
        EXPECT_EQ(result.code, 1) << c.name;
        EXPECT_NE(result.out.find(c.message), std::string::npos) << c.name << "\n" << result.out;
        // Only --check has to object. Another mode may never touch the damaged field, so success
        // is as acceptable there as a refusal.
        for (const auto& mode : kModes) {
            const int code = Inspect(With(mode, path)).code;
            EXPECT_TRUE(code == 0 || code == 1) << c.name;
        }
    }
}

// The ASSERT macros leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop at the first bad file. The text in what is the only trace of which damage was applied.
void ExpectCleanRun(const std::vector<std::string>& args, const std::string& what) {
    const Result result = Inspect(args);
    ASSERT_TRUE(result.code == 0 || result.code == 1) << what << ": exit " << result.code;
    if (args[0] == "--check") {
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_FALSE(lines.empty()) << what;
        // Exit status 0 and the closing line must agree. For status 1 the wording is left open,
        // since it depends on the damage.
        if (result.code == 0) {
            EXPECT_NE(lines.back().find("no problems found"), std::string::npos) << what;
        }
    }
}

TEST(Robustness, EveryCutOfAFile) {
    TempDir dir;
    const std::string good = dir.Path("good.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(good, {60, 256, 20, 2}));
    const Bytes original = ReadAll(good);
    const std::string path = dir.Path("cut.mf4");
    // Single steps cover the identification block and the header block, which ends at 168. After
    // that the step of 11 shares no factor with 8, so the cuts fall on every offset within an
    // 8-byte field: 211 is 3 past a multiple of 8, 222 is 6 past. Size 0 is included, the whole
    // file is not.
    for (size_t size = 0; size < original.size(); size += size < 200 ? 1 : 11) {
        WriteAll(path, Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(size)));
        for (const auto& mode : kModes) {
            ASSERT_NO_FATAL_FAILURE(ExpectCleanRun(With(mode, path), "cut at " + std::to_string(size)));
        }
    }
}

TEST(Robustness, EveryByteOfTheMetadataChanged) {
    TempDir dir;
    const std::string good = dir.Path("good.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(good, {60, 256, 20, 1}));
    const Bytes original = ReadAll(good);
    const SampleLayout l = Locate(original);
    const std::string path = dir.Path("changed.mf4");
    // Everything in front of the header list: identification, header,
    // history, groups, channels, conversions and texts.
    for (uint64_t at = 0; at < l.hl + 40; ++at) {
        for (const uint8_t value : {uint8_t{0xFF}, static_cast<uint8_t>(original[at] ^ 0x01)}) {
            // A byte that is 0xFF already would only repeat the undamaged file. The flipped value
            // always differs.
            if (value == original[at]) continue;
            Bytes bytes = original;
            bytes[at] = value;
            WriteAll(path, bytes);
            const std::string what = "byte " + std::to_string(at) + " = " + std::to_string(value);
            ASSERT_NO_FATAL_FAILURE(ExpectCleanRun(With(kModes[0], path), what));
            // 0xFF goes through all four modes and the flipped bit through --check alone, which
            // makes five runs for a byte instead of eight.
            if (value == 0xFF) {
                for (size_t m = 1; m < kModes.size(); ++m) {
                    ASSERT_NO_FATAL_FAILURE(ExpectCleanRun(With(kModes[m], path), what));
                }
            }
        }
    }
}

TEST(Robustness, RandomDamageAnywhere) {
    TempDir dir;
    const std::string good = dir.Path("good.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(good, {120, 300, 30, 2}));
    const Bytes original = ReadAll(good);
    const std::string path = dir.Path("random.mf4");
    // The fixed seed makes a round number enough to repeat a failure. Adding, dropping or
    // reordering a draw below changes every later round.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = original;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i) {
            const size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0: bytes[at] = static_cast<uint8_t>(random()); break;
                case 1:  // a plausible-looking position, often onto another block
                    // The position is rounded down to an 8-byte slot, where links lie, so 1005
                    // becomes 1000. The size check is made before rounding, and rounding only
                    // lowers the position, so the eight bytes fit.
                    if (at + 8 <= bytes.size()) Put<uint64_t>(bytes, at & ~size_t{7}, (random() % bytes.size()) & ~uint64_t{7});
                    break;
                default: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
        }
        WriteAll(path, bytes);
        for (const auto& mode : kModes) {
            ASSERT_NO_FATAL_FAILURE(ExpectCleanRun(With(mode, path), "round " + std::to_string(round)));
        }
    }
}

}  // namespace
}  // namespace trovex::inspect::test
