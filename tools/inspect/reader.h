// Reading an MDF 4 file defensively: every link is followed through one
// place that checks it lands inside the file on a block of a kind allowed
// there, with a sound header, before the block is read. Blocks are read
// from the bytes with the record structs and the layout of blocks/, not
// with the library's block classes, so a reader built on this one checks
// the library's files on its own. Every problem found goes into the
// Diagnostics, each one once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blocks/block_layout.h"
#include "util.h"

namespace trovex::inspect {

constexpr uint64_t kHeaderBlockPosition = 64;
constexpr uint8_t kZipDeflate = 0;
constexpr uint8_t kZipTransposeDeflate = 1;
constexpr uint8_t kListEqualLength = 1;  // dl_flags bit 0

// A block header that passed the checks.
struct BlockInfo {
    uint64_t position = 0;
    uint16_t id = 0;
    uint64_t length = 0;
    uint64_t linkCount = 0;

    uint64_t DataStart() const { return position + 24 + 8 * linkCount; }
    uint64_t DataSize() const { return length - 24 - 8 * linkCount; }
};

// A block read whole: its links and its data section (the record and what
// follows it).
struct Block {
    BlockInfo info;
    std::vector<uint64_t> links;
    std::vector<uint8_t> data;

    uint64_t Link(uint64_t index) const { return index < links.size() ? links[static_cast<size_t>(index)] : 0; }
    // The record at the start of the data section; zeros where the section
    // is shorter (which the reader reports).
    template <typename Record>
    Record Fields() const {
        Record record{};
        if (!data.empty()) std::memcpy(&record, data.data(), std::min(sizeof record, data.size()));
        return record;
    }
    // The 8-byte values behind the record (DL offsets, CC values).
    template <typename T>
    T Element(uint64_t index, size_t recordSize) const {
        T value{};
        const uint64_t at = recordSize + 8 * index;
        if (at <= data.size() && data.size() - at >= sizeof value) std::memcpy(&value, data.data() + at, sizeof value);
        return value;
    }
};

class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens the file for reading; false with a message when it cannot.
    bool Open(const std::string& path, std::string& error);
    // Reads a file held in memory; `name` stands for it in messages.
    void OpenBytes(std::vector<uint8_t> bytes, const std::string& name);
    // The same for bytes the caller keeps alive while the reader is used.
    void OpenView(std::span<const uint8_t> bytes, const std::string& name);

    // The size of the file as last seen: a file being written grows, and
    // reads beyond this size ask for it again (Covers).
    uint64_t Size() const { return size; }
    Diagnostics& Problems() { return problems; }
    const std::string& Path() const { return path; }

    // Follows the link `linkName` of the block described by `from` to
    // `target`. Reports a link into nowhere or onto a kind not in `allowed`
    // (link problems, once per link) and a damaged header (block problems,
    // once per block). The header when the block can be read.
    std::optional<BlockInfo> Follow(const std::string& from, std::string_view linkName, uint64_t target,
                                    std::initializer_list<uint16_t> allowed);
    // Follows link `index` of `block`, named after the block's layout.
    std::optional<BlockInfo> FollowLink(const std::string& from, const Block& block, uint64_t index,
                                        std::initializer_list<uint16_t> allowed);
    // Checks the header block at 64, which is reached by no link.
    std::optional<BlockInfo> FollowHeaderBlock();

    // Reads a followed block whole; no value (with a problem) when its bytes
    // cannot be read.
    std::optional<Block> Load(const BlockInfo& block);

    // A TX or MD block behind a link: checked for its terminator and UTF-8.
    // Empty (no value) when the link is 0 or cannot be followed.
    std::optional<std::string> Text(const std::string& from, std::string_view linkName, uint64_t target,
                                    std::initializer_list<uint16_t> allowed);
    std::optional<std::string> TextLink(const std::string& from, const Block& block, uint64_t index,
                                        std::initializer_list<uint16_t> allowed);
    // As TextLink, but an MD block gives the text a reader shows of its XML
    // (MdText, md_text.h): units and comments as their text.
    std::optional<std::string> ShownTextLink(const std::string& from, const Block& block, uint64_t index,
                                             std::initializer_list<uint16_t> allowed);

