// Shared helpers for the unit tests: temporary files, reading back what the
// library wrote, UTF-16 texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <clocale>
#include <functional>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "file/mdf4_file.h"
#include "interface/writer_state.h"
#include "tests/support/channel_description.h"
#include "trovex.h"

namespace trovex::test {

// A fresh path in a per-test temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info ? info->test_suite_name() : "t") + "_" +
                           (info ? info->name() : "t");
        for (char& c : name)
            if (c == '/') c = '_';
#ifdef _WIN32
        const int process = ::_getpid();
#else
        const int process = ::getpid();
#endif
        dir = std::filesystem::temp_directory_path() / ("trovex_" + name + "_" + std::to_string(process));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    std::string Path(const std::string& file) const { return (dir / file).string(); }

private:
    std::filesystem::path dir;
};

inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    // With commits later (TROVEX_SYNC=<ms>) the file lists what the last
    // commit listed: a test that reads it commits first, and so checks what
    // each commit lists. Without them there is nothing to commit.
    if (trovex::Writer().recordStream) trovex::Writer().recordStream->Commit();
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, uint64_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

inline std::string Text(const std::vector<uint8_t>& bytes, uint64_t offset, size_t length) {
    if (offset + length > bytes.size()) return {};
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset), length);
}

// Block id at a position, as its four letters ("##HD").
inline std::string IdAt(const std::vector<uint8_t>& bytes, uint64_t offset) { return Text(bytes, offset, 4); }

// Creates a file with the library's C interface; closes any file left open.
inline bool CreateFile(const std::string& path, const char16_t* program = u"test", int32_t version = 410) {
    const std::u16string p = U16(path);
    return CreateMDF4(p.c_str(), program, version, nullptr) == 1;
}

inline CNDescription Channel(const std::string& name, int32_t dataType, int32_t byteOffset, int32_t byteCount) {
    return support::ChannelDescription(name).Value(dataType, byteOffset, byteCount);
}

// --- Blocks as they stand in a file's bytes ---

// The block header and links at a position; `data` is the file offset of the
// record (behind the links).
struct FileBlock {
    uint64_t position = 0;
    std::string id;  // the four bytes "##XX"
    uint32_t reserved = 0;
    uint64_t length = 0;
    uint64_t linkCount = 0;
    std::vector<uint64_t> links;
    uint64_t data = 0;
    uint64_t Link(size_t index) const { return index < links.size() ? links[index] : 0; }
};

inline FileBlock ReadBlock(const std::vector<uint8_t>& bytes, uint64_t at) {
    FileBlock block;
    block.position = at;
    block.id = IdAt(bytes, at);
    block.reserved = At<uint32_t>(bytes, at + 4);
    block.length = At<uint64_t>(bytes, at + 8);
    block.linkCount = At<uint64_t>(bytes, at + 16);
    for (uint64_t i = 0; i < block.linkCount && i < 1024; ++i) block.links.push_back(At<uint64_t>(bytes, at + 24 + 8 * i));
    block.data = at + 24 + 8 * block.linkCount;
    return block;
}

// The text of a TX or MD block (without its terminating zero).
inline std::string TextBlockAt(const std::vector<uint8_t>& bytes, uint64_t at) {
    const uint64_t length = At<uint64_t>(bytes, at + 8);
    if (length <= 24) return {};
    return Text(bytes, at + 24, static_cast<size_t>(length - 25));
}

// --- Writer state and process locale ---

// Puts the process-wide writer state back to what it is when the library is
// loaded: no file object, no current blocks, no locale text.
inline void ResetWriter() {
    trovex::WriterState& state = trovex::Writer();
    CloseMDF4();
    state.recordStream.reset();  // the stream may still refer to the file
    state.currentCC.reset();
    state = trovex::WriterState{};
}

// Restores the process locale when it goes out of scope.
class LocaleGuard {
public:
    LocaleGuard() : saved(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleGuard() { std::setlocale(LC_ALL, saved.c_str()); }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    std::string saved;
};

inline std::string ProcessLocale() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name != nullptr ? name : "";
}

