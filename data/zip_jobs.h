// The jobs that turn blocks of record data into DZ blocks, kept in one ring
// in submission order, and the threads that do them. With no threads the
// calling thread does each job when it is submitted (the inline executor):
// the stream runs one protocol either way.
//
// A job's fields say who writes them: the stream fills the input before
// Submit and reads the output once the job is done; a worker reads the input
// and writes the output in between. Jobs are taken, placed and done in
// submission order: OldestId <= placed <= NextId, and a job is placed (given
// its room in the file) only after every job before it, so the file's layout
// does not depend on which worker finished first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/stream_result.h"
#include "data/zip_image.h"

namespace trovex {

class mDirectFile;

// What the stream does with a job's block once it is done.
enum class JobPurpose : uint8_t {
    kRoom,       // a full room, listed as a DT block until the block takes its place
    kCallBlock,  // a block of a call's own bytes, listed by that call
    kPiece,      // a piece of a record longer than the largest block, listed with the record's end
    kAbandoned,  // the call it belonged to failed: nothing lists it
};

struct ZipJob {
    // Input: set by the stream before Submit, read by the worker.
    const uint8_t* bytes = nullptr;  // the caller's bytes; null: read `count` bytes at `readAt`
    uint64_t readAt = 0;
    uint32_t count = 0;
    uint64_t placeAt = 0;   // where the block goes if it ends by placeEnd; else room taken from the file
    uint64_t placeEnd = 0;
    // The stream's own: workers never touch them.
    JobPurpose purpose = JobPurpose::kCallBlock;
    uint64_t dataOffset = 0;  // of the first byte in the record data
    uint32_t unit = 0;        // the unit whose room it reads (kRoom, kPiece from a room)
    // Output: set by the worker, read by the stream once the job is done.
    uint64_t position = 0;  // of the block, 0 with `result` set when there is none
    uint32_t size = 0;
    StreamResult result = StreamResult::kOk;
};

class m4ZipJobs {
public:
    // `threads` workers (0: the inline executor); at most `capacity` jobs
    // between submission and collection (rounded up to a power of two).
    m4ZipJobs(mDirectFile& file, const ZipShape& shape, unsigned threads, unsigned capacity);
    ~m4ZipJobs();  // finishes the jobs submitted, then ends the threads
    m4ZipJobs(const m4ZipJobs&) = delete;
    m4ZipJobs& operator=(const m4ZipJobs&) = delete;

    // The ring's memory; false when out of memory.
    bool Prepare();

    bool Full() const { return next - collected == ring.size(); }
    bool Empty() const { return next == collected; }
    uint64_t NextId() const { return next; }
    uint64_t OldestId() const { return collected; }
    ZipJob& Job(uint64_t id) { return ring[static_cast<size_t>(id & mask)]; }
    // The slot of the next job, reset; the ring must not be full.
    ZipJob& Next();
    // Submits the job Next gave; the inline executor does it here.
    void Submit();
    bool IsDone(uint64_t id) const;
    // Waits for the job; while workers are behind, the calling thread does
    // jobs no worker has taken instead of idling.
    void WaitFor(uint64_t id);
    // Does jobs on the calling thread, as WaitFor, while the caller is to
    // wait for every job up to `id`.
    void HelpThrough(uint64_t id);
    // Forgets the oldest job, which must be done.
    void Collect();
    // Waits until every job submitted has its room in the file: only then
    // may the calling thread take room of its own.
    void SettlePlacement();
    // Ends the threads after their jobs; later jobs are done inline.
    void Finish();
    unsigned Threads() const { return threadCount; }

private:
    // What a thread compresses with: its compressor (null when memory ran
    // out: its jobs fail), scratch for the transposition and the block.
    struct Tools {
        std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
        std::vector<uint8_t> scratch;
        std::vector<uint8_t> out;
    };
    Tools MakeTools() const;
    bool StartThreads();
    void Run();
    // Builds the job's block into tools.out; its size, 0 with the result set.
    uint32_t Build(ZipJob& job, Tools& tools);
    // Places the block (in turn) and writes it.
    void Place(uint64_t id, uint32_t size, Tools& tools);
    void DoInline(uint64_t id);
    // The calling thread, waiting for job `awaited`, takes the next job no
    // worker has taken and does it, when that is worth it; false when not.
    bool HelpWithNextJob(uint64_t awaited);
    // Whether `awaited` will keep the caller waiting longer than half a job:
    // it is not taken yet, or was taken less than half a job's time ago.
    bool WaitsLong(uint64_t awaited) const;
    static int64_t NanosNow();
    // Adds how long the worker's job `id` took to build to jobNanos.
    void MeasureJob(uint64_t id);

    mDirectFile& file;
    const ZipShape shape;
    const unsigned threadCount;
    std::vector<ZipJob> ring;
    std::vector<std::atomic<uint64_t>> done;  // per slot: 1 + the id of the job done there
    std::vector<int64_t> takenAt;             // under lock, per slot: when a worker took the job
    int64_t jobNanos = 0;                     // under lock: how long a job takes, on average
    uint64_t mask = 0;
    uint64_t next = 0;       // the stream's: jobs submitted
    uint64_t collected = 0;  // the stream's: jobs collected
    Tools here;              // the calling thread's, for the jobs it does
    bool finished = false;   // the stream's: Finish ended the threads, no new ones start

    std::mutex lock;
    std::condition_variable queued;    // a job to take, or the end
    std::condition_variable progress;  // a job placed or done
    uint64_t submitted = 0;  // under lock: what workers may take
    uint64_t taken = 0;      // under lock
    uint64_t placed = 0;     // under lock
    bool ending = false;
    // One idle worker at a time watches for the next job before it sleeps,
    // so that a host submitting often finds it awake and wakes nobody.
    bool spinning = false;   // under lock
    unsigned sleeping = 0;   // under lock: workers waiting on `queued`
    std::atomic<uint64_t> published{0};  // `submitted`, for the spinning worker
    void WatchForJob(uint64_t seen);
    std::vector<std::thread> threads;
};

}  // namespace trovex
