#include "data/dz_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "blocks/group_blocks.h"
#include "file/mdf4_file.h"
#include "platform/runtime.h"

namespace trovex {
namespace {

// dg_data is set in memory only for the write: if the write fails (or runs
// out of memory) the group must not claim data it does not show.
bool LinkData(M4DGBlock& group, uint64_t headerList) {
    group.SetLink(M4DGBlock::kIndexData, headerList);
    bool linked = false;
    try {
        linked = group.Write();
    } catch (...) {
        group.SetLink(M4DGBlock::kIndexData, 0);
        throw;
    }
    if (!linked) group.SetLink(M4DGBlock::kIndexData, 0);
    return linked;
}

uint64_t AlignTo8(uint64_t at) {
    return (at + 7) & ~uint64_t{7};
}

// The hole that ends a file of `end` bytes (up to the 8-byte alignment of
// the block behind it), or holes.end().
std::vector<FileSpan>::iterator TailHole(std::vector<FileSpan>& holes, uint64_t end) {
    return std::find_if(holes.begin(), holes.end(), [&](const FileSpan& h) { return h.from < end && h.to + 8 > end; });
}

uint64_t AlignToPage(uint64_t at) {
    return (at + m4ListChain::kPage - 1) & ~(m4ListChain::kPage - 1);
}

}  // namespace

uint32_t StreamBlockSize(uint32_t blockSize, uint32_t recordLength) {
    // A block of whole records never leaves part of a record in a block when
    // the next block cannot be written (disk full, host killed).
    if (recordLength == 0) return blockSize;
    if (recordLength > blockSize) return std::min(recordLength, m4DZStream::kMaxBlockBytes);
    return blockSize - blockSize % recordLength;
}

m4DZStream::~m4DZStream() {
    Close();
}

bool m4DZStream::Prepare(uint32_t blockSize, uint32_t recordBytes, uint32_t maxBlocks, unsigned threads,
                         uint32_t extraUnits) {
    recordLength = recordBytes;
    blockBytes = blockSize;
    // A record of 0 or 1 byte has nothing to transpose, and the format wants
    // a zip parameter above 1 for zip type 1.
    shape = ZipShape{blockSize, recordBytes, recordBytes > 1 ? kZipTransposeDeflate : kZipDeflate};
    // Two units more than workers: a room each worker compresses, the one
    // that fills, and one a move can go to while the oldest job finishes (8);
    // with commits later one more: the current unit stays while others gather (13).
    const uint32_t units = threads + 2 + extraUnits;
    chain = std::make_unique<m4ListChain>(*file, std::max(maxBlocks, kMinBlocksPerList), blockSize, units);
    jobs = std::make_unique<m4ZipJobs>(*file, shape, threads, 2 * units);
    if (!chain->Prepare() || !jobs->Prepare()) return false;
    doneBlocks.reserve(8 + units);
    heldRoomJobs.reserve(2 * units + 2);
    callRooms.reserve(units);
    moveOrder.rooms.reserve(units);
    return true;
}

uint64_t m4DZStream::BlockCapacity(uint64_t start) const {
    if (!Pieces()) return blockBytes;
    // The pieces of a long record: up to the largest block, the last one
    // ending with the record.
    const uint64_t recordEnd = (start / recordLength + 1) * recordLength;
    return std::min<uint64_t>(blockBytes, recordEnd - start);
}

uint64_t m4DZStream::Declarable(uint64_t start, uint64_t bytes) const {
    if (Pieces()) return 0;
    if (recordLength <= 1) return bytes;
    const uint64_t boundary = RecordBoundary(start + bytes);
    return boundary > start ? boundary - start : 0;
}

uint64_t m4DZStream::RecordBoundary(uint64_t end) const {
    return recordLength == 0 ? end : end - end % recordLength;
}

uint64_t m4DZStream::CountFor(uint64_t listed) const {
    // Before the first record the count is the host's, as the file shows it.
    const uint64_t records = recordLength == 0 ? 0 : listed / recordLength;
    return records != 0 ? records : m4ListChain::kShownCount;
}

StreamResult m4DZStream::Write(uint32_t count, const void* bytes) {
    const std::lock_guard<std::mutex> hold(lock);
    if (!open) return StreamResult::kNoFile;
    CollectDone();
    if (!Deferred() && chain->HasLeftPages()) {
        // A fold that failed is made again; it may take a head from the file (10).
        jobs->SettlePlacement();
        chain->FoldLeftPages();
    }
    const auto* from = static_cast<const uint8_t*>(bytes);
    const StreamResult result =
        filled + count < RoomCapacity() ? WriteIntoRoom(count, from) : WriteAcross(count, from);
    // Blocks waiting to be listed are kept in memory: so many call for a commit now.
    if (Deferred() && doneBlocks.size() >= kMostWaitingBlocks) CommitNow();
    CheckInDebug();
    return result;
}

StreamResult m4DZStream::WriteIntoRoom(uint32_t count, const uint8_t* bytes) {
    // Behind what the DT block declares: neutral until the commit (5).
    const uint64_t room = chain->RoomPosition();
    if (count != 0 && !WriteRecordBytes(room, room + filled, count, bytes, true)) return StreamResult::kIoFailed;
    const uint64_t newFilled = filled + count;
    const uint64_t newDeclared = Declarable(roomStart, newFilled);
    if (newDeclared != declared) {
        const uint64_t listed = roomStart + newDeclared;
        // With commits later the next commit declares them (13).
        if (!Deferred() && !chain->Declare(roomStart, newDeclared, CountFor(listed))) return StreamResult::kIoFailed;
        declared = newDeclared;
        listedEnd = listed;
        if (Deferred()) uncommitted = true;
        else committedEnd = listedEnd;
    }
    filled = newFilled;
    return StreamResult::kOk;
}

bool m4DZStream::WriteRecordBytes(uint64_t room, uint64_t at, uint32_t count, const uint8_t* bytes, bool mayOpen) {
    if (count <= kMostViewedBytes) {
        if (file->StoreUnnamed(at, count, bytes) != 0) return true;
        // The view is of the whole room, opened by the first small call into
        // it: the head or tail of a large call's bytes does not pay for one.
        if (mayOpen && viewRefusedAt != room) {
            if (file->OpenView(room, room + blockBytes) && file->StoreUnnamed(at, count, bytes) != 0) return true;
            viewRefusedAt = room;
        }
    }
    return file->WriteUnnamed(at, count, bytes) != 0;
}

StreamResult m4DZStream::WriteAcross(uint32_t count, const uint8_t* bytes) {
    CallPlan plan;
    plan.take = static_cast<uint32_t>(RoomCapacity() - filled);
    // The call's own blocks and the rest behind them.
    uint32_t at = plan.take;
    uint64_t dataAt = roomStart + RoomCapacity();
    size_t blocks = 1;
    for (uint64_t block = BlockCapacity(dataAt); count - at >= block; block = BlockCapacity(dataAt)) {
        at += static_cast<uint32_t>(block);
        dataAt += block;
        ++blocks;
    }
    plan.restAt = at;
    plan.restOffset = dataAt;
    plan.restBytes = count - at;
    const uint64_t restDeclared = Declarable(plan.restOffset, plan.restBytes);
    plan.listedEnd = Pieces() ? RecordBoundary(plan.restOffset) : plan.restOffset + restDeclared;
    if (Pieces() && plan.listedEnd < listedEnd) plan.listedEnd = listedEnd;

    // Memory first: once the call is committed nothing may fail (9).
    // With commits later the blocks of rooms join them until the commit,
    // one per unit at most before the next call like this one.
    try {
        const size_t needed = doneBlocks.size() + blocks + (Deferred() ? chain->UnitCount() : 0);
        if (needed > doneBlocks.capacity()) doneBlocks.reserve(std::max(needed, 2 * doneBlocks.capacity()));
    } catch (const std::bad_alloc&) {
        return StreamResult::kNoMemory;
    }
    // The room filled, the next unit taken, the rest in its room: all
    // neutral writes, nothing lists them yet (5).
    const uint64_t room = chain->RoomPosition();
    // Only a call of a few bytes opens a view, on the room its rest starts:
    // the head and the tail of a large call's bytes do not pay for one.
    const bool small = count <= kMostViewedBytes;
    if (plan.take != 0 && !WriteRecordBytes(room, room + filled, plan.take, bytes, false)) return StreamResult::kIoFailed;
    // The call's rooms are this call's alone: only its own steps read them.
    callRooms.clear();
    if (WholeBlocksGoThroughRooms(blocks - 1) && (!PrepareCallRooms(blocks - 1) || !WriteCallRooms(bytes + plan.take)))
        return StreamResult::kIoFailed;
    plan.next = callRooms.empty() ? chain->NextUnit() : (callRooms.back() + 1) % chain->UnitCount();
    if (!PrepareNextUnit(blocks + doneBlocks.size(), plan.next)) return StreamResult::kIoFailed;
    const uint64_t nextRoom = m4ListChain::RoomOf(chain->UnitAt(plan.next).page);
    if (plan.restBytes != 0 && !WriteRecordBytes(nextRoom, nextRoom, plan.restBytes, bytes + plan.restAt, small))
        return StreamResult::kIoFailed;

    SubmitBlocks(bytes, plan);
    // From here to the commit a failure, running out of memory too, takes
    // back what the call handed to the jobs (9): none of them is listed.
    StreamResult committed = StreamResult::kIoFailed;
    try {
        committed = CommitCall(plan);
    } catch (const std::bad_alloc&) {
        committed = StreamResult::kNoMemory;
    }
    if (committed != StreamResult::kOk) {
        AbandonCall(plan);
        return committed;
    }
    // Committed: what follows cannot fail the call (9). With commits later
    // the blocks wait for the next commit (13).
    if (!Deferred()) std::erase_if(doneBlocks, [&](const DoneBlock& block) { return block.end <= plan.listedEnd; });
    roomStart = plan.restOffset;
    filled = plan.restBytes;
    declared = restDeclared;
    listedEnd = plan.listedEnd;
    if (Deferred()) uncommitted = true;
    else committedEnd = listedEnd;
    SettleHeldRoomJobs();
    return StreamResult::kOk;
}

StreamResult m4DZStream::CommitCall(const CallPlan& plan) {
    // The call's blocks are listed as DZ blocks: the commit waits for them
    // (the room stays a DT block until its own job is done).
    // Blocks in rooms of their own are listed as DT blocks: nothing to wait for.
    const bool waits = Pieces() || (callRooms.empty() && plan.afterJobs > plan.firstJob + 1);
    const StreamResult blocksDone = waits ? CollectThrough(plan.afterJobs - 1) : StreamResult::kOk;
    if (blocksDone != StreamResult::kOk) return blocksDone;
    MoveOrder& order = moveOrder;  // kept from call to call: its entries allocate once
    BuildOrder(plan, order);
    if (Deferred()) {
        chain->MoveLater(order);
        return StreamResult::kOk;
    }
    return chain->Move(order) ? StreamResult::kOk : StreamResult::kIoFailed;
}

bool m4DZStream::WholeBlocksGoThroughRooms(size_t wholeBlocks) const {
    // The current unit, the call's rooms and the unit it moves to: all in
    // one ring pass. Without workers the call compresses its blocks itself
    // either way; with commits later, or pieces, blocks are listed as made.
    // With ordered writes a freed room rests until a sync that depends on
    // when its job was collected: a call that waits for its blocks keeps
    // the layout the calls' alone there (10).
    return wholeBlocks != 0 && Workers() != 0 && !Deferred() && !Pieces() && !file->WritesOrdered() &&
           wholeBlocks + 2 <= chain->UnitCount();
}

bool m4DZStream::PrepareCallRooms(size_t wholeBlocks) {
    for (uint32_t i = 1; i <= wholeBlocks; ++i) {
        const uint32_t unit = (chain->CurrentUnit() + i) % chain->UnitCount();
        if (!PrepareRoomUnit(unit)) return false;
        callRooms.push_back(unit);
    }
    return true;
}

bool m4DZStream::PrepareRoomUnit(uint32_t index) {
    if (!AwaitFreeUnit(index)) return false;
    if (chain->UnitTakesRoom(index)) jobs->SettlePlacement();
    return chain->EnsureUnitRoom(index);
}

bool m4DZStream::WriteCallRooms(const uint8_t* from) {
    // The call's bytes behind the room it fills, a block to each room.
    for (const uint32_t unit : callRooms) {
        const uint64_t page = chain->UnitAt(unit).page;
        const m4BlockHeader head = m4ListChain::DtHeader(blockBytes);
        if (file->WriteUnnamed(m4ListChain::RoomOf(page), blockBytes, from) == 0 ||
            file->WriteUnnamed(m4ListChain::DtOf(page), sizeof head, &head) == 0)
            return false;
        from += blockBytes;
    }
    return true;
}

bool m4DZStream::AwaitFreeUnit(uint32_t& next) {
    // Units are taken in ring order (10): the next one waits for its jobs.
    bool committed = false;
    while (chain->UnitAt(next).state != UnitState::kFree && chain->UnitAt(next).state != UnitState::kKept) {
        if (jobs->Empty() && Deferred()) {
            // A unit a list names moves on only by a commit (13): one now.
            if (committed || !CommitNow()) return false;
            committed = true;
            next = chain->NextUnit();
            continue;
        }
        if (jobs->Empty()) {
            // A page left in the chain by a fold that failed: fold it now.
            jobs->SettlePlacement();
            if (!chain->FoldLeftPages()) return false;
            continue;
        }
        CollectOldest();
    }
    return true;
}

bool m4DZStream::PrepareNextUnit(size_t entries, uint32_t& next) {
    if (!AwaitFreeUnit(next)) return false;
    // With commits later the pages of lists are taken by the commit, once
    // every job is collected: a move takes no room of its own.
    const bool takesRoom = chain->UnitTakesRoom(next) || (!Deferred() && chain->MoveTakesRoom(entries));
    if (takesRoom) jobs->SettlePlacement();
    return chain->EnsureUnitRoom(next) && (Deferred() || chain->ReservePages(entries));
}

void m4DZStream::SubmitJob(const uint8_t* bytes, uint64_t readAt, uint32_t count, uint64_t dataOffset,
                           JobPurpose purpose, uint32_t unit) {
    while (jobs->Full()) CollectOldest();
    ZipJob& job = jobs->Next();
    job.bytes = bytes;
    job.readAt = readAt;
    job.count = count;
    job.dataOffset = dataOffset;
    job.purpose = purpose;
    job.unit = unit;
    jobs->Submit();
}

void m4DZStream::SubmitBlocks(const uint8_t* bytes, CallPlan& plan) {
    // The room first: jobs are placed in submission order, which is the
    // order of the record data (10).
    const uint32_t unit = chain->CurrentUnit();
    plan.firstJob = jobs->NextId();
    chain->UnitAt(unit).roomJob = plan.firstJob + 1;
    SubmitJob(nullptr, chain->RoomPosition(), static_cast<uint32_t>(RoomCapacity()), roomStart,
              Pieces() ? JobPurpose::kPiece : JobPurpose::kRoom, unit);
    uint64_t dataAt = roomStart + RoomCapacity();
    // Rooms hold whole blocks only: records are no longer than a block there.
    for (const uint32_t room : callRooms) {
        chain->UnitAt(room).roomJob = jobs->NextId() + 1;
        SubmitJob(nullptr, m4ListChain::RoomOf(chain->UnitAt(room).page), blockBytes, dataAt, JobPurpose::kRoom, room);
        dataAt += blockBytes;
    }
    for (uint32_t at = callRooms.empty() ? plan.take : plan.restAt; at < plan.restAt;) {
        const auto block = static_cast<uint32_t>(BlockCapacity(dataAt));
        SubmitJob(bytes + at, 0, block, dataAt, Pieces() ? JobPurpose::kPiece : JobPurpose::kCallBlock, unit);
        at += block;
        dataAt += block;
    }
    plan.afterJobs = jobs->NextId();
}

void m4DZStream::BuildOrder(const CallPlan& plan, MoveOrder& order) const {
    // Normal records: the room's DT block is declared full in the current
    // page; the call's blocks follow. Pieces: listed up to their record's end (4).
    order.fullOffset = roomStart;
    order.fullBytes = Pieces() ? 0 : RoomCapacity();
    order.entries.clear();
    order.entries.reserve(doneBlocks.size());
    for (const DoneBlock& block : doneBlocks)
        if (block.end <= plan.listedEnd) order.entries.push_back(block.entry);
    order.rooms.clear();
    uint64_t dataAt = roomStart + RoomCapacity();
    for (const uint32_t room : callRooms) {
        order.entries.push_back({m4ListChain::DtOf(chain->UnitAt(room).page), dataAt});
        order.rooms.push_back(room);
        dataAt += blockBytes;
    }
    order.next = plan.next;
    order.restOffset = plan.restOffset;
    order.restBytes = Declarable(plan.restOffset, plan.restBytes);
    order.count = CountFor(plan.listedEnd);
}

void m4DZStream::AbandonCall(const CallPlan& plan) {
    // Nothing of the call is listed (9). Its blocks read the caller's bytes:
    // they are waited for before the call returns, and forgotten.
    for (uint64_t id = std::max(plan.firstJob, jobs->OldestId()); id < plan.afterJobs; ++id)
        jobs->Job(id).purpose = JobPurpose::kAbandoned;
    if (plan.afterJobs > plan.firstJob) CollectThrough(plan.afterJobs - 1);
    std::erase_if(doneBlocks, [&](const DoneBlock& block) { return block.entry.dataOffset >= roomStart; });
    const uint32_t unit = chain->CurrentUnit();
    std::erase_if(heldRoomJobs, [&](const ZipJob& job) { return job.unit == unit; });
    chain->UnitAt(unit).roomJob = 0;
    // The call's rooms were never named: free again, without a rest.
    for (const uint32_t room : callRooms) {
        std::erase_if(heldRoomJobs, [&](const ZipJob& job) { return job.unit == room; });
        chain->UnitAt(room).roomJob = 0;
    }
}

StreamResult m4DZStream::CollectOldest() {
    const uint64_t id = jobs->OldestId();
    jobs->WaitFor(id);
    const ZipJob job = jobs->Job(id);
    jobs->Collect();
    if (job.purpose == JobPurpose::kRoom) {
        SettleRoomJob(job);
        return StreamResult::kOk;
    }
    // A piece read from a room, or an abandoned room: the room is free again.
    if (job.bytes == nullptr) chain->RoomReleased(job.unit, false);
    if (job.purpose == JobPurpose::kAbandoned) return StreamResult::kOk;
    if (job.result != StreamResult::kOk) return job.result;
    doneBlocks.push_back({{job.position, job.dataOffset}, job.dataOffset + job.count});
    return StreamResult::kOk;
}

void m4DZStream::CollectDone() {
    while (!jobs->Empty() && jobs->IsDone(jobs->OldestId())) CollectOldest();
}

StreamResult m4DZStream::CollectThrough(uint64_t id) {
    if (!jobs->Empty()) jobs->HelpThrough(std::min(id, jobs->NextId() - 1));
    StreamResult first = StreamResult::kOk;
    while (!jobs->Empty() && jobs->OldestId() <= id) {
        const StreamResult result = CollectOldest();
        if (first == StreamResult::kOk) first = result;
    }
    return first;
}

void m4DZStream::SettleRoomJob(const ZipJob& job) {
    const Unit& unit = chain->UnitAt(job.unit);
    const bool gathers = job.unit == chain->CurrentUnit();
    // The call that fills this room has not committed yet; with commits
    // later, a block in place of a DT block is listed by the next commit.
    // A free unit's room is one of the call's whole blocks, not listed yet.
    if (unit.state == UnitState::kCurrent || unit.state == UnitState::kFree || gathers ||
        (Deferred() && !committing && unit.named)) {
        heldRoomJobs.push_back(job);
        return;
    }
    if (Deferred() && !unit.named) return KeepUnnamedRoomBlock(job);
    const bool listed =
        job.result == StreamResult::kOk && chain->Swap(m4ListChain::DtOf(unit.page), job.position);
    // A block that could not be made or listed leaves the room a DT block:
    // its records are in the file, listed and counted, all the same.
    chain->RoomReleased(job.unit, !listed);
}

void m4DZStream::KeepUnnamedRoomBlock(const ZipJob& job) {
    Unit& unit = chain->UnitAt(job.unit);
    if (job.result == StreamResult::kOk) {
        doneBlocks.push_back({{job.position, job.dataOffset}, job.dataOffset + job.count});
        chain->RoomReleased(job.unit, false);
        return;
    }
    // The records stay in the room, listed as a DT block of their own from
    // the next commit on: its header written now, while nothing names it.
    const uint64_t dt = m4ListChain::DtOf(unit.page);
    const m4BlockHeader head = m4ListChain::DtHeader(job.count);
    if (file->WriteUnnamed(dt, sizeof head, &head) != 0) doneBlocks.push_back({{dt, job.dataOffset}, job.dataOffset + job.count});
    unit.named = true;
    chain->RoomReleased(job.unit, true);
}

void m4DZStream::SettleHeldRoomJobs() {
    // A job settled may be held again: behind those settled now, in room
    // Prepare reserved.
    const size_t count = heldRoomJobs.size();
    for (size_t i = 0; i < count; ++i) SettleRoomJob(ZipJob(heldRoomJobs[i]));
    heldRoomJobs.erase(heldRoomJobs.begin(), heldRoomJobs.begin() + static_cast<std::ptrdiff_t>(count));
}

void m4DZStream::ListJobsBlocks() {
    const std::lock_guard<std::mutex> hold(lock);
    if (jobs) CollectThrough(~uint64_t{0});
}

void m4DZStream::BuildDeferredOrder(MoveOrder& order) {
    // Blocks are collected in submission order but a room's may be held
    // until its call moved on: listed in the order of the record data.
    std::sort(doneBlocks.begin(), doneBlocks.end(),
              [](const DoneBlock& a, const DoneBlock& b) { return a.entry.dataOffset < b.entry.dataOffset; });
    order.fullOffset = chain->ShownFullOffset();
    order.fullBytes = chain->ShownFullBytes();
    order.entries.clear();
    for (const DoneBlock& block : doneBlocks)
        if (block.end <= listedEnd) order.entries.push_back(block.entry);
    order.next = chain->CurrentUnit();
    order.restOffset = roomStart;
    order.restBytes = declared;
    order.count = CountFor(listedEnd);
}

bool m4DZStream::Commit() {
    const std::lock_guard<std::mutex> hold(lock);
    return !open || !Deferred() || CommitNow();
}

bool m4DZStream::CommitNow() {
    // Every block has its place, and those in place of DT blocks are held.
    CollectThrough(~uint64_t{0});
    committing = true;
    bool listed = true;
    if (chain->CurrentUnit() == chain->ShownUnit()) {
        if (chain->CurrentPage().dtBytes != declared || committedEnd != listedEnd)
            listed = chain->Declare(roomStart, declared, CountFor(listedEnd));
    } else {
        MoveOrder& order = moveOrder;
        try {
            BuildDeferredOrder(order);
            listed = chain->ReservePages(order.entries.size()) && chain->Move(order);
        } catch (const std::bad_alloc&) {
            listed = false;
        }
        if (listed) std::erase_if(doneBlocks, [&](const DoneBlock& block) { return block.end <= listedEnd; });
    }
    if (listed) {
        SettleHeldRoomJobs();
        chain->FoldLeftPages();
    }
    committing = false;
    // The commit is complete once it is durable (12).
    if (!listed || !file->Barrier()) return false;
    committedEnd = listedEnd;
    uncommitted = false;
    return true;
}

void m4DZStream::RunCommits() {
    std::unique_lock<std::mutex> hold(lock);
    while (!stopping) {
        wake.wait_for(hold, std::chrono::milliseconds(commitMs), [&] { return stopping; });
        if (stopping || !uncommitted) continue;
        // What the calls wrote since the last commit is synced while they go
        // on: the commit's own sync then covers only what came meanwhile, and
        // the calls wait for that alone (a failure sticks: the commit fails).
        hold.unlock();
        file->Barrier();
        hold.lock();
        if (!stopping) CommitNow();
    }
}

void m4DZStream::StopCommits() {
    if (!committer.joinable()) return;
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    wake.notify_all();
    committer.join();
}

uint64_t m4DZStream::StartLists(const M4CGBlock& channelGroup) {
    // Header list first (not yet linked to a list), then the first unit's
    // page, then the link to its list: the file is valid at each step (1).
    auto header = std::make_unique<M4HLBlock>();
    header->hl_flags = 0;
    header->hl_zip_type = shape.zipType;
    const uint64_t h = header->PlaceWhole(file);
    const uint64_t d = h != 0 ? chain->Start(channelGroup.GetPosition(), channelGroup.Referrer(), h) : 0;
    if (d == 0) return 0;
    header->SetLink(M4HLBlock::kIndexFirstDL, d);
    if (header->WriteFixed() == 0) return 0;
    headerList = std::move(header);
    return h;
}

std::unique_ptr<m4DZStream> m4DZStream::Attach(MDF4File& file, M4DGBlock& group, const M4CGBlock& channelGroup,
                                               uint32_t blockSize, uint32_t recordLength, uint32_t maxBlocks,
                                               StreamResult& error, unsigned threads, uint32_t graceMs,
                                               RestClock clock, uint32_t commitMs) {
    if (!file.IsOpen() || group.GetPosition() == 0) {
        error = StreamResult::kNoFile;
        return nullptr;
    }
    // A data group holds the records of one stream: appending to data that is
    // already there is refused rather than rewriting its last block.
    if (group.HasLink(M4DGBlock::kIndexData)) {
        error = StreamResult::kWrongGroup;
        return nullptr;
    }
    std::unique_ptr<m4DZStream> stream(new m4DZStream());
    stream->file = &file;
    stream->groupPosition = group.GetPosition();
    stream->channelGroupOrigin = channelGroup.Origin();
    // Commits later need ordered writes (12).
    if (!file.WritesOrdered()) commitMs = 0;
    if (!stream->Prepare(StreamBlockSize(blockSize, recordLength), recordLength, maxBlocks, threads, commitMs != 0 ? 1 : 0)) {
        error = StreamResult::kNoMemory;
        return nullptr;
    }
    stream->chain->SetRest(graceMs, clock);
    const uint64_t h = stream->StartLists(channelGroup);
    if (h == 0 || !LinkData(group, h)) {
        error = StreamResult::kIoFailed;
        return nullptr;
    }
    // The group's link is turned to the copy in the page last, so that the
    // data group's rewrite cannot undo it. A turn that fails here is made
    // before the first commit.
    stream->chain->ShowGroup();
    stream->open = true;
    if (commitMs != 0) {
        stream->commitMs = commitMs;
        stream->chain->SetDeferred(true);
        try {
            stream->committer = std::thread([s = stream.get()] { s->RunCommits(); });
        } catch (...) {
            // Without a thread (or the memory for one) the calls commit at once.
            stream->commitMs = 0;
            stream->chain->SetDeferred(false);
        }
    }
    return stream;
}

StreamResult m4DZStream::Close(bool fileEnds) {
    StopCommits();
    const std::lock_guard<std::mutex> hold(lock);
    if (!open) return StreamResult::kOk;
    // Every job's block is listed before the threads end.
    CollectThrough(~uint64_t{0});
    // What the calls wrote since the last commit is listed now (a failed
    // write is tried once more: the host cannot call again); the close goes
    // on as with commits at once.
    if (Deferred() && !CommitNow() && !CommitNow()) {
        open = false;
        jobs->Finish();
        return StreamResult::kIoFailed;
    }
    commitMs = 0;
    chain->SetDeferred(false);
    open = false;
    file->CloseView();
    jobs->Finish();
    chain->FoldLeftPages();
    if (!chain->ShowGroup()) return StreamResult::kIoFailed;
    // The rest compressed and the room given back make the file smaller and
    // quicker to read; the records are in it, listed and counted, either way.
    if (declared != 0) CompressRest();
    if (declared == 0) {
        // The current list leaves the chain only where that is worth it:
        // its page keeps it as it was until then (11).
        // With ordered writes the lists that replaced freed room are made
        // durable first: then only time keeps it resting (12).
        const bool durable = !file->WritesOrdered() || file->Barrier();
        uint64_t mayWaitUntil = 0;
        const uint64_t restedBy = durable ? AwaitRest(fileEnds, mayWaitUntil) : 0;
        if (restedBy != 0) chain->Consolidate();
        try {
            if (durable) Compact(restedBy != 0 ? restedBy : chain->Now(), fileEnds, mayWaitUntil);
        } catch (const std::bad_alloc&) {
            // The file keeps the room it has: nothing is lost.
        }
    }
    CheckInDebug();
    return StreamResult::kOk;
}

void m4DZStream::CompressRest() {
    // Behind the declared bytes nothing is listed: the block may take it,
    // and when nothing follows the room, more than is left of it.
    const uint64_t room = chain->RoomPosition();
    while (jobs->Full()) CollectOldest();
    ZipJob& job = jobs->Next();
    job.readAt = room;
    job.count = static_cast<uint32_t>(declared);
    job.dataOffset = roomStart;
    job.purpose = JobPurpose::kCallBlock;
    job.placeAt = AlignTo8(room + declared);
    const uint64_t unitEnd = chain->UnitEnd(chain->CurrentPage().at);
    job.placeEnd = file->GetSize() <= unitEnd ? ~uint64_t{0} : unitEnd;
    // Room in front of the units that no list ever named takes it first,
    // behind a page for the list: the units behind it are then cut at once.
    closingReserve = chain->TakeClosingReserve();
    if (closingReserve.to != 0) {
        job.placeAt = closingReserve.from + m4ListChain::kPage;
        job.placeEnd = closingReserve.to;
    }
    const uint64_t id = jobs->NextId();
    jobs->Submit();
    jobs->WaitFor(id);
    const ZipJob done = jobs->Job(id);
    jobs->Collect();
    if (done.result != StreamResult::kOk || !chain->Swap(chain->DtPosition(), done.position)) return;
    // The declared records are the closing block's now; the room holds only
    // the incomplete record behind them, which no block takes.
    closingDeclared = declared;
    closingRest = chain->RestFromNow();
    closingRestSync = chain->RestSyncFromNow();
    roomStart += declared;
    filled -= declared;
    declared = 0;
    closingAt = done.position;
    closingEnd = done.position + done.size;
}

std::vector<FileSpan> m4DZStream::FreeSpans() const {
    std::vector<FileSpan> spans = chain->FreeSpans();
    // The current room around the closing block: its records are in it.
    const uint64_t room = chain->RoomPosition();
    // The records it took rest, the room behind them held none a list named.
    const uint64_t unitEnd = chain->UnitEnd(chain->CurrentPage().at);
    const bool inRoom = closingAt >= room && closingAt < unitEnd;
    if (inRoom) {
        spans.push_back({room, closingAt, closingRest, closingRestSync});
        spans.push_back({closingEnd, unitEnd, 0});
    } else {
        spans.push_back({room, room + closingDeclared, closingRest, closingRestSync});
        spans.push_back({room + closingDeclared, unitEnd, 0});
    }
    // The reserve in front of the units, around the closing block where it took it.
    const bool inReserve = closingAt >= closingReserve.from && closingAt < closingReserve.to;
    spans.push_back({closingReserve.from, inReserve ? closingAt : closingReserve.to, 0});
    if (inReserve) spans.push_back({closingEnd, closingReserve.to, 0});
    std::erase_if(spans, [](const FileSpan& span) { return span.to <= span.from; });
    std::sort(spans.begin(), spans.end(), [](const FileSpan& a, const FileSpan& b) { return a.from < b.from; });
    // Units side by side make one span: blocks may lie across their bounds.
    // A span rests as long as the part of it that rests longest; room that
    // has rested stays apart from room that still rests, so as not to rest.
    const uint64_t now = chain->Now();
    std::vector<FileSpan> merged;
    for (const FileSpan& span : spans) {
        if (!merged.empty() && span.from <= merged.back().to &&
            chain->Rested(span, now) == chain->Rested(merged.back(), now)) {
            merged.back().to = std::max(merged.back().to, span.to);
            merged.back().restsUntil = std::max(merged.back().restsUntil, span.restsUntil);
            merged.back().restSync = std::max(merged.back().restSync, span.restSync);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

uint64_t m4DZStream::AwaitRest(bool mayWait, uint64_t& mayWaitUntil) const {
    mayWaitUntil = 0;
    const uint64_t now = chain->Now();
    uint64_t resting = 0;
    uint64_t until = 0;
    const std::vector<FileSpan> spans = FreeSpans();
    for (const FileSpan& span : spans)
        if (!chain->Rested(span, now)) {
            resting += span.to - span.from;
            until = std::max(until, span.restsUntil);
        }
    if (resting == 0) return now;
    // What the compaction cuts anyway needs no wait: it is done as rested.
    if (mayWait && CutsRestingRoom(spans, now)) return now;
    if (!mayWait || resting * 64 < file->GetSize()) return 0;
    // A file made durable at its close syncs what it holds before the
    // compaction waits (a failure sticks: the close reports it); the last
    // sync then covers only the compaction's writes.
    if (file->SyncsWhenClosed()) file->Sync();
    if (!file->WritesOrdered()) {
        mayWaitUntil = until;
        return now;
    }
    // With ordered writes the lists the close writes take pages of their own
    // (12): those are found rested only once all of the room has rested.
    // The clock counts whole milliseconds: so long a sleep reaches `until`.
    const uint64_t synced = chain->Now();
    if (synced < until) std::this_thread::sleep_for(std::chrono::milliseconds(until - synced));
    return until;
}

void m4DZStream::KeepMovedBlocks(const TailMoves& made, std::vector<TailBlock>& blocks) {
    for (const Move& move : made) {
        const TailBlock moved{move.to, move.to + (move.block.to - move.block.from), move.block.linkAt};
        const auto at = std::upper_bound(blocks.begin(), blocks.end(), moved,
                                         [](const TailBlock& a, const TailBlock& b) { return a.from < b.from; });
        blocks.insert(at, moved);
    }
}

bool m4DZStream::AwaitMoreRest(std::vector<FileSpan>& holes, std::vector<FileSpan>& restingHoles, uint64_t& now,
                               uint64_t mayWaitUntil) {
    if (mayWaitUntil == 0) return false;
    const uint64_t end = file->GetSize();
    uint64_t next = ~uint64_t{0};
    for (const FileSpan& hole : restingHoles)
        if (hole.from < end) next = std::min(next, hole.restsUntil);
    if (next == ~uint64_t{0}) return false;
    // The clock counts whole milliseconds: so long a sleep reaches `next`.
    const uint64_t clock = chain->Now();
    if (clock < next) std::this_thread::sleep_for(std::chrono::milliseconds(next - clock));
    now = std::max(now, next);
    // With ordered writes room rests until a sync after its last naming too (12).
    const bool needsSync = std::any_of(restingHoles.begin(), restingHoles.end(), [&](const FileSpan& hole) {
        return hole.restsUntil <= now && hole.restSync > file->DurableSync();
    });
    if (needsSync && !file->Barrier()) return false;
    const size_t before = holes.size();
    for (const FileSpan& hole : restingHoles)
        if (chain->Rested(hole, now)) holes.push_back(hole);
    std::erase_if(restingHoles, [&](const FileSpan& hole) { return chain->Rested(hole, now); });
    std::sort(holes.begin(), holes.end(), [](const FileSpan& a, const FileSpan& b) { return a.from < b.from; });
    return holes.size() != before;
}

bool m4DZStream::CutsRestingRoom(const std::vector<FileSpan>& spans, uint64_t now) const {
    // All that rests lies behind `from`: when what must move from behind it
    // fits into rested room in front (a page to spare for the alignment of
    // a page of lists), the compaction cuts it all without waiting.
    uint64_t from = ~uint64_t{0};
    for (const FileSpan& span : spans)
        if (!chain->Rested(span, now)) from = std::min(from, span.from);
    // The current page lies in front of its room: it moves too.
    from = std::min(from, chain->CurrentPage().at);
    uint64_t inFront = 0, freeBehind = 0;
    for (const FileSpan& span : spans) {
        if (span.to <= from && chain->Rested(span, now)) inFront += span.to - span.from;
        if (span.from >= from) freeBehind += std::min(span.to, file->GetSize()) - std::min(span.from, file->GetSize());
    }
    const uint64_t end = file->GetSize();
    const uint64_t toMove = end > from + freeBehind ? end - from - freeBehind : 0;
    return toMove + m4ListChain::kPage <= inFront;
}

void m4DZStream::Compact(uint64_t now, bool fileEnds, uint64_t mayWaitUntil) {
    // Rooms the file no longer needs are cut where they end the file, and the
    // blocks and pages of lists behind them moved into them where they fit:
    // each move writes the block whole first, then one write names it in
    // place of the old one (5). What stays of them is zeroed, so that no
    // stale list or record lies in the closed file.
    std::vector<FileSpan> holes = FreeSpans();
    // The file's own gaps it may still hand out: cut where they end it, no
    // block moved into them.
    std::vector<FileSpan> gaps;
    for (const auto& [from, to] : file->Gaps()) gaps.push_back({from, to});
    // Resting room is given back only where it ends the file (11).
    std::vector<FileSpan> restingHoles;
    for (const FileSpan& hole : holes)
        if (!chain->Rested(hole, now)) restingHoles.push_back(hole);
    std::erase_if(holes, [&](const FileSpan& hole) { return !chain->Rested(hole, now); });
    if (!holes.empty() || (mayWaitUntil != 0 && !restingHoles.empty())) {
        // Behind the lowest room of all: what rests now may take blocks later.
        uint64_t lowest = holes.empty() ? ~uint64_t{0} : holes.front().from;
        for (const FileSpan& hole : restingHoles) lowest = std::min(lowest, hole.from);
        TailItems tail = ListedBehind(lowest);
        std::vector<TailBlock>& blocks = tail.blocks;
        TailMoves moves;
        uint64_t end = file->GetSize();
        for (;;) {
            // Resting room that ends the file is cut as well (11).
            if (TrimTailHole(holes, end) || TrimTailHole(gaps, end) || TrimTailHole(restingHoles, end) ||
                PlanTailMove(holes, blocks, end, moves) ||
                TrimSkippedTail(holes, blocks, moves, end))
                continue;
            // A page of lists moves by itself: what is planned is made first.
            // Blocks moved may move again, lower, once lower room has rested.
            const TailMoves made = mayWaitUntil != 0 ? moves : TailMoves{};
            if (!MakeMoves(moves, end)) break;
            KeepMovedBlocks(made, blocks);
            // Stuck behind room that still rests: it takes blocks once it
            // has rested, so the close waits only as long as it must.
            if (!MoveTailPage(holes) && !MoveTailList(holes, tail) &&
                !AwaitMoreRest(holes, restingHoles, now, mayWaitUntil))
                break;
            end = file->GetSize();
        }
    }
    while (CutRestingTail(restingHoles)) {
    }
    const uint64_t end = file->GetSize();
    std::vector<uint8_t> buffer(m4ListChain::kPage, 0);
    for (const FileSpan& hole : holes) {
        for (uint64_t at = hole.from; at < std::min(hole.to, end); at += m4ListChain::kPage) {
            const auto count = static_cast<uint32_t>(std::min<uint64_t>(m4ListChain::kPage, std::min(hole.to, end) - at));
            file->WriteUnnamed(at, count, buffer.data());
        }
        // Where the file goes on, the blocks that follow fill what is left.
        if (!fileEnds) file->AddGap(hole.from, hole.to);
    }
    BlankRestingUnits(now);
}

m4DZStream::TailItems m4DZStream::ListedBehind(uint64_t from) const {
    // Every list of the chain, read from the file: the blocks of heads no
    // longer in memory move as well, and so do those heads, each named by
    // one link.
    TailItems items;
    std::vector<TailBlock>& blocks = items.blocks;
    uint64_t list = 0;
    uint64_t linkAt = headerList->GetPosition() + 24;
    if (file->Read(linkAt, sizeof list, &list) == 0) return items;
    std::vector<uint64_t> links;
    // A chain of more lists than the file has pages is a cycle.
    for (uint64_t lists = 0; list != 0 && lists <= file->GetSize() / m4ListChain::kPage; ++lists) {
        m4BlockHeader head;
        if (file->Read(list, sizeof head, &head) == 0 || head.id != kIdDL || head.link_count == 0 ||
            head.link_count > m4ListChain::kBlocksPerPage + 1)
            break;
        links.resize(static_cast<size_t>(head.link_count));
        if (file->Read(list + 24, static_cast<uint32_t>(8 * links.size()), links.data()) == 0) break;
        for (size_t i = 1; i < links.size(); ++i) {
            m4BlockHeader block;
            if (links[i] <= from || file->Read(links[i], sizeof block, &block) == 0 || block.id != kIdDZ) continue;
            blocks.push_back({links[i], links[i] + block.length, list + 24 + 8 * i});
        }
        // A head's page holds its list alone (behind zeros where a unit's
        // page has its copy).
        const uint64_t page = list & ~(m4ListChain::kPage - 1);
        if (list == page + m4ListChain::kGroupBytes && list > from) items.lists.push_back({page, list, linkAt});
        linkAt = list + 24;
        list = links[0];
    }
    std::sort(blocks.begin(), blocks.end(), [](const TailBlock& a, const TailBlock& b) { return a.from < b.from; });
    return items;
}

bool m4DZStream::MoveTailList(std::vector<FileSpan>& holes, TailItems& tail) {
    // A head no longer in memory that ends the file: written whole on a page
    // in front, then the one link to it turned, then the file cut (1, 5).
    const uint64_t end = file->GetSize();
    const auto list = std::find_if(tail.lists.begin(), tail.lists.end(), [&](const TailList& l) {
        return l.page + m4ListChain::kPage <= end && l.page + m4ListChain::kPage + 8 > end;
    });
    if (list == tail.lists.end() || list->page == chain->LastHeadPage() || list->page == chain->CurrentPage().at)
        return false;
    const uint64_t at = PageInFront(holes, list->page);
    if (at == 0) return false;
    const uint64_t moved = at + (list->listAt - list->page);
    std::vector<uint8_t> page(m4ListChain::kPage);
    if (file->Read(list->page, m4ListChain::kPage, page.data()) == 0 ||
        file->WriteUnnamed(at, m4ListChain::kPage, page.data()) == 0 ||
        file->WriteLink(list->linkAt, sizeof moved, &moved) == 0 || !file->CutAt(list->page))
        return false;
    // The links that lay in the page lie in its copy now.
    const uint64_t from = list->page;
    const auto follow = [&](uint64_t& linkAt) {
        if (linkAt >= from && linkAt < from + m4ListChain::kPage) linkAt = linkAt - from + at;
    };
    for (TailBlock& block : tail.blocks) follow(block.linkAt);
    for (TailList& other : tail.lists) follow(other.linkAt);
    chain->ListPageMoved(from, at);
    // Where it lies now it may end the file again once the close has waited.
    list->page = at;
    list->listAt = moved;
    TakePage(holes, at);
    return true;
}

bool m4DZStream::TrimTailHole(std::vector<FileSpan>& holes, uint64_t& end) const {
    const auto tail = TailHole(holes, end);
    if (tail == holes.end()) return false;
    end = std::min(end, tail->from);
    holes.erase(tail);
    return true;
}

bool m4DZStream::TrimSkippedTail(const std::vector<FileSpan>& holes, const std::vector<TailBlock>& blocks,
                                 const TailMoves& moves, uint64_t& end) const {
    // Room the file skipped to align a page, which the file may no longer
    // remember: less than a page behind the last thing the stream knows,
    // never written. Anything else there (the blocks of the next data
    // group's declarations) is kept.
    uint64_t known = 0;
    if (!blocks.empty() && blocks.back().to <= end) known = blocks.back().to;
    for (const FileSpan& hole : holes)
        if (hole.to <= end) known = std::max(known, hole.to);
    for (const Move& move : moves) {
        const uint64_t movedEnd = move.to + (move.block.to - move.block.from);
        if (movedEnd <= end) known = std::max(known, movedEnd);
    }
    for (const uint64_t page : {chain->LastHeadPage(), chain->CurrentPage().at})
        if (page != 0 && page + m4ListChain::kPage <= end) known = std::max(known, page + m4ListChain::kPage);
    const uint64_t from = AlignTo8(known);
    if (known == 0 || from >= end || end - from >= m4ListChain::kPage) return false;
    uint8_t bytes[m4ListChain::kPage];
    const auto count = static_cast<uint32_t>(end - from);
    if (file->Read(from, count, bytes) == 0 || std::any_of(bytes, bytes + count, [](uint8_t b) { return b != 0; }))
        return false;
    end = from;
    return true;
}

bool m4DZStream::PlanTailMove(std::vector<FileSpan>& holes, std::vector<TailBlock>& blocks, uint64_t& end,
                              TailMoves& moves) const {
    if (blocks.empty() || blocks.back().to > end || blocks.back().to + 8 <= end) return false;
    const TailBlock last = blocks.back();
    const uint64_t length = last.to - last.from;
    // Blocks start 8-aligned; the room in front of them ends the block before.
    const auto into = std::find_if(holes.begin(), holes.end(), [&](const FileSpan& h) {
        return AlignTo8(h.from) + length <= h.to && h.to <= last.from;
    });
    if (into == holes.end()) return false;
    const uint64_t at = AlignTo8(into->from);
    moves.push_back({last, at});
    into->from = at + length;
    blocks.pop_back();
    end = last.from;
    return true;
}

bool m4DZStream::MakeMoves(TailMoves& moves, uint64_t end) {
    // All copies first, then all the links that name them (with ordered
    // writes one sync between), then the one cut: a reader behind the new
    // end gets an error (11).
    std::vector<uint8_t> buffer;
    size_t copied = 0;
    for (; copied < moves.size(); ++copied) {
        const Move& move = moves[copied];
        const auto count = static_cast<uint32_t>(move.block.to - move.block.from);
        buffer.resize(count);
        if (file->Read(move.block.from, count, buffer.data()) == 0 || file->WriteUnnamed(move.to, count, buffer.data()) == 0)
            break;
    }
    // A file made durable at its close stores the copies while the links
    // are made: the last sync waits for less.
    if (file->SyncsWhenClosed() && copied != 0) {
        uint64_t from = ~uint64_t{0}, to = 0;
        for (size_t i = 0; i < copied; ++i) {
            from = std::min(from, moves[i].to);
            to = std::max(to, moves[i].to + (moves[i].block.to - moves[i].block.from));
        }
        file->StartWriteback(from, to - from);
    }
    size_t linked = 0;
    for (; linked < copied; ++linked) {
        const Move& move = moves[linked];
        // A list in memory is written from memory later: it takes the move there.
        const bool named = chain->ListsInMemory(move.block.from)
                               ? chain->Relocate(move.block.from, move.to)
                               : file->WriteLink(move.block.linkAt, sizeof move.to, &move.to) != 0;
        if (!named) break;
    }
    // Moves planned from the end backwards: the first not made keeps its block.
    const uint64_t cut = linked < moves.size() ? moves[linked].block.to : end;
    moves.clear();
    return (cut >= file->GetSize() || file->CutAt(cut)) && cut == end;
}

uint64_t m4DZStream::PageInFront(const std::vector<FileSpan>& holes, uint64_t before) {
    for (const FileSpan& hole : holes) {
        const uint64_t at = AlignToPage(hole.from);
        if (at + m4ListChain::kPage <= hole.to && at + m4ListChain::kPage <= before) return at;
    }
    return 0;
}

void m4DZStream::TakePage(std::vector<FileSpan>& holes, uint64_t at) {
    // The hole it lay in keeps what is in front of it and behind it.
    const auto into = std::find_if(holes.begin(), holes.end(),
                                   [&](const FileSpan& h) { return h.from <= at && at + m4ListChain::kPage <= h.to; });
    const FileSpan behind{at + m4ListChain::kPage, into->to};
    into->to = at;
    holes.insert(into + 1, behind);
}

bool m4DZStream::MoveTailPage(std::vector<FileSpan>& holes) {
    // A page of lists that ends the file moves to a free page in front.
    const uint64_t end = file->GetSize();
    const uint64_t head = chain->LastHeadPage();
    const uint64_t current = chain->CurrentPage().at;
    for (const uint64_t page : {head, current}) {
        if (page == 0 || page + m4ListChain::kPage > end || page + m4ListChain::kPage + 8 <= end) continue;
        const uint64_t at = PageInFront(holes, page);
        if (at == 0) return false;
        const bool moved = page == head ? chain->MoveLastHead(at) : chain->MoveCurrentPage(at);
        if (!moved || !file->CutAt(page)) return false;
        TakePage(holes, at);
        return true;
    }
    return false;
}

void m4DZStream::BlankRestingUnits(uint64_t now) {
    // A unit that still rests keeps its records for a reader that holds a
    // list naming them, but not the headers of its copy, its list and its DT
    // block: a reader led there now finds no block and reads again, and the
    // closed file shows no stale block (11).
    const uint8_t zeros[24] = {};
    const uint64_t end = file->GetSize();
    const uint64_t copy = chain->UnitGroupAt();
    for (const FileSpan& span : chain->FreeSpans()) {
        if (chain->Rested(span, now) || span.to != chain->UnitEnd(span.from)) continue;
        const uint64_t page = span.from;
        for (const uint64_t at : {page + copy, page + copy + m4ListChain::kGroupBytes, m4ListChain::DtOf(page)})
            if (at + sizeof zeros <= end) file->WriteUnnamed(at, sizeof zeros, zeros);
    }
}

bool m4DZStream::CutRestingTail(std::vector<FileSpan>& holes) {
    const auto tail = TailHole(holes, file->GetSize());
    if (tail == holes.end() || !file->CutAt(tail->from)) return false;
    holes.erase(tail);
    return true;
}

const char* m4DZStream::Check() const {
    if (!chain) return nullptr;
    if (const char* broken = chain->Check()) return broken;
    if (declared > filled || filled >= RoomCapacity()) return "a room between calls holds less than a block";
    if (open && !Deferred() && chain->CurrentPage().dtBytes != declared)
        return "(2) the DT block declares what the stream does";
    if (!Pieces() && listedEnd != roomStart + declared) return "(3) everything in front of the room is listed";
    if (recordLength > 1 && listedEnd % recordLength != 0) return "(4) the chain lists whole records";
    if (StoredRecords() != 0 && chain->ShownCount() != StoredRecords()) return "(3) the count is the records listed";
    return nullptr;
}

void m4DZStream::CheckInDebug() const {
#if !defined(NDEBUG) || defined(TROVEX_STATE_CHECKS)
    if (const char* broken = Check()) {
        DebugOutput("record stream: ");
        DebugOutput(broken);
        DebugOutput("\n");
        std::abort();
    }
#endif
}

}  // namespace trovex
