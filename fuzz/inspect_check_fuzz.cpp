// libFuzzer target: trovex-inspect on arbitrary files, its --check path and
// its printing. Files from other writers and damaged files must give
// messages and a non-zero status, never a crash, a hang or memory beyond one
// data block.
#include <cstdint>
#include <ostream>
#include <streambuf>

#include "fuzz_input.h"
#include "inspect.h"

namespace {

// An output stream that keeps nothing.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static trovex::fuzz::InputFile input;
    static NullBuffer buffer;
    static std::ostream null(&buffer);
    if (!input.Set(data, size)) return 0;
    trovex::inspect::InspectMain({"--check", input.Path()}, null, null);
    trovex::inspect::InspectMain({input.Path()}, null, null);
    return 0;
}
