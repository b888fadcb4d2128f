#include "data/dz_stream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "blocks/group_blocks.h"
#include "file/mdf4_file.h"
#include "platform/runtime.h"
#include "trovex.h"

namespace trovex {

void CompressorDeleter::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}

uint32_t EffectiveBlockSize(uint32_t requested) {
    if (requested == 0) return TROVEX_DEFAULT_BLOCK_SIZE;
    return std::min(requested, TROVEX_MAX_BLOCK_SIZE);
}

uint32_t WholeRecordBlockSize(uint32_t blockSize, uint32_t recordLength) {
    // A block of whole records never leaves part of a record in the file
    // when the next block cannot be written (disk full, host killed).
    if (recordLength == 0 || recordLength > blockSize) return blockSize;
    return blockSize - blockSize % recordLength;
}

m4DZStream::~m4DZStream() {
    zipBlock.reset();
}

bool m4DZStream::Prepare(uint32_t blockSize, uint32_t recordBytes) {
    recordLength = recordBytes;
    // A record of 0 or 1 byte has nothing to transpose, and the format wants
    // a zip parameter above 1 for zip type 1.
    zipType = recordBytes > 1 ? kZipTransposeDeflate : kZipDeflate;
    level = kDefaultLevel;
    compressor.reset(libdeflate_alloc_compressor(level));
    if (!compressor) return false;
    zipBlock = std::make_unique<M4DZBlockWr>(kIdDZ, blockSize);
    zipBlock->dz_org_block_type[0] = 'D';
    zipBlock->dz_org_block_type[1] = 'T';
    zipBlock->dz_zip_type = zipType;
    zipBlock->dz_zip_parameter = zipType == kZipTransposeDeflate ? recordBytes : 0;
    zipBlock->dz_org_data_length = blockSize;
    output.resize(48 + libdeflate_zlib_compress_bound(compressor.get(), blockSize));
    if (zipType == kZipTransposeDeflate) transposed.resize(blockSize);
    return true;
}

bool m4DZStream::Append(uint32_t count, const void* bytes) {
    if (!zipBlock) {
        lastError = TROVEX_WRITE_NO_FILE;
        return false;
    }
    const auto* from = static_cast<const uint8_t*>(bytes);
    while (count != 0) {
        const uint32_t take = std::min(zipBlock->GetFree(), count);
        if (take != 0) {
            zipBlock->Append(take, from);
            from += take;
            count -= take;
            continue;
        }
        // A buffer filled exactly by the last bytes waits for the flush.
        if (!lists) {
            lastError = TROVEX_WRITE_NO_FILE;
            return false;
        }
        if (!EmitBlock(static_cast<uint32_t>(zipBlock->GetCapacity()), true)) {
            KeepWholeRecords();
            return false;
        }
    }
    return true;
}

void m4DZStream::KeepWholeRecords() {
    // The rest of the call is dropped. The bytes kept for the next flush end
    // where a record ends, so that the records of later calls stay in place
    // even though a block stored before ended inside a record.
    if (recordLength == 0) return;
    const uint64_t filled = zipBlock->GetFilled();
    const uint64_t part = (dataOffset + filled) % recordLength;
    zipBlock->SetFilled(filled - std::min(part, filled));
}

int32_t m4DZStream::Flush(bool) {
    bool emitted = true;
    bool counted = false;
    if (zipBlock && lists && zipBlock->GetFilled() != 0) {
        emitted = EmitBlock(static_cast<uint32_t>(zipBlock->GetFilled()), false);
        counted = emitted && countsWritten;
    }
    if (!counted) counted = WriteCounts();
    if (!emitted) return lastError;
    return counted ? TROVEX_WRITE_OK : TROVEX_WRITE_IO_FAILED;
}

bool m4DZStream::WriteCounts() {
    CountRecords();
    countsWritten = file != nullptr && file->WriteCycleCounters();
    return countsWritten;
}

void m4DZStream::Close() {
    if (open) Flush(false);
    lists.reset();
    zipBlock.reset();
}

