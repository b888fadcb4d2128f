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

#include <atomic>
#include <cstring>
#include <string>

#include "platform/file_watch.h"
#include "platform/runtime.h"

namespace trovex {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 paths pass to the W functions as they are");

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

// Whether the path names a device ("NUL", "COM1", "\\.\pipe\x"): the
// system resolves such names into its device namespace, \\.\.
bool NamesADevice(const wchar_t* path) {
    const DWORD needed = ::GetFullPathNameW(path, 0, nullptr, nullptr);
    if (needed == 0) return false;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path, needed, full.data(), nullptr);
    return length >= 4 && length < needed && full.compare(0, 4, L"\\\\.\\") == 0;
}

// The size of the open file as the system sees it now.
bool SizeOf(HANDLE file, uint64_t& size) {
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(file, &value)) return false;
    size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

}  // namespace

PlatformFile::~PlatformFile() {
    Close();
}

bool PlatformFile::CreateLocked(const char16_t* path) {
    Close();
    if (path == nullptr) return false;
    const auto* wide = reinterpret_cast<const wchar_t*>(path);
    // Only a regular file, or nothing yet, is ever opened: opening a device
    // can act on it, so a device name is refused before, a directory by its
    // attributes, and anything else by the type of what was opened. The
    // writer lets others read only: the open fails with a sharing violation
    // while another handle may write the file, so a second writer neither
    // gets the file nor empties it.
    if (NamesADevice(wide)) return false;
    const DWORD attributes = ::GetFileAttributesW(wide);
    HANDLE opened = INVALID_HANDLE_VALUE;
    bool created = false;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) return false;
        // A new file is made with CREATE_NEW, so the writer knows it made it.
        opened = ::CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        created = opened != INVALID_HANDLE_VALUE;
        if (!created && ::GetLastError() != ERROR_FILE_EXISTS) return false;
    } else if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    if (!created) {
        opened = ::CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened == INVALID_HANDLE_VALUE) return false;
    }
    handle = reinterpret_cast<intptr_t>(opened);
    uint64_t size = 0;
    // What was opened may not be what the attributes said; an existing file
    // is emptied only now that this handle holds it.
    if (::GetFileType(opened) != FILE_TYPE_DISK || !SizeOf(opened, size) || (size != 0 && !SetEnd(0))) {
        ::CloseHandle(opened);
        handle = kNoHandle;
        return false;
    }
    createdHere = created;
    NoteCreated();
    return true;
}

bool PlatformFile::CloseAndDiscard(const char16_t* path) {
    if (handle == kNoHandle) return true;
    const bool made = createdHere;
    const bool emptied = SetEnd(0);
    const bool closed = Close();
    if (!made) return emptied && closed;
    // While this writer held the file nobody could rename or delete it (it
    // shares reading only), so the path still names the file made here. A
    // writer that takes the path between the close and the delete holds it
    // without sharing deletion: the delete then fails and its file stays.
    return path != nullptr && closed && ::DeleteFileW(reinterpret_cast<const wchar_t*>(path)) != 0;
}

bool PlatformFile::Close() {
    createdHere = false;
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
    NoteWritten(at, count, from);
    return true;
}

bool PlatformFile::SetEnd(uint64_t size) {
    if (handle == kNoHandle || size > static_cast<uint64_t>(INT64_MAX)) return false;
    // Every transfer names its offset, so moving the file pointer here
    // disturbs nothing.
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFilePointerEx(AsHandle(handle), distance, nullptr, FILE_BEGIN) == 0 ||
        ::SetEndOfFile(AsHandle(handle)) == 0)
        return false;
    NoteEndSet(size);
    return true;
}

// FlushFileBuffers writes the file's data and its pending metadata (its
// size among them) from the system cache and has the device flush its own
// cache.
bool PlatformFile::Sync() {
    if (handle == kNoHandle) return false;
    return WatchedSync(false, [&] { return ::FlushFileBuffers(AsHandle(handle)) != 0; });
}

// Windows has no call that starts the write-back of a range without waiting
// for it: FlushFileBuffers at the sync does it all.
void PlatformFile::StartWriteback(uint64_t, uint64_t) {}

bool PlatformFile::Reserve(uint64_t from, uint64_t to) {
    if (handle == kNoHandle || from >= to || to > static_cast<uint64_t>(INT64_MAX)) return false;
    uint64_t size = 0;
    if (!SizeOf(AsHandle(handle), size)) return false;
    // The file is grown by a write of its last byte, a zero where nothing was
    // written: a write never cuts what another thread wrote behind it
    // meanwhile, as setting the end (or a mapping that grows the file) can.
    // The system zero-fills the room in front and allocates its clusters
    // (the file is not sparse): a full disk fails the write.
    static const uint8_t kZero = 0;
    if (size < to && !WriteAt(to - 1, 1, &kZero)) return false;
    NoteReserved(from, to);
    return true;
}

bool PlatformView::Map(PlatformFile& file, uint64_t at, uint64_t count) {
    Unmap();
    if (file.handle == PlatformFile::kNoHandle || count == 0 || at > static_cast<uint64_t>(INT64_MAX) - count)
        return false;
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    // A view starts at a multiple of the allocation granularity (64 KiB).
    const uint64_t granularity = system.dwAllocationGranularity;
    const uint64_t aligned = at - at % granularity;
    const uint64_t bytes = count + (at - aligned);
    if (bytes > SIZE_MAX) return false;
    const uint64_t end = at + count;
    HANDLE mapping = ::CreateFileMappingW(AsHandle(file.handle), nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(end >> 32), static_cast<DWORD>(end & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) return false;
    void* mapped = ::MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(aligned >> 32),
                                   static_cast<DWORD>(aligned & 0xFFFFFFFFu), static_cast<SIZE_T>(bytes));
    // The view keeps the mapping object alive.
    ::CloseHandle(mapping);
    if (mapped == nullptr) return false;
    Adopt(mapped, static_cast<size_t>(bytes), at, count);
    return true;
}

void PlatformView::Unmap() {
    if (base != nullptr) ::UnmapViewOfFile(base);
    Forget();
}

// FlushFileBuffers alone leaves pages stored through a view where they are:
// FlushViewOfFile writes them first.
bool PlatformView::Flush() {
    return base == nullptr || ::FlushViewOfFile(base, mappedBytes) != 0;
}

// Nothing to do on Windows: the entry of a new file in its folder is part of
// the metadata FlushFileBuffers on the file commits with its data (NTFS and
// ReFS keep it in their journal; on FAT it is the file's directory entry
// itself), so the file's own Sync makes its name durable too.
bool SyncDirectoryOf(const char16_t* path) {
    return WatchedSync(true, [&] { return path != nullptr; });
}

}  // namespace trovex
