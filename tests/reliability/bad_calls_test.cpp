// Bad calls: every exported function with null pointers, in the wrong order,
// with texts that fill their field without a terminator and with absurd
// sizes. Each case runs in a child process of its own, so that it meets the
// library as a freshly loaded one; it must neither crash nor hang, must give
// the result trovex.h documents, and must leave the library able to write
// the next file.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <clocale>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "host_support.h"
#include "mdf_reader.h"

namespace trovex::reliability {
namespace {

// What a case sees: a folder of its own and a way to note deviations.
class Env {
public:
    // The folder must exist by then; RunCases creates it before it starts the child that builds
    // this object.
    explicit Env(std::string folder) : dir(std::move(folder)) {}

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // Returns a temporary. Calling c_str() on it is fine inside the call that uses it, but a
    // pointer kept for a later statement needs a named string, as the cases with a variable p
    // have.
    std::u16string Path16(const std::string& name) const { return U16(Path(name)); }

    template <typename A, typename B>
    void Eq(const A& actual, const B& expected, const std::string& what) {
        // A deviation is noted and the case goes on, so one run lists all of them; RunCases sends
        // the collected text to the parent. Both values pass through std::to_string, so this takes
        // numbers only, and texts are compared with True. Expected sizes are written unsigned, as
        // in 168u, to match the type of size().
        if (!(actual == expected))
            errors += what + ": got " + std::to_string(actual) + ", documented " + std::to_string(expected) + "\n";
    }
    void True(bool condition, const std::string& what) {
        if (!condition) errors += what + "\n";
    }

