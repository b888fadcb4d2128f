#include "mdf_reader.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace trovex::reliability {

namespace {

struct Block {
    uint64_t at = 0;
    std::string id;  // "HD", "DG", ...
    uint64_t length = 0;
    std::vector<uint64_t> links;
    uint64_t dataAt = 0;  // first byte behind the links
    uint64_t dataSize = 0;
};

class Reader {
public:
    Reader(std::vector<uint8_t> b, bool counts) : bytes(std::move(b)), checkCounts(counts) { info.size = bytes.size(); }

    FileInfo Run() {
        if (bytes.size() < 64) {
            Problem("file of " + std::to_string(bytes.size()) + " bytes is shorter than the identification block");
            return std::move(info);
        }
        if (std::memcmp(bytes.data(), "MDF     ", 8) != 0) Problem("identification block does not start with \"MDF     \"");
        Block hd;
        if (!ReadBlock(64, {"HD"}, "header block", hd)) return std::move(info);
        if (hd.links.size() != 6 || hd.length != 104) Problem("header block: length or link count wrong");
        if (hd.links.size() > 5 && hd.links[5] != 0) info.headerComment = Text(hd.links[5], {"MD", "TX"}, "HD comment");
        if (hd.links.size() > 1) History(hd.links[1]);
        if (!hd.links.empty()) DataGroups(hd.links[0]);
        return std::move(info);
    }

private:
    void Problem(const std::string& text) { info.problems.push_back(text); }

    template <typename T>
    T Get(uint64_t at) const {
        T value{};
        if (at <= bytes.size() && sizeof(T) <= bytes.size() - at) std::memcpy(&value, bytes.data() + at, sizeof(T));
        return value;
    }

    static std::string Hex(uint64_t value) {
        std::ostringstream out;
        out << "0x" << std::hex << value;
        return out.str();
    }

    // Reads and checks the block header at `at`; `what` names the link for messages.
    bool ReadBlock(uint64_t at, std::initializer_list<const char*> allowed, const std::string& what, Block& block) {
        if (at % 8 != 0) {
            Problem(what + ": link " + Hex(at) + " is not 8-aligned");
            return false;
        }
        if (at < 64 || at > bytes.size() || bytes.size() - at < 24) {
            Problem(what + ": link " + Hex(at) + " lies outside the file (" + std::to_string(bytes.size()) + " bytes)");
            return false;
        }
        if (!visited.insert(at).second) {
            Problem(what + ": block at " + Hex(at) + " is reached twice (link cycle)");
            return false;
        }
        if (bytes[static_cast<size_t>(at)] != '#' || bytes[static_cast<size_t>(at + 1)] != '#') {
            Problem(what + ": no block header at " + Hex(at));
            return false;
        }
        block.at = at;
        block.id.assign(reinterpret_cast<const char*>(bytes.data() + at + 2), 2);
        bool known = false;
        for (const char* id : allowed) known = known || block.id == id;
        if (!known) {
            Problem(what + ": block ##" + block.id + " at " + Hex(at) + " is not allowed there");
            return false;
        }
        block.length = Get<uint64_t>(at + 8);
        const uint64_t linkCount = Get<uint64_t>(at + 16);
        if (linkCount > (1u << 20) || block.length < 24 + 8 * linkCount) {
            Problem(what + ": ##" + block.id + " at " + Hex(at) + " has length " + std::to_string(block.length) +
                    " too short for " + std::to_string(linkCount) + " links");
            return false;
        }
        if (block.length > bytes.size() - at) {
            Problem(what + ": ##" + block.id + " at " + Hex(at) + " of length " + std::to_string(block.length) +
                    " runs past the end of the file");
            return false;
        }
        block.links.resize(static_cast<size_t>(linkCount));
        for (size_t i = 0; i < block.links.size(); ++i) block.links[i] = Get<uint64_t>(at + 24 + 8 * i);
        block.dataAt = at + 24 + 8 * linkCount;
        block.dataSize = block.length - 24 - 8 * linkCount;
        return true;
    }

