// One file of the host platform, opened for positioned reads and writes with
// 64-bit positions. This is the whole of the file access the library needs;
// each platform implements it in a source file of its own.
//
// The contract, the same on every platform:
// - Positions and sizes are 64-bit; one transfer moves up to 2^32 - 1 bytes.
// - Every call on a closed file fails (false), and so does a transfer whose
//   end would lie beyond 2^63 - 1.
// - ReadAt and WriteAt are true only when all `count` bytes were moved; a
//   read that reaches past the end of the file is false. An interrupted
//   transfer is resumed, a partial one is continued.
// - A failure leaves nothing behind to clean up: no handle, no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <climits>
#include <cstddef>

namespace trovex {

class PlatformFile {
public:
    PlatformFile() = default;
    ~PlatformFile();
    PlatformFile(const PlatformFile&) = delete;
    PlatformFile& operator=(const PlatformFile&) = delete;

    // Creates the file at `path` (UTF-16, zero-terminated), or empties an
    // existing one, for reading and writing, and locks it against a second
    // writer (in this process or another) until it is closed; readers are not
    // locked out. A file another writer holds is left untouched: false. So is
    // anything at `path` that is not a regular file (a directory, a FIFO, a
    // device): it is refused before it is opened. A file open in this object
    // before is closed first, whatever the result.
    bool CreateLocked(const char16_t* path);
    // Closes the file, first undoing what CreateLocked and the writes since
    // did, while the lock still keeps other writers out: a file CreateLocked
    // made is deleted if `path` still names it, a file that was there before
    // is left empty, as CreateLocked made it. False when that failed.
    bool CloseAndDiscard(const char16_t* path);
    // Closes the file and drops its lock; false when the platform reported a
    // failure (the handle is gone all the same). True when nothing was open.
    bool Close();
    bool IsOpen() const { return handle != kNoHandle; }

    bool ReadAt(uint64_t at, uint32_t count, void* into);
    bool WriteAt(uint64_t at, uint32_t count, const void* from);
    // Sets the end of the file to `size` bytes: cuts it there, or grows it
    // with zero bytes.
    bool SetEnd(uint64_t size);
    // Makes the file's bytes and its size durable: once it returns true they
    // survive a power cut (fsync on POSIX, not fdatasync, which may leave the
    // size behind; FlushFileBuffers on Windows). False when the system
    // reported a failure: the bytes written before may then be lost, whatever
    // a later Sync returns (Linux forgets the pages a failed sync could not
    // store, and reports the failure once).
    bool Sync();
    // Has the system start storing the bytes of the range it holds written,
    // without waiting for them (Linux: sync_file_range; elsewhere nothing):
    // a later Sync then finds less to do. No promise and no failure: a Sync
    // still reports what went wrong.
    void StartWriteback(uint64_t at, uint64_t count);
    // Gives the range [from, to) storage on the disk, the file grown with
    // zero bytes where it is shorter: a store into a view of it cannot then
    // fail for want of room (which a view could only report by a fault).
    // Never cuts the file, whatever other threads write meanwhile; the last
    // byte of the range, where nothing is written yet, may be written as a
    // zero. False when the disk is full or the system refused.
    bool Reserve(uint64_t from, uint64_t to);

private:
    friend class PlatformView;

    // Whether a transfer of `count` bytes at `at` ends within 2^63 - 1.
    static bool FitsOffsets(uint64_t at, uint32_t count) {
        return at <= static_cast<uint64_t>(INT64_MAX) - count;
    }

    // A POSIX descriptor or a Windows handle; -1 is "none" on both.
    static constexpr intptr_t kNoHandle = -1;
    intptr_t handle = kNoHandle;
    bool createdHere = false;
};

#if defined(__SANITIZE_THREAD__)
#define TROVEX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TROVEX_THREAD_SANITIZER 1
#endif
#endif

// Orders the stores before it ahead of every write after it, for other
// threads and for the system. The thread sanitizer models no fences: there
// a compiler barrier stands in (the system call that follows orders them).
inline void ReleaseFence() {
#ifdef TROVEX_THREAD_SANITIZER
    std::atomic_signal_fence(std::memory_order_release);
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

// A shared, writable view of a range of an open PlatformFile. A store into
// it changes the file's bytes in the system's cache, as WriteAt does: a
// reader of the file sees it, it survives the process being killed, and a
// Sync of the file makes it durable once the view is flushed (Flush). The
// range must lie within the file (Reserve), and the file must not be cut
// below the view's end while it is mapped.
class PlatformView {
public:
    PlatformView() = default;
    ~PlatformView() { Unmap(); }
    PlatformView(const PlatformView&) = delete;
    PlatformView& operator=(const PlatformView&) = delete;

    // Maps [from, from + count) of `file`, unmapping what was mapped before;
    // false (no view) when the system refused.
    bool Map(PlatformFile& file, uint64_t from, uint64_t count);
    void Unmap();
    bool IsMapped() const { return start != nullptr; }
    bool Covers(uint64_t at, uint64_t count) const {
        return start != nullptr && at >= from && count <= length && at - from <= length - count;
    }
    // Stores `count` bytes at file position `at` (Covers it): in the file's
    // cache once it returns, as after a WriteAt, and before any write that
    // follows it.
    void Store(uint64_t at, uint32_t count, const void* bytes);
    // Whether Flush does anything: a view another thread may flush while
    // it is used needs a lock only then.
#ifdef _WIN32
    static constexpr bool kFlushedForSync = true;
#else
    static constexpr bool kFlushedForSync = false;
#endif
    // Hands what was stored to the file's cache, so that the file's next
    // Sync covers it (Windows: FlushViewOfFile; POSIX: nothing, the file's
    // sync covers its views). False when the system reported a failure.
    bool Flush();

private:
    uint8_t* At(uint64_t at) const { return start + (at - from); }
    // Takes `bytes` the system mapped, which end with [at, at + count).
    void Adopt(void* mapped, size_t bytes, uint64_t at, uint64_t count);
    // Clears the fields once the system unmapped the view.
    void Forget();

    void* base = nullptr;       // as the system mapped it, aligned down
    size_t mappedBytes = 0;
    uint8_t* start = nullptr;   // the byte at `from`
    uint64_t from = 0;
    uint64_t length = 0;
};

// Makes the entry of a file just created at `path` (UTF-16) in its folder
// durable, so that the name survives a power cut (POSIX: the folder is
// synced; Windows: nothing to do, see windows_file.cpp). False when the
// system reported a failure.
bool SyncDirectoryOf(const char16_t* path);

}  // namespace trovex
