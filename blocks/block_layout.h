// The blocks of the MDF 4 format described as data: for every kind its
// fixed links in the order they stand in the file, the name of the links
// that may follow them, and every field of its record (name, offset, size,
// type). The fields are taken from the record structs themselves, so the
// table cannot drift from the bytes the library writes; a static_assert per
// kind checks that the fields cover the record without gap or overlap.
//
// Link indices are named after the links (`cn::cn_tx_name`), so a reader
// that follows a link has its index and its name from one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "blocks/block_ids.h"
#include "blocks/records.h"

namespace trovex::layout {

enum class FieldType : uint8_t { Unsigned, Signed, Float, Bytes };

struct Field {
    std::string_view name;
    uint32_t offset;
    uint32_t size;
    FieldType type;
};

struct Kind {
    uint16_t id;
    std::span<const std::string_view> links;  // the fixed links, in file order
    std::string_view moreLinks;               // the links behind them ("" when none)
    std::span<const Field> fields;            // the record behind the links
    uint32_t recordSize;
};

template <typename T>
constexpr FieldType TypeOf() {
    if constexpr (std::is_array_v<T>) return FieldType::Bytes;
    else if constexpr (std::is_floating_point_v<T>) return FieldType::Float;
    else if constexpr (std::is_signed_v<T>) return FieldType::Signed;
    else return FieldType::Unsigned;
}

// Fields that follow one another from offset 0 to the end of the record.
constexpr bool CoversRecord(std::span<const Field> fields, size_t recordSize) {
    size_t end = 0;
    for (const Field& field : fields) {
        if (field.offset != end || field.size == 0) return false;
        end += field.size;
    }
    return end == recordSize;
}

}  // namespace trovex::layout

#define TROVEX_LAYOUT_FIELD(record, member)                                                        \
    ::trovex::layout::Field{#member, offsetof(record, member), sizeof(record::member),             \
                            ::trovex::layout::TypeOf<decltype(record::member)>()}
#define TROVEX_LAYOUT_LINK_INDEX(name) name,
#define TROVEX_LAYOUT_LINK_NAME(name) #name,

// One kind: `LINKS(X)` lists its fixed links; the namespace gets the link
// indices (`ns::name`, `ns::kLinks`) and the link names (`ns::kLinkNames`).
#define TROVEX_LAYOUT_LINKS(ns, LINKS)                                                             \
    namespace trovex::layout::ns {                                                                  \
    enum Link : uint32_t { LINKS(TROVEX_LAYOUT_LINK_INDEX) kLinks };                               \
    inline constexpr std::array<std::string_view, kLinks> kLinkNames = {LINKS(TROVEX_LAYOUT_LINK_NAME)}; \
    }

#define TROVEX_HD_LINKS(X) X(hd_dg_first) X(hd_fh_first) X(hd_ch_first) X(hd_at_first) X(hd_ev_first) X(hd_md_comment)
#define TROVEX_FH_LINKS(X) X(fh_fh_next) X(fh_md_comment)
#define TROVEX_DG_LINKS(X) X(dg_dg_next) X(dg_cg_first) X(dg_data) X(dg_md_comment)
#define TROVEX_CG_LINKS(X) \
    X(cg_cg_next) X(cg_cn_first) X(cg_tx_acq_name) X(cg_si_acq_source) X(cg_sr_first) X(cg_md_comment)
#define TROVEX_CN_LINKS(X)                                                                         \
    X(cn_cn_next) X(cn_composition) X(cn_tx_name) X(cn_si_source) X(cn_cc_conversion) X(cn_data)   \
    X(cn_md_unit) X(cn_md_comment)
#define TROVEX_CC_LINKS(X) X(cc_tx_name) X(cc_md_unit) X(cc_md_comment) X(cc_cc_inverse)
#define TROVEX_SI_LINKS(X) X(si_tx_name) X(si_tx_path) X(si_md_comment)
#define TROVEX_AT_LINKS(X) X(at_at_next) X(at_tx_filename) X(at_tx_mimetype) X(at_md_comment)
#define TROVEX_EV_LINKS(X) X(ev_ev_next) X(ev_ev_parent) X(ev_ev_range) X(ev_tx_name) X(ev_md_comment)
#define TROVEX_CH_LINKS(X) X(ch_ch_next) X(ch_ch_first) X(ch_tx_name) X(ch_md_comment)
#define TROVEX_CA_LINKS(X) X(ca_composition)
#define TROVEX_SR_LINKS(X) X(sr_sr_next) X(sr_data)
#define TROVEX_DL_LINKS(X) X(dl_dl_next)
#define TROVEX_HL_LINKS(X) X(hl_dl_first)

