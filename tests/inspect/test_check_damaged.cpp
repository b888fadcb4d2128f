// --check on damaged copies of a library file: each damage gives exactly the
// expected problems, each one a precise line, and a non-zero exit.
#include <functional>

#include "inspect_test_support.h"
#include "util.h"

namespace trovex::inspect::test {
namespace {

// The base file: 200 records of 13 bytes in calls of 100 records with blocks
// of 520 bytes (40 records): DZ blocks of 520, 520, 260, 520, 520 and 260
// bytes in one data list with offsets.
const Sample kBase{200, 520, 100, 1};

// An 8-aligned position past the end of the file.
uint64_t BeyondTheEnd(const Bytes& b) { return ((b.size() + 7) & ~uint64_t{7}) + 64; }

// One row of the damage table. CheckReportsExactlyTheDamage first applies `patch` to a good file,
// then calls `message` with the patched bytes and the layout found before patching, so a message
// can quote either the new values or the original positions.
struct Damage {
    const char* name;
    std::function<void(Bytes&, const SampleLayout&)> patch;
    // The text each problem line must contain, given the layout.
    std::function<std::string(const Bytes&, const SampleLayout&)> message;
    // The number of problem lines expected; each of them must contain the one text from `message`.
    size_t lines = 1;
};

// Reads the link as it stands at the time of the call, so a message sees a link that the patch has
// changed.
uint64_t NameOf(const Bytes& bytes, uint64_t block, uint32_t link) { return Link(bytes, block, link); }

const Damage kDamages[] = {
    {"WrongCycleCount", [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, RecordAt(b, l.cg) + 8, 201); },
     [](const Bytes&, const SampleLayout& l) {
         // The cycle count is the second 8-byte field of the group record. The data are left
         // alone: 2600 bytes / 13 = 200 records against a count of 201.
         return "DG 0 / CG 0 at " + Hex(l.cg) +
                ": cg_cycle_count is 201, but the data hold 200 records (2600 bytes of 13-byte records)";
     }},
    {"LinkBeyondTheEnd",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.channels[0] + 24, BeyondTheEnd(b)); },
     [](const Bytes& b, const SampleLayout& l) {
         // The patch overwrites bytes without resizing, so BeyondTheEnd gives the same target here
         // as it did there. For a file of 1001 bytes that is 1008 + 64 = 1072.
         return "DG 0 / CG 0 / CN 0 at " + Hex(l.channels[0]) + ": cn_cn_next links to " + Hex(BeyondTheEnd(b)) +
                ", beyond the end of the file (" + std::to_string(b.size()) + " bytes)";
     }},
    {"LinkIntoTheMiddleOfABlock",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.cg + 24 + 16, NameOf(b, l.cg, 2) + 8); },
     [](const Bytes& b, const SampleLayout& l) {
         // NameOf already returns the patched link here, 8 bytes into the name block. It is still
         // a multiple of 8, so alignment alone does not give it away.
         return "DG 0 / CG 0 at " + Hex(l.cg) + ": cg_tx_acq_name links to " + Hex(NameOf(b, l.cg, 2)) +
                ", where no block starts";
     }},
    {"LinkToTheWrongKind",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.channels[1] + 24 + 16, l.channels[0]); },
     [](const Bytes&, const SampleLayout& l) {
         // The target is a real block start with a valid block, so its kind is the one thing
         // wrong. The name is link 2 of a channel, 16 bytes into the links.
         return "DG 0 / CG 0 / CN 1 at " + Hex(l.channels[1]) + ": cn_tx_name links to a CN block at " +
                Hex(l.channels[0]) + ", expected TX";
     }},
    {"ChainLeadsBackIntoItself",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.channels[3] + 24, l.channels[1]); },
     [](const Bytes&, const SampleLayout& l) {
         // Channel 3 is the last of the four, so the patch turns the end of the chain into the
         // loop 1, 2, 3, 1. The expected single line also shows that the check stops at the
         // repeated block.
         return "DG 0 / CG 0 / CN 3 at " + Hex(l.channels[3]) + ": cn_cn_next links back to CN block at " +
                Hex(l.channels[1]) + ", which is already in the chain";
     }},
    // The blocks lie in front of the lists: a block that reaches past the end
    // of the file stands for a file cut inside its last block.
    {"FileCutInsideTheLastDZBlock",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.dz.back() + 8, b.size() - l.dz.back() + 64); },
     [](const Bytes&, const SampleLayout& l) {
         // The new length puts the end of the block 64 bytes past the end of the file. The
         // expected text stops at the word "length" and leaves the numbers behind it open.
         return "DZ block at " + Hex(l.dz.back()) + " (dl_data[4] of DL block at " + Hex(l.dl) +
                " (list 0 of DG 0 at " + Hex(l.dg) + ")): length ";
     }},
    {"ZlibStreamCutShort",
     [](Bytes& b, const SampleLayout& l) {
         const uint64_t dz = l.dz[2];
         // The block length and the compressed length at offset 40 shrink together; changing one
         // alone would bring up the mismatch that DZLengthAndDataLengthDisagree covers.
         Put<uint64_t>(b, dz + 8, Length(b, dz) - 4);
         Put<uint64_t>(b, dz + 40, Get<uint64_t>(b, dz + 40) - 4);
     },
     [](const Bytes&, const SampleLayout& l) {
         // The four bytes cut off are the checksum that ends a zlib stream. All 520 bytes
         // therefore still inflate, yet the stream never reports its end.
         return "DZ block at " + Hex(l.dz[2]) +
                ": the compressed data end before the zlib stream does (520 of 520 bytes inflated)";
     }},
    {"EqualLengthThatIsNot",
     [](Bytes& b, const SampleLayout& l) {
         // The list in the equal-length form, with a length its blocks do not have.
         const uint64_t record = RecordAt(b, l.dl);
         // Sets the flag for the equal-length form, in which a single length at record + 8 takes
         // the place of the offsets.
         b[record] = 1;
         Put<uint64_t>(b, record + 8, 600);
         // The record now ends after that one length, so the block must end at record + 16. The
         // old offsets behind it stay in the file but no longer belong to the block.
         Put<uint64_t>(b, l.dl + 8, record + 16 - l.dl);
     },
     [](const Bytes&, const SampleLayout&) {
         // One line for each of the blocks in front of the last.
         return std::string(" holds 520 bytes, less than the equal length 600, but is not the last block");
     },
     4},
    {"OffsetsThatDoNotAddUp",
     [](Bytes& b, const SampleLayout& l) {
         // The offsets start 8 bytes into the list record, 8 bytes each, so this is the one of
         // block 3. Three blocks of 520 bytes precede it, and 1560 becomes 1561.
         const uint64_t offset = RecordAt(b, l.dl) + 8 + 8 * 3;
         Put<uint64_t>(b, offset, Get<uint64_t>(b, offset) + 1);
     },
     [](const Bytes&, const SampleLayout& l) {
         return "block 3 (DZ block at " + Hex(l.dz[3]) + ") has offset 1561, but the blocks before it hold 1560 bytes";
     }},
    {"DataListCountTooHigh",
     [](Bytes& b, const SampleLayout& l) { Put<uint32_t>(b, RecordAt(b, l.dl) + 4, 7); },
     [](const Bytes&, const SampleLayout& l) {
         // The list has six links, of which the first leads to the next list, leaving 5 data
         // blocks against the patched count.
         return "DL block at " + Hex(l.dl) + " (list 0 of DG 0 at " + Hex(l.dg) +
                "): dl_count is 7, but the list links 5 data blocks";
     }},
    {"DataListEntryZero", [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.dl + 24 + 8 * 3, 0); },
     [](const Bytes&, const SampleLayout&) { return "dl_data[2] is 0"; }},
    {"TextWithoutTerminator",
     [](Bytes& b, const SampleLayout& l) {
         const uint64_t name = NameOf(b, l.channels[1], 2);
         // Overwrites the last byte within the block length, the terminator, so the text runs to
         // the very end of the block.
         b[name + Length(b, name) - 1] = 'x';
     },
     [](const Bytes& b, const SampleLayout& l) {
         return "TX block at " + Hex(NameOf(b, l.channels[1], 2)) + " (cn_tx_name of DG 0 / CG 0 / CN 1 at " +
                Hex(l.channels[1]) + "): text is not zero-terminated";
     }},
    {"TextNotUtf8",
     [](Bytes& b, const SampleLayout& l) { b[NameOf(b, l.channels[2], 2) + 24 + 3] = 0xFF; },
     [](const Bytes&, const SampleLayout&) { return "text is not valid UTF-8 (byte 0xff at offset 3)"; }},
    {"InflatesShorterThanPromised",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.dz.back() + 32, 544); },
     [](const Bytes&, const SampleLayout& l) {
         // Only the promised length at offset 32 changes, from 520 to 544; the stream itself is
         // intact and inflates to the end.
         return "DZ block at " + Hex(l.dz.back()) + ": inflates to 520 bytes, but dz_org_data_length says 544";
     }},
    {"InflatesLongerThanPromised",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.dz.back() + 32, 250); },
     [](const Bytes&, const SampleLayout& l) {
         // The opposite case: the stream still holds 520 bytes, so the output passes the promised
         // 250 before the stream ends.
         return "DZ block at " + Hex(l.dz.back()) + ": inflates to more than dz_org_data_length 250 bytes";
     }},
    {"DamagedCompressedBytes",
     [](Bytes& b, const SampleLayout& l) {
         // The compressed bytes start at 48. Skipping two more leaves the zlib header valid, so
         // the damage hits the deflate data behind it.
         for (uint64_t i = 0; i < 4; ++i) b[l.dz[0] + 48 + 2 + i] ^= 0xFF;
     },
     [](const Bytes&, const SampleLayout& l) {
         // The text ends at "zlib: " so that the test does not depend on the wording of zlib's own
         // message.
         return "DZ block at " + Hex(l.dz[0]) + ": the compressed data are damaged (zlib: ";
     }},
    {"DZLengthAndDataLengthDisagree",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.dz[1] + 40, Get<uint64_t>(b, l.dz[1] + 40) + 1); },
     [](const Bytes& b, const SampleLayout& l) {
         // Length and compressed length are read from the patched bytes. The block still has 48 +
         // n bytes, while the field now says n + 1.
         return "DZ block at " + Hex(l.dz[1]) + " (dl_data[1] of DL block at " + Hex(l.dl) + " (list 0 of DG 0 at " +
                Hex(l.dg) + ")): length " + std::to_string(Length(b, l.dz[1])) + " does not match 48 + dz_data_length " +
                std::to_string(Get<uint64_t>(b, l.dz[1] + 40));
     }},
    {"ZipParameterNotTheRecordLength", [](Bytes& b, const SampleLayout& l) { Put<uint32_t>(b, l.dz[0] + 28, 12); },
     [](const Bytes&, const SampleLayout&) { return "zip parameter 12 differs from the record length 13"; }},
    {"UnknownZipType", [](Bytes& b, const SampleLayout& l) { b[l.dz[4] + 26] = 7; },
     [](const Bytes&, const SampleLayout&) { return "unknown zip type 7"; }},
    {"HeaderListZipTypeDiffers", [](Bytes& b, const SampleLayout& l) { b[RecordAt(b, l.hl) + 2] = 0; },
     [](const Bytes&, const SampleLayout&) { return "zip type 1 differs from the header list's zip type 0"; }, 5},
    {"DZStandsForAnotherBlock", [](Bytes& b, const SampleLayout& l) { b[l.dz[3] + 24] = 'S'; },
     [](const Bytes&, const SampleLayout&) { return "dz_org_block_type is \"ST\", expected DT"; }},
    {"ChannelOutsideItsRecord",
     [](Bytes& b, const SampleLayout& l) { Put<uint32_t>(b, RecordAt(b, l.channels[3]) + 4, 13); },
     [](const Bytes&, const SampleLayout& l) {
         // The one-byte flag moves from byte 12, the last of the record, to byte 13, the first one
         // outside it.
         return "DG 0 / CG 0 / CN 3 at " + Hex(l.channels[3]) +
                ": lies outside its record: bytes 13 to 13, but the record has 13 data bytes";
     }},
    {"BlockTooShortForItsLinks", [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.channels[2] + 8, 30); },
     [](const Bytes&, const SampleLayout& l) {
         // The 24-byte head and 8 links need 88 bytes. The line names the block by the link that
         // led to it, which is why channel 1 appears in a message about channel 2.
         return "CN block at " + Hex(l.channels[2]) + " (cn_cn_next of DG 0 / CG 0 / CN 1 at " + Hex(l.channels[1]) +
                "): length 30 cannot hold its 8 links";
     }},
    {"FewerLinksThanTheKindHas",
     [](Bytes& b, const SampleLayout& l) { Put<uint64_t>(b, l.cg + 16, 5); },
     [](const Bytes&, const SampleLayout& l) {
         // The sixth link still lies in the file, but the lowered count alone makes the block too
         // small for its kind.
         return "CG block at " + Hex(l.cg) + " (dg_cg_first of DG 0 at " + Hex(l.dg) + "): 5 links, at least 6 expected";
     }},
    {"UnfinalizedIdentification",
     [](Bytes& b, const SampleLayout&) {
         // Eight characters with the trailing space, the full width of the field, so nothing of
         // the old id remains. The flags at byte 60 are set as well, and the message quotes both.
         std::memcpy(b.data(), "UnFinMF ", 8);
         Put<uint16_t>(b, 60, 1);
     },
     [](const Bytes&, const SampleLayout&) {
         return "the identification block marks the file as unfinalized (\"UnFinMF\", flags 0x1, custom flags 0x0)";
     }},
    {"VersionTextDisagrees", [](Bytes& b, const SampleLayout&) { b[10] = '2'; },
     [](const Bytes&, const SampleLayout&) {
         // The version text starts at byte 8, so byte 10 is the digit after the point: "4.10"
         // turns into "4.20", while the number at byte 28 stays 410.
         return "identification block: version text \"4.20\" does not match version number 410";
     }},
};