    // Records that data group `group` reads the data block at `position`;
    // false when another data group did, so that no block is decoded for
    // two of them.
    bool ClaimData(uint64_t position, size_t group) { return dataOwners.emplace(position, group).first->second == group; }
    std::optional<size_t> DataOwner(uint64_t position) const {
        auto owner = dataOwners.find(position);
        return owner == dataOwners.end() ? std::nullopt : std::optional<size_t>(owner->second);
    }

    // Marks a block as walked as a member of a chain or tree; false when it
    // already was, anywhere in the file, so that no walk can come back to it.
    bool Enter(uint64_t position) { return walked.insert(position).second; }
    bool Walked(uint64_t position) const { return walked.count(position) != 0; }

    // Exact reads; false (with no problem added) when the bytes are not there.
    bool ReadBytes(uint64_t at, uint64_t count, void* into);
    // Whether the file holds `count` bytes at `at`, asking for its size again
    // when they lie beyond the size last seen.
    bool Covers(uint64_t at, uint64_t count);
    // Drops the bytes the window holds, so that what is read next is read
    // from the file as it is now: the blocks a list names are read after
    // the list, never from a window filled before it.
    void ForgetWindow();

    // Whether the file changed since it was opened: it is another size now,
    // or a block this reader loaded (any but the data blocks) reads
    // otherwise now. A file being written changes, and what was read from
    // it may be a torn view: its lists and counts from different moments.
    bool Changed();

    // Reports blocks that share bytes. Call after everything was followed.
    void CheckOverlaps();
    size_t BlocksSeen() const { return checked.size() + dataExtents; }
    // Positions of every block whose header was checked, data blocks included.
    const std::vector<uint64_t>& Reached() const { return reached; }

private:
    // Text, with the id of the block it came from.
    std::optional<std::string> TextOf(const std::string& from, std::string_view linkName, uint64_t target,
                                      std::initializer_list<uint16_t> allowed, uint16_t& id);
    // `firstVisit`: the block enters the overlap check.
    std::optional<BlockInfo> CheckBlock(const std::string& reachedBy, uint64_t target, const uint8_t* raw,
                                        bool firstVisit);
    bool ReadSmall(uint64_t at, uint64_t count, void* into);
    bool ReadDirect(uint64_t at, uint64_t count, void* into);
    void Close();

    static constexpr uint64_t kSmallRead = 4096;
    static constexpr uint64_t kWindow = 64 * 1024;
    static constexpr uint64_t kWindowAlign = 4096;
    std::vector<uint8_t> window;
    uint64_t windowStart = 0;

    // The blocks loaded, for Changed(): where their links start, how many
    // bytes follow, and a hash of those bytes.
    struct Loaded {
        uint64_t position;
        uint64_t length;
        uint64_t hash;
    };
    std::vector<Loaded> loaded;
    static constexpr size_t kMaxLoaded = size_t{1} << 16;
    uint64_t openedSize = 0;

    std::FILE* file = nullptr;
    std::vector<uint8_t> memory;
    std::span<const uint8_t> view;
    bool inMemory = false;
    uint64_t size = 0;
    std::string path;
    Diagnostics problems;
    // Positions whose header was checked, with the outcome.
    std::map<uint64_t, std::optional<BlockInfo>> checked;
    std::set<uint64_t> textChecked;
    std::set<uint64_t> walked;
    std::unordered_map<uint64_t, size_t> dataOwners;
    std::vector<uint64_t> reached;
    struct Extent {
        uint64_t position;
        uint64_t length;
        uint16_t id;
    };
    std::vector<Extent> extents;
    static constexpr size_t kMaxDataExtents = size_t{1} << 16;
    size_t dataExtents = 0;
};

// Label of a block for messages: "CG block at 0x1f8".
std::string BlockLabel(uint16_t id, uint64_t position);
// Whether the kind holds record data (DT, DZ, SD, RD).
bool IsDataBlock(uint16_t id);

}  // namespace trovex::inspect
