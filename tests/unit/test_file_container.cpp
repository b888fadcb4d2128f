// The file container: positioned file access (mDirectFile), the
// identification block and the header block that MDF4File::Create writes.
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "blocks/text_blocks.h"
#include "file/direct_file.h"
#include "file/mdf4_file.h"
#include "tests/support/read_only_file.h"

namespace trovex::test {
namespace {

// --- Identification block ---

struct IdentificationCase {
    int32_t version;
    const char* program;  // UTF-8, null for none
    std::string versionText;
    std::string programText;
    uint16_t versionNumber;
};

TEST(Identification, VersionAndProgramFieldsAreFormattedAndPadded) {
    const IdentificationCase cases[] = {
        {410, "abc", "4.10    ", "abc     ", 410},
        {400, "12345678", "4.00    ", "12345678", 400},           // exactly 8 bytes: no space
        {411, "123456789", "4.11    ", "12345678", 411},          // cut after the 8th byte
        {420, "abcdefg\xC3\xA9", "4.20    ", "abcdefg\xC3", 420},  // cut inside a character
        {410, "", "4.10    ", "        ", 410},
        {410, nullptr, "4.10    ", "trovex  ", 410},
        {5, "x", "0.05    ", "x       ", 5},
        {70000, "x", "700.00  ", "x       ", static_cast<uint16_t>(70000 & 0xFFFF)},  // low 16 bits
    };
    for (const IdentificationCase& c : cases) {
        ScratchFile scratch("id.mf4", c.program, c.version);
        ASSERT_TRUE(scratch.created);
        const std::vector<uint8_t> bytes = scratch.Bytes();
        ASSERT_EQ(bytes.size(), 168u);
        EXPECT_EQ(Text(bytes, 0, 8), "MDF     ");
        EXPECT_EQ(Text(bytes, 8, 8), c.versionText) << c.version;
        EXPECT_EQ(Text(bytes, 16, 8), c.programText) << (c.program ? c.program : "(null)");
        EXPECT_EQ(At<uint16_t>(bytes, 28), c.versionNumber) << c.version;
        for (uint64_t i : {24, 25, 26, 27}) EXPECT_EQ(bytes[i], 0) << i;
        for (uint64_t i = 30; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;  // never marked unfinalized
    }
}

TEST(Identification, Version410IsStoredAsTheBytes9A01) {
    ScratchFile scratch("v.mf4", "abc", 410);
    ASSERT_TRUE(scratch.created);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(bytes[28], 0x9A);
    EXPECT_EQ(bytes[29], 0x01);
}

TEST(Identification, TheHeaderBlockFollowsAt64WithZeroLinksAndRecord) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    ASSERT_EQ(bytes.size(), 168u);
    std::vector<uint8_t> expected(104, 0);
    std::memcpy(expected.data(), "##HD", 4);
    expected[8] = 104;
    expected[16] = 6;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 64, bytes.end()), expected);
    EXPECT_EQ(scratch.file.Header().GetPosition(), 64u);
    EXPECT_EQ(scratch.file.GetSize(), 168u);
}

TEST(CopyPadded, FillsWithSpacesOrEndsWithOneZero) {
    struct Case {
        const char* text;
        bool fill;
        std::string expected;  // the 6-byte field, which starts as all '#'
    };
    const Case cases[] = {
        {"ab", true, "ab    "},
        {"ab", false, std::string("ab\0###", 6)},
        {"abcdef", true, "abcdef"},
        {"abcdef", false, "abcdef"},  // full: no terminator
        {"abcdefgh", false, "abcdef"},
        {"", true, "      "},
        {"", false, std::string("\0#####", 6)},
    };
    for (const Case& c : cases) {
        uint8_t field[6];
        std::memset(field, '#', sizeof field);
        CopyPadded(field, sizeof field, c.text, c.fill);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 6), c.expected) << c.text << c.fill;
    }
}

// --- Creating, emptying, failing ---

TEST(MDF4FileCreate, EmptiesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.Path("old.mf4");
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(1000, 'x');
    }
    MDF4File file;
    ASSERT_EQ(file.Create(U16(path).c_str(), "t", 410), 1);
    EXPECT_EQ(std::filesystem::file_size(path), 168u);
}

TEST(MDF4FileCreate, FailsForAPathThatCannotBeCreated) {
    TempDir dir;
    const std::string path = dir.Path("missing/dir/x.mf4");
    MDF4File file;
    EXPECT_EQ(file.Create(U16(path).c_str(), "t", 410), 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(file.Create(nullptr, "t", 410), 0);
}

// --- Positioned access ---

TEST(DirectFile, AllocateRoundsTheEndUpToEight) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    MDF4File& file = scratch.file;
    const uint16_t two = 0x0202;
    ASSERT_EQ(file.Write(168, 2, &two), 1);
    ASSERT_EQ(file.GetSize(), 170u);
    EXPECT_EQ(file.Allocate(10), 176u);
    EXPECT_EQ(file.GetSize(), 186u);
    EXPECT_EQ(scratch.SizeOnDisk(), 170u);  // nothing written yet
    EXPECT_EQ(file.Allocate(0), 192u);
    EXPECT_EQ(file.GetSize(), 192u);
    EXPECT_EQ(file.Allocate(8), 192u);  // an aligned end is used as it is
    EXPECT_EQ(file.GetSize(), 200u);
}

