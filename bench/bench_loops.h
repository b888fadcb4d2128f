// The loops the benchmark program times: the library through its C
// interface, and the limits its figures are stated against (compression
// alone, positioned writes alone). Each loop takes the records chunk by
// chunk, so that a run can interleave them on the same chunks: the noise of
// a shared machine then falls on all of them alike.
#pragma once

#include <libdeflate.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "data/dz_stream.h"
#include "trovex.h"

namespace trovex::bench {

// How a run hands its records over: `perCall` records per WriteData call,
// gathered in blocks of `blockSize` bytes.
struct Pattern {
    uint64_t records;
    uint32_t perCall;
    uint32_t blockSize;
    uint32_t chunk = 10000;  // records generated at a time, about

    uint32_t CallBytes() const { return perCall * kRecordBytes; }
    uint64_t Calls() const { return records / perCall; }
    // Records generated at a time: whole calls, about `chunk` records.
    uint32_t ChunkRecords() const { return perCall >= chunk ? perCall : perCall * (chunk / perCall); }
};

// Heap allocations through operator new in this process, when the program
// counts them (trovex_bench replaces operator new, count_allocations.cpp;
// elsewhere it stays 0). Atomic, because a library with worker threads may
// allocate on them while the calling thread counts.
extern std::atomic<uint64_t> allocationCount;

// Wall and CPU time of the timed sections only (data generation excluded).
struct Timing {
    double wall = 0;
    double cpu = 0;
    double waits = 0;  // voluntary context switches: the thread slept (I/O, locks)
};

class Stopwatch {
public:
    explicit Stopwatch(Timing& total) : into(total) {
        ::getrusage(RUSAGE_SELF, &usage0);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        wall0 = std::chrono::steady_clock::now();
    }
    ~Stopwatch() {
        const auto wall1 = std::chrono::steady_clock::now();
        timespec cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        rusage usage1{};
        ::getrusage(RUSAGE_SELF, &usage1);
        into.wall += std::chrono::duration<double>(wall1 - wall0).count();
        into.cpu += static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                    1e-9 * static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
        into.waits += static_cast<double>(usage1.ru_nvcsw - usage0.ru_nvcsw);
    }
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

private:
    Timing& into;
    std::chrono::steady_clock::time_point wall0;
    timespec cpu0{};
    rusage usage0{};
};

// Peak and current resident set of this process, in bytes (/proc/self/status).
inline uint64_t StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    }
    return 0;
}
inline uint64_t PeakRss() { return 1024 * StatusKiB("VmHWM"); }
inline uint64_t CurrentRss() { return 1024 * StatusKiB("VmRSS"); }

// Splits the bytes of one call into the blocks the stream writes for it: full
// blocks, then the rest at the flush that ends every call.
template <typename Each>
void ForEachBlock(const uint8_t* bytes, uint32_t count, uint32_t blockSize, Each&& each) {
    while (count != 0) {
        const uint32_t n = std::min(count, blockSize);
        each(bytes, n);
        bytes += n;
        count -= n;
    }
}

inline uint64_t DzBlockBytes(uint64_t compressed) { return (48 + compressed + 7) & ~uint64_t{7}; }

// Calls `each` (chunk, records) for the records of a pattern, chunk by chunk.
template <typename Each>
void ForEachChunk(const Pattern& p, Each&& each) {
    std::vector<uint8_t> chunk(size_t{p.ChunkRecords()} * kRecordBytes);
    RecordGenerator generator;
    uint64_t index = 0;
    for (uint64_t done = 0; done < p.records; ++index) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(p.ChunkRecords(), p.records - done));
        generator.Fill(chunk.data(), n);
        each(chunk.data(), n, index);
        done += n;
    }
}

// ---------------------------------------------------------------------------
// The library, through its exported functions.

class LibraryLoop {
public:
    LibraryLoop(const Pattern& pattern, std::string filePath) : p(pattern), path(std::move(filePath)) {
        const std::u16string path16(path.begin(), path.end());
        if (CreateMDF4(path16.c_str(), u"bench", 410, nullptr) != 1) throw std::runtime_error("CreateMDF4 " + path);
        if (CreateCG(u"records", nullptr, static_cast<int32_t>(kRecordBytes)) != 1)
            throw std::runtime_error("CreateCG");
        for (const CNDescription& d : ChannelDescriptions())
            if (CreateCN(&d) != 1) throw std::runtime_error("CreateCN");
        if (SaveMDF4() != 1) throw std::runtime_error("SaveMDF4");
    }

