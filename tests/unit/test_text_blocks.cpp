// TX and MD blocks: UTF-8 text with a terminating zero, no links, no record.
#include "test_support.h"

#include <memory>

#include "blocks/text_blocks.h"
#include "file/mdf4_file.h"
#include "tests/support/block_loader.h"

namespace trovex::test {
namespace {

// A block is 24 bytes of header plus the text and its zero, 28 bytes for "abc". Blocks start on
// multiples of 8, so the next one comes 32 bytes on, not 28.
TEST(TextBlock, ThreeLettersGiveTheExactBytesAndTheNextBlock32BytesOn) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    M4TXBlock text("abc");
    ASSERT_EQ(text.Place(&scratch.file, kPlaceAll), 168u);
    M4TXBlock next("z");
    EXPECT_EQ(next.Place(&scratch.file, kPlaceAll), 168u + 32);

    const std::vector<uint8_t> bytes = scratch.Bytes();
    // Little-endian fields: the id and four zero bytes, the length 28, the link count 0, then the
    // text. The length leaves out the gap before the next block.
    const std::vector<uint8_t> expected = {'#', '#', 'T', 'X', 0, 0, 0, 0,  //
                                           28,  0,   0,   0,   0, 0, 0, 0,  //
                                           0,   0,   0,   0,   0, 0, 0, 0,  //
                                           'a', 'b', 'c', 0};
    ASSERT_GE(bytes.size(), 168u + expected.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 168, bytes.begin() + 168 + 28), expected);
}

TEST(TextBlock, LengthCountsTheUtf8BytesAndTheTerminator) {
    const std::string cases[] = {
        "",
        "abc",
        std::string(255, 'x'),
        std::string(256, 'y'),  // fills the initial storage exactly
        std::string(257, 'z'),
        std::string(5000, 'w'),
        "\xC3\xA4\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80",  // 4 characters, 11 bytes
    };
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    // The texts share one file, so each case also checks that a block is placed properly behind
    // one whose length is no multiple of 8.
    for (const std::string& content : cases) {
        M4TXBlock text(content);
        EXPECT_EQ(text.GetVariableSize(), content.size() + 1);
        const uint64_t at = text.Place(&scratch.file, kPlaceAll);
        ASSERT_NE(at, 0u);
        const std::vector<uint8_t> bytes = scratch.Bytes();
        const FileBlock written = ReadBlock(bytes, at);
        EXPECT_EQ(written.id, "##TX");
        EXPECT_EQ(written.length, 24 + content.size() + 1) << content.size();
        EXPECT_EQ(written.linkCount, 0u);
        EXPECT_EQ(TextBlockAt(bytes, at), content);
        // No padding follows the last block: the empty text ends the file at its 25th byte. The
        // gap up to a multiple of 8 appears only once another block is placed.
        ASSERT_EQ(bytes.size(), at + 25 + content.size());  // it is the last block
        EXPECT_EQ(bytes.back(), 0);
    }
}

TEST(TextBlock, AnMdBlockHasTheSameLayoutWithItsOwnId) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    const std::string xml = "<HDcomment><TX>a & b</TX></HDcomment>";  // stored as given
    M4MDBlock text(xml);
    EXPECT_EQ(text.GetHeader().id, kIdMD);
    const uint64_t at = text.Place(&scratch.file, kPlaceAll);
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(IdAt(bytes, at), "##MD");
    EXPECT_EQ(At<uint64_t>(bytes, at + 8), 24 + xml.size() + 1);
    EXPECT_EQ(TextBlockAt(bytes, at), xml);
}

TEST(TextBlock, TheWholeTextIsOnePiece) {
    M4TXBlock text("hello");
    // A size the call cannot give, so the 6 below must have been set by it.
    uint64_t size = 99;
    const void* piece = text.GetVariablePiece(0, size);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::memcmp(piece, "hello", 6), 0);  // with its terminator
    // Piece numbers start at 0, and null tells the caller that there are no more.
    EXPECT_EQ(text.GetVariablePiece(1, size), nullptr);
}

// The data section as it stands in the file, and the text that loading must make of it.
struct LoadCase {
    const char* what;
    const char* id;
    std::vector<uint8_t> data;
    std::string text;
};

// The text's length comes from the block's length, not from a search for a zero: 8 data bytes give
// 7 characters, zeros included. An empty section has no last byte to drop and gives an empty text.
TEST(TextBlock, LoadingTakesAllButTheLastByteAsText) {
    const LoadCase cases[] = {
        {"three letters", "##TX", {'a', 'b', 'c', 0}, "abc"},
        {"empty data section", "##TX", {}, ""},
        {"just the terminator", "##TX", {0}, ""},
        {"padding stays in the text", "##TX", {'a', 'b', 0, 0, 0, 0, 0, 0}, std::string("ab\0\0\0\0\0", 7)},
        {"last byte dropped even when not zero", "##MD", {'<', 'x', '>'}, "<x"},
        {"long", "##MD", std::vector<uint8_t>(300, 'q'), std::string(299, 'q')},
    };
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    for (const LoadCase& c : cases) {
        // Raw bytes allow sections that the block classes do not write themselves, such as one
        // without a terminator.
        const uint64_t at = AppendRaw(scratch.file, RawBlock(c.id, 0, {}, c.data));
        std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
        ASSERT_NE(loaded, nullptr) << c.what;
        // The cast has to succeed for the ##MD cases too.
        auto* text = dynamic_cast<M4TXBlock*>(loaded.get());
        ASSERT_NE(text, nullptr) << c.what;
        EXPECT_EQ(TextOf(*text), c.text) << c.what;
        EXPECT_EQ(loaded->GetHeader().length, 24 + c.data.size()) << c.what;
        EXPECT_EQ(loaded->GetHeader().id, BlockId(c.id[2], c.id[3])) << c.what;
    }
}

TEST(TextBlock, ALoadedTextIsWrittenBackAsRead) {
    ScratchFile scratch;
    ASSERT_TRUE(scratch.created);
    const std::vector<uint8_t> raw = RawBlock("##TX", 0, {}, {'a', 'b', 'c', 0});
    const uint64_t at = AppendRaw(scratch.file, raw);
    std::unique_ptr<m4Block> loaded = LoadBlock(scratch.file, at);
    ASSERT_NE(loaded, nullptr);
    const uint64_t zero = 0;
    // Without the wipe the old bytes would pass the comparison even if Write stored nothing. The 8
    // zeros reach 4 bytes past the 28-byte block, so only the block's own bytes are compared.
    ASSERT_EQ(scratch.file.Write(at + 24, 8, &zero), 1);  // wipe the text in the file
    // Write takes no position: the loaded block has to go back to where it was read.
    ASSERT_TRUE(loaded->Write());
    const std::vector<uint8_t> bytes = scratch.Bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                   bytes.begin() + static_cast<long>(at + raw.size())),
              raw);
}

}  // namespace
}  // namespace trovex::test
