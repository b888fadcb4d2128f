// The files of the reliability tests as the tests look at them: the block
// tree, the records of every data group and every problem trovex-inspect's
// reader and check find, in one value. The reader reads the bytes with the
// record structs of blocks/ only, none of the library's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trovex::reliability {

struct ChannelInfo {
    std::string name;
    std::string unit;
    bool hasComment = false;
    bool hasConversion = false;
    uint32_t conversionTexts = 0;  // name, unit and comment of the conversion
};

struct ChannelGroupInfo {
    uint64_t position = 0;
    uint64_t cycleCount = 0;
    uint32_t dataBytes = 0;
    std::string name;
    bool hasComment = false;
    std::vector<ChannelInfo> channels;
};

struct DataGroupInfo {
    uint64_t position = 0;
    bool hasData = false;  // dg_data is set
    std::vector<ChannelGroupInfo> groups;
    uint32_t recordLength = 0;  // of the first channel group, record id size included
    uint32_t dataBlocks = 0;
    std::vector<uint8_t> data;  // the group's record bytes, inflated and transposed back
    uint64_t trailingBytes = 0;  // bytes behind the last whole record
};

struct FileInfo {
    std::vector<std::string> problems;  // empty: the file is sound
    uint64_t size = 0;
    uint32_t historyEntries = 0;
    std::string headerComment;
    std::vector<DataGroupInfo> dataGroups;

    bool Sound() const { return problems.empty(); }
    std::string Problems() const;
    // All records of all data groups that hold data, in file order.
    uint64_t StoredRecords() const;
};

// Reads the file at `path` (or the bytes given) and lists what
// trovex-inspect --check finds in it: the identification and header block,
// every link (inside the file, 8-aligned, on a block of a kind allowed
// there, no cycles), block lengths and link counts, texts, data lists and
// DZ blocks (each inflates to its length, zip type and parameter fit the
// record length), channels inside their records, cycle counts against the
// whole records stored, and bytes behind the last whole record (also
// counted in trailingBytes). `data` holds the whole records only.
// Without `checkCycleCounts` a cycle count that differs from the records
// stored is not a problem; the caller compares them itself.
FileInfo ReadMdf(const std::string& path, bool checkCycleCounts = true);
FileInfo ReadMdfBytes(std::vector<uint8_t> bytes, bool checkCycleCounts = true);

}  // namespace trovex::reliability