    bool Expect(const Block& block, size_t links, uint64_t minData, const std::string& what) {
        if (block.links.size() < links || block.dataSize < minData) {
            Problem(what + ": ##" + block.id + " at " + Hex(block.at) + " has " + std::to_string(block.links.size()) +
                    " links and " + std::to_string(block.dataSize) + " data bytes, too few");
            return false;
        }
        return true;
    }

    std::string Text(uint64_t at, std::initializer_list<const char*> allowed, const std::string& what) {
        Block block;
        if (!ReadBlock(at, allowed, what, block)) return {};
        const auto* first = reinterpret_cast<const char*>(bytes.data() + block.dataAt);
        const void* zero = std::memchr(first, 0, static_cast<size_t>(block.dataSize));
        if (zero == nullptr) {
            Problem(what + ": text at " + Hex(at) + " has no terminating zero");
            return {};
        }
        return std::string(first, static_cast<const char*>(zero));
    }

    void History(uint64_t at) {
        for (uint32_t n = 0; at != 0; ++n) {
            Block fh;
            if (!ReadBlock(at, {"FH"}, "FH " + std::to_string(n), fh) || !Expect(fh, 2, 16, "FH")) return;
            if (fh.links[1] != 0) Text(fh.links[1], {"MD"}, "FH comment");
            ++info.historyEntries;
            at = fh.links[0];
        }
    }

    void DataGroups(uint64_t at) {
        for (uint32_t n = 0; at != 0; ++n) {
            const std::string what = "DG " + std::to_string(n);
            Block dg;
            if (!ReadBlock(at, {"DG"}, what, dg) || !Expect(dg, 4, 8, what)) return;
            DataGroupInfo group;
            group.position = at;
            group.hasData = dg.links[2] != 0;
            const uint8_t recordIdSize = bytes[static_cast<size_t>(dg.dataAt)];
            ChannelGroups(dg.links[1], what, group);
            if (dg.links[3] != 0) Text(dg.links[3], {"MD", "TX"}, what + " comment");
            if (!group.groups.empty()) {
                group.recordLength = recordIdSize + group.groups[0].dataBytes;
            }
            if (dg.links[2] != 0) Data(dg.links[2], what, group);
            if (group.groups.size() == 1 && group.recordLength != 0) {
                const ChannelGroupInfo& cg = group.groups[0];
                const uint64_t stored = group.data.size() / group.recordLength;
                group.trailingBytes = group.data.size() % group.recordLength;
                if (checkCounts && dg.links[2] != 0 && cg.cycleCount != stored)
                    Problem(what + ": cycle count " + std::to_string(cg.cycleCount) + " but " + std::to_string(stored) +
                            " records stored");
            }
            info.dataGroups.push_back(std::move(group));
            at = dg.links[0];
        }
    }

    void ChannelGroups(uint64_t at, const std::string& parent, DataGroupInfo& group) {
        for (uint32_t n = 0; at != 0; ++n) {
            const std::string what = parent + " CG " + std::to_string(n);
            Block cg;
            if (!ReadBlock(at, {"CG"}, what, cg) || !Expect(cg, 6, 32, what)) return;
            ChannelGroupInfo channelGroup;
            channelGroup.position = at;
            channelGroup.cycleCount = Get<uint64_t>(cg.dataAt + 8);
            channelGroup.dataBytes = Get<uint32_t>(cg.dataAt + 24);
            if (cg.links[2] != 0) channelGroup.name = Text(cg.links[2], {"TX"}, what + " name");
            if (cg.links[5] != 0) {
                Text(cg.links[5], {"TX", "MD"}, what + " comment");
                channelGroup.hasComment = true;
            }
            Channels(cg.links[1], what, channelGroup);
            group.groups.push_back(channelGroup);
            at = cg.links[0];
        }
    }

