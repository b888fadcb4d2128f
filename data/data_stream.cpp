/*
 * Gathers record bytes in a data block in memory and, when that is full, moves it to new room at
 * the end of the file and adds this room to the list. A flush writes the list, the cycle counters
 * and the block in turn; when one fails the others are still tried, and the result reports the
 * failure. Closing flushes only while open is set, then frees list and block.
 */
#include "data/data_stream.h"

#include "file/mdf4_file.h"
#include "trovex.h"

namespace trovex {

m4DataStream::~m4DataStream() {
    CloseBase();
}

// Plain data blocks: fill the block, and when it is full move it to the end
// of the file and list it.
bool m4DataStream::Append(uint32_t count, const void* bytes) {
    if (!dataBlock) return false;
    const auto* from = static_cast<const uint8_t*>(bytes);
    while (count != 0) {
        const uint32_t take = dataBlock->GetFree() < count ? dataBlock->GetFree() : count;
        if (take != 0) {
            dataBlock->Append(take, from);
            from += take;
            count -= take;
            continue;
        }
        if (!dataList) return false;
        if (dataList->IsFull() && dataList->StartNext(nullptr) == 0) return false;
        // Read before MoveToEnd, which sets the block's fill back to 0.
        const uint64_t filled = dataBlock->GetFilled();
        const uint64_t at = dataBlock->MoveToEnd(file);
        dataList->AddBlock(at, dataOffset);
        dataOffset += filled;
    }
    return true;
}

int32_t m4DataStream::Flush(bool) {
    return FlushBase();
}

int32_t m4DataStream::FlushBase() {
    bool written = true;
    if (dataList) written = dataList->WriteList();
    if (file != nullptr) written = file->WriteCycleCounters() && written;
    if (dataBlock) written = dataBlock->Write(true, true) && written;
    return written ? TROVEX_WRITE_OK : TROVEX_WRITE_IO_FAILED;
}

void m4DataStream::Close() {
    CloseBase();
}

void m4DataStream::CloseBase() {
    if (open) FlushBase();
    dataList.reset();
    dataBlock.reset();
}

}  // namespace trovex