    void Chunk(const uint8_t* records, uint32_t n) {
        const uint32_t callBytes = p.CallBytes();
        const uint32_t calls = n / p.perCall;
        const uint64_t allocationsBefore = allocationCount;
        {
            Stopwatch watch(time);
            for (uint32_t c = 0; c < calls; ++c, records += callBytes) {
                if (WriteData(records, callBytes, p.blockSize) != TROVEX_WRITE_OK) ++failures;
            }
        }
        // The first call makes the stream; count the calls after it.
        if (callsMade != 0) allocations += allocationCount - allocationsBefore;
        callsMade += calls;
    }

    // Closes the file and returns its size; the file is removed unless kept.
    uint64_t Finish(bool keep = false) {
        {
            Stopwatch watch(time);
            if (CloseMDF4() != 1) ++failures;
        }
        struct stat info {};
        const uint64_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        if (!keep) ::unlink(path.c_str());
        return size;
    }

    Timing time;
    int failures = 0;
    uint64_t callsMade = 0;
    uint64_t allocations = 0;  // operator new during the calls, from the second chunk on

private:
    Pattern p;
    std::string path;
};

// ---------------------------------------------------------------------------
// Compression alone: transposition and one compression call per block, the
// blocks cut as the stream cuts them, no I/O.

struct CompressTotals {
    Timing time;
    uint64_t blocks = 0;
    uint64_t compressedBytes = 0;  // sum of the zlib streams
    uint64_t dzBytes = 0;          // the DZ blocks they make, 8-aligned
    void Add(uint64_t z) {
        blocks += 1;
        compressedBytes += z;
        dzBytes += DzBlockBytes(z);
    }
};

// The library's backend: libdeflate at the stream's level (or another one),
// the stream's own transposition, buffers and compressor made once.
class LibdeflateLoop {
public:
    LibdeflateLoop(const Pattern& pattern, int level)
        : p(pattern), compressor(libdeflate_alloc_compressor(level)), scratch(pattern.blockSize),
          out(libdeflate_zlib_compress_bound(nullptr, pattern.blockSize)) {
        if (compressor == nullptr) throw std::runtime_error("libdeflate_alloc_compressor");
    }
    ~LibdeflateLoop() { libdeflate_free_compressor(compressor); }
    LibdeflateLoop(const LibdeflateLoop&) = delete;
    LibdeflateLoop& operator=(const LibdeflateLoop&) = delete;

    // Compressed sizes of the blocks go to `sizes` when given.
    void Chunk(const uint8_t* records, uint32_t n, std::vector<uint32_t>* sizes) {
        const uint32_t callBytes = p.CallBytes();
        const uint32_t calls = n / p.perCall;
        Stopwatch watch(totals.time);
        for (uint32_t c = 0; c < calls; ++c, records += callBytes) {
            ForEachBlock(records, callBytes, p.blockSize, [&](const uint8_t* bytes, uint32_t count) {
                const uint8_t* source = bytes;
                if (count >= 2 * kRecordBytes) {
                    Transpose(bytes, scratch.data(), count, kRecordBytes);
                    source = scratch.data();
                }
                const size_t z = libdeflate_zlib_compress(compressor, source, count, out.data(), out.size());
                if (z == 0) throw std::runtime_error("libdeflate failed");
                totals.Add(z);
                if (sizes) sizes->push_back(static_cast<uint32_t>(z));
            });
        }
    }

    CompressTotals totals;

private:
    Pattern p;
    libdeflate_compressor* compressor;
    std::vector<uint8_t> scratch, out;
};

// zlib, in two ways. A new stream per block: per block a temporary copy
// transposed back with a plain double loop, then deflateInit, one deflate
// with Z_FINISH into n + n/1000 + 12 bytes of fresh output, deflateEnd. One
// stream reset per block: one z_stream kept and reset per block, buffers
// kept, the same transposition as the library.
enum class ZlibStream { NewPerBlock, ResetPerBlock };

class ZlibLoop {
public:
    ZlibLoop(const Pattern& pattern, int zlibLevel, ZlibStream streamUse)
        : p(pattern), level(zlibLevel), reuse(streamUse == ZlibStream::ResetPerBlock), buffer(pattern.blockSize) {
        if (reuse) {
            if (deflateInit(&stream, level) != Z_OK) throw std::runtime_error("deflateInit");
            out.resize(p.blockSize + p.blockSize / 1000 + 12);
        }
    }
    ~ZlibLoop() {
        if (reuse) deflateEnd(&stream);
    }
    ZlibLoop(const ZlibLoop&) = delete;
    ZlibLoop& operator=(const ZlibLoop&) = delete;

