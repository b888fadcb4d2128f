// The runtime services on POSIX: locale names as glibc spells them, UTC
// offsets of the local time, debug output on standard error, the process id
// and the hooks around fork().
#include "platform/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace trovex {

namespace {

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

std::string MapLocaleName(const std::string& name) {
    // "de-DE" (a BCP 47 tag as Windows takes it) becomes "de_DE.UTF-8".
    if (name.size() == 5 && name[2] == '-' && IsLetters(name, 0, 2) && IsLetters(name, 3, 2)) {
        std::string mapped = Lowercase(name.substr(0, 2)) + "_";
        for (char c : name.substr(3, 2)) mapped += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
        return mapped + ".UTF-8";
    }
    const std::string lower = Lowercase(name);
    for (const LocaleAlias& alias : kLanguageNames) {
        if (lower == alias.windows) return alias.glibc;
    }
    return name;
}

namespace {

// Seconds the local time is ahead of UTC at `at`, and whether daylight-saving
// time is in force then.
bool LocalOffset(std::time_t at, long& seconds, bool& daylight) {
    std::tm local{};
    if (::localtime_r(&at, &local) == nullptr) return false;
    seconds = local.tm_gmtoff;
    daylight = local.tm_isdst > 0;
    return true;
}

}  // namespace

UtcOffsets LocalUtcOffsets(int64_t utcSeconds) {
    const auto at = static_cast<std::time_t>(utcSeconds);
    long now = 0;
    bool daylight = false;
    if (!LocalOffset(at, now, daylight)) return {};
    long standard = now;
    if (daylight) {
        // The standard offset is the smaller one of the year: daylight-saving
        // time adds to it, in either hemisphere. Half a year on gives it.
        constexpr std::time_t kHalfYear = 183 * 24 * 3600;
        long other = 0;
        bool otherDaylight = true;
        if (!LocalOffset(at + kHalfYear, other, otherDaylight) || otherDaylight)
            LocalOffset(at - kHalfYear, other, otherDaylight);
        standard = otherDaylight ? now - 3600 : other;
    }
    UtcOffsets offsets;
    offsets.zoneMinutes = static_cast<int16_t>(standard / 60);
    offsets.daylightMinutes = static_cast<int16_t>((now - standard) / 60);
    return offsets;
}

void DebugOutput(const char* text) {
    std::fputs(text, stderr);
}

uint64_t CurrentProcessId() {
    return static_cast<uint64_t>(::getpid());
}

void RunAroundForks(void (*prepare)(), void (*parent)(), void (*child)()) {
    ::pthread_atfork(prepare, parent, child);
}

// The threads of a shared library end with its static objects, which
// dlclose() and exit() destroy while they still run.
void KeepLibraryLoaded() {}

bool ProcessIsEnding() {
    return false;
}

}  // namespace trovex
