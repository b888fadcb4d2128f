// The library's settings from the environment that do not depend on the
// platform.
#include <cstdlib>
#include <cstring>

#include "platform/runtime.h"

namespace trovex {

bool FailuresToStandardError() {
    // Read once: a host that changes its environment later sees no change.
    static const bool asked = [] {
        const char* setting = std::getenv("TROVEX_LOG");
        return setting != nullptr && std::strcmp(setting, "stderr") == 0;
    }();
    return asked;
}

}  // namespace trovex
