// Shared helpers for the unit tests: temporary files, reading back what the
// library wrote, UTF-16 literals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trovex.h"

namespace trovex::test {

// A fresh path in a per-test temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info ? info->test_suite_name() : "t") + "_" +
                           (info ? info->name() : "t");
        for (char& c : name)
            if (c == '/') c = '_';
        dir = std::filesystem::temp_directory_path() / ("trovex_" + name + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    std::string Path(const std::string& file) const { return (dir / file).string(); }

private:
    std::filesystem::path dir;
};

inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, uint64_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

inline std::string Text(const std::vector<uint8_t>& bytes, uint64_t offset, size_t length) {
    if (offset + length > bytes.size()) return {};
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset), length);
}

// Block id at a position, as its four letters ("##HD").
inline std::string IdAt(const std::vector<uint8_t>& bytes, uint64_t offset) { return Text(bytes, offset, 4); }

// Creates a file with the library's C interface; closes any file left open.
inline bool CreateFile(const std::string& path, const char16_t* program = u"test", int32_t version = 410) {
    const std::u16string p = U16(path);
    return CreateMDF4(p.c_str(), program, version, nullptr) == 1;
}

inline CNDescription Channel(const std::string& name, int32_t dataType, int32_t byteOffset, int32_t byteCount) {
    CNDescription d;
    std::memset(&d, 0, sizeof d);
    d.dataType = dataType;
    d.byteOffset = byteOffset;
    d.byteCount = byteCount;
    d.convFactor = 1.0;
    for (size_t i = 0; i < name.size() && i < 511; ++i) d.name[i] = static_cast<char16_t>(name[i]);
    return d;
}

}  // namespace trovex::test