TROVEX_LAYOUT_LINKS(hd, TROVEX_HD_LINKS)
TROVEX_LAYOUT_LINKS(fh, TROVEX_FH_LINKS)
TROVEX_LAYOUT_LINKS(dg, TROVEX_DG_LINKS)
TROVEX_LAYOUT_LINKS(cg, TROVEX_CG_LINKS)
TROVEX_LAYOUT_LINKS(cn, TROVEX_CN_LINKS)
TROVEX_LAYOUT_LINKS(cc, TROVEX_CC_LINKS)
TROVEX_LAYOUT_LINKS(si, TROVEX_SI_LINKS)
TROVEX_LAYOUT_LINKS(at, TROVEX_AT_LINKS)
TROVEX_LAYOUT_LINKS(ev, TROVEX_EV_LINKS)
TROVEX_LAYOUT_LINKS(ch, TROVEX_CH_LINKS)
TROVEX_LAYOUT_LINKS(ca, TROVEX_CA_LINKS)
TROVEX_LAYOUT_LINKS(sr, TROVEX_SR_LINKS)
TROVEX_LAYOUT_LINKS(dl, TROVEX_DL_LINKS)
TROVEX_LAYOUT_LINKS(hl, TROVEX_HL_LINKS)

#undef TROVEX_LAYOUT_LINKS
#undef TROVEX_LAYOUT_LINK_NAME
#undef TROVEX_LAYOUT_LINK_INDEX