// GoogleTest finds this overload by argument lookup and prints the name of the damage instead of
// the raw bytes of the struct.
void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

class DamagedFiles : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFiles, CheckReportsExactlyTheDamage) {
    TempDir dir;
    const std::string good = dir.Path("good.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(good, kBase));
    Bytes bytes = ReadAll(good);
    const SampleLayout layout = Locate(bytes);
    // Later rows index up to dz[4]. The 2600 data bytes fill exactly five blocks of 520, and the
    // test stops here if the writer splits them differently.
    ASSERT_EQ(layout.dz.size(), 5u);
    const Damage& damage = GetParam();
    damage.patch(bytes, layout);
    const std::string bad = dir.Path("bad.mf4");
    WriteAll(bad, bytes);

    const Result result = Inspect({"--check", bad});
    EXPECT_EQ(result.code, 1) << result.out;
    const std::vector<std::string> problems = ProblemLines(result);
    // Fatal, because an unexpected number of lines is the failure itself; extra problems caused by
    // the same damage count against the row too.
    ASSERT_EQ(problems.size(), damage.lines) << result.out;
    const std::string expected = damage.message(bytes, layout);
    for (const std::string& line : problems) {
        // Searching backwards from position 0 can match nowhere but at the start, so this tests
        // for the prefix.
        EXPECT_EQ(line.rfind(bad + ": ", 0), 0u) << line;
        EXPECT_NE(line.find(expected), std::string::npos) << "expected: " << expected << "\nin: " << line;
    }
    const std::string summary = std::to_string(damage.lines) + (damage.lines == 1 ? " problem found" : " problems found");
    EXPECT_EQ(Lines(result.out).back(), bad + ": " + summary);

    // The printout reads the metadata and the lists, not the data: it
    // reports what it meets, and nothing when the damage lies in the data.
    const Result printed = Inspect({bad});
    EXPECT_TRUE(printed.code == 0 || printed.code == 1) << printed.code;
    // Either exit code is accepted, but it must agree with the text: 1 exactly when standard error
    // mentions a problem.
    EXPECT_EQ(printed.code == 1, printed.err.find("problem") != std::string::npos) << printed.err;
}

// The row name becomes the last part of the test name, so it must be unique in the table and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DamagedFiles, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

TEST(DamagedFiles, SeveralDamagesGiveOneLineEach) {
    TempDir dir;
    const std::string good = dir.Path("good.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(good, kBase));
    Bytes bytes = ReadAll(good);
    const SampleLayout layout = Locate(bytes);
    // These four touch separate places: the group record, the names of channels 1 and 2, and the
    // data list. None of them moves a block, so the one layout serves all four patches. A name
    // missing from the table would patch nothing and show up as a wrong count below.
    for (const char* name : {"WrongCycleCount", "TextWithoutTerminator", "OffsetsThatDoNotAddUp", "TextNotUtf8"}) {
        for (const Damage& damage : kDamages)
            if (std::string(damage.name) == name) damage.patch(bytes, layout);
    }
    const std::string bad = dir.Path("bad.mf4");
    WriteAll(bad, bytes);
    const Result result = Inspect({"--check", bad});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(ProblemLines(result).size(), 4u) << result.out;
}

TEST(DamagedFiles, ADataBlockLinkedTwice) {
    TempDir dir;
    const std::string good = dir.Path("good.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(good, kBase));
    Bytes bytes = ReadAll(good);
    const SampleLayout layout = Locate(bytes);
    // Link 0 is the next list, so link 4 holds dl_data[3]. Both blocks hold 520 bytes, so the
    // offsets and the total still add up.
    Put<uint64_t>(bytes, layout.dl + 24 + 8 * 4, layout.dz[2]);  // dl_data[3] = dl_data[2]
    const std::string bad = dir.Path("bad.mf4");
    WriteAll(bad, bytes);
    const Result result = Inspect({"--check", bad});
    EXPECT_EQ(result.code, 1);
    // Looks for this one line without counting the others, since the block that lost its link may
    // be worth a line of its own.
    EXPECT_NE(result.out.find("DZ block at " + Hex(layout.dz[2]) + " is linked as data more than once"),
              std::string::npos)
        << result.out;
}

TEST(DamagedFiles, CycleCountOfAGroupWithoutRecords) {
    TempDir dir;
    const std::string path = dir.Path("count.mf4");
    const std::u16string p = U16(path);
    ASSERT_EQ(CreateMDF4(p.c_str(), nullptr, 410, nullptr), 1);
    // Declares a group with 4-byte records but never calls WriteData, so the count set next has no
    // data to match.
    ASSERT_EQ(CreateCG(u"declared", nullptr, 4), 1);
    SetCGCycleCount(5);  // reaches the file with the next write of the group
    // Four bytes at offset 0 fill the record exactly, which keeps the channel itself from adding a
    // second problem.
    CNDescription value = Channel("Value", 0, 0, 4);
    ASSERT_EQ(CreateCN(&value), 1);
    ASSERT_EQ(SaveMDF4(), 1);
    ASSERT_NE(CloseMDF4(), 0);
    const Result result = Inspect({"--check", path});
    EXPECT_EQ(result.code, 1);
    ASSERT_EQ(ProblemLines(result).size(), 1u) << result.out;
    EXPECT_NE(result.out.find("cg_cycle_count is 5, but the data group holds no data"), std::string::npos);
}

}  // namespace
}  // namespace trovex::inspect::test
