// Test builds only (TROVEX_FILE_WATCH): a watch that sees every change the
// library makes to its files, in the order the platform's calls return, and
// may make a sync fail as a disk would. The power-cut simulator of the tests
// records a run through it and replays the changes a disk may have kept.
// Without TROVEX_FILE_WATCH the Note functions are empty and vanish.
#pragma once

#include <cstdint>

namespace trovex {

#ifdef TROVEX_FILE_WATCH

class FileWatch {
public:
    // A file was created or emptied (PlatformFile::CreateLocked).
    virtual void Created() = 0;
    virtual void Written(uint64_t at, uint32_t count, const void* bytes) = 0;
    virtual void EndSet(uint64_t size) = 0;
    // The range [from, to) was given storage (PlatformFile::Reserve): the
    // file is at least `to` long, zero where nothing was written.
    virtual void Reserved(uint64_t from, uint64_t to) = 0;
    // Before a sync of the open file (`directory` false) or of the folder
    // that holds a new file: false makes the sync fail without asking the
    // system. SyncEnded follows every SyncStarts.
    virtual bool SyncStarts(bool directory) = 0;
    virtual void SyncEnded(bool directory, bool synced) = 0;

protected:
    ~FileWatch() = default;
};

// Watches every file of the process from now on; null ends the watch. The
// watch must outlive the calls that may still report to it.
void WatchFiles(FileWatch* watch);
FileWatch* WatchedFiles();

inline void NoteCreated() {
    if (FileWatch* watch = WatchedFiles()) watch->Created();
}
inline void NoteWritten(uint64_t at, uint32_t count, const void* bytes) {
    if (FileWatch* watch = WatchedFiles()) watch->Written(at, count, bytes);
}
inline void NoteEndSet(uint64_t size) {
    if (FileWatch* watch = WatchedFiles()) watch->EndSet(size);
}
inline void NoteReserved(uint64_t from, uint64_t to) {
    if (FileWatch* watch = WatchedFiles()) watch->Reserved(from, to);
}
// Runs `sync` unless the watch fails it, and tells the watch how it ended.
template <typename Sync>
bool WatchedSync(bool directory, Sync&& sync) {
    FileWatch* watch = WatchedFiles();
    if (watch == nullptr) return sync();
    const bool synced = watch->SyncStarts(directory) && sync();
    watch->SyncEnded(directory, synced);
    return synced;
}

#else

inline void NoteCreated() {}
inline void NoteWritten(uint64_t, uint32_t, const void*) {}
inline void NoteEndSet(uint64_t) {}
inline void NoteReserved(uint64_t, uint64_t) {}
template <typename Sync>
bool WatchedSync(bool, Sync&& sync) {
    return sync();
}

#endif

}  // namespace trovex
