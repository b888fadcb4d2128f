// A main for the fuzz targets without libFuzzer: replays files (seeds, and
// the inputs of crashes found, kept in fuzz/regressions/TARGET/) through
// LLVMFuzzerTestOneInput, and with --mutate also a fixed set of damaged
// variants of each: truncations in 64 steps, and single bytes set to 0x00
// and 0xFF (all of the first 256, about 512 more spread over the file). The test suite runs it, so that the normal and
// the sanitizer builds replay every target deterministically.
//
//   trovex_replay_TARGET [--mutate] FILE_OR_DIR...
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint64_t Run(const std::vector<uint8_t>& input) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return 1;
}

uint64_t Mutations(const std::vector<uint8_t>& input) {
    uint64_t runs = 0;
    const size_t step = input.size() / 64 + 1;
    for (size_t length = 0; length < input.size(); length += step)
        runs += Run(std::vector<uint8_t>(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length)));
    // Every byte of the identification and header blocks, then bytes spread
    // over the rest of the file, so that lists and data blocks are hit too.
    std::vector<size_t> positions;
    for (size_t at = 0; at < 256 && at < input.size(); ++at) positions.push_back(at);
    const size_t stride = input.size() / 512 + 1;
    for (size_t at = 256; at < input.size(); at += stride) positions.push_back(at);
    for (const size_t at : positions) {
        for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
            if (input[at] == value) continue;
            std::vector<uint8_t> changed = input;
            changed[at] = value;
            runs += Run(changed);
        }
    }
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    bool mutate = false;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mutate") {
            mutate = true;
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--mutate] FILE_OR_DIR...\n", argv[0]);
        return 2;
    }
    uint64_t runs = 0;
    for (const auto& file : files) {
        const std::vector<uint8_t> input = ReadAll(file);
        runs += Run(input);
        if (mutate) runs += Mutations(input);
    }
    std::printf("%llu inputs from %zu files replayed\n", static_cast<unsigned long long>(runs), files.size());
    return 0;
}
