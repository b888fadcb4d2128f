// WriteData when a block cannot be compressed or written: the result says so,
// the file stays readable, and what was stored is counted and complete.
#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "data/dz_stream.h"
#include "test_data_reader.h"

// Allocation failures on demand: while armed, the allocation with the given
// number fails with std::bad_alloc. Unarmed, operator new is malloc.
namespace {
struct AllocationFault {
    bool armed = false;
    uint64_t countdown = 0;
    uint64_t seen = 0;
};
// Per thread: only the allocations of the thread that arms it fail, not
// those of the compression workers, which fail their jobs on their own.
thread_local AllocationFault allocationFault;
}  // namespace

// Out of line, so that no caller sees malloc and free behind new and delete.
__attribute__((noinline)) void* operator new(size_t size) {
    if (allocationFault.armed) {
        ++allocationFault.seen;
        if (--allocationFault.countdown == 0) {
            allocationFault.armed = false;
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

#ifndef _WIN32
// The compressor as the library calls it, refusing every block while armed.
std::atomic<bool> deflateRefuses{false};
extern "C" size_t libdeflate_zlib_compress(libdeflate_compressor* compressor, const void* in, size_t count, void* out,
                                           size_t room) {
    using Compress = size_t (*)(libdeflate_compressor*, const void*, size_t, void*, size_t);
    static const auto real = reinterpret_cast<Compress>(dlsym(RTLD_NEXT, "libdeflate_zlib_compress"));
    return deflateRefuses.load() ? 0 : real(compressor, in, count, out, room);
}
#endif

namespace trovex::test::data {
namespace {

using DataFailure = DataFileTest;

#ifndef _WIN32  // the compressor replaced underneath the library
TEST_F(DataFailure, ACompressionFailureStoresNoneOfTheCallAndARetryStoresItOnce) {
    Start(8);
    const auto input = Pattern(8 + 600);
    ASSERT_EQ(WriteData(input.data(), 8, 256), TROVEX_WRITE_OK);
    m4DZStream& stream = *Writer().recordStream;

    const char* sync = std::getenv("TROVEX_SYNC");
    const bool ordered = sync != nullptr && (std::strcmp(sync, "call") == 0 || (sync[0] >= '0' && sync[0] <= '9'));
    if (stream.Workers() != 0 && !ordered) {
        // With workers the call's whole block goes into a room of its own,
        // listed as a DT block like the room it fills: a block that cannot
        // be compressed stays a DT block, and the call's records are stored.
        testing::internal::CaptureStderr();
        deflateRefuses = true;
        EXPECT_EQ(WriteData(input.data() + 8, 600, 0), TROVEX_WRITE_OK);
        stream.ListJobsBlocks();
        deflateRefuses = false;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid DZBlock: Cannot deflate\n"), std::string::npos);
        ASSERT_EQ(CloseMDF4(), 1);
        const GroupData data = Data({8, kBlocksPerList, 256});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        EXPECT_EQ(data.BlockSizes(), (std::vector<uint64_t>{256, 256, 96}));
        EXPECT_EQ(data.records, input);
        EXPECT_EQ(Count(), 76u);
        return;
    }
    // The blocks the call fills cannot be compressed: reported on the debug
    // channel, none of the call's records is stored (9).
    testing::internal::CaptureStderr();
    deflateRefuses = true;
    EXPECT_EQ(WriteData(input.data() + 8, 600, 0), TROVEX_WRITE_COMPRESS_FAILED);
    deflateRefuses = false;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid DZBlock: Cannot deflate\n"), std::string::npos);
    GroupData data = Data({8, kBlocksPerList, 256});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data.records, std::vector<uint8_t>(input.begin(), input.begin() + 8));
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(stream.PendingBytes(), 0u);

    // With the compressor back the host makes the same call: its records once.
    ASSERT_EQ(WriteData(input.data() + 8, 600, 0), TROVEX_WRITE_OK);
    data = Data({8, kBlocksPerList, 256});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data.records, input);
    EXPECT_EQ(Count(), 76u);
    ASSERT_EQ(CloseMDF4(), 1);
    data = Data({8, kBlocksPerList, 256});
    ASSERT_TRUE(data.Sound()) << data.Problems();
    EXPECT_EQ(data.BlockSizes(), (std::vector<uint64_t>{256, 256, 96}));
    EXPECT_EQ(data.records, input);
    EXPECT_EQ(Count(), 76u);
}
#endif

#ifndef _WIN32  // descriptors through /proc, fork and RLIMIT_FSIZE
// The descriptor through which the library writes the file at `path`.
int LibraryDescriptor(const std::string& path) {
    const auto target = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto link = std::filesystem::read_symlink(entry.path(), error);
        if (!error && link == target) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// While it lives, the library's descriptor of the file is a read-only one:
// every write and every growth of the file fails.
class ReadOnlyUnderneath {
public:
    explicit ReadOnlyUnderneath(const std::string& path) : fd(LibraryDescriptor(path)) {
        if (fd < 0) return;
        saved = ::dup(fd);
        const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::dup2(readOnly, fd);
        ::close(readOnly);
    }
    ~ReadOnlyUnderneath() { Restore(); }
    ReadOnlyUnderneath(const ReadOnlyUnderneath&) = delete;
    ReadOnlyUnderneath& operator=(const ReadOnlyUnderneath&) = delete;
    bool Active() const { return fd >= 0 && saved >= 0; }
    void Restore() {
        if (saved < 0) return;
        ::dup2(saved, fd);
        ::close(saved);
        saved = -1;
    }

private:
    int fd = -1;
    int saved = -1;
};

// The file's bytes but for those of the room behind what its DT block
// declares: a call of a few bytes stores its records there through a view
// of the room, which no failing write stops; nothing names them (5).
std::vector<uint8_t> NamedBytes(std::vector<uint8_t> bytes, const m4DZStream* stream, uint32_t blockSize) {
    if (stream == nullptr || stream->Chain() == nullptr) return bytes;
    const m4ListChain& chain = *stream->Chain();
    const uint64_t from = chain.RoomPosition() + chain.CurrentPage().dtBytes;
    const uint64_t to = std::min<uint64_t>(chain.RoomPosition() + blockSize, bytes.size());
    for (uint64_t at = from; at < to; ++at) bytes[at] = 0;
    return bytes;
}

TEST_F(DataFailure, AFailingWriteStoresNoneOfTheCallAndTheHostMayMakeItAgain) {
    struct Case {
        const char* name;
        uint32_t blockSize;
        uint32_t before;  // bytes written before the writes start failing
        uint32_t failing;
        // Its records go through the view of the room, which the descriptor
        // does not stop: with commits later the call writes nothing else.
        bool intoView = false;
    };
    const std::vector<Case> cases = {
        {"header list and first data list", 256, 0, 8},
        {"records into the room", 256, 16, 100, true},
        {"the rest of the room into a DZ block", 256, 16, 600},
        {"blocks of the call, unlisted", 256, 0, 600},
        {"a new data list", 8, kBlocksPerList * 8 + 8, 8},
    };
    const char* sync = std::getenv("TROVEX_SYNC");
    const bool commitsLater = sync != nullptr && sync[0] >= '0' && sync[0] <= '9';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(8);
        const auto input = Pattern(c.before + c.failing + 8);
        if (c.before != 0) {
            ASSERT_EQ(WriteData(input.data(), c.before, c.blockSize), TROVEX_WRITE_OK);
        }
        // Workers still writing the blocks of the call before would change
        // the file under the snapshot.
        if (Writer().recordStream) Writer().recordStream->ListJobsBlocks();
        const m4DZStream* stream = Writer().recordStream.get();
        const bool fails = !(commitsLater && c.intoView);
        const auto before = NamedBytes(Bytes(), stream, c.blockSize);
        {
            ReadOnlyUnderneath readOnly(path);
            ASSERT_TRUE(readOnly.Active());
            EXPECT_EQ(WriteData(input.data() + c.before, c.failing, c.blockSize), fails ? TROVEX_WRITE_IO_FAILED : TROVEX_WRITE_OK);
            EXPECT_EQ(NamedBytes(Bytes(), stream, c.blockSize), before);
        }
        const GroupData failed = Data({8, kBlocksPerList, c.blockSize});
        ASSERT_TRUE(failed.Sound()) << failed.Problems();
        if (fails) {
            EXPECT_EQ(failed.records, std::vector<uint8_t>(input.begin(), input.begin() + c.before));
        }
        // Writes work again: the host makes the failed call again, then one
        // more; every record is stored once, in its place.
        if (fails) {
            ASSERT_EQ(WriteData(input.data() + c.before, c.failing, c.blockSize), TROVEX_WRITE_OK);
        }
        ASSERT_EQ(WriteData(input.data() + c.before + c.failing, 8, c.blockSize), TROVEX_WRITE_OK);
        ASSERT_EQ(CloseMDF4(), 1);
        const GroupData data = Data({8, kBlocksPerList, c.blockSize});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        const std::vector<uint8_t> expected(input.begin(), input.begin() + input.size() / 8 * 8);
        EXPECT_EQ(FirstDifference(data.records, expected), -1);
        EXPECT_EQ(Count(), expected.size() / 8);
        const auto layout = ScanLayout(Bytes(), kBlocksPerList);
        EXPECT_TRUE(layout.empty()) << layout.front();
    }
}

// What a child that ran into the file size limit reports.
struct LimitRun {
    uint64_t setupSize = 0;   // file size before the first record
    uint64_t confirmed = 0;   // bytes of the calls that returned 0
    int32_t failure = 0;      // result of the first call that did not
    uint64_t finalSize = 0;
};

constexpr uint32_t kLimitCalls = 60;
uint32_t LimitCallSize(uint32_t call) { return 1 + (call * 37) % 150; }

// In a child process: a file with records of 8 bytes, blocks of 64 bytes and
// lists of 5 blocks, written in calls of varying size under a file size
// limit, until a call fails.
LimitRun RunUnderLimit(const std::string& path, const std::vector<uint8_t>& input, rlim_t limit) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        LimitRun run;
        const std::u16string p = U16(path);
        if (CreateMDF4(p.c_str(), u"test", 410, nullptr) == 1 && CreateCG(u"r", u"", 8) == 1 && SaveMDF4() == 1) {
            WriterState& state = Writer();
            StreamResult error = StreamResult::kOk;
            state.recordStream = m4DZStream::Attach(*state.currentFile, *state.currentDG, *state.currentCG, 64, 8, 5, error);
            run.setupSize = std::filesystem::file_size(path);
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit fileSize{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
            uint64_t done = 0;
            for (uint32_t call = 0; call < kLimitCalls; ++call) {
                const uint32_t n = LimitCallSize(call);
                run.failure = WriteData(input.data() + done, n, 0);
                if (run.failure != TROVEX_WRITE_OK) break;
                done += n;
                run.confirmed = done;
            }
            CloseMDF4();
            run.finalSize = std::filesystem::file_size(path);
        }
        [[maybe_unused]] const ssize_t sent = ::write(channel[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(channel[1]);
    LimitRun run;
    const ssize_t got = ::read(channel[0], &run, sizeof run);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof run) || !WIFEXITED(status)) run.failure = 1;
    return run;
}

TEST_F(DataFailure, AtTheFileSizeLimitEveryStoredByteIsListedAndCounted) {
    uint64_t total = 0;
    for (uint32_t call = 0; call < kLimitCalls; ++call) total += LimitCallSize(call);
    const auto input = Pattern(total);
    const LimitRun full = RunUnderLimit(path, input, RLIM_INFINITY);
    ASSERT_EQ(full.failure, TROVEX_WRITE_OK);
    ASSERT_EQ(full.confirmed, total);
    ASSERT_GT(full.setupSize, 0u);

    const uint64_t span = full.finalSize - full.setupSize;
    int failures = 0;
    for (uint64_t step = 0; step <= 120; ++step) {
        const uint64_t limit = full.setupSize + span * step / 120;
        SCOPED_TRACE("limit " + std::to_string(limit));
        const LimitRun run = RunUnderLimit(path, input, limit);
        if (run.confirmed != total) {
            EXPECT_EQ(run.failure, TROVEX_WRITE_IO_FAILED);
            ++failures;
        }
        const GroupData data = Data({8, 5, 64});
        ASSERT_TRUE(data.Sound()) << data.Problems();
        // The whole records of the calls that succeeded, none of the call that failed.
        ASSERT_EQ(data.records.size(), run.confirmed / 8 * 8);
        ASSERT_EQ(FirstDifference(data.records, std::vector<uint8_t>(input.begin(), input.begin() + data.records.size())), -1);
        EXPECT_EQ(Count(), data.records.size() / 8);
    }
    EXPECT_GT(failures, 100);
}

#endif  // !_WIN32

// Every allocation of a call, in turn, fails: the call reports it, and the
// file stays sound, every byte in it once and counted, the next call works.
TEST_F(DataFailure, RunningOutOfMemoryAtAnyAllocationLeavesTheStreamSound) {
    {
        // Under valgrind operator new is valgrind's: nothing can be injected.
        allocationFault = AllocationFault{true, 1, 0};
        bool injected = false;
        try {
            delete new std::string(100, 'x');
        } catch (const std::bad_alloc&) {
            injected = true;
        }
        allocationFault.armed = false;
        if (!injected) GTEST_SKIP() << "allocation failures cannot be injected here";
    }
    struct Case {
        const char* name;
        uint32_t before;  // bytes written before the failing call
        uint32_t failing;
    };
    const std::vector<Case> cases = {
        {"the call that makes the stream", 0, 100},
        {"a call of whole blocks", 64, 200},
        {"a call that fills the first list", 255 * 64, 128},
        {"a call that starts a new list", kBlocksPerList * 64, 64},
        // With workers: a one-record call that fills the room hands it to
        // them and moves; a call after the ring of units went round waits
        // for a unit's job first.
        {"a one-record call that fills the room", 56, 8},
        {"a call after the units went round", 40 * 64, 300},
    };
    for (const Case& c : cases) {
        uint64_t failures = 0;
        for (uint64_t nth = 1; nth < 200; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(nth));
            Start(8);
            const auto input = Pattern(c.before + c.failing + 8);
            if (c.before != 0) {
                ASSERT_EQ(WriteData(input.data(), c.before, 64), TROVEX_WRITE_OK);
            }
            allocationFault = AllocationFault{true, nth, 0};
            const int32_t result = WriteData(input.data() + c.before, c.failing, 64);
            const bool failed = !allocationFault.armed;
            allocationFault.armed = false;
            if (!failed) {
                ASSERT_EQ(result, TROVEX_WRITE_OK);
                break;  // fewer allocations than nth: every one has failed once
            }
            // A call may live through a failed allocation it can do without
            // (a worker thread that does not start leaves the work to the
            // calling thread): then it stores all of its bytes.
            const bool stored = result == TROVEX_WRITE_OK;
            if (!stored) {
                ++failures;
                EXPECT_EQ(result, TROVEX_WRITE_NO_MEMORY);
            }
            ASSERT_EQ(WriteData(input.data() + c.before + c.failing, 8, 64), TROVEX_WRITE_OK);
            ASSERT_EQ(CloseMDF4(), 1);
            const GroupData data = Data({8, kBlocksPerList, 64});
            ASSERT_TRUE(data.Sound()) << data.Problems();
            // The bytes before, all or none of the failing call, then the last 8.
            std::vector<uint8_t> expected(input.begin(), input.begin() + c.before + (stored ? c.failing : 0));
            expected.insert(expected.end(), input.end() - 8, input.end());
            expected.resize(expected.size() / 8 * 8);  // whole records only
            EXPECT_EQ(FirstDifference(data.records, expected), -1);
            EXPECT_EQ(Count(), data.records.size() / 8);
        }
        if (c.before == 0) {
            EXPECT_GT(failures, 5u) << "the stream is made without allocating";
        }
    }
}

}  // namespace
}  // namespace trovex::test::data
