// The transposition of zip type 1 (byte 0 of every record first, then byte
// 1, and so on, the bytes of an incomplete last record unchanged) and the DZ
// block built around one deflate call.
#include "data/zip_image.h"

#include <libdeflate.h>

#include <cstring>
#include <utility>

#include "blocks/data_blocks.h"
#include "platform/runtime.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace trovex {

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

constexpr uint32_t kZipFixed = 48;  // DZ header and record

}  // namespace

void CompressorDeleter::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}

size_t ZipBufferBytes(uint32_t blockBytes) {
    // The bound libdeflate gives for any compressor: a few bytes per 64 KiB
    // of stored blocks and a fixed header.
    return kZipFixed + libdeflate_zlib_compress_bound(nullptr, blockBytes);
}

uint32_t BuildZipImage(libdeflate_compressor* compressor, const ZipShape& shape, const uint8_t* source,
                       uint32_t count, uint8_t* scratch, uint8_t* out, size_t outBytes) {
    if (compressor == nullptr || outBytes <= kZipFixed) return 0;
    // With fewer than two whole records the transposition changes nothing.
    if (shape.zipType == kZipTransposeDeflate && count / shape.recordLength >= 2) {
        Transpose(source, scratch, count, shape.recordLength);
        source = scratch;
    }
    const size_t compressed =
        libdeflate_zlib_compress(compressor, source, count, out + kZipFixed, outBytes - kZipFixed);
    if (compressed == 0) {
        DebugOutput("Invalid DZBlock: Cannot deflate\n");
        return 0;
    }
    m4BlockHeader head{};
    head.magic[0] = head.magic[1] = '#';
    head.id = kIdDZ;
    head.length = kZipFixed + uint64_t{compressed};
    m4DZRecord record{};
    record.dz_org_block_type[0] = 'D';
    record.dz_org_block_type[1] = 'T';
    record.dz_zip_type = shape.zipType;
    record.dz_zip_parameter = shape.zipType == kZipTransposeDeflate ? shape.recordLength : 0;
    record.dz_org_data_length = count;
    record.dz_data_length = compressed;
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, &record, sizeof record);
    return kZipFixed + static_cast<uint32_t>(compressed);
}

void Transpose(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t columns) {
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

}  // namespace trovex
