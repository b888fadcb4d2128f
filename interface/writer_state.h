// The process-wide writer state shared by the exported functions: the open
// file and the blocks later calls attach to.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "blocks/group_blocks.h"
#include "blocks/records.h"
#include "data/dz_stream.h"
#include "file/mdf4_file.h"
#include "interface/failure_report.h"
#include "interface/sync_policy.h"
#include "platform/runtime.h"

namespace trovex {

struct WriterState {
    std::unique_ptr<MDF4File> currentFile;
    M4FHBlock* currentFH = nullptr;  // the header block's lastFH
    M4DGBlock* currentDG = nullptr;  // the header block's lastDG
    M4CGBlock* currentCG = nullptr;  // currentDG's lastCG
    M4CNBlock* currentCN = nullptr;  // currentCG's lastCN
    std::unique_ptr<M4CCBlock> currentCC;
    std::unique_ptr<m4DZStream> recordStream;
    m4TimeRecord startTime{};
    SyncSetting sync;  // of currentFile, from its CreateMDF4
    // The process that made currentFile (CurrentProcessId), 0 before any:
    // a forked child inherits the state but the file stays its parent's.
    uint64_t creatorProcess = 0;

    // The file, when one is open.
    MDF4File* OpenFile() const {
        return currentFile && currentFile->IsOpen() ? currentFile.get() : nullptr;
    }
};

WriterState& Writer();

// While the lock it returns lives, the record stream's thread does not
// commit (TROVEX_SYNC=<ms>), and the group objects in memory follow where
// the file shows the stream's channel group and its count: what the caller
// writes links to what the file shows. An empty lock without a stream.
std::unique_lock<std::mutex> HoldRecordStream(WriterState& state);

// Block size a stream uses for the block size a host asks for.
uint32_t EffectiveBlockSize(uint32_t requested);
// The TROVEX_WRITE_* value of a result of the record stream.
int32_t ToWriteResult(StreamResult result);

// UTF-16 to UTF-8. The conversion depends on no locale: the process locale
// is the host's, never set or read here.
inline std::string ToUtf8(const char16_t* text, size_t maxUnits = static_cast<size_t>(-1)) {
    return Utf16ToUtf8(text, maxUnits);
}

// One exported call, from start to end: it holds the library's lock, so
// that calls from several threads of the host follow one another whole, and
// in a process that did not create the open file (a child the host forked)
// the call starts from a state that has let go of that file, so that it
// acts as with no file open. Its failure reports name it (`caller` is the
// exported function, as the compiler names the function that calls Guarded:
// every compiler the library is built with, clang 14 among them, has
// __builtin_FUNCTION, not all have std::source_location).
class ExportedCall {
public:
    explicit ExportedCall(const char* caller);
    ~ExportedCall();
    ExportedCall(const ExportedCall&) = delete;
    ExportedCall& operator=(const ExportedCall&) = delete;
};

// The process the calls run in, as the last fork left it: what a new file
// records as its creatorProcess.
uint64_t CallingProcess();

// Runs `body` as one exported call and turns any exception (std::bad_alloc above all) into
// `onFailure`, with its reason told: nothing is thrown across the exported interface.
template <typename Result, typename Body>
Result Guarded(Result onFailure, Body&& body,
               const char* caller = __builtin_FUNCTION()) noexcept {
    try {
        const ExportedCall call(caller);
        return body();
    } catch (...) {
        ReportException();
        return onFailure;
    }
}

template <typename Body>
void GuardedVoid(Body&& body, const char* caller = __builtin_FUNCTION()) noexcept {
    try {
        const ExportedCall call(caller);
        body();
    } catch (...) {
        ReportException();
    }
}

}  // namespace trovex
