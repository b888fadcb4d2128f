/*
 * Turns a Model into a readable report on a stream. PrintFile writes identification, header and
 * file history from the model alone, then hands each data group to PrintDataGroup, which goes down
 * through channel groups, channels and conversions. The data group step also needs the Reader: it
 * walks the stored data to describe its layout and count the records, so reader and model must
 * belong to the same file. Quoted, PrintText and PrintComment settle how absent, empty and
 * multi-line texts look.
 */
#include "print.h"

#include <cstdio>
#include <sstream>

#include "data.h"
#include "md_text.h"

namespace trovex::inspect {

namespace {

// An absent text gives (none) without quotes, so it can be told from a stored text that happens to
// read (none).
std::string Quoted(const std::optional<std::string>& text) {
    if (!text) return "(none)";
    std::string quoted = "\"";
    quoted += OneLine(*text);
    return quoted += '"';
}

// A text that may span lines (XML comments), each line indented.
void PrintText(std::ostream& out, const std::string& indent, const std::string& label, const std::string& text) {
    // std::getline gives no extra line for a final newline: "a\nb" and "a\nb\n" both print two
    // lines. Later lines get blanks as wide as the label, which keeps the text in one column.
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out << indent << (first ? label : std::string(label.size(), ' ')) << OneLine(line) << '\n';
        first = false;
    }
    // No line was read, so the text was empty. A text of a single newline yields one empty line
    // instead and prints just the label.
    if (first) out << indent << label << "(empty)\n";
}

// A header or history comment: the text of its XML and the properties
// beside it, one per line ("tool_id: demo"); a plain text as it is.
void PrintComment(std::ostream& out, const std::string& indent, const std::string& label, const std::string& text) {
    if (!LooksLikeMd(text)) return PrintText(out, indent, label, text);
    // If MdText finds no text, PrintText still writes the label with (empty), so the property
    // lines have something to line up under.
    PrintText(out, indent, label, MdText(text));
    const std::string under(label.size(), ' ');
    for (const auto& [name, value] : MdProperties(text)) PrintText(out, indent + under, name + ": ", value);
}

// Bits 0 and 1 are put into words, other bits show in the hex value alone. Flags 3 add "(local
// time, offsets valid)", flags 4 add nothing.
std::string TimeFlags(uint8_t flags) {
    std::string text = Hex(flags);
    std::string meaning;
    if ((flags & 1) != 0) meaning += "local time";
    if ((flags & 2) != 0) meaning += std::string(meaning.empty() ? "" : ", ") + "offsets valid";
    if (!meaning.empty()) text += " (" + meaning + ")";
    return text;
}

std::string TimeClass(uint8_t timeClass) {
    switch (timeClass) {
        case 0: return "0 (local PC reference time)";
        case 10: return "10 (external time source)";
        case 16: return "16 (external absolute synchronized time)";
        default: return std::to_string(timeClass);
    }
}

// Both arrays are indexed by numbers stored in the file, so their order must not change, and each
// index is checked against the array's size first: type 9 becomes "type 9".
std::string ChannelKind(const Channel& channel) {
    static const char* const types[] = {"data", "variable length", "master", "virtual master",
                                        "synchronization", "maximum length", "virtual data"};
    static const char* const syncs[] = {"none", "time", "angle", "distance", "index", "data index"};
    std::string kind = channel.type < std::size(types) ? types[channel.type] : "type " + std::to_string(channel.type);
    // A master shows its sync type even when that is 0, other channels only when it is set: type 2
    // with sync 1 gives "master (time)", type 0 with sync 0 plain "data".
    if (channel.IsMaster() || channel.syncType != 0) {
        kind += " (";
        kind += channel.syncType < std::size(syncs) ? syncs[channel.syncType] : "sync " + std::to_string(channel.syncType);
        kind += ")";
    }
    return kind;
}

std::string ConversionKind(uint8_t type) {
    static const char* const names[] = {"identity", "linear", "rational", "algebraic", "table with interpolation",
                                        "table", "value range table", "value to text", "value range to text",
                                        "text to value", "text to text", "bitfield text"};
    return type < std::size(names) ? names[type] : "type " + std::to_string(type);
}

std::string Ratio(uint64_t original, uint64_t stored) {
    // Without stored bytes the dash avoids a division by zero; 3000 original bytes in 1200 stored
    // ones give 2.50:1.
    if (stored == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f:1", static_cast<double>(original) / static_cast<double>(stored));
    return text;
}

void PrintLayout(std::ostream& out, const DataLayout& layout) {
    const std::string indent = "    ";
    if (layout.root == 0) {
        out << indent << "data: none\n";
        return;
    }
    out << indent << "data: " << BlockLabel(layout.root, layout.rootPosition);
    if (layout.root == kIdHL)
        out << " (zip type " << int{layout.headerListZipType} << ", flags " << Hex(layout.headerListFlags) << ")";
    out << '\n';
    out << indent << "  " << layout.lists << (layout.lists == 1 ? " data list" : " data lists");
    if (layout.lists != 0) {
        out << " (";
        if (layout.equalLengthLists != 0) out << layout.equalLengthLists << " equal length";
        if (layout.equalLengthLists != 0 && layout.offsetLists != 0) out << ", ";
        if (layout.offsetLists != 0) out << layout.offsetLists << " with offsets";
        out << ")";
    }
    out << ", " << layout.blocks << (layout.blocks == 1 ? " block" : " blocks") << " (" << layout.dzBlocks << " DZ, "
        << layout.dtBlocks << " DT)\n";
    out << indent << "  " << FormatCount(layout.originalBytes) << " bytes of records, "
        << FormatCount(layout.storedBytes) << " bytes stored, ratio " << Ratio(layout.originalBytes, layout.storedBytes)
        << '\n';
    if (!layout.complete) out << indent << "  (the chain breaks off; see the problems below)\n";
}

void PrintConversion(std::ostream& out, const Conversion& cc) {
    const std::string indent = "        ";
    out << indent << "conversion (CC block at " << Hex(cc.position) << "): " << ConversionKind(cc.type);
    // A linear conversion keeps the offset first and the factor second: with values 0.5 and 2, raw
    // 10 stands for 2 * 10 + 0.5 = 20.5. With fewer than two values there is no formula to print,
    // and the plain list below is used.
    if (cc.type == 1 && cc.values.size() >= 2) {
        out << ", physical = " << FormatDouble(cc.values[1]) << " * raw + " << FormatDouble(cc.values[0]);
    } else if (!cc.values.empty()) {
        out << ", values";
        for (size_t i = 0; i < cc.values.size() && i < 16; ++i) out << ' ' << FormatDouble(cc.values[i]);
        if (cc.values.size() > 16) out << " ...";
    }
    out << '\n';
    out << indent << "  physical range ";
    // Without bit 1 the limits may be no more than the zeros the struct starts with, so they are
    // not shown as a range.
    if ((cc.flags & 2) != 0)
        out << FormatDouble(cc.physicalMin) << " .. " << FormatDouble(cc.physicalMax);
    else
        out << "not given";
    out << ", flags " << Hex(cc.flags) << '\n';
    if ((cc.name && !cc.name->empty()) || (cc.unit && !cc.unit->empty()))
        out << indent << "  name " << Quoted(cc.name) << ", unit " << Quoted(cc.unit) << '\n';
    if (cc.comment && !cc.comment->empty()) PrintText(out, indent + "  ", "comment ", *cc.comment);
}

void PrintChannel(std::ostream& out, const Channel& channel, size_t index) {
    const std::string indent = "        ";
    out << "      CN " << index << " at " << Hex(channel.position) << ": \"" << OneLine(channel.name) << "\"";
    if (channel.unit && !channel.unit->empty()) out << " [" << OneLine(*channel.unit) << "]";
    out << ", " << ChannelKind(channel) << '\n';
    out << indent << DataTypeName(channel.dataType) << ", byte offset " << channel.byteOffset << ", bit offset "
        << int{channel.bitOffset} << ", " << channel.bitCount << " bits";
    if ((channel.flags & 8) != 0)
        out << ", raw range " << FormatDouble(channel.rangeMin) << " .. " << FormatDouble(channel.rangeMax);
    if (channel.flags != 0) out << ", flags " << Hex(channel.flags);
    out << '\n';
    if (channel.comment && !channel.comment->empty()) PrintText(out, indent, "comment ", *channel.comment);
    if (channel.conversion) PrintConversion(out, *channel.conversion);
}

void PrintDataGroup(Reader& reader, std::ostream& out, const DataGroup& dg, size_t index) {
    out << "  DG " << index << " at " << Hex(dg.position) << ": record id size " << int{dg.recordIdSize} << ", "
        << dg.groups.size() << (dg.groups.size() == 1 ? " channel group" : " channel groups") << '\n';
    // Unlike a channel's comment, an empty comment is still printed here, as (empty); the same
    // goes for channel groups below.
    if (dg.comment) PrintText(out, "    ", "comment ", *dg.comment);
    DataLayout layout;
    std::vector<uint64_t> counts;
    bool counted;
    // With a single fixed-length group the number of records follows from the byte total. IsSorted
    // must be tested first: a data group without channel groups fails it, which keeps groups[0]
    // from being touched.
    if (dg.IsSorted() && !dg.groups[0].IsVariableLength()) {
        DataWalker walker(reader, DataGroupLabel(dg, index), dg.dataLink, dg.RecordLength(dg.groups[0]));
        layout = walker.Finish();
        const uint64_t length = dg.RecordLength(dg.groups[0]);
        // The division drops an incomplete last record: 1005 bytes at 10 bytes per record count as
        // 100 records. A record length of 0 gives 0 instead of a division by zero.
        counts.push_back(length != 0 ? layout.originalBytes / length : 0);
        counted = layout.complete;
    } else {
        // Records with ids: only cutting the data tells how many each group has.
        counted = ReadGroupData(reader, dg, index, {}, &counts, &layout);
    }
    PrintLayout(out, layout);
    for (size_t g = 0; g < dg.groups.size(); ++g) {
        const ChannelGroup& cg = dg.groups[g];
        out << "    CG " << g << " at " << Hex(cg.position) << ": " << Quoted(cg.name) << ", record id " << cg.recordId
            << '\n';
        if (cg.comment) PrintText(out, "      ", "comment ", *cg.comment);
        out << "      cycle count " << cg.cycleCount << ", ";
        if (cg.IsVariableLength())
            out << "variable-length records";
        else
            out << cg.dataBytes << " data bytes + " << cg.invalBytes << " invalidation bytes per record";
        out << ", flags " << Hex(cg.flags) << '\n';
        out << "      stored: ";
        // The index test covers a count list shorter than the group list.
        if (!counted || g >= counts.size()) {
            out << "unknown (the data cannot be read completely)\n";
        } else if (cg.IsVariableLength()) {
            out << counts[g] << " records\n";
        } else {
            // The byte figure includes the record ids: 50 records with a 1-byte id, 8 data bytes
            // and no invalidation bytes make 450 bytes. Read beside the cycle count above, the
            // stored count shows whether the group's own figure agrees with its data.
            out << counts[g] << " records, " << FormatCount(counts[g] * dg.RecordLength(cg)) << " bytes\n";
        }
        for (size_t c = 0; c < cg.channels.size(); ++c) PrintChannel(out, cg.channels[c], c);
    }
}

}  // namespace

// The reader is used for the data groups at the end alone, so identification, header and history
// are already written when the walk through the data starts.
void PrintFile(Reader& reader, const Model& model, std::ostream& out) {
    out << model.path << ": " << FormatCount(model.fileSize) << " bytes\n\n";
    out << "Identification\n";
    out << "  file identifier  \"" << OneLine(model.fileId) << "\"\n";
    out << "  format version   " << OneLine(model.versionText) << " (" << model.versionNumber << ")\n";
    out << "  program          \"" << OneLine(model.program) << "\"\n";
    if (model.unfinalizedFlags != 0 || model.customUnfinalizedFlags != 0)
        out << "  unfinalized      " << Hex(model.unfinalizedFlags) << ", custom " << Hex(model.customUnfinalizedFlags)
            << '\n';
    out << "\nHeader (HD block at " << Hex(kHeaderBlockPosition) << ")\n";
    out << "  start time       " << FormatTime(model.startTimeNs) << " (" << model.startTimeNs << " ns)\n";
    out << "  offsets          time zone " << model.tzOffsetMin << " min, daylight saving " << model.dstOffsetMin
        << " min\n";
    out << "  time flags       " << TimeFlags(model.timeFlags) << '\n';
    out << "  time class       " << TimeClass(model.timeClass) << '\n';
    out << "  flags            " << Hex(model.headerFlags);
    if ((model.headerFlags & 1) != 0) out << ", start angle " << FormatDouble(model.startAngle) << " rad";
    if ((model.headerFlags & 2) != 0) out << ", start distance " << FormatDouble(model.startDistance) << " m";
    out << '\n';
    if (model.comment)
        PrintComment(out, "  ", "comment          ", *model.comment);
    else
        out << "  comment          (none)\n";
    // The counters are unsigned, so one kind present is enough to print all three counts.
    if (model.attachments + model.events + model.hierarchies != 0)
        out << "  also             " << model.attachments << " attachments, " << model.events << " events, "
            << model.hierarchies << " channel hierarchy blocks\n";

    out << "\nFile history: " << model.history.size() << (model.history.size() == 1 ? " entry\n" : " entries\n");
    for (size_t i = 0; i < model.history.size(); ++i) {
        const History& fh = model.history[i];
        out << "  FH " << i << " at " << Hex(fh.position) << ": " << FormatTime(fh.timeNs) << ", offsets "
            << fh.tzOffsetMin << "/" << fh.dstOffsetMin << " min, time flags " << TimeFlags(fh.timeFlags) << '\n';
        if (fh.comment) PrintComment(out, "    ", "comment ", *fh.comment);
    }

    out << "\nData groups: " << model.dataGroups.size() << '\n';
    for (size_t i = 0; i < model.dataGroups.size(); ++i) PrintDataGroup(reader, out, model.dataGroups[i], i);
}

}  // namespace trovex::inspect
