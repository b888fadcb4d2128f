/*
 * Drives the library's C API as a host would and records what that does to the file, so that
 * simulated power cuts can be judged against known contents. The record bytes are computed, not
 * stored, so the same function of group and index gives both what is written and what is later
 * compared. Record sets the environment first, then declares and writes each data group in turn
 * while a FileRecorder collects events, and closes the file before it copies them. The event
 * counts it notes on the way split the recording into declaring, writing and closing.
 */
#include "power_cut_runs.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "host_support.h"
#include "interface/sync_policy.h"
#include "tests/support/scoped_environment.h"

namespace trovex::reliability {

using test::FileRecorder;
using test::ScopedEnvironment;

// Groups are written one after the other, so a group gets only what `total` exceeds the groups
// before it. With 300 records per group and 350 acknowledged, group 0 has 300 and group 1 has 50.
// The comparison comes first because the unsigned subtraction would wrap.
uint64_t Layout::InGroup(uint64_t total, size_t group) const {
    const uint64_t before = uint64_t{records} * group;
    return total <= before ? 0 : std::min<uint64_t>(total - before, records);
}

uint64_t Layout::Calls() const {
    uint64_t calls = 0;
    for (const uint32_t length : recordBytes) {
        const uint64_t bytes = uint64_t{length} * records;
        // Rounds up, as a shorter last call still counts: 300 records of 24 bytes in calls of 20
        // bytes make 7200 / 20 = 360 calls.
        calls += (bytes + CallBytes(length) - 1) / CallBytes(length);
    }
    return calls;
}

// Built once and kept for the whole process, so hosts and table rows can hold pointers to the
// elements.
const std::vector<Layout>& Layouts() {
    // 1 KiB blocks hold 42 records of 24 bytes: many blocks, lists and units
    // in a small run, and records that straddle blocks.
    static const std::vector<Layout> layouts = {
        {"1 record per call", {kRecordBytes}, 300, 1},
        {"20 records per call", {kRecordBytes}, 300, 20},
        {"records split over calls of 20 bytes", {kRecordBytes}, 300, 0, 20},
        {"records of 1,500 bytes, blocks of 1,024", {1500}, 40, 1},
        {"3 data groups in turn, 5 records per call", {kRecordBytes, 40, 32}, 100, 5},
        // Longer than the largest block: each record is cut into pieces.
        {"2 records longer than the largest block", {TROVEX_MAX_BLOCK_SIZE + 1000}, 2, 1, 0, 0, true},
    };
    return layouts;
}

// `length` must be at least kRecordBytes. Only the filler depends on the group, and it wraps at
// 256: index 1, byte 24, group 1 gives 131 + 168 + 29 = 328, stored as 72.
void FillHostRecord(uint8_t* into, uint32_t length, size_t group, uint64_t index) {
    FillRecord(into, index);
    for (uint32_t at = kRecordBytes; at < length; ++at)
        into[at] = static_cast<uint8_t>(index * 131 + at * 7 + group * 29);
}

namespace {

std::vector<uint8_t> Stream(const Layout& layout, size_t group) {
    const uint32_t length = layout.recordBytes[group];
    std::vector<uint8_t> bytes(size_t{length} * layout.records);
    for (uint32_t r = 0; r < layout.records; ++r) FillHostRecord(bytes.data() + size_t{r} * length, length, group, r);
    return bytes;
}

// Data group `group`: its channel group and FillRecord's four channels.
bool DeclareGroup(size_t group, uint32_t recordLength) {
    const std::u16string name = U16("records " + std::to_string(group));
    bool all = CreateDG() == 1;
    // The call stands before `&& all`, so it is made even when an earlier one failed.
    all = CreateCG(name.c_str(), u"power-cut host", static_cast<int32_t>(recordLength)) == 1 && all;
    const CNDescription channels[] = {
        Channel("index", "", 2, 0, 0, 8),
        Channel("time", "s", 0, 4, 8, 8),
        Channel("value", "V", 0, 4, 16, 4),
        Channel("step", "", 0, 2, 20, 4),
    };
    for (const CNDescription& channel : channels) all = CreateCN(&channel) == 1 && all;
    return all;
}

}  // namespace

RecordedRun Record(const Host& host, const std::string& path) {
    const ScopedEnvironment sync("TROVEX_SYNC", host.sync);
    const ScopedEnvironment threads("TROVEX_THREADS", host.threads);
    const Layout& layout = *host.layout;
    std::filesystem::remove(path);
    RecordedRun run;
    FileRecorder recorder;
    // Keeps the first failure only. Clearing `declared` also ends both loops below, yet the file
    // is still closed and its events kept.
    const auto fail = [&run](const std::string& what) {
        if (run.failure.empty()) run.failure = what;
        run.declared = false;
    };
    run.declared = true;
    const std::u16string file = U16(path);
    if (CreateMDF4(file.c_str(), u"pcut", 410, nullptr) != 1) fail("CreateMDF4");
    run.created = recorder.EventCount();
    CreateHD(u"<HDcomment><TX>power-cut host</TX></HDcomment>", 1700000000, 2);
    CreateFH(u"<FHcomment><TX>created</TX><tool_id>pcut</tool_id></FHcomment>");
    uint64_t acknowledged = 0;
    uint32_t calls = 0;
    for (size_t group = 0; group < layout.recordBytes.size() && run.declared; ++group) {
        const uint32_t length = layout.recordBytes[group];
        if (!DeclareGroup(group, length)) fail("the declaration of data group " + std::to_string(group));
        // Only the first group is saved before data flows; later groups are declared when the
        // earlier ones are already written.
        if (group == 0 && SaveMDF4() != 1) fail("SaveMDF4 after the declarations");
        if (group == 0) run.writingStarts = recorder.EventCount();
        run.streams.push_back(Stream(layout, group));
        // Stays valid through the writes, since the vector grows again only in the next round.
        const std::vector<uint8_t>& stream = run.streams.back();
        const size_t callBytes = layout.CallBytes(length);
        // About 12 pauses per group: 300 calls give one every 25. The minimum of 1 keeps the
        // modulo below from dividing by zero.
        const size_t pauseEvery = std::max<size_t>(1, stream.size() / callBytes / 12);
        for (size_t at = 0; at < stream.size() && run.declared; at += callBytes) {
            const auto bytes = static_cast<uint32_t>(std::min(callBytes, stream.size() - at));
            if (WriteData(stream.data() + at, bytes, layout.blockSize) != TROVEX_WRITE_OK) {
                fail("WriteData");
                break;
            }
            // The division drops a record still incomplete: after two calls of 20 bytes, 40 / 24
            // counts one record of 24. Earlier groups count in full, as this one is reached only
            // when they were written whole.
            acknowledged = uint64_t{layout.records} * group + (at + bytes) / length;
            recorder.Mark(acknowledged);
            ++calls;
            // `calls` runs on across groups, and so does the spacing of the saves.
            if (host.savesEvery != 0 && calls % host.savesEvery == 0 && SaveMDF4() != 1) fail("SaveMDF4");
            if (host.pauses && calls % pauseEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    run.closeStarts = recorder.EventCount();
    run.closed = CloseMDF4();
    // Taken after CloseMDF4 so that the close's own writes and sync are in the recording.
    run.events = recorder.Events();
    return run;
}

// Compares the setting parsed from `value` with the one a new file would get while the variable is
// set. The interval counts too, so a time-driven policy with another interval is not a match; a
// value that does not parse gives false.
bool SyncPolicyBuilt(const char* value) {
    SyncSetting asked;
    if (!ParseSyncSetting(value, asked)) return false;
    const ScopedEnvironment sync("TROVEX_SYNC", value);
    const SyncSetting used = SyncSettingForNewFile();
    return used.policy == asked.policy && used.intervalMs == asked.intervalMs;
}

}  // namespace trovex::reliability
