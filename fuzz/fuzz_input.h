// The fuzz input as a file: the library and trovex-inspect read measurement
// files by path, so every input is put into one memory file and read through
// /proc/self/fd. No file system is touched.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trovex::fuzz {

class InputFile {
public:
    InputFile() : fd(::memfd_create("trovex-fuzz", MFD_CLOEXEC)), path("/proc/self/fd/" + std::to_string(fd)) {}
    ~InputFile() { ::close(fd); }

    // Replaces the content with the input; the path stays the same.
    bool Set(const uint8_t* data, size_t size) {
        if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    const std::string& Path() const { return path; }

private:
    int fd;
    std::string path;
};

}  // namespace trovex::fuzz
