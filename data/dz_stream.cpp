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

}  // namespace

uint32_t WholeRecordBlockSize(uint32_t blockSize, uint32_t recordLength) {
    // A block of whole records never leaves part of a record in the file
    // when the next block cannot be written (disk full, host killed).
    if (recordLength == 0 || recordLength > blockSize) return blockSize;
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
    zipBlock = std::make_unique<M4DZBlockWr>(kIdDZ, blockSize);
    zipBlock->dz_org_block_type[0] = 'D';
    zipBlock->dz_org_block_type[1] = 'T';
    zipBlock->dz_zip_type = zipType;
    zipBlock->dz_zip_parameter = zipType == kZipTransposeDeflate ? recordBytes : 0;
    zipBlock->dz_org_data_length = blockSize;
    output.resize(48 + libdeflate_zlib_compress_bound(compressor.get(), blockSize));
    if (zipType == kZipTransposeDeflate) transposed.resize(blockSize);
    return true;
}

bool m4DZStream::Append(uint32_t count, const void* bytes) {
    if (!zipBlock || !lists) {
        lastError = StreamResult::kNoFile;
        return false;
    }
    const auto* from = static_cast<const uint8_t*>(bytes);
    while (count != 0) {
        const uint32_t take = std::min(zipBlock->GetFree(), count);
        if (take != 0) {
            zipBlock->Append(take, from);
            from += take;
            count -= take;
            continue;
        }
        // A buffer filled exactly by the last bytes waits for the flush.
        if (!EmitBlock(static_cast<uint32_t>(zipBlock->GetCapacity()), true)) {
            KeepWholeRecords();
            return false;
        }
    }
    return true;
}

void m4DZStream::KeepWholeRecords() {
    // The rest of the call is dropped. The bytes kept for the next flush end
    // where a record ends, so that the records of later calls stay in place
    // even though a block stored before ended inside a record.
    if (recordLength == 0) return;
    const uint64_t filled = zipBlock->GetFilled();
    const uint64_t part = (dataOffset + filled) % recordLength;
    zipBlock->SetFilled(filled - std::min(part, filled));
}

StreamResult m4DZStream::Flush() {
    bool emitted = true;
    bool counted = false;
    if (zipBlock && lists && zipBlock->GetFilled() != 0) {
        emitted = EmitBlock(static_cast<uint32_t>(zipBlock->GetFilled()), false);
        counted = emitted && countsWritten;
    }
    if (!counted) counted = WriteCounts();
    if (!emitted) return lastError;
    return counted ? StreamResult::kOk : StreamResult::kIoFailed;
}

bool m4DZStream::WriteCounts() {
    CountRecords();
    countsWritten = file != nullptr && file->WriteCycleCounters();
    return countsWritten;
}

void m4DZStream::Close() {
    if (open) Flush();
    open = false;
    lists.reset();
    zipBlock.reset();
}

uint64_t m4DZStream::CycleCountWith(uint64_t records) const {
    const CycleCounter* counter = file->FindCycleCounter(recordId);
    const bool ours = counter != nullptr && counter->countPosition == countPosition;
    return (ours ? counter->count : countedRecords) + (records - countedRecords);
}

void m4DZStream::FollowGroup() {
    const uint64_t shown = lists->GroupPosition();
    if (shown == channelGroupPosition) return;
    const uint64_t newCountPosition = shown + (countPosition - channelGroupPosition);
    file->MoveCycleCounter(recordId, countPosition, newCountPosition);
    countPosition = newCountPosition;
    channelGroupPosition = shown;
}

void m4DZStream::CountRecords() {
    const uint64_t records = StoredRecords();
    if (records == countedRecords || file == nullptr) return;
    // The counter of the record id must still designate this stream's group.
    const CycleCounter* counter = file->FindCycleCounter(recordId);
    if (counter != nullptr && counter->countPosition == countPosition) {
        file->AddCycles(records - countedRecords, recordId);
    }
    countedRecords = records;
}