// Copies ASCII text into a UTF-16 field of a CNDescription.

// An MDF4File made on a fresh temporary path: identification block and header
// block written, recorded end 168.
struct ScratchFile {
    explicit ScratchFile(const std::string& name = "scratch.mf4", const char* program = "test",
                         int32_t version = 410)
        : path(dir.Path(name)) {
        const std::u16string p = U16(path);
        created = file.Create(p.c_str(), program, version) == 1;
    }
    std::vector<uint8_t> Bytes() const { return ReadAll(path); }
    uint64_t SizeOnDisk() const { return std::filesystem::file_size(path); }

    TempDir dir;
    std::string path;
    trovex::MDF4File file;
    bool created = false;
};

// The bytes of a block as another writer may have made it: header with the
// given reserved field, links, then `data` as record and variable part.
inline std::vector<uint8_t> RawBlock(const char* id, uint32_t reserved, const std::vector<uint64_t>& links,
                                     const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes(24 + 8 * links.size() + data.size());
    std::memcpy(bytes.data(), id, 4);
    std::memcpy(bytes.data() + 4, &reserved, 4);
    const uint64_t length = bytes.size();
    const uint64_t count = links.size();
    std::memcpy(bytes.data() + 8, &length, 8);
    std::memcpy(bytes.data() + 16, &count, 8);
    if (!links.empty()) std::memcpy(bytes.data() + 24, links.data(), 8 * links.size());
    if (!data.empty()) std::memcpy(bytes.data() + 24 + 8 * links.size(), data.data(), data.size());
    return bytes;
}

// n bytes counting up from `from`.
inline std::vector<uint8_t> Counting(size_t n, uint8_t from = 1) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(from + i);
    return bytes;
}

// Writes raw bytes at the 8-aligned end of the file; returns their position.
inline uint64_t AppendRaw(trovex::MDF4File& file, const std::vector<uint8_t>& bytes) {
    const uint64_t at = file.Allocate(bytes.size());
    EXPECT_EQ(file.Write(at, static_cast<uint32_t>(bytes.size()), bytes.data()), 1);
    return at;
}

// At least `bytes` bytes of memory that end right where a page begins that
// may not be read or written: an access past End() crashes.
class GuardedMemory {
public:
    explicit GuardedMemory(size_t bytes) {
#ifdef _WIN32
        SYSTEM_INFO system{};
        ::GetSystemInfo(&system);
        page = system.dwPageSize;
#else
        page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
        span = (bytes + page - 1) / page * page;
#ifdef _WIN32
        void* mapped = ::VirtualAlloc(nullptr, span + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD previous = 0;
        if (mapped != nullptr && ::VirtualProtect(static_cast<char*>(mapped) + span, page, PAGE_NOACCESS, &previous))
            base = static_cast<char*>(mapped);
#else
        void* mapped = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED && ::mprotect(static_cast<char*>(mapped) + span, page, PROT_NONE) == 0)
            base = static_cast<char*>(mapped);
#endif
    }
    ~GuardedMemory() {
        if (base == nullptr) return;
#ifdef _WIN32
        ::VirtualFree(base, 0, MEM_RELEASE);
#else
        ::munmap(base, span + page);
#endif
    }
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;

    bool Ok() const { return base != nullptr; }
    char* End() const { return base + span; }

private:
    char* base = nullptr;
    size_t page = 0;
    size_t span = 0;
};

