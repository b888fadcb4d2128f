// The fixed records of the MDF 4 block kinds, laid out exactly as in the file
// (little-endian, field names as in the standard). Each block class derives
// from its record, so a record is read and written as one piece.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace trovex {

// Records are copied to and from the file as they lie in memory.
static_assert(std::endian::native == std::endian::little, "MDF 4 is little-endian");

// The 24-byte header at the start of every block.
struct m4BlockHeader {
    char magic[2];       // "##"
    // In the file DL is the bytes 44 4C; read as a little-endian number that is 0x4C44.
    uint16_t id;         // block id, first letter in the low byte
    uint32_t reserved;
    // Counts the header itself but not the gap up to the next 8-aligned block: a text of 5 bytes
    // gives 24 + 6 = 30, and the block behind it can start at 32.
    uint64_t length;     // 24 + 8 * link_count + record + variable part
    // The record begins right behind the links, at 24 + 8 * link_count, so a wrong count makes a
    // reader take links for record bytes or the reverse.
    uint64_t link_count;
};
// Other code adds the plain number 24 for this header, LinkPosition and BuildImage among it, so
// the size cannot change here alone.
static_assert(sizeof(m4BlockHeader) == 24);
static_assert(offsetof(m4BlockHeader, id) == 2);
static_assert(offsetof(m4BlockHeader, reserved) == 4);
static_assert(offsetof(m4BlockHeader, length) == 8);
static_assert(offsetof(m4BlockHeader, link_count) == 16);

// Start time as it stands in the first 13 bytes of the HD and FH records.
#pragma pack(push, 1)
struct m4TimeRecord {
    uint64_t time_ns;
    int16_t tz_offset_min;
    int16_t dst_offset_min;
    uint8_t time_flags;
};
#pragma pack(pop)
// Without the packing the alignment of time_ns would round the size up to 16, and copying it into
// an HD record would overwrite hd_time_class, hd_flags and hd_reserved at 13 to 15.
static_assert(sizeof(m4TimeRecord) == 13);

// The first 13 bytes have the layout of m4TimeRecord, so keep both in step. The single bytes from
// 12 to 15 fill the space in front of the doubles, which leaves no hidden padding.
struct m4HDRecord {
    uint64_t hd_start_time_ns;
    int16_t hd_tz_offset_min;
    int16_t hd_dst_offset_min;
    uint8_t hd_time_flags;
    uint8_t hd_time_class;
    uint8_t hd_flags;
    uint8_t hd_reserved;
    double hd_start_angle_rad;
    double hd_start_distance_m;
};
static_assert(sizeof(m4HDRecord) == 32);
static_assert(offsetof(m4HDRecord, hd_tz_offset_min) == 8);
static_assert(offsetof(m4HDRecord, hd_dst_offset_min) == 10);
static_assert(offsetof(m4HDRecord, hd_time_flags) == 12);
static_assert(offsetof(m4HDRecord, hd_time_class) == 13);
static_assert(offsetof(m4HDRecord, hd_flags) == 14);
static_assert(offsetof(m4HDRecord, hd_start_angle_rad) == 16);
static_assert(offsetof(m4HDRecord, hd_start_distance_m) == 24);

struct m4FHRecord {
    uint64_t fh_time_ns;
    int16_t fh_tz_offset_min;
    int16_t fh_dst_offset_min;
    uint8_t fh_time_flags;
    // Named bytes instead of hidden padding: m4BlockImpl sets the record up with Record{}, which
    // zeroes members, while padding copied to the file could hold anything.
    uint8_t fh_reserved[3];
};
static_assert(sizeof(m4FHRecord) == 16);
static_assert(offsetof(m4FHRecord, fh_tz_offset_min) == 8);
static_assert(offsetof(m4FHRecord, fh_dst_offset_min) == 10);
static_assert(offsetof(m4FHRecord, fh_time_flags) == 12);

struct m4DGRecord {
    uint8_t dg_rec_id_size;
    // With only single-byte members the compiler pads nothing: without these seven bytes the
    // record would be 1 byte long, not 8.
    uint8_t dg_reserved[7];
};
static_assert(sizeof(m4DGRecord) == 8);

