#include "check.h"

#include "data.h"

namespace trovex::inspect {

void CheckFile(Reader& reader, const Model& model, const CheckOptions& options) {
    Diagnostics& problems = reader.Problems();
    for (size_t i = 0; i < model.dataGroups.size(); ++i) {
        const DataGroup& dg = model.dataGroups[i];
        if (dg.dataLink == 0) {
            for (size_t g = 0; g < dg.groups.size(); ++g) {
                const ChannelGroup& cg = dg.groups[g];
                if (cg.cycleCount != 0)
                    problems.Add(GroupName(i, g) + " at " + Hex(cg.position) + ": cg_cycle_count is " +
                                 std::to_string(cg.cycleCount) + ", but the data group holds no data");
            }
            continue;
        }
        if (dg.groups.empty() && dg.chainComplete)
            problems.Add(DataGroupLabel(dg, i) + ": holds data but no channel group");
        // With some of the channel group chain missing, records cannot be
        // told apart; the lists and blocks are still checked.
        DataGroup walked = dg;
        if (!dg.chainComplete) walked.groups.clear();
        std::vector<uint64_t> counts;
        if (!ReadGroupData(reader, walked, i, {}, &counts, nullptr, options.partialRecords) || walked.groups.empty() ||
            !options.cycleCounts)
            continue;
        for (size_t g = 0; g < dg.groups.size(); ++g) {
            const ChannelGroup& cg = dg.groups[g];
            if (counts[g] == cg.cycleCount) continue;
            std::string detail;
            if (dg.IsSorted() && !cg.IsVariableLength()) {
                detail = " (" + std::to_string(counts[g] * dg.RecordLength(cg)) + " bytes of " +
                         std::to_string(dg.RecordLength(cg)) + "-byte records)";
            } else {
                detail = " with record id " + std::to_string(cg.recordId);
            }
            problems.Add(GroupName(i, g) + " at " + Hex(cg.position) + ": cg_cycle_count is " +
                         std::to_string(cg.cycleCount) + ", but the data hold " + std::to_string(counts[g]) +
                         " records" + detail);
        }
    }
    reader.CheckOverlaps();
}

}  // namespace trovex::inspect
