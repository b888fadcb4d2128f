/*
 * Turns the records of one channel group into comma-separated text. WriteCsv settles the columns,
 * writes a title line and then lets ReadGroupData hand it the records through a callback that
 * decodes, converts and quotes the values. Columns and converters stand in the same order, so one
 * index serves both. Rows gather in a buffer that goes out in pieces, while remarks on what is
 * left out or not converted go to a separate stream.
 */
#include "csv.h"

#include "data.h"
#include "values.h"

namespace trovex::inspect {

namespace {

// A field is quoted only when it holds a comma, a quote or a line break, and quotes inside it are
// doubled: a"b becomes "a""b".
void AppendField(std::string& line, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        line += field;
        return;
    }
    line += '"';
    for (const char c : field) {
        if (c == '"') line += '"';
        line += c;
    }
    line += '"';
}

}  // namespace

std::vector<size_t> CsvColumns(const ChannelGroup& group) {
    std::vector<size_t> columns;
    const int master = group.MasterIndex();
    if (master >= 0) columns.push_back(static_cast<size_t>(master));
    for (size_t c = 0; c < group.channels.size(); ++c) {
        const Channel& channel = group.channels[c];
        // The master is already in front and must not come twice. With the master at index 2 of
        // four fixed-length channels the order is 2, 0, 1, 3.
        if (static_cast<int>(c) == master || channel.type == 1 || channel.type == 5) continue;
        columns.push_back(c);
    }
    return columns;
}

// Both indexes in ref are used unchecked, so they must name an existing group of this model.
// Variable-length groups are refused before anything is written to out.
bool WriteCsv(Reader& reader, const Model& model, const GroupRef& ref, std::ostream& out, std::ostream& notes) {
    const DataGroup& dg = model.dataGroups[ref.dg];
    const ChannelGroup& cg = dg.groups[ref.cg];
    if (cg.IsVariableLength()) {
        notes << "channel group " << GroupText(ref) << " holds variable-length data, which has no columns\n";
        return false;
    }
    if (HasInvalidationBits(cg))
        notes << "note: channel group " << GroupText(ref) << " has invalidation bits; they are not applied: every "
              << "value is written as stored, valid or not\n";
    const std::vector<size_t> columns = CsvColumns(cg);
    std::vector<PhysicalConverter> converters;
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
        const Channel& channel = cg.channels[columns[i]];
        converters.emplace_back(channel);
        if (!converters.back().Applies())
            notes << "note: the conversion of \"" << OneLine(channel.name) << "\" (type "
                  << int{channel.conversion->type} << ") is not applied; its raw values are written\n";
        if (i != 0) line += ',';
        std::string title = channel.name;
        if (channel.unit && !channel.unit->empty()) title += " [" + *channel.unit + "]";
        AppendField(line, title);
    }
    for (const Channel& channel : cg.channels)
        if (channel.type == 1 || channel.type == 5)
            notes << "note: \"" << OneLine(channel.name) << "\" holds variable-length data and is left out\n";
    line += '\n';
    out << line;

    std::string buffer;
    uint64_t index = 0;
    const auto sink = [&](size_t group, const uint8_t* record, size_t length) {
        // The callback gets the records of all channel groups in the data group. Skipping the
        // others before index moves on makes index the record's number within this group.
        if (group != ref.cg) return;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i != 0) buffer += ',';
            const RawValue value = DecodeValue(cg.channels[columns[i]], record, length, index);
            AppendField(buffer, converters[i].ToText(value));
        }
        buffer += '\n';
        ++index;
        // Writing at about 64 KiB keeps memory small however many records there are.
        if (buffer.size() > (size_t{1} << 16)) {
            out << buffer;
            buffer.clear();
        }
    };
    const bool complete = ReadGroupData(reader, dg, ref.dg, sink, nullptr, nullptr);
    // The rest is written even when reading broke off, and the flush comes before the stream is
    // tested, so that a failed write also gives false.
    out << buffer;
    out.flush();
    return complete && static_cast<bool>(out);
}

}  // namespace trovex::inspect
