// The order of the writes of the record path: a process that dies between any
// two writes must leave a file whose every link leads to a complete block.
// The test watches every write to the file and reads the whole file back
// after each one, as a reader would find it after a crash at that moment.
//
// The watch replaces pwrite for this test program: the library's file layer
// issues one pwrite per transfer. Unwatched, it passes the call straight to
// the kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/dz_stream.h"
#include "test_data_reader.h"

namespace trovex::test::data {
namespace {

struct WriteWatch {
    bool armed = false;
    dev_t device = 0;
    ino_t inode = 0;
    int reader = -1;
    std::vector<uint32_t> recordLengths;  // of the data groups, in chain order
    uint32_t maxBlocksFirst = 256;
    uint64_t writes = 0;
    uint64_t checks = 0;
    std::string firstProblem;
};

WriteWatch watch;

std::vector<uint8_t> Snapshot(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// The file as a reader finds it now: every data group reached from the header
// block has sound data, and no cycle count is ahead of the records listed.
std::string CheckNow(const std::vector<uint8_t>& f) {
    const auto groups = DataGroups(f);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (IdAt(f, groups[i]) != "##DG") return "data group " + std::to_string(i) + " not in the file";
        if (i >= watch.recordLengths.size()) return "unexpected data group";
        const uint32_t length = watch.recordLengths[i];
        const GroupData data = ReadGroupData(f, groups[i], {length, i == 0 ? watch.maxBlocksFirst : 256});
        if (!data.Sound()) return "group " + std::to_string(i) + ": " + data.Problems();
        const uint64_t cg = FirstChannelGroup(f, groups[i]);
        if (cg == 0) continue;  // CreateDG done, CreateCG not yet
        if (IdAt(f, cg) != "##CG") return "channel group not in the file";
        const uint64_t count = CycleCount(f, cg);
        const uint64_t listed = data.records.size() / length;
        if (count > listed)
            return "cycle count " + std::to_string(count) + " ahead of " + std::to_string(listed) + " records listed";
        // Written after every block: behind by the records of the last one at most.
        const uint64_t last = data.blocks.empty() ? 0 : data.blocks.back().orgLength;
        if (count < (data.records.size() - last) / length)
            return "cycle count " + std::to_string(count) + " behind more than one block of " + std::to_string(listed) +
                   " records listed";
    }
    return {};
}

void AfterWrite(int fd) {
    if (!watch.armed) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_dev != watch.device || info.st_ino != watch.inode) return;
    ++watch.writes;
    if (!watch.firstProblem.empty()) return;
    ++watch.checks;
    const std::string problem = CheckNow(Snapshot(watch.reader));
    if (!problem.empty()) watch.firstProblem = "after write " + std::to_string(watch.writes) + ": " + problem;
}

}  // namespace
}  // namespace trovex::test::data

// On 64-bit Linux the system call takes the offset as one argument.
#if defined(__linux__) && defined(__LP64__)
#define TROVEX_TEST_WATCHES_WRITES 1
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    const auto written = static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buffer, count, offset));
    trovex::test::data::AfterWrite(fd);
    return written;
}
#endif

namespace trovex::test::data {
namespace {

class DataWriteOrder : public DataFileTest {
protected:
    void Arm() {
        watch = WriteWatch{};
        watch.reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(watch.reader, 0);
        struct stat info {};
        ASSERT_EQ(::fstat(watch.reader, &info), 0);
        watch.device = info.st_dev;
        watch.inode = info.st_ino;
        watch.armed = true;
    }
    void TearDown() override {
        watch.armed = false;
        if (watch.reader >= 0) ::close(watch.reader);
        watch.reader = -1;
        DataFileTest::TearDown();
    }
};

TEST_F(DataWriteOrder, EveryWriteLeavesAFileWhoseLinksLeadToCompleteBlocks) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    Start(8);
    Arm();
    watch.recordLengths = {8};
    watch.maxBlocksFirst = 5;
    // Lists of 5 blocks of 64 bytes, so that lists fill and chain often.
    WriterState& state = Writer();
    int32_t error = 0;
    state.recordStream = m4DZStreamEx::Attach(*state.currentDG, *state.currentCG, 64, 8, 5, error);
    ASSERT_TRUE(state.recordStream);

    const auto input = Pattern(8000);
    size_t done = 0;
    for (uint32_t call = 0; call < 40; ++call) {
        const uint32_t n = (call * 53) % 170;  // 0 included: a call that only flushes
        ASSERT_EQ(WriteData(input.data() + done, n, 0), TROVEX_WRITE_OK);
        done += n;
        ASSERT_EQ(Count(0), done / 8) << "after call " << call;
    }
    // A second data group: its header list, first list and link as well.
    watch.recordLengths.push_back(12);
    ASSERT_EQ(CreateDG(), 1);
    ASSERT_EQ(CreateCG(u"second", u"", 12), 1);
    for (uint32_t call = 0; call < 10; ++call) ASSERT_EQ(WriteData(input.data(), 100 + call, 32), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    watch.armed = false;

    EXPECT_EQ(watch.firstProblem, "");
    EXPECT_GT(watch.checks, 200u);
    const GroupData first = Data({8, 5, 64}, 0);
    ASSERT_TRUE(first.Sound()) << first.Problems();
    EXPECT_GT(first.lists.size(), 10u);
    EXPECT_EQ(first.records, std::vector<uint8_t>(input.begin(), input.begin() + done));
    const GroupData second = Data({12, 256, 32}, 1);
    ASSERT_TRUE(second.Sound()) << second.Problems();
    EXPECT_EQ(Count(1), second.records.size() / 12);
}

}  // namespace
}  // namespace trovex::test::data
