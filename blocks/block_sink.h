// What a block needs of the file it lives in: positioned reads and writes,
// and room at the end. The file container implements it; blocks see nothing
// else of the file.
#pragma once

#include <cstdint>

namespace trovex {

class m4BlockSink {
public:
    virtual ~m4BlockSink() = default;

    // 1 when exactly `count` bytes were transferred at `at`, else 0.
    virtual int Read(uint64_t at, uint32_t count, void* into) = 0;
    virtual int Write(uint64_t at, uint32_t count, const void* from) = 0;
    // Room of `size` bytes at the end of the file, 8-aligned; 0 when the
    // file hands out none (it is closed). The file grows when the room is
    // written.
    virtual uint64_t Allocate(uint64_t size) = 0;

protected:
    m4BlockSink() = default;
    m4BlockSink(const m4BlockSink&) = default;
    m4BlockSink& operator=(const m4BlockSink&) = default;
};

}  // namespace trovex
