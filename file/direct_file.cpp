#include "file/direct_file.h"

#include <algorithm>

namespace trovex {
namespace {

constexpr uint64_t kSmallestGap = 64;  // below it a gap takes no block
constexpr size_t kMostGaps = 64;

}  // namespace

mDirectFile::~mDirectFile() = default;

bool mDirectFile::Create(const char16_t* path) {
    if (path == nullptr) return false;  // the file open before stays open
    Close();
    if (!file.CreateLocked(path)) return false;
    const std::lock_guard<std::mutex> lock(bookkeeping);
    end = 0;
    syncFailed = false;
    ordered = false;
    unnamedPending.store(false);
    namingPending.store(false);
    return true;
}

bool mDirectFile::Close() {
    CloseView();
    const bool closed = file.Close();
    const std::lock_guard<std::mutex> lock(bookkeeping);
    gaps.clear();
    end = 0;
    return closed;
}

int mDirectFile::Read(uint64_t at, uint32_t count, void* into) {
    return file.IsOpen() && file.ReadAt(at, count, into) ? 1 : 0;
}

int mDirectFile::WriteUnnamed(uint64_t at, uint32_t count, const void* from) {
    if (!file.IsOpen() || !file.WriteAt(at, count, from)) return 0;
    // Marked once the bytes went out: a sync that started before cannot
    // have covered them.
    if (ordered) unnamedPending.store(true);
    // Writes go to room handed out before, inside the recorded end: only
    // one that reaches beyond it takes the lock.
    if (at + count <= end.load()) return 1;
    const std::lock_guard<std::mutex> lock(bookkeeping);
    end = std::max(end.load(), at + count);
    return 1;
}

std::unique_lock<std::mutex> mDirectFile::HoldView() {
    return PlatformView::kFlushedForSync ? std::unique_lock<std::mutex>(viewLock) : std::unique_lock<std::mutex>();
}

bool mDirectFile::OpenView(uint64_t from, uint64_t to) {
    const auto hold = HoldView();
    view.Unmap();
    if (!file.IsOpen() || from >= to || to > GetSize()) return false;
    return file.Reserve(from, to) && view.Map(file, from, to - from);
}

void mDirectFile::CloseView() {
    const auto hold = HoldView();
    view.Unmap();
}

int mDirectFile::StoreUnnamed(uint64_t at, uint32_t count, const void* from) {
    const auto hold = HoldView();
    if (!view.Covers(at, count)) return 0;
    view.Store(at, count, from);
    if (ordered) unnamedPending.store(true);
    return 1;
}

int mDirectFile::WriteLink(uint64_t at, uint32_t count, const void* from) {
    if (ordered && unnamedPending.load() && !Sync()) return 0;
    if (WriteUnnamed(at, count, from) == 0) return 0;
    if (ordered) namingPending.store(true);
    return 1;
}

int mDirectFile::Write(uint64_t at, uint32_t count, const void* from) {
    if (ordered && !Barrier()) return 0;
    return WriteLink(at, count, from);
}

void mDirectFile::OrderWrites(bool order) {
    ordered = order;
}

bool mDirectFile::Barrier() {
    if (syncFailed) return false;
    if (!unnamedPending.load() && !namingPending.load()) return true;
    return Sync();
}

uint64_t mDirectFile::GetSize() const {
    const std::lock_guard<std::mutex> lock(bookkeeping);
    return end;
}

bool mDirectFile::Sync() {
    if (syncFailed) return false;
    // What is written from here on may miss this sync.
    const uint64_t number = syncStarts.fetch_add(1) + 1;
    unnamedPending.store(false);
    namingPending.store(false);
    bool flushed = true;
    {
        const auto hold = HoldView();
        flushed = view.Flush();
    }
    if (!flushed || !file.Sync()) {
        syncFailed = true;
        return false;
    }
    uint64_t durable = durableSync.load();
    while (durable < number && !durableSync.compare_exchange_weak(durable, number)) {
    }
    return true;
}

uint64_t mDirectFile::Allocate(uint64_t size) {
    // A closed file hands out no room: blocks stay unplaced (position 0).
    if (!file.IsOpen()) return 0;
    const std::lock_guard<std::mutex> lock(bookkeeping);
    for (auto gap = gaps.begin(); size != 0 && gap != gaps.end(); ++gap) {
        if (size > gap->to - gap->from) continue;
        const uint64_t at = gap->from;
        gap->from = (at + size + 7) & ~uint64_t{7};
        // What no block fits into is not kept: the list stays short.
        if (gap->from + kSmallestGap > gap->to) gaps.erase(gap);
        return at;
    }
    const uint64_t aligned = (end + 7) & ~uint64_t{7};
    end = aligned + size;
    return aligned;
}

uint64_t mDirectFile::AllocateAligned(uint64_t size, uint64_t alignment) {
    if (!file.IsOpen() || alignment < 8 || (alignment & (alignment - 1)) != 0) return 0;
    const std::lock_guard<std::mutex> lock(bookkeeping);
    const uint64_t aligned = (end + 7) & ~uint64_t{7};
    const uint64_t at = (aligned + alignment - 1) & ~(alignment - 1);
    if (at != aligned) KeepGap(aligned, at);
    end = at + size;
    return at;
}

void mDirectFile::AddGap(uint64_t from, uint64_t to) {
    const std::lock_guard<std::mutex> lock(bookkeeping);
    KeepGap((from + 7) & ~uint64_t{7}, std::min(to, end.load()));
}

std::vector<std::pair<uint64_t, uint64_t>> mDirectFile::Gaps() const {
    const std::lock_guard<std::mutex> guard(bookkeeping);
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (const Gap& gap : gaps) all.emplace_back(gap.from, gap.to);
    return all;
}

uint64_t mDirectFile::GapAtEnd() const {
    const std::lock_guard<std::mutex> guard(bookkeeping);
    for (const Gap& gap : gaps)
        if (gap.to == end) return gap.from;
    return end;
}

void mDirectFile::KeepGap(uint64_t from, uint64_t to) {
    if (from + kSmallestGap > to) return;
    if (gaps.size() >= kMostGaps) gaps.erase(gaps.begin());
    // Without memory for it the gap is only room the file does not use.
    try {
        gaps.push_back({from, to});
    } catch (...) {
    }
}

bool mDirectFile::CutAt(uint64_t size) {
    // What lay behind the cut may still be named by a list that is not durable.
    if (ordered && !Barrier()) return false;
    // A view may not reach behind the end (Windows refuses the cut).
    CloseView();
    const std::lock_guard<std::mutex> lock(bookkeeping);
    if (!file.IsOpen() || size > end || !file.SetEnd(size)) return false;
    end = size;
    std::erase_if(gaps, [&](const Gap& gap) { return gap.to > end; });
    return true;
}

bool mDirectFile::CloseAndDiscard(const char16_t* path) {
    CloseView();
    const bool discarded = file.CloseAndDiscard(path);
    Close();
    return discarded;
}

}  // namespace trovex
