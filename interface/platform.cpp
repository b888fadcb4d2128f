/*
 * Converts UTF-16 text to UTF-8, sets the process locale from Windows-style names and writes text
 * to standard error. The conversion walks the code units, joins surrogate pairs into one code
 * point and passes each code point to AppendUtf8, which adds its bytes to the result. A locale
 * name is first tried as a five-character language tag, then looked up in a table of language
 * names, and otherwise handed to setlocale as it came.
 */
#include "interface/platform.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace trovex {

namespace {

// Appends one code point as one to four bytes: the lead byte tells the length, each later byte
// carries six bits. For example 0x20AC takes the three-byte branch and gives E2 82 AC. Surrogates
// are not checked here, so the caller must have replaced them.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

struct LocaleAlias {
    const char* windows;
    const char* glibc;
};

// Windows language names as setlocale accepts them there.
constexpr LocaleAlias kLanguageNames[] = {
    {"english", "en_US.UTF-8"},  {"german", "de_DE.UTF-8"},   {"french", "fr_FR.UTF-8"},
    {"italian", "it_IT.UTF-8"},  {"spanish", "es_ES.UTF-8"},  {"dutch", "nl_NL.UTF-8"},
    {"swedish", "sv_SE.UTF-8"},  {"japanese", "ja_JP.UTF-8"}, {"chinese", "zh_CN.UTF-8"},
    {"korean", "ko_KR.UTF-8"},   {"polish", "pl_PL.UTF-8"},   {"portuguese", "pt_PT.UTF-8"},
    {"russian", "ru_RU.UTF-8"},  {"czech", "cs_CZ.UTF-8"},    {"danish", "da_DK.UTF-8"},
    {"finnish", "fi_FI.UTF-8"},  {"norwegian", "nb_NO.UTF-8"}, {"turkish", "tr_TR.UTF-8"},
    {"hungarian", "hu_HU.UTF-8"},
};

std::string Lowercase(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        // ASCII only, so the result does not depend on the locale that is about to be changed.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool IsLetters(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t maxUnits) {
    std::string out;
    if (text == nullptr) return out;
    // The limit is tested before the unit is read, so a fixed-size field filled to its end needs
    // no terminator.
    for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit)) {
            // The next unit is read only within the limit; it may be the terminator, which is no
            // low surrogate and so ends in the replacement.
            if (i + 1 < maxUnits && IsLowSurrogate(text[i + 1])) {
                // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                const uint32_t cp = 0x10000 + ((uint32_t{unit} - 0xD800) << 10) +
                                    (uint32_t{text[i + 1]} - 0xDC00);
                AppendUtf8(out, cp);
                // The low half is used up; without this step it would be replaced as a lone
                // surrogate.
                ++i;
            } else {
                AppendUtf8(out, kReplacement);
            }
        } else if (IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::string MapLocaleName(const std::string& name) {
    // "de-DE" (a BCP 47 tag as Windows takes it) becomes "de_DE.UTF-8".
    if (name.size() == 5 && name[2] == '-' && IsLetters(name, 0, 2) && IsLetters(name, 3, 2)) {
        std::string mapped = Lowercase(name.substr(0, 2)) + "_";
        // IsLetters has let only ASCII letters through, so a value from 'a' up is lower case:
        // "de-at" gives "de_AT.UTF-8".
        for (char c : name.substr(3, 2)) mapped += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
        return mapped + ".UTF-8";
    }
    const std::string lower = Lowercase(name);
    // The whole name must match, so a name with a country behind the language falls through
    // unchanged.
    for (const LocaleAlias& alias : kLanguageNames) {
        if (lower == alias.windows) return alias.glibc;
    }
    return name;
}

void SetProcessLocale(const char* name) {
    if (name == nullptr) {
        std::setlocale(LC_ALL, nullptr);
        return;
    }
    std::setlocale(LC_ALL, MapLocaleName(name).c_str());
}

void DebugOutput(const char* text) {
    std::fputs(text, stderr);
}

}  // namespace trovex
