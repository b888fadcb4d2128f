#include "file/direct_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interface/platform.h"

namespace trovex {

mDirectFile::~mDirectFile() {
    if (fd >= 0) ::close(fd);
}

bool mDirectFile::Create(const char16_t* path) {
    if (path == nullptr) return false;
    const std::string utf8 = Utf16ToUtf8(path);
    // Open without O_TRUNC: the file may be emptied only once we hold the
    // writer's lock, so that a second writer cannot destroy an open file.
    const int opened = ::open(utf8.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    Close();
    if (opened < 0) return false;
    // A file that is empty already is not truncated: on ext4 a truncation to
    // zero marks the file for a flush of all its data when it is closed (the
    // safeguard for programs that rewrite a file in place), which makes
    // closing a large new measurement file wait for the disk.
    struct stat info {};
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0 || ::fstat(opened, &info) != 0 ||
        (info.st_size != 0 && ::ftruncate(opened, 0) != 0)) {
        ::close(opened);
        return false;
    }
    fd = opened;
    end = 0;
    return true;
}

bool mDirectFile::OpenForReading(const std::string& utf8Path) {
    const int opened = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    Close();
    if (opened < 0) return false;
    struct stat info {};
    if (::fstat(opened, &info) != 0) {
        ::close(opened);
        return false;
    }
    fd = opened;
    end = static_cast<uint64_t>(info.st_size);
    return true;
}

bool mDirectFile::Close() {
    const bool closed = fd < 0 || ::close(fd) == 0;
    fd = -1;
    position = kNoPosition;
    gapFrom = gapTo = 0;
    end = 0;
    return closed;
}

int mDirectFile::Read(uint64_t at, uint32_t count, void* into) {
    if (fd < 0) return 0;
    position = at;
    if (at > static_cast<uint64_t>(INT64_MAX) - count) return 0;
    auto* bytes = static_cast<uint8_t*>(into);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes + done, count - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += static_cast<uint32_t>(n);
    }
    position = at + count;
    return 1;
}

int mDirectFile::Write(uint64_t at, uint32_t count, const void* from) {
    if (fd < 0) return 0;
    position = at;
    if (at > static_cast<uint64_t>(INT64_MAX) - count) return 0;
    const auto* bytes = static_cast<const uint8_t*>(from);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += static_cast<uint32_t>(n);
    }
    position = at + count;
    if (position > end) end = position;
    return 1;
}

uint64_t mDirectFile::Allocate(uint64_t size, bool extend) {
    // A closed file hands out no room: blocks stay unplaced (position 0).
    if (fd < 0) return 0;
    if (!extend && size != 0 && size <= gapTo - gapFrom) {
        const uint64_t at = gapFrom;
        gapFrom = (at + size + 7) & ~uint64_t{7};
        if (gapFrom >= gapTo) gapFrom = gapTo = 0;
        return at;
    }
    const uint64_t aligned = (end + 7) & ~uint64_t{7};
    if (!extend) {
        end = aligned + size;
        return aligned;
    }
    if (::ftruncate(fd, static_cast<off_t>(aligned + size)) != 0) resizeFailed = true;
    end = aligned + size;
    position = end;
    return aligned;
}

uint64_t mDirectFile::AllocateAligned(uint64_t size, uint64_t alignment) {
    if (fd < 0 || alignment < 8 || (alignment & (alignment - 1)) != 0) return 0;
    const uint64_t aligned = (end + 7) & ~uint64_t{7};
    const uint64_t at = (aligned + alignment - 1) & ~(alignment - 1);
    // A new gap replaces what is left of the old one: it lies behind it.
    if (at != aligned) {
        gapFrom = aligned;
        gapTo = at;
    }
    end = at + size;
    return at;
}

void mDirectFile::Truncate(int64_t distance) {
    // A closed file has no end to move: it keeps end 0 and no position.
    if (fd < 0) {
        resizeFailed = true;
        return;
    }
    const uint64_t newEnd = end + static_cast<uint64_t>(distance);
    gapFrom = gapTo = 0;
    if (::ftruncate(fd, static_cast<off_t>(newEnd)) != 0) resizeFailed = true;
    end = newEnd;
    position = newEnd;
}

bool mDirectFile::TakeResizeFailure() {
    const bool failed = resizeFailed;
    resizeFailed = false;
    return failed;
}

bool mDirectFile::Delete(const char16_t* path) {
    if (path == nullptr) return false;
    return ::unlink(Utf16ToUtf8(path).c_str()) == 0;
}

}  // namespace trovex
