#include "check.h"

#include <algorithm>
#include <cstddef>

#include "data.h"

namespace trovex::inspect {

namespace {

// The file read a window at a time, for a scan from front to back.
class Scanner {
public:
    explicit Scanner(Reader& from) : reader(from) {}

    // The `count` bytes at `at`, or null past the end of the file.
    const uint8_t* At(uint64_t at, size_t count) {
        if (at > reader.Size() || count > reader.Size() - at) return nullptr;
        if (at < start || at + count > start + window.size()) {
            window.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, reader.Size() - at)));
            if (!reader.ReadBytes(at, window.size(), window.data())) return nullptr;
            start = at;
        }
        return window.data() + (at - start);
    }

private:
    static constexpr uint64_t kWindow = uint64_t{1} << 20;
    Reader& reader;
    std::vector<uint8_t> window;
    uint64_t start = 0;
};

// The header of a block that may start at `at`: "##", a kind of the format
// and a length that holds its links and stays inside the file.
std::optional<m4BlockHeader> PlausibleBlock(Scanner& scanner, uint64_t at, uint64_t fileSize) {
    const uint8_t* raw = scanner.At(at, sizeof(m4BlockHeader));
    if (raw == nullptr || raw[0] != '#' || raw[1] != '#') return std::nullopt;
    m4BlockHeader header;
    std::memcpy(&header, raw, sizeof header);
    if (layout::KindOf(header.id) == nullptr || header.link_count > (fileSize - at) / 8 ||
        header.length < 24 + 8 * header.link_count || header.length > fileSize - at)
        return std::nullopt;
    return header;
}

// Data blocks in the file that no link from the header block reaches: the
// records of a file whose header block was never given its links look so.
// The scan goes from block to block, and 8 bytes on where none starts.
void WarnOfUnreachedData(Reader& reader) {
    std::vector<uint64_t> reached = reader.Reached();
    std::sort(reached.begin(), reached.end());
    Scanner scanner(reader);
    uint64_t blocks = 0, bytes = 0, first = 0;
    uint16_t firstId = 0;
    for (uint64_t at = kHeaderBlockPosition; at + sizeof(m4BlockHeader) <= reader.Size();) {
        const std::optional<m4BlockHeader> header = PlausibleBlock(scanner, at, reader.Size());
        if (!header) {
            at += 8;
            continue;
        }
        // An empty data block holds no records to lose.
        const bool data = (header->id == kIdDT || header->id == kIdDZ) && header->length > 24 + 8 * header->link_count;
        if (data && !std::binary_search(reached.begin(), reached.end(), at)) {
            if (blocks++ == 0) {
                first = at;
                firstId = header->id;
            }
            bytes += header->length - 24 - 8 * header->link_count;
        }
        at += (header->length + 7) & ~uint64_t{7};
    }
    if (blocks == 0) return;
    // In a file being written they are blocks its writer has not listed yet,
    // or no longer lists.
    const char* why = reader.Changed()
                          ? "the file is being written: blocks its writer has not listed yet, or lists no longer"
                          : "records a reader cannot find (were the header block's links written?)";
    reader.Problems().Warn(std::to_string(blocks) + (blocks == 1 ? " data block" : " data blocks") + " of " +
                           std::to_string(bytes) + " bytes, the first the " + BlockLabel(firstId, first) +
                           ", reached by no link from the header block: " + why);
}

std::string CycleCountName() { return std::string(TROVEX_FIELD_NAME(m4CGRecord, cg_cycle_count)); }

// Cycle counts of a data group without data: each must be 0.
void CheckCountsWithoutData(Reader& reader, const DataGroup& dg, size_t index) {
    for (size_t g = 0; g < dg.groups.size(); ++g) {
        const ChannelGroup& cg = dg.groups[g];
        if (cg.cycleCount != 0)
            reader.Problems().Add(GroupName(index, g) + " at " + Hex(cg.position) + ": " + CycleCountName() + " is " +
                                  std::to_string(cg.cycleCount) + ", but the data group holds no data");
    }
}

