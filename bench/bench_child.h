// Runs of the library in a process of its own: the benchmark program starts
// itself afresh with exec, so that a run's resident set, its threads and the
// environment the library reads at its first call are its own. The child
// reports one line of key=value pairs on its standard output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace trovex::bench {

using ChildReport = std::map<std::string, double>;

inline ChildReport ParseLine(const std::string& line) {
    ChildReport values;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos) values[item.substr(0, eq)] = std::strtod(item.c_str() + eq + 1, nullptr);
    }
    return values;
}

// The environment of this process with `name` set to `value`; unchanged
// when `name` is empty.
inline std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
    std::vector<std::string> out;
    const std::string prefix = name + "=";
    for (char** e = environ; *e != nullptr; ++e)
        if (name.empty() || std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) out.emplace_back(*e);
    if (!name.empty()) out.push_back(prefix + value);
    return out;
}

// Starts this program with `args` (argv[1] on) and the environment `env`,
// and returns the child's report; throws when it fails.
inline ChildReport RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // Everything exec needs is built before the fork.
    std::vector<const char*> argv{"trovex_bench"}, envp;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve("/proc/self/exe", const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        std::_Exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed: " + out);
    return ParseLine(out);
}

inline ChildReport RunChild(const std::vector<std::string>& args) { return RunChild(args, EnvironmentWith("", "")); }

}  // namespace trovex::bench
