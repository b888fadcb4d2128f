// The runtime services on Windows: UTC offsets of the local time from the
// system's time zone, debug output to the debugger, the system's error
// texts, the processors of the affinity mask, the process id, and the DLL's
// lifetime in the process.
#include "platform/runtime.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <bitset>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace trovex {

namespace {

// 100-nanosecond units since 1601-01-01 (FILETIME) of a time in seconds since 1970.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

bool ToSystemTime(int64_t ticks, SYSTEMTIME& time) {
    FILETIME file{};
    file.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
    file.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ::FileTimeToSystemTime(&file, &time) != 0;
}

bool ToTicks(const SYSTEMTIME& time, int64_t& ticks) {
    FILETIME file{};
    if (!::SystemTimeToFileTime(&time, &file)) return false;
    ticks = static_cast<int64_t>((uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime);
    return true;
}

}  // namespace

// The system's time zone: its standard offset (Bias and StandardBias count
// minutes from local time to UTC), and the local time at that moment from
// the zone's rules, whose distance from the standard time is daylight saving.
UtcOffsets LocalUtcOffsets(int64_t utcSeconds) {
    if (utcSeconds < -kSecondsFrom1601To1970 || utcSeconds > (INT64_MAX / kTicksPerSecond) - kSecondsFrom1601To1970)
        return {};
    const int64_t utcTicks = (utcSeconds + kSecondsFrom1601To1970) * kTicksPerSecond;
    TIME_ZONE_INFORMATION zone{};
    SYSTEMTIME utc{}, local{};
    int64_t localTicks = 0;
    if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID || !ToSystemTime(utcTicks, utc) ||
        !::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) || !ToTicks(local, localTicks))
        return {};
    const auto now = static_cast<long>((localTicks - utcTicks) / (kTicksPerSecond * 60));
    const long standard = -(zone.Bias + zone.StandardBias);
    UtcOffsets offsets;
    offsets.zoneMinutes = static_cast<int16_t>(standard);
    offsets.daylightMinutes = static_cast<int16_t>(now - standard);
    return offsets;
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

uint64_t CurrentProcessId() {
    return ::GetCurrentProcessId();
}

// Windows makes new processes only from programs, never as copies of one.
void RunAroundForks(void (*)(), void (*)(), void (*)()) {}

void FailureOutput(const char* text) {
    DebugOutput(text);
    if (FailuresToStandardError()) std::fputs(text, stderr);
}

int LastSystemError() {
    return static_cast<int>(::GetLastError());
}

void ClearSystemError() {
    ::SetLastError(0);
}

std::string SystemErrorText(int error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string wide;
    if (length != 0 && text != nullptr) wide.assign(reinterpret_cast<const char16_t*>(text), length);
    if (text != nullptr) ::LocalFree(text);
    // The system's texts end with a full stop and a line break.
    while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u'.')) wide.pop_back();
    return wide.empty() ? "system error " + std::to_string(error) : Utf16ToUtf8(wide.c_str());
}

std::string CreateFailureText(const char16_t* path, int error) {
    if (path[0] == 0) return "the path is empty";
    const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(path));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "it is a folder";
    if (error == ERROR_SHARING_VIOLATION) return "another writer holds it open";
    // A device name or a pipe is refused before the system is asked.
    if (error == 0) return "it is no regular file (a device or a pipe)";
    return SystemErrorText(error);
}

unsigned UsableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0)
        return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * CHAR_BIT>(process).count());
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

namespace {

std::atomic<bool> processEnding{false};
const char codeAnchor = 0;  // an address inside the library's image

bool PinLibrary() {
    HMODULE self = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                reinterpret_cast<LPCWSTR>(&codeAnchor), &self) != 0;
}

}  // namespace

// Pinned, the DLL stays mapped until the process ends: FreeLibrary no longer
// unloads it, so its static objects (and the threads of an open file) are
// never destroyed inside the loader.
void KeepLibraryLoaded() {
    static const bool pinned = PinLibrary();
    static_cast<void>(pinned);
}

bool ProcessIsEnding() {
    return processEnding.load();
}

}  // namespace trovex

// The system tells the DLL that the process ends (a reserved argument that
// is not null) before the C runtime of the DLL destroys its static objects.
// In a program that links the library's code itself this is never called:
// exit() destroys the static objects before the system stops any thread.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) trovex::processEnding.store(true);
    return TRUE;
}
