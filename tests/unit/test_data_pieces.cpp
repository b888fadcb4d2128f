// The pieces of the record path on their own: the transposition, one
// compression, the writer's DZ block buffer, the block size rule and a data
// list taking back a block.
#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "data/dz_stream.h"
#include "file/mdf4_file.h"
#include "test_data_reader.h"

namespace trovex::test::data {
namespace {

// Runs the building blocks of the record path on known bytes and compares each result with one
// worked out in the test. The transposition tests go through this helper, whose output starts as
// 0xEE, so a byte left unwritten shows up in the comparison. Pattern supplies repeatable input,
// while Untranspose and Inflate undo what the library did. Only the data list test needs a file:
// it writes the list's image to disk and checks the fields at fixed offsets.
std::vector<uint8_t> Transposed(const std::vector<uint8_t>& in, uint32_t columns) {
    if (in.empty()) return {};  // the stream never transposes nothing
    std::vector<uint8_t> out(in.size(), 0xEE);
    Transpose(in.data(), out.data(), static_cast<uint32_t>(in.size()), columns);
    return out;
}

TEST(DataTranspose, WholeRecordsGoColumnByColumnAndTheRestStays) {
    // a0..a3 b0..b3 c0..c3 x y with records of 4 bytes.
    const std::vector<uint8_t> in = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3, 0xC0, 0xC1, 0xC2, 0xC3, 'x', 'y'};
    // 14 bytes hold 3 whole records, so byte c of record r moves to c * 3 + r: 0xB1 (r = 1, c = 1)
    // lands at index 4. x and y keep indexes 12 and 13.
    EXPECT_EQ(Transposed(in, 4), (std::vector<uint8_t>{0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xC1, 0xA2, 0xB2, 0xC2, 0xA3,
                                                      0xB3, 0xC3, 'x', 'y'}));
    // Fewer bytes than one record, and one column: unchanged.
    EXPECT_EQ(Transposed({1, 2, 3}, 4), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(Transposed({1, 2, 3}, 1), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DataTranspose, MatchesTheDefinitionForEveryShape) {
    // Record sizes and record counts around every tile and stripe edge, with
    // and without the bytes of an incomplete last record.
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 40; ++w) widths.push_back(w);
    for (uint32_t w : {47u, 63u, 64u, 65u, 100u, 255u, 256u, 1000u}) widths.push_back(w);
    const uint32_t heights[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200};
    for (uint32_t w : widths) {
        for (uint32_t h : heights) {
            // No incomplete record, half of one, and one byte short of a whole one; for one column
            // all three are 0.
            for (uint32_t tail : {0u, w / 2, w - 1}) {
                const uint32_t n = w * h + (tail < w ? tail : 0);
                const auto in = Pattern(n, w * 1000 + h);
                // Starting from a copy leaves the tail in place, so the loops below move whole
                // records only.
                std::vector<uint8_t> expected(in);
                for (uint32_t r = 0; r < h; ++r)
                    for (uint32_t c = 0; c < w; ++c) expected[size_t{c} * h + r] = in[size_t{r} * w + c];
                const auto out = Transposed(in, w);
                ASSERT_EQ(FirstDifference(out, expected), -1) << w << " columns, " << h << " rows, " << tail << " more";
                ASSERT_EQ(Untranspose(out, w), in);
            }
        }
    }
}

TEST(DataCompress, OneZlibStreamOrAFailureWhenTheRoomIsTooSmall) {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(kZipLevel));
    ASSERT_TRUE(compressor);
    const ZipShape shape{8192, 8, kZipTransposeDeflate};
    std::vector<uint8_t> scratch(8192);
    // Varied bytes, one long run, and an input shorter than a single 8-byte record.
    for (const auto& input : {Pattern(5000), std::vector<uint8_t>(5000, 7), std::vector<uint8_t>(1, 9)}) {
        const auto n = static_cast<uint32_t>(input.size());
        std::vector<uint8_t> out(ZipBufferBytes(n));
        const uint32_t size =
            BuildZipImage(compressor.get(), shape, input.data(), n, scratch.data(), out.data(), out.size());
        // The returned size includes the 48 bytes in front of the stream, so a stream must follow
        // them.
        ASSERT_GT(size, 48u);
        ASSERT_LE(size, out.size());
        const uint8_t* zlib = out.data() + 48;
        EXPECT_EQ(zlib[0] & 0x0F, 8) << "zlib header: deflate";
        // Read as a big-endian number, the two header bytes must be a multiple of 31: 0x789C is
        // 30876 = 31 * 996.
        EXPECT_EQ(((zlib[0] << 8) | zlib[1]) % 31, 0) << "zlib header check bits";
        std::vector<uint8_t> back;
        // Inflate also fails on bytes left over behind the stream, so this checks that size is
        // exact.
        EXPECT_TRUE(Inflate(zlib, size - 48, n, back));
        std::vector<uint8_t> expected(n);
        Transpose(input.data(), expected.data(), n, n / 8 >= 2 ? 8 : 0);
        // With fewer than two whole records column order equals record order, so the stream must
        // hold the input as it was.
        if (n / 8 < 2) expected = input;
        EXPECT_EQ(back, expected);
    }
    // Too little room: a failure, not a cut stream.
    const auto input = Pattern(5000);
    // Behind the 48 bytes of the block's front only 52 remain for the stream.
    std::vector<uint8_t> out(100);
    EXPECT_EQ(BuildZipImage(compressor.get(), shape, input.data(), 5000, scratch.data(), out.data(), out.size()), 0u);
    // Without a compressor nothing is compressed.
    EXPECT_EQ(BuildZipImage(nullptr, shape, input.data(), 10, scratch.data(), out.data(), out.size()), 0u);
}

TEST(DataBlockSize, ZeroIsTheDefaultAndLargeSizesAreCapped) {
    struct Case {
        uint32_t requested, used;
    };
    // 4194304 and 4194305 sit on either side of the cap; 1 staying 1 shows that small sizes are
    // neither raised nor rounded.
    for (const Case c : {Case{0, 1048576}, Case{1, 1}, Case{8, 8}, Case{65536, 65536}, Case{4194304, 4194304},
                         Case{4194305, 4194304}, Case{UINT32_MAX, 4194304}})
        EXPECT_EQ(EffectiveBlockSize(c.requested), c.used) << c.requested;
}

class DataList : public DataFileTest {};

TEST_F(DataList, ABlockTakenBackLeavesTheListAsBefore) {
    MDF4File file;
    const std::u16string p = U16(path);
    ASSERT_EQ(file.Create(p.c_str(), nullptr, 410), 1);
    M4DLBlock list(5);
    const uint64_t at = file.Allocate(ListRoom(5));
    list.Restart(&file, at);
    // Both calls write at the same position, so the second image replaces the first in place.
    auto writeList = [&] {
        std::vector<uint8_t> image(list.ImageSize());
        list.BuildImage(image.data());
        return file.Write(at, list.ImageSize(), image.data()) == 1;
    };
    list.AddBlock(1000, 0);
    list.AddBlock(2000, 64);
    ASSERT_TRUE(writeList());
    list.AddBlock(3000, 128);
    list.RemoveLastBlock();  // as after a failed rewrite
    // Takes the slot and the offset 128 that the removed block had.
    list.AddBlock(4000, 128);
    ASSERT_TRUE(writeList());
    const auto f = ReadAll(path);
    EXPECT_EQ(IdAt(f, at), "##DL");
    // 24 bytes of header, 4 links, 8 bytes of flags and count, and 3 offsets make 88: the length
    // follows the blocks listed, not the room for 5.
    EXPECT_EQ(At<uint64_t>(f, at + 8), 40u + 16 * 3);
    EXPECT_EQ(At<uint64_t>(f, at + 16), 4u);
    EXPECT_EQ(At<uint64_t>(f, at + 24), 0u);
    EXPECT_EQ(At<uint64_t>(f, at + 32), 1000u);
    EXPECT_EQ(At<uint64_t>(f, at + 40), 2000u);
    // The third block link: 4000 here, with a count of 3 below, shows that 3000 left no trace.
    EXPECT_EQ(At<uint64_t>(f, at + 48), 4000u);
    EXPECT_EQ(At<uint8_t>(f, at + 56), 0u);    // dl_flags
    EXPECT_EQ(At<uint32_t>(f, at + 60), 3u);   // dl_count
    EXPECT_EQ(At<uint64_t>(f, at + 64), 0u);   // dl_offset
    EXPECT_EQ(At<uint64_t>(f, at + 72), 64u);
    EXPECT_EQ(At<uint64_t>(f, at + 80), 128u);
    file.Close();
}

}  // namespace
}  // namespace trovex::test::data
