/*
 * Turns one MDF file, from a path or from memory, into a FileInfo value. Both entry points open a
 * reader and pass it to Collect, which parses the model, describes its groups and then runs the
 * check, whose callbacks fill in record bytes and block counts. The groups have to be described
 * first, because the callbacks find them by index. Problems gather in the shared reader and are
 * copied out last.
 */
#include "mdf_reader.h"

#include "check.h"
#include "data.h"
#include "model.h"
#include "reader.h"

namespace trovex::reliability {

namespace {

ChannelInfo DescribeChannel(const inspect::Channel& channel) {
    ChannelInfo info;
    info.name = channel.name;
    info.unit = channel.unit.value_or("");
    info.hasComment = channel.comment.has_value();
    if (channel.conversion) {
        info.hasConversion = true;
        const inspect::Conversion& cc = *channel.conversion;
        // Between 0 and 3: a conversion with a name and a unit but no comment gives 2.
        info.conversionTexts = (cc.name ? 1u : 0u) + (cc.unit ? 1u : 0u) + (cc.comment ? 1u : 0u);
    }
    return info;
}

ChannelGroupInfo DescribeGroup(const inspect::ChannelGroup& group) {
    ChannelGroupInfo info;
    info.position = group.position;
    info.cycleCount = group.cycleCount;
    info.dataBytes = group.dataBytes;
    info.name = group.name.value_or("");
    info.hasComment = group.comment.has_value();
    for (const inspect::Channel& channel : group.channels) info.channels.push_back(DescribeChannel(channel));
    return info;
}

// The group's records as the data hold them, whole records only.
void CollectData(inspect::Reader& reader, const inspect::DataGroup& group, size_t index, DataGroupInfo& info) {
    inspect::DataLayout layout;
    const auto keep = [&](size_t, const uint8_t* record, size_t length) {
        info.data.insert(info.data.end(), record, record + length);
    };
    inspect::ReadGroupData(reader, group, index, keep, nullptr, &layout, false);
    info.dataBlocks = static_cast<uint32_t>(layout.blocks);
    // 100 bytes of 24-byte records leave 4 trailing. A record length of 0, as when there is no
    // channel group, skips the division.
    if (info.recordLength != 0) info.trailingBytes = layout.originalBytes % info.recordLength;
}

FileInfo Collect(inspect::Reader& reader, bool checkCycleCounts) {
    FileInfo info;
    info.size = reader.Size();
    inspect::Model model;
    std::string fatal;
    // Without a model there are no groups to check, so the result carries only the size and this
    // one message.
    if (!inspect::ReadModel(reader, model, fatal)) {
        info.problems.push_back(fatal);
        return info;
    }
    info.historyEntries = static_cast<uint32_t>(model.history.size());
    info.headerComment = model.comment.value_or("");
    for (const inspect::DataGroup& group : model.dataGroups) {
        DataGroupInfo described;
        described.position = group.position;
        described.hasData = group.dataLink != 0;
        for (const inspect::ChannelGroup& cg : group.groups) described.groups.push_back(DescribeGroup(cg));
        if (!group.groups.empty()) described.recordLength = static_cast<uint32_t>(group.RecordLength(group.groups[0]));
        // Pushed in model order, groups without data included, so that an index means the same
        // group in both lists.
        info.dataGroups.push_back(std::move(described));
    }
    // The check reads every data group's records once, and hands them over.
    inspect::CheckOptions options{.cycleCounts = checkCycleCounts, .partialRecords = false};
    // The list of groups is complete by now, so appending record bytes moves no group while the
    // check runs.
    options.records = [&](size_t dg, size_t, const uint8_t* record, size_t length) {
        std::vector<uint8_t>& data = info.dataGroups[dg].data;
        data.insert(data.end(), record, record + length);
    };
    options.layouts = [&](size_t dg, const inspect::DataLayout& layout) {
        DataGroupInfo& described = info.dataGroups[dg];
        described.dataBlocks = static_cast<uint32_t>(layout.blocks);
        if (described.recordLength != 0) described.trailingBytes = layout.originalBytes % described.recordLength;
    };
    inspect::CheckFile(reader, model, options);
    // Where its channel group chain broke off the check cuts no records; they
    // are read with the groups that were found.
    for (size_t i = 0; i < model.dataGroups.size(); ++i)
        if (model.dataGroups[i].dataLink != 0 && !model.dataGroups[i].chainComplete)
            CollectData(reader, model.dataGroups[i], i, info.dataGroups[i]);
    // Copied after CollectData, which reads through the same reader and may add to its problems.
    for (const std::string& problem : reader.Problems().Messages()) info.problems.push_back(problem);
    // Messages the reader counted but did not keep still show up as one line.
    if (reader.Problems().NotKept() != 0)
        info.problems.push_back(std::to_string(reader.Problems().NotKept()) + " more problems");
    return info;
}

}  // namespace

std::string FileInfo::Problems() const {
    std::string all;
    for (const std::string& problem : problems) all += problem + "\n";
    return all;
}

// Integer division drops a partial record: 7210 bytes at 24 bytes a record count as 300.
uint64_t FileInfo::StoredRecords() const {
    uint64_t records = 0;
    for (const DataGroupInfo& group : dataGroups)
        if (group.recordLength != 0) records += group.data.size() / group.recordLength;
    return records;
}

FileInfo ReadMdfBytes(std::vector<uint8_t> bytes, bool checkCycleCounts) {
    inspect::Reader reader;
    reader.OpenBytes(std::move(bytes), "file");
    return Collect(reader, checkCycleCounts);
}

// A file that cannot be opened gives a value with one problem, so callers see it as not sound.
FileInfo ReadMdf(const std::string& path, bool checkCycleCounts) {
    inspect::Reader reader;
    std::string error;
    if (!reader.Open(path, error)) {
        FileInfo missing;
        missing.problems.push_back(error);
        return missing;
    }
    return Collect(reader, checkCycleCounts);
}

}  // namespace trovex::reliability
