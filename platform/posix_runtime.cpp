// The runtime services on POSIX: UTC offsets of the local time, debug output
// on standard error, the process id and the hooks around fork().
#include "platform/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace trovex {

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
