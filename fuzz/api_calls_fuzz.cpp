// libFuzzer target: the ten exported functions in any order with any
// arguments. The input is read as a sequence of calls: one byte picks the
// function, the bytes after it give its arguments (texts as a length and
// UTF-16 code units, numbers as raw bytes, a CNDescription as up to its size
// of raw bytes). No call may crash, hang or leak, whatever came before, and
// every file left behind must pass trovex-inspect's check: a problem found
// in it aborts the run like a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "model.h"
#include "reader.h"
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

// What the library still writes as asked when a call describes something no
// record can hold; trovex-inspect reports each in the file. These come from
// the arguments, not from the library's own bookkeeping, and are listed
// until CreateCG, CreateCN and WriteData refuse such calls.
constexpr const char* kCallerFaults[] = {
    ": lies outside its record: ",                          // CreateCN beyond cg_data_bytes
    ": bit count 0, the value has no bits in the record",  // CreateCN with byteCount 0
    " is more than the 64 an integer can have",            // CreateCN of an integer over 8 bytes
    ": unknown data type ",                                 // CreateCN with a dataType MDF 4 lacks
    ": unknown sync type ",                                 // CreateCN with a syncType MDF 4 lacks
    " value must be whole bytes at bit offset 0",           // CreateCN of a text type
    ": a floating-point value of ",                         // CreateCN of a float not 2, 4 or 8 bytes wide
    " master channels, at most 1 allowed",                  // CreateCN of a second master channel
    " channel groups without record ids",                   // CreateCG into a data group with records
    ": records of 0 bytes cannot hold the ",                // WriteData into a group of 0-byte records
};
// A count the host set with SetCGCycleCount stands until records are stored.
constexpr const char* kHostCount = ": cg_cycle_count is ";

bool IsCallerFault(const std::string& problem, bool countSet) {
    if (countSet && problem.find(kHostCount) != std::string::npos) return true;
    for (const char* fault : kCallerFaults)
        if (problem.find(fault) != std::string::npos) return true;
    return false;
}

// The file as the calls so far left it, checked as trovex-inspect --check
// does; any other problem aborts like a crash. An empty file is one no
// CreateMDF4 succeeded on, and a file made with a version number outside
// 4.x is written as asked but is no MDF 4 file to check. A piece of a
// record the calls handed over last is stored as it came and counted as no
// record, so it is no problem here.
void CheckFile(const std::string& path, int32_t version, bool countSet) {
    if (version < 400 || version >= 500) return;
    trovex::inspect::Reader reader;
    trovex::inspect::Model model;
    std::string fatal;
    if (!reader.Open(path, fatal) || reader.Size() == 0) return;
    if (trovex::inspect::ReadModel(reader, model, fatal))
        trovex::inspect::CheckFile(reader, model, {.partialRecords = false});
    const trovex::inspect::Diagnostics& problems = reader.Problems();
    bool sound = fatal.empty() && problems.NotKept() == 0;
    for (const std::string& problem : problems.Messages()) sound = sound && IsCallerFault(problem, countSet);
    if (sound) return;
    std::fprintf(stderr, "the file the calls left does not pass the check:\n%s\n", fatal.c_str());
    for (const std::string& problem : problems.Messages()) std::fprintf(stderr, "  %s\n", problem.c_str());
    std::abort();
}

// One run of calls on the fuzz file, and what the check of a file left
// behind needs to know of them.
class Session {
public:
    Session(const std::string& filePath, const std::u16string& widePath) : file(filePath), path(widePath) {
        version = CreateMDF4(path.c_str(), u"fuzz", 410, nullptr) == 1 ? 410 : 0;
    }

    void Call(uint8_t which, Cursor& in) {
        // 0, the most frequent byte, is the cheapest call; creating a file is 10.
        switch (which % 12) {
            case 0: SaveMDF4(); break;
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
            case 5:
                SetCGCycleCount(in.Take<uint64_t>());
                countSet = true;
                break;
            case 6: CreateChannel(in); break;
            case 7:
            case 8: Write(in); break;
            case 9: WriteData(nullptr, in.Take<uint16_t>(), 0); break;
            case 10: Create(in); break;
            case 11: Close(); break;
        }
    }

    void Close() {
        CloseMDF4();
        CheckFile(file, version, countSet);
    }

private:
    void Create(Cursor& in) {
        CheckFile(file, version, countSet);  // the file this CreateMDF4 replaces
        const bool program = in.Text(a);
        const auto asked = in.Take<int32_t>();
        const bool locale = in.Text(b);
        if (CreateMDF4(path.c_str(), OrNull(program, a), asked, OrNull(locale, b)) == 1) {
            version = asked;
            countSet = false;
        }
    }
    void CreateChannel(Cursor& in) {
        CNDescription description;
        std::memset(&description, 0, sizeof description);
        const std::vector<uint8_t> bytes = in.Bytes(in.Take<uint16_t>() % (sizeof description + 1));
        if (!bytes.empty()) std::memcpy(&description, bytes.data(), bytes.size());
        CreateCN(&description);
    }
    void Write(Cursor& in) {
        // At most 1023 bytes: with block sizes of 1 byte every byte is a block.
        const std::vector<uint8_t> bytes = in.Bytes(in.Take<uint16_t>() % 1024);
        const uint32_t blockSize = kBlockSizes[in.Take<uint8_t>() % std::size(kBlockSizes)];
        WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), blockSize);
    }

    const std::string& file;
    const std::u16string& path;
    std::u16string a, b;
    int32_t version = 0;    // of the CreateMDF4 that made the current file
    bool countSet = false;  // SetCGCycleCount called on the current file
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static trovex::fuzz::InputFile file;
    static const std::u16string path(file.Path().begin(), file.Path().end());
    file.Set(nullptr, 0);
    Cursor in(data, size);
    Session session(file.Path(), path);
    for (int calls = 0; !in.Done() && calls < 2000; ++calls) session.Call(in.Take<uint8_t>(), in);
    session.Close();
    return 0;
}