    void Chunk(const uint8_t* records, uint32_t n) {
        const uint32_t callBytes = p.CallBytes();
        const uint32_t calls = n / p.perCall;
        Stopwatch watch(totals.time);
        for (uint32_t c = 0; c < calls; ++c, records += callBytes) {
            ForEachBlock(records, callBytes, p.blockSize,
                         [&](const uint8_t* bytes, uint32_t count) { totals.Add(reuse ? StreamResetPerBlock(bytes, count) : NewStreamPerBlock(bytes, count));
                         });
        }
    }

    CompressTotals totals;

private:
    uint64_t NewStreamPerBlock(const uint8_t* bytes, uint32_t count) {
        // The gathered bytes, transposed in place through a temporary copy.
        std::memcpy(buffer.data(), bytes, count);
        const uint32_t rows = count / kRecordBytes;
        if (rows != 0) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[count]);
            std::memcpy(copy.get(), buffer.data(), count);
            for (uint32_t row = 0; row < rows; ++row)
                for (uint32_t col = 0; col < kRecordBytes; ++col)
                    buffer[size_t{col} * rows + row] = copy[size_t{row} * kRecordBytes + col];
        }
        const uint32_t room = count + count / 1000 + 12;
        std::unique_ptr<uint8_t[]> output(new uint8_t[room]);
        z_stream z{};
        if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("deflateInit");
        z.next_in = buffer.data();
        z.avail_in = count;
        z.next_out = output.get();
        z.avail_out = room;
        const int result = deflate(&z, Z_FINISH);
        const uint64_t total = z.total_out;
        deflateEnd(&z);
        if (result != Z_STREAM_END) throw std::runtime_error("deflate");
        return total;
    }

    uint64_t StreamResetPerBlock(const uint8_t* bytes, uint32_t count) {
        const uint8_t* source = bytes;
        if (count >= kRecordBytes) {
            Transpose(bytes, buffer.data(), count, kRecordBytes);
            source = buffer.data();
        }
        deflateReset(&stream);
        stream.next_in = const_cast<uint8_t*>(source);
        stream.avail_in = count;
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
        return stream.total_out;
    }

    Pattern p;
    int level;
    bool reuse;
    z_stream stream{};
    std::vector<uint8_t> buffer, out;
};

// ---------------------------------------------------------------------------
// Positioned writes alone: what the layout needs per call, at the positions
// the library uses, without compression. Nothing is composed: the bytes come
// from a zero buffer. Two forms:
//   inOneWrite  per block the DZ block (with the compressed size the
//               library's level gives), the rewrite of a data list of up to
//               256 blocks in place from byte 8 to its end, and the 8-byte
//               cycle count; a new list's room every 256 blocks (one
//               ftruncate, the empty list, the full list's dl_dl_next). The
//               three writes per block the layout needs at the least: the
//               baseline of the per-record target.
//   listPage    what the library does (data/list_page.cpp): each list shares
//               a page with a copy of the channel group block, so per block
//               the DZ block and one write in the page from cg_cycle_count to
//               the end of the list; every 247 blocks the next page whole
//               (4096 bytes, page aligned), the old page's count and
//               dl_dl_next in one write, the group's link turned.
enum class ListRewrite { inOneWrite, listPage };

class WriteLoop {
public:
    WriteLoop(const Pattern& pattern, std::string filePath, ListRewrite rewrite)
        : p(pattern), path(std::move(filePath)), form(rewrite) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("open " + path);
        bytes.assign(libdeflate_zlib_compress_bound(nullptr, p.blockSize) + 48 + kRoom, 0);
        // Stand-ins for the blocks in front of the data: identification,
        // header, groups, channels and their texts, the cycle count among them.
        Write(0, 8192, bytes.data());
        end = 8192;
        const uint64_t headerList = end;
        Write(end, 40, bytes.data());
        end += 40;
        writes = 0;
        resizes = 0;
        if (form == ListRewrite::listPage) {
            // The first page: the group's copy and an empty list; the
            // group's link turned to it.
            page = NewPage();
            Write(kGroupLink, 8, &page);
            return;
        }
        list = Reserve();
        Write(headerList + 24, 8, &list);  // hl_dl_first
        writes = 0;
        resizes = 0;
    }
    ~WriteLoop() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    WriteLoop(const WriteLoop&) = delete;
    WriteLoop& operator=(const WriteLoop&) = delete;

    // `sizes` holds the compressed size of every block of the chunk.
    void Chunk(uint32_t n, const uint32_t* sizes) {
        const uint32_t calls = n / p.perCall;
        Stopwatch watch(time);
        for (uint32_t c = 0; c < calls; ++c) {
            ForEachBlock(bytes.data(), p.CallBytes(), p.blockSize, [&](const uint8_t*, uint32_t) {
                if (form == ListRewrite::listPage) {
                    PageBlock(48 + uint64_t{*sizes++});
                    return;
                }
                if (inList == kMaxBlocks) {
                    // A full list is chained from its own room.
                    const uint64_t full = list;
                    list = Reserve();
                    Write(full + 24, 8, &list);
                    inList = 0;
                }
                const uint64_t at = Align(end);
                const uint64_t dz = 48 + uint64_t{*sizes++};
                Write(at, dz, bytes.data());
                end = at + dz;
                inList += 1;
                const uint64_t size = 40 + 16 * uint64_t{inList};
                Write(list + 8, size - 8, bytes.data());
                ++count;
                Write(kCountPosition, 8, &count);
                ++blocks;
            });
        }
    }

    Timing time;
    uint64_t writes = 0;   // pwrite calls in Chunk
    uint64_t resizes = 0;  // ftruncate calls in Chunk
    uint64_t blocks = 0;

