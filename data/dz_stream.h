// The record stream of one data group: takes the record bytes of each call,
// gathers them in the room of the current unit, turns every full block into
// a DZ block by a job and keeps the chain of lists and the count, by the
// protocol of data/list_chain.h (its invariants are cited by number here).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/list_chain.h"
#include "data/stream_result.h"
#include "data/zip_jobs.h"

namespace trovex {

class MDF4File;
class M4DGBlock;
class M4CGBlock;

class m4DZStream {
public:
    static constexpr uint32_t kMinBlocksPerList = 5;
    // The largest block: a record longer than this is split over blocks.
    static constexpr uint32_t kMaxBlockBytes = 4u << 20;
    // With commits later, blocks waiting to be listed that call for a commit
    // before the interval has passed: their entries are kept in memory (13).
    static constexpr size_t kMostWaitingBlocks = 8192;
    // Calls up to this many bytes store into a view of the room: beyond,
    // one write costs less than the faults of the view's fresh pages.
    static constexpr uint32_t kMostViewedBytes = 4096;

    // The stream of `group`, whose records `channelGroup` describes, in
    // blocks of `blockSize` bytes (see StreamBlockSize): builds the header
    // list and the first unit and links them from dg_data. Null, with
    // `error` set, when the data group already holds data, a write fails or
    // memory runs out. `threads` workers compress the blocks; 0 compresses
    // them on the calling thread, by the same protocol. Record space a list
    // named rests `graceMs` by `clock` before it takes other content (11).
    // With `commitMs` (ordered writes only) calls list nothing: a thread of
    // the stream commits what they wrote at most that many milliseconds
    // apart (13).
    static std::unique_ptr<m4DZStream> Attach(MDF4File& file, M4DGBlock& group, const M4CGBlock& channelGroup,
                                              uint32_t blockSize, uint32_t recordLength, uint32_t maxBlocks,
                                              StreamResult& error, unsigned threads = 0, uint32_t graceMs = 0,
                                              RestClock clock = SteadyMilliseconds, uint32_t commitMs = 0);

    ~m4DZStream();
    m4DZStream(const m4DZStream&) = delete;
    m4DZStream& operator=(const m4DZStream&) = delete;

    // Stores the bytes of one call. kOk: every byte is in the file, and every
    // record they complete is listed and counted (by the next commit, with
    // commits later). Otherwise none of the records they complete is, and
    // the stream is as before the call (9).
    StreamResult Write(uint32_t count, const void* bytes);
    // With commits later: lists and counts every record written so far and
    // makes it durable (13); false when a write or a sync failed (the file
    // shows the last commit). True at once without them.
    bool Commit();
    // Keeps the stream's thread from committing while the caller reads
    // where the file shows the group and writes blocks that link to it.
    std::unique_lock<std::mutex> HoldCommits() const { return std::unique_lock<std::mutex>(lock); }
    // Whether threads of the stream run (workers, the committing thread).
    bool HasThreads() const { return Workers() != 0 || committer.joinable(); }
    // Waits for every job and lists its block in place of its room's DT
    // block (the close does it too).
    void ListJobsBlocks();
    // Lists what rests in the room as a DZ block and gives back the file
    // room the stream does not need; should that fail, the records stay
    // listed and counted as they are. Bytes of an incomplete last record are
    // not part of any block. kOk unless a write that counts failed. When the
    // file ends with the stream (`fileEnds`), the close may wait for room to
    // rest (AwaitRest); a stream that ends while the file goes on never waits:
    // the room still resting stays where it is (11).
    StreamResult Close(bool fileEnds = true);

