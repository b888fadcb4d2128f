#include "model.h"

#include <cstring>

#include "blocks/group_blocks.h"
#include "blocks/history_blocks.h"

namespace trovex::inspect {

namespace {

constexpr auto kTextKinds = {kIdTX, kIdMD};

std::string Field(const uint8_t* bytes, size_t width) {
    std::string text(reinterpret_cast<const char*>(bytes), width);
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Walks a chain of blocks of one kind linked through link `nextIndex`,
// stopping at a link that cannot be followed or that leads back into the
// chain. `visit` gets the header and the index of each block.
template <typename Visit>
bool WalkChain(Reader& reader, const std::string& from, const char* firstLink, uint64_t first,
               uint16_t id, const char* nextLink, uint32_t nextIndex, Visit visit) {
    std::set<uint64_t> seen;
    std::string previous = from;
    const char* link = firstLink;
    uint64_t at = first;
    for (size_t index = 0; at != 0; ++index) {
        if (!seen.insert(at).second) {
            reader.Problems().Add(previous + ": " + link + " links back to " + BlockLabel(id, at) +
                                  ", which is already in the chain");
            return false;
        }
        std::optional<BlockInfo> info = reader.Follow(previous, link, at, {id});
        if (!info) return false;
        std::unique_ptr<m4Block> block = reader.Load(*info);
        if (!block) return false;
        previous = visit(*info, *block, index);
        link = nextLink;
        at = block->GetLink(nextIndex);
    }
    return true;
}

class ModelReader {
public:
    ModelReader(Reader& r, Model& m) : reader(r), model(m) {}

    bool Identification(std::string& fatal);
    bool Header(std::string& fatal);
    void History(uint64_t first);
    void Auxiliary(const M4HDBlock& header);
    void DataGroups(uint64_t first);

private:
    void ChannelGroups(DataGroup& group, size_t dgIndex, const std::string& label, uint64_t first);
    void Channels(ChannelGroup& group, const std::string& label, uint64_t first);
    void CheckChannel(const Channel& channel, const ChannelGroup& group, const std::string& label);
    void SourceInformation(const std::string& from, const char* link, uint64_t at);
    std::optional<Conversion> ReadConversion(const std::string& from, uint64_t at);
    void Hierarchy(const std::string& from, const char* link, uint64_t first, int depth);

    Reader& reader;
    Model& model;
    Diagnostics& problems() { return reader.Problems(); }
};

bool ModelReader::Identification(std::string& fatal) {
    uint8_t id[64];
    if (reader.Size() < sizeof id || !reader.ReadBytes(0, sizeof id, id)) {
        fatal = "the file is " + std::to_string(reader.Size()) +
                " bytes long, too short for an MDF identification block";
        return false;
    }
    model.fileId = Field(id, 8);
    model.versionText = Field(id + 8, 8);
    model.program = Field(id + 16, 8);
    std::memcpy(&model.versionNumber, id + 28, 2);
    std::memcpy(&model.unfinalizedFlags, id + 60, 2);
    std::memcpy(&model.customUnfinalizedFlags, id + 62, 2);
    const bool finalized = std::memcmp(id, "MDF     ", 8) == 0;
    const bool unfinished = std::memcmp(id, "UnFinMF ", 8) == 0;
    if (!finalized && !unfinished) {
        fatal = "not an MDF file: it starts with \"" + OneLine(std::string(reinterpret_cast<char*>(id), 8)) +
                "\", not \"MDF     \"";
        return false;
    }
    if (model.versionNumber < 400 || model.versionNumber >= 500) {
        fatal = "MDF version " + std::to_string(model.versionNumber) +
                " is not MDF 4; trovex-inspect reads MDF 4.x files";
        return false;
    }
    if (unfinished || model.unfinalizedFlags != 0 || model.customUnfinalizedFlags != 0) {
        problems().Add("the identification block marks the file as unfinalized (\"" + model.fileId +
                       "\", flags " + Hex(model.unfinalizedFlags) + ", custom flags " +
                       Hex(model.customUnfinalizedFlags) + ")");
    }
    char expected[16];
    std::snprintf(expected, sizeof expected, "%d.%02d", model.versionNumber / 100, model.versionNumber % 100);
    if (model.versionText != expected) {
        problems().Add("identification block: version text \"" + OneLine(model.versionText) +
                       "\" does not match version number " + std::to_string(model.versionNumber));
    }
    return true;
}

bool ModelReader::Header(std::string& fatal) {
    std::optional<BlockInfo> info = reader.FollowHeaderBlock();
    m4BlockHeader raw{};
    M4HDBlock& header = reader.File().Header();
    bool loaded = false;
    if (info && reader.ReadBytes(info->position, sizeof raw, &raw)) {
        try {
            loaded = header.Load(&reader.File(), info->position, raw);
        } catch (const std::exception&) {
            loaded = false;
        }
    }
    if (!loaded) {
        fatal = "the header block at " + Hex(MDF4File::kHeaderPosition) + " cannot be read";
        if (!problems().Messages().empty()) fatal += ": " + problems().Messages().back();
        return false;
    }
    model.startTimeNs = header.hd_start_time_ns;
    model.tzOffsetMin = header.hd_tz_offset_min;
    model.dstOffsetMin = header.hd_dst_offset_min;
    model.timeFlags = header.hd_time_flags;
    model.timeClass = header.hd_time_class;
    model.headerFlags = header.hd_flags;
    model.startAngle = header.hd_start_angle_rad;
    model.startDistance = header.hd_start_distance_m;
    const std::string label = "HD block at " + Hex(info->position);
    model.comment = reader.Text(label, "hd_md_comment", header.GetLink(M4HDBlock::kIndexComment), kTextKinds);
    History(header.GetLink(M4HDBlock::kIndexFirstFH));
    Auxiliary(header);
    DataGroups(header.GetLink(M4HDBlock::kIndexFirstDG));
    return true;
}

void ModelReader::History(uint64_t first) {
    const std::string from = "HD block at " + Hex(MDF4File::kHeaderPosition);
    WalkChain(reader, from, "hd_fh_first", first, kIdFH, "fh_fh_next", M4FHBlock::kIndexNext,
              [&](const BlockInfo& info, m4Block& block, size_t index) {
                  auto& fh = static_cast<M4FHBlock&>(block);
                  const std::string label = "FH " + std::to_string(index) + " at " + Hex(info.position);
                  struct History entry;
                  entry.position = info.position;
                  entry.timeNs = fh.fh_time_ns;
                  entry.tzOffsetMin = fh.fh_tz_offset_min;
                  entry.dstOffsetMin = fh.fh_dst_offset_min;
                  entry.timeFlags = fh.fh_time_flags;
                  entry.comment = reader.Text(label, "fh_md_comment", fh.GetLink(M4FHBlock::kIndexComment), {kIdMD});
                  model.history.push_back(std::move(entry));
                  return label;
              });
}

void ModelReader::Hierarchy(const std::string& from, const char* link, uint64_t first, int depth) {
    if (depth > 64) {
        problems().Add(from + ": channel hierarchy nested more than 64 levels deep");
        return;
    }
    WalkChain(reader, from, link, first, kIdCH, "ch_ch_next", 0,
              [&](const BlockInfo& info, m4Block& block, size_t) {
                  ++model.hierarchies;
                  const std::string label = "CH block at " + Hex(info.position);
                  reader.Text(label, "ch_tx_name", block.GetLink(2), {kIdTX});
                  reader.Text(label, "ch_md_comment", block.GetLink(3), kTextKinds);
                  Hierarchy(label, "ch_ch_first", block.GetLink(1), depth + 1);
                  return label;
              });
}

void ModelReader::Auxiliary(const M4HDBlock& header) {
    const std::string from = "HD block at " + Hex(MDF4File::kHeaderPosition);
    Hierarchy(from, "hd_ch_first", header.GetLink(M4HDBlock::kIndexFirstCH), 0);
    WalkChain(reader, from, "hd_at_first", header.GetLink(M4HDBlock::kIndexFirstAT), kIdAT, "at_at_next", 0,
              [&](const BlockInfo& info, m4Block& block, size_t) {
                  ++model.attachments;
                  const std::string label = "AT block at " + Hex(info.position);
                  reader.Text(label, "at_tx_filename", block.GetLink(1), {kIdTX});
                  reader.Text(label, "at_tx_mimetype", block.GetLink(2), {kIdTX});
                  reader.Text(label, "at_md_comment", block.GetLink(3), kTextKinds);
                  return label;
              });
    WalkChain(reader, from, "hd_ev_first", header.GetLink(M4HDBlock::kIndexFirstEV), kIdEV, "ev_ev_next", 0,
              [&](const BlockInfo& info, m4Block& block, size_t) {
                  ++model.events;
                  const std::string label = "EV block at " + Hex(info.position);
                  reader.Follow(label, "ev_ev_parent", block.GetLink(1), {kIdEV});
                  reader.Follow(label, "ev_ev_range", block.GetLink(2), {kIdEV});
                  reader.Text(label, "ev_tx_name", block.GetLink(3), {kIdTX});
                  reader.Text(label, "ev_md_comment", block.GetLink(4), kTextKinds);
                  return label;
              });
}

void ModelReader::DataGroups(uint64_t first) {
    const std::string from = "HD block at " + Hex(MDF4File::kHeaderPosition);
    WalkChain(reader, from, "hd_dg_first", first, kIdDG, "dg_dg_next", M4DGBlock::kIndexNext,
              [&](const BlockInfo& info, m4Block& block, size_t index) {
                  auto& dg = static_cast<M4DGBlock&>(block);
                  const std::string label = "DG " + std::to_string(index) + " at " + Hex(info.position);
                  DataGroup group;
                  group.position = info.position;
                  group.recordIdSize = dg.dg_rec_id_size;
                  group.dataLink = dg.GetLink(M4DGBlock::kIndexData);
                  const uint8_t size = group.recordIdSize;
                  if (size != 0 && size != 1 && size != 2 && size != 4 && size != 8)
                      problems().Add(label + ": record id size " + std::to_string(size) +
                                     " is not 0, 1, 2, 4 or 8");
                  group.comment = reader.Text(label, "dg_md_comment", dg.GetLink(M4DGBlock::kIndexComment), kTextKinds);
                  ChannelGroups(group, index, label, dg.GetLink(M4DGBlock::kIndexFirstCG));
                  if (group.recordIdSize == 0 && group.groups.size() > 1 && group.dataLink != 0)
                      problems().Add(label + ": holds data for " + std::to_string(group.groups.size()) +
                                     " channel groups without record ids (record id size 0)");
                  if (group.recordIdSize != 0 && group.groups.size() > 1) {
                      std::set<uint64_t> ids;
                      for (const ChannelGroup& cg : group.groups)
                          if (!ids.insert(cg.recordId).second)
                              problems().Add(label + ": record id " + std::to_string(cg.recordId) +
                                             " is used by more than one channel group");
                  }
                  model.dataGroups.push_back(std::move(group));
                  return label;
              });
}

void ModelReader::ChannelGroups(DataGroup& group, size_t dgIndex, const std::string& dgLabel, uint64_t first) {
    group.chainComplete = WalkChain(
        reader, dgLabel, "dg_cg_first", first, kIdCG, "cg_cg_next", M4CGBlock::kIndexNext,
        [&](const BlockInfo& info, m4Block& block, size_t index) {
            auto& cgBlock = static_cast<M4CGBlock&>(block);
            const std::string label = GroupName(dgIndex, index) + " at " + Hex(info.position);
            ChannelGroup cg;
            cg.position = info.position;
            cg.recordId = cgBlock.cg_record_id;
            cg.cycleCount = cgBlock.cg_cycle_count;
            cg.flags = cgBlock.cg_flags;
            cg.pathSeparator = cgBlock.cg_path_separator;
            cg.dataBytes = cgBlock.cg_data_bytes;
            cg.invalBytes = cgBlock.cg_inval_bytes;
            cg.name = reader.Text(label, "cg_tx_acq_name", cgBlock.GetLink(M4CGBlock::kIndexName), {kIdTX});
            cg.comment = reader.Text(label, "cg_md_comment", cgBlock.GetLink(M4CGBlock::kIndexComment), kTextKinds);
            SourceInformation(label, "cg_si_acq_source", cgBlock.GetLink(M4CGBlock::kIndexSource));
            reader.Follow(label, "cg_sr_first", cgBlock.GetLink(M4CGBlock::kIndexFirstSR), {kIdSR});
            Channels(cg, label, cgBlock.GetLink(M4CGBlock::kIndexFirstCN));
            if (!cg.IsVariableLength()) {
                int masters = 0;
                for (const Channel& channel : cg.channels) masters += channel.IsMaster() ? 1 : 0;
                if (masters > 1)
                    problems().Add(label + ": " + std::to_string(masters) + " master channels, at most 1 allowed");
            }
            group.groups.push_back(std::move(cg));
            return label;
        });
}

void ModelReader::SourceInformation(const std::string& from, const char* link, uint64_t at) {
    std::optional<BlockInfo> info = reader.Follow(from, link, at, {kIdSI});
    if (!info) return;
    std::unique_ptr<m4Block> block = reader.Load(*info);
    if (!block) return;
    const std::string label = "SI block at " + Hex(info->position);
    reader.Text(label, "si_tx_name", block->GetLink(0), {kIdTX});
    reader.Text(label, "si_tx_path", block->GetLink(1), {kIdTX});
    reader.Text(label, "si_md_comment", block->GetLink(2), kTextKinds);
}

void ModelReader::Channels(ChannelGroup& cg, const std::string& cgLabel, uint64_t first) {
    cg.chainComplete = WalkChain(
        reader, cgLabel, "cg_cn_first", first, kIdCN, "cn_cn_next", M4CNBlock::kIndexNext,
        [&](const BlockInfo& info, m4Block& block, size_t index) {
            auto& cn = static_cast<M4CNBlock&>(block);
            const std::string label =
                cgLabel.substr(0, cgLabel.rfind(" at ")) + " / CN " + std::to_string(index) + " at " + Hex(info.position);
            Channel channel;
            channel.position = info.position;
            channel.type = cn.cn_type;
            channel.syncType = cn.cn_sync_type;
            channel.dataType = cn.cn_data_type;
            channel.bitOffset = cn.cn_bit_offset;
            channel.byteOffset = cn.cn_byte_offset;
            channel.bitCount = cn.cn_bit_count;
            channel.flags = cn.cn_flags;
            channel.rangeMin = cn.cn_val_range_min;
            channel.rangeMax = cn.cn_val_range_max;
            const uint64_t nameLink = cn.GetLink(M4CNBlock::kIndexName);
            if (nameLink == 0) problems().Add(label + ": cn_tx_name is 0; every channel needs a name");
            channel.name = reader.Text(label, "cn_tx_name", nameLink, {kIdTX}).value_or("");
            channel.unit = reader.Text(label, "cn_md_unit", cn.GetLink(M4CNBlock::kIndexUnit), kTextKinds);
            channel.comment = reader.Text(label, "cn_md_comment", cn.GetLink(M4CNBlock::kIndexComment), kTextKinds);
            SourceInformation(label, "cn_si_source", cn.GetLink(M4CNBlock::kIndexSource));
            reader.Follow(label, "cn_composition", cn.GetLink(M4CNBlock::kIndexComposition), {kIdCA, kIdCN});
            reader.Follow(label, "cn_data", cn.GetLink(M4CNBlock::kIndexData),
                          {kIdSD, kIdDL, kIdHL, kIdDZ, kIdCG, kIdAT, kIdCN});
            const uint32_t attachments = cn.cn_attachment_count;
            if (uint64_t{cn.GetLinkCount()} < 8 + uint64_t{attachments}) {
                problems().Add(label + ": cn_attachment_count " + std::to_string(attachments) + " needs " +
                               std::to_string(8 + uint64_t{attachments}) + " links, the block has " +
                               std::to_string(cn.GetLinkCount()));
            } else {
                for (uint32_t i = 0; i < attachments; ++i)
                    reader.Follow(label, "cn_at_reference", cn.GetLink(8 + i), {kIdAT});
            }
            const uint64_t conversion = cn.GetLink(M4CNBlock::kIndexConversion);
            if (conversion != 0) channel.conversion = ReadConversion(label, conversion);
            CheckChannel(channel, cg, label);
            cg.channels.push_back(std::move(channel));
            return label;
        });
}

void ModelReader::CheckChannel(const Channel& channel, const ChannelGroup& cg, const std::string& label) {
    if (channel.type > 6) {
        problems().Add(label + ": unknown channel type " + std::to_string(channel.type));
        return;
    }
    if (channel.dataType > 16) {
        problems().Add(label + ": unknown data type " + std::to_string(channel.dataType));
        return;
    }
    if (channel.syncType > 5) problems().Add(label + ": unknown sync type " + std::to_string(channel.syncType));
    if (!channel.HasBytes() || cg.IsVariableLength()) return;
    if (channel.bitCount == 0) {
        problems().Add(label + ": bit count 0, the value has no bits in the record");
        return;
    }
    const uint8_t type = channel.dataType;
    if (type <= 3 && channel.bitCount > 64) {
        problems().Add(label + ": bit count " + std::to_string(channel.bitCount) +
                       " is more than the 64 an integer can have");
    }
    if ((type == 4 || type == 5) &&
        (channel.bitOffset != 0 || (channel.bitCount != 16 && channel.bitCount != 32 && channel.bitCount != 64))) {
        problems().Add(label + ": a floating-point value of " + std::to_string(channel.bitCount) +
                       " bits at bit offset " + std::to_string(channel.bitOffset) +
                       " (16, 32 or 64 bits at bit offset 0 expected)");
    }
    if (type >= 6 && (channel.bitOffset != 0 || channel.bitCount % 8 != 0)) {
        problems().Add(label + ": a " + DataTypeName(type) + " value must be whole bytes at bit offset 0");
    }
    if (channel.bitOffset > 7) {
        problems().Add(label + ": bit offset " + std::to_string(channel.bitOffset) + " is more than 7");
    }
    const uint64_t bytes = (uint64_t{channel.bitOffset} + channel.bitCount + 7) / 8;
    const uint64_t end = uint64_t{channel.byteOffset} + bytes;
    if (end > cg.dataBytes) {
        problems().Add(label + ": lies outside its record: bytes " + std::to_string(channel.byteOffset) + " to " +
                       std::to_string(end - 1) + ", but the record has " + std::to_string(cg.dataBytes) +
                       " data bytes");
    }
}

std::optional<Conversion> ModelReader::ReadConversion(const std::string& from, uint64_t at) {
    std::optional<BlockInfo> info = reader.Follow(from, "cn_cc_conversion", at, {kIdCC});
    if (!info) return std::nullopt;
    std::unique_ptr<M4CCBlock> cc = reader.LoadAs<M4CCBlock>(*info);
    if (!cc) return std::nullopt;
    const std::string label = "CC block at " + Hex(info->position) + " (conversion of " + from + ")";
    Conversion conversion;
    conversion.position = info->position;
    conversion.type = cc->cc_type;
    conversion.precision = cc->cc_precision;
    conversion.flags = cc->cc_flags;
    conversion.refCount = cc->cc_ref_count;
    conversion.physicalMin = cc->cc_phy_range_min;
    conversion.physicalMax = cc->cc_phy_range_max;
    const uint64_t dataSize = info->length - 24 - 8 * info->linkCount;
    const uint64_t held = dataSize > 24 ? (dataSize - 24) / 8 : 0;
    if (cc->cc_val_count > held) {
        problems().Add(label + ": cc_val_count " + std::to_string(cc->cc_val_count) + " values, the block holds " +
                       std::to_string(held));
    }
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(cc->cc_val_count, cc->Elements().Size()));
    for (uint32_t i = 0; i < count; ++i) conversion.values.push_back(cc->Elements()[i]);
    if (info->linkCount < 4 + uint64_t{cc->cc_ref_count}) {
        problems().Add(label + ": cc_ref_count " + std::to_string(cc->cc_ref_count) + " needs " +
                       std::to_string(4 + cc->cc_ref_count) + " links, the block has " +
                       std::to_string(info->linkCount));
    } else {
        for (uint32_t i = 0; i < cc->cc_ref_count; ++i)
            reader.Follow(label, "cc_ref", cc->GetLink(4 + i), {kIdTX, kIdMD, kIdCC});
    }
    if (conversion.type > 11) {
        problems().Add(label + ": unknown conversion type " + std::to_string(conversion.type));
    } else if (conversion.type == 1 && cc->cc_val_count != 2) {
        problems().Add(label + ": a linear conversion with " + std::to_string(cc->cc_val_count) +
                       " values, 2 expected");
    } else if (conversion.type == 2 && cc->cc_val_count != 6) {
        problems().Add(label + ": a rational conversion with " + std::to_string(cc->cc_val_count) +
                       " values, 6 expected");
    }
    conversion.name = reader.Text(label, "cc_tx_name", cc->GetLink(M4CCBlock::kIndexName), {kIdTX});
    conversion.unit = reader.Text(label, "cc_md_unit", cc->GetLink(M4CCBlock::kIndexUnit), kTextKinds);
    conversion.comment = reader.Text(label, "cc_md_comment", cc->GetLink(M4CCBlock::kIndexComment), kTextKinds);
    reader.Follow(label, "cc_cc_inverse", cc->GetLink(M4CCBlock::kIndexInverse), {kIdCC});
    return conversion;
}

}  // namespace

int ChannelGroup::MasterIndex() const {
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].IsMaster()) return static_cast<int>(i);
    return -1;
}

std::string GroupName(size_t dg, size_t cg) {
    return "DG " + std::to_string(dg) + " / CG " + std::to_string(cg);
}

std::string DataTypeName(uint8_t dataType) {
    static const char* const names[] = {
        "unsigned int LE", "unsigned int BE", "signed int LE", "signed int BE", "float LE",
        "float BE",        "string Latin-1",  "string UTF-8",  "string UTF-16 LE", "string UTF-16 BE",
        "byte array",      "MIME sample",     "MIME stream",   "CANopen date",  "CANopen time",
        "complex LE",      "complex BE"};
    if (dataType < std::size(names)) return names[dataType];
    return "data type " + std::to_string(dataType);
}

bool ReadModel(Reader& reader, Model& model, std::string& fatal) {
    model.path = reader.Path();
    model.fileSize = reader.Size();
    ModelReader read(reader, model);
    if (!read.Identification(fatal)) return false;
    return read.Header(fatal);
}

}  // namespace trovex::inspect
