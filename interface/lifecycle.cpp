// CreateMDF4, SaveMDF4 and CloseMDF4: start and end of a measurement file.
#include <ctime>

#include "interface/header_links.h"
#include "interface/writer_state.h"
#include "platform/platform_file.h"
#include "platform/runtime.h"
#include "trovex.h"

namespace trovex {
namespace {

// The format versions of MDF 4, times 100: the blocks written are MDF 4
// blocks, which no reader takes for those of MDF 3 or of a later version.
constexpr int32_t kFirstVersion = 400;
constexpr int32_t kLastVersion = 499;

// True when every write of the close went through. When one did not, the
// records are in the file all the same, listed and counted where they rested.
bool CloseRecordStream(WriterState& state) {
    if (!state.recordStream) return true;
    const bool closed = state.recordStream->Close() == StreamResult::kOk;
    state.recordStream.reset();
    return closed;
}

void StartFromScratch(WriterState& state) {
    CloseRecordStream(state);
    state.currentCC.reset();
    state.currentFH = nullptr;
    state.currentDG = nullptr;
    state.currentCG = nullptr;
    state.currentCN = nullptr;
    state.currentFile.reset();  // closes a file still open, without rewriting its header
    state.currentFile = std::make_unique<MDF4File>();
    state.creatorProcess = CallingProcess();
}

// MDF 4 time flags: bit 0 says the time is local, bit 1 that it is UTC with
// the offsets of the local time beside it.
constexpr uint8_t kTimeIsUtcWithOffsets = 2;

// The clock is UTC, so the record says so, with the local time's offsets at
// that moment: a reader shows the local time by adding them.
void CaptureStartTime(WriterState& state) {
    state.startTime = m4TimeRecord{};
    const auto seconds = static_cast<int64_t>(std::time(nullptr));
    const UtcOffsets offsets = LocalUtcOffsets(seconds);
    state.startTime.time_ns = static_cast<uint64_t>(seconds) * 1000000000ull;
    state.startTime.tz_offset_min = offsets.zoneMinutes;
    state.startTime.dst_offset_min = offsets.daylightMinutes;
    state.startTime.time_flags = kTimeIsUtcWithOffsets;
}

std::string CreateFailure(const char16_t* path) {
    const int error = LastSystemError();
    return "cannot create \"" + Utf16ToUtf8(path) + "\": " + CreateFailureText(path, error);
}

// Under every policy but off the name of a new file is made durable at once,
// so that a file made durable is found after a power cut.
// Under call and <ms> the file's first blocks are durable before its name
// is: a file found after a power cut always opens.
bool SyncNewEntry(WriterState& state, const char16_t* path) {
    if (state.sync.policy == SyncPolicy::kOff) return true;
    if (state.currentFile->WritesOrdered() && !state.currentFile->Sync()) return false;
    return SyncDirectoryOf(path);
}

// Makes the file durable where the policy asks for it at SaveMDF4 and
// CloseMDF4; false when a sync of the file failed, now or before.
bool SyncAtSaveOrClose(WriterState& state) {
    return state.sync.policy == SyncPolicy::kOff || state.currentFile->Sync();
}

const char* const kNotDurable = "the file could not be made durable (a sync of it failed, now or before)";

// What did not reach the file before the close, as the start of its reason.
std::string CloseFailure(bool streamClosed, bool linksStored, bool synced) {
    std::string unfinished;
    if (!streamClosed) unfinished += WithSystemError("the last blocks or the cycle counts could not be written") + "; ";
    if (!linksStored) unfinished += WithSystemError("the header block's links could not be written") + "; ";
    if (!synced) unfinished += WithSystemError(kNotDurable) + "; ";
    return unfinished;
}

}  // namespace
}  // namespace trovex

using namespace trovex;

// The locale is not read: UTF-16 converts to UTF-8 the same in every locale,
// and the process locale is the host's to set.
extern "C" TROVEX_API uint8_t CreateMDF4(const char16_t* path, const char16_t* program,
                                         int32_t version, const char16_t* /*locale*/) {
    return Guarded<uint8_t>(0, [&]() -> uint8_t {
        WriterState& state = Writer();
        StartFromScratch(state);
        CaptureStartTime(state);
        if (path == nullptr) return Fail<uint8_t>(0, "no path given (NULL)");
        if (version < kFirstVersion || version > kLastVersion)
            return Fail<uint8_t>(0, "version " + std::to_string(version) + " is no MDF 4 version (400 to 499)");
        const std::string identifier = program != nullptr ? ToUtf8(program) : std::string();
        state.sync = SyncSettingForNewFile();
        if (state.currentFile->Create(path, program != nullptr ? identifier.c_str() : nullptr, version) == 0)
            return Fail<uint8_t>(0, CreateFailure(path));
        // Under call and <ms> no write reaches the disk before what it names.
        state.currentFile->OrderWrites(state.sync.policy == SyncPolicy::kCall ||
                                       state.sync.policy == SyncPolicy::kInterval);
        state.currentFile->SyncWhenClosed(state.sync.policy != SyncPolicy::kOff);
        if (SyncNewEntry(state, path)) return 1;
        const std::string reason = WithSystemError("cannot make the entry of \"" + Utf16ToUtf8(path) +
                                                   "\" durable (a sync of it or its folder failed)");
        state.currentFile->CloseAndDiscard(path);
        return Fail<uint8_t>(0, reason + "; the file is removed again (TROVEX_SYNC=off writes without syncing)");
    });
}

extern "C" TROVEX_API uint8_t SaveMDF4(void) {
    return Guarded<uint8_t>(0, []() -> uint8_t {
        MDF4File* file = Writer().OpenFile();
        if (file == nullptr) return Fail<uint8_t>(0, NoOpenFile(Writer().currentFile != nullptr));
        // Under <ms> the records written so far are committed first.
        WriterState& state = Writer();
        if (state.recordStream && !state.recordStream->Commit())
            return Fail<uint8_t>(0, WithSystemError("cannot list the records written so far"));
        if (!file->Header().Write()) return Fail<uint8_t>(0, WithSystemError("cannot write the header block"));
        if (SyncAtSaveOrClose(Writer())) return 1;
        return Fail<uint8_t>(0, WithSystemError(kNotDurable));
    });
}

extern "C" TROVEX_API int32_t CloseMDF4(void) {
    return Guarded<int32_t>(0, []() -> int32_t {
        WriterState& state = Writer();
        if (state.OpenFile() == nullptr) return Fail(-1, NoOpenFile(state.currentFile != nullptr));
        const bool streamClosed = CloseRecordStream(state);
        const bool linksStored = StoreChangedHeaderLinks(*state.currentFile);
        const bool synced = SyncAtSaveOrClose(state);
        const std::string unfinished = CloseFailure(streamClosed, linksStored, synced);
        if (!state.currentFile->Close()) return Fail(0, WithSystemError(unfinished + "the system refused to close the file"));
        return unfinished.empty() ? 1 : Fail(0, unfinished + "the file is closed");
    });
}
