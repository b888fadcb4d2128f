// The process locale through the C runtime's setlocale: the same on every
// platform once the name is mapped to the form the platform takes.
#include <clocale>

#include "platform/runtime.h"

namespace trovex {

void SetProcessLocale(const char* name) {
    if (name == nullptr) {
        std::setlocale(LC_ALL, nullptr);
        return;
    }
    std::setlocale(LC_ALL, MapLocaleName(name).c_str());
}

}  // namespace trovex
