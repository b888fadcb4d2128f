// The worker threads of the record stream: how many TROVEX_THREADS asks
// for, when they exist, and what a stream with workers leaves in the file
// for calls of every size.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <dirent.h>
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "data/dz_stream.h"
#include "platform/runtime.h"
#include "test_data_reader.h"

namespace trovex::test::data {
namespace {

// Sets TROVEX_THREADS for one scope and puts back what it was.
class ThreadSetting {
public:
    explicit ThreadSetting(const char* value) {
        if (const char* before = std::getenv("TROVEX_THREADS")) saved = before, hadOne = true;
        Set(value);
    }
    ~ThreadSetting() { Set(hadOne ? saved.c_str() : nullptr); }
    ThreadSetting(const ThreadSetting&) = delete;
    ThreadSetting& operator=(const ThreadSetting&) = delete;

private:
    static void Set(const char* value) {
#ifdef _WIN32
        _putenv_s("TROVEX_THREADS", value != nullptr ? value : "");
#else
        if (value != nullptr)
            ::setenv("TROVEX_THREADS", value, 1);
        else
            ::unsetenv("TROVEX_THREADS");
#endif
    }
    std::string saved;
    bool hadOne = false;
};

// Threads of this process, -1 where the system does not tell.
int ThreadsNow() {
#ifdef __linux__
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
#elif defined(_WIN32)
    // The system's list of every thread, this process's picked out.
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    ::CloseHandle(snapshot);
    return count > 0 ? count : -1;
#else
    return -1;
#endif
}

using DataWorkers = DataFileTest;

// The workers a stream started with TROVEX_THREADS set to `value` has.
unsigned WorkersFor(DataFileTest& test, const char* value) {
    const ThreadSetting setting(value);
    test.Start(8);
    const auto input = Pattern(64);
    if (WriteData(input.data(), 64, 0) != TROVEX_WRITE_OK || !Writer().recordStream) return ~0u;
    const unsigned workers = Writer().recordStream->Workers();
    return CloseMDF4() == 1 ? workers : ~0u;
}

// Explicit counts and the default alike are capped by the processors the
// process may use, and by 64; the default leaves one processor to the host.
TEST_F(DataWorkers, TheSettingGivesTheNumberOfWorkers) {
    const unsigned usable = UsableProcessors();
    const unsigned fallback = std::min(TROVEX_DEFAULT_THREADS, usable - 1);
    struct Case {
        const char* setting;  // null: not set
        unsigned workers;
    };
    for (const Case& c : {Case{"0", 0}, Case{"1", 1}, Case{"3", std::min(3u, usable)},
                          Case{"500", std::min(64u, usable)}, Case{"99999999999999999999", std::min(64u, usable)},
                          Case{nullptr, fallback}, Case{"", fallback}, Case{"two", fallback}, Case{"2x", fallback},
                          Case{"-1", fallback}}) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(not set)");
        EXPECT_EQ(WorkersFor(*this, c.setting), c.workers);
    }
}

#ifdef __linux__
// Restricted to one processor (as `taskset -c 0` starts a host), a host gets
// no workers by default and one when it asks for eight.
TEST_F(DataWorkers, OneUsableProcessorCapsTheCount) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableProcessors(), 1u);
    EXPECT_EQ(WorkersFor(*this, "8"), 1u);
    EXPECT_EQ(WorkersFor(*this, nullptr), 0u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
}
#endif

