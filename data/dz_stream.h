// The compressed record stream: gathers the record bytes of one data group in
// a buffer of the block size and turns every full buffer, and whatever it
// holds at a flush, into one DZ block: transposed by record length,
// compressed in one deflate call (zlib format), written at the end of the
// file and listed in the group's data list.
//
// Bytes of records go in, in pieces of any size (Append); Flush makes the
// file complete up to the last byte appended and writes back the cycle
// counters; Close flushes and releases the lists.
#pragma once

#include <memory>
#include <vector>

#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "data/list_page.h"
#include "data/stream_result.h"

struct libdeflate_compressor;

namespace trovex {

class MDF4File;
class M4DGBlock;
class M4CGBlock;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const;
};

class m4DZStream {
public:
    // libdeflate level used for every block. Measured on logged records
    // (docs/performance.md): level 1 is the fastest level whose blocks stay
    // within 2-3 % of zlib level 6, for full blocks and for the short blocks
    // of one-record calls alike (those are stored at levels 1 to 5, at the
    // cost of a copy), so one level serves every block size.
    static constexpr int kDefaultLevel = 1;
    static constexpr uint32_t kMinBlocksPerList = 5;

    // The stream of `group`, whose records `channelGroup` describes, in
    // blocks of `blockSize` bytes (cut down to whole records): builds the
    // header list and the first data list and links them from dg_data. Null,
    // with `error` set, when the data group already holds data, a write fails
    // or memory runs out.
    static std::unique_ptr<m4DZStream> Attach(MDF4File& file, M4DGBlock& group, const M4CGBlock& channelGroup,
                                              uint32_t blockSize, uint32_t recordLength, uint32_t maxBlocks,
                                              StreamResult& error);

    m4DZStream() = default;
    ~m4DZStream();
    m4DZStream(const m4DZStream&) = delete;
    m4DZStream& operator=(const m4DZStream&) = delete;

    // False when not all of the bytes were taken; LastError says why.
    bool Append(uint32_t count, const void* bytes);
    // kOk when everything appended is in the file and counted.
    StreamResult Flush();
    void Close();
    StreamResult LastError() const { return lastError; }

    // Writes the transposition of zip type 1 of `count` bytes from `from` into
    // `to`: byte 0 of every whole record first, then byte 1, ...; the bytes of
    // an incomplete last record follow unchanged.
    static void Transpose(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t columns);
    // Compresses `length` bytes into `destination` (room in, compressed length
    // out). Returns 1 on success, 0 on failure.
    int32_t Compress(uint8_t* destination, uint32_t& room, const uint8_t* source, uint32_t length);
    // Writes the first `count` gathered bytes as one DZ block and lists it.
    bool EmitBlock(uint32_t count, bool report);

    uint64_t StoredRecords() const { return recordLength == 0 ? 0 : dataOffset / recordLength; }
    uint64_t BlockSize() const { return zipBlock ? zipBlock->GetCapacity() : 0; }
    const M4DLBlock* DataList() const { return lists ? &lists->List() : nullptr; }
    // Where the file shows the channel group of the records: its own block
    // until the first list's page takes it over, then the copy in the page.
    uint64_t ChannelGroupPosition() const { return channelGroupPosition; }
    // The channel group the stream was attached for: its own block.
    uint64_t ChannelGroupOrigin() const { return channelGroupOrigin; }
    uint64_t GroupPosition() const { return groupPosition; }

protected:
    // Builds the buffers and the compressor; false when out of memory.
    bool Prepare(uint32_t blockSize, uint32_t recordBytes);
    // Writes the header list and the first page of lists; the position of
    // the header list, 0 when a write failed.
    uint64_t StartLists(const M4CGBlock& channelGroup, uint32_t maxBlocks);
    // Moves the cycle counter of the stream's group to the records stored.
    void CountRecords();
    // CountRecords, then writes the counts into the file; false if that failed.
    bool WriteCounts();
    // The group's cycle count once `records` records are stored.
    uint64_t CycleCountWith(uint64_t records) const;
    // After the lists turned the group's link to another copy: the cycle
    // counter and the stream follow it.
    void FollowGroup();
    // After an append that could not store a full buffer: cuts the gathered
    // bytes back to the end of the last whole record.
    void KeepWholeRecords();
    // Writes the DZ block gathered in `output` at the end of the file and
    // lists it with the count of the records it completes.
    bool StoreBlock(uint32_t count, uint32_t compressed);

    MDF4File* file = nullptr;
    std::unique_ptr<M4HLBlock> headerList;
    std::unique_ptr<M4DZBlockWr> zipBlock;
    std::unique_ptr<m4ListPage> lists;
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
    std::vector<uint8_t> output;      // DZ header, record and compressed bytes of one block
    std::vector<uint8_t> transposed;  // scratch: the gathered bytes are never changed in place
    bool open = false;
    StreamResult lastError = StreamResult::kOk;
    uint64_t dataOffset = 0;  // bytes of record data in the file so far
    uint32_t recordLength = 0;
    uint8_t zipType = kZipTransposeDeflate;
    uint64_t recordId = 0;
    uint64_t countPosition = 0;  // cg_cycle_count of the group the records belong to
    uint64_t groupPosition = 0;
    uint64_t channelGroupPosition = 0;
    uint64_t channelGroupOrigin = 0;
    uint64_t countedRecords = 0;
    bool countsWritten = false;  // the last write of the counts went through
};

// The block size cut down to whole records, when at least one record fits.
uint32_t WholeRecordBlockSize(uint32_t blockSize, uint32_t recordLength);

}  // namespace trovex
