// PlatformFile on POSIX: a descriptor, pread/pwrite at 64-bit offsets,
// ftruncate, and flock for the writer's lock.
#include "platform/platform_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/runtime.h"

namespace trovex {

namespace {

bool FitsOffsets(uint64_t at, uint32_t count) {
    return at <= static_cast<uint64_t>(INT64_MAX) - count;
}

// Empties a file only while holding the lock, so that a second writer can
// never destroy a file another one has open. A file that is empty already is
// not truncated: on ext4 a truncation to zero marks the file for a flush of
// all its data when it is closed (the safeguard for programs that rewrite a
// file in place), which makes closing a large new measurement file wait for
// the disk.
bool LockAndEmpty(int fd) {
    struct stat info {};
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 &&
           (info.st_size == 0 || ::ftruncate(fd, 0) == 0);
}

}  // namespace

PlatformFile::~PlatformFile() {
    Close();
}

bool PlatformFile::CreateLocked(const char16_t* path) {
    Close();
    if (path == nullptr) return false;
    // No O_TRUNC: the file is emptied once the lock is held.
    const int fd = ::open(Utf16ToUtf8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (!LockAndEmpty(fd)) {
        ::close(fd);
        return false;
    }
    handle = fd;
    return true;
}

bool PlatformFile::OpenForReading(const std::string& utf8Path) {
    Close();
    const int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    handle = fd;
    return true;
}

bool PlatformFile::Close() {
    if (handle == kNoHandle) return true;
    const bool closed = ::close(static_cast<int>(handle)) == 0;
    handle = kNoHandle;
    return closed;
}

bool PlatformFile::ReadAt(uint64_t at, uint32_t count, void* into) {
    if (handle == kNoHandle || !FitsOffsets(at, count)) return false;
    auto* bytes = static_cast<uint8_t*>(into);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(static_cast<int>(handle), bytes + done, count - done,
                                  static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint32_t>(n);
    }
    return true;
}

bool PlatformFile::WriteAt(uint64_t at, uint32_t count, const void* from) {
    if (handle == kNoHandle || !FitsOffsets(at, count)) return false;
    const auto* bytes = static_cast<const uint8_t*>(from);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(static_cast<int>(handle), bytes + done, count - done,
                                   static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint32_t>(n);
    }
    return true;
}

bool PlatformFile::SetEnd(uint64_t size) {
    if (handle == kNoHandle || size > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) == 0;
}

bool PlatformFile::GetSize(uint64_t& size) const {
    struct stat info {};
    if (handle == kNoHandle || ::fstat(static_cast<int>(handle), &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool PlatformFile::Delete(const char16_t* path) {
    if (path == nullptr) return false;
    return ::unlink(Utf16ToUtf8(path).c_str()) == 0;
}

}  // namespace trovex
