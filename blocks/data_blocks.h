// Data blocks: what the writer's DZ blocks declare of their compression. The
// record stream builds the DZ blocks it writes (record m4DZRecord, records.h)
// in a buffer of its own.
#pragma once

#include <cstdint>

#include "blocks/m4_block.h"

namespace trovex {

// dz_zip_type values.
constexpr uint8_t kZipDeflate = 0;
constexpr uint8_t kZipTransposeDeflate = 1;

}  // namespace trovex
