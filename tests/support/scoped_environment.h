// Sets an environment variable for one scope and puts back what it was (or
// removes it), on every target.
#pragma once

#include <cstdlib>
#include <string>

namespace trovex::test {

class ScopedEnvironment {
public:
    // `value` null: the variable is removed for the scope.
    ScopedEnvironment(const char* variable, const char* value) : name(variable) {
        if (const char* before = std::getenv(variable)) saved = before, hadOne = true;
        Set(value);
    }
    ~ScopedEnvironment() { Set(hadOne ? saved.c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void Set(const char* value) const {
#ifdef _WIN32
        _putenv_s(name.c_str(), value != nullptr ? value : "");
#else
        if (value != nullptr)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
#endif
    }
    std::string name;
    std::string saved;
    bool hadOne = false;
};

}  // namespace trovex::test