TEST(DirectFile, AlignedRoomLeavesAGapThatLaterRoomFills) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    MDF4File& file = scratch.file;  // the end lies at 168
    EXPECT_EQ(file.AllocateAligned(4096, 4096), 4096u);
    EXPECT_EQ(file.GetSize(), 8192u);
    EXPECT_EQ(file.Allocate(100), 168u);     // into the gap 168..4096
    EXPECT_EQ(file.Allocate(3900), 8192u);   // too big for what is left: at the end
    EXPECT_EQ(file.Allocate(3824), 272u);    // exactly the rest of the gap
    EXPECT_EQ(file.Allocate(8), 12096u);     // the gap is used up
    EXPECT_EQ(file.AllocateAligned(16, 4096), 12288u);
    EXPECT_EQ(file.AllocateAligned(16, 3000), 0u);  // no power of two
    EXPECT_EQ(file.Allocate(8), 12104u);     // the new gap in front of the page
    EXPECT_EQ(file.GetSize(), 12304u);
}

TEST(DirectFile, ReadsAndWritesExactCountsAndTrackTheEnd) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    MDF4File& file = scratch.file;
    const char data[] = "0123456789";
    ASSERT_EQ(file.Write(300, 10, data), 1);  // beyond the end: the gap reads as zero
    EXPECT_EQ(file.GetSize(), 310u);
    ASSERT_EQ(file.Write(100, 4, data), 1);  // inside: the end stays
    EXPECT_EQ(file.GetSize(), 310u);

    char back[10] = {};
    ASSERT_EQ(file.Read(300, 10, back), 1);
    EXPECT_EQ(std::string(back, 10), "0123456789");
    uint8_t gap[4] = {9, 9, 9, 9};
    ASSERT_EQ(file.Read(200, 4, gap), 1);
    EXPECT_EQ(gap[0] | gap[1] | gap[2] | gap[3], 0);

    // A read that reaches past the end fails.
    EXPECT_EQ(file.Read(305, 10, back), 0);
    EXPECT_EQ(file.Read(10000, 1, back), 0);
    EXPECT_EQ(file.Read(~uint64_t{0} - 4, 8, back), 0);
    EXPECT_EQ(file.Write(~uint64_t{0} - 4, 8, data), 0);
}

// The view takes room handed out before only, and a cut closes it: no store
// can reach behind the end (which would fault), and Windows cuts a file
// only while no view reaches behind the new end.
TEST(DirectFile, AViewStoresInsideTheRecordedEndUntilACut) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    MDF4File& file = scratch.file;
    const uint64_t room = file.Allocate(4096);
    EXPECT_FALSE(file.OpenView(room, room + 4097));  // beyond the recorded end
    const char data[] = "abcdefgh";
    EXPECT_EQ(file.StoreUnnamed(room, 8, data), 0);  // no view: nothing stored
    ASSERT_TRUE(file.OpenView(room, room + 4096));
    ASSERT_EQ(file.StoreUnnamed(room + 4088, 8, data), 1);
    EXPECT_EQ(file.StoreUnnamed(room + 4089, 8, data), 0);
    char back[8] = {};
    ASSERT_EQ(file.Read(room + 4088, 8, back), 1);
    EXPECT_EQ(std::string(back, 8), "abcdefgh");
    ASSERT_TRUE(file.CutAt(room + 16));
    EXPECT_EQ(file.StoreUnnamed(room, 8, data), 0);
    EXPECT_EQ(file.GetSize(), room + 16);
}

TEST(DirectFile, AClosedFileReadsAndWritesNothing) {
    mDirectFile closed;
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_EQ(closed.GetSize(), 0u);
    char byte = 0;
    EXPECT_EQ(closed.Read(0, 1, &byte), 0);
    EXPECT_EQ(closed.Write(0, 1, &byte), 0);
    EXPECT_EQ(closed.Allocate(8), 0u);  // no room is handed out on a closed file
    EXPECT_EQ(closed.GetSize(), 0u);
    EXPECT_TRUE(closed.Close());

    TempDir dir;
    const std::string path = dir.Path("f.bin");
    mDirectFile file;
    ASSERT_TRUE(file.Create(U16(path).c_str()));
    EXPECT_EQ(file.GetSize(), 0u);
    ASSERT_EQ(file.Write(0, 1, &byte), 1);
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.Write(0, 1, &byte), 0);
}