uint64_t m4DZStream::CycleCountWith(uint64_t records) const {
    const CycleCounter* counter = file->FindCycleCounter(recordId);
    const bool ours = counter != nullptr && counter->countPosition == countPosition;
    return (ours ? counter->count : countedRecords) + (records - countedRecords);
}

void m4DZStream::FollowGroup() {
    const uint64_t shown = lists->GroupPosition();
    if (shown == channelGroupPosition) return;
    const uint64_t newCountPosition = shown + (countPosition - channelGroupPosition);
    file->MoveCycleCounter(recordId, countPosition, newCountPosition);
    countPosition = newCountPosition;
    channelGroupPosition = shown;
}

void m4DZStream::CountRecords() {
    const uint64_t records = StoredRecords();
    if (records == countedRecords || file == nullptr) return;
    // The counter of the record id must still designate this stream's group.
    const CycleCounter* counter = file->FindCycleCounter(recordId);
    if (counter != nullptr && counter->countPosition == countPosition) {
        file->AddCycles(records - countedRecords, recordId);
    }
    countedRecords = records;
}

namespace {

// The transposition works on tiles: a few rows of a few bytes each are read
// as whole words and written out as the same number of columns, so that no
// byte is moved on its own. Tiles run down a stripe of rows column block by
// column block, which fills whole cache lines of every column before moving
// on. Columns and rows that do not fill a tile are covered by a last tile
// that overlaps the one before it: the bytes both cover are written twice,
// with the same values.

inline uint64_t Load64(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}
inline void Store64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

// One stage of the 8x8 byte transposition in 64-bit words: swaps the
// Step-byte fields between the rows i and i + Step of every pair.
template <size_t Step, uint64_t Mask, size_t... I>
inline void SwapFields(uint64_t* a, std::index_sequence<I...>) {
    constexpr unsigned shift = 8 * Step;
    auto one = [a](size_t i) {
        if ((i / Step) % 2 != 0) return;
        const uint64_t t = ((a[i] >> shift) ^ a[i + Step]) & Mask;
        a[i + Step] ^= t;
        a[i] ^= t << shift;
    };
    (one(I), ...);
}

// 8 rows of 8 bytes (`in` apart) into 8 columns of 8 bytes (`out` apart).
template <size_t... I>
inline void Tile8x8(const uint8_t* from, size_t in, uint8_t* to, size_t out, std::index_sequence<I...> rows) {
    uint64_t a[8] = {Load64(from + I * in)...};
    SwapFields<1, 0x00FF00FF00FF00FFull>(a, rows);
    SwapFields<2, 0x0000FFFF0000FFFFull>(a, rows);
    SwapFields<4, 0x00000000FFFFFFFFull>(a, rows);
    (Store64(to + I * out, a[I]), ...);
}

#if defined(__SSE2__)
inline __m128i Load128(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
inline __m128i Load64x(const uint8_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }
inline void Store128(uint8_t* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); }

// 16 rows of 16 bytes into 16 columns of 16 bytes, in four interleaving steps
// of 1, 2, 4 and 8 bytes.
template <size_t... I>
inline void Tile16x16(const uint8_t* from, size_t in, uint8_t* to, size_t out, std::index_sequence<I...>) {
    __m128i x[16] = {Load128(from + I * in)...};
    __m128i y[16];
    // y[2i], y[2i + 1]: rows 2i and 2i + 1 interleaved, columns 0-7 and 8-15.
    auto bytes = [&](size_t j) {
        const __m128i a = x[j & ~size_t{1}], b = x[j | 1];
        return j % 2 == 0 ? _mm_unpacklo_epi8(a, b) : _mm_unpackhi_epi8(a, b);
    };
    // x[4i + k]: rows 4i to 4i + 3, columns 4k to 4k + 3.
    auto pairs = [&](size_t j) {
        const size_t i = j / 4, k = j % 4;
        const __m128i a = y[4 * i + k / 2], b = y[4 * i + 2 + k / 2];
        return k % 2 == 0 ? _mm_unpacklo_epi16(a, b) : _mm_unpackhi_epi16(a, b);
    };
    // y[8i + 2k + half]: rows 8i to 8i + 7, columns 4k + 2 half and the next.
    auto quads = [&](size_t j) {
        const size_t i = j / 8, k = (j % 8) / 2;
        const __m128i a = x[8 * i + k], b = x[8 * i + 4 + k];
        return j % 2 == 0 ? _mm_unpacklo_epi32(a, b) : _mm_unpackhi_epi32(a, b);
    };
    // x[j]: the 16 rows of column j.
    auto octets = [&](size_t j) {
        const __m128i a = y[j / 2], b = y[8 + j / 2];
        return j % 2 == 0 ? _mm_unpacklo_epi64(a, b) : _mm_unpackhi_epi64(a, b);
    };
    ((y[I] = bytes(I)), ...);
    ((x[I] = pairs(I)), ...);
    ((y[I] = quads(I)), ...);
    ((x[I] = octets(I)), ...);
    (Store128(to + I * out, x[I]), ...);
}

// 16 rows of 8 bytes into 8 columns of 16 bytes.
template <size_t... I>
inline void Tile16x8(const uint8_t* from, size_t in, uint8_t* to, size_t out, std::index_sequence<I...>) {
    const __m128i x[16] = {Load64x(from + I * in)...};
    __m128i y[8], z[8];
    // y[i]: rows 2i and 2i + 1 interleaved.
    auto bytes = [&](size_t i) { return _mm_unpacklo_epi8(x[2 * i], x[2 * i + 1]); };
    // z[2i + half]: rows 4i to 4i + 3, columns 4 half to 4 half + 3.
    auto pairs = [&](size_t j) {
        const __m128i a = y[2 * (j / 2)], b = y[2 * (j / 2) + 1];
        return j % 2 == 0 ? _mm_unpacklo_epi16(a, b) : _mm_unpackhi_epi16(a, b);
    };
    // y[4i + k]: rows 8i to 8i + 7, columns 2k and 2k + 1.
    auto quads = [&](size_t j) {
        const size_t i = j / 4, k = j % 4;
        const __m128i a = z[4 * i + k / 2], b = z[4 * i + 2 + k / 2];
        return k % 2 == 0 ? _mm_unpacklo_epi32(a, b) : _mm_unpackhi_epi32(a, b);
    };
    // z[j]: the 16 rows of column j.
    auto octets = [&](size_t j) {
        const __m128i a = y[j / 2], b = y[4 + j / 2];
        return j % 2 == 0 ? _mm_unpacklo_epi64(a, b) : _mm_unpackhi_epi64(a, b);
    };
    [&]<size_t... J>(std::index_sequence<J...>) {
        ((y[J] = bytes(J)), ...);
        ((z[J] = pairs(J)), ...);
        ((y[J] = quads(J)), ...);
        ((z[J] = octets(J)), ...);
        (Store128(to + J * out, z[J]), ...);
    }(std::make_index_sequence<8>{});
}
#endif

// Rows r to r + count - 1 (a multiple of TileRows) of every column: full
// tiles `wide` columns wide, then tiles 8 columns wide.
template <size_t TileRows, size_t Wide, typename WideTile, typename NarrowTile>
inline void Stripe(const uint8_t* from, uint8_t* to, size_t w, size_t h, size_t r, size_t count,
                   WideTile wide, NarrowTile narrow) {
    const uint8_t* in = from + r * w;
    auto down = [&](size_t c, auto tile) {
        for (size_t k = 0; k < count; k += TileRows) tile(in + k * w + c, w, to + c * h + r + k, h);
    };
    size_t c = 0;
    for (; c + Wide <= w; c += Wide) down(c, wide);
    if (c + 8 <= w) {
        down(c, narrow);
        c += 8;
    }
    if (c < w) down(w - 8, narrow);
}

template <size_t TileRows, size_t Wide, typename WideTile, typename NarrowTile>
inline void TransposeTiled(const uint8_t* from, uint8_t* to, size_t w, size_t h, WideTile wide, NarrowTile narrow) {
    constexpr size_t kStripe = 256;  // rows: four cache lines of each column
    size_t r = 0;
    for (; r + kStripe <= h; r += kStripe) Stripe<TileRows, Wide>(from, to, w, h, r, kStripe, wide, narrow);
    for (; r + TileRows <= h; r += TileRows) Stripe<TileRows, Wide>(from, to, w, h, r, TileRows, wide, narrow);
    if (r < h) Stripe<TileRows, Wide>(from, to, w, h, h - TileRows, TileRows, wide, narrow);
}

}  // namespace

