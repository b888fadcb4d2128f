#include "data/dz_stream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "blocks/group_blocks.h"
#include "file/mdf4_file.h"
#include "interface/platform.h"
#include "trovex.h"

namespace trovex {

void CompressorDeleter::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}

uint32_t EffectiveBlockSize(uint32_t requested) {
    if (requested == 0) return TROVEX_DEFAULT_BLOCK_SIZE;
    return std::min(requested, TROVEX_MAX_BLOCK_SIZE);
}

m4DZStream::~m4DZStream() {
    zipBlock.reset();
}

bool m4DZStream::Prepare(uint32_t blockSize, uint32_t recordBytes) {
    recordLength = recordBytes;
    // A record of 0 or 1 byte has nothing to transpose, and the format wants
    // a zip parameter above 1 for zip type 1.
    zipType = recordBytes > 1 ? kZipTransposeDeflate : kZipDeflate;
    level = kDefaultLevel;
    compressor.reset(libdeflate_alloc_compressor(level));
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
    if (!zipBlock) {
        lastError = TROVEX_WRITE_NO_FILE;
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
        if (!dataList) {
            lastError = TROVEX_WRITE_NO_FILE;
            return false;
        }
        if (!EmitBlock(static_cast<uint32_t>(zipBlock->GetCapacity()), true)) return false;
    }
    return true;
}

int32_t m4DZStream::Flush(bool) {
    bool emitted = true;
    if (zipBlock && dataList && zipBlock->GetFilled() != 0) {
        emitted = EmitBlock(static_cast<uint32_t>(zipBlock->GetFilled()), false);
    }
    CountRecords();
    const bool counted = file != nullptr && file->WriteCycleCounters();
    if (!emitted) return lastError;
    return counted ? TROVEX_WRITE_OK : TROVEX_WRITE_IO_FAILED;
}

void m4DZStream::Close() {
    if (open) Flush(false);
    dataList.reset();
    zipBlock.reset();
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

void m4DZStream::Transpose(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t columns) {
    const uint32_t rows = columns == 0 ? 0 : count / columns;
    const uint64_t whole = uint64_t{rows} * columns;
    for (uint32_t column = 0; column < columns && rows != 0; ++column) {
        const uint8_t* in = from + column;
        uint8_t* out = to + uint64_t{column} * rows;
        for (uint32_t row = 0; row < rows; ++row) out[row] = in[uint64_t{row} * columns];
    }
    std::memcpy(to + whole, from + whole, count - whole);
}

int32_t m4DZStream::Compress(uint8_t* destination, uint32_t& room, const uint8_t* source,
                             uint32_t length) {
    if (!compressor) return 0;
    const size_t written = libdeflate_zlib_compress(compressor.get(), source, length, destination, room);
    room = static_cast<uint32_t>(written);
    return written != 0 ? 1 : 0;
}

bool m4DZStream::EmitBlock(uint32_t count, bool report) {
    if (dataList->IsFull() && dataList->StartNext(nullptr) == 0) {
        lastError = TROVEX_WRITE_IO_FAILED;
        return false;
    }
    const uint8_t* gathered = zipBlock->Buffer();
    const uint8_t* source = gathered;
    if (zipType == kZipTransposeDeflate && count >= recordLength) {
        Transpose(gathered, transposed.data(), count, recordLength);
        source = transposed.data();
    }
    constexpr uint32_t kFixed = 48;  // DZ header and record
    uint32_t compressed = static_cast<uint32_t>(output.size() - kFixed);
    if (Compress(output.data() + kFixed, compressed, source, count) != 1) {
        if (report) DebugOutput("Invalid DZBlock: Cannot deflate\n");
        lastError = TROVEX_WRITE_COMPRESS_FAILED;
        return false;
    }

    zipBlock->dz_org_data_length = count;
    zipBlock->dz_data_length = compressed;
    m4BlockHeader head = zipBlock->GetHeader();
    head.length = kFixed + uint64_t{compressed};
    head.link_count = 0;
    std::memcpy(output.data(), &head, sizeof head);
    std::memcpy(output.data() + sizeof head, static_cast<const m4DZRecord*>(zipBlock.get()),
                sizeof(m4DZRecord));

    // Header, record and data in one write, then the list that names the
    // block: a block is in the file before any link to it.
    const uint64_t at = file->Allocate(head.length, false);
    if (at == 0 || !file->Write(at, kFixed + compressed, output.data())) {
        lastError = TROVEX_WRITE_IO_FAILED;
        return false;
    }
    zipBlock->MoveTo(at);
    dataList->AddBlock(at, dataOffset);
    if (!dataList->WriteList()) {
        dataList->RemoveLastBlock();
        lastError = TROVEX_WRITE_IO_FAILED;
        return false;
    }
    dataOffset += count;
    zipBlock->Clear();
    return true;
}

std::unique_ptr<m4DZStreamEx> m4DZStreamEx::Attach(M4DGBlock& group, const M4CGBlock& channelGroup,
                                                   uint32_t blockSize, uint32_t recordLength,
                                                   uint32_t maxBlocks, int32_t& error) {
    MDF4File* file = group.GetFile();
    if (file == nullptr || !file->IsOpen() || group.GetPosition() == 0) {
        error = TROVEX_WRITE_NO_FILE;
        return nullptr;
    }
    // A data group holds the records of one stream: appending to data that is
    // already there is refused rather than rewriting its last block.
    if (group.HasLink(M4DGBlock::kIndexData)) {
        error = TROVEX_WRITE_WRONG_GROUP;
        return nullptr;
    }
    std::unique_ptr<m4DZStreamEx> stream(new m4DZStreamEx());
    stream->file = file;
    stream->blockId = kIdDZ;
    stream->groupPosition = group.GetPosition();
    stream->channelGroupPosition = channelGroup.GetPosition();
    stream->recordId = channelGroup.cg_record_id;
    stream->countPosition = channelGroup.CycleCountPosition();
    if (!stream->Prepare(EffectiveBlockSize(blockSize), recordLength)) {
        error = TROVEX_WRITE_NO_MEMORY;
        return nullptr;
    }

    // Header list first (not yet linked to a list), then the first data list,
    // written empty, then the links to them: the file is valid at each step.
    auto headerList = std::make_unique<M4HLBlock>();
    const uint64_t h = headerList->Place(file, kPlaceReserveOnly);
    headerList->hl_flags = 0;
    headerList->hl_zip_type = stream->zipType;
    bool written = headerList->Write(true, true);
    auto dataList = std::make_unique<M4DLBlock>(std::max(maxBlocks, kMinBlocksPerList));
    const uint64_t d = written ? dataList->StartNext(file) : 0;
    if (d == 0) {
        error = TROVEX_WRITE_IO_FAILED;
        return nullptr;
    }
    headerList->SetLink(M4HLBlock::kIndexFirstDL, d);
    if (headerList->WriteFixed() == 0) {
        error = TROVEX_WRITE_IO_FAILED;
        return nullptr;
    }
    group.SetLink(M4DGBlock::kIndexData, h);
    if (!group.Write(true, true)) {
        group.SetLink(M4DGBlock::kIndexData, 0);
        error = TROVEX_WRITE_IO_FAILED;
        return nullptr;
    }
    stream->headerList = std::move(headerList);
    stream->dataList = std::move(dataList);
    stream->open = true;
    return stream;
}

}  // namespace trovex