TEST(DirectFile, DiscardDeletesOnlyAFileItMade) {
    TempDir dir;
    const std::string made = dir.Path("made.bin");
    const std::string found = dir.Path("found.bin");
    { std::ofstream(found) << "x"; }
    mDirectFile file;
    uint8_t byte = 0;
    ASSERT_TRUE(file.Create(U16(made).c_str()));
    EXPECT_TRUE(file.CloseAndDiscard(U16(made).c_str()));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(made));

    ASSERT_TRUE(file.Create(U16(found).c_str()));
    ASSERT_EQ(file.Write(0, 1, &byte), 1);
    EXPECT_TRUE(file.CloseAndDiscard(U16(found).c_str()));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(std::filesystem::file_size(found), 0u);  // kept, empty as Create left it

#ifdef _WIN32
    // Nobody renames or deletes a file the writer holds: the path names it
    // until it is discarded.
    ASSERT_TRUE(file.Create(U16(made).c_str()));
    std::error_code error;
    std::filesystem::rename(made, dir.Path("moved.bin"), error);
    EXPECT_TRUE(error);
    EXPECT_FALSE(std::filesystem::remove(made, error));
    EXPECT_TRUE(file.CloseAndDiscard(U16(made).c_str()));
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("moved.bin")));
#else
    // A path that no longer names the file made: whatever is there now stays.
    ASSERT_TRUE(file.Create(U16(made).c_str()));
    std::filesystem::rename(made, dir.Path("moved.bin"));
    { std::ofstream(made) << "other"; }
    EXPECT_FALSE(file.CloseAndDiscard(U16(made).c_str()));
    EXPECT_EQ(std::filesystem::file_size(made), 5u);
    EXPECT_TRUE(std::filesystem::exists(dir.Path("moved.bin")));
#endif
}

TEST(DirectFile, CreatingAgainClosesTheFileOpenedBefore) {
    TempDir dir;
    const std::u16string first = U16(dir.Path("a.bin"));
    const std::u16string second = U16(dir.Path("b.bin"));
    mDirectFile file;
    ASSERT_TRUE(file.Create(first.c_str()));
    ASSERT_TRUE(file.Create(first.c_str()));  // the same path again
    ASSERT_TRUE(file.Create(second.c_str()));
    mDirectFile other;
    EXPECT_TRUE(other.Create(first.c_str()));  // no longer held
}

// --- A second writer on the same path ---

TEST(FileLock, ASecondWriterInThisProcessCannotEmptyAnOpenFile) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    const std::vector<uint8_t> before = scratch.Bytes();
    const std::u16string path = U16(scratch.path);

    mDirectFile second;
    EXPECT_FALSE(second.Create(path.c_str()));
    EXPECT_FALSE(second.IsOpen());
    MDF4File third;
    EXPECT_EQ(third.Create(path.c_str(), "x", 400), 0);
    EXPECT_EQ(scratch.Bytes(), before);  // intact

    // Readers are not locked out.
    ReadOnlyFile reader;
    ASSERT_TRUE(reader.Open(scratch.path));
    EXPECT_EQ(reader.GetSize(), 168u);
    char magic[3] = {};
    EXPECT_EQ(reader.Read(0, 3, magic), 1);
    EXPECT_EQ(std::string(magic, 3), "MDF");
    EXPECT_EQ(ReadAll(scratch.path).size(), 168u);

    // The first writer goes on; once it closes, the path is free again.
    M4TXBlock text("still mine");
    EXPECT_EQ(text.Place(&scratch.file, kPlaceAll), 168u);
    scratch.file.Close();
    EXPECT_TRUE(second.Create(path.c_str()));
}

#ifndef _WIN32  // fork: on Windows the share mode is per handle, which the test above shows
TEST(FileLock, AWriterInAnotherProcessBlocksThisOne) {
    TempDir dir;
    const std::string path = dir.Path("held.mf4");
    ChildProcess holder([&] {
        auto* file = new MDF4File();  // left open until the child ends
        return file->Create(U16(path).c_str(), "child", 410);
    });
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.SetUpResult(), 1);
    const std::vector<uint8_t> before = ReadAll(path);
    ASSERT_EQ(before.size(), 168u);

    MDF4File file;
    EXPECT_EQ(file.Create(U16(path).c_str(), "parent", 410), 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(Text(ReadAll(path), 16, 8), "child   ");

    EXPECT_TRUE(holder.Finish());
    EXPECT_EQ(file.Create(U16(path).c_str(), "parent", 410), 1);
}

TEST(FileLock, AnotherProcessCannotEmptyTheFileThisOneHolds) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    const std::vector<uint8_t> before = scratch.Bytes();
    const std::string path = scratch.path;
    const int result = RunInChild([&] {
        MDF4File other;
        return other.Create(U16(path).c_str(), "other", 410);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(scratch.Bytes(), before);
    // This process still writes to it.
    M4TXBlock text("abc");
    EXPECT_EQ(text.Place(&scratch.file, kPlaceAll), 168u);
    EXPECT_EQ(TextBlockAt(scratch.Bytes(), 168), "abc");
}

#endif

}  // namespace
}  // namespace trovex::test
