// Reading an MDF 4 file defensively: every link is followed through one
// place that checks it lands inside the file on a block of a kind allowed
// there, with a sound header, before the library's block loader reads it.
// Every problem found goes into the Diagnostics, each one once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blocks/text_blocks.h"
#include "file/mdf4_file.h"
#include "util.h"

namespace trovex::inspect {

// A block header that passed the checks.
struct BlockInfo {
    uint64_t position = 0;
    uint16_t id = 0;
    uint64_t length = 0;
    uint64_t linkCount = 0;
};

class Reader {
public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens the file for reading; false with a message when it cannot.
    bool Open(const std::string& path, std::string& error);

    MDF4File& File() { return file; }
    uint64_t Size() const { return file.GetSize(); }
    Diagnostics& Problems() { return problems; }
    const std::string& Path() const { return path; }

    // Follows the link `linkName` of the block described by `from` to
    // `target`. Reports a link into nowhere or onto a kind not in `allowed`
    // (link problems, once per link) and a damaged header (block problems,
    // once per block). The header when the block can be read.
    std::optional<BlockInfo> Follow(const std::string& from, const char* linkName, uint64_t target,
                                    std::initializer_list<uint16_t> allowed);
    // Checks the header block at 64, which is reached by no link.
    std::optional<BlockInfo> FollowHeaderBlock();

    // Loads a followed block with the library's loader; null with a problem
    // when the loader refuses it.
    std::unique_ptr<m4Block> Load(const BlockInfo& block);
    template <typename T>
    std::unique_ptr<T> LoadAs(const BlockInfo& block) {
        std::unique_ptr<m4Block> loaded = Load(block);
        if (!loaded || loaded->GetId() != T::kId) return nullptr;
        return std::unique_ptr<T>(static_cast<T*>(loaded.release()));
    }

    // A TX or MD block behind a link: checked for its terminator and UTF-8.
    // Empty (no value) when the link is 0 or cannot be followed.
    std::optional<std::string> Text(const std::string& from, const char* linkName, uint64_t target,
                                    std::initializer_list<uint16_t> allowed);

    // Exact reads; false (with no problem added) when the bytes are not there.
    bool ReadBytes(uint64_t at, uint64_t count, void* into);

    // Reports blocks that share bytes. Call after everything was followed.
    void CheckOverlaps();
    size_t BlocksSeen() const { return checked.size() + dataExtents; }

private:
    std::optional<BlockInfo> CheckBlock(const std::string& reachedBy, uint64_t target,
                                        const uint8_t* raw);

    MDF4File file;
    std::string path;
    Diagnostics problems;
    // Positions whose header was checked, with the outcome.
    std::map<uint64_t, std::optional<BlockInfo>> checked;
    std::set<uint64_t> textChecked;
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

}  // namespace trovex::inspect
