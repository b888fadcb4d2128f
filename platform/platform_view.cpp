// What a view does the same on every system: the system calls that map and
// unmap it are in posix_file.cpp and windows_file.cpp.
#include <cstring>

#include "platform/file_watch.h"
#include "platform/platform_file.h"
#include "platform/runtime.h"

namespace trovex {

void PlatformView::Store(uint64_t at, uint32_t count, const void* bytes) {
    std::memcpy(At(at), bytes, count);
    // Whoever sees a later write of this thread sees the stored bytes too.
    ReleaseFence();
    NoteWritten(at, count, bytes);
}

void PlatformView::Adopt(void* mapped, size_t bytes, uint64_t at, uint64_t count) {
    base = mapped;
    mappedBytes = bytes;
    // The system maps from an aligned position in front of `at`.
    start = static_cast<uint8_t*>(mapped) + (bytes - count);
    from = at;
    length = count;
}

void PlatformView::Forget() {
    base = nullptr;
    mappedBytes = 0;
    start = nullptr;
    from = length = 0;
}

}  // namespace trovex
