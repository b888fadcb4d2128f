// What trovex-inspect knows of a file once its metadata are read: the
// identification, the header, the file history and the tree of data groups,
// channel groups, channels and conversions. Data blocks are not read here.
// Units and comments of groups, channels and conversions hold the text a
// reader shows (of an MD block the text of its TX element, md_text.h); the
// header and history comments hold the text as stored, XML and all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reader.h"

namespace trovex::inspect {

struct Conversion {
    uint64_t position = 0;
    uint8_t type = 0;
    uint8_t precision = 0;
    uint16_t flags = 0;
    uint16_t refCount = 0;
    std::vector<double> values;
    double physicalMin = 0;
    double physicalMax = 0;
    std::optional<std::string> name, unit, comment;
};

struct Channel {
    uint64_t position = 0;
    std::string name;
    std::optional<std::string> unit, comment;
    uint8_t type = 0;
    uint8_t syncType = 0;
    uint8_t dataType = 0;
    uint8_t bitOffset = 0;
    uint32_t byteOffset = 0;
    uint32_t bitCount = 0;
    uint32_t flags = 0;
    double rangeMin = 0;
    double rangeMax = 0;
    std::optional<Conversion> conversion;

    bool IsMaster() const { return type == 2 || type == 3; }
    // Channels whose value lies in the record (not virtual ones).
    bool HasBytes() const { return type != 3 && type != 6; }
};

struct ChannelGroup {
    uint64_t position = 0;
    std::optional<std::string> name, comment;
    uint64_t recordId = 0;
    uint64_t cycleCount = 0;
    uint16_t flags = 0;
    uint16_t pathSeparator = 0;
    uint32_t dataBytes = 0;
    uint32_t invalBytes = 0;
    std::vector<Channel> channels;
    bool chainComplete = true;  // every channel of the chain could be read

    bool IsVariableLength() const { return (flags & 1) != 0; }
    int MasterIndex() const;
};

struct DataGroup {
    uint64_t position = 0;
    uint8_t recordIdSize = 0;
    uint64_t dataLink = 0;
    std::optional<std::string> comment;
    std::vector<ChannelGroup> groups;
    bool chainComplete = true;  // every channel group of the chain could be read

    // One channel group and no record ids: the records lie end to end.
    bool IsSorted() const { return groups.size() == 1; }
    // Bytes of one record of a fixed-length group: record id, data, invalidation bits.
    uint64_t RecordLength(const ChannelGroup& group) const {
        return uint64_t{recordIdSize} + group.dataBytes + group.invalBytes;
    }
};

struct History {
    uint64_t position = 0;
    uint64_t timeNs = 0;
    int16_t tzOffsetMin = 0;
    int16_t dstOffsetMin = 0;
    uint8_t timeFlags = 0;
    std::optional<std::string> comment;
};

struct Model {
    std::string path;
    uint64_t fileSize = 0;
    std::string fileId, versionText, program;
    uint16_t versionNumber = 0;
    uint16_t unfinalizedFlags = 0;
    uint16_t customUnfinalizedFlags = 0;

    uint64_t startTimeNs = 0;
    int16_t tzOffsetMin = 0;
    int16_t dstOffsetMin = 0;
    uint8_t timeFlags = 0;
    uint8_t timeClass = 0;
    uint8_t headerFlags = 0;
    double startAngle = 0;
    double startDistance = 0;
    std::optional<std::string> comment;

    std::vector<History> history;
    size_t attachments = 0, events = 0, hierarchies = 0;
    std::vector<DataGroup> dataGroups;
    bool chainComplete = true;  // every data group of the chain could be read
};

// Reads identification, header and the block tree. False with `fatal` set
// when the file is no MDF 4 file or its header block is unreadable; every
// other problem goes into the reader's Diagnostics and reading goes on.
bool ReadModel(Reader& reader, Model& model, std::string& fatal);

// "DG 1 / CG 0" style names for messages.
std::string GroupName(size_t dg, size_t cg);

// Name of a channel data type ("unsigned int LE").
std::string DataTypeName(uint8_t dataType);

}  // namespace trovex::inspect
