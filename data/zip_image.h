// How one DZ block is made: the transposition of zip type 1, one deflate
// call (libdeflate, zlib format) and the block's header and record in front.
// The bottom of data/: the jobs and the stream build on it.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_compressor;

namespace trovex {

// libdeflate level used for every block. Measured on logged records
// (docs/performance.md): level 1 is the fastest level whose blocks stay
// within 2-3 % of zlib level 6, for full blocks and for short blocks alike,
// so one level serves every block size.
constexpr int kZipLevel = 1;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const;
};

// The shape of every block of one stream.
struct ZipShape {
    uint32_t blockBytes = 0;    // the most record data one block holds
    uint32_t recordLength = 0;  // the transposition's column count
    uint8_t zipType = 0;
};

// Writes the transposition of zip type 1 of `count` bytes from `from` into
// `to`: byte 0 of every whole record first, then byte 1, ...; the bytes of
// an incomplete last record follow unchanged.
void Transpose(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t columns);

// The bytes a DZ block of `blockBytes` of record data may take: the block of
// bytes that do not compress. Capacity is taken, not touched: a block uses
// what it needs.
size_t ZipBufferBytes(uint32_t blockBytes);

// Builds the DZ block of `count` bytes at `source` into `out`: header, zip
// record, compressed data, transposed through `scratch` (count bytes) first
// when the shape asks for it. Its size, 0 when deflate refused.
uint32_t BuildZipImage(libdeflate_compressor* compressor, const ZipShape& shape, const uint8_t* source,
                       uint32_t count, uint8_t* scratch, uint8_t* out, size_t outBytes);

}  // namespace trovex
