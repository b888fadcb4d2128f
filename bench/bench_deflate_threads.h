// The limit of the bulk path on worker threads: the library's transposition,
// libdeflate at the library's level and one positioned write per block, on N
// threads, and nothing of the file's layout (no block headers, lists, counts
// or rooms). The calling thread copies the bytes of its calls into blocks of
// blockSize bytes, filling every block across calls as the record stream
// does, and hands each full block to the threads through a queue; a thread
// transposes it, compresses it and writes the result at the next free offset
// of a new file. With 0 threads the calling thread does that itself, inside
// the call that fills the block. There are N + 2 blocks, as many as the
// stream has units: a host that outruns the threads waits for one to come
// free. The blocks land in the file in the order they were finished.
#pragma once

#include <libdeflate.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loops.h"

namespace trovex::bench {

class ThreadedDeflateLoop {
public:
    ThreadedDeflateLoop(const Pattern& pattern, std::string filePath, int threadCount)
        : p(pattern), path(std::move(filePath)), blocks(static_cast<size_t>(threadCount) + 2) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("open " + path);
        for (Block& b : blocks) b.bytes.resize(p.blockSize);
        free.reserve(blocks.size());
        ready.assign(blocks.size(), nullptr);
        for (size_t i = 1; i < blocks.size(); ++i) free.push_back(&blocks[i]);
        filling = &blocks[0];
        deflaters.resize(static_cast<size_t>(std::max(threadCount, 1)));
        for (Deflater& d : deflaters) d.Make(p.blockSize);
        for (int t = 0; t < threadCount; ++t) threads.emplace_back([this, t] { Work(deflaters[static_cast<size_t>(t)]); });
    }
    ~ThreadedDeflateLoop() {
        Stop();
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    ThreadedDeflateLoop(const ThreadedDeflateLoop&) = delete;
    ThreadedDeflateLoop& operator=(const ThreadedDeflateLoop&) = delete;

    void Chunk(const uint8_t* records, uint32_t n) {
        const uint32_t callBytes = p.CallBytes();
        const uint32_t calls = n / p.perCall;
        Stopwatch watch(time);
        for (uint32_t c = 0; c < calls; ++c, records += callBytes) Append(records, callBytes);
    }

    // Hands over the last block, waits for the threads and closes the file,
    // timed as the library's CloseMDF4 is. Returns the file's size.
    uint64_t Finish() {
        Stopwatch watch(time);
        if (filling->count != 0) Hand();
        Stop();
        if (::close(fd) != 0) failed = true;
        fd = -1;
        return end;
    }

    // Whether every byte handed over was compressed and written.
    bool Complete(uint64_t bytes) const { return !failed && deflated == bytes; }

    Timing time;

private:
    struct Block {
        std::vector<uint8_t> bytes;
        uint32_t count = 0;
    };
    // What one thread compresses with, made once.
    struct Deflater {
        std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor{nullptr,
                                                                                           libdeflate_free_compressor};
        std::vector<uint8_t> scratch, out;
        void Make(uint32_t blockSize) {
            compressor.reset(libdeflate_alloc_compressor(kZipLevel));
            if (compressor == nullptr) throw std::runtime_error("libdeflate_alloc_compressor");
            scratch.resize(blockSize);
            out.resize(libdeflate_zlib_compress_bound(nullptr, blockSize));
        }
    };

    void Append(const uint8_t* bytes, uint32_t count) {
        while (count != 0) {
            const uint32_t n = std::min(count, p.blockSize - filling->count);
            std::memcpy(filling->bytes.data() + filling->count, bytes, n);
            filling->count += n;
            bytes += n;
            count -= n;
            if (filling->count == p.blockSize) Hand();
        }
    }

    // The filled block goes to the threads, and the next free one is filled;
    // without threads it is written here and filled again.
    void Hand() {
        if (threads.empty()) {
            DeflateAndWrite(deflaters[0], *filling);
            filling->count = 0;
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        ready[(head + queued) % ready.size()] = filling;
        ++queued;
        blockReady.notify_one();
        blockFreed.wait(lock, [&] { return !free.empty(); });
        filling = free.back();
        free.pop_back();
    }

    void Work(Deflater& d) {
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                blockReady.wait(lock, [&] { return queued != 0 || stopping; });
                if (queued == 0) return;
                block = ready[head];
                head = (head + 1) % ready.size();
                --queued;
            }
            DeflateAndWrite(d, *block);
            block->count = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                free.push_back(block);
            }
            blockFreed.notify_one();
        }
    }

    void DeflateAndWrite(Deflater& d, const Block& block) {
        const uint8_t* source = block.bytes.data();
        if (block.count >= 2 * kRecordBytes) {
            Transpose(source, d.scratch.data(), block.count, kRecordBytes);
            source = d.scratch.data();
        }
        const size_t z = libdeflate_zlib_compress(d.compressor.get(), source, block.count, d.out.data(), d.out.size());
        const uint64_t at = end.fetch_add(z);
        if (z == 0 || ::pwrite(fd, d.out.data(), z, static_cast<off_t>(at)) != static_cast<ssize_t>(z)) failed = true;
        deflated += block.count;
    }

    // Lets the threads finish what is queued and joins them.
    void Stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        blockReady.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
    }

    Pattern p;
    std::string path;
    int fd = -1;
    std::vector<Block> blocks;
    std::vector<Deflater> deflaters;
    std::vector<std::thread> threads;
    Block* filling = nullptr;  // the calling thread's

    std::mutex mutex;
    std::condition_variable blockReady, blockFreed;
    std::vector<Block*> free;   // blocks the calling thread may fill
    std::vector<Block*> ready;  // ring of full blocks, `queued` of them from `head`
    size_t head = 0, queued = 0;
    bool stopping = false;

    std::atomic<uint64_t> end{0};       // the next free offset of the file
    std::atomic<uint64_t> deflated{0};  // record bytes written
    std::atomic<bool> failed{false};
};

}  // namespace trovex::bench
