// The record stream of one data group. The records of each call rest
// uncompressed in the stream's room, the data of a DT block whose header lies
// in the page of the current data list (data/list_page.h); the whole records
// among them are declared, listed and counted by one write in that page. A
// room that the next call does not fit into is compressed into one DZ block
// (transposed by record length, one deflate call, zlib format) and its list
// entry turned to that block; the room is then used again. Bytes of a record
// that is not complete yet lie in the room behind the declared length, so
// that no file declares part of a record.
//
// Each call is all or nothing: the blocks it fills are written unlisted and
// listed together with the records left in the room when it ends, so a call
// that fails lists and counts none of its records and leaves nothing of its
// own pending; the host may make it again. Close compresses what rests in
// the room and gives back the room the file does not need.
//
// With worker threads (data/zip_workers.h) a full room is not compressed on
// the host's thread: it stays listed as a DT block, a worker makes its DZ
// block, and a later call (or the close) lists that block in its place. The
// records after it go to the room of another unit (m4ListPage), so a call
// copies records and writes pages, and waits only when as many rooms wait
// for their compression as there are workers. The blocks a call fills
// itself are compressed by the workers from the call's own bytes and listed
// with the call, all or nothing as before.
#pragma once

#include <memory>
#include <vector>

#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "data/list_page.h"
#include "data/stream_result.h"
#include "data/zip_workers.h"

struct libdeflate_compressor;

namespace trovex {

class MDF4File;
class M4DGBlock;
class M4CGBlock;

class m4DZStream {
public:
    // libdeflate level used for every block. Measured on logged records
    // (docs/performance.md): level 1 is the fastest level whose blocks stay
    // within 2-3 % of zlib level 6, for full blocks and for short blocks
    // alike, so one level serves every block size.
    static constexpr int kDefaultLevel = 1;
    static constexpr uint32_t kMinBlocksPerList = 5;
    // The largest block: a record longer than this is split over blocks.
    static constexpr uint32_t kMaxBlockBytes = 4u << 20;

    // The stream of `group`, whose records `channelGroup` describes, in
    // blocks of `blockSize` bytes (see StreamBlockSize): builds the header
    // list and the first data list with its room and links them from
    // dg_data. Null, with `error` set, when the data group already holds
    // data, a write fails or memory runs out.
    // `threads` workers compress the blocks; 0 compresses them on the
    // calling thread when a room fills. Records longer than kMaxBlockBytes
    // are always compressed there.
    static std::unique_ptr<m4DZStream> Attach(MDF4File& file, M4DGBlock& group, const M4CGBlock& channelGroup,
                                              uint32_t blockSize, uint32_t recordLength, uint32_t maxBlocks,
                                              StreamResult& error, unsigned threads = 0);

    m4DZStream() = default;
    ~m4DZStream();
    m4DZStream(const m4DZStream&) = delete;
    m4DZStream& operator=(const m4DZStream&) = delete;

    // Stores the bytes of one call. kOk: every byte is in the file, and every
    // record they complete is listed and counted. Otherwise none of the
    // records they complete is, and the stream is as before the call.
    StreamResult Write(uint32_t count, const void* bytes);
    // Waits for the workers and lists the blocks they made in place of their
    // rooms' DT blocks (the close does it too); nothing without workers.
    void ListWorkersBlocks();
    // Compresses the records resting in the room and cuts the file behind
    // the last block when the room is its end; should either fail, the
    // records stay in the room, listed and counted. Bytes of an incomplete
    // last record are not part of any block. kOk unless the counts could
    // not be written.
    StreamResult Close();

    // Writes the transposition of zip type 1 of `count` bytes from `from` into
    // `to`: byte 0 of every whole record first, then byte 1, ...; the bytes of
    // an incomplete last record follow unchanged.
    static void Transpose(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t columns);
    // Compresses `length` bytes into `destination` (room in, compressed length
    // out). Returns 1 on success, 0 on failure.
    int32_t Compress(uint8_t* destination, uint32_t& room, const uint8_t* source, uint32_t length);

