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

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
    uint32_t maxBlocksFirst = kBlocksPerList;
    bool inflate = true;
    uint64_t attempts = 0;  // writes tried while armed
    uint64_t failAt = 0;    // this attempt fails with EIO; 0: none
    uint64_t writes = 0;
    uint64_t checks = 0;
    std::string firstProblem;
    // Record space a list named rests this long on the test's clock (11);
    // 0: not watched.
    uint64_t graceMs = 0;
    struct NamedSpan {
        uint64_t from, to;
        uint64_t lastNamed;  // the clock when a list named it last
    };
    std::vector<NamedSpan> named;
    uint64_t rewrittenAfterRest = 0;  // writes of other content into space that had rested
};

WriteWatch watch;
// The compression workers write too: one write at a time is watched, and the
// file is checked between them as a reader would find it. The test's own
// thread takes the same lock to arm, change, read or end the watch, since
// workers of an earlier call may still be writing.
std::mutex watchLock;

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

// The invariant of the record stream's protocol (data/list_chain.h) a
// problem of the test reader breaks: a DT block or a chain that declares part
// of a record breaks (4), anything else a link that leads to a block or list
// that is not whole (1).
std::string Invariant(const std::string& problem) {
    const bool partial = problem.find("part of a record") != std::string::npos ||
                         problem.find("whole number") != std::string::npos;
    return partial ? "(4) whole records only: " : "(1) whole before linked: ";
}

// The file as a reader finds it now: every data group reached from the header
// block has sound data, and its cycle count is that of the records listed.
// Each failure names the invariant it breaks.
std::string CheckNow(const std::vector<uint8_t>& f) {
    const auto groups = DataGroups(f);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (IdAt(f, groups[i]) != "##DG") return "(1) whole before linked: data group " + std::to_string(i) + " not in the file";
        if (i >= watch.recordLengths.size()) return "unexpected data group";
        const uint32_t length = watch.recordLengths[i];
        const GroupData data =
            ReadGroupData(f, groups[i], {length, i == 0 ? watch.maxBlocksFirst : kBlocksPerList, 0, watch.inflate, false});
        if (!data.Sound()) return Invariant(data.Problems()) + "group " + std::to_string(i) + ": " + data.Problems();
        const uint64_t cg = FirstChannelGroup(f, groups[i]);
        if (cg == 0) continue;  // CreateDG done, CreateCG not yet
        if (IdAt(f, cg) != "##CG") return "(1) whole before linked: channel group not in the file";
        const uint64_t count = CycleCount(f, cg);
        uint64_t stored = 0;
        for (const BlockView& b : data.blocks) stored += b.orgLength;
        const uint64_t listed = stored / length;
        // The list and the count change in one write: never apart, not even
        // around a write that failed.
        if (count != listed)
            return "(3) count equals the records listed: cycle count " + std::to_string(count) + " for " +
                   std::to_string(listed) + " records listed";
    }
    return {};
}

// The bytes the lists of `f` name as record data: the data of DT blocks,
// DZ blocks whole.
std::vector<std::pair<uint64_t, uint64_t>> NamedData(const std::vector<uint8_t>& f) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    const auto groups = DataGroups(f);
    for (size_t i = 0; i < groups.size() && i < watch.recordLengths.size(); ++i) {
        const GroupData data = ReadGroupData(
            f, groups[i], {watch.recordLengths[i], i == 0 ? watch.maxBlocksFirst : kBlocksPerList, 0, false, false});
        for (const BlockView& b : data.blocks)
            spans.emplace_back(b.resting ? b.position + 24 : b.position,
                               b.resting ? b.position + 24 + b.orgLength : b.position + 48 + b.dataLength);
    }
    return spans;
}

void NoteNamedData(const std::vector<uint8_t>& f) {
    const uint64_t now = SteadyMilliseconds();
    for (const auto& [from, to] : NamedData(f)) {
        auto known = std::find_if(watch.named.begin(), watch.named.end(),
                                  [&](const WriteWatch::NamedSpan& s) { return s.from == from && s.to == to; });
        if (known == watch.named.end()) watch.named.push_back({from, to, now});
        else known->lastNamed = now;
    }
}