// The cycle count of channel group `g` of `dg` as the file holds it now, read
// afresh along the data group's link and the channel group chain.
std::optional<uint64_t> CycleCountNow(Reader& reader, const DataGroup& dg, size_t g) {
    using namespace trovex::layout;
    reader.ForgetWindow();
    uint64_t at = 0;
    if (!reader.ReadBytes(dg.position + 24 + 8 * dg::dg_cg_first, 8, &at)) return std::nullopt;
    for (size_t i = 0; at != 0 && i < g; ++i)
        if (!reader.ReadBytes(at + 24 + 8 * cg::cg_cg_next, 8, &at)) return std::nullopt;
    m4BlockHeader header;
    uint64_t count = 0;
    if (at == 0 || !reader.ReadBytes(at, sizeof header, &header) || header.id != kIdCG ||
        !reader.ReadBytes(at + 24 + 8 * header.link_count + offsetof(m4CGRecord, cg_cycle_count), 8, &count))
        return std::nullopt;
    return count;
}

// A file being written counts on while its data are read: data that hold
// more records than the count read before them, but no more than the count
// read again after them, are the file as it was at some moment between.
bool CountedWhileRead(Reader& reader, const DataGroup& dg, size_t index, size_t g, uint64_t stored) {
    const ChannelGroup& cg = dg.groups[g];
    if (stored < cg.cycleCount) return false;
    const std::optional<uint64_t> now = CycleCountNow(reader, dg, g);
    if (!now || *now < stored) return false;
    reader.Problems().Warn(GroupName(index, g) + " at " + Hex(cg.position) + ": " + CycleCountName() + " was " +
                           std::to_string(cg.cycleCount) + " before its data were read and " + std::to_string(*now) +
                           " after, and the data hold " + std::to_string(stored) +
                           " records: the file is being written");
    return true;
}

void CheckCounts(Reader& reader, const DataGroup& dg, size_t index, const std::vector<uint64_t>& counts) {
    for (size_t g = 0; g < dg.groups.size(); ++g) {
        const ChannelGroup& cg = dg.groups[g];
        if (counts[g] == cg.cycleCount || CountedWhileRead(reader, dg, index, g, counts[g])) continue;
        std::string detail;
        if (dg.IsSorted() && !cg.IsVariableLength()) {
            detail = " (" + std::to_string(counts[g] * dg.RecordLength(cg)) + " bytes of " +
                     std::to_string(dg.RecordLength(cg)) + "-byte records)";
        } else {
            detail = " with record id " + std::to_string(cg.recordId);
        }
        reader.Problems().Add(GroupName(index, g) + " at " + Hex(cg.position) + ": " + CycleCountName() + " is " +
                              std::to_string(cg.cycleCount) + ", but the data hold " + std::to_string(counts[g]) +
                              " records" + detail);
    }
}

// Reads the data of one group, checking its lists, blocks and records, and
// its cycle counts against them; false when its data chain broke off.
bool CheckGroupData(Reader& reader, const DataGroup& dg, size_t index, const CheckOptions& options) {
    if (dg.groups.empty() && dg.chainComplete)
        reader.Problems().Add(DataGroupLabel(dg, index) + ": holds data but no channel group");
    // With some of the channel group chain missing, records cannot be
    // told apart; the lists and blocks are still checked.
    DataGroup walked = dg;
    if (!dg.chainComplete) walked.groups.clear();
    std::vector<uint64_t> counts;
    DataLayout layout;
    RecordSplitter::Sink sink;  // none: sorted records are only counted
    if (options.records)
        sink = [&](size_t group, const uint8_t* record, size_t length) {
            options.records(index, group, record, length);
        };
    const bool read = ReadGroupData(reader, walked, index, sink, &counts, &layout, options.partialRecords);
    if (options.layouts) options.layouts(index, layout);
    if (read && !walked.groups.empty() && options.cycleCounts) CheckCounts(reader, dg, index, counts);
    return layout.complete;
}

}  // namespace

void CheckFile(Reader& reader, const Model& model, const CheckOptions& options) {
    // Where a chain breaks off, what lies behind it is reached by no link:
    // the problem is reported, not the data it leaves unreached.
    bool complete = model.chainComplete;
    for (size_t i = 0; i < model.dataGroups.size(); ++i) {
        const DataGroup& dg = model.dataGroups[i];
        complete = complete && dg.chainComplete;
        if (dg.dataLink != 0) {
            complete = CheckGroupData(reader, dg, i, options) && complete;
        } else if (options.cycleCounts) {
            CheckCountsWithoutData(reader, dg, i);
        }
    }
    reader.CheckOverlaps();
    if (complete) WarnOfUnreachedData(reader);
}

}  // namespace trovex::inspect
