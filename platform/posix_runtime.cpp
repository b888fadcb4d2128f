// The runtime services on POSIX: UTC offsets of the local time, debug output
// on standard error, the system's error texts, the processors of the
// affinity mask, the process id and the hooks around fork().
#include "platform/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <thread>
#ifdef __linux__
#include <sched.h>
#endif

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

// POSIX has no debugger's channel: the reports go to standard error only
// when asked for, so that a host's own output stays its own.
void FailureOutput(const char* text) {
    if (FailuresToStandardError()) std::fputs(text, stderr);
}

int LastSystemError() {
    return errno;
}

void ClearSystemError() {
    errno = 0;
}

namespace {

// strerror_r comes in two forms: glibc's returns the text, POSIX's fills
// the buffer and returns 0.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) {
    return text;
}

}  // namespace

std::string SystemErrorText(int error) {
    char buffer[256] = {};
    return ErrorTextOf(::strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string CreateFailureText(const char16_t* path, int error) {
    const std::string utf8 = Utf16ToUtf8(path);
    if (utf8.empty()) return "the path is empty";
    struct stat info {};
    if (::stat(utf8.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return "it is a folder";
        if (!S_ISREG(info.st_mode)) return "it is no regular file (a FIFO, a device or a socket)";
    }
    // flock's answer while another writer holds the lock.
    if (error == EWOULDBLOCK) return "another writer holds it open";
    return error != 0 ? SystemErrorText(error) : "unknown reason";
}

unsigned UsableProcessors() {
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // A system without affinity masks, or a mask beyond the set's size.
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? online : 1u;
}

// The threads of a shared library end with its static objects, which
// dlclose() and exit() destroy while they still run.
void KeepLibraryLoaded() {}

bool ProcessIsEnding() {
    return false;
}

}  // namespace trovex