    // The records the file lists and counts.
    uint64_t StoredRecords() const { return recordLength == 0 ? 0 : committedEnd.load() / recordLength; }
    // Bytes of record data in the file that no list names yet: the
    // incomplete last record.
    uint64_t PendingBytes() const { return roomStart + filled - listedEnd; }
    unsigned Workers() const { return jobs ? jobs->Threads() : 0; }
    // Where the file shows the channel group of the records: its own block
    // until the first unit's page takes it over, then the copy in the page.
    uint64_t ChannelGroupPosition() const { return chain ? chain->GroupPosition() : channelGroupOrigin; }
    // The channel group the stream was attached for: its own block.
    uint64_t ChannelGroupOrigin() const { return channelGroupOrigin; }
    uint64_t GroupPosition() const { return groupPosition; }
    const m4ListChain* Chain() const { return chain.get(); }
    // The reason of the first invariant the stream finds broken, null when
    // none; the stream checks itself after every call in debug builds.
    const char* Check() const;

private:
    m4DZStream() = default;
    bool Prepare(uint32_t blockSize, uint32_t recordBytes, uint32_t maxBlocks, unsigned threads, uint32_t extraUnits);
    // The header list and the first unit; the position of the header list,
    // 0 when a write failed.
    uint64_t StartLists(const M4CGBlock& channelGroup);

    // The bytes the block that starts at `start` holds.
    uint64_t BlockCapacity(uint64_t start) const;
    uint64_t RoomCapacity() const { return BlockCapacity(roomStart); }
    // Bytes of the room from `start` on, `bytes` long, that a DT block may
    // declare (4): whole records; none for pieces.
    uint64_t Declarable(uint64_t start, uint64_t bytes) const;
    // The count once `listed` bytes of record data are listed.
    uint64_t CountFor(uint64_t listed) const;
    // The end of the last record that ends at or before `end`.
    uint64_t RecordBoundary(uint64_t end) const;

    StreamResult WriteIntoRoom(uint32_t count, const uint8_t* bytes);
    // Record bytes behind what the DT block declares (5): a call of a few
    // bytes stores them through a view of the room (opened for it when
    // `mayOpen`), so that the commit's write is its only system call.
    bool WriteRecordBytes(uint64_t room, uint64_t at, uint32_t count, const uint8_t* bytes, bool mayOpen);
    StreamResult WriteAcross(uint32_t count, const uint8_t* bytes);
    // The blocks of a call that fills the room, and what they leave.
    struct CallPlan {
        uint32_t take = 0;          // bytes that fill the room
        uint64_t firstJob = 0;      // the id of the room's job
        uint64_t afterJobs = 0;     // one past the id of the call's last job
        uint64_t restOffset = 0;    // in the record data
        uint32_t restAt = 0;        // in the call's bytes
        uint32_t restBytes = 0;
        uint64_t listedEnd = 0;     // what the chain lists once the call is committed
        uint32_t next = 0;          // the unit the call moves to
    };
    // A call's whole blocks go into rooms of units of their own, listed as
    // DT blocks, when the stream has workers and units enough: the call then
    // returns once the blocks are in the file, not once they are compressed.
    bool WholeBlocksGoThroughRooms(size_t wholeBlocks) const;
    // Takes the units behind the current one for them, free and with their
    // room in the file, and writes each block and its DT header there:
    // neutral writes, nothing names those rooms yet (5, 6).
    bool PrepareCallRooms(size_t wholeBlocks);
    bool WriteCallRooms(const uint8_t* from);
    std::vector<uint32_t> callRooms;  // the call's, in ring order
    // Hands the full room and the call's whole blocks to the jobs.
    void SubmitBlocks(const uint8_t* bytes, CallPlan& plan);
    // Waits for the call's own blocks and commits the move; kOk once the
    // file lists the call.
    StreamResult CommitCall(const CallPlan& plan);
    // The unit the call moves to, free and with its room in the file; with
    // commits later a commit may move the ring on, and `next` with it.
    bool PrepareNextUnit(size_t entries, uint32_t& next);
    // A unit the call lists the room of, free and with its room in the file.
    bool PrepareRoomUnit(uint32_t index);
    // Collects jobs until unit `next` is free; with commits later a commit
    // may move the ring on, and `next` with it (13).
    bool AwaitFreeUnit(uint32_t& next);
    // The move's order: what the call's commit lists.
    void BuildOrder(const CallPlan& plan, MoveOrder& order) const;
    MoveOrder moveOrder;
    bool Pieces() const { return recordLength > blockBytes; }
    // Takes back what a failed call handed to the jobs.
    void AbandonCall(const CallPlan& plan);

