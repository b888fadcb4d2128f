// The services of the host's runtime the library uses besides files: UTF-16
// to UTF-8, local time offsets, the debug output channel, the system's
// error texts, the processors the process may use, the process id and fork,
// and the lifetime of the library's code in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trovex {

// Converts zero-terminated UTF-16, read up to its terminator or `maxUnits`
// code units, to UTF-8. Ill-formed UTF-16 (a lone surrogate) becomes U+FFFD.
// Null gives the empty text. The same code serves every platform.
std::string Utf16ToUtf8(const char16_t* text, size_t maxUnits = static_cast<size_t>(-1));

// How far the local time is ahead of UTC at `utcSeconds` (seconds since
// 1970): the zone's standard offset and the daylight-saving time on top of
// it, in minutes, as an MDF 4 time record holds them. Both 0 when the
// platform cannot tell.
struct UtcOffsets {
    int16_t zoneMinutes = 0;
    int16_t daylightMinutes = 0;
};
UtcOffsets LocalUtcOffsets(int64_t utcSeconds);

// Writes `text` to the platform's debug output channel (standard error on
// POSIX, the debugger on Windows).
// A hint to the processor that the thread waits in a loop for another.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_IX86) || defined(_M_X64)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void DebugOutput(const char* text);

// Writes one line that says why an exported call failed where the host can
// see it: the debugger's channel on Windows (OutputDebugStringW; POSIX has no
// such channel), and standard error when the environment variable TROVEX_LOG
// is "stderr" (read at the first report, once per process).
void FailureOutput(const char* text);
// Whether TROVEX_LOG asks for the reports on standard error.
bool FailuresToStandardError();

// The error the system reported last on this thread (errno, GetLastError),
// 0 for none; cleared at the start of every exported call, so that a report
// never blames an error older than the call.
int LastSystemError();
void ClearSystemError();
// The system's text for an error of LastSystemError, without line break.
std::string SystemErrorText(int error);
// Why CreateLocked (platform_file.h) refused `path` or failed on it, from
// what stands there now and the error the attempt left: "it is a folder",
// "another writer holds it open", or the system's text.
std::string CreateFailureText(const char16_t* path, int error);

// The processors this process may run on (its affinity mask), at least 1.
unsigned UsableProcessors();

// Keeps the library's code in the process until the process ends; called
// before the library starts threads of its own. On Windows a DLL that is
// unloaded while its threads run would have to wait for them inside the
// system's loader, which the ending threads wait for in turn. Nothing to do
// on POSIX. Calling it again does nothing more.
void KeepLibraryLoaded();

// The id of the calling process. A child that fork() made has an id of its
// own; on Windows, which has no fork, a process keeps its id.
uint64_t CurrentProcessId();

// Has `prepare` run in the process that forks right before the fork,
// `parent` in it right after, and `child` in the new child process, whose
// only thread is the one that forked (pthread_atfork). Nothing on Windows.
// Each call adds the three once more.
void RunAroundForks(void (*prepare)(), void (*parent)(), void (*child)());

// Whether the process is ending and the system has already stopped its
// other threads: Windows does so before it destroys the static objects of a
// DLL, so threads of the library are gone, together with any lock they held.
// Always false on POSIX, where exit() destroys static objects while the
// other threads still run, and in a program that links the library's code
// itself.
bool ProcessIsEnding();

}  // namespace trovex
