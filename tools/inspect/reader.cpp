/*
 * Gives checked random access to the blocks of a measurement file on disk or in memory. Follow is
 * the gate: it takes a link, tests that a block of an allowed kind starts there and fits the file,
 * and returns a BlockInfo that Load turns into links and data; the text calls build on both. A
 * problem that makes a block unusable is reported and yields an empty optional, so callers can go
 * on. Visits leave traces for later steps: checked blocks, extents for CheckOverlaps and hashes
 * for Changed. Open, OpenBytes or OpenView must come before any read.
 */
#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include "md_text.h"

namespace trovex::inspect {

namespace {

// Moves the stream to byte `at`, with 64-bit positions on every platform.
bool SeekTo(std::FILE* file, uint64_t at) {
    // Seek offsets are signed: a larger position would turn negative in the casts below.
    if (at > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
#ifdef _WIN32
    return ::_fseeki64(file, static_cast<__int64>(at), SEEK_SET) == 0;
#else
    return ::fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

// Why `name` cannot be read as a file, or "" when it can. A pipe or a device
// has no size to check links against, and opening a FIFO would wait for a
// writer, so only a regular file is opened.
std::string NotARegularFile(const std::string& name) {
    std::error_code failure;
    const auto status = std::filesystem::status(name, failure);
    if (failure) return "cannot open " + name + ": " + failure.message();
    if (std::filesystem::is_directory(status)) return "cannot read " + name + ": it is a directory";
    if (!std::filesystem::is_regular_file(status)) return "cannot read " + name + ": not a regular file";
    return "";
}

// Joins the names for a message: one kind stands alone, two give "A or B", three give "A, B or C".
std::string KindList(std::initializer_list<uint16_t> allowed) {
    std::string list;
    size_t i = 0;
    for (const uint16_t id : allowed) {
        if (i != 0) list += i + 1 == allowed.size() ? " or " : ", ";
        list += IdName(id);
        ++i;
    }
    return list;
}

// The size of the open file now: a file being written grows while it is read.
std::optional<uint64_t> CurrentSize(std::FILE* file) {
#ifdef _WIN32
    struct _stat64 status;
    if (::_fstat64(::_fileno(file), &status) != 0) return std::nullopt;
#else
    struct stat status;
    if (::fstat(::fileno(file), &status) != 0) return std::nullopt;
#endif
    return static_cast<uint64_t>(status.st_size);
}

// FNV-1a: enough to tell bytes that changed from bytes that did not.
uint64_t HashBytes(const uint8_t* bytes, size_t count, uint64_t hash = 14695981039346656037ull) {
    for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

}  // namespace

// Blocks of these kinds are treated apart throughout: Follow does not remember them, Load does not
// hash them, and just a limited number enter the overlap check.
bool IsDataBlock(uint16_t id) { return id == kIdDT || id == kIdDZ || id == kIdSD || id == kIdRD; }

std::string BlockLabel(uint16_t id, uint64_t position) {
    return IdName(id) + " block at " + Hex(position);
}

Reader::~Reader() { Close(); }

void Reader::Close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    window.clear();
    windowStart = 0;
    loaded.clear();
}

bool Reader::Open(const std::string& name, std::string& error) {
    // Closing first means that a failed Open leaves no earlier file readable through this reader.
    Close();
    path = name;
    error = NotARegularFile(name);
    if (!error.empty()) return false;
    std::error_code failure;
    const uintmax_t bytes = std::filesystem::file_size(name, failure);
    file = failure ? nullptr : std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + name + ": " + (failure ? failure.message() : std::strerror(errno));
        Close();
        return false;
    }
    // No buffer of the C library's: a file being written must be read as it
    // is at each read, and small reads go through the window anyway.
    std::setvbuf(file, nullptr, _IONBF, 0);
    size = openedSize = static_cast<uint64_t>(bytes);
    return true;
}

// Compares with openedSize, not size, because Covers may have raised size since. The blocks are
// read with ReadDirect, as the window could still hold the old bytes; a block that can no longer
// be read counts as changed.
bool Reader::Changed() {
    if (inMemory || file == nullptr) return false;
    const std::optional<uint64_t> now = CurrentSize(file);
    if (!now || *now != openedSize) return true;
    std::vector<uint8_t> bytes;
    for (const Loaded& block : loaded) {
        bytes.resize(static_cast<size_t>(block.length));
        if (!ReadDirect(block.position, block.length, bytes.data()) ||
            HashBytes(bytes.data(), bytes.size()) != block.hash)
            return true;
    }
    return false;
}

bool Reader::Covers(uint64_t at, uint64_t count) {
    // Written as a subtraction because at + count can wrap: a link to 2^64 - 8 with 24 bytes would
    // add up to 16 and seem to fit.
    if (at <= size && count <= size - at) return true;
    // A link beyond the end may lead to a block written since the file was
    // opened: the file's size is asked again, by its handle, never its name.
    if (inMemory || file == nullptr) return false;
    const std::optional<uint64_t> now = CurrentSize(file);
    if (!now || *now <= size) return false;
    // Only size moves on; openedSize stays, so Changed still reports the growth.
    size = *now;
    return at <= size && count <= size - at;
}

// With an empty window the next small read has to fetch its bytes from the file again.
void Reader::ForgetWindow() { window.clear(); }

void Reader::OpenBytes(std::vector<uint8_t> bytes, const std::string& name) {
    Close();
    path = name;
    memory = std::move(bytes);
    // The view must be taken after the move, when memory holds the bytes it points to.
    view = memory;
    inMemory = true;
    size = view.size();
}

// The bytes are not copied: the caller must keep them alive and unmoved for as long as the reader
// is used.
void Reader::OpenView(std::span<const uint8_t> bytes, const std::string& name) {
    Close();
    path = name;
    memory.clear();
    view = bytes;
    inMemory = true;
    size = view.size();
}

bool Reader::ReadBytes(uint64_t at, uint64_t count, void* into) {
    // Blocks without links or data ask for 0 bytes, perhaps with a null pointer from an empty
    // vector; they succeed before any range check or copy.
    if (count == 0) return true;
    if (!Covers(at, count)) return false;
    if (inMemory) {
        std::memcpy(into, view.data() + at, static_cast<size_t>(count));
        return true;
    }
    if (count <= kSmallRead) return ReadSmall(at, count, into);
    return ReadDirect(at, count, into);
}

// Headers, links and records are read a few bytes at a time, mostly near
// one another: they come from a window of the file read in one call.
bool Reader::ReadSmall(uint64_t at, uint64_t count, void* into) {
    if (at < windowStart || at + count > windowStart + window.size()) {
        // Rounds down to a multiple of kWindowAlign, which must be a power of two: with 4096,
        // position 5000 gives 4096. The window is cut at the end of the file. kWindow must hold at
        // least kWindowAlign - 1 + kSmallRead bytes, or the copy below could run past it.
        windowStart = at & ~(kWindowAlign - 1);
        window.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, Size() - windowStart)));
        if (!ReadDirect(windowStart, window.size(), window.data())) {
            // A failed read may have filled the window in part; emptying it keeps later reads from
            // taking those bytes as good.
            window.clear();
            return false;
        }
    }
    std::memcpy(into, window.data() + (at - windowStart), static_cast<size_t>(count));
    return true;
}

