// Checks for the benchmark's own sake: a writer that got faster by writing
// the wrong bytes would measure well. ReadRecords reads the file written by a
// run back to its records and checks it as trovex-inspect --check does;
// CheckTranspose holds the tiled transposition against its definition for
// every shape that picks a different path through it.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "check.h"
#include "data.h"
#include "data/dz_stream.h"
#include "model.h"
#include "reader.h"

namespace trovex::bench {

// Hands every record of the first channel group of the first data group to
// `each` (record, length) in file order and returns its cycle count, read
// with trovex-inspect's reader. Throws on any problem trovex-inspect --check
// finds in the file.
inline uint64_t ForEachRecord(const std::string& path,
                              const std::function<void(const uint8_t* record, size_t length)>& each) {
    inspect::Reader reader;
    inspect::Model model;
    std::string error;
    if (!reader.Open(path, error) || !inspect::ReadModel(reader, model, error)) throw std::runtime_error(error);
    inspect::CheckFile(reader, model);
    if (reader.Problems().Count() != 0) throw std::runtime_error(path + ": " + reader.Problems().Messages()[0]);
    if (model.dataGroups.empty() || model.dataGroups[0].groups.empty())
        throw std::runtime_error(path + ": no channel group");
    const auto sink = [&](size_t, const uint8_t* record, size_t length) { each(record, length); };
    if (!inspect::ReadGroupData(reader, model.dataGroups[0], 0, sink, nullptr, nullptr))
        throw std::runtime_error(path + ": the records cannot be read");
    return model.dataGroups[0].groups[0].cycleCount;
}

// The records of the file as one run of bytes, and its cycle count.
inline std::vector<uint8_t> ReadRecords(const std::string& path, uint64_t& cycleCount) {
    std::vector<uint8_t> records;
    cycleCount = ForEachRecord(path, [&](const uint8_t* record, size_t length) {
        records.insert(records.end(), record, record + length);
    });
    return records;
}

// The definition: byte c of record r goes to c * rows + r; the rest stays.
inline void TransposeByDefinition(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t columns) {
    const uint32_t rows = count / columns;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c) to[size_t{c} * rows + r] = from[size_t{r} * columns + c];
    for (size_t i = size_t{rows} * columns; i < count; ++i) to[i] = from[i];
}

// Returns the number of shapes checked; throws at the first difference.
inline uint64_t CheckTranspose() {
    uint64_t checked = 0;
    RecordGenerator generator(12345);
    std::vector<uint8_t> in(TROVEX_DEFAULT_BLOCK_SIZE + kRecordBytes), want, got;
    generator.Fill(in.data(), in.size() / kRecordBytes);
    auto one = [&](uint32_t count, uint32_t columns) {
        want.assign(count, 0xA5);
        got.assign(count, 0x5A);
        TransposeByDefinition(in.data(), want.data(), count, columns);
        Transpose(in.data(), got.data(), count, columns);
        if (want != got)
            throw std::runtime_error("transposition differs: " + std::to_string(count) + " bytes, " +
                                     std::to_string(columns) + " columns");
        ++checked;
    };
    // Every width up to a few wide tiles, with row counts around every tile
    // and stripe boundary, and with a partial record behind them.
    for (uint32_t columns = 1; columns <= 72; ++columns) {
        for (uint32_t rows : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 63u, 64u, 65u, 80u, 127u, 129u, 200u, 255u,
                              256u, 257u, 300u, 520u}) {
            for (uint32_t extra : {0u, 1u, columns - 1}) {
                if (extra >= columns && extra != 0) continue;
                one(rows * columns + extra, columns);
            }
        }
    }
    for (uint32_t columns : {100u, 255u, 1000u, 4096u}) one(TROVEX_DEFAULT_BLOCK_SIZE, columns);
    for (uint32_t columns : {8u, 12u, 13u, 32u, 64u}) one(TROVEX_DEFAULT_BLOCK_SIZE, columns);
    return checked;
}

}  // namespace trovex::bench