    // --- jobs, collected in submission order ---
    // Waits for the oldest job and settles it: a room's block swapped in, a
    // call's block or a piece kept for its commit.
    // The result of a call's block or piece; kOk for a room.
    StreamResult CollectOldest();
    // Settles the jobs that are done, without waiting.
    void CollectDone();
    // Collects up to job `id` (waiting for it); the first failure of a
    // call's block or piece among them.
    StreamResult CollectThrough(uint64_t id);
    void SubmitJob(const uint8_t* bytes, uint64_t readAt, uint32_t count, uint64_t dataOffset, JobPurpose purpose,
                   uint32_t unit);
    // A room's block: listed in place of the room's DT block (5), or the DT
    // block kept for good when the block could not be made.
    void SettleRoomJob(const ZipJob& job);
    // With commits later, the block of a room no list named: the next entry
    // to list; a DT block of the room when the block could not be made (13).
    void KeepUnnamedRoomBlock(const ZipJob& job);
    void SettleHeldRoomJobs();

    // --- commits later (13) ---
    bool Deferred() const { return commitMs != 0; }
    // The commit; `lock` is held.
    bool CommitNow();
    // The order of a commit whose gathering unit is not the current one.
    void BuildDeferredOrder(MoveOrder& order);
    void RunCommits();
    void StopCommits();

    // The close's block of the records resting in the room.
    void CompressRest();
    // Rooms and pages the closed file does not need.
    std::vector<FileSpan> FreeSpans() const;
    // Whether the compaction may wait for the room the close gives back to
    // rest (11): when there is enough of it to make the file smaller by a
    // 64th or more, until `mayWaitUntil` (by which all of it has rested; 0:
    // no wait). Returns now; 0 when room stays resting, without a wait.
    // With ordered writes it waits here until all of it has rested and
    // returns that time.
    uint64_t AwaitRest(bool mayWait, uint64_t& mayWaitUntil) const;
    // Whether the compaction cuts all resting room of `spans` (FreeSpans)
    // without a wait: it lies at the end, behind what rested room in front
    // can take.
    bool CutsRestingRoom(const std::vector<FileSpan>& spans, uint64_t now) const;
    // Gives them back: cut where they end the file, filled with the blocks
    // behind them where those fit and have rested by `now` (11), and, up to
    // `mayWaitUntil`, once more of them has rested where that lets the file
    // end sooner; where the file goes on (`fileEnds` false), what is left
    // of them is the file's for the blocks that follow.
    void Compact(uint64_t now, bool fileEnds, uint64_t mayWaitUntil = 0);
    // Waits for the next of `restingHoles` inside the file to rest and moves
    // what has rested by then into `holes`; false when nothing more rests
    // there or the compaction may not wait.
    bool AwaitMoreRest(std::vector<FileSpan>& holes, std::vector<FileSpan>& restingHoles, uint64_t& now,
                       uint64_t mayWaitUntil);
    // A block behind the first hole and the link of the list in the file
    // that names it.
    struct TailBlock {
        uint64_t from, to;
        uint64_t linkAt;
    };
    struct Move {
        TailBlock block;
        uint64_t to;
    };
    using TailMoves = std::vector<Move>;
    // A head's page and the link that names its list.
    struct TailList {
        uint64_t page, listAt, linkAt;
    };
    struct TailItems {
        std::vector<TailBlock> blocks;  // in the order of their position
        std::vector<TailList> lists;
    };
    TailItems ListedBehind(uint64_t from) const;
    bool MoveTailList(std::vector<FileSpan>& holes, TailItems& tail);
    // Steps of it, each on the end as planned: the hole that ends it given
    // up, the block that ends it planned into a hole in front.
    bool TrimTailHole(std::vector<FileSpan>& holes, uint64_t& end) const;
    bool PlanTailMove(std::vector<FileSpan>& holes, std::vector<TailBlock>& blocks, uint64_t& end,
                      TailMoves& moves) const;
    bool TrimSkippedTail(const std::vector<FileSpan>& holes, const std::vector<TailBlock>& blocks,
                         const TailMoves& moves, uint64_t& end) const;
    // Makes the planned moves and cuts the file at `end`; false when a move
    // or the cut failed (the file keeps what is not moved).
    bool MakeMoves(TailMoves& moves, uint64_t end);
    // Takes the blocks `made` moved among `blocks` at their new places.
    static void KeepMovedBlocks(const TailMoves& made, std::vector<TailBlock>& blocks);
    // The last head or the current page, when it ends the file, moved into
    // a page in front and the file cut; false when neither moved.
    bool MoveTailPage(std::vector<FileSpan>& holes);
    // The first page-aligned page of the holes that ends by `before`, 0 when none;
    // and the hole around a page taken, split in two.
    static uint64_t PageInFront(const std::vector<FileSpan>& holes, uint64_t before);
    static void TakePage(std::vector<FileSpan>& holes, uint64_t at);
    // Resting room that ends the file is cut: a reader behind the end reads
    // nothing (11).
    bool CutRestingTail(std::vector<FileSpan>& holes);
    void BlankRestingUnits(uint64_t now);
    void CheckInDebug() const;