    // A file open for writing.
    bool Open(const std::string& name = "case.mf4") {
        const std::u16string p = Path16(name);
        // The file is left open for the case. Calling this again without CloseMDF4 is allowed and
        // is itself one of the cases.
        return CreateMDF4(p.c_str(), u"bad", 410, nullptr) == 1;
    }
    // An open file with one channel group of kRecordBytes and a master channel.
    bool OpenWithGroup(const std::string& name = "case.mf4") {
        // Type 2 is a master channel and data type 0 an unsigned integer, filling the first 8
        // bytes of the record. kDataChannel takes the 8 bytes behind it, so both fit in one
        // record.
        const CNDescription master = Channel("index", "", 2, 0, 0, 8);
        // Stops at the first call that fails, so a case only has to check one answer for its
        // setup.
        return Open(name) && CreateCG(u"g", u"c", kRecordBytes) == 1 && CreateCN(&master) == 1;
    }
    std::vector<uint8_t> Bytes(const std::string& name = "case.mf4") const {
        // May run while the library still has the file open, and then shows what has reached the
        // file so far. A file that cannot be opened gives an empty vector, so a size check fails
        // instead of the case breaking off.
        std::ifstream in(Path(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    FileInfo Read(const std::string& name = "case.mf4") const { return ReadMdf(Path(name)); }
    void Sound(const std::string& name, const std::string& what) {
        const FileInfo info = Read(name);
        // Adds the reader's own list of problems, since the bare verdict would not tell the parent
        // what is wrong with a file that is deleted at the end of the run.
        if (!info.Sound()) errors += what + ": the file is not sound:\n" + info.Problems();
    }
    // Sound but for one problem the library still leaves in such a file,
    // which the check must keep finding until the library is changed.
    void SoundBut(const std::string& name, const std::string& what, const std::string& known) {
        const FileInfo info = Read(name);
        if (info.problems.size() == 1 && info.problems[0].find(known) != std::string::npos) return;
        errors += what + ": expected the one problem \"" + known + "\", found:\n" + info.Problems();
    }

    std::string dir;
    std::string errors;
};

std::vector<uint8_t> Records(uint64_t first, uint32_t count) {
    // The count is widened before the multiplication, so the product is not computed in 32 bits.
    std::vector<uint8_t> bytes(size_t{count} * kRecordBytes);
    // Record i gets the running number first + i, so batches with consecutive starts continue one
    // another.
    for (uint32_t i = 0; i < count; ++i) FillRecord(bytes.data() + size_t{i} * kRecordBytes, first + i);
    return bytes;
}

std::string IdText(const std::vector<uint8_t>& bytes, size_t at, size_t length) {
    // A file too short for the range gives an empty text, which matches no expected identifier,
    // instead of a read past the vector.
    return bytes.size() >= at + length ? std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length))
                                       : std::string();
}

// A description whose last byte lies right before a page nobody may touch:
// reading one code unit past any field's end of convComment faults.
class GuardedDescription {
public:
    GuardedDescription() {
        const size_t page = 4096;
        // Rounds the structure up to whole pages and adds one for the guard. With the 6216 bytes
        // of CNDescription that is 10311 / 4096 = 2 pages, plus 1, so 3 pages or 12288 bytes.
        const size_t pages = (sizeof(CNDescription) + page - 1) / page + 1;
        size = pages * page;
#ifdef _WIN32
        mapping = static_cast<uint8_t*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD previous = 0;
        ::VirtualProtect(mapping + (pages - 1) * page, page, PAGE_NOACCESS, &previous);
#else
        mapping = static_cast<uint8_t*>(::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(mapping + (pages - 1) * page, page, PROT_NONE);
#endif
        // Counts back from the start of the guard page. With 2 usable pages the description starts
        // at 8192 - 6216 = 1976, a multiple of 8, so its doubles are aligned. Its last field ends
        // exactly at 8192, where touching the next byte faults.
        description = reinterpret_cast<CNDescription*>(mapping + (pages - 1) * page - sizeof(CNDescription));
    }
#ifdef _WIN32
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, the guard page included.
    ~GuardedDescription() { ::VirtualFree(mapping, 0, MEM_RELEASE); }
#else
    // Unmaps the full size, guard page included. The object owns the mapping without any copy
    // handling, so it is used in place and not copied.
    ~GuardedDescription() { ::munmap(mapping, size); }
#endif
    CNDescription* description;

private:
    uint8_t* mapping;
    size_t size;
};

template <size_t N>
void FillWithout0(char16_t (&field)[N], char16_t unit) {
    // Taking the array by reference keeps its length, so the last unit, where a terminator would
    // stand, is overwritten as well.
    for (char16_t& u : field) u = unit;
}

struct BadCall {
    // Only the pointer is kept, so the text must outlive the list; the cases pass string literals.
    const char* what;
    std::function<void(Env&)> run;
};

// Lies behind the 8-byte master channel of OpenWithGroup, at offset 8. Cases that expect a refusal
// use it too, so that a fault in the description cannot be the reason for the 0.
const CNDescription kDataChannel = Channel("time", "s", 0, 4, 8, 8);

// Only builds the list; nothing is called in the library until RunCases runs an entry in its
// child. The entries capture nothing and share no state but the Env they are given, so their order
// is free and each can be read alone.
std::vector<BadCall> Cases() {
    std::vector<BadCall> cases;
    auto add = [&](const char* what, std::function<void(Env&)> run) { cases.push_back({what, std::move(run)}); };

    // Before any CreateMDF4: no file object at all.
    add("SaveMDF4 before any file", [](Env& e) { e.Eq(SaveMDF4(), 0, "SaveMDF4"); });
    // CloseMDF4 tells "nothing open" (-1) apart from a close that worked (1), unlike SaveMDF4,
    // which answers 0 without a file.
    add("CloseMDF4 before any file", [](Env& e) { e.Eq(CloseMDF4(), -1, "CloseMDF4"); });
    // These functions return nothing, so the case proves only that the calls come back: a crash or
    // hang shows in the child's result, and StillUsable then shows that no harm was left behind.
    add("CreateHD and CreateFH before any file", [](Env&) {
        CreateHD(u"<HDcomment/>", 1, 1);
        CreateFH(u"<FHcomment/>");
        CreateHD(nullptr, 0, 0);
        CreateFH(nullptr);
    });
    add("CreateDG before any file", [](Env& e) { e.Eq(CreateDG(), 0, "CreateDG"); });
    add("CreateCG before any file", [](Env& e) { e.Eq(CreateCG(u"g", u"c", 8), 0, "CreateCG"); });
    add("SetCGCycleCount before any file", [](Env&) { SetCGCycleCount(5); });
    add("CreateCN before any file", [](Env& e) { e.Eq(CreateCN(&kDataChannel), 0, "CreateCN"); });
    add("WriteData before any file", [](Env& e) {
        // A complete, valid record, so that the missing file is the only thing WriteData can
        // object to.
        const auto r = Records(0, 1);
        e.Eq(WriteData(r.data(), kRecordBytes, 0), TROVEX_WRITE_NO_FILE, "WriteData");
    });

    // CreateMDF4 with bad arguments.
    add("CreateMDF4 with a NULL path, then every other call", [](Env& e) {
        // After the refused call there must be no half-made file object: each of the following
        // calls has to answer as it does before any CreateMDF4, down to -1 from CloseMDF4.
        e.Eq(CreateMDF4(nullptr, u"p", 410, nullptr), 0, "CreateMDF4(NULL)");
        e.Eq(SaveMDF4(), 0, "SaveMDF4");
        e.Eq(CreateDG(), 0, "CreateDG");
        e.Eq(CreateCG(u"g", u"c", 8), 0, "CreateCG");
        e.Eq(CreateCN(&kDataChannel), 0, "CreateCN");
        SetCGCycleCount(1);
        CreateHD(u"x", 0, 0);
        CreateFH(u"x");
        const auto r = Records(0, 1);
        e.Eq(WriteData(r.data(), kRecordBytes, 0), TROVEX_WRITE_NO_FILE, "WriteData");
        e.Eq(CloseMDF4(), -1, "CloseMDF4");
    });
    add("CreateMDF4 with an empty path", [](Env& e) { e.Eq(CreateMDF4(u"", u"p", 410, nullptr), 0, "CreateMDF4"); });
    add("CreateMDF4 on a folder", [](Env& e) {
        // The case's own folder, which is sure to exist, so the refusal comes from its being a
        // folder and not from a missing path.
        const std::u16string p = U16(e.dir);
        e.Eq(CreateMDF4(p.c_str(), u"p", 410, nullptr), 0, "CreateMDF4");
    });
    add("CreateMDF4 in a folder that does not exist", [](Env& e) {
        // Nothing creates the folder "missing", and the library is not expected to do so.
        const std::u16string p = e.Path16("missing/f.mf4");
        e.Eq(CreateMDF4(p.c_str(), u"p", 410, nullptr), 0, "CreateMDF4");
    });
    add("CreateMDF4 on a file another writer holds", [](Env& e) {
        const std::string path = e.Path("held.mf4");
        // The temporary stream is destroyed at the end of the statement, so the byte is on disk
        // and the file closed before the other writer opens it. That one byte later shows whether
        // the file was emptied.
        std::ofstream(path).put('x');
        const std::u16string p = U16(path);
#ifdef _WIN32
        // Another writer as Windows programs hold a file: shared for reading only.
        const HANDLE other = ::CreateFileW(reinterpret_cast<const wchar_t*>(p.c_str()), GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        e.True(other != INVALID_HANDLE_VALUE, "the other writer opens the file");
#else
        const int other = ::open(path.c_str(), O_RDWR);
        // A flock lock belongs to this particular open of the file, so it stands against another
        // open even within the same process. LOCK_NB makes a failure show at once instead of
        // waiting.
        e.True(other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) == 0, "the other writer takes its lock");
#endif
        e.Eq(CreateMDF4(p.c_str(), u"p", 410, nullptr), 0, "CreateMDF4");
        // Refusing is not enough: the library must find the file held before it cuts it to length
        // 0, or the other writer's data would be gone in spite of the result 0.
        e.Eq(e.Bytes("held.mf4").size(), 1u, "size of the held file (not emptied)");
#ifdef _WIN32
        ::CloseHandle(other);
#else
        ::close(other);
#endif
    });
    add("CreateMDF4 twice on the same path without CloseMDF4", [](Env& e) {
        e.True(e.Open(), "first CreateMDF4");
        // The second call has to close the first file before it opens the path, otherwise it would
        // meet its own lock and fail as in the case above.
        e.True(e.Open(), "second CreateMDF4 (closes the first file, takes the lock again)");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        // 64 bytes of identification and 104 of header. More would mean that the second file was
        // written behind the first instead of replacing it.
        e.Eq(e.Bytes().size(), 168u, "file size");
    });
    add("CreateMDF4 with NULL program and NULL locale", [](Env& e) {
        const std::u16string p = e.Path16("case.mf4");
        // A null locale only asks for the current name. The answer is copied into a string because
        // a later setlocale call may overwrite the buffer it points to.
        const std::string before = std::setlocale(LC_ALL, nullptr);
        e.Eq(CreateMDF4(p.c_str(), nullptr, 410, nullptr), 1, "CreateMDF4");
        // The identifier is the 8-byte field at offset 16, padded with spaces, so the six letters
        // are followed by two.
        e.True(IdText(e.Bytes(), 16, 8) == "trovex  ", "default program identifier");
        e.True(before == std::setlocale(LC_ALL, nullptr), "process locale unchanged");
    });
    add("CreateMDF4 with a program identifier of 4000 code units", [](Env& e) {
        const std::u16string p = e.Path16("case.mf4");
        const std::u16string program(4000, u'q');
        e.Eq(CreateMDF4(p.c_str(), program.c_str(), 410, nullptr), 1, "CreateMDF4");
        // The file is read while still open and the case never closes it, so StillUsable has to
        // start its own file from that state.
        e.True(IdText(e.Bytes(), 16, 8) == "qqqqqqqq", "identifier cut to 8 bytes");
    });
    add("CreateMDF4 with lone surrogates in path and program", [](Env& e) {
        std::u16string p = e.Path16("x");
        p += u'\xD800';
        p += u".mf4";
        // No two units here form a pair: a low surrogate comes first, and the high one after it is
        // followed by a letter. In the path the high surrogate is followed by a full stop.
        const char16_t program[] = {u'\xDC00', u'\xD800', u'a', 0};
#ifdef _WIN32
        // The path goes to the system as given: whether a name with a lone
        // surrogate is valid is the file system's (NTFS takes it, the Unix
        // names under wine do not). The program identifier is converted.
        const int created = CreateMDF4(p.c_str(), program, 410, nullptr);
        // Either outcome of the creation is accepted, but the close must agree with it: 1 for a
        // file that was made, -1 for one that was not.
        e.Eq(CloseMDF4(), created == 1 ? 1 : -1, "CloseMDF4");
        const std::u16string plain = e.Path16("case.mf4");
        e.Eq(CreateMDF4(plain.c_str(), program, 410, nullptr), 1, "CreateMDF4 (lone surrogates in the program)");
#else
        e.Eq(CreateMDF4(p.c_str(), program, 410, nullptr), 1, "CreateMDF4");
#endif
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
    });
    add("CreateMDF4 with a locale of 300 code units and an unknown one", [](Env& e) {
        const std::u16string p = e.Path16("case.mf4");
        const std::string before = std::setlocale(LC_ALL, nullptr);
        const std::u16string locale(300, u'x');
        // The file stays open, and the call with the unknown locale below replaces it at the same
        // path, so both names are tried against the same saved process locale.
        e.Eq(CreateMDF4(p.c_str(), u"p", 410, locale.c_str()), 1, "CreateMDF4 (long locale)");
        e.True(before == std::setlocale(LC_ALL, nullptr), "process locale unchanged by a long name");
        e.Eq(CreateMDF4(p.c_str(), u"p", 410, u"xx-YY"), 1, "CreateMDF4 (unknown locale)");
        CreateFH(u"<FHcomment/>");  // a conversion with the unknown locale stored
        e.True(before == std::setlocale(LC_ALL, nullptr), "process locale unchanged by an unknown name");
    });
    // Calls in the wrong order.
    add("CloseMDF4 twice", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CloseMDF4(), 1, "first CloseMDF4");
        e.Eq(CloseMDF4(), -1, "second CloseMDF4");
    });
    add("every call after CloseMDF4", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        // Taken after the close, so that bytes written by closing itself are not blamed on the
        // calls that follow.
        const auto size = e.Bytes().size();
        e.Eq(SaveMDF4(), 0, "SaveMDF4");
        e.Eq(CreateDG(), 0, "CreateDG");
        e.Eq(CreateCG(u"g", u"c", 8), 0, "CreateCG");
        e.Eq(CreateCN(&kDataChannel), 0, "CreateCN");
        CreateHD(u"x", 0, 0);
        CreateFH(u"x");
        SetCGCycleCount(3);
        const auto r = Records(0, 2);
        e.Eq(WriteData(r.data(), 2 * kRecordBytes, 0), TROVEX_WRITE_NO_FILE, "WriteData");
        e.Eq(e.Bytes().size(), size, "file size after the calls");
    });
    add("CreateCN and WriteData before any CreateCG", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCN(&kDataChannel), 0, "CreateCN");
        const auto r = Records(0, 1);
        // The result differs from that of a missing file: here a file is open and only the channel
        // group is lacking. SetCGCycleCount has no result, so it merely has to return.
        e.Eq(WriteData(r.data(), kRecordBytes, 0), TROVEX_WRITE_NO_GROUP, "WriteData");
        SetCGCycleCount(7);
    });
    add("CreateCN, SetCGCycleCount and WriteData after CreateDG, before CreateCG", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        // Starting a new data group ends the current channel group. The calls below must not fall
        // back on the group of the setup, and the new data group, left without any channel group,
        // must still give a sound file.
        e.Eq(CreateDG(), 1, "CreateDG");
        e.Eq(CreateCN(&kDataChannel), 0, "CreateCN");
        SetCGCycleCount(9);
        const auto r = Records(0, 1);
        e.Eq(WriteData(r.data(), kRecordBytes, 0), TROVEX_WRITE_NO_GROUP, "WriteData");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Sound("case.mf4", "file");
    });
    add("WriteData before SaveMDF4, channels added after records", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        const auto r = Records(0, 4);
        e.Eq(WriteData(r.data(), 2 * kRecordBytes, 0), TROVEX_WRITE_OK, "WriteData");
        // Adding a channel has to update the group on disk while its records are already there.
        // Writing then resumes at the third record, and the total of 4 shows that neither batch
        // was lost.
        e.Eq(CreateCN(&kDataChannel), 1, "CreateCN after records");
        e.Eq(WriteData(r.data() + 2 * kRecordBytes, 2 * kRecordBytes, 0), TROVEX_WRITE_OK, "WriteData");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.Eq(info.StoredRecords(), 4u, "records stored");
    });
    // SaveMDF4 forgotten: the first WriteData of each data group and
    // CloseMDF4 store the header block's links, so readers find every record,
    // while the file is open and after the close.
    add("a host that never calls SaveMDF4", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        CreateFH(u"<FHcomment><TX>first</TX></FHcomment>");
        const CNDescription master = Channel("index", "", TROVEX_CHANNEL_MASTER, TROVEX_DATA_UNSIGNED, 0, 8);
        e.Eq(CreateCG(u"g", u"c", kRecordBytes), 1, "CreateCG");
        e.Eq(CreateCN(&master), 1, "CreateCN");
        const auto r = Records(0, 10);
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()), 0), TROVEX_WRITE_OK, "WriteData");
        // Read before any close or save, so it shows what a reader sees in a file that is still
        // being written.
        FileInfo info = e.Read();
        e.True(info.Sound(), "the live file sound:\n" + info.Problems());
        e.Eq(info.StoredRecords(), 10u, "records the live file leads to");
        e.Eq(info.historyEntries, 1u, "history entries of the live file");
        e.Eq(CreateDG(), 1, "CreateDG");
        e.Eq(CreateCG(u"second", u"", kRecordBytes), 1, "CreateCG");
        e.Eq(CreateCN(&master), 1, "CreateCN");
        // Half of 10 records of 24 bytes is 120 bytes, or 5 records, which with the 10 of the
        // first data group makes the 15 expected below.
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()) / 2, 0), TROVEX_WRITE_OK, "WriteData");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        info = e.Read();
        e.True(info.Sound(), "the closed file sound:\n" + info.Problems());
        e.Eq(info.dataGroups.size(), 2u, "data groups");
        e.Eq(info.StoredRecords(), 15u, "records the file leads to");
    });
    add("CreateHD 100 times, CreateFH 1000 times, CreateDG 1000 times", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        // The first call, with i = 0, passes the comment that must survive; the 99 others change
        // the start time but may not replace it.
        for (int i = 0; i < 100; ++i) CreateHD(i % 2 == 0 ? u"<HDcomment>first</HDcomment>" : u"later", i, 0);
        for (int i = 0; i < 1000; ++i) CreateFH(u"<FHcomment/>");
        for (int i = 0; i < 1000; ++i) e.Eq(CreateDG(), 1, "CreateDG");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.True(info.headerComment == "<HDcomment>first</HDcomment>", "the first HD comment kept");
        e.Eq(info.historyEntries, 1000u, "FH blocks");
        e.Eq(info.dataGroups.size(), 1000u, "data groups");
    });

    // Null pointers and texts.
    add("NULL comments, NULL group texts", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        CreateHD(nullptr, 0, 0);
        CreateFH(nullptr);
        e.Eq(CreateCG(nullptr, nullptr, kRecordBytes), 1, "CreateCG(NULL, NULL)");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.True(info.headerComment.empty() && info.historyEntries == 1, "no HD comment, one FH");
        // The sizes are tested first and && stops there, so a file that lacks the group is
        // reported as wrong instead of being indexed out of range.
        e.True(!info.dataGroups.empty() && !info.dataGroups[0].groups.empty() &&
                   info.dataGroups[0].groups[0].name.empty() && !info.dataGroups[0].groups[0].hasComment,
               "a group without texts");
    });
    add("CreateCN(NULL)", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        // A channel group is open, so the null pointer is the only reason left for the 0.
        e.Eq(CreateCN(nullptr), 0, "CreateCN(NULL)");
    });
    add("WriteData(NULL, n) and WriteData(NULL, 0)", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        // A null pointer is an error only when bytes are to be read from it. With length 0, as in
        // the next call, there is nothing to read and the result is OK.
        e.Eq(WriteData(nullptr, 10, 0), TROVEX_WRITE_BAD_ARGUMENT, "WriteData(NULL, 10)");
        e.Eq(WriteData(nullptr, 0, 0), TROVEX_WRITE_OK, "WriteData(NULL, 0)");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Sound("case.mf4", "file");
    });
    add("CNDescription with every text filling its field, no terminator, against a guard page", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCG(u"g", u"", 8), 1, "CreateCG");
        GuardedDescription guarded;
        CNDescription& d = *guarded.description;
        // Writes the whole structure right up to the guard page. The texts are filled afterwards,
        // since this assignment sets them as well.
        d = Channel("", "", 0, 4, 0, 8);
        FillWithout0(d.name, u'n');
        FillWithout0(d.unit, u'u');
        FillWithout0(d.comment, u'c');
        FillWithout0(d.convName, u'N');
        FillWithout0(d.convUnit, u'U');
        FillWithout0(d.convComment, u'C');
        e.Eq(CreateCN(&d), 1, "CreateCN, data channel");
        // The same description goes in a second time as a master channel, so its unterminated
        // texts are read for both channel types.
        d.channelType = 2;
        e.Eq(CreateCN(&d), 1, "CreateCN, master channel");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        const bool found = !info.dataGroups.empty() && !info.dataGroups[0].groups.empty() &&
                           info.dataGroups[0].groups[0].channels.size() == 2;
        e.True(found, "two channels");
        if (found) {
            const ChannelInfo& c = info.dataGroups[0].groups[0].channels[0];
            // The guard page only catches a read past convComment, the last field. A read past
            // name or unit stays inside the structure and does not fault, so the exact length of
            // 512 is what shows it.
            e.True(c.name == std::string(512, 'n') && c.unit == std::string(512, 'u'),
                   "texts read to the end of their fields");
        }
    });
    add("CNDescription of all-ones bytes (NaN ranges, U+FFFF texts, negative sizes)", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        CNDescription d;
        // Every integer becomes -1, every double a NaN and every text unit 0xFFFF, which also
        // leaves the texts without a terminator.
        std::memset(&d, 0xFF, sizeof d);
        e.Eq(CreateCN(&d), 1, "CreateCN");
        d.flags = 8;
        d.dataType = 4;
        d.byteCount = INT32_MAX;
        // The extremes make arithmetic on the position risky: turning either number into bits, a
        // factor of 8, leaves the range of 32 bits. The case checks the results of the calls and
        // not the soundness of the file, as such a channel cannot lie inside a record.
        d.byteOffset = INT32_MIN;
        e.Eq(CreateCN(&d), 1, "CreateCN with range valid and absurd position");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
    });
    add("a header comment of one million code units", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        // U+00E4 takes two bytes in UTF-8, so a million units become the 2,000,000 bytes expected
        // below. A cut anywhere would show in that number.
        const std::u16string comment(1'000'000, u'\x00e4');
        CreateHD(comment.c_str(), 0, 0);
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Eq(e.Read().headerComment.size(), 2'000'000u, "UTF-8 bytes of the comment");
    });

    // Absurd numbers and sizes.
    add("SetCGCycleCount on a group with records", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        const auto r = Records(0, 5);
        e.Eq(WriteData(r.data(), 5 * kRecordBytes, 0), TROVEX_WRITE_OK, "WriteData");
        // Five records are stored by now, so the preset of 1000 contradicts them. CreateCN then
        // makes the library write the group, which is the moment a wrong count would reach the
        // file.
        SetCGCycleCount(1000);
        e.Eq(CreateCN(&kDataChannel), 1, "CreateCN writes the group");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "the count stays the records stored:\n" + info.Problems());
    });
    add("WriteData with block size 0 (the default)", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        // 10000 records of 24 bytes, 240,000 bytes in a single call.
        const auto r = Records(0, 10000);
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()), 0), TROVEX_WRITE_OK, "WriteData");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        e.Eq(SaveMDF4(), 0, "SaveMDF4 after CloseMDF4");
    });
    add("WriteData with block size 1", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        const auto r = Records(0, 50);
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        // A block of 1 byte could not hold a record. Raised to one record of 24 bytes, the 50
        // records give exactly 50 data blocks, which is checked below.
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()), 1), TROVEX_WRITE_OK, "WriteData");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.True(!info.dataGroups.empty() && info.dataGroups[0].dataBlocks == 50, "the block raised to one record");
        e.Eq(info.StoredRecords(), 50u, "records stored");
    });
    add("WriteData with block size 4 GiB - 1 (capped at 4 MiB)", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        const auto r = Records(0, 200000);  // 4.8 MB: two blocks
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        // The data is 4,800,000 bytes and 4 MiB is 4,194,304, so the cap forces a second block.
        // Had the requested size been used, one block would have been enough.
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()), 0xFFFFFFFFu), TROVEX_WRITE_OK, "WriteData");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.True(!info.dataGroups.empty() && info.dataGroups[0].dataBlocks == 2, "two blocks of at most 4 MiB");
    });
    add("WriteData of a record split over calls and of length 0", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        const auto r = Records(0, 3);
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        // The first call ends inside the first 24-byte record and the empty call must not disturb
        // that state. The last call brings the other 62 of 72 bytes, so the library has to join
        // pieces across calls to reach 3 records.
        e.Eq(WriteData(r.data(), 10, 0), TROVEX_WRITE_OK, "first 10 bytes");
        e.Eq(WriteData(r.data(), 0, 0), TROVEX_WRITE_OK, "nothing");
        e.Eq(WriteData(r.data() + 10, static_cast<uint32_t>(r.size()) - 10, 0), TROVEX_WRITE_OK, "the rest");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.Eq(info.StoredRecords(), 3u, "records stored");
    });
    return cases;
}

