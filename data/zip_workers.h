// Worker threads that turn full rooms of records into DZ blocks, so that the
// host's thread only copies records and writes pages.
//
// A job is a block of record bytes: a room the stream has declared and listed
// as a DT block (the DZ block takes its place in the lists later), or a block
// of a call's own bytes that the call lists before it returns. A worker
// transposes the bytes into its scratch, compresses them into the job's
// buffer, takes room at the end of the file and writes the block there. It
// never touches the lists: the stream lists what the jobs made on its own
// thread, in the order it handed them over.
//
// The threads start with the first job and end with the object; each has its
// own compressor and scratch, so that nothing but the queue is shared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/stream_result.h"

struct libdeflate_compressor;

namespace trovex {

class mDirectFile;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const;
};

// The shape of every block of one stream.
struct ZipShape {
    uint32_t blockBytes = 0;    // a full block of record data
    uint32_t recordLength = 0;  // the transposition's column count
    uint8_t zipType = 0;
    int level = 1;
};

struct ZipJob {
    // In: the record bytes; `source` is `buffer` unless the bytes are the
    // caller's own (they must stay valid until the job is done).
    const uint8_t* source = nullptr;
    uint32_t bytes = 0;
    uint64_t dataOffset = 0;  // offset of the first byte in the record data
    uint64_t listedAt = 0;    // the DT block it replaces, 0 for a call's own block
    std::vector<uint8_t> buffer;  // the room's bytes in, the DZ block out
    // Out, once done: where the block is, 0 with `result` set when it is not.
    uint64_t position = 0;
    uint32_t size = 0;
    StreamResult result = StreamResult::kOk;
    // Set under the workers' lock; read without it to poll.
    std::atomic<bool> finished{false};
};

// The bytes a job's buffer must hold: a DZ block of a block that does not
// compress. Capacity is taken, not touched: a block uses what it needs.
size_t ZipBufferBytes(uint32_t blockBytes);

// Builds the DZ block of `count` bytes at `source` into `out`: header, zip
// record, compressed data, transposed through `scratch` (count bytes) first
// when the shape asks for it. Its size, 0 when deflate refused.
uint32_t BuildZipImage(libdeflate_compressor* compressor, const ZipShape& shape, const uint8_t* source,
                       uint32_t count, uint8_t* scratch, uint8_t* out, size_t outBytes);

class m4ZipWorkers {
public:
    m4ZipWorkers(mDirectFile& file, const ZipShape& shape, unsigned threads);
    ~m4ZipWorkers();  // finishes the queued jobs, then ends the threads
    m4ZipWorkers(const m4ZipWorkers&) = delete;
    m4ZipWorkers& operator=(const m4ZipWorkers&) = delete;

    // Queues `job` (which must outlive its completion); starts the threads
    // with the first. When no thread can be started the job is done here.
    void Submit(ZipJob* job);
    // Whether `job` is done; Wait blocks until it is.
    bool IsDone(const ZipJob* job);
    void Wait(const ZipJob* job);
    unsigned Threads() const { return threadCount; }

private:
    // What a thread compresses with: its compressor (null when memory ran
    // out: its jobs fail) and a block of scratch for the transposition.
    struct Tools {
        std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
        std::vector<uint8_t> scratch;
    };
    Tools MakeTools() const;
    void Run();
    bool Start();
    void Process(ZipJob& job, Tools& tools);

    mDirectFile& file;
    const ZipShape shape;
    const unsigned threadCount;
    std::mutex lock;
    std::condition_variable queued;    // a job waits, or the end
    std::condition_variable finished;  // a job is done
    std::deque<ZipJob*> waiting;
    std::vector<std::thread> threads;
    Tools here;  // for the jobs done on the calling thread, when no thread starts
    bool ending = false;
};

}  // namespace trovex
