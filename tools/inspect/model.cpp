/*
 * Reads the block structure of an MDF 4 file into a Model and notes what is wrong with it on the
 * way. ReadModel runs Identification and then Header, which walks the file history, the hierarchy,
 * attachments and events, and last the data groups with their channel groups, channels and
 * conversions. The chains are walked depth first by nested WalkChain calls that share one Reader,
 * where each walked block is entered. Identification and Header can fail the read through `fatal`;
 * later findings go to the reader's diagnostics, and the model keeps what was read.
 */
#include "model.h"

#include <algorithm>
#include <cstring>

namespace trovex::inspect {

namespace {

using namespace trovex::layout;

// For links that may lead to plain text as well as to XML; links that allow just one of the two
// spell out their own list.
constexpr auto kTextKinds = {kIdTX, kIdMD};
constexpr uint32_t kValueRangeValid = 8;     // cn_flags bit 3
constexpr uint16_t kPhysicalRangeValid = 2;  // cc_flags bit 1

std::string Field(const uint8_t* bytes, size_t width) {
    std::string text(reinterpret_cast<const char*>(bytes), width);
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Walks a chain of blocks of kind `id` linked through their link
// `nextIndex`, from link `firstLink` of the block `from` describes. Stops at
// a link that cannot be followed or that leads to a block walked before,
// in this chain or anywhere else in the file. `visit` gets each block and
// its index and gives the label that names it in messages.
template <typename Visit>
bool WalkChain(Reader& reader, const std::string& from, std::string_view firstLink, uint64_t first, uint16_t id,
               uint32_t nextIndex, Visit visit) {
    // Tells a loop within this chain from a block reached by another route, which get different
    // messages.
    std::set<uint64_t> chain;
    std::string previous = from;
    std::string_view link = firstLink;
    uint64_t at = first;
    // A link of 0 ends the chain, so an empty chain succeeds without a call to `visit`.
    for (size_t index = 0; at != 0; ++index) {
        const bool inChain = !chain.insert(at).second;
        if (inChain || reader.Walked(at)) {
            reader.Problems().Add(previous + ": " + std::string(link) + " links back to " + BlockLabel(id, at) +
                                  (inChain ? ", which is already in the chain" : ", which was reached through another link"));
            // Blocks visited before the break stay in the model; the false result tells the caller
            // that the list may be short.
            return false;
        }
        std::optional<BlockInfo> info = reader.Follow(previous, link, at, {id});
        if (!info) return false;
        // Entered before `visit` runs, so that a nested walk started there finds this block
        // already walked if it links back to it. Otherwise a child pointing at its parent could
        // recurse.
        reader.Enter(at);
        std::optional<Block> block = reader.Load(*info);
        if (!block) return false;
        // A bad link is reported against the block that holds it, so the label moves on with the
        // chain, as does the link's name below.
        previous = visit(*block, index);
        link = LinkName(id, nextIndex);
        at = block->Link(nextIndex);
    }
    return true;
}

// Holds references to the reader and the model, which must outlive it. Methods hand labels such as
// "DG 0 / CG 1 at ..." down to the ones they call, so that each message says where in the file it
// belongs.
class ModelReader {
public:
    ModelReader(Reader& r, Model& m) : reader(r), model(m) {}

    bool Identification(std::string& fatal);
    bool Header(std::string& fatal);
    void History(uint64_t first);
    void Auxiliary(const Block& header);
    void DataGroups(uint64_t first);

private:
    void ChannelGroups(DataGroup& group, size_t dgIndex, const std::string& label, uint64_t first);
    void Channels(ChannelGroup& group, const std::string& label, uint64_t first);
    void CheckRecordIds(const DataGroup& group, const std::string& label);
    void CheckChannel(const Channel& channel, const ChannelGroup& group, const std::string& label);
    void SourceInformation(const std::string& from, const Block& block, uint32_t index);
    std::optional<Conversion> ReadConversion(const std::string& from, const Block& channel);
    void ConversionReferences(const std::string& label, const Block& block, uint16_t refCount);
    void CheckConversion(const std::string& label, const Conversion& conversion, uint16_t valueCount);
    void WarnOfConversion(const std::string& label, const Conversion& conversion);
    Channel ReadChannel(const Block& block, const ChannelGroup& group, const std::string& label);
    void ChannelLinks(const Block& block, const std::string& label);
    void Hierarchy(const std::string& from, std::string_view link, uint64_t first, int depth);

    Reader& reader;
    Model& model;
    Diagnostics& problems() { return reader.Problems(); }
};

bool ModelReader::Identification(std::string& fatal) {
    uint8_t id[64];
    // The identification block is the first 64 bytes of the file, and all offsets below count from
    // its start.
    if (reader.Size() < sizeof id || !reader.ReadBytes(0, sizeof id, id)) {
        fatal = "the file is " + std::to_string(reader.Size()) +
                " bytes long, too short for an MDF identification block";
        return false;
    }
    model.fileId = Field(id, 8);
    model.versionText = Field(id + 8, 8);
    model.program = Field(id + 16, 8);
    // The numbers are copied bytewise because the buffer is plain bytes; they are taken in the
    // host's byte order.
    std::memcpy(&model.versionNumber, id + 28, 2);
    std::memcpy(&model.unfinalizedFlags, id + 60, 2);
    std::memcpy(&model.customUnfinalizedFlags, id + 62, 2);
    // Compares the raw bytes, padding included, and not model.fileId, which has lost its trailing
    // spaces.
    const bool finalized = std::memcmp(id, "MDF     ", 8) == 0;
    const bool unfinished = std::memcmp(id, "UnFinMF ", 8) == 0;
    if (!finalized && !unfinished) {
        fatal = "not an MDF file: it starts with \"" + OneLine(std::string(reinterpret_cast<char*>(id), 8)) +
                "\", not \"MDF     \"";
        return false;
    }
    // Has to be settled before Header, since the record layouts used from there on are those of
    // version 4.
    if (model.versionNumber < 400 || model.versionNumber >= 500) {
        fatal = "MDF version " + std::to_string(model.versionNumber) +
                " is not MDF 4; trovex-inspect reads MDF 4.x files";
        return false;
    }
    // An unfinalized file is still read; the mark is a problem, not a reason to stop. Nonzero
    // flags count even when the id says "MDF".
    if (unfinished || model.unfinalizedFlags != 0 || model.customUnfinalizedFlags != 0) {
        problems().Add("the identification block marks the file as unfinalized (\"" + model.fileId +
                       "\", flags " + Hex(model.unfinalizedFlags) + ", custom flags " +
                       Hex(model.customUnfinalizedFlags) + ")");
    }
    char expected[16];
    // Version number 410 gives "4.10" and 402 gives "4.02"; the padding of the file's text is
    // already gone at this point.
    std::snprintf(expected, sizeof expected, "%d.%02d", model.versionNumber / 100, model.versionNumber % 100);
    if (model.versionText != expected) {
        problems().Add("identification block: version text \"" + OneLine(model.versionText) +
                       "\" does not match version number " + std::to_string(model.versionNumber));
    }
    return true;
}

bool ModelReader::Header(std::string& fatal) {
    std::optional<BlockInfo> info = reader.FollowHeaderBlock();
    std::optional<Block> header;
    if (info) header = reader.Load(*info);
    if (!header) {
        fatal = "the header block at " + Hex(kHeaderBlockPosition) + " cannot be read";
        if (!problems().Messages().empty()) fatal += ": " + problems().Messages().back();
        return false;
    }
    // Marks the header as walked, so a chain that leads back to it stops there.
    reader.Enter(info->position);
    const m4HDRecord hd = header->Fields<m4HDRecord>();
    model.startTimeNs = hd.hd_start_time_ns;
    model.tzOffsetMin = hd.hd_tz_offset_min;
    model.dstOffsetMin = hd.hd_dst_offset_min;
    model.timeFlags = hd.hd_time_flags;
    model.timeClass = hd.hd_time_class;
    model.headerFlags = hd.hd_flags;
    model.startAngle = hd.hd_start_angle_rad;
    model.startDistance = hd.hd_start_distance_m;
    const std::string label = BlockLabel(kIdHD, info->position);
    model.comment = reader.TextLink(label, *header, hd::hd_md_comment, kTextKinds);
    // From here on nothing is fatal: a chain that breaks off is reported, and Header still returns
    // true.
    History(header->Link(hd::hd_fh_first));
    Auxiliary(*header);
    DataGroups(header->Link(hd::hd_dg_first));
    return true;
}

void ModelReader::History(uint64_t first) {
    const std::string from = BlockLabel(kIdHD, kHeaderBlockPosition);
    WalkChain(reader, from, LinkName(kIdHD, hd::hd_fh_first), first, kIdFH, fh::fh_fh_next,
              [&](const Block& block, size_t index) {
                  const m4FHRecord fh = block.Fields<m4FHRecord>();
                  const std::string label = "FH " + std::to_string(index) + " at " + Hex(block.info.position);
                  // The `struct` is needed: inside this class plain History names the method.
                  struct History entry;
                  entry.position = block.info.position;
                  entry.timeNs = fh.fh_time_ns;
                  entry.tzOffsetMin = fh.fh_tz_offset_min;
                  entry.dstOffsetMin = fh.fh_dst_offset_min;
                  entry.timeFlags = fh.fh_time_flags;
                  // Unlike most other comments, this one may only be an MD block.
                  entry.comment = reader.TextLink(label, block, fh::fh_md_comment, {kIdMD});
                  model.history.push_back(std::move(entry));
                  return label;
              });
}

// Walks the siblings at one level and, for each, its children through a recursive call before
// moving to the next sibling. The blocks are counted and their texts looked up, but neither names
// nor comments are kept in the model.
void ModelReader::Hierarchy(const std::string& from, std::string_view link, uint64_t first, int depth) {
    // Bounds the recursion on nested files. Depth 0 is the first level, so a block at depth 64 is
    // on the 65th; its call with depth 65 reports the nesting even if it has no children.
    if (depth > 64) {
        problems().Add(from + ": channel hierarchy nested more than 64 levels deep");
        return;
    }
    WalkChain(reader, from, link, first, kIdCH, ch::ch_ch_next, [&](const Block& block, size_t) {
        ++model.hierarchies;
        const std::string label = BlockLabel(kIdCH, block.info.position);
        reader.TextLink(label, block, ch::ch_tx_name, {kIdTX});
        reader.TextLink(label, block, ch::ch_md_comment, kTextKinds);
        Hierarchy(label, LinkName(kIdCH, ch::ch_ch_first), block.Link(ch::ch_ch_first), depth + 1);
        return label;
    });
}

// Walks three independent chains of the header, so a break in one does not keep the others from
// being read. The model gets just the counts; the text and link lookups are made for the problems
// they may turn up, and their results are dropped.
void ModelReader::Auxiliary(const Block& header) {
    const std::string from = BlockLabel(kIdHD, kHeaderBlockPosition);
    Hierarchy(from, LinkName(kIdHD, hd::hd_ch_first), header.Link(hd::hd_ch_first), 0);
    WalkChain(reader, from, LinkName(kIdHD, hd::hd_at_first), header.Link(hd::hd_at_first), kIdAT, at::at_at_next,
              [&](const Block& block, size_t) {
                  ++model.attachments;
                  const std::string label = BlockLabel(kIdAT, block.info.position);
                  reader.TextLink(label, block, at::at_tx_filename, {kIdTX});
                  reader.TextLink(label, block, at::at_tx_mimetype, {kIdTX});
                  reader.TextLink(label, block, at::at_md_comment, kTextKinds);
                  return label;
              });
    WalkChain(reader, from, LinkName(kIdHD, hd::hd_ev_first), header.Link(hd::hd_ev_first), kIdEV, ev::ev_ev_next,
              [&](const Block& block, size_t) {
                  ++model.events;
                  const std::string label = BlockLabel(kIdEV, block.info.position);
                  // Parent and range are followed as single links and not walked as chains, since
                  // they may name events that belong to the chain being walked here.
                  reader.FollowLink(label, block, ev::ev_ev_parent, {kIdEV});
                  reader.FollowLink(label, block, ev::ev_ev_range, {kIdEV});
                  reader.TextLink(label, block, ev::ev_tx_name, {kIdTX});
                  reader.TextLink(label, block, ev::ev_md_comment, kTextKinds);
                  return label;
              });
}

void ModelReader::DataGroups(uint64_t first) {
    const std::string from = BlockLabel(kIdHD, kHeaderBlockPosition);
    // chainComplete tells users of the model whether the list of data groups reaches the end of
    // the chain or was cut short.
    model.chainComplete = WalkChain(reader, from, LinkName(kIdHD, hd::hd_dg_first), first, kIdDG, dg::dg_dg_next,
              [&](const Block& block, size_t index) {
                  const std::string label = "DG " + std::to_string(index) + " at " + Hex(block.info.position);
                  DataGroup group;
                  group.position = block.info.position;
                  group.recordIdSize = block.Fields<m4DGRecord>().dg_rec_id_size;
                  // Kept as a position; the data itself is not visited here.
                  group.dataLink = block.Link(dg::dg_data);
                  const uint8_t size = group.recordIdSize;
                  // An odd size is reported, but the group stays in the model with the size as
                  // read.
                  if (size != 0 && size != 1 && size != 2 && size != 4 && size != 8)
                      problems().Add(label + ": record id size " + std::to_string(size) +
                                     " is not 0, 1, 2, 4 or 8");
                  group.comment = reader.ShownTextLink(label, block, dg::dg_md_comment, kTextKinds);
                  // Fills group.groups, which CheckRecordIds needs, so the order of these two
                  // calls matters; the group is moved away only after both.
                  ChannelGroups(group, index, label, block.Link(dg::dg_cg_first));
                  CheckRecordIds(group, label);
                  model.dataGroups.push_back(std::move(group));
                  return label;
              });
}

void ModelReader::CheckRecordIds(const DataGroup& group, const std::string& label) {
    // Without ids, nothing in a record says which of several groups it belongs to. A group without
    // data has no records to tell apart, so it is left alone.
    if (group.recordIdSize == 0 && group.groups.size() > 1 && group.dataLink != 0)
        problems().Add(label + ": holds data for " + std::to_string(group.groups.size()) +
                       " channel groups without record ids (record id size 0)");
    // With no ids, or with a single group, a repeated id cannot confuse anything.
    if (group.recordIdSize == 0 || group.groups.size() < 2) return;
    // insert fails for an id seen before, so each repeat gives a message: three groups with id 5
    // give two.
    std::set<uint64_t> ids;
    for (const ChannelGroup& cg : group.groups)
        if (!ids.insert(cg.recordId).second)
            problems().Add(label + ": record id " + std::to_string(cg.recordId) +
                           " is used by more than one channel group");
}

void ModelReader::ChannelGroups(DataGroup& group, size_t dgIndex, const std::string& dgLabel, uint64_t first) {
    group.chainComplete = WalkChain(
        reader, dgLabel, LinkName(kIdDG, dg::dg_cg_first), first, kIdCG, cg::cg_cg_next,
        [&](const Block& block, size_t index) {
            const m4CGRecord record = block.Fields<m4CGRecord>();
            const std::string label = GroupName(dgIndex, index) + " at " + Hex(block.info.position);
            ChannelGroup cg;
            cg.position = block.info.position;
            cg.recordId = record.cg_record_id;
            cg.cycleCount = record.cg_cycle_count;
            cg.flags = record.cg_flags;
            cg.pathSeparator = record.cg_path_separator;
            // The sizes and flags must be set before Channels runs below, because CheckChannel
            // measures each channel against them.
            cg.dataBytes = record.cg_data_bytes;
            cg.invalBytes = record.cg_inval_bytes;
            cg.name = reader.TextLink(label, block, cg::cg_tx_acq_name, {kIdTX});
            cg.comment = reader.ShownTextLink(label, block, cg::cg_md_comment, kTextKinds);
            SourceInformation(label, block, cg::cg_si_acq_source);
            reader.FollowLink(label, block, cg::cg_sr_first, {kIdSR});
            Channels(cg, label, block.Link(cg::cg_cn_first));
            // Counted after the channels are read. Variable-length groups are exempt from this
            // check, as they are from the layout checks in CheckChannel.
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

// Checks a source that a channel group or a channel refers to; nothing of it is kept. It is
// followed and not walked as a chain, so several channels may share one source.
void ModelReader::SourceInformation(const std::string& from, const Block& owner, uint32_t index) {
    std::optional<BlockInfo> info = reader.FollowLink(from, owner, index, {kIdSI});
    if (!info) return;
    std::optional<Block> block = reader.Load(*info);
    if (!block) return;
    const std::string label = BlockLabel(kIdSI, info->position);
    reader.TextLink(label, *block, si::si_tx_name, {kIdTX});
    reader.TextLink(label, *block, si::si_tx_path, {kIdTX});
    reader.TextLink(label, *block, si::si_md_comment, kTextKinds);
}

void ModelReader::Channels(ChannelGroup& cg, const std::string& cgLabel, uint64_t first) {
    cg.chainComplete = WalkChain(reader, cgLabel, LinkName(kIdCG, cg::cg_cn_first), first, kIdCN, cn::cn_cn_next,
                                 [&](const Block& block, size_t index) {
                                     // Cuts the position off the group's label: "DG 0 / CG 1 at
                                     // ..." becomes "DG 0 / CG 1 / CN 2 at ...". This relies on
                                     // ChannelGroups putting " at " before the position.
                                     const std::string label = cgLabel.substr(0, cgLabel.rfind(" at ")) + " / CN " +
                                                               std::to_string(index) + " at " +
                                                               Hex(block.info.position);
                                     cg.channels.push_back(ReadChannel(block, cg, label));
                                     return label;
                                 });
}

// Copies the fixed fields, then resolves texts, links and the conversion, and checks the finished
// channel last. Each step reports its own problems and none drops the channel, so indexes in the
// model match the positions in the chain.
Channel ModelReader::ReadChannel(const Block& block, const ChannelGroup& cg, const std::string& label) {
    const m4CNRecord record = block.Fields<m4CNRecord>();
    Channel channel;
    channel.position = block.info.position;
    channel.type = record.cn_type;
    channel.syncType = record.cn_sync_type;
    channel.dataType = record.cn_data_type;
    channel.bitOffset = record.cn_bit_offset;
    channel.byteOffset = record.cn_byte_offset;
    channel.bitCount = record.cn_bit_count;
    channel.flags = record.cn_flags;
    channel.rangeMin = record.cn_val_range_min;
    channel.rangeMax = record.cn_val_range_max;
    if (block.Link(cn::cn_tx_name) == 0)
        problems().Add(label + ": " + std::string(LinkName(kIdCN, cn::cn_tx_name)) + " is 0; every channel needs a name");
    // A missing or unreadable name becomes an empty string, so users of the model need no separate
    // case for it.
    channel.name = reader.TextLink(label, block, cn::cn_tx_name, {kIdTX}).value_or("");
    channel.unit = reader.ShownTextLink(label, block, cn::cn_md_unit, kTextKinds);
    channel.comment = reader.ShownTextLink(label, block, cn::cn_md_comment, kTextKinds);
    ChannelLinks(block, label);
    const uint32_t attachments = record.cn_attachment_count;
    // Attachment links come after the fixed ones: with a count of 3, links kLinks to kLinks + 2
    // must exist. The sum is done in 64 bits so a large count cannot wrap. If the block has too
    // few links, none of the attachments is followed.
    if (block.links.size() < uint64_t{cn::kLinks} + attachments) {
        problems().Add(label + ": " + std::string(TROVEX_FIELD_NAME(m4CNRecord, cn_attachment_count)) + " " +
                       std::to_string(attachments) + " needs " + std::to_string(uint64_t{cn::kLinks} + attachments) +
                       " links, the block has " + std::to_string(block.links.size()));
    } else {
        for (uint32_t i = 0; i < attachments; ++i) reader.FollowLink(label, block, cn::kLinks + i, {kIdAT});
    }
    // Without the flag the two numbers carry no meaning and are not compared. A NaN on either side
    // compares false and gives no warning.
    if ((channel.flags & kValueRangeValid) != 0 && channel.rangeMin > channel.rangeMax)
        problems().Warn(label + ": the value range runs from " + FormatDouble(channel.rangeMin) + " down to " +
                        FormatDouble(channel.rangeMax) + ", its minimum above its maximum");
    // A link of 0 means the channel has no conversion, which is normal and leaves the field empty.
    if (block.Link(cn::cn_cc_conversion) != 0) channel.conversion = ReadConversion(label, block);
    CheckChannel(channel, cg, label);
    return channel;
}

// Follows links whose targets the model does not hold, for the sake of the checks. Channels below
// a composition are therefore not added to the group.
void ModelReader::ChannelLinks(const Block& block, const std::string& label) {
    SourceInformation(label, block, cn::cn_si_source);
    reader.FollowLink(label, block, cn::cn_composition, {kIdCA, kIdCN});
    // The kinds allowed for all channel types together; the channel's own type is not compared
    // with the kind found.
    reader.FollowLink(label, block, cn::cn_data, {kIdSD, kIdDL, kIdHL, kIdDZ, kIdCG, kIdAT, kIdCN});
}

// Checks that the channel's numbers make sense together and that its value fits in the record. It
// stops early where an unknown type, an unknown data type or a bit count of 0 leaves the later
// checks without a basis.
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
    // The layout checks need a value with bytes of its own in a record of fixed size.
    if (!channel.HasBytes() || cg.IsVariableLength()) return;
    if (channel.bitCount == 0) {
        problems().Add(label + ": bit count 0, the value has no bits in the record");
        return;
    }
    const uint8_t type = channel.dataType;
    // The numbers are indexes into the table in DataTypeName: 0 to 3 are integers, 4 and 5 floats,
    // and 6 and up strings, byte arrays, dates and complex values.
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
    // Rounds up to whole bytes: 12 bits at bit offset 5 take (5 + 12 + 7) / 8 = 3 bytes. At byte
    // offset 6 that makes `end` 9, so a record of 8 data bytes is reported with bytes 6 to 8. The
    // bit count is at least 1 here, so `end - 1` cannot wrap, and 64 bits hold the sums.
    const uint64_t bytes = (uint64_t{channel.bitOffset} + channel.bitCount + 7) / 8;
    const uint64_t end = uint64_t{channel.byteOffset} + bytes;
    if (end > cg.dataBytes) {
        problems().Add(label + ": lies outside its record: bytes " + std::to_string(channel.byteOffset) + " to " +
                       std::to_string(end - 1) + ", but the record has " + std::to_string(cg.dataBytes) +
                       " data bytes");
    }
}

// Reads the conversion anew for each channel that links to it. It is not walked as a chain, so
// channels may share one without a complaint. No result means the block could not be reached or
// loaded; a conversion with faulty contents is still returned.
std::optional<Conversion> ModelReader::ReadConversion(const std::string& from, const Block& channel) {
    std::optional<BlockInfo> info = reader.FollowLink(from, channel, cn::cn_cc_conversion, {kIdCC});
    if (!info) return std::nullopt;
    std::optional<Block> block = reader.Load(*info);
    if (!block) return std::nullopt;
    const m4CCRecord cc = block->Fields<m4CCRecord>();
    // Names the channel as well, because a conversion's own position does not show where it is
    // used.
    const std::string label = BlockLabel(kIdCC, info->position) + " (conversion of " + from + ")";
    Conversion conversion;
    conversion.position = info->position;
    conversion.type = cc.cc_type;
    conversion.precision = cc.cc_precision;
    conversion.flags = cc.cc_flags;
    conversion.refCount = cc.cc_ref_count;
    conversion.physicalMin = cc.cc_phy_range_min;
    conversion.physicalMax = cc.cc_phy_range_max;
    // The values are doubles that follow the fixed record, so 20 bytes behind it hold 2. The size
    // test keeps the unsigned subtraction from wrapping on a short block.
    const uint64_t held = block->data.size() > sizeof cc ? (block->data.size() - sizeof cc) / 8 : 0;
    if (cc.cc_val_count > held) {
        problems().Add(label + ": " + std::string(TROVEX_FIELD_NAME(m4CCRecord, cc_val_count)) + " " +
                       std::to_string(cc.cc_val_count) + " values, the block holds " + std::to_string(held));
    }
    // Reads no more than the block holds, whatever the count claims: 6 claimed and 2 held gives 2.
    const uint64_t count = std::min<uint64_t>(cc.cc_val_count, held);
    for (uint64_t i = 0; i < count; ++i) conversion.values.push_back(block->Element<double>(i, sizeof cc));
    ConversionReferences(label, *block, cc.cc_ref_count);
    // Passes the count the block claims, not the number of values read, so a linear conversion
    // that claims 2 values but is cut short is not also reported for a wrong count.
    CheckConversion(label, conversion, cc.cc_val_count);
    WarnOfConversion(label, conversion);
    conversion.name = reader.TextLink(label, *block, cc::cc_tx_name, {kIdTX});
    conversion.unit = reader.ShownTextLink(label, *block, cc::cc_md_unit, kTextKinds);
    conversion.comment = reader.ShownTextLink(label, *block, cc::cc_md_comment, kTextKinds);
    // The inverse is followed but not read as a conversion, so two that name each other cause no
    // loop.
    reader.FollowLink(label, *block, cc::cc_cc_inverse, {kIdCC});
    return conversion;
}

void ModelReader::WarnOfConversion(const std::string& label, const Conversion& conversion) {
    // The values are offset, then factor: 3 and 0 turn every input into 3. The size is tested
    // because fewer values may have been read than the block claims.
    if (conversion.type == 1 && conversion.values.size() >= 2 && conversion.values[1] == 0)
        problems().Warn(label + ": a linear conversion with factor 0 maps every value to its offset " +
                        FormatDouble(conversion.values[0]));
    if ((conversion.flags & kPhysicalRangeValid) != 0 && conversion.physicalMin > conversion.physicalMax)
        problems().Warn(label + ": the physical range runs from " + FormatDouble(conversion.physicalMin) +
                        " down to " + FormatDouble(conversion.physicalMax) + ", its minimum above its maximum");
}

void ModelReader::ConversionReferences(const std::string& label, const Block& block, uint16_t refCount) {
    // References come after the fixed links, as attachments do in a channel, and here too a
    // shortfall means none of them is followed.
    const uint64_t needed = uint64_t{cc::kLinks} + refCount;
    if (block.links.size() < needed) {
        problems().Add(label + ": " + std::string(TROVEX_FIELD_NAME(m4CCRecord, cc_ref_count)) + " " +
                       std::to_string(refCount) + " needs " + std::to_string(needed) + " links, the block has " +
                       std::to_string(block.links.size()));
        return;
    }
    // A reference may itself be a conversion; it is followed one step and its own references are
    // not visited.
    for (uint32_t i = 0; i < refCount; ++i) reader.FollowLink(label, block, cc::kLinks + i, {kIdTX, kIdMD, kIdCC});
}

// Types 0 to 11 are known. Of these, the linear and rational ones have their value counts checked
// here; the others pass with any count.
void ModelReader::CheckConversion(const std::string& label, const Conversion& conversion, uint16_t valueCount) {
    if (conversion.type > 11) {
        problems().Add(label + ": unknown conversion type " + std::to_string(conversion.type));
    } else if (conversion.type == 1 && valueCount != 2) {
        problems().Add(label + ": a linear conversion with " + std::to_string(valueCount) + " values, 2 expected");
    } else if (conversion.type == 2 && valueCount != 6) {
        problems().Add(label + ": a rational conversion with " + std::to_string(valueCount) + " values, 6 expected");
    }
}

}  // namespace

// Returns the first master in chain order, also when a faulty group has several, and -1 when there
// is none. Callers must test for -1 before using it as an index.
int ChannelGroup::MasterIndex() const {
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].IsMaster()) return static_cast<int>(i);
    return -1;
}

// Both numbers are positions in their chains, counted from 0, not record ids.
std::string GroupName(size_t dg, size_t cg) {
    return "DG " + std::to_string(dg) + " / CG " + std::to_string(cg);
}

std::string DataTypeName(uint8_t dataType) {
    // The position in the table is the data type number, so entries must not be reordered. The
    // limits 3, 5 and 16 in CheckChannel depend on the same numbering.
    static const char* const names[] = {
        "unsigned int LE", "unsigned int BE", "signed int LE", "signed int BE", "float LE",
        "float BE",        "string Latin-1",  "string UTF-8",  "string UTF-16 LE", "string UTF-16 BE",
        "byte array",      "MIME sample",     "MIME stream",   "CANopen date",  "CANopen time",
        "complex LE",      "complex BE"};
    if (dataType < std::size(names)) return names[dataType];
    // Lets messages and listings show a number beyond the table without reading past its end.
    return "data type " + std::to_string(dataType);
}

// Path and size are set first and so are present even when the read fails. True means only that
// the header was read: the model may still be partial, which the chainComplete flags and the
// reader's diagnostics show.
bool ReadModel(Reader& reader, Model& model, std::string& fatal) {
    model.path = reader.Path();
    model.fileSize = reader.Size();
    ModelReader read(reader, model);
    if (!read.Identification(fatal)) return false;
    return read.Header(fatal);
}

}  // namespace trovex::inspect