    void Channels(uint64_t at, const std::string& parent, ChannelGroupInfo& group) {
        for (uint32_t n = 0; at != 0; ++n) {
            const std::string what = parent + " CN " + std::to_string(n);
            Block cn;
            if (!ReadBlock(at, {"CN"}, what, cn) || !Expect(cn, 8, 72, what)) return;
            const uint32_t byteOffset = Get<uint32_t>(cn.dataAt + 4);
            const uint32_t bitCount = Get<uint32_t>(cn.dataAt + 8);
            if (uint64_t{byteOffset} + (bitCount + 7) / 8 > group.dataBytes)
                Problem(what + ": bytes " + std::to_string(byteOffset) + " + " + std::to_string((bitCount + 7) / 8) +
                        " lie outside the record of " + std::to_string(group.dataBytes) + " bytes");
            ChannelInfo channel;
            if (cn.links[2] != 0) channel.name = Text(cn.links[2], {"TX"}, what + " name");
            if (cn.links[6] != 0) channel.unit = Text(cn.links[6], {"TX", "MD"}, what + " unit");
            if (cn.links[7] != 0) {
                Text(cn.links[7], {"TX", "MD"}, what + " comment");
                channel.hasComment = true;
            }
            if (cn.links[4] != 0) {
                channel.hasConversion = true;
                channel.conversionTexts = Conversion(cn.links[4], what);
            }
            group.channels.push_back(channel);
            at = cn.links[0];
        }
    }

    // Returns the number of texts the conversion links.
    uint32_t Conversion(uint64_t at, const std::string& parent) {
        const std::string what = parent + " CC";
        Block cc;
        if (!ReadBlock(at, {"CC"}, what, cc) || !Expect(cc, 4, 24, what)) return 0;
        const uint16_t values = Get<uint16_t>(cc.dataAt + 6);
        if (cc.dataSize < 24 + 8 * uint64_t{values}) Problem(what + ": fewer values than cc_val_count");
        uint32_t texts = 0;
        for (size_t i = 0; i < 3; ++i) {
            if (cc.links[i] == 0) continue;
            Text(cc.links[i], {"TX", "MD"}, what + " text " + std::to_string(i));
            ++texts;
        }
        return texts;
    }

    // dg_data: a header list, a data list, or one data block.
    void Data(uint64_t at, const std::string& what, DataGroupInfo& group) {
        Block first;
        if (!ReadBlock(at, {"HL", "DL", "DZ", "DT"}, what + " data", first)) return;
        if (first.id == "DT" || first.id == "DZ") {
            DataBlock(first, what, group);
            return;
        }
        uint64_t list = at;
        if (first.id == "HL") {
            if (!Expect(first, 1, 8, what + " HL")) return;
            list = first.links[0];
            if (list == 0) return;
        } else {
            visited.erase(at);  // read again below as the first list
        }
        DataLists(list, what, group);
    }

    void DataLists(uint64_t at, const std::string& parent, DataGroupInfo& group) {
        for (uint32_t n = 0; at != 0; ++n) {
            const std::string what = parent + " DL " + std::to_string(n);
            Block dl;
            if (!ReadBlock(at, {"DL"}, what, dl) || !Expect(dl, 1, 8, what)) return;
            const uint8_t flags = bytes[static_cast<size_t>(dl.dataAt)];
            const uint32_t count = Get<uint32_t>(dl.dataAt + 4);
            if (dl.links.size() != uint64_t{count} + 1) {
                Problem(what + ": " + std::to_string(dl.links.size()) + " links for " + std::to_string(count) + " blocks");
                return;
            }
            const bool equal = (flags & 1) != 0;
            const uint64_t elements = equal ? 1 : count;
            if (dl.dataSize < 8 + 8 * elements) {
                Problem(what + ": too short for its " + std::to_string(elements) + " length or offset values");
                return;
            }
            const uint64_t equalLength = equal ? Get<uint64_t>(dl.dataAt + 8) : 0;
            for (uint32_t i = 0; i < count; ++i) {
                const std::string blockWhat = what + " block " + std::to_string(i);
                if (!equal) {
                    const uint64_t offset = Get<uint64_t>(dl.dataAt + 8 + 8 * uint64_t{i});
                    if (offset != group.data.size())
                        Problem(blockWhat + ": offset " + std::to_string(offset) + " but " +
                                std::to_string(group.data.size()) + " bytes before it");
                }
                Block data;
                if (!ReadBlock(dl.links[i + 1], {"DZ", "DT"}, blockWhat, data)) return;
                const size_t before = group.data.size();
                if (!DataBlock(data, blockWhat, group)) return;
                if (equal && i + 1 < count && group.data.size() - before != equalLength)
                    Problem(blockWhat + ": " + std::to_string(group.data.size() - before) +
                            " bytes in a list of equal length " + std::to_string(equalLength));
            }
            at = dl.links[0];
        }
    }

