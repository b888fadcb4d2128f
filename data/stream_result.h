// What the record stream reports: the data layer's own results, which the
// interface turns into the results of WriteData.
#pragma once

#include <cstdint>

namespace trovex {

enum class StreamResult : uint8_t {
    kOk,
    kNoFile,          // no open file, or no stream to take the bytes
    kWrongGroup,      // the data group holds data already
    kCompressFailed,  // deflate refused a block
    kIoFailed,        // a write to the file failed
    kNoMemory,
};

}  // namespace trovex
