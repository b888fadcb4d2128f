// Golden bytes: every block kind the library writes, spelt out field by field
// as the MDF 4 standard lays it out. The block object serialises to exactly
// those bytes, loading them gives a block of the same class that serialises
// to them again, and the bytes under another id are not taken for the kind.
#include "test_support.h"

#include <algorithm>
#include <functional>
#include <typeindex>
#include <typeinfo>

#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "blocks/group_blocks.h"
#include "blocks/history_blocks.h"
#include "blocks/text_blocks.h"
#include "file/mdf4_file.h"
#include "tests/support/block_loader.h"

namespace trovex::test {
namespace {

// Little-endian fields, concatenated in the order given.
class Fields {
public:
    // Appends the value's bytes as they lie in memory, which gives little-endian fields on a
    // little-endian host. The width is that of T, so the calls name the type: Put<uint16_t>(2)
    // adds 02 00, while a bare Put(2) would add an int and shift the fields behind it.
    template <typename T>
    Fields& Put(T value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        out.insert(out.end(), bytes, bytes + sizeof value);
        return *this;
    }
    // The terminating zero belongs to the data: "Speed" gives six bytes, so with the 24-byte block
    // header the TX block is 30 bytes long.
    Fields& Text(const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
        return *this;
    }
    Fields& Zeros(size_t n) {
        out.insert(out.end(), n, 0);
        return *this;
    }
    // Returns a copy, so the bytes outlive the temporary Fields object that a call chain starts
    // from; a reference would dangle at the end of the full expression.
    std::vector<uint8_t> Done() const { return out; }

private:
    std::vector<uint8_t> out;
};

// The block is kept as a function that makes it, so each test gets a fresh object to place and
// change. The class is held as std::type_index because std::type_info cannot be copied into a
// vector element.
struct GoldenCase {
    const char* kind;
    std::type_index type;
    std::function<std::unique_ptr<m4Block>()> make;
    std::vector<uint8_t> golden;
    // The loader makes every kind but the header block, which the file
    // holds as its one object of that kind.
    bool loadable = true;
};

// Builds the table anew on each call. In the golden bytes the links stand in index order, unset
// ones as 0, and the data section follows without a gap. Link targets such as 0x100 are plain
// numbers; the table puts no block there. A kind added here is picked up by the three tests that
// loop over the table.
std::vector<GoldenCase> Cases() {
    std::vector<GoldenCase> cases;
    cases.push_back({"TX", typeid(M4TXBlock), [] { return std::make_unique<M4TXBlock>("Speed"); },
                     RawBlock("##TX", 0, {}, Fields().Text("Speed").Done())});
    cases.push_back({"MD", typeid(M4MDBlock), [] { return std::make_unique<M4MDBlock>("<HDcomment/>"); },
                     RawBlock("##MD", 0, {}, Fields().Text("<HDcomment/>").Done())});
    cases.push_back({"HD", typeid(M4HDBlock),
                     [] {
                         auto b = std::make_unique<M4HDBlock>();
                         // The three links land in slots 0, 1 and 5 of six, and slots 2 to 4 stay
                         // 0. The block is 24 bytes of header, 48 of links and 32 of data, 104 in
                         // all.
                         b->SetLink(M4HDBlock::kIndexFirstDG, 0x100);
                         b->SetLink(M4HDBlock::kIndexFirstFH, 0x200);
                         b->SetLink(M4HDBlock::kIndexComment, 0x300);
                         b->hd_start_time_ns = 1700000000000000000ull;
                         b->hd_tz_offset_min = 60;
                         // A negative offset checks that the field is signed: -60 as int16_t is
                         // stored as C4 FF.
                         b->hd_dst_offset_min = -60;
                         b->hd_time_flags = 2;
                         return b;
                     },
                     RawBlock("##HD", 0, {0x100, 0x200, 0, 0, 0, 0x300},
                              Fields()
                                  .Put<uint64_t>(1700000000000000000ull)
                                  .Put<int16_t>(60)
                                  .Put<int16_t>(-60)
                                  .Put<uint8_t>(2)   // hd_time_flags
                                  .Zeros(3)          // hd_time_class, hd_flags, reserved
                                  .Put<double>(0.0)  // hd_start_angle_rad
                                  .Put<double>(0.0)  // hd_start_distance_m
                                  .Done()),
                     false});
    cases.push_back({"FH", typeid(M4FHBlock),
                     [] {
                         auto b = std::make_unique<M4FHBlock>();
                         // The comment is the second of two links; the one before it stays 0. The
                         // two 16-bit fields behind the time are not set here and must come out as
                         // 0.
                         b->SetLink(M4FHBlock::kIndexComment, 0x1F8);
                         b->fh_time_ns = 1000000000ull;
                         b->fh_time_flags = 1;
                         return b;
                     },
                     RawBlock("##FH", 0, {0, 0x1F8},
                              Fields().Put<uint64_t>(1000000000ull).Put<int16_t>(0).Put<int16_t>(0).Put<uint8_t>(1).Zeros(3).Done())});
    cases.push_back({"DG", typeid(M4DGBlock),
                     [] {
                         // The constructor argument goes to the first data byte. Seven zero bytes
                         // fill the data section up to eight, so the block takes 24 + 32 + 8 = 64
                         // bytes.
                         auto b = std::make_unique<M4DGBlock>(0);
                         b->SetLink(M4DGBlock::kIndexFirstCG, 0x400);
                         b->SetLink(M4DGBlock::kIndexData, 0x800);
                         return b;
                     },
                     RawBlock("##DG", 0, {0, 0x400, 0x800, 0}, Fields().Put<uint8_t>(0).Zeros(7).Done())});
    cases.push_back({"CG", typeid(M4CGBlock),
                     [] {
                         // The 1 becomes cg_record_id, and false leaves cg_flags at 0. The data
                         // section is 32 bytes long, so with six links the block takes 24 + 48 +
                         // 32 = 104.
                         auto b = std::make_unique<M4CGBlock>(1, false);
                         b->SetLink(M4CGBlock::kIndexFirstCN, 0x500);
                         b->SetLink(M4CGBlock::kIndexName, 0x600);
                         b->cg_cycle_count = 5000;
                         b->cg_data_bytes = 12;
                         return b;
                     },
                     RawBlock("##CG", 0, {0, 0x500, 0x600, 0, 0, 0},
                              Fields()
                                  .Put<uint64_t>(1)     // cg_record_id
                                  .Put<uint64_t>(5000)  // cg_cycle_count
                                  .Put<uint16_t>(0)     // cg_flags
                                  .Put<uint16_t>(0)     // cg_path_separator
                                  .Zeros(4)
                                  .Put<uint32_t>(12)  // cg_data_bytes
                                  .Put<uint32_t>(0)   // cg_inval_bytes
                                  .Done())});
    cases.push_back({"CN", typeid(M4CNBlock),
                     [] {
                         auto b = std::make_unique<M4CNBlock>();
                         b->SetLink(M4CNBlock::kIndexName, 0x700);
                         b->SetLink(M4CNBlock::kIndexConversion, 0x780);
                         // The fields set from here on lie in a 72-byte data section behind eight
                         // links, which makes the block 24 + 64 + 72 = 160 bytes. The four limits
                         // are left alone and are the 32 zero bytes at the end.
                         b->cn_data_type = 4;
                         b->cn_byte_offset = 8;
                         b->cn_bit_count = 32;
                         b->cn_flags = 8;
                         b->cn_val_range_min = -1.5;
                         b->cn_val_range_max = 99.0;
                         return b;
                     },
                     RawBlock("##CN", 0, {0, 0, 0x700, 0, 0x780, 0, 0, 0},
                              Fields()
                                  .Put<uint8_t>(0)  // cn_type
                                  .Put<uint8_t>(0)  // cn_sync_type
                                  .Put<uint8_t>(4)  // cn_data_type
                                  .Put<uint8_t>(0)  // cn_bit_offset
                                  .Put<uint32_t>(8)
                                  .Put<uint32_t>(32)
                                  .Put<uint32_t>(8)  // cn_flags
                                  .Put<uint32_t>(0)  // cn_inval_bit_pos
                                  .Zeros(4)          // cn_precision, reserved, cn_attachment_count
                                  .Put<double>(-1.5)
                                  .Put<double>(99.0)
                                  .Zeros(32)  // limits
                                  .Done())});
    // The type is M4CCBlock although the block is made as an M4CCLinear: a loaded conversion is
    // expected to be of the general class, and typeid tells the two apart.
    cases.push_back({"CC", typeid(M4CCBlock),
                     [] {
                         auto b = std::make_unique<M4CCLinear>(-40.0, 0.1);
                         b->cc_flags = M4CCBlock::kFlagPhysicalRangeValid;
                         b->cc_phy_range_min = -40.0;
                         // The bound fits the conversion: -40 + 0.1 * 4095 = 369.5. The range is
                         // part of the 24-byte record, and offset and factor follow it as values.
                         // The value count of 2 is not set here, so the class has to supply it.
                         b->cc_phy_range_max = 369.5;
                         return b;
                     },
                     RawBlock("##CC", 0, {0, 0, 0, 0},
                              Fields()
                                  .Put<uint8_t>(1)  // cc_type: linear
                                  .Put<uint8_t>(0)
                                  .Put<uint16_t>(2)  // cc_flags
                                  .Put<uint16_t>(0)
                                  .Put<uint16_t>(2)  // cc_val_count
                                  .Put<double>(-40.0)
                                  .Put<double>(369.5)
                                  .Put<double>(-40.0)  // cc_val: offset, factor
                                  .Put<double>(0.1)
                                  .Done())});
    cases.push_back({"HL", typeid(M4HLBlock),
                     [] {
                         auto b = std::make_unique<M4HLBlock>();
                         b->SetLink(M4HLBlock::kIndexFirstDL, 0x1068);
                         b->hl_zip_type = kZipTransposeDeflate;
                         return b;
                     },
                     RawBlock("##HL", 0, {0x1068}, Fields().Put<uint16_t>(0).Put<uint8_t>(1).Zeros(5).Done())});
    cases.push_back({"DL", typeid(M4DLBlock),
                     [] {
                         // The 5 leaves no trace in the golden bytes: the list holds as many
                         // entries as were added, not five.
                         auto b = std::make_unique<M4DLBlock>(5);
                         b->AddBlock(0x2000, 0);
                         // Each added block shows up twice, its position behind the next link and
                         // its data offset behind the count. Two blocks give 24 + 3 * 8 + 8 + 2 *
                         // 8 = 72 bytes.
                         b->AddBlock(0x2100, 65536);
                         return b;
                     },
                     RawBlock("##DL", 0, {0, 0x2000, 0x2100},
                              Fields().Put<uint8_t>(0).Zeros(3).Put<uint32_t>(2).Put<uint64_t>(0).Put<uint64_t>(65536).Done())});
    cases.push_back({"DZ", typeid(M4DZBlock),
                     [] {
                         auto b = std::make_unique<M4DZBlock>();
                         b->dz_org_block_type[0] = 'D';
                         b->dz_org_block_type[1] = 'T';
                         b->dz_zip_type = kZipTransposeDeflate;
                         b->dz_zip_parameter = 12;
                         // 1200 bytes are 100 records of the 12 bytes given as the zip parameter.
                         b->dz_org_data_length = 1200;
                         b->dz_data_length = 3;
                         // The three bytes follow the 24-byte record directly, and dz_data_length
                         // must state the same number. The block is 24 + 24 + 3 = 51 bytes long,
                         // with no padding counted.
                         uint8_t* data = b->Elements().Grow(3);
                         data[0] = 0x78;
                         data[1] = 0x01;
                         data[2] = 0x03;
                         return b;
                     },
                     RawBlock("##DZ", 0, {},
                              Fields()
                                  .Put<char>('D')
                                  .Put<char>('T')
                                  .Put<uint8_t>(1)  // dz_zip_type: transposition + deflate
                                  .Put<uint8_t>(0)
                                  .Put<uint32_t>(12)  // dz_zip_parameter: the record length
                                  .Put<uint64_t>(1200)
                                  .Put<uint64_t>(3)
                                  .Put<uint8_t>(0x78)
                                  .Put<uint8_t>(0x01)
                                  .Put<uint8_t>(0x03)
                                  .Done())});
    return cases;
}

// Gives an empty vector when the range runs past the end, so a block cut short fails the
// comparison instead of being read beyond the buffer.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t at, size_t n) {
    if (at + n > bytes.size()) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// Checks the writing direction: the size a block reports, the place it gets and the bytes it
// leaves in the file.
TEST(GoldenBytes, EveryKindSerialisesToItsGoldenBytes) {
    for (const GoldenCase& c : Cases()) {
        SCOPED_TRACE(c.kind);
        // A new file for each case gives them all the same first position: the header block starts
        // at 64 and takes 104 bytes, hence 168.
        ScratchFile scratch;
        ASSERT_TRUE(scratch.created);
        std::unique_ptr<m4Block> block = c.make();
        EXPECT_EQ(block->GetBlockSize(), c.golden.size());
        const uint64_t at = block->Place(&scratch.file, kPlaceAll);
        ASSERT_EQ(at, 168u);
        EXPECT_EQ(Slice(scratch.Bytes(), at, c.golden.size()), c.golden);
        // The file must end with the block's last byte. For the TX case that is 168 + 30 = 198, so
        // padding written behind a block would fail here.
        EXPECT_EQ(scratch.SizeOnDisk(), at + c.golden.size());
    }
}

// BuildImage fills memory without going through a file, and its result has to agree with what
// placing the same list writes.
TEST(GoldenBytes, TheListImageOfTheListPagesIsTheGoldenList) {
    // The table needs a name here, because the iterator found below points into it and must stay
    // valid to the end of the test.
    const std::vector<GoldenCase> cases = Cases();
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    const auto dl = std::find_if(cases.begin(), cases.end(), [](const GoldenCase& c) { return c.kind == std::string("DL"); });
    ASSERT_NE(dl, cases.end());
    std::unique_ptr<m4Block> made = dl->make();
    const auto& list = static_cast<const M4DLBlock&>(*made);
    // BuildImage gets a bare pointer, so the caller has to size the buffer with ImageSize first.
    std::vector<uint8_t> image(list.ImageSize());
    list.BuildImage(image.data());
    EXPECT_EQ(image, dl->golden);
}

TEST(GoldenBytes, LoadingTheGoldenBytesGivesTheBlockBack) {
    for (const GoldenCase& c : Cases()) {
        SCOPED_TRACE(c.kind);
        ScratchFile scratch;
        ASSERT_TRUE(scratch.created);
        const uint64_t at = AppendRaw(scratch.file, c.golden);
        std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
        // For the header block a null result is the expected one, and there is no object for the
        // checks below.
        if (!c.loadable) {
            EXPECT_EQ(loaded, nullptr);
            continue;
        }
        ASSERT_NE(loaded, nullptr);
        // typeid on the dereferenced pointer gives the dynamic class, so a block loaded as a base
        // or a derived class of the expected one fails.
        EXPECT_EQ(std::type_index(typeid(*loaded)), c.type);
        EXPECT_EQ(loaded->GetBlockSize(), c.golden.size());
        // Written again where it was read, the block leaves its bytes as they were.
        const std::vector<uint8_t> before = scratch.Bytes();
        ASSERT_TRUE(loaded->Write());
        EXPECT_EQ(scratch.Bytes(), before);
    }
}

// The id is checked in two ways: a caller that expects another kind gets nothing, and neither does
// one that meets an id the loader does not know.
TEST(GoldenBytes, UnderAnotherIdTheBytesAreNotTakenForTheKind) {
    for (const GoldenCase& c : Cases()) {
        SCOPED_TRACE(c.kind);
        ScratchFile scratch;
        ASSERT_TRUE(scratch.created);
        // The kind is the last two of the four id characters, the first of them in the low byte:
        // for "##TX" this is 0x54 | 0x58 << 8 = 0x5854.
        const uint16_t id = static_cast<uint16_t>(c.golden[2] | (c.golden[3] << 8));
        if (!c.loadable) continue;
        const uint64_t at = AppendRaw(scratch.file, c.golden);
        M4DGBlock holder(0);  // any block whose link leads to the bytes
        holder.SetLink(0, at);
        // With the right id the load succeeds, which shows that the null result below comes from
        // the id and not from the link.
        EXPECT_NE(LoadLinkedBlock(scratch.file, holder, 0, id), nullptr);
        // TX is the wrong id for each kind but TX itself, which is asked for as MD. The two text
        // kinds are thus tried against each other.
        const uint16_t other = id == kIdTX ? kIdMD : kIdTX;
        EXPECT_EQ(LoadLinkedBlock(scratch.file, holder, 0, other), nullptr);

        std::vector<uint8_t> unknown = c.golden;
        unknown[2] = 'Z';
        unknown[3] = 'Z';
        EXPECT_EQ(LoadBlock(scratch.file, AppendRaw(scratch.file, unknown)), nullptr);
    }
}

}  // namespace
}  // namespace trovex::test