// (11): a write that changes bytes a list named, before they rested.
void CheckRest(const std::vector<uint8_t>& before, const uint8_t* bytes, uint64_t from, uint64_t count) {
    const uint64_t now = SteadyMilliseconds();
    for (const WriteWatch::NamedSpan& span : watch.named) {
        const uint64_t a = std::max(span.from, from), b = std::min(span.to, from + count);
        if (a >= b) continue;
        bool changes = false;
        for (uint64_t at = a; at < b && !changes; ++at) changes = at >= before.size() || before[at] != bytes[at - from];
        if (!changes) continue;
        if (span.lastNamed + watch.graceMs > now) {
            watch.firstProblem = "(11) record space stays put: write " + std::to_string(watch.writes + 1) + " at " +
                                 std::to_string(from) + " changes bytes " + std::to_string(a) + ".." +
                                 std::to_string(b) + " a list named at " + std::to_string(span.lastNamed) +
                                 ", now " + std::to_string(now);
            return;
        }
        ++watch.rewrittenAfterRest;
    }
}

bool Watched(int fd) {
    if (!watch.armed) return false;
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_dev == watch.device && info.st_ino == watch.inode;
}

// A process killed inside a write that spans pages may leave the write done
// up to any page boundary: the kernel copies page by page and stops between
// pages for a fatal signal (and a full disk stops it the same way).
void BeforeWrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (!Watched(fd) || !watch.firstProblem.empty()) return;
    const auto from = static_cast<uint64_t>(offset);
    if (watch.graceMs != 0) {
        CheckRest(Snapshot(watch.reader), static_cast<const uint8_t*>(buffer), from, count);
        if (!watch.firstProblem.empty()) return;
    }
    uint64_t boundary = (from / kPage + 1) * kPage;
    if (boundary >= from + count) return;
    const std::vector<uint8_t> before = Snapshot(watch.reader);
    for (; boundary < from + count; boundary += kPage) {
        std::vector<uint8_t> torn = before;
        if (torn.size() < boundary) torn.resize(static_cast<size_t>(boundary), 0);
        std::memcpy(torn.data() + from, buffer, static_cast<size_t>(boundary - from));
        ++watch.checks;
        const std::string problem = CheckNow(torn);
        if (!problem.empty()) {
            watch.firstProblem = "write " + std::to_string(watch.writes + 1) + " of " + std::to_string(count) +
                                 " bytes at " + std::to_string(from) + " torn at " + std::to_string(boundary) + ": " +
                                 problem;
            return;
        }
    }
}

bool FailNow(int fd) {
    if (!Watched(fd)) return false;
    return ++watch.attempts == watch.failAt;
}

void AfterWrite(int fd) {
    if (!Watched(fd)) return;
    ++watch.writes;
    if (!watch.firstProblem.empty()) return;
    ++watch.checks;
    const std::vector<uint8_t> now = Snapshot(watch.reader);
    const std::string problem = CheckNow(now);
    if (!problem.empty()) watch.firstProblem = "after write " + std::to_string(watch.writes) + ": " + problem;
    if (watch.graceMs != 0) NoteNamedData(now);
}

}  // namespace
}  // namespace trovex::test::data

// On 64-bit Linux the system call takes the offset as one argument.
#if defined(__linux__) && defined(__LP64__)
#define TROVEX_TEST_WATCHES_WRITES 1
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    const std::lock_guard<std::mutex> one(trovex::test::data::watchLock);
    if (trovex::test::data::FailNow(fd)) {
        errno = EIO;
        return -1;
    }
    trovex::test::data::BeforeWrite(fd, buffer, count, offset);
    const auto written = static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buffer, count, offset));
    trovex::test::data::AfterWrite(fd);
    return written;
}
#endif

