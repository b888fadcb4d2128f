// The runtime services on Windows: the locale through the C runtime, which
// takes Windows locale names ("de-DE", "German") as they are, and debug
// output to the debugger.
#include "platform/runtime.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <clocale>

namespace trovex {

std::string MapLocaleName(const std::string& name) {
    return name;
}

void SetProcessLocale(const char* name) {
    std::setlocale(LC_ALL, name);
}

void DebugOutput(const char* text) {
    // The text is UTF-8; the debugger's channel is UTF-16.
    std::wstring wide;
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units > 0) {
        wide.resize(static_cast<size_t>(units));
        ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
        ::OutputDebugStringW(wide.c_str());
    }
}

}  // namespace trovex
