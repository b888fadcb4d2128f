// libFuzzer target: trovex-inspect on arbitrary files, every mode: --check,
// printing, --csv of the first channel group and --plot of its first
// channel. Files from other writers and damaged files must give messages
// and a non-zero status, never a crash, a hang or memory beyond one data
// block.
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "fuzz_input.h"
#include "inspect.h"
#include "model.h"
#include "reader.h"

namespace {

// An output stream that keeps nothing.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The name of the first channel of the first channel group, which --plot
// is given; empty when the file has none.
std::string FirstChannel(const std::string& path) {
    trovex::inspect::Reader reader;
    trovex::inspect::Model model;
    std::string error;
    if (!reader.Open(path, error) || !trovex::inspect::ReadModel(reader, model, error)) return {};
    for (const trovex::inspect::DataGroup& dg : model.dataGroups)
        for (const trovex::inspect::ChannelGroup& cg : dg.groups)
            if (!cg.channels.empty()) return cg.channels[0].name;
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static trovex::fuzz::InputFile input;
    static NullBuffer buffer;
    static std::ostream null(&buffer);
    if (!input.Set(data, size)) return 0;
    trovex::inspect::InspectMain({"--check", input.Path()}, null, null);
    trovex::inspect::InspectMain({input.Path()}, null, null);
    trovex::inspect::InspectMain({"--csv", "0", input.Path()}, null, null);
    const std::string channel = FirstChannel(input.Path());
    if (!channel.empty()) trovex::inspect::InspectMain({"--plot", channel, input.Path(), "-o", "-"}, null, null);
    return 0;
}
