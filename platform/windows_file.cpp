// PlatformFile on Windows: a handle from CreateFileW on the UTF-16 path,
// ReadFile/WriteFile at the 64-bit offset of an OVERLAPPED on a synchronous
// handle, SetEndOfFile, GetFileSizeEx and DeleteFileW. The writer's lock is
// the share mode: the writer lets others read only, so that a reader can
// open a live measurement while a second writer (in this process or
// another) is refused by the system.
#include "platform/platform_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>

#include "platform/runtime.h"

namespace trovex {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 paths pass to the W functions as they are");

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool FitsOffsets(uint64_t at, uint32_t count) {
    return at <= static_cast<uint64_t>(INT64_MAX) - count;
}

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

// Converts UTF-8 to UTF-16 for the W functions; empty on ill-formed input.
std::wstring Widen(const std::string& utf8) {
    if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return {};
    const int length = static_cast<int>(utf8.size());
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), units);
    return wide;
}

}  // namespace

PlatformFile::~PlatformFile() {
    Close();
}

bool PlatformFile::CreateLocked(const char16_t* path) {
    Close();
    if (path == nullptr) return false;
    // CREATE_ALWAYS empties an existing file only when the open succeeds, and
    // the open fails with a sharing violation while another handle may write
    // the file: a second writer never destroys a file that is in use.
    const HANDLE opened = ::CreateFileW(reinterpret_cast<const wchar_t*>(path), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    handle = reinterpret_cast<intptr_t>(opened);
    return true;
}

bool PlatformFile::OpenForReading(const std::string& utf8Path) {
    Close();
    const std::wstring path = Widen(utf8Path);
    if (path.empty()) return false;
    // A reader lets every other opener in, the writer of a live file included.
    const HANDLE opened =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    handle = reinterpret_cast<intptr_t>(opened);
    return true;
}

bool PlatformFile::Close() {
    if (handle == kNoHandle) return true;
    const bool closed = ::CloseHandle(AsHandle(handle)) != 0;
    handle = kNoHandle;
    return closed;
}

bool PlatformFile::ReadAt(uint64_t at, uint32_t count, void* into) {
    if (handle == kNoHandle || !FitsOffsets(at, count)) return false;
    auto* bytes = static_cast<uint8_t*>(into);
    uint32_t done = 0;
    while (done < count) {
        OVERLAPPED where = At(at + done);
        DWORD moved = 0;
        // At the end of the file ReadFile succeeds with 0 bytes (or reports
        // ERROR_HANDLE_EOF): either way the read is short.
        if (!::ReadFile(AsHandle(handle), bytes + done, count - done, &moved, &where) || moved == 0) return false;
        done += moved;
    }
    return true;
}

bool PlatformFile::WriteAt(uint64_t at, uint32_t count, const void* from) {
    if (handle == kNoHandle || !FitsOffsets(at, count)) return false;
    const auto* bytes = static_cast<const uint8_t*>(from);
    uint32_t done = 0;
    while (done < count) {
        OVERLAPPED where = At(at + done);
        DWORD moved = 0;
        if (!::WriteFile(AsHandle(handle), bytes + done, count - done, &moved, &where) || moved == 0) return false;
        done += moved;
    }
    return true;
}

bool PlatformFile::SetEnd(uint64_t size) {
    if (handle == kNoHandle || size > static_cast<uint64_t>(INT64_MAX)) return false;
    // Every transfer names its offset, so moving the file pointer here
    // disturbs nothing.
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFilePointerEx(AsHandle(handle), distance, nullptr, FILE_BEGIN) != 0 &&
           ::SetEndOfFile(AsHandle(handle)) != 0;
}

bool PlatformFile::GetSize(uint64_t& size) const {
    LARGE_INTEGER value{};
    if (handle == kNoHandle || !::GetFileSizeEx(AsHandle(handle), &value)) return false;
    size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool PlatformFile::Delete(const char16_t* path) {
    if (path == nullptr) return false;
    return ::DeleteFileW(reinterpret_cast<const wchar_t*>(path)) != 0;
}

}  // namespace trovex
