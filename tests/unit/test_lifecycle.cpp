// CreateMDF4, SaveMDF4 and CloseMDF4, the writer state they share, the
// locale step of the text conversion, and calls out of order.
#include "test_support.h"

#include <ctime>

#ifndef _WIN32
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "file/direct_file.h"
#include "interface/writer_state.h"
#include "platform/runtime.h"

namespace trovex::test {
namespace {

using Lifecycle = WriterTest;

TEST_F(Lifecycle, EveryFunctionIsHarmlessBeforeTheFirstCreate) {
    EXPECT_EQ(SaveMDF4(), 0);
    EXPECT_EQ(CloseMDF4(), -1);
    CreateHD(u"<HDcomment/>", 1600000000, 2);
    CreateFH(u"<FHcomment/>");
    EXPECT_EQ(CreateDG(), 0);
    EXPECT_EQ(CreateCG(u"g", u"c", 4), 0);
    SetCGCycleCount(5);
    const CNDescription channel = Channel("x", 0, 0, 4);
    EXPECT_EQ(CreateCN(&channel), 0);
    EXPECT_EQ(CreateCN(nullptr), 0);
    EXPECT_EQ(CloseMDF4(), -1);
    EXPECT_EQ(Writer().currentFile, nullptr);  // none of them made a file object
    EXPECT_EQ(Writer().currentDG, nullptr);
    EXPECT_EQ(Writer().currentCG, nullptr);
}

TEST_F(Lifecycle, CreateWritesIdentificationAndHeaderBlock) {
    ASSERT_TRUE(Create("abc.mf4", u"abc", 410));
    const std::vector<uint8_t> bytes = Bytes();
    ASSERT_EQ(bytes.size(), 168u);
    EXPECT_EQ(Text(bytes, 0, 8), "MDF     ");
    EXPECT_EQ(Text(bytes, 8, 8), "4.10    ");
    EXPECT_EQ(Text(bytes, 16, 8), "abc     ");
    EXPECT_EQ(bytes[28], 0x9A);
    EXPECT_EQ(bytes[29], 0x01);
    const FileBlock header = ReadBlock(bytes, 64);
    EXPECT_EQ(header.id, "##HD");
    EXPECT_EQ(header.length, 104u);
    EXPECT_EQ(header.linkCount, 6u);
    for (uint64_t i = 88; i < 168; ++i) EXPECT_EQ(bytes[i], 0) << i;  // links and record
}

TEST_F(Lifecycle, TheProgramIdentifierIsConvertedCutAndPadded) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", "        "},
        {u"12345678", "12345678"},
        {u"123456789", "12345678"},
        {u"abcdefg\u00E9", "abcdefg\xC3"},                       // cut inside a character
        {u"\u20AC\u20AC\u20AC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82"},  // 9 bytes of UTF-8
        {std::u16string{u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b   "},  // lone surrogate
    };
    int n = 0;
    for (const auto& [program, expected] : cases) {
        ASSERT_TRUE(Create("p" + std::to_string(n++) + ".mf4", program.c_str()));
        EXPECT_EQ(Text(Bytes(), 16, 8), expected);
    }
    ASSERT_TRUE(Create("null.mf4", nullptr));
    EXPECT_EQ(Text(Bytes(), 16, 8), "trovex  ");
    ASSERT_TRUE(Create("v400.mf4", u"x", 400));
    EXPECT_EQ(Text(Bytes(), 8, 8), "4.00    ");
}

TEST_F(Lifecycle, SaveRightAfterCreateRewritesTheHeaderBlockUnchanged) {
    ASSERT_TRUE(Create());
    const std::vector<uint8_t> before = Bytes();
    EXPECT_EQ(SaveMDF4(), 1);
    EXPECT_EQ(Bytes(), before);
}

TEST_F(Lifecycle, CloseStoresTheHeaderLinksSaveMDF4LeftAndASecondCloseReportsNoFile) {
    ASSERT_TRUE(Create());
    EXPECT_EQ(CreateDG(), 1);  // sets the header block's link in memory
    std::vector<uint8_t> before = Bytes();
    const uint64_t group = Writer().currentDG->GetPosition();
    EXPECT_EQ(At<uint64_t>(before, 64 + 24), 0u);
    EXPECT_EQ(CloseMDF4(), 1);
    // Only the link has changed: the header block's fixed part is rewritten.
    EXPECT_EQ(At<uint64_t>(Bytes(), 64 + 24), group);
    std::memcpy(before.data() + 64 + 24, &group, sizeof group);
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(CloseMDF4(), -1);
    EXPECT_EQ(SaveMDF4(), 0);
    // In the closed state everything still runs, and nothing reaches the disk.
    CreateHD(u"late", 1, 1);
    CreateFH(u"late");
    EXPECT_EQ(CreateDG(), 0);
    EXPECT_EQ(CreateCG(u"g", u"c", 4), 0);
    SetCGCycleCount(9);
    const CNDescription channel = Channel("x", 0, 0, 4);
    EXPECT_EQ(CreateCN(&channel), 0);
    EXPECT_EQ(Bytes(), before);
    EXPECT_NE(Writer().currentFile, nullptr);  // the closed file object stays
}

TEST_F(Lifecycle, ASecondCreateStartsFromScratch) {
    ASSERT_TRUE(Create("first.mf4", u"first", 410, u"C"));
    ASSERT_EQ(CreateCG(u"g", u"c", 4), 1);
    const CNDescription channel = Channel("x", 0, 0, 4);
    ASSERT_EQ(CreateCN(&channel), 1);
    CreateFH(u"history");
    const WriterState& state = Writer();
    ASSERT_NE(state.currentDG, nullptr);
    ASSERT_NE(state.currentCC, nullptr);
    ASSERT_NE(state.currentFH, nullptr);
    const std::string firstPath = path;
    const std::vector<uint8_t> first = Bytes();

    // Without CloseMDF4: the first file is closed as it stands.
    ASSERT_TRUE(Create("second.mf4", u"second", 400, u"POSIX"));
    EXPECT_EQ(state.currentFH, nullptr);
    EXPECT_EQ(state.currentDG, nullptr);
    EXPECT_EQ(state.currentCG, nullptr);
    EXPECT_EQ(state.currentCN, nullptr);
    EXPECT_EQ(state.currentCC, nullptr);
    EXPECT_EQ(state.recordStream, nullptr);
    EXPECT_EQ(Bytes().size(), 168u);
    EXPECT_EQ(Text(Bytes(), 16, 8), "second  ");
    EXPECT_EQ(ReadAll(firstPath), first);
    EXPECT_EQ(At<uint64_t>(first, 64 + 24), 0u);  // its header block was never rewritten
    mDirectFile other;
    EXPECT_TRUE(other.Create(U16(firstPath).c_str()));  // and it is no longer held
}

TEST_F(Lifecycle, APathOutsideAsciiIsUsedAsUtf8) {
    const std::u16string name = u"Me\u00DFfahrt \u20AC \U0001F600.mf4";
    const std::u16string full = U16(dir.Path("")) + name;
    ASSERT_EQ(CreateMDF4(full.c_str(), u"x", 410, nullptr), 1);
    EXPECT_NE(CloseMDF4(), 0);
#ifdef _WIN32
    // Windows names are UTF-16: the name is the one given.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(full)), 168u);
#else
    path = dir.Path("Me\xC3\x9F" "fahrt \xE2\x82\xAC \xF0\x9F\x98\x80.mf4");
    EXPECT_EQ(Bytes().size(), 168u);
#endif
}

TEST_F(Lifecycle, CreatingTheOpenPathAgainStartsItAfresh) {
    ASSERT_TRUE(Create("same.mf4"));
    ASSERT_EQ(CreateCG(u"g", u"c", 4), 1);
    ASSERT_GT(Bytes().size(), 168u);
    ASSERT_TRUE(Create("same.mf4", u"again"));
    EXPECT_EQ(Bytes().size(), 168u);
    EXPECT_EQ(Text(Bytes(), 16, 8), "again   ");
}

TEST_F(Lifecycle, AFailedCreateLeavesAClosedFile) {
    path = dir.Path("missing/x.mf4");
    EXPECT_EQ(CreateMDF4(U16(path).c_str(), u"x", 410, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(SaveMDF4(), 0);
    EXPECT_EQ(CreateDG(), 0);
    EXPECT_EQ(CreateCG(u"g", u"c", 4), 0);
    EXPECT_EQ(CloseMDF4(), -1);

    EXPECT_EQ(CreateMDF4(nullptr, u"x", 410, nullptr), 0);
    EXPECT_EQ(SaveMDF4(), 0);
    EXPECT_EQ(CloseMDF4(), -1);
    ASSERT_TRUE(Create());  // and the next one works
    EXPECT_EQ(SaveMDF4(), 1);
}

TEST_F(Lifecycle, TheStartTimeIsTheClockInWholeSeconds) {
    const auto before = static_cast<uint64_t>(std::time(nullptr));
    ASSERT_TRUE(Create());
    const auto after = static_cast<uint64_t>(std::time(nullptr));
    // A packed record: its fields are copied out before they are compared.
    const m4TimeRecord& start = Writer().startTime;
    const uint64_t time = start.time_ns;
    const int16_t tz = start.tz_offset_min;
    const int16_t dst = start.dst_offset_min;
    const uint8_t flags = start.time_flags;
    EXPECT_EQ(time % 1000000000ull, 0u);
    EXPECT_GE(time, before * 1000000000ull);
    EXPECT_LE(time, after * 1000000000ull);
    // UTC, with the offsets of the local time at that moment.
    const UtcOffsets offsets = LocalUtcOffsets(static_cast<int64_t>(time / 1000000000ull));
    EXPECT_EQ(tz, offsets.zoneMinutes);
    EXPECT_EQ(dst, offsets.daylightMinutes);
    EXPECT_EQ(flags, 2);
}

#ifndef _WIN32  // fork, RLIMIT_FSIZE, mkfifo
// CreateMDF4 in a child whose files cannot grow past 16 bytes, so that the
// identification block cannot be written; the child's result is its status.
int CreateUnderTinyFileLimit(const std::string& target) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(CreateMDF4(U16(target).c_str(), u"x", 410, nullptr));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Lifecycle, AFailedFirstWriteDeletesOnlyAFileTheCallMade) {
    const std::string made = dir.Path("new.mf4");
    EXPECT_EQ(CreateUnderTinyFileLimit(made), 0);
    EXPECT_FALSE(std::filesystem::exists(made));

    const std::string found = dir.Path("old.mf4");
    { std::ofstream(found) << "an older measurement"; }
    EXPECT_EQ(CreateUnderTinyFileLimit(found), 0);
    ASSERT_TRUE(std::filesystem::exists(found));
    EXPECT_EQ(std::filesystem::file_size(found), 0u);  // no piece of an identification block
}

TEST_F(Lifecycle, APathThatIsNoRegularFileIsRefusedAndLeftAlone) {
    const std::string fifo = dir.Path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& target : {fifo, std::string("/dev/null"), dir.Path("")}) {
        EXPECT_EQ(CreateMDF4(U16(target).c_str(), u"x", 410, nullptr), 0) << target;
        EXPECT_EQ(CloseMDF4(), -1);
        EXPECT_TRUE(std::filesystem::exists(target)) << target;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}
#else
TEST_F(Lifecycle, APathThatIsNoRegularFileIsRefusedAndLeftAlone) {
    for (const std::string& target : {std::string("NUL"), std::string("CON"), dir.Path("")}) {
        EXPECT_EQ(CreateMDF4(U16(target).c_str(), u"x", 410, nullptr), 0) << target;
        EXPECT_EQ(CloseMDF4(), -1);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path("")));
}
#endif

// --- A second writer on the same path ---

TEST_F(Lifecycle, CreateFailsWhileAnotherWriterOfThisProcessHoldsTheFile) {
    path = dir.Path("held.mf4");
    mDirectFile holder;
    ASSERT_TRUE(holder.Create(U16(path).c_str()));
    ASSERT_EQ(holder.Write(0, 5, "hello"), 1);
    EXPECT_EQ(CreateMDF4(U16(path).c_str(), u"x", 410, nullptr), 0);
    EXPECT_EQ(Text(ReadAll(path), 0, 5), "hello");
    EXPECT_EQ(ReadAll(path).size(), 5u);
    holder.Close();
    EXPECT_EQ(CreateMDF4(U16(path).c_str(), u"x", 410, nullptr), 1);
}

#ifndef _WIN32  // fork: on Windows the share mode is per handle, which the test above shows
TEST_F(Lifecycle, CreateFailsWhileAnotherProcessHoldsTheFile) {
    path = dir.Path("held.mf4");
    const std::string held = path;
    ChildProcess holder([&] {
        ResetWriter();
        return static_cast<int>(CreateMDF4(U16(held).c_str(), u"child", 410, nullptr));
    });
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.SetUpResult(), 1);
    const std::vector<uint8_t> before = ReadAll(path);
    EXPECT_EQ(CreateMDF4(U16(path).c_str(), u"parent", 410, nullptr), 0);
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(Text(before, 16, 8), "child   ");
    EXPECT_EQ(CreateDG(), 0);  // the failed create left a closed file
    EXPECT_TRUE(holder.Finish());
}

TEST_F(Lifecycle, AnotherProcessCannotEmptyTheOpenFile) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(u"g", u"c", 4), 1);
    // Stored, so that the child's close of its copy of the file has nothing to store.
    ASSERT_EQ(SaveMDF4(), 1);
    const std::vector<uint8_t> before = Bytes();
    const std::string held = path;
    const int result = RunInChild([&] {
        ResetWriter();  // releases the inherited file object; the lock stays with the parent
        return static_cast<int>(CreateMDF4(U16(held).c_str(), u"other", 410, nullptr));
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(CreateDG(), 1);  // this writer goes on
    EXPECT_EQ(SaveMDF4(), 1);
    EXPECT_GT(Bytes().size(), before.size());
}

#endif

// --- The locale ---

// The locale argument is not read: the same texts give the same bytes
// whatever it names, and the process locale stays the host's.
TEST_F(Lifecycle, TheLocaleArgumentChangesNeitherTheFileNorTheProcessLocale) {
    std::setlocale(LC_ALL, "C");
    const std::u16string longName(300, u'x');
    std::vector<std::vector<uint8_t>> files;
    for (const char16_t* locale : {static_cast<const char16_t*>(nullptr), u"C.UTF-8", u"de-DE", u"Klingon",
                                   longName.c_str()}) {
        ASSERT_TRUE(Create("a.mf4", u"x", 410, locale));
        CreateHD(u"<HDcomment><TX>\u00E4\u20AC</TX></HDcomment>", 1700000000, 2);
        ASSERT_EQ(CreateCG(u"Gr\u00F6\u00DFe", u"", 4), 1);
        ASSERT_EQ(SaveMDF4(), 1);
        ASSERT_EQ(CloseMDF4(), 1);
        EXPECT_EQ(ProcessLocale(), "C");
        files.push_back(Bytes());
    }
    for (const std::vector<uint8_t>& file : files) EXPECT_EQ(file, files[0]);
}

// --- No exception crosses the interface ---

TEST_F(Lifecycle, RunningOutOfMemoryIsAFailureNotACrash) {
    path = dir.Path("oom.mf4");
    const std::u16string target = U16(path);
    // 12 million euro signs: 24 MB of UTF-16, 36 MB as UTF-8, more than the
    // child may allocate, and above the size malloc ever serves from memory
    // freed before (earlier tests and their worker threads leave some).
    const std::u16string huge(12000000, u'\u20AC');
    const int result = RunWithMemoryLimit(uint64_t{4} << 20, [&]() -> int {
        ResetWriter();
        if (CreateMDF4(huge.c_str(), u"x", 410, nullptr) != 0) return 2;
        if (CreateMDF4(target.c_str(), huge.c_str(), 410, nullptr) != 0) return 3;
        if (CreateMDF4(target.c_str(), u"x", 410, huge.c_str()) != 1) return 4;  // the locale is not read
        if (CreateMDF4(target.c_str(), u"x", 410, nullptr) != 1) return 5;
        CreateHD(huge.c_str(), 1, 1);
        CreateFH(huge.c_str());
        if (CreateCG(huge.c_str(), u"", 4) != 0) return 6;
        if (CreateCG(u"g", huge.c_str(), 4) != 0) return 7;
        if (CreateCG(u"g", u"c", 4) != 1) return 8;
        const CNDescription channel = Channel("x", 0, 0, 4);
        if (CreateCN(&channel) != 1) return 9;
        if (SaveMDF4() != 1) return 10;
        if (CloseMDF4() == 0) return 11;
        return 0;
    });
    if (result == kNoMemoryLimit) GTEST_SKIP() << "no memory limit can be set here";
    ASSERT_EQ(result, 0) << "98: an exception escaped; -1: a crash";

    // What the child left is a consistent file: no header comment, and only
    // the channel group whose call succeeded; the calls that ran out of
    // memory left nothing linked.
    const std::vector<uint8_t> bytes = Bytes();
    const FileBlock header = ReadBlock(bytes, 64);
    EXPECT_EQ(header.Link(5), 0u);
    const FileBlock data = ReadBlock(bytes, header.Link(0));
    ASSERT_EQ(data.id, "##DG");
    FileBlock group = ReadBlock(bytes, data.Link(1));
    int groups = 1;
    while (group.Link(0) != 0) {
        ASSERT_EQ(group.id, "##CG");
        group = ReadBlock(bytes, group.Link(0));
        ++groups;
    }
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(TextBlockAt(bytes, group.Link(2)), "g");
    EXPECT_EQ(TextBlockAt(bytes, group.Link(5)), "c");
    EXPECT_EQ(IdAt(bytes, group.Link(1)), "##CN");
}

// --- Failing writes ---

#ifndef _WIN32  // reopens the writer's descriptor through /proc
TEST_F(Lifecycle, WritesThatFailAreReportedByTheResults) {
    ASSERT_TRUE(Create());
    ASSERT_EQ(CreateCG(u"g", u"c", 4), 1);
    const CNDescription channel = Channel("x", 0, 0, 4);
    ASSERT_EQ(CreateCN(&channel), 1);
    const std::vector<uint8_t> before = Bytes();
    ASSERT_TRUE(ReopenDescriptor(path, O_RDONLY));  // from here on every write fails

    EXPECT_EQ(SaveMDF4(), 0);
    CreateHD(u"c", 1, 1);
    CreateFH(u"h");
    EXPECT_EQ(CreateCN(&channel), 0);
    SetCGCycleCount(3);
    EXPECT_EQ(CreateCG(u"g", u"c", 4), 0);
    EXPECT_EQ(CreateDG(), 0);
    EXPECT_EQ(CreateCG(nullptr, nullptr, 4), 0);
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(CloseMDF4(), 0);  // the header block's new link cannot be stored
    EXPECT_EQ(CloseMDF4(), -1);  // closed all the same
}

#endif

}  // namespace
}  // namespace trovex::test
