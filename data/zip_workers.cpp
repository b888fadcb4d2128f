#include "data/zip_workers.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "blocks/data_blocks.h"
#include "data/dz_stream.h"
#include "file/direct_file.h"
#include "platform/runtime.h"

namespace trovex {
namespace {

constexpr uint32_t kZipFixed = 48;  // DZ header and record

// The bound libdeflate gives for any compressor: a few bytes per 64 KiB of
// stored blocks and a fixed header.
size_t CompressBound(uint32_t bytes) {
    return libdeflate_zlib_compress_bound(nullptr, bytes);
}

}  // namespace

void CompressorDeleter::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}

size_t ZipBufferBytes(uint32_t blockBytes) {
    return kZipFixed + CompressBound(blockBytes);
}

uint32_t BuildZipImage(libdeflate_compressor* compressor, const ZipShape& shape, const uint8_t* source,
                       uint32_t count, uint8_t* scratch, uint8_t* out, size_t outBytes) {
    if (compressor == nullptr || outBytes <= kZipFixed) return 0;
    // With fewer than two whole records the transposition changes nothing.
    if (shape.zipType == kZipTransposeDeflate && count / shape.recordLength >= 2) {
        m4DZStream::Transpose(source, scratch, count, shape.recordLength);
        source = scratch;
    }
    const size_t compressed =
        libdeflate_zlib_compress(compressor, source, count, out + kZipFixed, outBytes - kZipFixed);
    if (compressed == 0) {
        DebugOutput("Invalid DZBlock: Cannot deflate\n");
        return 0;
    }
    m4BlockHeader head{};
    head.magic[0] = head.magic[1] = '#';
    head.id = kIdDZ;
    head.length = kZipFixed + uint64_t{compressed};
    m4DZRecord record{};
    record.dz_org_block_type[0] = 'D';
    record.dz_org_block_type[1] = 'T';
    record.dz_zip_type = shape.zipType;
    record.dz_zip_parameter = shape.zipType == kZipTransposeDeflate ? shape.recordLength : 0;
    record.dz_org_data_length = count;
    record.dz_data_length = compressed;
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, &record, sizeof record);
    return kZipFixed + static_cast<uint32_t>(compressed);
}

m4ZipWorkers::m4ZipWorkers(mDirectFile& target, const ZipShape& blockShape, unsigned count)
    : file(target), shape(blockShape), threadCount(std::max(count, 1u)) {
}

m4ZipWorkers::~m4ZipWorkers() {
    {
        const std::lock_guard<std::mutex> guard(lock);
        ending = true;
    }
    queued.notify_all();
    for (std::thread& thread : threads) thread.join();
}

bool m4ZipWorkers::Start() {
    try {
        while (threads.size() < threadCount) threads.emplace_back([this] { Run(); });
    } catch (...) {
        // Fewer threads than asked for still work off the queue.
    }
    return !threads.empty();
}

void m4ZipWorkers::Submit(ZipJob* job) {
    job->finished.store(false, std::memory_order_relaxed);  // not queued: no worker sees it
    if (threads.empty() && !Start()) {
        if (!here.compressor) here = MakeTools();
        Process(*job, here);
        job->finished.store(true, std::memory_order_release);
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        waiting.push_back(job);
    }
    queued.notify_one();
}

m4ZipWorkers::Tools m4ZipWorkers::MakeTools() const {
    Tools tools;
    tools.compressor.reset(libdeflate_alloc_compressor(shape.level));
    try {
        tools.scratch.resize(shape.blockBytes);
    } catch (...) {
        tools.compressor.reset();
    }
    return tools;
}

bool m4ZipWorkers::IsDone(const ZipJob* job) {
    // Asked before every call: no lock taken.
    return job->finished.load(std::memory_order_acquire);
}

void m4ZipWorkers::Wait(const ZipJob* job) {
    if (IsDone(job)) return;
    std::unique_lock<std::mutex> guard(lock);
    finished.wait(guard, [&] { return job->finished.load(std::memory_order_acquire); });
}

void m4ZipWorkers::Run() {
    // Memory is taken once per thread; a thread that cannot have it fails
    // its jobs, which the stream then keeps as DT blocks or reports.
    Tools tools = MakeTools();
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        queued.wait(guard, [&] { return ending || !waiting.empty(); });
        if (waiting.empty()) return;
        ZipJob* job = waiting.front();
        waiting.pop_front();
        guard.unlock();
        Process(*job, tools);
        guard.lock();
        job->finished.store(true, std::memory_order_release);
        finished.notify_all();
    }
}

void m4ZipWorkers::Process(ZipJob& job, Tools& tools) {
    job.position = 0;
    libdeflate_compressor* compressor = tools.compressor.get();
    std::vector<uint8_t>& scratch = tools.scratch;
    if (compressor == nullptr || job.bytes > scratch.size()) {
        job.result = StreamResult::kNoMemory;
        return;
    }
    // The room's own bytes go through the scratch before the block is built
    // in their buffer: a block that is not transposed is copied there first.
    const uint8_t* source = job.source;
    const bool transposes = shape.zipType == kZipTransposeDeflate && job.bytes / shape.recordLength >= 2;
    if (!transposes && source == job.buffer.data()) {
        std::memcpy(scratch.data(), source, job.bytes);
        source = scratch.data();
    }
    job.size = BuildZipImage(compressor, shape, source, job.bytes, scratch.data(), job.buffer.data(),
                             job.buffer.size());
    if (job.size == 0) {
        job.result = StreamResult::kCompressFailed;
        return;
    }
    const uint64_t at = file.Allocate(job.size);
    if (at == 0 || file.Write(at, job.size, job.buffer.data()) == 0) {
        job.result = StreamResult::kIoFailed;
        return;
    }
    job.result = StreamResult::kOk;
    job.position = at;
}

}  // namespace trovex
