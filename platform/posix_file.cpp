// PlatformFile on POSIX: a descriptor, pread/pwrite at 64-bit offsets,
// ftruncate, and flock for the writer's lock.
#include "platform/platform_file.h"

#include <cerrno>
#include <climits>
#include <atomic>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_watch.h"
#include "platform/runtime.h"

namespace trovex {

namespace {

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

// Opening a FIFO blocks or hands the writer a pipe, opening a device can act
// on the device: only a regular file, or nothing yet, is ever opened. A new
// file is made with O_EXCL so that the writer knows it made it.
int OpenRegularFile(const std::string& path, bool& created) {
    created = false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return -1;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
    } else if (!S_ISREG(info.st_mode)) {
        return -1;
    }
    // No O_TRUNC: the file is emptied once the lock is held.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // What was opened may not be what stat saw.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SameFile(int fd, const std::string& path) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

PlatformFile::~PlatformFile() {
    Close();
}

bool PlatformFile::CreateLocked(const char16_t* path) {
    Close();
    if (path == nullptr) return false;
    const std::string utf8 = Utf16ToUtf8(path);
    bool created = false;
    const int fd = OpenRegularFile(utf8, created);
    if (fd < 0) return false;
    if (!LockAndEmpty(fd)) {
        // The lock is another writer's, even for a file made here a moment
        // ago: it is theirs now and stays.
        ::close(fd);
        return false;
    }
    handle = fd;
    createdHere = created;
    NoteCreated();
    return true;
}

bool PlatformFile::CloseAndDiscard(const char16_t* path) {
    if (handle == kNoHandle) return true;
    const int fd = static_cast<int>(handle);
    bool undone = SetEnd(0);
    if (createdHere) {
        const std::string utf8 = path != nullptr ? Utf16ToUtf8(path) : std::string();
        undone = path != nullptr && SameFile(fd, utf8) && ::unlink(utf8.c_str()) == 0;
    }
    return Close() && undone;
}

bool PlatformFile::Close() {
    createdHere = false;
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
    NoteWritten(at, count, from);
    return true;
}

bool PlatformFile::SetEnd(uint64_t size) {
    if (handle == kNoHandle || size > static_cast<uint64_t>(INT64_MAX)) return false;
    if (::ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) != 0) return false;
    NoteEndSet(size);
    return true;
}

// fsync rather than fdatasync: a measurement grows and is cut at its close,
// and its size must be stored as surely as its bytes; fsync stores the whole
// inode. A file is synced a few times only (SaveMDF4, CloseMDF4), so the
// difference costs nothing.
bool PlatformFile::Sync() {
    if (handle == kNoHandle) return false;
    return WatchedSync(false, [&] { return ::fsync(static_cast<int>(handle)) == 0; });
}

void PlatformFile::StartWriteback(uint64_t at, uint64_t count) {
#ifdef __linux__
    if (handle == kNoHandle || count == 0 || at > static_cast<uint64_t>(INT64_MAX) - count) return;
    ::sync_file_range(static_cast<int>(handle), static_cast<off_t>(at), static_cast<off_t>(count),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)at;
    (void)count;
#endif
}

bool PlatformFile::Reserve(uint64_t from, uint64_t to) {
    if (handle == kNoHandle || from > to || to > static_cast<uint64_t>(INT64_MAX)) return false;
    const int fd = static_cast<int>(handle);
    // fallocate allocates the blocks and grows the file to `to` where it is
    // shorter; it never cuts what another thread wrote behind `to`. A file
    // system without it gets no view (posix_fallocate would write a zero
    // into each block instead, racing the workers' writes at the end).
    if (from >= to || ::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) return false;
    NoteReserved(from, to);
    return true;
}

bool PlatformView::Map(PlatformFile& file, uint64_t at, uint64_t count) {
    Unmap();
    if (file.handle == PlatformFile::kNoHandle || count == 0 || at > static_cast<uint64_t>(INT64_MAX) - count)
        return false;
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t aligned = at - at % page;
    const uint64_t bytes = count + (at - aligned);
    if (bytes > SIZE_MAX) return false;
    void* mapped = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                          static_cast<int>(file.handle), static_cast<off_t>(aligned));
    if (mapped == MAP_FAILED) return false;
    Adopt(mapped, static_cast<size_t>(bytes), at, count);
    return true;
}

void PlatformView::Unmap() {
    if (base != nullptr) ::munmap(base, mappedBytes);
    Forget();
}

// The file's fsync writes the pages stored through its views as well.
bool PlatformView::Flush() {
    return true;
}

namespace {

// The folder of `path`: everything before its last '/', "/" for a file at
// the root, "." for a bare name.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool SyncDirectoryOf(const char16_t* path) {
    if (path == nullptr) return false;
    const std::string folder = FolderOf(Utf16ToUtf8(path));
    return WatchedSync(true, [&] {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool synced = ::fsync(fd) == 0;
        return ::close(fd) == 0 && synced;
    });
}

}  // namespace trovex