namespace trovex::test::data {
namespace {

class DataWriteOrder : public DataFileTest {
protected:
    // Starts watching the writes to the file, with the settings `configure`
    // makes: in one step, so that no write is watched with half of them.
    void Arm(const std::function<void(WriteWatch&)>& configure = {}) {
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        struct stat info {};
        ASSERT_EQ(::fstat(reader, &info), 0);
        const std::lock_guard<std::mutex> guard(watchLock);
        watch = WriteWatch{};
        if (configure) configure(watch);
        watch.reader = reader;
        watch.device = info.st_dev;
        watch.inode = info.st_ino;
        watch.armed = true;
    }
    void Change(const std::function<void(WriteWatch&)>& change) {
        const std::lock_guard<std::mutex> guard(watchLock);
        change(watch);
    }
    // What the watch has seen so far.
    WriteWatch Seen() {
        const std::lock_guard<std::mutex> guard(watchLock);
        return watch;
    }
    // Stops watching; whether the write set to fail was reached. A write
    // after this is neither watched nor counted.
    bool Disarm() {
        const std::lock_guard<std::mutex> guard(watchLock);
        watch.armed = false;
        if (watch.reader >= 0) ::close(watch.reader);
        watch.reader = -1;
        return watch.failAt != 0 && watch.attempts >= watch.failAt;
    }
    void TearDown() override {
        Disarm();
        DataFileTest::TearDown();
    }
    // A watched file whose first data group's stream has lists of five
    // blocks (or `maxBlocks`) of `blockSize` and `threads` workers, so that
    // lists fill often.
    // With `graceMs`, record space rests that long, and the watch checks
    // that it stays put (11).
    void StartWatchedStream(uint32_t blockSize, unsigned threads, uint32_t graceMs = 0, uint32_t maxBlocks = 5) {
        Start(8);
        Arm([&](WriteWatch& w) {
            w.recordLengths = {8};
            w.maxBlocksFirst = maxBlocks;
            w.graceMs = graceMs;
        });
        WriterState& state = Writer();
        StreamResult error = StreamResult::kOk;
        state.recordStream = m4DZStream::Attach(*state.currentFile, *state.currentDG, *state.currentCG, blockSize,
                                                8, maxBlocks, error, threads, graceMs);
        ASSERT_TRUE(state.recordStream);
        ASSERT_EQ(state.recordStream->Workers(), threads);
    }
};

// With workers: rooms wait listed as DT blocks while the next records go to
// other units' rooms, and the workers' blocks are listed later, folded into
// the head list. Calls of random sizes split records and fill rooms at any
// byte; blocks of two records and lists of five make every path frequent.
TEST_F(DataWriteOrder, WithWorkersEveryWriteLeavesAFileWhoseLinksLeadToCompleteBlocks) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    // The files are read with the layout rules of worker streams.
    if (!WorkersOn()) GTEST_SKIP() << "runs with the suite of worker streams";
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        StartWatchedStream(16, threads);
        if (HasFatalFailure()) return;
        const auto input = Pattern(2400);
        uint64_t seed = 12345;
        size_t done = 0;
        while (done < input.size() - 100) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            const auto n = static_cast<uint32_t>((seed >> 33) % (seed % 7 == 0 ? 90 : 24));
            ASSERT_EQ(WriteData(input.data() + done, n, 0), TROVEX_WRITE_OK);
            done += n;
            ASSERT_EQ(Count(0), done / 8);
            ASSERT_EQ(Seen().firstProblem, "") << "after " << done << " bytes";
        }
        ASSERT_EQ(CloseMDF4(), 1);
        Disarm();
        EXPECT_EQ(Seen().firstProblem, "");
        const GroupData data = Data({8, 5, 16}, 0);
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records, std::vector<uint8_t>(input.begin(), input.begin() + done / 8 * 8));
        for (const BlockView& block : data.blocks) EXPECT_FALSE(block.resting) << "all compressed at the close";
    }
}