bool Reader::ReadDirect(uint64_t at, uint64_t count, void* into) {
    if (file == nullptr || !SeekTo(file, at)) return false;
    auto* out = static_cast<uint8_t*>(into);
    // fread may return fewer bytes than asked, so the loop goes on until all have come. No bytes
    // at all means end of file or an error; the target may then be partly filled.
    while (count != 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, size_t{1} << 30));
        const size_t got = std::fread(out, 1, chunk, file);
        if (got == 0) return false;
        out += got;
        count -= got;
    }
    return true;
}

// Checks a header against the file and its kind. With firstVisit false the extents stay as they
// are, so a list checked again does not look like a second block at the same place.
std::optional<BlockInfo> Reader::CheckBlock(const std::string& reachedBy, uint64_t target,
                                            const uint8_t* raw, bool firstVisit) {
    m4BlockHeader header;
    std::memcpy(&header, raw, sizeof header);
    const std::string label = BlockLabel(header.id, target) + " (" + reachedBy + ")";
    BlockInfo info{target, header.id, header.length, header.link_count};
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    // The link count is limited first so that the product cannot wrap: 2^61 links times 8 would
    // come out as 0 and pass. A block with 4 links needs at least 24 + 32 = 56 bytes.
    if (header.link_count > kMax32 || header.length < 24 + 8 * header.link_count) {
        problems.Add(label + ": length " + std::to_string(header.length) + " cannot hold its " +
                     std::to_string(header.link_count) + " links");
        return std::nullopt;
    }
    if (!Covers(target, header.length)) {
        problems.Add(label + ": length " + std::to_string(header.length) +
                     " runs past the end of the file (" + std::to_string(Size() - target) +
                     " bytes left)");
        return std::nullopt;
    }
    if (header.length - 24 - 8 * header.link_count > kMax32) {
        problems.Add(label + ": data section of " + std::to_string(header.length) +
                     " bytes is too large to read");
        return std::nullopt;
    }
    if (const layout::Kind* kind = layout::KindOf(header.id)) {
        if (header.link_count < kind->links.size()) {
            // The record lies behind the links: with links missing, every
            // field would be read from the wrong place.
            problems.Add(label + ": " + std::to_string(header.link_count) + " links, at least " +
                         std::to_string(kind->links.size()) + " expected");
            return std::nullopt;
        }
        const uint64_t data = header.length - 24 - 8 * header.link_count;
        // A short record is reported, but the block is still returned, so whoever decodes the data
        // must check its size before reading fields.
        if (data < kind->recordSize) {
            problems.Add(label + ": data section of " + std::to_string(data) + " bytes is shorter than its " +
                         std::to_string(kind->recordSize) + "-byte record");
        }
    }
    // Data blocks can be millions: only the first ones enter the
    // overlap check, so memory follows the metadata, not the data.
    if (firstVisit && (!IsDataBlock(header.id) || dataExtents++ < kMaxDataExtents))
        extents.push_back({target, header.length, header.id});
    return info;
}

