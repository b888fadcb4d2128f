// libFuzzer target: the ten exported functions in any order with any
// arguments. The input is read as a sequence of calls: one byte picks the
// function, the bytes after it give its arguments (texts as a length and
// UTF-16 code units, numbers as raw bytes, a CNDescription as up to its size
// of raw bytes). No call may crash, hang or leak, whatever came before.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "trovex.h"

namespace {

class Cursor {
public:
    Cursor(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool Done() const { return at >= size; }

    template <typename T>
    T Take() {
        T value{};
        const size_t n = size - at < sizeof value ? size - at : sizeof value;
        std::memcpy(&value, data + at, n);
        at += n;
        return value;
    }
    // A text of up to 255 code units, or none (NULL) for a length of 255.
    bool Text(std::u16string& text) {
        const uint8_t length = Take<uint8_t>();
        if (length == 255) return false;
        text.clear();
        for (uint8_t i = 0; i < length && !Done(); ++i) text.push_back(static_cast<char16_t>(Take<uint16_t>()));
        return true;
    }
    // Up to `count` bytes of the input.
    std::vector<uint8_t> Bytes(size_t count) {
        const size_t n = size - at < count ? size - at : count;
        std::vector<uint8_t> bytes(data + at, data + at + n);
        at += n;
        return bytes;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Block sizes worth trying: the default, tiny ones, odd ones, the cap.
constexpr uint32_t kBlockSizes[] = {0, 1, 2, 7, 24, 100, 4096, 65536, 0xFFFFFFFFu};

const char16_t* OrNull(bool given, const std::u16string& text) { return given ? text.c_str() : nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static trovex::fuzz::InputFile file;
    static const std::u16string path(file.Path().begin(), file.Path().end());
    file.Set(nullptr, 0);
    Cursor in(data, size);
    std::u16string a, b;
    CreateMDF4(path.c_str(), u"fuzz", 410, nullptr);
    for (int calls = 0; !in.Done() && calls < 2000; ++calls) {
        // 0, the most frequent byte, is the cheapest call; creating a file is 10.
        switch (in.Take<uint8_t>() % 12) {
            case 0: SaveMDF4(); break;
            case 10: {
                const bool program = in.Text(a);
                const auto version = in.Take<int32_t>();
                const bool locale = in.Text(b);
                CreateMDF4(path.c_str(), OrNull(program, a), version, OrNull(locale, b));
                break;
            }
            case 1: {
                const bool comment = in.Text(a);
                const auto start = in.Take<int64_t>();
                CreateHD(OrNull(comment, a), start, in.Take<uint32_t>());
                break;
            }
            case 2: CreateFH(OrNull(in.Text(a), a)); break;
            case 3: CreateDG(); break;
            case 4: {
                const bool name = in.Text(a);
                const bool comment = in.Text(b);
                CreateCG(OrNull(name, a), OrNull(comment, b), in.Take<int32_t>());
                break;
            }
            case 5: SetCGCycleCount(in.Take<uint64_t>()); break;
            case 6: {
                CNDescription description;
                std::memset(&description, 0, sizeof description);
                const std::vector<uint8_t> bytes = in.Bytes(in.Take<uint16_t>() % (sizeof description + 1));
                if (!bytes.empty()) std::memcpy(&description, bytes.data(), bytes.size());
                CreateCN(&description);
                break;
            }
            case 7:
            case 8: {
                // At most 1023 bytes: with block sizes of 1 byte every byte is a block.
                const std::vector<uint8_t> bytes = in.Bytes(in.Take<uint16_t>() % 1024);
                const uint32_t blockSize = kBlockSizes[in.Take<uint8_t>() % std::size(kBlockSizes)];
                WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), blockSize);
                break;
            }
            case 9: WriteData(nullptr, in.Take<uint16_t>(), 0); break;
            case 11: CloseMDF4(); break;
        }
    }
    CloseMDF4();
    return 0;
}
