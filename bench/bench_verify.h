// Checks for the benchmark's own sake: a writer that got faster by writing
// the wrong bytes would measure well. ReadRecords follows the file written by
// a run from the header block to its records and undoes compression and
// transposition; CheckTranspose holds the tiled transposition against its
// definition for every shape that picks a different path through it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "data/dz_stream.h"

namespace trovex::bench {

class FileReader {
public:
    explicit FileReader(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }

    template <typename T>
    T At(uint64_t offset) const {
        if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("read beyond the end of the file");
        T v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    void Expect(uint64_t at, const char* id) const {
        if (at == 0 || at + 24 > bytes.size() || std::memcmp(bytes.data() + at, id, 4) != 0)
            throw std::runtime_error(std::string("no ") + id + " block at " + std::to_string(at));
    }
    uint64_t Links(uint64_t at) const { return At<uint64_t>(at + 16); }
    uint64_t Link(uint64_t at, uint64_t i) const { return At<uint64_t>(at + 24 + 8 * i); }
    const uint8_t* Data(uint64_t at) const { return bytes.data() + at; }
    uint64_t Size() const { return bytes.size(); }

private:
    std::vector<uint8_t> bytes;
};

// The records of the first channel group of the first data group, and its
// cycle count. Throws on anything the writer should not have written.
inline std::vector<uint8_t> ReadRecords(const std::string& path, uint64_t& cycleCount) {
    const FileReader f(path);
    f.Expect(64, "##HD");
    const uint64_t dg = f.Link(64, 0);
    f.Expect(dg, "##DG");
    const uint64_t cg = f.Link(dg, 1);
    f.Expect(cg, "##CG");
    cycleCount = f.At<uint64_t>(cg + 24 + 8 * f.Links(cg) + 8);
    const uint64_t hl = f.Link(dg, 2);
    f.Expect(hl, "##HL");
    std::vector<uint8_t> records;
    for (uint64_t dl = f.Link(hl, 0); dl != 0; dl = f.Link(dl, 0)) {
        f.Expect(dl, "##DL");
        const uint64_t links = f.Links(dl);
        const uint64_t record = dl + 24 + 8 * links;
        const auto count = f.At<uint32_t>(record + 4);
        if (f.At<uint8_t>(record) != 0 || count + 1 != links || f.At<uint64_t>(dl + 8) != 40 + 16 * uint64_t{count})
            throw std::runtime_error("data list at " + std::to_string(dl) + " is not in the offset form");
        for (uint32_t i = 0; i < count; ++i) {
            if (f.At<uint64_t>(record + 8 + 8 * uint64_t{i}) != records.size())
                throw std::runtime_error("dl_offset of block " + std::to_string(i) + " is wrong");
            const uint64_t dz = f.Link(dl, 1 + i);
            f.Expect(dz, "##DZ");
            if (dz % 8 != 0) throw std::runtime_error("DZ block not 8-aligned");
            const auto zipType = f.At<uint8_t>(dz + 26);
            const auto columns = f.At<uint32_t>(dz + 28);
            const auto original = f.At<uint64_t>(dz + 32);
            const auto packed = f.At<uint64_t>(dz + 40);
            if (f.At<uint64_t>(dz + 8) != 48 + packed || dz + 48 + packed > f.Size())
                throw std::runtime_error("DZ block length");
            std::vector<uint8_t> plain(original);
            uLongf n = static_cast<uLongf>(original);
            if (uncompress(plain.data(), &n, f.Data(dz + 48), static_cast<uLong>(packed)) != Z_OK || n != original)
                throw std::runtime_error("DZ block does not inflate to dz_org_data_length");
            if (zipType == 1) {
                const uint64_t h = original / columns;
                std::vector<uint8_t> back(plain);
                for (uint64_t r = 0; r < h; ++r)
                    for (uint64_t c = 0; c < columns; ++c) back[r * columns + c] = plain[c * h + r];
                plain.swap(back);
            }
            records.insert(records.end(), plain.begin(), plain.end());
        }
    }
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
        m4DZStream::Transpose(in.data(), got.data(), count, columns);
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