std::optional<BlockInfo> Reader::FollowLink(const std::string& from, const Block& block, uint64_t index,
                                            std::initializer_list<uint16_t> allowed) {
    std::string name(layout::LinkName(block.info.id, index));
    const layout::Kind* kind = layout::KindOf(block.info.id);
    // Links behind the fixed ones of a kind are numbered from 0: with 4 fixed links, index 6 gets
    // "[2]" after its name.
    if (kind != nullptr && index >= kind->links.size()) {
        name += '[';
        name += std::to_string(index - kind->links.size());
        name += ']';
    }
    return Follow(from, name, block.Link(index), allowed);
}

std::optional<BlockInfo> Reader::Follow(const std::string& from, std::string_view linkName, uint64_t target,
                                        std::initializer_list<uint16_t> allowed) {
    // Zero means that there is no link, which is no problem; the caller gets the same empty result
    // as for a broken link.
    if (target == 0) return std::nullopt;
    const std::string where = from + ": " + std::string(linkName);
    if (target % 8 != 0) {
        problems.Add(where + " links to " + Hex(target) + ", which is not a multiple of 8");
    }
    if (!Covers(target, 24)) {
        problems.Add(where + " links to " + Hex(target) + ", beyond the end of the file (" +
                     std::to_string(Size()) + " bytes)");
        return std::nullopt;
    }
    uint8_t raw[24];
    if (!ReadBytes(target, sizeof raw, raw)) {
        problems.Add(where + " links to " + Hex(target) + ", which cannot be read");
        return std::nullopt;
    }
    if (raw[0] != '#' || raw[1] != '#') {
        problems.Add(where + " links to " + Hex(target) + ", where no block starts");
        return std::nullopt;
    }
    uint16_t id;
    std::memcpy(&id, raw + 2, sizeof id);
    // Tested before the lookup of known blocks, so a link of the wrong kind is reported even if
    // the block was reached properly elsewhere.
    if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) {
        problems.Add(where + " links to a " + IdName(id) + " block at " + Hex(target) + ", expected " +
                     KindList(allowed));
        return std::nullopt;
    }
    // A failed check is remembered too, as an empty entry, so its problem is not reported again
    // for each link. Data blocks are not entered: a second link to one is checked anew and adds a
    // second extent, which CheckOverlaps can then report.
    auto known = checked.find(target);
    if (known != checked.end()) {
        // A list's header is read again at every visit: in a file being
        // written a list grows.
        if (known->second && (id == kIdDL || id == kIdHL))
            known->second = CheckBlock(std::string(linkName) + " of " + from, target, raw, false);
        return known->second;
    }
    reached.push_back(target);
    std::optional<BlockInfo> info = CheckBlock(std::string(linkName) + " of " + from, target, raw, true);
    // A data block is reached through one link only; metadata blocks such
    // as texts may be shared and are checked once.
    if (!IsDataBlock(id)) checked.emplace(target, info);
    return info;
}