struct m4CGRecord {
    uint64_t cg_record_id;
    // Lies at block position + 24 + 8 * links + 8: with 6 links that is 80 bytes into the block.
    uint64_t cg_cycle_count;
    uint16_t cg_flags;
    uint16_t cg_path_separator;
    uint32_t cg_reserved;
    uint32_t cg_data_bytes;
    uint32_t cg_inval_bytes;
};
static_assert(sizeof(m4CGRecord) == 32);
static_assert(offsetof(m4CGRecord, cg_cycle_count) == 8);
static_assert(offsetof(m4CGRecord, cg_flags) == 16);
static_assert(offsetof(m4CGRecord, cg_path_separator) == 18);
static_assert(offsetof(m4CGRecord, cg_data_bytes) == 24);
static_assert(offsetof(m4CGRecord, cg_inval_bytes) == 28);

struct m4CNRecord {
    uint8_t cn_type;
    uint8_t cn_sync_type;
    uint8_t cn_data_type;
    uint8_t cn_bit_offset;
    uint32_t cn_byte_offset;
    uint32_t cn_bit_count;
    uint32_t cn_flags;
    uint32_t cn_inval_bit_pos;
    uint8_t cn_precision;
    uint8_t cn_reserved;
    uint16_t cn_attachment_count;
    double cn_val_range_min;
    double cn_val_range_max;
    double cn_limit_min;
    double cn_limit_max;
    double cn_limit_ext_min;
    double cn_limit_ext_max;
};
static_assert(sizeof(m4CNRecord) == 72);
static_assert(offsetof(m4CNRecord, cn_sync_type) == 1);
static_assert(offsetof(m4CNRecord, cn_data_type) == 2);
static_assert(offsetof(m4CNRecord, cn_bit_offset) == 3);
static_assert(offsetof(m4CNRecord, cn_byte_offset) == 4);
static_assert(offsetof(m4CNRecord, cn_bit_count) == 8);
static_assert(offsetof(m4CNRecord, cn_flags) == 12);
static_assert(offsetof(m4CNRecord, cn_inval_bit_pos) == 16);
static_assert(offsetof(m4CNRecord, cn_precision) == 20);
static_assert(offsetof(m4CNRecord, cn_attachment_count) == 22);
static_assert(offsetof(m4CNRecord, cn_val_range_min) == 24);
static_assert(offsetof(m4CNRecord, cn_val_range_max) == 32);
static_assert(offsetof(m4CNRecord, cn_limit_min) == 40);
// The two doubles between cn_limit_min and this one have no check of their own; the offsets only
// prove that 16 bytes lie there, so their order rests on the declaration.
static_assert(offsetof(m4CNRecord, cn_limit_ext_max) == 64);

struct m4CCRecord {
    uint8_t cc_type;
    uint8_t cc_precision;
    uint16_t cc_flags;
    // Both counts have 16 bits while the block's arrays count in 32: assigning 65536 would store
    // 0.
    uint16_t cc_ref_count;
    uint16_t cc_val_count;
    double cc_phy_range_min;
    double cc_phy_range_max;
};
static_assert(sizeof(m4CCRecord) == 24);
static_assert(offsetof(m4CCRecord, cc_flags) == 2);
static_assert(offsetof(m4CCRecord, cc_ref_count) == 4);
static_assert(offsetof(m4CCRecord, cc_val_count) == 6);
static_assert(offsetof(m4CCRecord, cc_phy_range_min) == 8);
static_assert(offsetof(m4CCRecord, cc_phy_range_max) == 16);

struct m4SIRecord {
    uint8_t si_type;
    uint8_t si_bus_type;
    uint8_t si_flags;
    uint8_t si_reserved[5];
};
static_assert(sizeof(m4SIRecord) == 8);

struct m4ATRecord {
    uint16_t at_flags;
    uint16_t at_creator_index;
    uint32_t at_reserved;
    // The digest as 16 raw bytes, not as hex text; at_reserved in front of it brings it to offset
    // 8.
    uint8_t at_md5_checksum[16];
    uint64_t at_original_size;
    uint64_t at_embedded_size;
};
static_assert(sizeof(m4ATRecord) == 40);
static_assert(offsetof(m4ATRecord, at_md5_checksum) == 8);
static_assert(offsetof(m4ATRecord, at_original_size) == 24);
static_assert(offsetof(m4ATRecord, at_embedded_size) == 32);

