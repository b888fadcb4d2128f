#include "data/dz_stream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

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

bool m4DZStream::Prepare(uint32_t blockSize, uint32_t recordBytes, unsigned threads) {
    recordLength = recordBytes;
    blockBytes = blockSize;
    // A record of 0 or 1 byte has nothing to transpose, and the format wants
    // a zip parameter above 1 for zip type 1.
    zipType = recordBytes > 1 ? kZipTransposeDeflate : kZipDeflate;
    shape = ZipShape{blockSize, recordBytes, zipType, kDefaultLevel};
    pending.resize(std::min(recordBytes, blockSize));
    restBlock.reserve(1);
    // Workers take rooms of whole records only: a room they hold is listed.
    if (threads != 0 && recordBytes != 0 && blockSize % recordBytes == 0) {
        workers = std::make_unique<m4ZipWorkers>(*file, shape, threads);
        // One room more than workers: the room a call just filled waits while
        // each worker has one, and the host goes on.
        maxJobs = workers->Threads() + 1;
        room.resize(ZipBufferBytes(blockSize));
        spareJobs.reserve(maxJobs + 2);
        roomJobs.reserve(maxJobs + 1);
        callJobs.reserve(maxJobs + 1);
        return true;
    }
    room.resize(blockSize);
    return PrepareHostCompression();
}

bool m4DZStream::PrepareHostCompression() {
    if (compressor) return true;
    compressor.reset(libdeflate_alloc_compressor(kDefaultLevel));
    if (!compressor) return false;
    output.resize(ZipBufferBytes(blockBytes));
    if (zipType == kZipTransposeDeflate) transposed.resize(blockBytes);
    return true;
}

uint64_t m4DZStream::Declarable(uint64_t start, uint64_t bytes) const {
    const uint64_t end = start + bytes;
    const uint64_t boundary = recordLength <= 1 ? end : end - end % recordLength;
    return boundary > start ? boundary - start : 0;
}

StreamResult m4DZStream::Write(uint32_t count, const void* bytes) {
    if (!open || !lists) return lastError = StreamResult::kNoFile;
    const auto* from = static_cast<const uint8_t*>(bytes);
    if (workers) return WriteWithWorkers(count, from);
    if (filled + count <= blockBytes) return WriteIntoRoom(count, from);
    return WriteThroughBlocks(count, from);
}

StreamResult m4DZStream::WriteIntoRoom(uint32_t count, const uint8_t* bytes) {
    if (count != 0) std::memcpy(room.data() + filled, bytes, count);
    const uint64_t newFilled = filled + count;
    const uint64_t newDeclared = Declarable(roomStart, newFilled);
    // A full list moves the room behind a new page: all of it goes there.
    const uint64_t roomAt = newDeclared != declared ? lists->RoomFor(0, true) : lists->RoomPosition();
    const uint64_t from = roomAt == lists->RoomPosition() ? declared : 0;
    // The incomplete record behind the declared bytes is written again with
    // the new bytes: a call that failed may have left it out of the room.
    const auto unwritten = static_cast<uint32_t>(newFilled - from);
    if (roomAt == 0 || (unwritten != 0 && file->Write(roomAt + from, unwritten, room.data() + from) == 0)) {
        lists->DropPrepared();
        return lastError = StreamResult::kIoFailed;
    }
    if (newDeclared != declared) {
        const uint64_t records = RecordsAt(roomStart + newDeclared);
        const uint64_t countBefore = CountPosition();
        const bool published = lists->Publish({}, roomStart, newDeclared, CountFor(records));
        FollowGroup(countBefore);
        if (!published) return lastError = StreamResult::kIoFailed;
        declared = newDeclared;
        countsWritten = true;  // the page write carried the count
        CountRecords();
    }
    filled = newFilled;
    if (!countsWritten && !WriteCounts()) return lastError = StreamResult::kIoFailed;
    return StreamResult::kOk;
}

bool m4DZStream::RestToBlock() {
    const uint32_t size = BuildZipBlock(static_cast<uint32_t>(declared));
    const uint64_t at = size != 0 ? StoreZipBlock(size, 0) : 0;
    if (at == 0) return false;
    // The same records, from the DZ block now: the count stays.
    const uint64_t countBefore = CountPosition();
    const bool published = lists->Publish(OneBlock(at), 0, 0, CountFor(StoredRecords()));
    FollowGroup(countBefore);
    if (!published) {
        lastError = StreamResult::kIoFailed;
        return false;
    }
    std::memmove(room.data(), room.data() + declared, static_cast<size_t>(filled - declared));
    roomStart += declared;
    filled -= declared;
    declared = 0;
    return true;
}