void m4DZStream::Transpose(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t columns) {
    const size_t w = columns;
    const size_t h = columns == 0 ? 0 : count / columns;
    const size_t whole = h * w;
#if defined(__SSE2__)
    if (w >= 8 && h >= 16) {
        auto wide = [](const uint8_t* a, size_t in, uint8_t* b, size_t out) {
            Tile16x16(a, in, b, out, std::make_index_sequence<16>{});
        };
        auto narrow = [](const uint8_t* a, size_t in, uint8_t* b, size_t out) {
            Tile16x8(a, in, b, out, std::make_index_sequence<16>{});
        };
        TransposeTiled<16, 16>(from, to, w, h, wide, narrow);
        std::memcpy(to + whole, from + whole, count - whole);
        return;
    }
#endif
    if (w >= 8 && h >= 8) {
        auto tile = [](const uint8_t* a, size_t in, uint8_t* b, size_t out) {
            Tile8x8(a, in, b, out, std::make_index_sequence<8>{});
        };
        TransposeTiled<8, 8>(from, to, w, h, tile, tile);
    } else {
        for (size_t r = 0; r < h; ++r)
            for (size_t c = 0; c < w; ++c) to[c * h + r] = from[r * w + c];
    }
    // Empty input may come without buffers: memcpy must not see null pointers.
    if (count != whole) std::memcpy(to + whole, from + whole, count - whole);
}

