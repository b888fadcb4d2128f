// Runs a piece of a test in a forked child, so that it meets the library's
// process-wide state fresh, and a crash, a hang or a resource limit stays in
// the child. The child hands back text through a pipe.
//
// Windows has no fork: there the child is this test program started again,
// told through its environment which of the running test's RunInChild calls
// it is to run. It runs the test up to that call, skipping the calls before
// it, runs the body and exits. The test must make its calls in the same order
// whatever their results.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace trovex::reliability {

struct ChildResult {
    bool finished = false;  // exited on its own (not killed, not hung)
    int exitCode = -1;
    int signal = 0;         // the signal that ended it, 0 if none
    bool hung = false;      // killed after the time limit
    std::string output;     // what the child wrote through `send`

    std::string Describe() const {
        if (hung) return "hung (killed after the time limit)";
#ifdef _WIN32
        if (signal != 0) return "crashed with exception " + std::to_string(static_cast<unsigned long>(signal));
#else
        if (signal != 0) return std::string("crashed with signal ") + strsignal(signal);
#endif
        if (!finished) return "did not finish";
        return "exited with code " + std::to_string(exitCode);
    }
};

#ifdef _WIN32
// Runs body(send) in a child; `send` appends to what the parent receives.
// The child ends with exit code 0 after the body returns.
inline ChildResult RunInChild(const std::function<void(const std::function<void(const std::string&)>&)>& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    static unsigned call = 0;  // which call of this process this is
    const unsigned index = call++;
    ChildResult result;
    if (const char* wanted = std::getenv("TROVEX_CHILD_CALL")) {
        // This process is a child: only the call it was started for runs.
        if (std::strtoul(wanted, nullptr, 10) != index) {
            result.finished = true;
            result.exitCode = 0;
            return result;
        }
        const auto out = reinterpret_cast<HANDLE>(
            static_cast<uintptr_t>(std::strtoull(std::getenv("TROVEX_CHILD_PIPE"), nullptr, 10)));
        body([out](const std::string& text) {
            DWORD written = 0;
            if (!text.empty()) ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        });
        std::fflush(nullptr);
        ::ExitProcess(0);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    wchar_t self[MAX_PATH * 4];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --gtest_filter=";
    for (char c : filter) commandLine += static_cast<wchar_t>(c);
    ::SetEnvironmentVariableA("TROVEX_CHILD_CALL", std::to_string(index).c_str());
    ::SetEnvironmentVariableA("TROVEX_CHILD_PIPE", std::to_string(reinterpret_cast<uintptr_t>(writeEnd)).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started = ::CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process) != 0;
    ::SetEnvironmentVariableA("TROVEX_CHILD_CALL", nullptr);
    ::SetEnvironmentVariableA("TROVEX_CHILD_PIPE", nullptr);
    ::CloseHandle(writeEnd);
    if (!started) {
        ::CloseHandle(readEnd);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        DWORD available = 0;
        if (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available != 0) {
            char buffer[4096];
            DWORD n = 0;
            if (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n != 0) result.output.append(buffer, n);
            continue;
        }
        if (::WaitForSingleObject(process.hProcess, 5) == WAIT_OBJECT_0) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::TerminateProcess(process.hProcess, 1);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            result.hung = true;
            break;
        }
    }
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n != 0) result.output.append(buffer, n);
    ::CloseHandle(readEnd);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    if (!result.hung) {
        // An unhandled exception ends a process with its code (0xC0000005 ...).
        if (code >= 0xC0000000u) {
            result.signal = static_cast<int>(code);
        } else {
            result.finished = true;
            result.exitCode = static_cast<int>(code);
        }
    }
    return result;
}
#else
// Runs body(send) in a child; `send` appends to what the parent receives.
// The child ends with exit code 0 after the body returns.
inline ChildResult RunInChild(const std::function<void(const std::function<void(const std::string&)>&)>& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ChildResult result;
    int fds[2];
    if (::pipe(fds) != 0) return result;
    const pid_t child = ::fork();
    if (child < 0) return result;
    if (child == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        body([out](const std::string& text) {
            const char* at = text.data();
            size_t left = text.size();
            while (left != 0) {
                const ssize_t n = ::write(out, at, left);
                if (n <= 0) return;
                at += n;
                left -= static_cast<size_t>(n);
            }
        });
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::kill(child, SIGKILL);
            result.hung = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!result.hung && WIFEXITED(status)) {
        result.finished = true;
        result.exitCode = WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status) && !result.hung) result.signal = WTERMSIG(status);
    return result;
}
#endif

}  // namespace trovex::reliability
