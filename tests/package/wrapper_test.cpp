// The guarantees of trovex.hpp, as installed, against the installed library: the
// destructor closes the file, one Writer is open at a time, a moved-from
// Writer owns nothing, null and empty views differ, results come back.
#include <trovex.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

int failures = 0;

// Counts and goes on, so one run shows every broken guarantee; main turns the count into the exit
// status.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "wrapper_test: failed: %s\n", what);
        ++failures;
    }
}

std::vector<unsigned char> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian, highest byte first into the shift. Bytes past the end count as 0xFF, so a short
// file gives a value that fails the checks instead of an access outside the vector.
uint64_t U64(const std::vector<unsigned char>& b, std::size_t at) {
    uint64_t v = 0;
    for (std::size_t i = 8; i-- > 0;) v = (v << 8) | (at + i < b.size() ? b[at + i] : 0xFF);
    return v;
}

// Widens byte by byte, which is right for ASCII only, so the directory passed in has to be ASCII.
std::u16string Utf16(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::string first = dir + "/wrapper_a.mf4", second = dir + "/wrapper_b.mf4";
    {
        trovex::Writer a(Utf16(first), u"wrap");
        Check(a.is_open() && static_cast<bool>(a), "the first Writer opens");
        trovex::Writer b(Utf16(second));
        Check(!b.is_open(), "a second Writer stays closed while one is open");
        Check(b.write("x", 1) == trovex::WriteResult::no_file, "a closed Writer writes nothing");
        Check(a.is_open(), "the first Writer is left open");

        // A null comment gives no text block, an empty one an empty block.
        Check(a.channel_group(std::u16string_view{}, u"", 8), "channel_group");
        Check(a.channel(trovex::Channel::master_time(u"t", 0)), "channel");
        Check(a.save(), "save");
        // The group has records of 8 bytes, so these 4 leave a record open across the move. The
        // other half is written through the new owner, and the count of 1 read below shows that
        // both halves met.
        Check(a.write("\1\2\3\4", 4) == trovex::WriteResult::ok, "half a record");

        trovex::Writer moved(std::move(a));
        Check(!a.is_open() && moved.is_open(), "the move hands the file over");
        Check(moved.write("\5\6\7\10", 4) == trovex::WriteResult::ok, "the other half");
        // moved's destructor closes the file here.
    }
    // CloseMDF4 answers -1 when no file is open, which shows that the destructor had already
    // closed it.
    Check(CloseMDF4() == -1, "the destructor closed the file");
    const auto bytes = Read(first);
    // 168 is the 64-byte identification block plus the 104-byte header block. The size test comes
    // first because the iterators need those bytes.
    Check(bytes.size() > 168 && std::string(bytes.begin() + 16, bytes.begin() + 24) == "wrap    ",
          "program identifier");
    // Links start 24 bytes into a block: the header's first link leads to the data group, and that
    // block's second link, at 32, to the channel group.
    const uint64_t dg = U64(bytes, 64 + 24);
    const uint64_t cg = U64(bytes, dg + 32);
    Check(U64(bytes, cg + 80) == 1, "one whole record counted");
    Check(U64(bytes, cg + 40) == 0, "a null name writes no text block");
    const uint64_t comment = U64(bytes, cg + 64);
    // 25 is the 24-byte block header plus the terminator of an empty text.
    Check(comment != 0 && U64(bytes, comment + 8) == 25, "an empty comment writes an empty text block");

    {
        trovex::Writer b(Utf16(second));
        Check(b.is_open(), "after the first one closed, a new Writer opens");
        Check(b.write("x", 1) == trovex::WriteResult::no_group, "results come back as values");
        // Evaluated left to right: the first close succeeds, the second finds nothing to close.
        Check(b.close() && !b.close(), "close once");
    }
    std::printf("trovex.hpp: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
