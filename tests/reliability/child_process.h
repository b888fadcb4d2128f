// Runs a piece of a test in a forked child, so that it meets the library's
// process-wide state fresh, and a crash, a hang or a resource limit stays in
// the child. The child hands back text through a pipe.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace trovex::reliability {

struct ChildResult {
    bool finished = false;  // exited on its own (not killed, not hung)
    int exitCode = -1;
    int signal = 0;         // the signal that ended it, 0 if none
    bool hung = false;      // killed after the time limit
    std::string output;     // what the child wrote through `send`

    std::string Describe() const {
        if (hung) return "hung (killed after the time limit)";
        if (signal != 0) return std::string("crashed with signal ") + strsignal(signal);
        if (!finished) return "did not finish";
        return "exited with code " + std::to_string(exitCode);
    }
};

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

}  // namespace trovex::reliability