    MDF4File* file = nullptr;
    std::unique_ptr<m4ListChain> chain;
    std::unique_ptr<m4ZipJobs> jobs;
    std::unique_ptr<M4HLBlock> headerList;
    ZipShape shape;
    uint32_t blockBytes = 0;
    uint32_t recordLength = 0;
    bool open = false;
    // The record data: what the chain lists, and the room.
    uint64_t listedEnd = 0;  // a record boundary (4)
    uint64_t roomStart = 0;  // offset of the room's first byte
    uint64_t filled = 0;     // bytes of the room that hold record data
    uint64_t declared = 0;   // bytes of the room its DT block declares
    uint64_t viewRefusedAt = 0;  // the room a view could not be opened for: its calls write
    uint64_t closingAt = 0;   // the block the close wrote
    uint64_t closingEnd = 0;
    uint64_t closingRest = 0;  // until when the records it took rest (11)
    uint64_t closingRestSync = 0;  // and the sync they wait for (12)
    FileSpan closingReserve{0, 0};  // the room in front of the units the closing block may take
    uint64_t closingDeclared = 0;
    // Blocks done but not listed yet: the call's own, and the pieces of a
    // record that is not complete (4).
    struct DoneBlock {
        m4ListEntry entry;
        uint64_t end;  // of its bytes in the record data
    };
    std::vector<DoneBlock> doneBlocks;
    // A room's job collected while the call that fills the room is not
    // committed yet: settled once it is.
    std::vector<ZipJob> heldRoomJobs;
    // What the file lists: listedEnd once committed.
    std::atomic<uint64_t> committedEnd{0};
    // Commits later (13): the interval, what is not listed yet, the thread.
    uint32_t commitMs = 0;
    bool uncommitted = false;
    bool committing = false;
    mutable std::mutex lock;  // the calling thread's calls and the commits
    std::condition_variable wake;
    bool stopping = false;
    std::thread committer;
    uint64_t groupPosition = 0;
    uint64_t channelGroupOrigin = 0;
};

// The block size of a stream: cut down to whole records when at least one
// record fits, raised to one record when it is longer (up to kMaxBlockBytes).
uint32_t StreamBlockSize(uint32_t blockSize, uint32_t recordLength);

}  // namespace trovex
