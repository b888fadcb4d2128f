#include "interface/writer_state.h"

#include "platform/runtime.h"

namespace trovex {

namespace {

// The state lasts as long as the library. When Windows ends a process it
// stops every other thread before it destroys the DLL's static objects: the
// workers of a stream are gone with their jobs and any lock they held, and
// closing the stream would wait for them forever. Then the file is left as
// it stands, as after a kill, where every record WriteData acknowledged is
// listed and counted.
struct LastingWriterState {
    WriterState state;

    ~LastingWriterState() {
        if (!ProcessIsEnding() || !state.recordStream || state.recordStream->Workers() == 0) return;
        static_cast<void>(state.recordStream.release());
        static_cast<void>(state.currentFile.release());
    }
};

}  // namespace

WriterState& Writer() {
    static LastingWriterState lasting;
    return lasting.state;
}

std::string ToUtf8(const char16_t* text, size_t maxUnits) {
    WriterState& state = Writer();
    if (!state.localeSet) {
        SetProcessLocale(state.hasLocale ? state.localeName.c_str() : nullptr);
        state.localeSet = true;
    }
    return Utf16ToUtf8(text, maxUnits);
}

}  // namespace trovex