// Declarations that cannot give a sound file whatever follows are refused
// with the result trovex.h gives for them, and change nothing; those that
// can are kept, and the file they leave is sound.
std::vector<BadCall> Declarations() {
    // Built like Cases: the entries run later, each in its own child. The refused ones mostly
    // compare the file before and after the call, the kept ones read the finished file back.
    std::vector<BadCall> cases;
    auto add = [&](const char* what, std::function<void(Env&)> run) { cases.push_back({what, std::move(run)}); };

    // Refused.
    add("refused: CreateMDF4 with a version outside 4.00 to 4.99", [](Env& e) {
        // 399 and 500 are the nearest values outside the range on either side, and -410 would pass
        // if the sign were lost. Each version gets its own file name, so the test for existence
        // cannot be misled by an earlier round.
        for (const int32_t version : {0, 300, 399, 500, 1000, -1, -410, INT32_MIN, INT32_MAX}) {
            const std::string name = "v" + std::to_string(version) + ".mf4";
            e.Eq(CreateMDF4(e.Path16(name).c_str(), u"p", version, nullptr), 0, "CreateMDF4 version " + name);
            e.True(!std::filesystem::exists(e.Path(name)), "no file made for " + name);
        }
        std::ofstream(e.Path("kept.mf4")) << "x";
        // The version has to be checked before the path is opened for writing, because opening
        // would empty the file that is already there.
        e.Eq(CreateMDF4(e.Path16("kept.mf4").c_str(), u"p", 310, nullptr), 0, "CreateMDF4 version 310");
        e.Eq(e.Bytes("kept.mf4").size(), 1u, "a file at the path is left as it was");
        e.Eq(CloseMDF4(), -1, "CloseMDF4: no file open");
    });
    add("refused: CreateCG with negative record bytes", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        const auto before = e.Bytes();
        e.Eq(CreateCG(u"g", u"c", -1), 0, "CreateCG(-1)");
        e.Eq(CreateCG(u"g", u"c", INT32_MIN), 0, "CreateCG(INT32_MIN)");
        e.True(e.Bytes() == before, "the file unchanged");
        // The result for a missing group shows that neither refused call left a channel group
        // behind as the current one.
        const auto r = Records(0, 1);
        e.Eq(WriteData(r.data(), kRecordBytes, 0), TROVEX_WRITE_NO_GROUP, "WriteData: no group made");
        e.Eq(CreateCG(u"g", u"c", kRecordBytes), 1, "CreateCG made again with a size");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        // Exactly one of each: the refused calls did not leave an empty data group in front of the
        // good one either.
        e.True(info.dataGroups.size() == 1 && info.dataGroups[0].groups.size() == 1, "one data group, one group");
    });
    add("refused: records into a channel group of 0 record bytes", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCG(u"empty", u"", 0), 1, "CreateCG(0 bytes)");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Eq(WriteData(nullptr, 0, 0), TROVEX_WRITE_OK, "WriteData of nothing");
        const auto before = e.Bytes();
        const auto r = Records(0, 2);
        // The 48 bytes can never add up to a record of 0 bytes, so they are refused as a bad
        // argument. The empty call before them is fine, and the group itself may stay in the file.
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()), 0), TROVEX_WRITE_BAD_ARGUMENT, "WriteData of 48 bytes");
        e.True(e.Bytes() == before, "the file unchanged");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        e.Sound("case.mf4", "file");
    });
    add("refused: a channel group into a data group that holds records", [](Env& e) {
        e.True(e.OpenWithGroup(), "setup");
        const auto r = Records(0, 5);
        e.Eq(WriteData(r.data(), 3 * kRecordBytes, 0), TROVEX_WRITE_OK, "WriteData, first group");
        const auto before = e.Bytes();
        // The data group holds records of the first group by now, so a second one is refused. The
        // refusal must also leave the first group current, which the next WriteData relies on to
        // bring the total to 5.
        e.Eq(CreateCG(u"second", u"", kRecordBytes), 0, "CreateCG in the same data group");
        e.True(e.Bytes() == before, "the file unchanged");
        e.Eq(WriteData(r.data() + 3 * kRecordBytes, 2 * kRecordBytes, 0), TROVEX_WRITE_OK,
             "WriteData goes on in the first group");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.Eq(info.StoredRecords(), 5u, "records stored");
    });
    add("kept: a second channel group before any records; refused: records for either", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCG(u"first", u"", kRecordBytes), 1, "CreateCG");
        e.Eq(CreateCG(u"second", u"", kRecordBytes), 1, "a second CreateCG in the same data group");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const auto before = e.Bytes();
        const auto r = Records(0, 1);
        // WriteData has no parameter to name a group, and with two groups in one data group the
        // records could not be told apart. It therefore refuses even though the second group is
        // the current one.
        e.Eq(WriteData(r.data(), kRecordBytes, 0), TROVEX_WRITE_WRONG_GROUP, "WriteData");
        e.True(e.Bytes() == before, "the file unchanged");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        const FileInfo info = e.Read();
        e.True(info.Sound(), "file sound:\n" + info.Problems());
        e.True(info.dataGroups.size() == 1 && info.dataGroups[0].groups.size() == 2, "two groups, no data");
    });
    add("refused: CreateHD with a start time outside 1970 to 2554 or undefined time flags", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        const auto before = e.Bytes();
        // The field holds nanoseconds in 64 bits without sign, at most 18446744073709551615.
        // 18446744074 seconds is the first whole second that no longer fits. The flag value 0x100
        // would turn into 0 if it were cut to a byte before the check.
        const std::pair<int64_t, uint32_t> refused[] = {{-1, 0}, {INT64_MIN, 0}, {18446744074, 0}, {INT64_MAX, 0},
                                                        {0, 4}, {0, 0x100}, {1700000000, 0xFF}, {0, 0xFFFFFFFFu}};
        for (const auto& [time, flags] : refused) CreateHD(u"<HDcomment><TX>refused</TX></HDcomment>", time, flags);
        // CreateHD returns nothing, so the unchanged bytes are the only evidence of the refusal.
        e.True(e.Bytes() == before, "the file unchanged, no comment written");
        // The first comment accepted is the one that stays, as another case shows. Had a refused
        // call slipped its comment in, this one would be ignored and the file would read
        // "refused".
        CreateHD(u"<HDcomment><TX>kept</TX></HDcomment>", 0, 0);
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.True(e.Read().headerComment == "<HDcomment><TX>kept</TX></HDcomment>", "the comment of the call kept");
    });

    // Kept.
    add("kept: versions 4.00, 4.10 and 4.99", [](Env& e) {
        for (const int32_t version : {400, 410, 499}) {
            e.Eq(CreateMDF4(e.Path16("case.mf4").c_str(), u"p", version, nullptr), 1, "CreateMDF4 " + std::to_string(version));
            e.Eq(CloseMDF4(), 1, "CloseMDF4");
            const auto bytes = e.Bytes();
            // The number is stored low byte first, so 410 is 0x9A, 0x01. A file too short for it
            // gives -1, which equals none of the versions.
            e.Eq(bytes.size() > 29 ? bytes[28] | (bytes[29] << 8) : -1, version, "the version number");
            e.Sound("case.mf4", "file of version " + std::to_string(version));
        }
    });
    add("kept: CreateHD at both ends of the time field, with every defined flag", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        // 18446744073 seconds is the last whole second that fits the field. The flags run through
        // 0 to 3, every combination of the two defined bits.
        const std::pair<int64_t, uint32_t> kept[] = {{0, 0}, {18446744073, 1}, {1700000000, 2}, {1700000000, 3}};
        for (const auto& [time, flags] : kept) {
            // The null comment adds no block, so only the header changes, and it is read back
            // without a SaveMDF4 because CreateHD writes it directly.
            CreateHD(nullptr, time, flags);
            const auto bytes = e.Bytes();
            uint64_t stored = 0;
            // The start time lies at 72 in the header block, behind 24 bytes of block header and 6
            // links of 8. The flags follow at 84, after the 8 bytes of time and two 2-byte
            // offsets. The copy takes the host's byte order, which has to be little-endian like
            // the file.
            std::memcpy(&stored, bytes.data() + 64 + 72, 8);
            e.True(stored == static_cast<uint64_t>(time) * 1000000000ull && bytes[64 + 84] == flags,
                   "start time " + std::to_string(time) + " and flags " + std::to_string(flags) + " stored");
        }
        e.Sound("case.mf4", "file");
    });
    add("kept: a channel group of 0 record bytes without records", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCG(u"empty", u"", 0), 1, "CreateCG(0 bytes)");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        e.Sound("case.mf4", "file");
    });
    add("kept: a channel group of INT32_MAX record bytes", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCG(u"huge", u"", INT32_MAX), 1, "CreateCG(INT32_MAX)");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const auto r = Records(0, 2);
        // 48 bytes are far less than one record of 2147483647. They are accepted as the start of a
        // record, and closing the file with that record unfinished must still leave it sound.
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()), 0), TROVEX_WRITE_OK, "WriteData of part of a record");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        e.Sound("case.mf4", "file");
    });
    add("kept: a cycle count preset for a group that gets no records", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCG(u"g", u"", 8), 1, "CreateCG");
        // With no records to contradict it, the preset is stored as given, and the largest value
        // shows that it is not narrowed on the way.
        SetCGCycleCount(UINT64_MAX);
        e.Eq(CreateCN(&kDataChannel), 1, "CreateCN writes the group");
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const FileInfo info = e.Read();
        e.True(!info.dataGroups.empty() && !info.dataGroups[0].groups.empty() &&
                   info.dataGroups[0].groups[0].cycleCount == UINT64_MAX,
               "the count kept as given");
    });
    add("kept: a cycle count preset, then records: the records' count", [](Env& e) {
        e.True(e.Open(), "CreateMDF4");
        e.Eq(CreateCG(u"g", u"", kRecordBytes), 1, "CreateCG");
        // The counterpart of the case above: as soon as records arrive, their number replaces the
        // preset, so 5 and not 1000 has to stand in the file.
        SetCGCycleCount(1000);
        e.Eq(SaveMDF4(), 1, "SaveMDF4");
        const auto r = Records(0, 5);
        e.Eq(WriteData(r.data(), static_cast<uint32_t>(r.size()), 0), TROVEX_WRITE_OK, "WriteData");
        e.Eq(CloseMDF4(), 1, "CloseMDF4");
        e.Sound("case.mf4", "file");
    });
    return cases;
}

