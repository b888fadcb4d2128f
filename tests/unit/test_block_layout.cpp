// The link and field tables of blocks/block_layout.h against the block
// classes that write the blocks: the same link at the same index, the same
// record behind the links.
#include <gtest/gtest.h>

#include "blocks/block_layout.h"
#include "blocks/group_blocks.h"
#include "blocks/history_blocks.h"
#include "blocks/data_lists.h"
#include "file/mdf4_file.h"

namespace trovex::test {
namespace {

using namespace trovex::layout;

// Each link index the library writes through is the one the table names.
static_assert(M4HDBlock::kIndexFirstDG == hd::hd_dg_first && M4HDBlock::kIndexFirstFH == hd::hd_fh_first &&
              M4HDBlock::kIndexFirstCH == hd::hd_ch_first && M4HDBlock::kIndexFirstAT == hd::hd_at_first &&
              M4HDBlock::kIndexFirstEV == hd::hd_ev_first && M4HDBlock::kIndexComment == hd::hd_md_comment);
// These checks run at compile time: a link that moves in a block class or in the table breaks the
// build.
static_assert(M4FHBlock::kIndexNext == fh::fh_fh_next && M4FHBlock::kIndexComment == fh::fh_md_comment);
static_assert(M4DGBlock::kIndexNext == dg::dg_dg_next && M4DGBlock::kIndexFirstCG == dg::dg_cg_first &&
              M4DGBlock::kIndexData == dg::dg_data && M4DGBlock::kIndexComment == dg::dg_md_comment);
static_assert(M4CGBlock::kIndexNext == cg::cg_cg_next && M4CGBlock::kIndexFirstCN == cg::cg_cn_first &&
              M4CGBlock::kIndexName == cg::cg_tx_acq_name && M4CGBlock::kIndexSource == cg::cg_si_acq_source &&
              M4CGBlock::kIndexFirstSR == cg::cg_sr_first && M4CGBlock::kIndexComment == cg::cg_md_comment);
static_assert(M4CNBlock::kIndexNext == cn::cn_cn_next && M4CNBlock::kIndexComposition == cn::cn_composition &&
              M4CNBlock::kIndexName == cn::cn_tx_name && M4CNBlock::kIndexSource == cn::cn_si_source &&
              M4CNBlock::kIndexConversion == cn::cn_cc_conversion && M4CNBlock::kIndexData == cn::cn_data &&
              M4CNBlock::kIndexUnit == cn::cn_md_unit && M4CNBlock::kIndexComment == cn::cn_md_comment);
static_assert(M4CCBlock::kIndexName == cc::cc_tx_name && M4CCBlock::kIndexUnit == cc::cc_md_unit &&
              M4CCBlock::kIndexComment == cc::cc_md_comment && M4CCBlock::kIndexInverse == cc::cc_cc_inverse);
// The data links of a DL block have no constant of their own here; they come behind the fixed
// links, which the naming test below covers.
static_assert(M4DLBlock::kIndexNext == dl::dl_dl_next && M4HLBlock::kIndexFirstDL == hl::hl_dl_first);

// The table must have as many entries as this list has ids, and each id must be found in it. As
// the ids differ, 20 entries for 20 ids leave no room for a duplicate or an extra one.
TEST(BlockLayout, EveryKindOfTheFormatIsDescribedOnce) {
    const uint16_t ids[] = {kIdHD, kIdFH, kIdTX, kIdMD, kIdDG, kIdCG, kIdCN, kIdCC, kIdSI, kIdAT,
                            kIdEV, kIdCH, kIdCA, kIdSR, kIdDT, kIdSD, kIdRD, kIdDZ, kIdDL, kIdHL};
    EXPECT_EQ(std::size(kKinds), std::size(ids));
    for (const uint16_t id : ids) {
        const Kind* kind = KindOf(id);
        ASSERT_NE(kind, nullptr) << id;
        EXPECT_EQ(kind->id, id);
    }
    // An id outside the table gives null, so callers must check before they use the kind.
    EXPECT_EQ(KindOf(BlockId('X', 'Y')), nullptr);
}

TEST(BlockLayout, LinksAreNamedByIndexAndTheVariableLinksByTheirKind) {
    // An index from kLinks on is a variable link. Where a kind has such links they share one name,
    // whatever the index: dl::kLinks + 100 is still "dl_data". DG has none, so the first index
    // behind its fixed links gives an empty name, as do a TX block, which has no links, and an
    // unknown id.
    const struct {
        uint16_t id;
        uint64_t index;
        std::string_view name;
    } cases[] = {
        {kIdHD, hd::hd_md_comment, "hd_md_comment"}, {kIdCN, cn::cn_tx_name, "cn_tx_name"},
        {kIdCN, cn::kLinks + 3, "cn_at_reference"},  {kIdCC, cc::kLinks, "cc_ref"},
        {kIdDL, dl::kLinks + 100, "dl_data"},        {kIdDG, dg::kLinks, ""},
        {kIdTX, 0, ""},                              {BlockId('X', 'Y'), 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkName(c.id, c.index), c.name) << c.name;
}

TEST(BlockLayout, FieldsAreFoundByOffsetWithTheirSizeAndType) {
    // Offsets count from the start of the record, not of the block. Taking them from the record
    // struct with offsetof ties the table to the layout that is written.
    const Field* count = FieldAt(kIdCG, offsetof(m4CGRecord, cg_cycle_count));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->name, "cg_cycle_count");
    EXPECT_EQ(count->size, 8u);
    EXPECT_EQ(count->type, FieldType::Unsigned);
    const Field* offset = FieldAt(kIdHD, offsetof(m4HDRecord, hd_tz_offset_min));
    ASSERT_NE(offset, nullptr);
    // A time zone offset can be negative, so showing it as unsigned would turn -60 into a large
    // positive number.
    EXPECT_EQ(offset->type, FieldType::Signed);
    EXPECT_EQ(FieldAt(kIdCC, offsetof(m4CCRecord, cc_phy_range_max))->type, FieldType::Float);
    EXPECT_EQ(FieldAt(kIdDZ, offsetof(m4DZRecord, dz_org_block_type))->type, FieldType::Bytes);
    // An offset far behind the last field gives null rather than the nearest field.
    EXPECT_EQ(FieldAt(kIdCN, 1000), nullptr);
    // The macro gives the bare member name, without the struct.
    EXPECT_EQ(TROVEX_FIELD_NAME(m4DLRecord, dl_count), "dl_count");
}

}  // namespace
}  // namespace trovex::test