// The header block sits at a fixed position with no link to follow. It is entered in checked and
// reached like the others, so a link leading back to it finds it known.
std::optional<BlockInfo> Reader::FollowHeaderBlock() {
    constexpr uint64_t at = kHeaderBlockPosition;
    uint8_t raw[24];
    if (!ReadBytes(at, sizeof raw, raw)) {
        problems.Add("the file ends before its header block at " + Hex(at));
        return std::nullopt;
    }
    if (raw[0] != '#' || raw[1] != '#' || raw[2] != 'H' || raw[3] != 'D') {
        problems.Add("no HD block at " + Hex(at) + " behind the identification block");
        return std::nullopt;
    }
    reached.push_back(at);
    std::optional<BlockInfo> info = CheckBlock("the header block", at, raw, true);
    checked.emplace(at, info);
    return info;
}

// Expects an info that came from Follow or FollowHeaderBlock: CheckBlock has limited the link
// count and data size there, and the buffers are sized from them without another test.
std::optional<Block> Reader::Load(const BlockInfo& info) {
    Block block;
    block.info = info;
    block.links.resize(static_cast<size_t>(info.linkCount));
    block.data.resize(static_cast<size_t>(info.DataSize()));
    if (!ReadBytes(info.position + 24, 8 * info.linkCount, block.links.data()) ||
        !ReadBytes(info.DataStart(), info.DataSize(), block.data.data())) {
        problems.Add(BlockLabel(info.id, info.position) + ": the block cannot be read");
        return std::nullopt;
    }
    // What Changed() compares: links and data section, read back to back.
    if (!inMemory && !IsDataBlock(info.id) && loaded.size() < kMaxLoaded) {
        const auto* links = reinterpret_cast<const uint8_t*>(block.links.data());
        // The hash of the links is the start value for that of the data, which gives the same
        // result as one pass over both. Changed relies on this when it reads length - 24 bytes in
        // one piece.
        const uint64_t hash = HashBytes(block.data.data(), block.data.size(), HashBytes(links, 8 * block.links.size()));
        loaded.push_back({info.position + 24, info.length - 24, hash});
    }
    return block;
}

std::optional<std::string> Reader::TextLink(const std::string& from, const Block& block, uint64_t index,
                                            std::initializer_list<uint16_t> allowed) {
    return Text(from, layout::LinkName(block.info.id, index), block.Link(index), allowed);
}