int32_t m4DZStream::Compress(uint8_t* destination, uint32_t& room, const uint8_t* source,
                             uint32_t length) {
    if (!compressor) return 0;
    const size_t written = libdeflate_zlib_compress(compressor.get(), source, length, destination, room);
    room = static_cast<uint32_t>(written);
    return written != 0 ? 1 : 0;
}

bool m4DZStream::EmitBlock(uint32_t count, bool report) {
    // A turn of the group's link left over from a failed write comes first.
    const bool shown = lists->ShowGroup();
    FollowGroup();
    if (!shown) {
        lastError = TROVEX_WRITE_IO_FAILED;
        return false;
    }
    const uint8_t* gathered = zipBlock->Buffer();
    const uint8_t* source = gathered;
    // With fewer than two whole records the transposition changes nothing.
    if (zipType == kZipTransposeDeflate && count / recordLength >= 2) {
        Transpose(gathered, transposed.data(), count, recordLength);
        source = transposed.data();
    }
    constexpr uint32_t kFixed = 48;  // DZ header and record
    uint32_t compressed = static_cast<uint32_t>(output.size() - kFixed);
    if (Compress(output.data() + kFixed, compressed, source, count) != 1) {
        if (report) DebugOutput("Invalid DZBlock: Cannot deflate\n");
        lastError = TROVEX_WRITE_COMPRESS_FAILED;
        return false;
    }

    zipBlock->dz_org_data_length = count;
    zipBlock->dz_data_length = compressed;
    m4BlockHeader head = zipBlock->GetHeader();
    head.length = kFixed + uint64_t{compressed};
    head.link_count = 0;
    std::memcpy(output.data(), &head, sizeof head);
    std::memcpy(output.data() + sizeof head, static_cast<const m4DZRecord*>(zipBlock.get()),
                sizeof(m4DZRecord));

    // Header, record and data in one write, then the list that names the
    // block together with the count that includes its records: a block is in
    // the file before any link to it, and no count is ahead of the lists.
    const uint64_t at = file->Allocate(head.length, false);
    if (at == 0 || !file->Write(at, kFixed + compressed, output.data())) {
        lastError = TROVEX_WRITE_IO_FAILED;
        return false;
    }
    zipBlock->MoveTo(at);
    const uint64_t records = recordLength == 0 ? 0 : (dataOffset + count) / recordLength;
    // A block that completes no record (a record split over calls, records
    // of 0 bytes) leaves the count as the page shows it.
    const uint64_t cycles = records == countedRecords ? lists->PageCount() : CycleCountWith(records);
    const bool listed = lists->AddBlock(at, dataOffset, cycles);
    FollowGroup();
    if (!listed) {
        lastError = TROVEX_WRITE_IO_FAILED;
        return false;
    }
    dataOffset += count;
    zipBlock->Clear();
    CountRecords();
    countsWritten = true;  // the list write carried the count
    return true;
}