    bool DataBlock(const Block& block, const std::string& what, DataGroupInfo& group) {
        ++group.dataBlocks;
        const uint8_t* body = bytes.data() + block.dataAt;
        if (block.id == "DT") {
            group.data.insert(group.data.end(), body, body + block.dataSize);
            return true;
        }
        if (block.dataSize < 24) {
            Problem(what + ": DZ block too short for its record");
            return false;
        }
        const uint8_t zipType = body[2];
        const uint32_t parameter = Get<uint32_t>(block.dataAt + 4);
        const uint64_t original = Get<uint64_t>(block.dataAt + 8);
        const uint64_t compressed = Get<uint64_t>(block.dataAt + 16);
        if (std::memcmp(body, "DT", 2) != 0) Problem(what + ": DZ of a block that is not DT");
        if (compressed != block.dataSize - 24) {
            Problem(what + ": dz_data_length " + std::to_string(compressed) + " disagrees with the block length");
            return false;
        }
        if (zipType > 1 || (zipType == 1 && (parameter < 2 || parameter != group.recordLength))) {
            Problem(what + ": zip type " + std::to_string(zipType) + " with parameter " + std::to_string(parameter) +
                    " for records of " + std::to_string(group.recordLength) + " bytes");
            return false;
        }
        if (original > (64u << 20)) {
            Problem(what + ": original length " + std::to_string(original) + " is absurd");
            return false;
        }
        std::vector<uint8_t> inflated(static_cast<size_t>(original));
        uLongf length = static_cast<uLongf>(original);
        const int result = uncompress(inflated.data(), &length, body + 24, static_cast<uLong>(compressed));
        if (result != Z_OK || length != original) {
            Problem(what + ": does not inflate to its original length " + std::to_string(original));
            return false;
        }
        if (zipType == 1) {
            // The block inflated to `original` bytes, which are in memory.
            const auto rows = static_cast<size_t>(original / parameter);
            const auto width = static_cast<size_t>(parameter);
            std::vector<uint8_t> plain(inflated.size());
            for (size_t c = 0; c < width; ++c)
                for (size_t r = 0; r < rows; ++r) plain[r * width + c] = inflated[c * rows + r];
            std::memcpy(plain.data() + rows * width, inflated.data() + rows * width,
                        static_cast<size_t>(original) - rows * width);
            inflated.swap(plain);
        }
        group.data.insert(group.data.end(), inflated.begin(), inflated.end());
        return true;
    }

    std::vector<uint8_t> bytes;
    bool checkCounts;
    std::set<uint64_t> visited;
    FileInfo info;
};

}  // namespace

std::string FileInfo::Problems() const {
    std::string all;
    for (const std::string& problem : problems) all += problem + "\n";
    return all;
}

uint64_t FileInfo::StoredRecords() const {
    uint64_t records = 0;
    for (const DataGroupInfo& group : dataGroups)
        if (group.recordLength != 0) records += group.data.size() / group.recordLength;
    return records;
}

FileInfo ReadMdfBytes(std::vector<uint8_t> bytes, bool checkCycleCounts) {
    return Reader(std::move(bytes), checkCycleCounts).Run();
}

FileInfo ReadMdf(const std::string& path, bool checkCycleCounts) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        FileInfo missing;
        missing.problems.push_back("cannot open " + path);
        return missing;
    }
    return ReadMdfBytes(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), checkCycleCounts);
}

}  // namespace trovex::reliability