// The check after every case: the library still writes a sound file.
std::string StillUsable(Env& e) {
    const std::string path = e.Path("after.mf4");
    // Runs in the same child right after the case, whatever state that left, including a file
    // still open. The step results are ignored here, as the final answer of the declaration is
    // enough.
    bool declared = DeclareMeasurement(path, [](const StepResult&) {});
    const auto r = Records(0, 10);
    const int32_t written = WriteData(r.data(), static_cast<uint32_t>(r.size()), 0);
    const int32_t closed = CloseMDF4();
    // The file is read even when an earlier step failed, so that the message can name the reader's
    // problems beside the results of the calls.
    const FileInfo info = ReadMdf(path);
    if (declared && written == TROVEX_WRITE_OK && closed == 1 && info.Sound() && info.StoredRecords() == 10) return "";
    return "the next file fails: declared " + std::to_string(declared) + ", WriteData " + std::to_string(written) +
           ", CloseMDF4 " + std::to_string(closed) + ", " + std::to_string(info.StoredRecords()) + " records\n" +
           info.Problems();
}

int ProcessId() {
#ifdef _WIN32
    // A child started for one case works in its parent's folder.
    if (const char* parent = std::getenv("TROVEX_BAD_CALLS_PARENT")) return std::atoi(parent);
    // The parent finds no variable, takes its own id and stores it. Children inherit the variable
    // and so arrive at the same folder, as does a second call in the parent.
    const int id = ::_getpid();
    ::SetEnvironmentVariableA("TROVEX_BAD_CALLS_PARENT", std::to_string(id).c_str());
    return id;
#else
    // No variable is needed here: RunCases asks once, before it starts a child, and hands the
    // finished path on.
    return ::getpid();
#endif
}

