// The few services of the host platform the library needs: UTF-16 to UTF-8,
// the process locale and the debug output channel.
#pragma once

#include <cstddef>
#include <string>

namespace trovex {

// Converts zero-terminated UTF-16, read up to its terminator or `maxUnits`
// code units, to UTF-8. Ill-formed UTF-16 (a lone surrogate) becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t maxUnits = static_cast<size_t>(-1));

// Maps a Windows-style locale name ("de-DE", "en-US", "German") to a name
// glibc accepts; a name without an obvious mapping comes back unchanged.
std::string MapLocaleName(const std::string& name);

// Sets the locale of the whole process for all categories (mapped as above);
// null only queries it. A name the platform does not know changes nothing.
void SetProcessLocale(const char* name);

// The debug output channel: standard error.
void DebugOutput(const char* text);

}  // namespace trovex