TEST_F(DataWorkers, ThreadsExistOnlyWhileADataGroupsDataIsWritten) {
#ifdef TROVEX_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes start threads of their own";
#endif
    const int before = ThreadsNow();
    if (before < 0) GTEST_SKIP() << "threads cannot be counted here";
    const ThreadSetting setting("3");
    const int workers = static_cast<int>(std::min(3u, UsableProcessors()));
    Start(8);
    EXPECT_EQ(ThreadsNow(), before) << "no thread before the first WriteData";
    const auto input = Pattern(64 * 40);
    // Whole blocks go to the workers at once.
    ASSERT_EQ(WriteData(input.data(), 64 * 20, 64), TROVEX_WRITE_OK);
    EXPECT_EQ(ThreadsNow(), before + workers);
    // The next data group's first call ends the stream, and its threads, and
    // starts its own.
    ASSERT_EQ(CreateDG(), 1);
    ASSERT_EQ(CreateCG(u"second", u"", 8), 1);
    ASSERT_EQ(WriteData(input.data(), 64 * 20, 64), TROVEX_WRITE_OK);
    EXPECT_EQ(ThreadsNow(), before + workers);
    ASSERT_EQ(CloseMDF4(), 1);
    EXPECT_EQ(ThreadsNow(), before) << "no thread after CloseMDF4";
    for (size_t group = 0; group < 2; ++group) {
        const GroupData data = Data({8, kBlocksPerList, 64}, group);
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(FirstDifference(data.records, std::vector<uint8_t>(input.begin(), input.begin() + 64 * 20)), -1);
    }
}

// Calls of every size against rooms of two records, with 1 and 4 workers:
// after each call the file holds exactly the records so far, counted;
// after the close every block is compressed and full but the last.
TEST_F(DataWorkers, CallsOfEverySizeLeaveTheRecordsSoFar) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string(threads) + " workers");
        const ThreadSetting setting(threads);
        Start(8);
        const auto input = Pattern(8000);
        size_t done = 0;
        for (uint32_t call = 0; done + 200 < input.size(); ++call) {
            const uint32_t n = (call * 37) % 131;  // partial records, exact fills, many blocks
            ASSERT_EQ(WriteData(input.data() + done, n, 16), TROVEX_WRITE_OK);
            done += n;
            const GroupData data = Data({8, kBlocksPerList, 16});
            ASSERT_TRUE(data.Sound()) << data.Problems();
            ASSERT_EQ(FirstDifference(data.records, std::vector<uint8_t>(input.begin(), input.begin() + done / 8 * 8)),
                      -1);
            ASSERT_EQ(Count(), done / 8);
        }
        ASSERT_EQ(CloseMDF4(), 1);
        const GroupData data = Data({8, kBlocksPerList, 16});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.BlockSizes(), WholeBlocks(done / 8 * 8, 16));
        for (const BlockView& block : data.blocks) EXPECT_FALSE(block.resting);
    }
}

// The layout depends on the calls alone (10): the same calls give the same
// bytes, however the workers are scheduled; busy threads beside them change
// the timing from run to run.
TEST_F(DataWorkers, TheSameCallsGiveTheSameBytesWhateverTheTiming) {
    for (const char* threads : {"0", "2", "8"}) {
        SCOPED_TRACE(std::string(threads) + " workers");
        const ThreadSetting setting(threads);
        const auto input = Pattern(3000 * 32);
        std::vector<uint8_t> first;
        for (int run = 0; run < 4; ++run) {
            std::atomic<bool> stop{false};
            std::vector<std::thread> load;
            for (int i = 0; i < run; ++i)
                load.emplace_back([&stop] {
                    while (!stop.load(std::memory_order_relaxed)) std::this_thread::yield();
                });
            Start(32);
            size_t done = 0;
            for (uint32_t call = 0; done < input.size(); ++call) {
                // Partial records, exact fills, calls of many blocks.
                const auto n = static_cast<uint32_t>(std::min<size_t>((call * 1237) % 9001, input.size() - done));
                ASSERT_EQ(WriteData(input.data() + done, n, 1024), TROVEX_WRITE_OK);
                done += n;
            }
            ASSERT_EQ(CloseMDF4(), 1);
            stop = true;
            for (std::thread& thread : load) thread.join();
            const auto bytes = Bytes();
            if (run == 0) first = bytes;
            ASSERT_EQ(FirstDifference(bytes, first), -1) << "run " << run;
        }
        const GroupData data = Data({32, kBlocksPerList, 1024});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.records, input);
    }
}

}  // namespace
}  // namespace trovex::test::data
