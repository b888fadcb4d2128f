// The hosts of the power-cut test: what they declare and write, and their
// runs recorded at the platform's seam (tests/support/power_cut.h).
//
// A host writes one or more data groups in turn, each a channel group of
// records whose bytes are a known function of the group and the record's
// index (the first 24 bytes are FillRecord's channels, the rest filler), so
// that both readers can tell a lost, doubled or shifted record. After every
// WriteData that returned TROVEX_WRITE_OK the recording gets a mark: the
// records acknowledged so far, over all groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/power_cut.h"

namespace trovex::reliability {

struct Layout {
    const char* name;                   // as the tables name it
    std::vector<uint32_t> recordBytes;  // per data group, written in turn
    uint32_t records;                   // per data group
    uint32_t recordsPerCall;
    uint32_t splitBytes = 0;            // calls of this many bytes instead: records split over calls
    uint32_t blockSize = 1024;          // what WriteData is given
    bool large = false;                 // megabytes per image: few images, none for the Python reader

    uint32_t CallBytes(uint32_t recordLength) const {
        return splitBytes != 0 ? splitBytes : recordsPerCall * recordLength;
    }
    uint64_t Calls() const;
    // Of `total` records acknowledged, those of data group `group`.
    uint64_t InGroup(uint64_t total, size_t group) const;
};

// The layouts every table covers.
const std::vector<Layout>& Layouts();

struct Host {
    const char* sync;     // TROVEX_SYNC
    const char* threads;  // TROVEX_THREADS
    const Layout* layout;
    uint32_t savesEvery = 0;  // a SaveMDF4 after every that many calls; 0: none
    bool pauses = false;      // a millisecond's pause now and then, for commits driven by time
};

struct RecordedRun {
    std::vector<test::FileEvent> events;
    std::vector<std::vector<uint8_t>> streams;  // per data group, what the host wrote
    size_t created = 0;        // events before CreateMDF4 returned
    size_t writingStarts = 0;  // events before the first WriteData
    size_t closeStarts = 0;    // events before CloseMDF4
    int32_t closed = 0;        // what CloseMDF4 returned
    bool declared = false;     // every declaration, WriteData and SaveMDF4 succeeded
    std::string failure;       // the first call that did not
};

// The bytes of record `index` of data group `group`.
void FillHostRecord(uint8_t* into, uint32_t length, size_t group, uint64_t index);

// Runs `host` on a new file at `path` under a FileRecorder.
RecordedRun Record(const Host& host, const std::string& path);

// Whether the library follows TROVEX_SYNC=`value` or falls back to the
// default for it.
bool SyncPolicyBuilt(const char* value);

}  // namespace trovex::reliability