int32_t m4DZStream::Compress(uint8_t* destination, uint32_t& room, const uint8_t* source,
                             uint32_t length) {
    if (!compressor) return 0;
    const size_t written = libdeflate_zlib_compress(compressor.get(), source, length, destination, room);
    room = static_cast<uint32_t>(written);
    return written != 0 ? 1 : 0;
}

bool m4DZStream::EmitBlock(uint32_t count, bool report) {
    // A turn of the group's link left over from a failed write comes first.
    const bool shown = lists->ShowGroup();
    FollowGroup();
    if (!shown) {
        lastError = StreamResult::kIoFailed;
        return false;
    }
    const uint8_t* gathered = zipBlock->Buffer();
    const uint8_t* source = gathered;
    // With fewer than two whole records the transposition changes nothing.
    if (zipType == kZipTransposeDeflate && count / recordLength >= 2) {
        Transpose(gathered, transposed.data(), count, recordLength);
        source = transposed.data();
    }
    constexpr uint32_t kFixed = 48;  // DZ header and record
    uint32_t compressed = static_cast<uint32_t>(output.size() - kFixed);
    if (Compress(output.data() + kFixed, compressed, source, count) != 1) {
        if (report) DebugOutput("Invalid DZBlock: Cannot deflate\n");
        lastError = StreamResult::kCompressFailed;
        return false;
    }
    return StoreBlock(count, compressed);
}

bool m4DZStream::StoreBlock(uint32_t count, uint32_t compressed) {
    constexpr uint32_t kFixed = 48;
    zipBlock->dz_org_data_length = count;
    zipBlock->dz_data_length = compressed;
    m4BlockHeader head = zipBlock->GetHeader();
    head.length = kFixed + uint64_t{compressed};
    head.link_count = 0;
    std::memcpy(output.data(), &head, sizeof head);
    std::memcpy(output.data() + sizeof head, static_cast<const m4DZRecord*>(zipBlock.get()),
                sizeof(m4DZRecord));

    // Header, record and data in one write, then the list that names the
    // block together with the count that includes its records: a block is in
    // the file before any link to it, and no count is ahead of the lists.
    const uint64_t at = file->Allocate(head.length);
    if (at == 0 || !file->Write(at, kFixed + compressed, output.data())) {
        lastError = StreamResult::kIoFailed;
        return false;
    }
    zipBlock->MoveTo(at);
    const uint64_t records = recordLength == 0 ? 0 : (dataOffset + count) / recordLength;
    // A block that completes no record (a record split over calls, records
    // of 0 bytes) leaves the count as the page shows it.
    const uint64_t cycles = records == countedRecords ? lists->PageCount() : CycleCountWith(records);
    const bool listed = lists->AddBlock(at, dataOffset, cycles);
    FollowGroup();
    if (!listed) {
        lastError = StreamResult::kIoFailed;
        return false;
    }
    dataOffset += count;
    zipBlock->Clear();
    CountRecords();
    countsWritten = true;  // the list write carried the count
    return true;
}

uint64_t m4DZStream::StartLists(const M4CGBlock& channelGroup, uint32_t maxBlocks) {
    // Header list first (not yet linked to a list), then the page of the
    // first data list, written with an empty list, then the link to it: the
    // file is valid at each step.
    auto header = std::make_unique<M4HLBlock>();
    header->hl_flags = 0;
    header->hl_zip_type = zipType;
    const uint64_t h = header->PlaceWhole(file);
    auto pages = std::make_unique<m4ListPage>(std::max(maxBlocks, kMinBlocksPerList));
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
    stream->channelGroupPosition = channelGroup.GetPosition();
    stream->channelGroupOrigin = channelGroup.Origin();
    stream->recordId = channelGroup.cg_record_id;
    stream->countPosition = channelGroup.CycleCountPosition();
    if (!stream->Prepare(WholeRecordBlockSize(blockSize, recordLength), recordLength)) {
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
    stream->lists->ShowGroup();
    stream->FollowGroup();
    stream->open = true;
    return stream;
}

}  // namespace trovex
