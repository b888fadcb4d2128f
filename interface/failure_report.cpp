/*
 * Builds one-line failure reports and hands them to the platform's failure output. StartReports
 * comes first in a call: it sets the thread's call name, which later reports on that thread carry,
 * and clears the system error that WithSystemError may append. ReportException turns a caught
 * exception into a reason and goes through ReportFailure too.
 */
#include "interface/failure_report.h"

#include <exception>
#include <new>

#include "platform/runtime.h"

namespace trovex {
namespace {

// One host thread calls at a time, but each thread names its own call.
thread_local std::string_view runningCall = "trovex";

// "uint8_t CreateMDF4(const char16_t*, ...)" gives "CreateMDF4": the name
// between the result type and the parameter list.
std::string_view FunctionName(std::string_view signature) {
    const size_t open = signature.find('(');
    if (open == std::string_view::npos) return signature;
    const std::string_view head = signature.substr(0, open);
    // The cut falls after the last separator, so "char* a::Run(int)" gives "Run".
    const size_t start = head.find_last_of(" *&:");
    return start == std::string_view::npos ? head : head.substr(start + 1);
}

}  // namespace

void StartReports(std::string_view signature) {
    // Only a view is kept: the signature's characters must outlive the reports that use it.
    runningCall = FunctionName(signature);
    ClearSystemError();
}

void ReportFailure(const std::string& reason) noexcept {
    try {
        const std::string line = "trovex: " + std::string(runningCall) + ": " + reason + "\n";
        FailureOutput(line.c_str());
    } catch (...) {
        // A literal needs no allocation, which may be what has just failed.
        FailureOutput("trovex: out of memory\n");
    }
}

void ReportException() noexcept {
    try {
        // Rethrows the exception in flight to sort it by type; with none in flight this would end
        // the process.
        throw;
    } catch (const std::bad_alloc&) {
        ReportFailure("out of memory");
    } catch (const std::exception& e) {
        ReportFailure(std::string("internal failure: ") + e.what());
    } catch (...) {
        ReportFailure("internal failure");
    }
}

std::string WithSystemError(const std::string& text) {
    const int error = LastSystemError();
    return error != 0 ? text + ": " + SystemErrorText(error) : text;
}

std::string NoOpenFile(bool fileObjectExists) {
    return fileObjectExists ? "no file is open (CloseMDF4 closed it, or the last CreateMDF4 failed)"
                            : "no file is open (no CreateMDF4 yet)";
}

std::string NoChannelGroup(bool dataGroupWithoutGroup) {
    return dataGroupWithoutGroup ? "no current channel group (CreateDG made a new data group: CreateCG comes next)"
                                 : "no current channel group (CreateCG comes first)";
}

}  // namespace trovex
