/*
 * Opens an existing file for reading and serves reads at given offsets and its size, once through
 * the Windows API and once through POSIX calls. The one piece of state is the handle: Open sets
 * it, Close puts it back to kNoHandle, and Read and GetSize answer 0 without it. Each read names
 * its own offset, so it does not depend on the reads before it.
 */
#include "tests/support/read_only_file.h"

#include <climits>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace trovex {
namespace {

// File offsets are signed in both APIs, so the end of the read must not pass INT64_MAX.
// Subtracting the 32-bit count from the limit cannot wrap, as at + count could.
bool FitsOffsets(uint64_t at, uint32_t count) { return at <= static_cast<uint64_t>(INT64_MAX) - count; }

}  // namespace

#ifdef _WIN32

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::wstring Widen(const std::string& utf8) {
    // An empty result stands for failure, which Open relies on. The size limit is there because
    // the conversion takes its length as an int.
    if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return {};
    const int length = static_cast<int>(utf8.size());
    // The first call only measures. The flag makes invalid UTF-8 fail instead of being replaced,
    // which could name another file.
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), units);
    return wide;
}

}  // namespace

bool ReadOnlyFile::Open(const std::string& utf8Path) {
    // Closing first means a failed Open leaves no file open, not the previous one.
    Close();
    const std::wstring path = Widen(utf8Path);
    if (path.empty()) return false;
    // Sharing for writing is needed to open a file that a writer still holds open.
    const HANDLE opened =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    handle = reinterpret_cast<intptr_t>(opened);
    return true;
}

bool ReadOnlyFile::Close() {
    if (handle == kNoHandle) return true;
    const bool closed = ::CloseHandle(AsHandle(handle)) != 0;
    // Forgotten even when closing failed, so the handle is never closed twice.
    handle = kNoHandle;
    return closed;
}

int ReadOnlyFile::Read(uint64_t at, uint32_t count, void* into) {
    if (handle == kNoHandle || !FitsOffsets(at, count)) return 0;
    auto* bytes = static_cast<uint8_t*>(into);
    uint32_t done = 0;
    while (done < count) {
        // The offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>((at + done) & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>((at + done) >> 32);
        DWORD moved = 0;
        if (!::ReadFile(AsHandle(handle), bytes + done, count - done, &moved, &where) || moved == 0) return 0;
        done += moved;
    }
    return 1;
}

uint64_t ReadOnlyFile::GetSize() const {
    LARGE_INTEGER value{};
    if (handle == kNoHandle || !::GetFileSizeEx(AsHandle(handle), &value)) return 0;
    return static_cast<uint64_t>(value.QuadPart);
}

#else

bool ReadOnlyFile::Open(const std::string& utf8Path) {
    Close();
    const int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    handle = fd;
    return true;
}

bool ReadOnlyFile::Close() {
    if (handle == kNoHandle) return true;
    const bool closed = ::close(static_cast<int>(handle)) == 0;
    handle = kNoHandle;
    return closed;
}

int ReadOnlyFile::Read(uint64_t at, uint32_t count, void* into) {
    if (handle == kNoHandle || !FitsOffsets(at, count)) return 0;
    auto* bytes = static_cast<uint8_t*>(into);
    uint32_t done = 0;
    while (done < count) {
        // May deliver less than asked, so the loop goes on behind what has arrived.
        const ssize_t n = ::pread(static_cast<int>(handle), bytes + done, count - done,
                                  static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        // The end of the file fails the whole read: 100 bytes asked with 60 left returns 0,
        // although the first 60 bytes of `into` are already overwritten.
        if (n <= 0) return 0;
        done += static_cast<uint32_t>(n);
    }
    return 1;
}

uint64_t ReadOnlyFile::GetSize() const {
    struct stat info {};
    // An unknown size reads as 0, the same as an empty file, and LoadBlock then refuses every
    // position.
    if (handle == kNoHandle || ::fstat(static_cast<int>(handle), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

#endif

}  // namespace trovex
