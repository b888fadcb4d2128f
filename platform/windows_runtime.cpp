// The runtime services on Windows: the locale through the C runtime's
// setlocale, language tags mapped to the names it takes, and debug output to
// the debugger.
#include "platform/runtime.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <clocale>
#include <string>

namespace trovex {

namespace {

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

}  // namespace

// The C runtime's setlocale takes "German", "German_Germany" and the like;
// a language tag ("de-DE") becomes the English language and country names
// of the locale the system knows by that tag ("German_Germany").
std::string MapLocaleName(const std::string& name) {
    if (name.find('-') == std::string::npos || name.size() >= LOCALE_NAME_MAX_LENGTH) return name;
    std::wstring tag;
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return name;
        tag += static_cast<wchar_t>(c);
    }
    if (::LocaleNameToLCID(tag.c_str(), 0) == 0) return name;
    wchar_t language[LOCALE_NAME_MAX_LENGTH * 2] = {};
    wchar_t country[LOCALE_NAME_MAX_LENGTH * 2] = {};
    if (::GetLocaleInfoEx(tag.c_str(), LOCALE_SENGLISHLANGUAGENAME, language, LOCALE_NAME_MAX_LENGTH * 2) == 0 ||
        ::GetLocaleInfoEx(tag.c_str(), LOCALE_SENGLISHCOUNTRYNAME, country, LOCALE_NAME_MAX_LENGTH * 2) == 0)
        return name;
    return Narrow(language) + "_" + Narrow(country);
}

void SetProcessLocale(const char* name) {
    if (name == nullptr) {
        std::setlocale(LC_ALL, nullptr);
        return;
    }
    std::setlocale(LC_ALL, MapLocaleName(name).c_str());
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