bool m4DZStream::FillBlocks(uint32_t count, const uint8_t* bytes, uint64_t& blockStart) {
    const uint32_t capacity = blockBytes;
    while (count != 0) {
        const uint32_t take = std::min(capacity - static_cast<uint32_t>(filled), count);
        std::memcpy(room.data() + filled, bytes, take);
        filled += take;
        bytes += take;
        count -= take;
        // A room filled by the last bytes stays as it is, declared.
        if (filled < capacity || count == 0) continue;
        const uint32_t size = BuildZipBlock(capacity);
        const uint64_t at = size != 0 ? StoreZipBlock(size, 0) : 0;
        if (at == 0) return false;
        callBlocks.push_back({at, blockStart});
        blockStart += capacity;
        filled = 0;
    }
    return true;
}

StreamResult m4DZStream::WriteThroughBlocks(uint32_t count, const uint8_t* bytes) {
    if (declared != 0 && !RestToBlock()) return lastError;
    // From here on the room holds only the incomplete record of earlier calls.
    const uint64_t pendingBytes = filled;
    // Records of 0 or 1 byte leave nothing pending, and have no buffer for it.
    if (pendingBytes != 0) std::memcpy(pending.data(), room.data(), static_cast<size_t>(pendingBytes));
    callBlocks.clear();
    callBlocks.reserve(count / blockBytes + 1);
    // Nothing of the call is listed unless all of it is: on a failure, and
    // when memory runs out on the way, the room holds what it held before.
    const auto restore = [&] {
        lists->DropPrepared();
        if (pendingBytes != 0) std::memcpy(room.data(), pending.data(), static_cast<size_t>(pendingBytes));
        filled = pendingBytes;
    };
    uint64_t blockStart = roomStart;
    try {
        if (FillBlocks(count, bytes, blockStart) && ListCallBlocks(blockStart)) return StreamResult::kOk;
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return lastError;
}

bool m4DZStream::ListCallBlocks(uint64_t blockStart) {
    // The rest goes into the room where the lists will have it, then one
    // write lists the blocks, declares the rest and counts them all.
    const uint64_t rest = Declarable(blockStart, filled);
    const uint64_t roomAt = lists->RoomFor(callBlocks.size(), rest != 0);
    lastError = StreamResult::kIoFailed;
    if (roomAt == 0 || (filled != 0 && file->Write(roomAt, static_cast<uint32_t>(filled), room.data()) == 0))
        return false;
    const uint64_t countBefore = CountPosition();
    const bool published = lists->Publish(callBlocks, blockStart, rest, CountFor(RecordsAt(blockStart + rest)));
    FollowGroup(countBefore);
    if (!published) return false;
    lastError = StreamResult::kOk;
    roomStart = blockStart;
    declared = rest;
    countsWritten = true;
    CountRecords();
    return true;
}

const std::vector<ListedBlock>& m4DZStream::OneBlock(uint64_t at) {
    // Kept from call to call: listing one block allocates nothing.
    restBlock.assign(1, ListedBlock{at, roomStart});
    return restBlock;
}

uint32_t m4DZStream::BuildZipBlock(uint32_t count) {
    const uint32_t size =
        BuildZipImage(compressor.get(), shape, room.data(), count, transposed.data(), output.data(), output.size());
    if (size == 0) lastError = StreamResult::kCompressFailed;
    return size;
}

uint64_t m4DZStream::StoreZipBlock(uint32_t size, uint64_t at) {
    // Header, record and data in one write, before any list names the block.
    if (at == 0) at = file->Allocate(size);
    if (at == 0 || file->Write(at, size, output.data()) == 0) {
        lastError = StreamResult::kIoFailed;
        return 0;
    }
    return at;
}

StreamResult m4DZStream::Close() {
    if (!open) return StreamResult::kOk;
    open = false;
    if (workers) {
        // Every block the workers make is listed before the threads end.
        ListFinishedRooms(true);
        workers.reset();
        // A room of another unit holds no declared record: what lies behind
        // it in the file is of no use when nothing follows.
        if (roomUnit != 0 && file->GetSize() == m4ListPage::RoomOf(roomUnit) + blockBytes) file->CutAt(roomUnit);
    }
    // A turn of the group's link that failed is made now, before the counts.
    const uint64_t countBefore = CountPosition();
    lists->ShowGroup();
    FollowGroup(countBefore);
    // The rest compressed and the room given back make the file smaller and
    // quicker to read; the records are in it, listed and counted, either way.
    const bool roomIsTheEnd = roomUnit == 0 && RoomIsTheEnd();
    if (declared != 0 && roomUnit == 0 && !lists->RoomFull() && PrepareHostCompression()) CompressRest();
    if (roomIsTheEnd && declared == 0) GiveBackRoom(std::max(lists->RoomPosition(), closingEnd));
    // The lists stay: they say where the file shows the group.
    const bool counted = countsWritten || WriteCounts();
    return counted ? StreamResult::kOk : StreamResult::kIoFailed;
}

StreamResult m4DZStream::CompressRest() {
    const uint32_t size = BuildZipBlock(static_cast<uint32_t>(declared));
    const uint64_t at = size != 0 ? StoreZipBlock(size, PlaceClosingBlock(size)) : 0;
    if (at == 0) return lastError;
    const uint64_t countBefore = CountPosition();
    const bool published = lists->Publish(OneBlock(at), 0, 0, CountFor(StoredRecords()));
    FollowGroup(countBefore);
    if (!published) return lastError = StreamResult::kIoFailed;
    closingEnd = at + size;
    roomStart += declared;
    filled -= declared;
    declared = 0;
    return StreamResult::kOk;
}

bool m4DZStream::RoomIsTheEnd() const {
    return file->GetSize() == lists->RoomPosition() + blockBytes;
}

uint64_t m4DZStream::PlaceClosingBlock(uint32_t size) const {
    // Behind the declared bytes nothing is listed: the block may take it, and
    // when nothing follows the room, more than is left of it.
    const uint64_t inRoom = AlignTo8(lists->RoomPosition() + declared);
    return RoomIsTheEnd() || inRoom + size <= lists->RoomPosition() + blockBytes ? inRoom : 0;
}

bool m4DZStream::GiveBackRoom(uint64_t neededEnd) {
    return neededEnd >= file->GetSize() || file->CutAt(neededEnd);
}

bool m4DZStream::WriteCounts() {
    CountRecords();
    countsWritten = file != nullptr && file->WriteCycleCounters();
    return countsWritten;
}

uint64_t m4DZStream::CountFor(uint64_t records) const {
    // Bytes that complete no record (records of 0 bytes) leave the count as
    // the page shows it.
    return records == countedRecords ? lists->PageCount() : CycleCountWith(records);
}

uint64_t m4DZStream::CycleCountWith(uint64_t records) const {
    const CycleCounter* counter = file->FindCycleCounter(recordId);
    const bool ours = counter != nullptr && counter->countPosition == CountPosition();
    return (ours ? counter->count : countedRecords) + (records - countedRecords);
}

void m4DZStream::FollowGroup(uint64_t countBefore) {
    const uint64_t now = CountPosition();
    if (now != countBefore) file->MoveCycleCounter(recordId, countBefore, now);
}

void m4DZStream::CountRecords() {
    const uint64_t records = StoredRecords();
    if (records == countedRecords || file == nullptr) return;
    // The counter of the record id must still designate this stream's group.
    const CycleCounter* counter = file->FindCycleCounter(recordId);
    if (counter != nullptr && counter->countPosition == CountPosition()) {
        file->AddCycles(records - countedRecords, recordId);
    }
    countedRecords = records;
}

int32_t m4DZStream::Compress(uint8_t* destination, uint32_t& space, const uint8_t* source, uint32_t length) {
    if (!compressor) return 0;
    const size_t written = libdeflate_zlib_compress(compressor.get(), source, length, destination, space);
    space = static_cast<uint32_t>(written);
    return written != 0 ? 1 : 0;
}

uint64_t m4DZStream::StartLists(const M4CGBlock& channelGroup, uint32_t maxBlocks) {
    // Header list first (not yet linked to a list), then the page of the
    // first data list, written with an empty list, then the link to it: the
    // file is valid at each step.
    auto header = std::make_unique<M4HLBlock>();
    header->hl_flags = 0;
    header->hl_zip_type = zipType;
    const uint64_t h = header->PlaceWhole(file);
    auto pages = std::make_unique<m4ListPage>(std::max(maxBlocks, kMinBlocksPerList),
                                              blockBytes);
    const uint64_t d = h != 0 ? pages->Start(file, channelGroup.GetPosition(), channelGroup.Referrer()) : 0;
    if (d == 0) return 0;
    header->SetLink(M4HLBlock::kIndexFirstDL, d);
    if (header->WriteFixed() == 0) return 0;
    headerList = std::move(header);
    lists = std::move(pages);
    return h;
}

std::unique_ptr<m4DZStream> m4DZStream::Attach(MDF4File& file, M4DGBlock& group, const M4CGBlock& channelGroup,
                                               uint32_t blockSize, uint32_t recordLength, uint32_t maxBlocks,
                                               StreamResult& error, unsigned threads) {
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
    auto stream = std::make_unique<m4DZStream>();
    stream->file = &file;
    stream->groupPosition = group.GetPosition();
    stream->channelGroupOrigin = channelGroup.Origin();
    stream->recordId = channelGroup.cg_record_id;
    if (!stream->Prepare(StreamBlockSize(blockSize, recordLength), recordLength, threads)) {
        error = StreamResult::kNoMemory;
        return nullptr;
    }
    const uint64_t h = stream->StartLists(channelGroup, maxBlocks);
    if (h == 0 || !LinkData(group, h)) {
        stream->lists.reset();  // nothing links to them: not to be written to
        error = StreamResult::kIoFailed;
        return nullptr;
    }
    // The group's link is turned to the copy in the page last, so that the
    // data group's rewrite cannot undo it. A turn that fails here is retried
    // before the first block.
    const uint64_t countBefore = stream->CountPosition();
    stream->lists->ShowGroup();
    stream->FollowGroup(countBefore);
    stream->open = true;
    return stream;
}

// ---------------------------------------------------------------------------
// With workers.

StreamResult m4DZStream::WriteWithWorkers(uint32_t count, const uint8_t* bytes) {
    ListFinishedRooms(false);
    if (RoomTakes(count)) return WriteIntoMovingRoom(count, bytes);
    return WriteAcrossRooms(count, bytes);
}

bool m4DZStream::RoomTakes(uint32_t count) const {
    const bool roomOpen = roomUnit != 0 || !lists->RoomFull();
    return roomOpen && filled + count <= blockBytes;
}

uint64_t m4DZStream::RoomAt() const {
    return roomUnit != 0 ? m4ListPage::RoomOf(roomUnit) : lists->RoomPosition();
}

StreamResult m4DZStream::WriteIntoMovingRoom(uint32_t count, const uint8_t* bytes) {
    if (count != 0) std::memcpy(room.data() + filled, bytes, count);
    const uint64_t newFilled = filled + count;
    const uint64_t newDeclared = Declarable(roomStart, newFilled);
    // The incomplete record behind the declared bytes is written again with
    // the new bytes: a call that failed may have left it out of the room.
    const auto unwritten = static_cast<uint32_t>(newFilled - declared);
    if (unwritten != 0 && file->Write(RoomAt() + declared, unwritten, room.data() + declared) == 0)
        return lastError = StreamResult::kIoFailed;
    // A room the call fills goes to the workers: its job is taken before
    // anything is listed, so that nothing can fail after.
    std::unique_ptr<ZipJob> job = roomUnit == 0 && newDeclared == blockBytes ? TakeJob() : nullptr;
    if (newDeclared != declared) {
        const uint64_t cycleCount = CountFor(RecordsAt(roomStart + newDeclared));
        const uint64_t countBefore = CountPosition();
        // A room of another unit is declared by moving the page to it.
        const bool published = roomUnit != 0
                                   ? lists->PublishFull(0, 0, 0, {}, roomUnit, roomStart, newDeclared, cycleCount)
                                   : lists->Publish({}, roomStart, newDeclared, cycleCount);
        FollowGroup(countBefore);
        if (!published) return lastError = StreamResult::kIoFailed;
        roomUnit = 0;
        declared = newDeclared;
        countsWritten = true;
        CountRecords();
    }
    filled = newFilled;
    if (!countsWritten && !WriteCounts()) return lastError = StreamResult::kIoFailed;
    if (job) {
        lists->RoomDeclaredFull();
        HandOverRoom(std::move(job), lists->RestPosition(), roomStart);
    }
    return StreamResult::kOk;
}

StreamResult m4DZStream::WriteAcrossRooms(uint32_t count, const uint8_t* bytes) {
    // The room, unless it is full already, is filled and declared with the call.
    const bool fills = roomUnit != 0 || !lists->RoomFull();
    CallSpread call;
    call.fullUnit = !fills ? 0 : roomUnit != 0 ? roomUnit : lists->CurrentPage();
    call.take = fills ? static_cast<uint32_t>(blockBytes - filled) : 0;
    call.middle = (count - call.take) / blockBytes;
    call.restStart = roomStart + blockBytes * (call.middle + 1);
    call.restBytes = static_cast<uint32_t>(count - call.take - call.middle * blockBytes);
    std::unique_ptr<ZipJob> roomJob;
    bool listed = false;
    try {
        listed = StoreAndList(count, bytes, call, roomJob);
    } catch (...) {
        DropCallBlocks();
        if (call.next != 0) lists->GiveBack(call.next);
        throw;
    }
    if (!listed) {
        // Nothing of the call is listed: the room holds what it held.
        DropCallBlocks();
        if (call.next != 0) lists->GiveBack(call.next);
        if (lastError == StreamResult::kOk) lastError = StreamResult::kIoFailed;
        return lastError;
    }
    if (call.fullUnit != 0) HandOverRoom(std::move(roomJob), m4ListPage::RestOf(call.fullUnit), roomStart);
    room.swap(nextRoom);
    const bool moved = lists->CurrentPage() == call.next;
    roomUnit = moved ? 0 : call.next;
    roomStart = call.restStart;
    declared = moved ? call.rest : 0;
    filled = call.restBytes;
    CountRecords();
    lastError = StreamResult::kOk;
    return StreamResult::kOk;
}

bool m4DZStream::StoreAndList(uint32_t count, const uint8_t* bytes, CallSpread& call,
                              std::unique_ptr<ZipJob>& roomJob) {
    lastError = StreamResult::kIoFailed;
    callBlocks.clear();
    // At most one block per blockBytes of a 32-bit count: fits size_t on
    // 32-bit targets too.
    callBlocks.reserve(static_cast<size_t>(call.middle));
    callFailed = false;
    // The room's records are written again with what fills it, behind the
    // declared bytes; the room is the stream's until the call is listed.
    if (call.take != 0) std::memcpy(room.data() + filled, bytes, call.take);
    const auto unwritten = static_cast<uint32_t>(call.fullUnit != 0 ? blockBytes - declared : 0);
    if (unwritten != 0 && file->Write(RoomAt() + declared, unwritten, room.data() + declared) == 0) return false;
    call.next = TakeRoomUnit();
    if (call.next == 0 || !SpreadCall(count, bytes, call.take, roomStart + blockBytes, call.next)) return false;
    if (!CollectCallBlocks()) {
        lastError = callError;
        return false;
    }
    call.rest = Declarable(call.restStart, call.restBytes);
    if (call.fullUnit != 0) roomJob = TakeJob();
    // A call that only adds an incomplete record to another unit's room
    // lists nothing.
    if (call.fullUnit == 0 && callBlocks.empty() && call.rest == 0) return true;
    const uint64_t countBefore = CountPosition();
    const bool published = lists->PublishFull(call.fullUnit, roomStart, blockBytes, callBlocks, call.next,
                                              call.restStart, call.rest, CountFor(RecordsAt(call.restStart + call.rest)));
    FollowGroup(countBefore);
    countsWritten = countsWritten || published;
    return published;
}

void m4DZStream::DropCallBlocks() {
    // Waits for the call's blocks the workers still have: their bytes are
    // the caller's. What they wrote is listed nowhere.
    while (!callJobs.empty()) {
        workers->Wait(callJobs.front().get());
        spareJobs.push_back(std::move(callJobs.front()));  // reserved
        callJobs.erase(callJobs.begin());
    }
}

bool m4DZStream::SpreadCall(uint32_t count, const uint8_t* bytes, uint32_t at, uint64_t dataAt, uint64_t next) {
    // Full blocks of the call's own bytes go to the workers as they are.
    for (; count - at >= blockBytes; at += blockBytes, dataAt += blockBytes) {
        std::unique_ptr<ZipJob> job = TakeJob();
        job->source = bytes + at;
        job->bytes = blockBytes;
        job->dataOffset = dataAt;
        job->listedAt = 0;
        workers->Submit(job.get());
        callJobs.push_back(std::move(job));
    }
    // The rest into the room of the next unit, written before anything lists it.
    if (nextRoom.size() < room.size()) nextRoom.resize(room.size());
    const uint32_t rest = count - at;
    if (rest != 0) std::memcpy(nextRoom.data(), bytes + at, rest);
    return rest == 0 || file->Write(m4ListPage::RoomOf(next), rest, nextRoom.data()) != 0;
}

bool m4DZStream::CollectCallBlocks() {
    while (!callJobs.empty()) CollectOldestCallBlock();
    return !callFailed;
}

void m4DZStream::CollectOldestCallBlock() {
    std::unique_ptr<ZipJob> job = std::move(callJobs.front());
    callJobs.erase(callJobs.begin());
    workers->Wait(job.get());
    if (job->result != StreamResult::kOk && !callFailed) {
        callFailed = true;
        callError = job->result;
    }
    if (!callFailed) callBlocks.push_back({job->position, job->dataOffset});
    spareJobs.push_back(std::move(job));
}

void m4DZStream::HandOverRoom(std::unique_ptr<ZipJob> job, uint64_t listedAt, uint64_t dataOffset) {
    job->buffer.swap(room);
    job->source = job->buffer.data();
    job->bytes = blockBytes;
    job->dataOffset = dataOffset;
    job->listedAt = listedAt;
    workers->Submit(job.get());
    roomJobs.push_back(std::move(job));  // reserved: never more than maxJobs
}

std::unique_ptr<ZipJob> m4DZStream::TakeJob() {
    while (spareJobs.empty() && roomJobs.size() + callJobs.size() >= maxJobs) WaitForOldestJob();
    if (spareJobs.empty()) {
        auto job = std::make_unique<ZipJob>();
        job->buffer.resize(ZipBufferBytes(blockBytes));
        return job;
    }
    std::unique_ptr<ZipJob> job = std::move(spareJobs.back());
    spareJobs.pop_back();
    if (job->buffer.size() < ZipBufferBytes(blockBytes)) job->buffer.resize(ZipBufferBytes(blockBytes));
    return job;
}

void m4DZStream::WaitForOldestJob() {
    // Rooms were handed over before the call's blocks: theirs come first.
    if (roomJobs.empty()) {
        CollectOldestCallBlock();
        return;
    }
    ListOldestRoom(false);
}

uint64_t m4DZStream::TakeRoomUnit() {
    while (roomJobs.size() >= maxJobs) WaitForOldestJob();
    return lists->TakeUnit();
}

void m4DZStream::ListWorkersBlocks() {
    if (workers) ListFinishedRooms(true);
}

void m4DZStream::ListFinishedRooms(bool all) {
    while (!roomJobs.empty() && (all || workers->IsDone(roomJobs.front().get()))) ListOldestRoom(true);
}

void m4DZStream::ListOldestRoom(bool reuse) {
    std::unique_ptr<ZipJob> oldest = std::move(roomJobs.front());
    roomJobs.erase(roomJobs.begin());
    workers->Wait(oldest.get());
    ZipJob& job = *oldest;
    spareJobs.push_back(std::move(oldest));  // reserved
    const bool ownRoom = reuse && roomUnit == 0 && lists->RoomFull() && job.listedAt == lists->RestPosition();
    uint64_t zipAt = job.result == StreamResult::kOk ? job.position : 0;
    // A block that could not be made or listed leaves the room a DT block:
    // its records are in the file, listed and counted, all the same.
    if (zipAt != 0 && !lists->ListInPlace(job.listedAt, zipAt)) zipAt = 0;
    if (zipAt == 0) {
        lists->ListInPlace(job.listedAt, 0);
        return;
    }
    // The current page's own room is empty again: the records go on there,
    // if its list has an entry left for them; else the next call moves on.
    if (!ownRoom || !lists->CanListRest()) return;
    lists->RoomBack();
    roomStart += declared;
    declared = 0;
    filled = 0;
}

}  // namespace trovex
