// A file opened for reading only, as a viewer opens a live measurement: no
// lock, every other opener let in, the writer included. It is a block sink
// that only reads: writes and room fail.
#pragma once

#include <cstdint>
#include <string>

#include "blocks/block_sink.h"

namespace trovex {

class ReadOnlyFile : public m4BlockSink {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile() override { Close(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens an existing file (UTF-8 path); a file open before is closed first.
    bool Open(const std::string& utf8Path);
    bool Close();
    bool IsOpen() const { return handle != kNoHandle; }

    // 1 when exactly `count` bytes were read at `at`; a read that reaches
    // past the end of the file is 0.
    int Read(uint64_t at, uint32_t count, void* into) override;
    int Write(uint64_t, uint32_t, const void*) override { return 0; }
    uint64_t Allocate(uint64_t) override { return 0; }
    // The size of the file now; 0 when none is open.
    uint64_t GetSize() const;

private:
    // A POSIX descriptor or a Windows handle; -1 is "none" on both.
    static constexpr intptr_t kNoHandle = -1;
    intptr_t handle = kNoHandle;
};

}  // namespace trovex