// Rooms and pages a list named rest before the ring takes them again: the
// ring takes new room meanwhile, and the room that rested later. Calls come
// 3 ms apart or more and the grace is 40 ms: some units rest when the ring
// comes back to them, others have rested. No byte a list named changes
// before it rested (the watch notes a span named at every write, a little
// before the stream starts its rest), and rested room is taken again.
TEST_F(DataWriteOrder, RecordSpaceAListNamedStaysPutUntilItRested) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    std::vector<unsigned> workerCounts{0};
    if (WorkersOn()) workerCounts = {2};
    for (const unsigned threads : workerCounts) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        StartWatchedStream(16, threads, 40);
        if (HasFatalFailure()) return;
        const auto input = Pattern(2400);
        uint64_t seed = 777;
        size_t done = 0;
        while (done < input.size() - 100) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            const auto n = static_cast<uint32_t>((seed >> 33) % (seed % 5 == 0 ? 70 : 20));
            ASSERT_EQ(WriteData(input.data() + done, n, 0), TROVEX_WRITE_OK);
            done += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ASSERT_EQ(Count(0), done / 8);
            ASSERT_EQ(Seen().firstProblem, "") << "after " << done << " bytes";
        }
        ASSERT_EQ(CloseMDF4(), 1);
        Disarm();
        const WriteWatch seen = Seen();
        EXPECT_EQ(seen.firstProblem, "");
        EXPECT_GT(seen.rewrittenAfterRest, 0u) << "rested room is taken again";
        const GroupData data = Data({8, 5, 16}, 0);
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records, std::vector<uint8_t>(input.begin(), input.begin() + done / 8 * 8));
    }
}

// Two bursts of blocks 1 s apart under a grace of 2 s: the close cuts the
// second burst's rooms, fills the first burst's once they rested, and no
// byte a list named changes before it rested (11); the file is about as
// small as without a grace. Lists of five: the current page, linked from
// the last head, moves into room in front too.
TEST_F(DataWriteOrder, TheCloseMovesTheCurrentPageLinkedFromTheLastHead) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    constexpr uint32_t kBlock = 4096;
    constexpr size_t kBurst = 20 * kBlock;
    const auto input = Pattern(2 * kBurst + 8);
    const unsigned threads = WorkersOn() ? 2 : 0;
    std::vector<size_t> sizes;
    for (const uint32_t graceMs : {0u, 2000u}) {
        SCOPED_TRACE(graceMs);
        StartWatchedStream(kBlock, threads, graceMs, 5);
        if (HasFatalFailure()) return;
        for (size_t at = 0; at < input.size(); at += 1024) {
            if (at == kBurst && graceMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            ASSERT_EQ(WriteData(input.data() + at, static_cast<uint32_t>(std::min<size_t>(1024, input.size() - at)), 0),
                      TROVEX_WRITE_OK);
        }
        ASSERT_EQ(CloseMDF4(), 1);
        Disarm();
        EXPECT_EQ(Seen().firstProblem, "");
        const GroupData data = Data({8, 5, kBlock}, 0);
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records, input);
        sizes.push_back(Bytes().size());
    }
    EXPECT_LT(sizes[1], sizes[0] + sizes[0] / 10) << "the second burst's rooms are cut";
}