private:
    static constexpr uint32_t kMaxBlocks = 256;
    static constexpr uint64_t kRoom = 40 + 16 * uint64_t{kMaxBlocks};
    static constexpr uint64_t kCountPosition = 0x2D0;
    static constexpr uint64_t kPage = 4096;
    static constexpr uint32_t kPageBlocks = 247;
    static constexpr uint64_t kGroupLink = 0xA8 + 32;  // dg_cg_first
    static constexpr uint64_t kCopyCount = 80;         // cg_cycle_count in the page
    static constexpr uint64_t kCopy = 104;             // the copy in front of the list

    uint64_t NewPage() {
        const uint64_t at = (Align(end) + kPage - 1) & ~(kPage - 1);
        Write(at, kPage, bytes.data());
        end = at + kPage;
        return at;
    }
    // A block listed and counted in the page of its list.
    void PageBlock(uint64_t dz) {
        const uint64_t at = Align(end);
        Write(at, dz, bytes.data());
        end = at + dz;
        ++count;
        ++blocks;
        if (inList == kPageBlocks) {
            const uint64_t full = page;
            page = NewPage();
            Write(full + kCopyCount, kCopy + 32 - kCopyCount, bytes.data());  // count to dl_dl_next
            Write(kGroupLink, 8, &page);
            inList = 1;
            return;
        }
        inList += 1;
        Write(page + kCopyCount, kCopy - kCopyCount + 40 + 16 * uint64_t{inList}, bytes.data());
    }

    static uint64_t Align(uint64_t v) { return (v + 7) & ~uint64_t{7}; }
    void Write(uint64_t at, size_t n, const void* from) {
        if (::pwrite(fd, from, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            throw std::runtime_error("pwrite");
        ++writes;
    }
    uint64_t Grow(uint64_t room) {
        const uint64_t at = Align(end);
        if (::ftruncate(fd, static_cast<off_t>(at + room)) != 0) throw std::runtime_error("ftruncate");
        ++resizes;
        end = at + room;
        return at;
    }
    // A list's room, with the empty list written into it.
    uint64_t Reserve() {
        const uint64_t at = Grow(kRoom);
        Write(at, 40, bytes.data());
        return at;
    }
    Pattern p;
    std::string path;
    ListRewrite form;
    int fd = -1;
    std::vector<uint8_t> bytes;
    uint64_t end = 0, list = 0, count = 0, page = 0;
    uint32_t inList = 0;
};

// ---------------------------------------------------------------------------
// The plain write of the records: the bytes of each call in one positioned
// write, one call behind the other in a new file, and nothing else: no
// transposition, no compression, no blocks or lists. What storing the records
// raw costs; the limit for a library that compresses on worker threads.

class PlainWriteLoop {
public:
    PlainWriteLoop(const Pattern& pattern, std::string filePath) : p(pattern), path(std::move(filePath)) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("open " + path);
    }
    ~PlainWriteLoop() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    PlainWriteLoop(const PlainWriteLoop&) = delete;
    PlainWriteLoop& operator=(const PlainWriteLoop&) = delete;

    void Chunk(const uint8_t* records, uint32_t n) {
        const uint32_t callBytes = p.CallBytes();
        const uint32_t calls = n / p.perCall;
        Stopwatch watch(time);
        for (uint32_t c = 0; c < calls; ++c, records += callBytes) {
            if (::pwrite(fd, records, callBytes, static_cast<off_t>(end)) != static_cast<ssize_t>(callBytes))
                throw std::runtime_error("pwrite " + path);
            end += callBytes;
        }
    }

    // Closes the file, timed as the library's CloseMDF4 is.
    void Finish() {
        Stopwatch watch(time);
        if (::close(fd) != 0) throw std::runtime_error("close " + path);
        fd = -1;
    }

    Timing time;

private:
    Pattern p;
    std::string path;
    int fd = -1;
    uint64_t end = 0;
};

}  // namespace trovex::bench
