#include "interface/writer_state.h"

#include <mutex>
#include <vector>

#include "platform/runtime.h"

namespace trovex {

namespace {

// Every exported call holds it from start to end (ExportedCall).
std::mutex callLock;
// The id of this process, taken when the state is made and again in a
// forked child: comparing it costs less than asking the system on every
// call. Read under callLock.
uint64_t thisProcess = 0;

// A fork never copies the state in the middle of a call: the child starts
// from a state between calls, holding the lock as its parent did before the
// fork, and lets it go.
void BeforeFork() { callLock.lock(); }
void AfterForkInParent() { callLock.unlock(); }
void AfterForkInChild() {
    thisProcess = CurrentProcessId();
    callLock.unlock();
}

// Streams let go of unclosed (LetGoOfInheritedFile), kept where leak
// checkers find them: what is never released on purpose is not counted as lost.
void KeepUnclosed(m4DZStream* stream) noexcept {
    static auto* const kept = new (std::nothrow) std::vector<m4DZStream*>();
    try {
        if (kept != nullptr) kept->push_back(stream);
    } catch (...) {
    }
}

// A forked child has its parent's state but not its threads: the record
// stream's compression workers, and any lock one of them held at the fork,
// exist only in the parent. Closing the stream would write the child's stale
// lists and counts into the parent's measurement and wait for workers that
// are not there, so the stream is let go without its destructor: a deliberate
// leak, once per inherited file, in a child that mostly ends soon or runs
// another program. The file object only frees memory and closes the child's
// copy of the descriptor, which leaves the file and its lock (the parent's
// copy holds it) as they are. The state is then that of a loaded library:
// no file open.
void LetGoOfInheritedFile(WriterState& state) noexcept {
    KeepUnclosed(state.recordStream.release());
    state.currentCC.reset();
    state.currentFH = nullptr;
    state.currentDG = nullptr;
    state.currentCG = nullptr;
    state.currentCN = nullptr;
    state.currentFile.reset();
    state.creatorProcess = 0;
}

bool IsInherited(const WriterState& state) {
    return state.creatorProcess != 0 && state.creatorProcess != thisProcess;
}

// The state lasts as long as the library. When Windows ends a process it
// stops every other thread before it destroys the DLL's static objects: the
// workers of a stream are gone with their jobs and any lock they held, and
// closing the stream would wait for them forever; a host thread stopped in
// the middle of a call holds the call lock and may have left the state half
// changed. Then the file is left as it stands, as after a kill, where every
// record WriteData acknowledged is listed and counted. A forked child lets
// go of its parent's file. Otherwise the stream is closed under the lock,
// after any call another thread still makes.
struct LastingWriterState {
    WriterState state;

    LastingWriterState() {
        thisProcess = CurrentProcessId();
        RunAroundForks(BeforeFork, AfterForkInParent, AfterForkInChild);
    }

    ~LastingWriterState() {
        if (ProcessIsEnding()) {
            const bool between = callLock.try_lock();
            if (!between || (state.recordStream && state.recordStream->HasThreads())) {
                static_cast<void>(state.recordStream.release());
                static_cast<void>(state.currentFile.release());
            }
            if (between) callLock.unlock();
            return;
        }
        const std::lock_guard<std::mutex> one(callLock);
        if (IsInherited(state)) LetGoOfInheritedFile(state);
        state.recordStream.reset();  // before the file it writes to
    }
};

}  // namespace

std::unique_lock<std::mutex> HoldRecordStream(WriterState& state) {
    if (!state.recordStream) return {};
    const m4DZStream& stream = *state.recordStream;
    std::unique_lock<std::mutex> held = stream.HoldCommits();
    // Once the stream's lists show the channel group from a copy in their
    // page, the group object follows, and so does dg_cg_first of its data
    // group: a later rewrite of either (CreateCN, CreateDG) must go where the
    // file shows the group, with the count the file shows.
    M4CGBlock* group = state.currentCG;
    if (group == nullptr || stream.ChannelGroupOrigin() != group->Origin()) return held;
    const uint64_t before = group->GetPosition();
    const uint64_t shown = stream.ChannelGroupPosition();
    if (before != shown) {
        group->Relocate(shown);
        if (state.currentDG->GetLink(M4DGBlock::kIndexFirstCG) == before)
            state.currentDG->SetLink(M4DGBlock::kIndexFirstCG, shown);
    }
    if (stream.StoredRecords() != 0) group->cg_cycle_count = stream.StoredRecords();
    return held;
}

WriterState& Writer() {
    static LastingWriterState lasting;
    return lasting.state;
}

uint64_t CallingProcess() {
    return thisProcess;
}

ExportedCall::ExportedCall(const char* caller) {
    // The first call registers the hooks around fork() before the lock is
    // ever taken: no fork can copy the lock taken without them.
    WriterState& state = Writer();
    callLock.lock();
    StartReports(caller);
    if (!IsInherited(state)) return;
    LetGoOfInheritedFile(state);
    ReportFailure("the open file belongs to the process that created it; this forked child has let go of it");
}

ExportedCall::~ExportedCall() {
    callLock.unlock();
}

}  // namespace trovex