// Runs every case in a child of its own, in a folder of its own; the
// deviations from what trovex.h documents.
std::vector<std::string> RunCases(const std::vector<BadCall>& cases, const std::string& name) {
    const std::string root = (std::filesystem::temp_directory_path() /
                              ("trovex_" + name + "_" + std::to_string(ProcessId()))).string();
    std::vector<std::string> wrong;
    for (size_t i = 0; i < cases.size(); ++i) {
        // A folder for each index lets all cases use the name case.mf4 without meeting each
        // other's files or locks.
        const std::string dir = root + "/" + std::to_string(i);
        std::filesystem::create_directories(dir);
        const ChildResult child = RunInChild([&](const auto& send) {
            Env e(dir);
            cases[i].run(e);
            // Appended after the case's own deviations, so a case that went wrong still shows
            // whether the library recovered.
            e.errors += StillUsable(e);
            // Sent once at the end, so a child that crashes sends nothing here and is recognised
            // by its exit. An empty text means that the case passed.
            send(e.errors);
        });
        // A child that crashed or hung is reported by how it ended, along with any output it gave.
        // One that ended normally counts as wrong only if it sent deviations.
        if (!child.finished || child.exitCode != 0)
            wrong.push_back(std::string(cases[i].what) + ": " + child.Describe() + "\n" + child.output);
        else if (!child.output.empty())
            wrong.push_back(std::string(cases[i].what) + ":\n" + child.output);
    }
    // Removes the files of failed cases too, so the messages gathered above have to be enough to
    // explain a failure.
    std::filesystem::remove_all(root);
    std::printf("%s cases tried: %zu, wrong: %zu\n", name.c_str(), cases.size(), wrong.size());
    return wrong;
}

TEST(BadCalls, EveryExportedFunction) {
    // ADD_FAILURE does not end the test, so every wrong case is listed in one run.
    for (const std::string& w : RunCases(Cases(), "bad_calls")) ADD_FAILURE() << w;
}

TEST(BadCalls, DeclarationsThatCannotGiveASoundFileAreRefusedTheOthersKept) {
    // The name differs from that of the first test because it is part of the folder's name, and
    // both tests may run under the same process id.
    for (const std::string& w : RunCases(Declarations(), "declarations")) ADD_FAILURE() << w;
}

}  // namespace
}  // namespace trovex::reliability