// Differs from TextLink for MD blocks alone, whose XML is reduced to the text a reader shows;
// TextLink returns it as stored.
std::optional<std::string> Reader::ShownTextLink(const std::string& from, const Block& block, uint64_t index,
                                                 std::initializer_list<uint16_t> allowed) {
    uint16_t id = 0;
    std::optional<std::string> text = TextOf(from, layout::LinkName(block.info.id, index), block.Link(index), allowed, id);
    if (text && id == kIdMD) return MdText(*text);
    return text;
}

std::optional<std::string> Reader::Text(const std::string& from, std::string_view linkName, uint64_t target,
                                        std::initializer_list<uint16_t> allowed) {
    uint16_t id = 0;
    return TextOf(from, linkName, target, allowed, id);
}

std::optional<std::string> Reader::TextOf(const std::string& from, std::string_view linkName, uint64_t target,
                                          std::initializer_list<uint16_t> allowed, uint16_t& id) {
    std::optional<BlockInfo> info = Follow(from, linkName, target, allowed);
    if (!info) return std::nullopt;
    id = info->id;
    std::optional<Block> text = Load(*info);
    if (!text) return std::nullopt;
    std::string value(text->data.begin(), text->data.end());
    // A text may be shared by many links. It is loaded each time, but its problems are reported on
    // the first visit alone.
    const bool firstVisit = textChecked.insert(target).second;
    const std::string label =
        BlockLabel(info->id, target) + " (" + std::string(linkName) + " of " + from + ")";
    if (value.empty() || value.back() != '\0') {
        if (firstVisit) problems.Add(label + ": text is not zero-terminated");
        return value;
    }
    // Other writers may pad a text with further zero bytes.
    const size_t end = value.find('\0');
    // Cuts at the first zero: "abc" with three zeros behind it gives "abc" and no problem, while a
    // further letter between the zeros is reported and dropped.
    if (end != std::string::npos) {
        if (firstVisit && value.find_first_not_of('\0', end) != std::string::npos)
            problems.Add(label + ": bytes follow the terminating zero of the text");
        value.resize(end);
    }
    std::string_view body = value;
    // Only the view skips the mark, the returned text keeps it. The 3 bytes are added back in the
    // message: a bad byte at 5 in the body is reported at offset 8.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);  // byte-order mark
    const size_t bad = FindInvalidUtf8(body);
    if (bad != std::string_view::npos && firstVisit) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(body[bad]));
        problems.Add(label + ": text is not valid UTF-8 (byte " + byte + " at offset " +
                     std::to_string(bad + (value.size() - body.size())) + ")");
    }
    return value;
}

void Reader::CheckOverlaps() {
    // Works on a sorted copy. Comparing with the direct neighbour would miss cases: with blocks at
    // 100 (1000 bytes), 200 (50 bytes) and 300 (50 bytes), the third lies clear of the second but
    // inside the first. A block starting exactly where another ends is no overlap.
    std::vector<Extent> sorted = extents;
    std::sort(sorted.begin(), sorted.end(),
              [](const Extent& a, const Extent& b) { return a.position < b.position; });
    // Compare each block with the one reaching furthest among those before it.
    const Extent* furthest = nullptr;
    for (const Extent& block : sorted) {
        if (furthest != nullptr && block.position == furthest->position) {
            problems.Add(BlockLabel(block.id, block.position) + " is linked as data more than once");
        } else if (furthest != nullptr && block.position < furthest->position + furthest->length) {
            problems.Add(BlockLabel(block.id, block.position) + " starts inside " +
                         BlockLabel(furthest->id, furthest->position) + " (" +
                         std::to_string(furthest->length) + " bytes long)");
        }
        if (furthest == nullptr || block.position + block.length > furthest->position + furthest->length)
            furthest = &block;
    }
}

}  // namespace trovex::inspect
