#include "data/dz_stream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "blocks/group_blocks.h"
#include "file/mdf4_file.h"
#include "platform/runtime.h"

namespace trovex {

void CompressorDeleter::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}

namespace {

constexpr uint32_t kZipFixed = 48;  // DZ header and record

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

bool m4DZStream::Prepare(uint32_t blockSize, uint32_t recordBytes) {
    recordLength = recordBytes;
    // A record of 0 or 1 byte has nothing to transpose, and the format wants
    // a zip parameter above 1 for zip type 1.
    zipType = recordBytes > 1 ? kZipTransposeDeflate : kZipDeflate;
    compressor.reset(libdeflate_alloc_compressor(kDefaultLevel));
    if (!compressor) return false;
    room.resize(blockSize);
    pending.resize(std::min(recordBytes, blockSize));
    restBlock.reserve(1);
    output.resize(kZipFixed + libdeflate_zlib_compress_bound(compressor.get(), blockSize));
    if (zipType == kZipTransposeDeflate) transposed.resize(blockSize);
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
    if (filled + count <= room.size()) return WriteIntoRoom(count, from);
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
    const auto capacity = static_cast<uint32_t>(room.size());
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
    callBlocks.reserve(count / room.size() + 1);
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
    const uint8_t* source = room.data();
    // With fewer than two whole records the transposition changes nothing.
    if (zipType == kZipTransposeDeflate && count / recordLength >= 2) {
        Transpose(room.data(), transposed.data(), count, recordLength);
        source = transposed.data();
    }
    uint32_t compressed = static_cast<uint32_t>(output.size() - kZipFixed);
    if (Compress(output.data() + kZipFixed, compressed, source, count) != 1) {
        DebugOutput("Invalid DZBlock: Cannot deflate\n");
        lastError = StreamResult::kCompressFailed;
        return 0;
    }
    m4BlockHeader head{};
    head.magic[0] = head.magic[1] = '#';
    head.id = kIdDZ;
    head.length = kZipFixed + uint64_t{compressed};
    m4DZRecord record{};
    record.dz_org_block_type[0] = 'D';
    record.dz_org_block_type[1] = 'T';
    record.dz_zip_type = zipType;
    record.dz_zip_parameter = zipType == kZipTransposeDeflate ? recordLength : 0;
    record.dz_org_data_length = count;
    record.dz_data_length = compressed;
    std::memcpy(output.data(), &head, sizeof head);
    std::memcpy(output.data() + sizeof head, &record, sizeof record);
    return kZipFixed + compressed;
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
    // The rest compressed and the room given back make the file smaller and
    // quicker to read; the records are in it, listed and counted, either way.
    const bool roomIsTheEnd = RoomIsTheEnd();
    if (declared != 0) CompressRest();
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
    return file->GetSize() == lists->RoomPosition() + room.size();
}

uint64_t m4DZStream::PlaceClosingBlock(uint32_t size) const {
    // Behind the declared bytes nothing is listed: the block may take it, and
    // when nothing follows the room, more than is left of it.
    const uint64_t inRoom = AlignTo8(lists->RoomPosition() + declared);
    return RoomIsTheEnd() || inRoom + size <= lists->RoomPosition() + room.size() ? inRoom : 0;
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
                                              static_cast<uint32_t>(room.size()));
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
                                               StreamResult& error) {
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
    if (!stream->Prepare(StreamBlockSize(blockSize, recordLength), recordLength)) {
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

}  // namespace trovex