struct m4EVRecord {
    uint8_t ev_type;
    uint8_t ev_sync_type;
    uint8_t ev_range_type;
    uint8_t ev_cause;
    uint8_t ev_flags;
    uint8_t ev_reserved[3];
    uint32_t ev_scope_count;
    uint16_t ev_attachment_count;
    uint16_t ev_creator_index;
    int64_t ev_sync_base_value;
    double ev_sync_factor;
};
static_assert(sizeof(m4EVRecord) == 32);
static_assert(offsetof(m4EVRecord, ev_scope_count) == 8);
static_assert(offsetof(m4EVRecord, ev_attachment_count) == 12);
static_assert(offsetof(m4EVRecord, ev_creator_index) == 14);
static_assert(offsetof(m4EVRecord, ev_sync_base_value) == 16);
static_assert(offsetof(m4EVRecord, ev_sync_factor) == 24);

struct m4CHRecord {
    uint32_t ch_element_count;
    uint8_t ch_type;
    uint8_t ch_reserved[3];
};
static_assert(sizeof(m4CHRecord) == 8);
static_assert(offsetof(m4CHRecord, ch_type) == 4);

struct m4CARecord {
    uint8_t ca_type;
    uint8_t ca_storage;
    uint16_t ca_ndim;
    uint32_t ca_flags;
    // Signed, unlike cn_byte_offset, so a base may be negative.
    int32_t ca_byte_offset_base;
    uint32_t ca_inval_bit_pos_base;
};
static_assert(sizeof(m4CARecord) == 16);
static_assert(offsetof(m4CARecord, ca_ndim) == 2);
static_assert(offsetof(m4CARecord, ca_flags) == 4);
static_assert(offsetof(m4CARecord, ca_byte_offset_base) == 8);
static_assert(offsetof(m4CARecord, ca_inval_bit_pos_base) == 12);

struct m4SRRecord {
    uint64_t sr_cycle_count;
    double sr_interval;
    uint8_t sr_sync_type;
    uint8_t sr_flags;
    uint8_t sr_reserved[6];
};
static_assert(sizeof(m4SRRecord) == 24);
static_assert(offsetof(m4SRRecord, sr_interval) == 8);
static_assert(offsetof(m4SRRecord, sr_sync_type) == 16);
static_assert(offsetof(m4SRRecord, sr_flags) == 17);

struct m4DZRecord {
    // Two characters in file order without a terminating zero, so it must not be used as a C
    // string.
    char dz_org_block_type[2];
    uint8_t dz_zip_type;
    uint8_t dz_reserved;
    uint32_t dz_zip_parameter;
    uint64_t dz_org_data_length;
    uint64_t dz_data_length;
};
static_assert(sizeof(m4DZRecord) == 24);
static_assert(offsetof(m4DZRecord, dz_zip_type) == 2);
static_assert(offsetof(m4DZRecord, dz_reserved) == 3);
static_assert(offsetof(m4DZRecord, dz_zip_parameter) == 4);
static_assert(offsetof(m4DZRecord, dz_org_data_length) == 8);
static_assert(offsetof(m4DZRecord, dz_data_length) == 16);

// BuildImage relies on the 8 bytes: with two blocks there are 3 links, the record lies at 48, the
// offsets at 56 and the block ends at 72, which is RoomFor(2).
struct m4DLRecord {
    uint8_t dl_flags;
    uint8_t dl_reserved[3];
    // One less than the link count, as link 0 leads to the next list; AddBlock raises it last,
    // once link and offset are both stored.
    uint32_t dl_count;
};
static_assert(sizeof(m4DLRecord) == 8);
static_assert(offsetof(m4DLRecord, dl_count) == 4);

struct m4HLRecord {
    uint16_t hl_flags;
    uint8_t hl_zip_type;
    // Without these five bytes the size would be 4, the 3 bytes before them rounded up to the
    // 16-bit alignment.
    uint8_t hl_reserved[5];
};
static_assert(sizeof(m4HLRecord) == 8);
static_assert(offsetof(m4HLRecord, hl_zip_type) == 2);

}  // namespace trovex
