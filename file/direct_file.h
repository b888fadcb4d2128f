// One file opened for positioned reads and writes with 64-bit positions. It
// keeps the recorded end of the file and hands out room at that end in
// 8-byte steps. Each read or write is one platform transfer; no buffering.
// It is the sink the blocks write through. Reads and writes at distinct
// positions, and the room handed out, may come from several threads at
// once: the compression workers write their blocks through it while the
// host's thread writes records.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "blocks/block_sink.h"
#include "platform/platform_file.h"

namespace trovex {

class mDirectFile : public m4BlockSink {
public:
    mDirectFile() = default;
    ~mDirectFile() override;
    mDirectFile(const mDirectFile&) = delete;
    mDirectFile& operator=(const mDirectFile&) = delete;

    // Creates or empties the file at `path` (UTF-16) for reading and writing.
    // Fails while another writer holds the file: the writer takes an
    // exclusive advisory lock before emptying it; readers are not locked out.
    bool Create(const char16_t* path);
    // Closes the file; false when the platform reported a failure.
    virtual bool Close();
    bool IsOpen() const { return file.IsOpen(); }

    // 1 when exactly `count` bytes were transferred, else 0.
    int Read(uint64_t at, uint32_t count, void* into) override;
    // A write that may name what was written before it: once writes are
    // ordered (OrderWrites), everything written before is made durable first.
    int Write(uint64_t at, uint32_t count, const void* from) override;

    // --- the order of writes for the disk ---
    // With `ordered`, no write reaches the disk before those it depends on:
    // a Write comes after every earlier write is durable, a WriteLink after
    // every earlier WriteUnnamed. Without it (the default) each goes out at
    // once, and only Sync and Barrier make bytes durable.
    void OrderWrites(bool ordered);
    bool WritesOrdered() const { return ordered; }
    // Whether the file is made durable when it is closed: a wait before the
    // close may sync what is written so far, leaving the last sync less to do.
    void SyncWhenClosed(bool sync) { syncsWhenClosed = sync; }
    bool SyncsWhenClosed() const { return syncsWhenClosed; }
    // Bytes nothing durable names yet (records behind what a block declares,
    // a block or a page no link leads to): they need no order.
    int WriteUnnamed(uint64_t at, uint32_t count, const void* from);
    // A link or a commit that names bytes written before it: with ordered
    // writes they are made durable first. Links written one after another
    // without a sync between must each leave the file valid in either order.
    int WriteLink(uint64_t at, uint32_t count, const void* from);
    // --- record bytes through a view: no system call for a few bytes ---
    // A view of [from, to), inside the recorded end, with storage reserved
    // on the disk first (so a full disk is a failure here, not a fault at a
    // store); it replaces the view before. False when the disk is full or
    // the system refused: there is no view then. A cut closes the view.
    bool OpenView(uint64_t from, uint64_t to);
    void CloseView();
    // As WriteUnnamed, through the view: 0 when the view does not cover the
    // range (nothing written then).
    int StoreUnnamed(uint64_t at, uint32_t count, const void* from);
    // Every write so far durable: a sync when any came since the last one.
    // False when that sync failed, now or before.
    bool Barrier();
    // The number of the last sync started, and of the last one that
    // completed: bytes written before sync n started are durable once
    // DurableSync() >= n.
    uint64_t SyncsStarted() const { return syncStarts.load(); }
    uint64_t DurableSync() const { return durableSync.load(); }
    // Room of `size` bytes at the recorded end rounded up to a multiple of 8;
    // room that fits into a gap (what AllocateAligned skipped, or room given
    // back with AddGap) is taken from there first.
    uint64_t Allocate(uint64_t size) override;
    // Room in front of the end that nothing in the file refers to any more,
    // to be handed out again by Allocate.
    void AddGap(uint64_t from, uint64_t to);
    // The gaps the file keeps, from and to.
    std::vector<std::pair<uint64_t, uint64_t>> Gaps() const;
    // Where the room that ends the file begins when it is a gap: the end
    // itself when it is not.
    uint64_t GapAtEnd() const;
    // Room of `size` bytes at the end, starting at a multiple of `alignment`
    // (a power of two, 8 or more). The bytes skipped in front of it are kept
    // as a gap for later room, so that aligning costs no file space.
    uint64_t AllocateAligned(uint64_t size, uint64_t alignment);
    // Cuts the file at `size`, at or before the recorded end: the room behind
    // it is handed out again. False when the platform refused.
    bool CutAt(uint64_t size);
    uint64_t GetSize() const;
    // Makes every byte written so far and the file's size durable (see
    // PlatformFile::Sync); false when that failed. A failure sticks: after one
    // failed sync every later Sync of the file is false as well, since a
    // system that reported one may have dropped the bytes it could not store,
    // and a second sync that succeeds proves nothing about them.
    bool Sync();
    // Has the system start storing what was written in the range (no wait,
    // no promise: the next Sync makes it durable and reports any failure).
    void StartWriteback(uint64_t at, uint64_t count) { file.StartWriteback(at, count); }

    // Closes the file and deletes it if Create made it rather than found it
    // (see PlatformFile::CloseAndDiscard); false when that delete failed.
    bool CloseAndDiscard(const char16_t* path);

private:
    void KeepGap(uint64_t from, uint64_t to);

    PlatformFile file;
    // The view is the calling thread's; where a sync flushes it, a sync of
    // another thread (the stream's committing thread) holds it too.
    std::unique_lock<std::mutex> HoldView();
    std::mutex viewLock;
    PlatformView view;
    mutable std::mutex bookkeeping;  // guards the end and the gaps
    std::atomic<uint64_t> end{0};  // written under `bookkeeping`
    std::atomic<bool> syncFailed{false};  // since Create
    bool ordered = false;
    bool syncsWhenClosed = false;
    std::atomic<bool> unnamedPending{false};  // WriteUnnamed since the last sync started
    std::atomic<bool> namingPending{false};   // Write or WriteLink since then
    std::atomic<uint64_t> syncStarts{0};
    std::atomic<uint64_t> durableSync{0};
    struct Gap {
        uint64_t from, to;  // 8-aligned
    };
    std::vector<Gap> gaps;  // unused room in front of the end
};

}  // namespace trovex
