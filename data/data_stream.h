// The record stream contract: bytes of records go in, in pieces of any size
// (Append); Flush makes the file complete up to the last byte appended and
// writes back the cycle counters; Close flushes and releases the lists.
#pragma once

#include <cstdint>
#include <memory>

#include "data/data_blocks.h"
#include "data/data_lists.h"

namespace trovex {

class MDF4File;

class m4DataStream {
public:
    m4DataStream() = default;
    virtual ~m4DataStream();
    m4DataStream(const m4DataStream&) = delete;
    m4DataStream& operator=(const m4DataStream&) = delete;

    // False when not all of the bytes were taken; LastError says why.
    virtual bool Append(uint32_t count, const void* bytes);
    // 0 when everything appended is in the file, else a negative
    // TROVEX_WRITE_* result.
    virtual int32_t Flush(bool final);
    virtual void Close();

    int32_t LastError() const { return lastError; }

protected:
    // The base flush and close, also run by the destructor once the derived
    // part is gone.
    int32_t FlushBase();
    void CloseBase();

    MDF4File* file = nullptr;
    std::unique_ptr<M4HLBlock> headerList;
    bool open = false;
    std::unique_ptr<M4DataBlock> dataBlock;  // plain data blocks: no stream of the writer uses them
    std::unique_ptr<M4DLBlock> dataList;
    uint16_t blockId = 0;
    int32_t level = -1;
    uint64_t dataOffset = 0;  // bytes of record data in the file so far
    int32_t lastError = 0;
};

}  // namespace trovex