TEST_F(DataWriteOrder, EveryWriteLeavesAFileWhoseLinksLeadToCompleteBlocks) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    StartWatchedStream(64, 0);
    if (HasFatalFailure()) return;

    const auto input = Pattern(8000);
    size_t done = 0;
    for (uint32_t call = 0; call < 40; ++call) {
        const uint32_t n = (call * 53) % 170;  // 0 included: a call that only flushes
        ASSERT_EQ(WriteData(input.data() + done, n, 0), TROVEX_WRITE_OK);
        done += n;
        ASSERT_EQ(Count(0), done / 8) << "after call " << call;
    }
    // A second data group: its header list, first list and link as well.
    Change([](WriteWatch& w) { w.recordLengths.push_back(12); });
    ASSERT_EQ(CreateDG(), 1);
    ASSERT_EQ(CreateCG(u"second", u"", 12), 1);
    for (uint32_t call = 0; call < 10; ++call) ASSERT_EQ(WriteData(input.data(), 100 + call, 32), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    Disarm();

    const WriteWatch seen = Seen();
    EXPECT_EQ(seen.firstProblem, "");
    EXPECT_GT(seen.checks, 200u);
    const GroupData first = Data({8, 5, 64}, 0);
    ASSERT_TRUE(first.Sound()) << first.Problems();
    EXPECT_GT(first.lists.size(), 10u);
    EXPECT_EQ(first.records, std::vector<uint8_t>(input.begin(), input.begin() + done / 8 * 8));
    const GroupData second = Data({12, kBlocksPerList, 32}, 1);
    ASSERT_TRUE(second.Sound()) << second.Problems();
    EXPECT_EQ(Count(1), second.records.size() / 12);
}

TEST_F(DataWriteOrder, AListRewriteCutAtAnyPageBoundaryLeavesAValidList) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    Start(8);
    Arm([](WriteWatch& w) {
        w.recordLengths = {8};
        w.inflate = false;  // the layout is what a cut write can break
    });
    // One block per call: 300 rewrites of heads that grow to fill their page.
    const auto input = Pattern(300 * 16);
    uint64_t firstHead = 0;
    for (uint32_t call = 0; call < 300; ++call) {
        ASSERT_EQ(WriteData(input.data() + 16 * call, 16, 16), TROVEX_WRITE_OK);
        // The first head, once there is one, stays where it is.
        const GroupData now = Data({8, kBlocksPerList, 16, false});
        if (firstHead == 0) firstHead = now.lists.front().position;
        ASSERT_EQ(now.lists.front().position, firstHead) << "after call " << call;
    }
    ASSERT_EQ(CloseMDF4(), 1);
    Disarm();
    EXPECT_EQ(Seen().firstProblem, "");
    const GroupData data = Data({8, kBlocksPerList, 16});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data.records, input);
    ASSERT_EQ(data.lists.size(), 2u);
    // The first blocks fill the gap between the header list and the page.
    EXPECT_EQ(data.blocks[0].position, data.headerList + 40);
    EXPECT_LT(data.blocks[1].position, PageOf(data.lists[0].position));
}

// Each write of a stretch of calls fails in turn, once: around the end of the
// first list, where the second list's page is written, the old page chains it
// and the group's link is turned. Every moment leaves a valid file with the
// true count, and every call that returned 0 has its bytes in it.
TEST_F(DataWriteOrder, AnyOneFailingWriteLosesNoAcknowledgedByte) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    constexpr uint32_t kBefore = kBlocksPerList - 4, kCalls = 12;
    const auto input = Pattern((kBefore + kCalls) * 16);
    uint64_t failures = 0;
    for (uint64_t failAt = 1;; ++failAt) {
        SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
        Start(8);
        for (uint32_t call = 0; call < kBefore; ++call)
            ASSERT_EQ(WriteData(input.data() + 16 * call, 16, 16), TROVEX_WRITE_OK);
        Arm([&](WriteWatch& w) {
            w.recordLengths = {8};
            w.inflate = false;
            w.failAt = failAt;
        });
        std::vector<int32_t> results;
        for (uint32_t call = kBefore; call < kBefore + kCalls; ++call)
            results.push_back(WriteData(input.data() + 16 * call, 16, 16));
        // The close's writes are watched by the tests of every write; here
        // each of them would be one more run of the whole stretch.
        const bool failed = Disarm();
        ASSERT_EQ(Seen().firstProblem, "");
        ASSERT_EQ(CloseMDF4(), 1);
        if (!failed) break;  // past the last write of the stretch
        const GroupData data = Data({8, kBlocksPerList, 16});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        // Every call's 16 bytes form one block: there, in order, unless the
        // call reported a failure.
        size_t at = 16 * kBefore;
        ASSERT_GE(data.records.size(), at);
        ASSERT_EQ(FirstDifference(std::vector<uint8_t>(data.records.begin(), data.records.begin() + at),
                                  std::vector<uint8_t>(input.begin(), input.begin() + at)),
                  -1);
        for (uint32_t k = 0; k < kCalls; ++k) {
            const auto own = input.begin() + 16 * (kBefore + k);
            const bool there = at + 16 <= data.records.size() &&
                               std::equal(own, own + 16, data.records.begin() + static_cast<std::ptrdiff_t>(at));
            if (results[k] == TROVEX_WRITE_OK) {
                ASSERT_TRUE(there) << "call " << k << " returned 0 but its bytes are not there";
            } else {
                EXPECT_EQ(results[k], TROVEX_WRITE_IO_FAILED);
                ++failures;
            }
            if (there) at += 16;
        }
        EXPECT_EQ(at, data.records.size());
        EXPECT_EQ(Count(), data.records.size() / 8);
    }
    EXPECT_GT(failures, 10u);
}