#ifndef _WIN32
// A child process of the test: it runs `setUp` (for example to open a file),
// reports its result back, and stays alive until Finish, so that the parent
// can act while the child holds what it set up.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<int()>& setUp) {
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            int result = 0;
            try {
                result = setUp();
            } catch (...) {
                result = 99;
            }
            const auto report = static_cast<char>(result);
            (void)!::write(up[1], &report, 1);
            char go = 0;
            (void)!::read(down[0], &go, 1);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        toChild = down[1];
        char report = 0;
        if (pid > 0 && ::read(up[0], &report, 1) == 1) setUpResult = report;
        ::close(up[0]);
    }
    ~ChildProcess() { Finish(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    int SetUpResult() const { return setUpResult; }
    // Lets the child end; true when it exited normally.
    bool Finish() {
        if (pid <= 0) return false;
        const char go = 1;
        (void)!::write(toChild, &go, 1);
        ::close(toChild);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid = -1;
    int toChild = -1;
    int setUpResult = -1;
};

// Runs `body` in a child process and returns its result (its exit code), or
// -1 when the child did not exit normally (a crash).
inline int RunInChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        int result = 0;
        try {
            result = body();
        } catch (...) {
            result = 98;
        }
        ::_exit(result);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif  // !_WIN32

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TROVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TROVEX_TEST_SANITIZED 1
#endif
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TROVEX_TEST_ON_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define TROVEX_TEST_ON_VALGRIND() false
#endif

// Exit code of RunWithMemoryLimit when the limit cannot be put into effect
// (sanitizers, valgrind): the test should be skipped.
constexpr int kNoMemoryLimit = 77;

// Runs `body` in a child process whose address space may grow by no more
// than `headroom` bytes, so that a huge allocation fails at once instead of
// taking the machine's memory. Returns the child's result, -1 on a crash,
// kNoMemoryLimit when such a limit has no effect here.
inline int RunWithMemoryLimit(uint64_t headroom, const std::function<int()>& body) {
#if defined(TROVEX_TEST_SANITIZED) || defined(_WIN32)  // Windows: no fork, no RLIMIT_AS
    (void)headroom;
    (void)body;
    return kNoMemoryLimit;
#else
    // Valgrind's own allocations would run into the limit.
    if (TROVEX_TEST_ON_VALGRIND()) return kNoMemoryLimit;
    return RunInChild([&]() -> int {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        if (!(statm >> pages)) return kNoMemoryLimit;
        const uint64_t used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const rlimit limit{used + headroom, used + headroom};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return kNoMemoryLimit;
        // Check that the limit bites.
        const size_t probe = static_cast<size_t>(headroom + (64u << 20));
        void* big = ::mmap(nullptr, probe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (big != MAP_FAILED) {
            ::munmap(big, probe);
            return kNoMemoryLimit;
        }
        return body();
    });
#endif
}

// Tests of the exported functions: every test starts and ends with the
// writer state as the library has it when loaded, and the process locale as
// it was.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override { ResetWriter(); }
    void TearDown() override { ResetWriter(); }

    // CreateMDF4 on `name` in the test's folder; `path` becomes that file.
    bool Create(const std::string& name = "t.mf4", const char16_t* program = u"test", int32_t version = 410,
                const char16_t* locale = nullptr) {
        path = dir.Path(name);
        const std::u16string p = U16(path);
        return CreateMDF4(p.c_str(), program, version, locale) == 1;
    }
    std::vector<uint8_t> Bytes() const { return ReadAll(path); }

    LocaleGuard localeGuard;
    TempDir dir;
    std::string path;
};

#ifndef _WIN32
// Points the descriptor through which this process reaches `path` at a new
// opening of the same file with `flags`: O_RDONLY makes every later write
// fail, O_WRONLY every later read. False when no descriptor was found.
inline bool ReopenDescriptor(const std::string& path, int flags) {
    const std::filesystem::path target = std::filesystem::canonical(path);
    int found = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path linked = std::filesystem::read_symlink(entry.path(), error);
        if (!error && linked == target) found = std::stoi(entry.path().filename().string());
    }
    if (found < 0) return false;
    const int reopened = ::open(path.c_str(), flags | O_CLOEXEC);
    if (reopened < 0) return false;
    const bool replaced = ::dup2(reopened, found) == found;
    ::close(reopened);
    return replaced;
}
#endif  // !_WIN32

}  // namespace trovex::test