namespace trovex::layout {

#define F(member) TROVEX_LAYOUT_FIELD(m4HDRecord, member)
inline constexpr Field kHDFields[] = {F(hd_start_time_ns), F(hd_tz_offset_min), F(hd_dst_offset_min),
                                      F(hd_time_flags),    F(hd_time_class),    F(hd_flags),
                                      F(hd_reserved),      F(hd_start_angle_rad), F(hd_start_distance_m)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4FHRecord, member)
inline constexpr Field kFHFields[] = {F(fh_time_ns), F(fh_tz_offset_min), F(fh_dst_offset_min), F(fh_time_flags),
                                      F(fh_reserved)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4DGRecord, member)
inline constexpr Field kDGFields[] = {F(dg_rec_id_size), F(dg_reserved)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4CGRecord, member)
inline constexpr Field kCGFields[] = {F(cg_record_id), F(cg_cycle_count), F(cg_flags),      F(cg_path_separator),
                                      F(cg_reserved),  F(cg_data_bytes),  F(cg_inval_bytes)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4CNRecord, member)
inline constexpr Field kCNFields[] = {
    F(cn_type),          F(cn_sync_type),     F(cn_data_type),   F(cn_bit_offset),    F(cn_byte_offset),
    F(cn_bit_count),     F(cn_flags),         F(cn_inval_bit_pos), F(cn_precision),   F(cn_reserved),
    F(cn_attachment_count), F(cn_val_range_min), F(cn_val_range_max), F(cn_limit_min), F(cn_limit_max),
    F(cn_limit_ext_min), F(cn_limit_ext_max)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4CCRecord, member)
inline constexpr Field kCCFields[] = {F(cc_type),      F(cc_precision), F(cc_flags), F(cc_ref_count),
                                      F(cc_val_count), F(cc_phy_range_min), F(cc_phy_range_max)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4SIRecord, member)
inline constexpr Field kSIFields[] = {F(si_type), F(si_bus_type), F(si_flags), F(si_reserved)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4ATRecord, member)
inline constexpr Field kATFields[] = {F(at_flags),        F(at_creator_index), F(at_reserved),
                                      F(at_md5_checksum), F(at_original_size), F(at_embedded_size)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4EVRecord, member)
inline constexpr Field kEVFields[] = {F(ev_type),           F(ev_sync_type),       F(ev_range_type),
                                      F(ev_cause),          F(ev_flags),           F(ev_reserved),
                                      F(ev_scope_count),    F(ev_attachment_count), F(ev_creator_index),
                                      F(ev_sync_base_value), F(ev_sync_factor)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4CHRecord, member)
inline constexpr Field kCHFields[] = {F(ch_element_count), F(ch_type), F(ch_reserved)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4CARecord, member)
inline constexpr Field kCAFields[] = {F(ca_type),  F(ca_storage),          F(ca_ndim),
                                      F(ca_flags), F(ca_byte_offset_base), F(ca_inval_bit_pos_base)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4SRRecord, member)
inline constexpr Field kSRFields[] = {F(sr_cycle_count), F(sr_interval), F(sr_sync_type), F(sr_flags),
                                      F(sr_reserved)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4DZRecord, member)
inline constexpr Field kDZFields[] = {F(dz_org_block_type), F(dz_zip_type), F(dz_reserved), F(dz_zip_parameter),
                                      F(dz_org_data_length), F(dz_data_length)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4DLRecord, member)
inline constexpr Field kDLFields[] = {F(dl_flags), F(dl_reserved), F(dl_count)};
#undef F
#define F(member) TROVEX_LAYOUT_FIELD(m4HLRecord, member)
inline constexpr Field kHLFields[] = {F(hl_flags), F(hl_zip_type), F(hl_reserved)};
#undef F

static_assert(CoversRecord(kHDFields, sizeof(m4HDRecord)));
static_assert(CoversRecord(kFHFields, sizeof(m4FHRecord)));
static_assert(CoversRecord(kDGFields, sizeof(m4DGRecord)));
static_assert(CoversRecord(kCGFields, sizeof(m4CGRecord)));
static_assert(CoversRecord(kCNFields, sizeof(m4CNRecord)));
static_assert(CoversRecord(kCCFields, sizeof(m4CCRecord)));
static_assert(CoversRecord(kSIFields, sizeof(m4SIRecord)));
static_assert(CoversRecord(kATFields, sizeof(m4ATRecord)));
static_assert(CoversRecord(kEVFields, sizeof(m4EVRecord)));
static_assert(CoversRecord(kCHFields, sizeof(m4CHRecord)));
static_assert(CoversRecord(kCAFields, sizeof(m4CARecord)));
static_assert(CoversRecord(kSRFields, sizeof(m4SRRecord)));
static_assert(CoversRecord(kDZFields, sizeof(m4DZRecord)));
static_assert(CoversRecord(kDLFields, sizeof(m4DLRecord)));
static_assert(CoversRecord(kHLFields, sizeof(m4HLRecord)));

inline constexpr Kind kKinds[] = {
    {kIdHD, hd::kLinkNames, "", kHDFields, sizeof(m4HDRecord)},
    {kIdFH, fh::kLinkNames, "", kFHFields, sizeof(m4FHRecord)},
    {kIdDG, dg::kLinkNames, "", kDGFields, sizeof(m4DGRecord)},
    {kIdCG, cg::kLinkNames, "", kCGFields, sizeof(m4CGRecord)},
    {kIdCN, cn::kLinkNames, "cn_at_reference", kCNFields, sizeof(m4CNRecord)},
    {kIdCC, cc::kLinkNames, "cc_ref", kCCFields, sizeof(m4CCRecord)},
    {kIdSI, si::kLinkNames, "", kSIFields, sizeof(m4SIRecord)},
    {kIdAT, at::kLinkNames, "", kATFields, sizeof(m4ATRecord)},
    {kIdEV, ev::kLinkNames, "ev_scope", kEVFields, sizeof(m4EVRecord)},
    {kIdCH, ch::kLinkNames, "ch_element", kCHFields, sizeof(m4CHRecord)},
    {kIdCA, ca::kLinkNames, "ca_data", kCAFields, sizeof(m4CARecord)},
    {kIdSR, sr::kLinkNames, "", kSRFields, sizeof(m4SRRecord)},
    {kIdDL, dl::kLinkNames, "dl_data", kDLFields, sizeof(m4DLRecord)},
    {kIdHL, hl::kLinkNames, "", kHLFields, sizeof(m4HLRecord)},
    {kIdDZ, {}, "", kDZFields, sizeof(m4DZRecord)},
    {kIdTX, {}, "", {}, 0},
    {kIdMD, {}, "", {}, 0},
    {kIdDT, {}, "", {}, 0},
    {kIdSD, {}, "", {}, 0},
    {kIdRD, {}, "", {}, 0},
};

// Lookups work with indices, not pointers, so that compilers evaluate them
// at compile time in every build (AddressSanitizer's builds included).
inline constexpr size_t kNotFound = ~size_t{0};

constexpr size_t KindIndex(uint16_t id) {
    for (size_t i = 0; i < std::size(kKinds); ++i)
        if (kKinds[i].id == id) return i;
    return kNotFound;
}

// The description of a block kind; null for an id the format does not know.
constexpr const Kind* KindOf(uint16_t id) {
    const size_t index = KindIndex(id);
    return index == kNotFound ? nullptr : &kKinds[index];
}

// The name of link `index` of a block of kind `id`: a fixed link's own
// name, the name of the variable links behind them, or "" when the kind has
// no such link.
constexpr std::string_view LinkName(uint16_t id, uint64_t index) {
    const size_t kind = KindIndex(id);
    if (kind == kNotFound) return "";
    if (index < kKinds[kind].links.size()) return kKinds[kind].links[static_cast<size_t>(index)];
    return kKinds[kind].moreLinks;
}

// Which field of the record of kind `id` lies at `offset` (as offsetof
// gives it); kNotFound when none starts there.
constexpr size_t FieldIndex(uint16_t id, size_t offset) {
    const size_t kind = KindIndex(id);
    if (kind == kNotFound) return kNotFound;
    for (size_t i = 0; i < kKinds[kind].fields.size(); ++i)
        if (kKinds[kind].fields[i].offset == offset) return i;
    return kNotFound;
}

// The field at `offset`; null when none starts there.
constexpr const Field* FieldAt(uint16_t id, size_t offset) {
    const size_t field = FieldIndex(id, offset);
    return field == kNotFound ? nullptr : &KindOf(id)->fields[field];
}

// The kind a record struct belongs to.
template <typename Record> constexpr uint16_t kRecordKind = 0;
template <> inline constexpr uint16_t kRecordKind<m4HDRecord> = kIdHD;
template <> inline constexpr uint16_t kRecordKind<m4FHRecord> = kIdFH;
template <> inline constexpr uint16_t kRecordKind<m4DGRecord> = kIdDG;
template <> inline constexpr uint16_t kRecordKind<m4CGRecord> = kIdCG;
template <> inline constexpr uint16_t kRecordKind<m4CNRecord> = kIdCN;
template <> inline constexpr uint16_t kRecordKind<m4CCRecord> = kIdCC;
template <> inline constexpr uint16_t kRecordKind<m4SIRecord> = kIdSI;
template <> inline constexpr uint16_t kRecordKind<m4ATRecord> = kIdAT;
template <> inline constexpr uint16_t kRecordKind<m4EVRecord> = kIdEV;
template <> inline constexpr uint16_t kRecordKind<m4CHRecord> = kIdCH;
template <> inline constexpr uint16_t kRecordKind<m4CARecord> = kIdCA;
template <> inline constexpr uint16_t kRecordKind<m4SRRecord> = kIdSR;
template <> inline constexpr uint16_t kRecordKind<m4DZRecord> = kIdDZ;
template <> inline constexpr uint16_t kRecordKind<m4DLRecord> = kIdDL;
template <> inline constexpr uint16_t kRecordKind<m4HLRecord> = kIdHL;

}  // namespace trovex::layout

// The name of a record field, checked against the table at compile time:
// TROVEX_FIELD_NAME(m4CCRecord, cc_val_count) is "cc_val_count".
#define TROVEX_FIELD_NAME(record, member)                                                          \
    ([] {                                                                                           \
        constexpr uint16_t layoutKind = ::trovex::layout::kRecordKind<record>;                      \
        constexpr size_t layoutField = ::trovex::layout::FieldIndex(layoutKind, offsetof(record, member)); \
        static_assert(layoutField != ::trovex::layout::kNotFound);                                  \
        constexpr std::string_view layoutName =                                                     \
            ::trovex::layout::kKinds[::trovex::layout::KindIndex(layoutKind)].fields[layoutField].name; \
        static_assert(layoutName == #member);                                                       \
        return layoutName;                                                                          \
    }())