// Records of 24 bytes in blocks of 1000: block ends fall inside records.
// When one write of a call fails, the blocks the call stored before may end
// inside a record; what the stream keeps for the next call must end at a
// record boundary, or every later record would be shifted in the file.
TEST_F(DataWriteOrder, AFailureInsideACallKeepsLaterRecordsInPlace) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    constexpr uint32_t kRecord = 24, kPerCall = 100, kCalls = 6;
    const auto input = Pattern(kRecord * kPerCall * kCalls);
    uint64_t failures = 0;
    for (uint64_t failAt = 1;; ++failAt) {
        SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
        Start(kRecord);
        Arm([&](WriteWatch& w) {
            w.recordLengths = {kRecord};
            w.failAt = failAt;
        });
        std::vector<int32_t> results;
        for (uint32_t call = 0; call < kCalls; ++call)
            results.push_back(WriteData(input.data() + kRecord * kPerCall * call, kRecord * kPerCall, 1000));
        const bool failed = Disarm();
        ASSERT_EQ(WriteData(nullptr, 0, 0), TROVEX_WRITE_OK);  // stores what a failed call kept
        ASSERT_EQ(CloseMDF4(), 1);
        ASSERT_EQ(Seen().firstProblem, "");
        if (!failed) break;
        const GroupData data = Data({kRecord, kBlocksPerList, 1000});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        ASSERT_EQ(data.records.size() % kRecord, 0u) << "a piece of a record stored";
        // Every record stored is one of the host's, in order; the calls that
        // returned 0 are there whole.
        size_t next = 0;  // index of the input record to look for
        std::vector<bool> present(kPerCall * kCalls, false);
        for (size_t at = 0; at < data.records.size(); at += kRecord) {
            while (next < present.size() &&
                   !std::equal(input.begin() + static_cast<std::ptrdiff_t>(next * kRecord),
                               input.begin() + static_cast<std::ptrdiff_t>((next + 1) * kRecord),
                               data.records.begin() + static_cast<std::ptrdiff_t>(at)))
                ++next;
            ASSERT_LT(next, present.size()) << "the record at " << at << " is none of the host's";
            present[next++] = true;
        }
        for (uint32_t call = 0; call < kCalls; ++call) {
            if (results[call] != TROVEX_WRITE_OK) {
                ++failures;
                continue;
            }
            for (uint32_t r = 0; r < kPerCall; ++r)
                ASSERT_TRUE(present[call * kPerCall + r]) << "call " << call << " returned 0, record " << r << " missing";
        }
        EXPECT_EQ(Count(), data.records.size() / kRecord);
    }
    // Which writes are the calls' own depends on how the workers' writes fall
    // between them: under load as few as 9 of the calls failed.
    EXPECT_GT(failures, 5u);
}

// The declarations, each of their writes failing in turn, once: a call that
// reports success has its block in the chains below the header block, and
// every link leads to a complete block. A block written but not linked (its
// predecessor's link could not be rewritten) is a failure of the call.
struct Declared {
    const char* call;
    int32_t result;
    uint64_t block;  // the block the call made, as the writer holds it
};