    uint64_t StoredRecords() const { return recordLength == 0 ? 0 : ListedBytes() / recordLength; }
    // Bytes of record data listed: the DZ blocks and the declared part of the room.
    uint64_t ListedBytes() const { return roomStart + declared; }
    // Bytes in the room behind the declared ones: an incomplete record.
    uint64_t PendingBytes() const { return filled - declared; }
    uint64_t BlockSize() const { return blockBytes; }
    unsigned Workers() const { return workers ? workers->Threads() : 0; }
    const M4DLBlock* DataList() const { return lists ? &lists->List() : nullptr; }
    // Where the file shows the channel group of the records: its own block
    // until the first list's page takes it over, then the copy in the page.
    uint64_t ChannelGroupPosition() const { return lists ? lists->GroupPosition() : channelGroupOrigin; }
    // Where the file shows the group's cg_cycle_count.
    uint64_t CountPosition() const { return ChannelGroupPosition() + M4CGBlock::kCycleCountOffset; }
    // The channel group the stream was attached for: its own block.
    uint64_t ChannelGroupOrigin() const { return channelGroupOrigin; }
    uint64_t GroupPosition() const { return groupPosition; }

protected:
    // Builds the buffers and the compressor (or the workers); false when
    // out of memory.
    bool Prepare(uint32_t blockSize, uint32_t recordBytes, unsigned threads = 0);
    // The compressor and buffers of the calling thread, made at the close
    // when workers did the rest.
    bool PrepareHostCompression();

    // --- with workers ---
    StreamResult WriteWithWorkers(uint32_t count, const uint8_t* bytes);
    // Whether the room takes `count` more bytes.
    bool RoomTakes(uint32_t count) const;
    // Where the room lies in the file.
    uint64_t RoomAt() const;
    StreamResult WriteIntoMovingRoom(uint32_t count, const uint8_t* bytes);
    StreamResult WriteAcrossRooms(uint32_t count, const uint8_t* bytes);
    // How a call that does not fit spreads over the room, whole blocks and
    // the room of the next unit.
    struct CallSpread {
        uint64_t fullUnit = 0;   // the unit whose room the call fills, 0 if it was full
        uint32_t take = 0;       // bytes that fill it
        uint64_t middle = 0;     // whole blocks of the call's own bytes
        uint64_t restStart = 0;  // offset in the record data of the rest
        uint32_t restBytes = 0;
        uint64_t rest = 0;       // bytes of it to declare
        uint64_t next = 0;       // the unit that takes the rest
    };
    // Stores the call and lists it; false when nothing of it is listed.
    bool StoreAndList(uint32_t count, const uint8_t* bytes, CallSpread& call, std::unique_ptr<ZipJob>& roomJob);
    // Waits for the call's blocks still out and forgets them.
    void DropCallBlocks();
    // The call's bytes from `at` on: full blocks to the workers, the rest
    // into the room of `next`; false when a write failed.
    bool SpreadCall(uint32_t count, const uint8_t* bytes, uint32_t at, uint64_t dataAt, uint64_t next);
    // Waits for the call's blocks; false when one failed.
    bool CollectCallBlocks();
    // Waits for the oldest of them and lists its block in `callBlocks`.
    void CollectOldestCallBlock();
    // Hands the full room to the workers, its DT block listed at `listedAt`.
    void HandOverRoom(std::unique_ptr<ZipJob> job, uint64_t listedAt, uint64_t dataOffset);
    // Lists the DZ blocks the workers made for full rooms, oldest first;
    // waits for them when `all`, else takes only those that are done.
    void ListFinishedRooms(bool all);
    // Lists the oldest room's block; the current page's own room takes
    // records again when `reuse` (between calls, never inside one).
    void ListOldestRoom(bool reuse);
    // A job with a buffer, waiting for the oldest job while as many as the
    // workers allow are out.
    std::unique_ptr<ZipJob> TakeJob();
    void WaitForOldestJob();
    // A unit for the room to move to, once fewer rooms wait than workers.
    uint64_t TakeRoomUnit();
    // Writes the header list and the first page of lists; the position of
    // the header list, 0 when a write failed.
    uint64_t StartLists(const M4CGBlock& channelGroup, uint32_t maxBlocks);
    // A call whose bytes fit into the room.
    StreamResult WriteIntoRoom(uint32_t count, const uint8_t* bytes);
    // A call whose bytes fill the room: the records resting there become a
    // DZ block, every room the call fills one more, the rest goes into the room.
    StreamResult WriteThroughBlocks(uint32_t count, const uint8_t* bytes);
    // Fills the room from `bytes`, writing every full room as an unlisted DZ
    // block into `callBlocks`; false when a block could not be stored.
    bool FillBlocks(uint32_t count, const uint8_t* bytes, uint64_t& blockStart);
    // Writes the rest of the call into the room and lists it together with
    // the call's blocks, the records of `blockStart` on in the room.
    bool ListCallBlocks(uint64_t blockStart);
    // The records resting in the room into a DZ block at the close.
    StreamResult CompressRest();
    // The declared records of the room into a DZ block, listed in place of
    // the DT block; the room then holds only what was behind them.
    bool RestToBlock();
    // The block at `at` holding the records of the room, to list.
    const std::vector<ListedBlock>& OneBlock(uint64_t at);
    // Bytes of the `bytes` at `start` of the record data that end where a
    // record ends: the part a DT block may declare.
    uint64_t Declarable(uint64_t start, uint64_t bytes) const;
    // The first `count` bytes of the room compressed into `output` as a DZ
    // block of `dataOffset`; its size, 0 when deflate refused.
    uint32_t BuildZipBlock(uint32_t count);
    // Writes the block in `output` at `at` (0: at the end of the file); its
    // position, 0 when the write failed.
    uint64_t StoreZipBlock(uint32_t size, uint64_t at);
    // Where the closing block goes: behind the declared bytes in the room when
    // it fits there, else at the end of the file.
    uint64_t PlaceClosingBlock(uint32_t size) const;
    // Cuts the file behind what it needs of the room, which is its end.
    bool GiveBackRoom(uint64_t neededEnd);
    // Moves the cycle counter of the stream's group to the records stored.
    void CountRecords();
    // CountRecords, then writes the counts into the file; false if that failed.
    bool WriteCounts();
    // The count to show once `records` records are stored.
    uint64_t CountFor(uint64_t records) const;
    // Whether nothing follows the room in the file.
    bool RoomIsTheEnd() const;
    // The group's cycle count once `records` records are stored.
    uint64_t CycleCountWith(uint64_t records) const;
    uint64_t RecordsAt(uint64_t bytes) const { return recordLength == 0 ? 0 : bytes / recordLength; }
    // After the lists may have turned the group's link to another copy: the
    // cycle counter, kept at `countBefore` until then, follows it.
    void FollowGroup(uint64_t countBefore);

