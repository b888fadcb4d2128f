// A small MDF 4 reader of its own for the reliability tests: it shares no
// code with the library, so a fault in the library's block layer cannot hide
// itself. It walks a file from the header block (history, data groups,
// channel groups, channels, conversions, texts and the data of every group)
// and lists every problem it meets instead of stopping at the first.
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

// Reads the file at `path` (or the bytes given) and checks:
//  - identification block and header block at 64;
//  - every link inside the file, 8-aligned, on a block of a kind allowed there,
//    block lengths and link counts consistent, no link cycles;
//  - texts zero-terminated inside their block;
//  - data lists: link count = count + 1, offsets that add up (offset form)
//    or blocks of the equal length (equal-length form);
//  - every DZ block inflates to its original length, zip type and parameter
//    consistent with the record length;
//  - each channel group's cycle count equals its stored whole records (data
//    groups with one channel group); bytes behind the last whole record are
//    not a problem of the structure, they are counted in trailingBytes;
//  - each channel lies inside its record.
// Without `checkCycleCounts` a cycle count that differs from the records
// stored is not a problem; the caller compares them itself.
FileInfo ReadMdf(const std::string& path, bool checkCycleCounts = true);
FileInfo ReadMdfBytes(std::vector<uint8_t> bytes, bool checkCycleCounts = true);

}  // namespace trovex::reliability
