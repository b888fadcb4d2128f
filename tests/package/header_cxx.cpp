// trovex.h compiled as C++ (the consumer builds this file as C++11 and as
// C++20 with -Wall -Wextra -Wpedantic -Werror) and linked against the
// installed library. Without a file every call reports that nothing is open.
#include <trovex.h>

#include <cstddef>
#include <cstdio>
#include <type_traits>

static_assert(std::is_same<trovex_char16, char16_t>::value, "texts are char16_t in C++");
static_assert(sizeof(CNDescription) == 6216, "CNDescription layout");
static_assert(offsetof(CNDescription, convComment) == 5192, "CNDescription layout");
static_assert(std::is_same<decltype(&CreateMDF4),
                           uint8_t (*)(const char16_t*, const char16_t*, int32_t, const char16_t*)>::value,
              "CreateMDF4 signature");
static_assert(std::is_same<decltype(&WriteData), int32_t (*)(const void*, uint32_t, uint32_t)>::value,
              "WriteData signature");

int main() {
    int failures = 0;
    failures += SaveMDF4() != 0;
    failures += CloseMDF4() != -1;
    failures += CreateDG() != 0;
    failures += WriteData(nullptr, 0, 0) != TROVEX_WRITE_NO_FILE;
    std::printf("trovex.h as C++%ld: %s\n", static_cast<long>(__cplusplus / 100 % 100),
                failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