    MDF4File* file = nullptr;
    std::unique_ptr<M4HLBlock> headerList;
    std::unique_ptr<m4ListPage> lists;
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
    std::vector<uint8_t> room;        // what the room in the file holds, up to `filled`
    std::vector<uint8_t> pending;     // the incomplete record, while a call may fail
    std::vector<uint8_t> output;      // DZ header, record and compressed bytes of one block
    std::vector<uint8_t> transposed;  // scratch: the room's bytes are never changed in place
    std::vector<ListedBlock> callBlocks;  // the blocks of the call, written, not listed yet
    std::vector<ListedBlock> restBlock;   // the block the records of the room became
    std::unique_ptr<m4ZipWorkers> workers;
    ZipShape shape;
    // Few, and reserved: queues that never allocate once the stream is made.
    std::vector<std::unique_ptr<ZipJob>> roomJobs;  // full rooms listed as DT blocks, oldest first
    std::vector<std::unique_ptr<ZipJob>> callJobs;  // the call's own blocks, in order
    std::vector<std::unique_ptr<ZipJob>> spareJobs;
    std::vector<uint8_t> nextRoom;  // the room of the unit a call moves to
    uint64_t roomUnit = 0;  // the unit whose room holds the records when the current page's is full
    bool callFailed = false;
    StreamResult callError = StreamResult::kOk;
    uint32_t blockBytes = 0;
    unsigned maxJobs = 0;
    bool open = false;
    StreamResult lastError = StreamResult::kOk;
    uint64_t roomStart = 0;  // offset in the record data of the room's first byte
    uint64_t declared = 0;   // bytes of the room the DT block declares
    uint64_t filled = 0;     // bytes of the room that hold record data
    uint64_t closingEnd = 0;  // end of the block the close wrote
    uint32_t recordLength = 0;
    uint8_t zipType = kZipTransposeDeflate;
    uint64_t recordId = 0;
    uint64_t groupPosition = 0;
    uint64_t channelGroupOrigin = 0;
    uint64_t countedRecords = 0;
    bool countsWritten = false;  // the last write of the counts went through
};

// The block size of a stream: cut down to whole records when at least one
// record fits, raised to one record when it is longer (up to kMaxBlockBytes).
uint32_t StreamBlockSize(uint32_t blockSize, uint32_t recordLength);

}  // namespace trovex
