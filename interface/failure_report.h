// Why an exported call failed, told to the host: one line per failure,
// "trovex: <call>: <reason>", on the platform's failure output
// (platform/runtime.h: the debugger on Windows, standard error when
// TROVEX_LOG=stderr). The call is the exported function running now.
#pragma once

#include <string>
#include <string_view>

namespace trovex {

// Names the exported function whose reports follow (Guarded does, from the
// function it runs in) and forgets the system errors before it.
void StartReports(std::string_view signature);

// Tells why the running call fails (or, for a setting it cannot use, what
// it does instead).
void ReportFailure(const std::string& reason) noexcept;
// Tells what the exception being handled says; only inside a catch block.
void ReportException() noexcept;

// `result`, once the reason is told: `return Fail(0, "no file is open");`.
template <typename Result>
Result Fail(Result result, const std::string& reason) {
    ReportFailure(reason);
    return result;
}

// `text`, followed by the system's text for the error it reported during
// this call, if it reported one.
std::string WithSystemError(const std::string& text);

// The reason of a call that finds no open file: none was created, the last
// CreateMDF4 failed, or CloseMDF4 closed it.
std::string NoOpenFile(bool fileObjectExists);
// The reason of a call that needs a current channel group: none made yet, or
// CreateDG has made a new data group since.
std::string NoChannelGroup(bool dataGroupWithoutGroup);

}  // namespace trovex
