#include "data/zip_jobs.h"

#include <libdeflate.h>

#include <bit>
#include <cassert>
#include <chrono>

#include "blocks/data_blocks.h"
#include "file/direct_file.h"
#include "platform/runtime.h"

namespace trovex {

m4ZipJobs::m4ZipJobs(mDirectFile& target, const ZipShape& blockShape, unsigned count, unsigned capacity)
    : file(target), shape(blockShape), threadCount(count), ring(std::bit_ceil(std::max(capacity, 2u))) {
    mask = ring.size() - 1;
}

m4ZipJobs::~m4ZipJobs() {
    Finish();
}

bool m4ZipJobs::Prepare() {
    try {
        done = std::vector<std::atomic<uint64_t>>(ring.size());
        takenAt.assign(ring.size(), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::atomic<uint64_t>& slot : done) slot.store(0, std::memory_order_relaxed);
    return true;
}

ZipJob& m4ZipJobs::Next() {
    assert(!Full());
    ZipJob& job = Job(next);
    job = ZipJob{};
    return job;
}

void m4ZipJobs::Submit() {
    const uint64_t id = next++;
    if (threadCount == 0 || finished || (threads.empty() && !StartThreads())) {
        DoInline(id);
        return;
    }
    bool wake = false;
    {
        const std::lock_guard<std::mutex> guard(lock);
        submitted = next;
        published.store(next, std::memory_order_release);
        wake = !spinning && sleeping != 0;
    }
    if (wake) queued.notify_one();
}

bool m4ZipJobs::IsDone(uint64_t id) const {
    return done[static_cast<size_t>(id & mask)].load(std::memory_order_acquire) == id + 1;
}

void m4ZipJobs::WaitFor(uint64_t id) {
    HelpThrough(id);
    if (IsDone(id)) return;
    std::unique_lock<std::mutex> guard(lock);
    progress.wait(guard, [&] { return IsDone(id); });
}

void m4ZipJobs::HelpThrough(uint64_t id) {
    while (!IsDone(id) && HelpWithNextJob(id)) {
    }
}

void m4ZipJobs::Collect() {
    assert(!Empty() && IsDone(collected));
    ++collected;
}

void m4ZipJobs::SettlePlacement() {
    if (next != 0) HelpThrough(next - 1);
    std::unique_lock<std::mutex> guard(lock);
    progress.wait(guard, [&] { return placed == next; });
}

void m4ZipJobs::Finish() {
    {
        const std::lock_guard<std::mutex> guard(lock);
        ending = true;
    }
    queued.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    finished = true;
    const std::lock_guard<std::mutex> guard(lock);
    ending = false;
    // No thread is left: what is submitted from now on is done inline.
    taken = submitted = next;
}

m4ZipJobs::Tools m4ZipJobs::MakeTools() const {
    Tools tools;
    tools.compressor.reset(libdeflate_alloc_compressor(kZipLevel));
    try {
        tools.scratch.resize(shape.blockBytes);
        tools.out.resize(ZipBufferBytes(shape.blockBytes));
    } catch (...) {
        tools.compressor.reset();
    }
    return tools;
}

bool m4ZipJobs::StartThreads() {
    if (ending) return false;
    try {
        while (threads.size() < threadCount) threads.emplace_back([this] { Run(); });
    } catch (...) {
        // Fewer threads than asked for still work off the ring.
    }
    return !threads.empty();
}

uint32_t m4ZipJobs::Build(ZipJob& job, Tools& tools) {
    if (!tools.compressor || job.count > tools.scratch.size()) {
        job.result = StreamResult::kNoMemory;
        return 0;
    }
    const uint8_t* source = job.bytes;
    if (source == nullptr) {
        // A room is read back from the file: the records are there already,
        // and no copy of them waits in memory. Transposed bytes go through
        // the scratch, so the room's bytes may land in the block's buffer.
        const bool transposes = shape.zipType == kZipTransposeDeflate && job.count / shape.recordLength >= 2;
        uint8_t* into = transposes ? tools.out.data() : tools.scratch.data();
        if (job.count != 0 && file.Read(job.readAt, job.count, into) == 0) {
            job.result = StreamResult::kIoFailed;
            return 0;
        }
        source = into;
    }
    const uint32_t size = BuildZipImage(tools.compressor.get(), shape, source, job.count, tools.scratch.data(),
                                        tools.out.data(), tools.out.size());
    if (size == 0) job.result = StreamResult::kCompressFailed;
    return size;
}

void m4ZipJobs::Place(uint64_t id, uint32_t size, Tools& tools) {
    ZipJob& job = Job(id);
    uint64_t at = 0;
    {
        // Room in submission order: the job before has its place already.
        std::unique_lock<std::mutex> guard(lock);
        progress.wait(guard, [&] { return placed == id; });
        if (size != 0) at = job.placeAt != 0 && job.placeAt + size <= job.placeEnd ? job.placeAt : file.Allocate(size);
        ++placed;
    }
    progress.notify_all();
    if (size != 0) {
        if (at != 0 && file.WriteUnnamed(at, size, tools.out.data()) != 0) {
            job.position = at;
            job.size = size;
            job.result = StreamResult::kOk;
        } else {
            job.result = StreamResult::kIoFailed;
        }
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        done[static_cast<size_t>(id & mask)].store(id + 1, std::memory_order_release);
    }
    progress.notify_all();
}

void m4ZipJobs::DoInline(uint64_t id) {
    if (!here.compressor) here = MakeTools();
    const uint32_t size = Build(Job(id), here);
    Place(id, size, here);
}

int64_t m4ZipJobs::NanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool m4ZipJobs::WaitsLong(uint64_t awaited) const {
    if (awaited >= taken) return true;
    return jobNanos != 0 && NanosNow() - takenAt[static_cast<size_t>(awaited & mask)] < jobNanos / 2;
}

bool m4ZipJobs::HelpWithNextJob(uint64_t awaited) {
    uint64_t id;
    {
        // Only a job left over once every idle worker has taken one (an idle
        // worker does it as soon), and only while the job waited for is far
        // from done: a job taken now keeps the caller from its own work for
        // a whole job's time.
        const std::lock_guard<std::mutex> guard(lock);
        const uint64_t idle = sleeping + (spinning ? 1 : 0);
        if (submitted - taken <= idle || !WaitsLong(awaited)) return false;
        id = taken++;
    }
    // Jobs before it are taken already: its turn to be placed comes.
    DoInline(id);
    return true;
}

void m4ZipJobs::WatchForJob(uint64_t seen) {
    // About as long as a host that writes fast takes between two blocks.
    constexpr auto kWatch = std::chrono::microseconds(50);
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (published.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 32; ++i) CpuRelax();
    }
}

void m4ZipJobs::Run() {
    // Memory is taken once per thread; a thread that cannot have it fails
    // its jobs, which the stream then keeps as DT blocks or reports.
    Tools tools = MakeTools();
    for (;;) {
        uint64_t id;
        {
            std::unique_lock<std::mutex> guard(lock);
            if (!ending && taken == submitted && !spinning) {
                spinning = true;
                const uint64_t seen = submitted;
                guard.unlock();
                WatchForJob(seen);
                guard.lock();
                spinning = false;
            }
            ++sleeping;
            queued.wait(guard, [&] { return ending || taken < submitted; });
            --sleeping;
            if (taken == submitted) return;
            id = taken++;
            takenAt[static_cast<size_t>(id & mask)] = NanosNow();
            // More jobs than this one: the next idle worker takes the next.
            if (taken < submitted && !spinning && sleeping != 0) queued.notify_one();
        }
        const uint32_t size = Build(Job(id), tools);
        MeasureJob(id);
        Place(id, size, tools);
    }
}

void m4ZipJobs::MeasureJob(uint64_t id) {
    const std::lock_guard<std::mutex> guard(lock);
    const int64_t took = NanosNow() - takenAt[static_cast<size_t>(id & mask)];
    // A running mean over about eight jobs: blocks differ little in cost.
    jobNanos = jobNanos == 0 ? took : jobNanos + (took - jobNanos) / 8;
}

}  // namespace trovex