// The calls, each with the block it leaves current.
std::vector<Declared> DeclareGroups() {
    const WriterState& state = Writer();
    static const CNDescription time = Channel("t", 4, 0, 4);
    static const CNDescription value = Channel("v", 0, 4, 4);
    auto dg = [&]() -> const m4Block* { return state.currentDG; };
    auto cg = [&]() -> const m4Block* { return state.currentCG; };
    auto cn = [&]() -> const m4Block* { return state.currentCN; };
    const struct {
        const char* call;
        std::function<int32_t()> run;
        std::function<const m4Block*()> made;
    } script[] = {
        {"CreateDG", [] { return CreateDG(); }, dg},
        {"CreateCG", [] { return CreateCG(u"first", u"group", 8); }, cg},
        {"CreateCN", [] { return CreateCN(&time); }, cn},
        {"CreateCN", [] { return CreateCN(&value); }, cn},
        {"CreateCG", [] { return CreateCG(u"second", nullptr, 4); }, cg},
        {"CreateCN", [] { return CreateCN(&value); }, cn},
        {"CreateCN", [] { return CreateCN(&time); }, cn},
        {"CreateDG", [] { return CreateDG(); }, dg},
        {"CreateCG", [] { return CreateCG(nullptr, nullptr, 4); }, cg},
        {"CreateCN", [] { return CreateCN(&value); }, cn},
    };
    std::vector<Declared> calls;
    for (const auto& step : script) {
        const int32_t result = step.run();
        const m4Block* made = step.made();
        calls.push_back({step.call, result, made != nullptr ? made->GetPosition() : 0});
    }
    return calls;
}

// Every DG, CG and CN block the chains below the header block reach.
std::vector<uint64_t> ChainedBlocks(const std::vector<uint8_t>& f) {
    std::vector<uint64_t> found;
    for (uint64_t dg = At<uint64_t>(f, 64 + 24); dg != 0 && IdAt(f, dg) == "##DG"; dg = At<uint64_t>(f, dg + 24)) {
        found.push_back(dg);
        for (uint64_t cg = At<uint64_t>(f, dg + 32); cg != 0 && IdAt(f, cg) == "##CG"; cg = At<uint64_t>(f, cg + 24)) {
            found.push_back(cg);
            for (uint64_t cn = At<uint64_t>(f, cg + 32); cn != 0 && IdAt(f, cn) == "##CN"; cn = At<uint64_t>(f, cn + 24))
                found.push_back(cn);
        }
    }
    return found;
}

TEST_F(DataWriteOrder, ADeclarationThatReportsSuccessIsLinked) {
#ifndef TROVEX_TEST_WATCHES_WRITES
    GTEST_SKIP() << "writes are watched on 64-bit Linux only";
#endif
    uint64_t failures = 0;
    for (uint64_t failAt = 1;; ++failAt) {
        SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
        ResetWriter();
        ASSERT_TRUE(CreateFile(path));
        Arm([&](WriteWatch& w) { w.failAt = failAt; });
        const std::vector<Declared> calls = DeclareGroups();
        const bool failed = Disarm();
        ASSERT_EQ(SaveMDF4(), 1);
        ASSERT_EQ(CloseMDF4(), 1);
        if (!failed) break;  // past the last write of the declarations
        const auto f = Bytes();
        const std::vector<uint64_t> chained = ChainedBlocks(f);
        for (size_t i = 0; i < calls.size(); ++i) {
            const Declared& c = calls[i];
            if (c.result != 1) {
                ++failures;
                continue;
            }
            EXPECT_NE(std::find(chained.begin(), chained.end(), c.block), chained.end())
                << "call " << i << " (" << c.call << ") returned 1 but nothing links its block";
        }
    }
    EXPECT_GT(failures, 10u);
}

}  // namespace
}  // namespace trovex::test::data
