#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace trovex::inspect {

namespace {

// The links and the record every block of a kind has at least.
struct KindShape {
    uint16_t id;
    uint64_t links;
    uint64_t record;
};

constexpr KindShape kShapes[] = {
    {kIdHD, 6, 32}, {kIdFH, 2, 16}, {kIdDG, 4, 8},  {kIdCG, 6, 32}, {kIdCN, 8, 72},
    {kIdCC, 4, 24}, {kIdSI, 3, 8},  {kIdAT, 4, 40}, {kIdEV, 5, 32}, {kIdCH, 4, 8},
    {kIdCA, 1, 16}, {kIdSR, 2, 24}, {kIdDL, 1, 8},  {kIdHL, 1, 8},  {kIdDZ, 0, 24},
    {kIdTX, 0, 0},  {kIdMD, 0, 0},  {kIdDT, 0, 0},  {kIdSD, 0, 0},  {kIdRD, 0, 0},
};

bool IsDataBlock(uint16_t id) { return id == kIdDT || id == kIdDZ || id == kIdSD || id == kIdRD; }

const KindShape* ShapeOf(uint16_t id) {
    for (const KindShape& shape : kShapes)
        if (shape.id == id) return &shape;
    return nullptr;
}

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

}  // namespace

std::string BlockLabel(uint16_t id, uint64_t position) {
    return IdName(id) + " block at " + Hex(position);
}

bool Reader::Open(const std::string& name, std::string& error) {
    path = name;
    std::error_code ignored;
    if (std::filesystem::is_directory(name, ignored)) {
        error = "cannot read " + name + ": it is a directory";
        return false;
    }
    if (!file.OpenForReading(name)) {
        error = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Reader::ReadBytes(uint64_t at, uint64_t count, void* into) {
    if (count == 0) return true;
    if (at > Size() || count > Size() - at) return false;
    return ReadFromFile(&file, at, count, into);
}

std::optional<BlockInfo> Reader::CheckBlock(const std::string& reachedBy, uint64_t target,
                                            const uint8_t* raw) {
    m4BlockHeader header;
    std::memcpy(&header, raw, sizeof header);
    const std::string label = BlockLabel(header.id, target) + " (" + reachedBy + ")";
    BlockInfo info{target, header.id, header.length, header.link_count};
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    if (header.link_count > kMax32 || header.length < 24 + 8 * header.link_count) {
        problems.Add(label + ": length " + std::to_string(header.length) + " cannot hold its " +
                     std::to_string(header.link_count) + " links");
        return std::nullopt;
    }
    if (header.length > Size() - target) {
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
    if (const KindShape* shape = ShapeOf(header.id)) {
        if (header.link_count < shape->links) {
            // The record lies behind the links: with links missing, every
            // field would be read from the wrong place.
            problems.Add(label + ": " + std::to_string(header.link_count) + " links, at least " +
                         std::to_string(shape->links) + " expected");
            return std::nullopt;
        }
        const uint64_t data = header.length - 24 - 8 * header.link_count;
        if (data < shape->record) {
            problems.Add(label + ": data section of " + std::to_string(data) +
                         " bytes is shorter than its " + std::to_string(shape->record) + "-byte record");
        }
    }
    // Data blocks can be millions: only the first ones enter the
    // overlap check, so memory follows the metadata, not the data.
    if (!IsDataBlock(header.id) || dataExtents++ < kMaxDataExtents) extents.push_back({target, header.length, header.id});
    return info;
}

std::optional<BlockInfo> Reader::Follow(const std::string& from, const char* linkName,
                                        uint64_t target, std::initializer_list<uint16_t> allowed) {
    if (target == 0) return std::nullopt;
    const std::string where = from + ": " + linkName;
    if (target % 8 != 0) {
        problems.Add(where + " links to " + Hex(target) + ", which is not a multiple of 8");
    }
    if (target >= Size() || Size() - target < 24) {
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
    if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) {
        problems.Add(where + " links to a " + IdName(id) + " block at " + Hex(target) + ", expected " +
                     KindList(allowed));
        return std::nullopt;
    }
    auto known = checked.find(target);
    if (known != checked.end()) return known->second;
    std::optional<BlockInfo> info = CheckBlock(std::string(linkName) + " of " + from, target, raw);
    // A data block is reached through one link only; metadata blocks such
    // as texts may be shared and are checked once.
    if (!IsDataBlock(id)) checked.emplace(target, info);
    return info;
}

std::optional<BlockInfo> Reader::FollowHeaderBlock() {
    constexpr uint64_t at = MDF4File::kHeaderPosition;
    uint8_t raw[24];
    if (!ReadBytes(at, sizeof raw, raw)) {
        problems.Add("the file ends before its header block at " + Hex(at));
        return std::nullopt;
    }
    if (raw[0] != '#' || raw[1] != '#' || raw[2] != 'H' || raw[3] != 'D') {
        problems.Add("no HD block at " + Hex(at) + " behind the identification block");
        return std::nullopt;
    }
    std::optional<BlockInfo> info = CheckBlock("the header block", at, raw);
    checked.emplace(at, info);
    return info;
}

std::unique_ptr<m4Block> Reader::Load(const BlockInfo& block) {
    std::unique_ptr<m4Block> loaded;
    try {
        loaded = file.LoadBlock(block.position);
    } catch (const std::exception&) {
        loaded.reset();
    }
    if (!loaded) problems.Add(BlockLabel(block.id, block.position) + ": the block cannot be loaded");
    return loaded;
}

std::optional<std::string> Reader::Text(const std::string& from, const char* linkName,
                                        uint64_t target, std::initializer_list<uint16_t> allowed) {
    std::optional<BlockInfo> info = Follow(from, linkName, target, allowed);
    if (!info) return std::nullopt;
    std::unique_ptr<M4TXBlock> text;
    std::unique_ptr<m4Block> loaded = Load(*info);
    if (!loaded) return std::nullopt;
    // TX and MD load as M4TXBlock and its subclass M4MDBlock.
    text.reset(static_cast<M4TXBlock*>(loaded.release()));
    const uint64_t dataSize = info->length - 24 - 8 * info->linkCount;
    std::string value = text->Text();
    const bool firstVisit = textChecked.insert(target).second;
    const std::string label = BlockLabel(info->id, target) + " (" + linkName + " of " + from + ")";
    uint8_t last = 1;
    if (dataSize != 0) ReadBytes(target + info->length - 1, 1, &last);
    if (dataSize == 0 || last != 0) {
        if (firstVisit) problems.Add(label + ": text is not zero-terminated");
        if (dataSize != 0) value.push_back(static_cast<char>(last));
        return value;
    }
    // Other writers may pad a text with further zero bytes.
    const size_t end = value.find('\0');
    if (end != std::string::npos) {
        if (firstVisit && value.find_first_not_of('\0', end) != std::string::npos)
            problems.Add(label + ": bytes follow the terminating zero of the text");
        value.resize(end);
    }
    std::string_view body = value;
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
