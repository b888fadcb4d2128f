// WriteData: hands the host's record bytes to the record stream of the
// current data group, which stores them whole or not at all: every byte is in
// the file on return, every record they complete listed and counted.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "interface/header_links.h"
#include "interface/writer_state.h"
#include "platform/runtime.h"
#include "trovex.h"

namespace trovex {

uint32_t EffectiveBlockSize(uint32_t requested) {
    if (requested == 0) return TROVEX_DEFAULT_BLOCK_SIZE;
    return std::min(requested, TROVEX_MAX_BLOCK_SIZE);
}

int32_t ToWriteResult(StreamResult result) {
    switch (result) {
        case StreamResult::kOk: return TROVEX_WRITE_OK;
        case StreamResult::kNoFile: return TROVEX_WRITE_NO_FILE;
        case StreamResult::kWrongGroup: return TROVEX_WRITE_WRONG_GROUP;
        case StreamResult::kCompressFailed: return TROVEX_WRITE_COMPRESS_FAILED;
        case StreamResult::kIoFailed: return TROVEX_WRITE_IO_FAILED;
        case StreamResult::kNoMemory: return TROVEX_WRITE_NO_MEMORY;
    }
    return TROVEX_WRITE_IO_FAILED;
}

namespace {

constexpr unsigned kMostThreads = 64;

// Digits only: "-1" or " 2" are no count, rather than a huge one.
bool ParseCount(const char* text, unsigned long& count) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    count = std::strtoul(text, &end, 10);
    if (errno == ERANGE) count = ULONG_MAX;
    return *end == '\0';
}

// Workers that compress the blocks: TROVEX_THREADS, else the default, which
// leaves one of the process's processors to the host. Neither is more than
// the processors the process may run on, nor than 64: more workers than
// processors only take turns.
unsigned WorkerThreads() {
    const unsigned usable = UsableProcessors();
    const unsigned fallback = std::min(TROVEX_DEFAULT_THREADS, usable - 1);
    const char* setting = std::getenv("TROVEX_THREADS");
    if (setting == nullptr || *setting == '\0') return fallback;
    unsigned long asked = 0;
    if (!ParseCount(setting, asked)) {
        ReportFailure(std::string("TROVEX_THREADS=") + setting + " is no number of threads; " +
                      std::to_string(fallback) + " (the default) are used");
        return fallback;
    }
    return static_cast<unsigned>(std::min<unsigned long>(asked, std::min(usable, kMostThreads)));
}

// As many blocks as a list shares a page with the channel group's copy.
constexpr uint32_t kMaxBlocksPerList = m4ListChain::kBlocksPerPage;

uint32_t RecordLength(const M4DGBlock& group, const M4CGBlock& channelGroup) {
    uint32_t length = group.dg_rec_id_size + channelGroup.cg_data_bytes;
    if ((channelGroup.cg_flags & 1) == 0) length += channelGroup.cg_inval_bytes;
    return length;
}

// Under TROVEX_SYNC=<ms> the stream commits at that interval (13).
uint32_t CommitInterval(const SyncSetting& sync) {
    return sync.policy == SyncPolicy::kInterval ? sync.intervalMs : 0;
}

// The stream follows the current data group: records written after CreateDG
// and CreateCG land in the group that describes them.
int32_t StreamForCurrentGroup(WriterState& state, uint32_t blockSize) {
    M4DGBlock& group = *state.currentDG;
    M4CGBlock& channelGroup = *state.currentCG;
    if (state.recordStream) {
        if (state.recordStream->GroupPosition() == group.GetPosition()) {
            // With record-id size 0 a data group holds one channel group's records.
            return state.recordStream->ChannelGroupOrigin() == channelGroup.Origin()
                       ? TROVEX_WRITE_OK
                       : TROVEX_WRITE_WRONG_GROUP;
        }
        // The file goes on: the close does not wait for room to rest.
        state.recordStream->Close(false);
        state.recordStream.reset();
    }
    // The first records of a data group are stored only once the header
    // block's links lead to it, so that readers find them without SaveMDF4.
    if (!StoreChangedHeaderLinks(*state.currentFile)) return TROVEX_WRITE_IO_FAILED;
    StreamResult error = StreamResult::kOk;
    const unsigned threads = WorkerThreads();
    // The workers and the committing thread run the library's code: it must
    // not be unloaded under them.
    if (threads != 0 || CommitInterval(state.sync) != 0) KeepLibraryLoaded();
    state.recordStream = m4DZStream::Attach(*state.currentFile, group, channelGroup, EffectiveBlockSize(blockSize),
                                            RecordLength(group, channelGroup), kMaxBlocksPerList, error, threads,
                                            state.sync.graceMs, SteadyMilliseconds, CommitInterval(state.sync));
    return state.recordStream ? TROVEX_WRITE_OK : ToWriteResult(error);
}

// The records of a call are in the file, listed and counted, but a sync of
// it failed (TROVEX_SYNC=call): reported as TROVEX_WRITE_IO_FAILED.
constexpr int32_t kWrittenNotDurable = INT32_MIN;

int32_t Write(WriterState& state, const void* data, uint32_t length, uint32_t blockSize) {
    if (state.OpenFile() == nullptr) return TROVEX_WRITE_NO_FILE;
    if (state.currentDG == nullptr || state.currentCG == nullptr) return TROVEX_WRITE_NO_GROUP;
    if (data == nullptr && length != 0) return TROVEX_WRITE_BAD_ARGUMENT;
    // Records of no bytes hold none of them: no reader could find them again.
    if (length != 0 && RecordLength(*state.currentDG, *state.currentCG) == 0) return TROVEX_WRITE_BAD_ARGUMENT;
    // Without record ids the records of a data group are its one channel
    // group's: one of several groups has none, whichever came first.
    if (state.currentCG->Referrer() != state.currentDG->LinkPosition(M4DGBlock::kIndexFirstCG))
        return TROVEX_WRITE_WRONG_GROUP;
    const int32_t attached = StreamForCurrentGroup(state, blockSize);
    if (attached != TROVEX_WRITE_OK) return attached;
    HoldRecordStream(state);
    const StreamResult written = state.recordStream->Write(length, data);
    // The group object's position and count follow the file's, so that its
    // later rewrites carry them.
    HoldRecordStream(state);
    if (written != StreamResult::kOk) return ToWriteResult(written);
    // Under TROVEX_SYNC=call a call returns once it is durable.
    if (state.sync.policy == SyncPolicy::kCall && !state.currentFile->Barrier()) return kWrittenNotDurable;
    return TROVEX_WRITE_OK;
}

// The reason of every result but TROVEX_WRITE_OK.
std::string WriteFailure(int32_t result, const void* data, uint32_t length) {
    switch (result) {
        case TROVEX_WRITE_NO_FILE: return NoOpenFile(Writer().currentFile != nullptr);
        case TROVEX_WRITE_NO_GROUP: return NoChannelGroup(Writer().currentDG != nullptr);
        case TROVEX_WRITE_WRONG_GROUP:
            return "the data group holds another channel group, whose records it holds or may hold; give each "
                   "channel group with records a data group of its own (CreateDG before CreateCG)";
        case TROVEX_WRITE_COMPRESS_FAILED: return "a block could not be compressed";
        case TROVEX_WRITE_IO_FAILED: return WithSystemError("a write to the file failed");
        case kWrittenNotDurable:
            return WithSystemError(
                "the records are in the file, listed and counted, but could not be made durable (a sync of the "
                "file failed, now or before)");
        case TROVEX_WRITE_NO_MEMORY: return "out of memory";
        case TROVEX_WRITE_BAD_ARGUMENT:
            if (data != nullptr)
                return "the channel group's records have no bytes, so they cannot hold the " + std::to_string(length) +
                       " bytes given";
            return "data is NULL while length is " + std::to_string(length);
    }
    return "result " + std::to_string(result);
}

int32_t Reported(int32_t result, const void* data, uint32_t length) {
    if (result == TROVEX_WRITE_OK) return result;
    const std::string reason = WriteFailure(result, data, length);
    return Fail(result == kWrittenNotDurable ? TROVEX_WRITE_IO_FAILED : result, reason);
}

}  // namespace
}  // namespace trovex

using namespace trovex;

extern "C" TROVEX_API int32_t WriteData(const void* data, uint32_t length, uint32_t blockSize) {
    return Guarded<int32_t>(TROVEX_WRITE_NO_MEMORY,
                            [&] { return Reported(Write(Writer(), data, length, blockSize), data, length); });
}
