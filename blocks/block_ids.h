// Block ids of the MDF 4 format: the two letters after "##", read as a
// little-endian 16-bit number (the first letter in the low byte).
#pragma once

#include <cstdint>

namespace trovex {

constexpr uint16_t BlockId(char first, char second) {
    return static_cast<uint16_t>(static_cast<uint8_t>(first) |
                                 (static_cast<uint8_t>(second) << 8));
}

constexpr uint16_t kIdHD = BlockId('H', 'D');
constexpr uint16_t kIdFH = BlockId('F', 'H');
constexpr uint16_t kIdTX = BlockId('T', 'X');
constexpr uint16_t kIdMD = BlockId('M', 'D');
constexpr uint16_t kIdDG = BlockId('D', 'G');
constexpr uint16_t kIdCG = BlockId('C', 'G');
constexpr uint16_t kIdCN = BlockId('C', 'N');
constexpr uint16_t kIdCC = BlockId('C', 'C');
constexpr uint16_t kIdSI = BlockId('S', 'I');
constexpr uint16_t kIdAT = BlockId('A', 'T');
constexpr uint16_t kIdEV = BlockId('E', 'V');
constexpr uint16_t kIdCH = BlockId('C', 'H');
constexpr uint16_t kIdCA = BlockId('C', 'A');
constexpr uint16_t kIdSR = BlockId('S', 'R');
constexpr uint16_t kIdDT = BlockId('D', 'T');
constexpr uint16_t kIdSD = BlockId('S', 'D');
constexpr uint16_t kIdRD = BlockId('R', 'D');
constexpr uint16_t kIdDZ = BlockId('D', 'Z');
constexpr uint16_t kIdDL = BlockId('D', 'L');
constexpr uint16_t kIdHL = BlockId('H', 'L');

static_assert(kIdHD == 0x4448);
static_assert(kIdDZ == 0x5A44);

}  // namespace trovex
