#include "interface/writer_state.h"

#include "platform/runtime.h"

namespace trovex {

WriterState& Writer() {
    static WriterState state;
    return state;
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