std::unique_ptr<m4DZStreamEx> m4DZStreamEx::Attach(M4DGBlock& group, const M4CGBlock& channelGroup,
                                                   uint32_t blockSize, uint32_t recordLength,
                                                   uint32_t maxBlocks, int32_t& error) {
    MDF4File* file = group.GetFile();
    if (file == nullptr || !file->IsOpen() || group.GetPosition() == 0) {
        error = TROVEX_WRITE_NO_FILE;
        return nullptr;
    }
    // A data group holds the records of one stream: appending to data that is
    // already there is refused rather than rewriting its last block.
    if (group.HasLink(M4DGBlock::kIndexData)) {
        error = TROVEX_WRITE_WRONG_GROUP;
        return nullptr;
    }
    std::unique_ptr<m4DZStreamEx> stream(new m4DZStreamEx());
    stream->file = file;
    stream->blockId = kIdDZ;
    stream->groupPosition = group.GetPosition();
    stream->channelGroupPosition = channelGroup.GetPosition();
    stream->channelGroupOrigin = channelGroup.Origin();
    stream->recordId = channelGroup.cg_record_id;
    stream->countPosition = channelGroup.CycleCountPosition();
    if (!stream->Prepare(WholeRecordBlockSize(EffectiveBlockSize(blockSize), recordLength), recordLength)) {
        error = TROVEX_WRITE_NO_MEMORY;
        return nullptr;
    }

    // Header list first (not yet linked to a list), then the page of the
    // first data list, written with an empty list, then the links to them:
    // the file is valid at each step. The group's link is turned to the copy
    // in the page last, so that the data group's rewrite cannot undo it.
    auto headerList = std::make_unique<M4HLBlock>();
    const uint64_t h = headerList->Place(file, kPlaceReserveOnly);
    headerList->hl_flags = 0;
    headerList->hl_zip_type = stream->zipType;
    bool written = headerList->Write(true, true);
    auto lists = std::make_unique<m4ListPage>(std::max(maxBlocks, kMinBlocksPerList));
    const uint64_t d = written ? lists->Start(file, channelGroup.GetPosition(), channelGroup.Referrer()) : 0;
    if (d == 0) {
        error = TROVEX_WRITE_IO_FAILED;
        return nullptr;
    }
    headerList->SetLink(M4HLBlock::kIndexFirstDL, d);
    if (headerList->WriteFixed() == 0) {
        error = TROVEX_WRITE_IO_FAILED;
        return nullptr;
    }
    // dg_data is set in memory only for the write: if the write fails (or
    // runs out of memory) the group must not claim data it does not show.
    group.SetLink(M4DGBlock::kIndexData, h);
    bool linked = false;
    try {
        linked = group.Write(true, true);
    } catch (...) {
        group.SetLink(M4DGBlock::kIndexData, 0);
        throw;
    }
    if (!linked) {
        group.SetLink(M4DGBlock::kIndexData, 0);
        error = TROVEX_WRITE_IO_FAILED;
        return nullptr;
    }
    stream->lists = std::move(lists);
    // A turn that fails here is retried before the first block.
    stream->lists->ShowGroup();
    stream->FollowGroup();
    stream->headerList = std::move(headerList);
    stream->open = true;
    return stream;
}

}  // namespace trovex
