// The platform layer: UTF-16 to UTF-8 conversion, locale name mapping, the
// process locale, and the file contract of PlatformFile.
#include "test_support.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/platform_file.h"
#include "platform/runtime.h"
#include "tests/support/read_only_file.h"

namespace trovex::test {
namespace {

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

struct Utf16Case {
    const char* what;
    std::u16string input;
    std::string expected;
};

TEST(Utf16ToUtf8, EncodesEveryLengthOfUtf8AndReplacesIllFormedUnits) {
    const Utf16Case cases[] = {
        {"ascii", u"abc", "abc"},
        {"empty", u"", ""},
        {"last one-byte", u"\u007F", Bytes({0x7F})},
        {"first two-byte", u"\u0080", Bytes({0xC2, 0x80})},
        {"umlaut", u"\u00E4", Bytes({0xC3, 0xA4})},
        {"last two-byte", u"\u07FF", Bytes({0xDF, 0xBF})},
        {"first three-byte", u"\u0800", Bytes({0xE0, 0xA0, 0x80})},
        {"euro sign", u"\u20AC", Bytes({0xE2, 0x82, 0xAC})},
        {"last BMP unit", u"\uFFFF", Bytes({0xEF, 0xBF, 0xBF})},
        {"pair: U+10000", {0xD800, 0xDC00}, Bytes({0xF0, 0x90, 0x80, 0x80})},
        {"pair: U+1F600", {0xD83D, 0xDE00}, Bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"pair: U+10FFFF", {0xDBFF, 0xDFFF}, Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {"lone high in the middle", {u'a', 0xD800, u'b'}, "a" + Bytes({0xEF, 0xBF, 0xBD}) + "b"},
        {"lone high at the end", {u'a', 0xD83D}, "a" + Bytes({0xEF, 0xBF, 0xBD})},
        {"lone low", {0xDC00, u'x'}, Bytes({0xEF, 0xBF, 0xBD}) + "x"},
        {"pair in wrong order", {0xDE00, 0xD83D},
         Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
        {"two highs then low", {0xD83D, 0xD83D, 0xDE00},
         Bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80})},
        {"stops at the terminator", {u'a', 0, u'b'}, "a"},
    };
    for (const Utf16Case& c : cases) {
        std::u16string text = c.input;  // c_str() adds the terminator
        EXPECT_EQ(Utf16ToUtf8(text.c_str()), c.expected) << c.what;
    }
}

TEST(Utf16ToUtf8, ReadsNoFurtherThanMaxUnits) {
    const char16_t text[] = {u'a', u'b', u'c', u'd', 0};
    EXPECT_EQ(Utf16ToUtf8(text, 2), "ab");
    EXPECT_EQ(Utf16ToUtf8(text, 0), "");
    // A field that ends between the two halves of a pair: the high half is
    // lone within the field and the low half is never looked at.
    const char16_t split[] = {u'x', 0xD83D, 0xDE00, 0};
    EXPECT_EQ(Utf16ToUtf8(split, 2), "x" + Bytes({0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(Utf16ToUtf8(split, 3), "x" + Bytes({0xF0, 0x9F, 0x98, 0x80}));
    // No terminator inside the limit at all.
    const char16_t full[3] = {u'x', u'y', u'z'};
    EXPECT_EQ(Utf16ToUtf8(full, 3), "xyz");
}

TEST(Utf16ToUtf8, NullGivesEmptyText) {
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
}

// --- PlatformFile ---

// The size of the file at `path` as a reader opening it now sees it.
uint64_t SizeNow(const std::string& path) {
    ReadOnlyFile reader;
    return reader.Open(path) ? reader.GetSize() : ~uint64_t{0};
}

TEST(PlatformFile, ReadsAndWritesAtPositionsBeyond4GiB) {
    TempDir dir;
    const std::string path = dir.Path("big.bin");
    PlatformFile file;
    ASSERT_TRUE(file.CreateLocked(U16(path).c_str()));
    constexpr uint64_t kFar = (uint64_t{5} << 30) + 3;  // sparse: no disk space taken
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(file.WriteAt(kFar, 4, data));
    EXPECT_EQ(SizeNow(path), kFar + 4);
    uint8_t back[4] = {};
    ASSERT_TRUE(file.ReadAt(kFar, 4, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
    EXPECT_FALSE(file.ReadAt(kFar + 1, 4, back));  // reaches past the end

    ASSERT_TRUE(file.SetEnd(16));  // cut
    EXPECT_EQ(SizeNow(path), 16u);
    ASSERT_TRUE(file.SetEnd(24));  // grown with zeros
    uint64_t zeros = ~uint64_t{0};
    ASSERT_TRUE(file.ReadAt(16, 8, &zeros));
    EXPECT_EQ(zeros, 0u);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(std::filesystem::file_size(path), 24u);
}

// Stores into a view are the file's bytes for its reads and writes at once,
// in both directions, and room reserved for a view reads as zeros.
TEST(PlatformView, StoresAreTheFilesBytesAndReservedRoomReadsAsZeros) {
    TempDir dir;
    const std::string path = dir.Path("view.bin");
    PlatformFile file;
    ASSERT_TRUE(file.CreateLocked(U16(path).c_str()));
    const uint8_t head[5] = {9, 9, 9, 9, 9};
    ASSERT_TRUE(file.WriteAt(0, 5, head));
    // Not at a multiple of the page or of the allocation granularity.
    constexpr uint64_t kFrom = 70'000, kTo = 200'000;
    ASSERT_TRUE(file.Reserve(kFrom, kTo));
    EXPECT_EQ(SizeNow(path), kTo);
    PlatformView view;
    ASSERT_TRUE(view.Map(file, kFrom, kTo - kFrom));
    EXPECT_TRUE(view.Covers(kFrom, 1));
    EXPECT_TRUE(view.Covers(kTo - 8, 8));
    EXPECT_FALSE(view.Covers(kTo - 8, 9));
    EXPECT_FALSE(view.Covers(kFrom - 1, 2));

    const uint8_t stored[6] = {1, 2, 3, 4, 5, 6};
    view.Store(kFrom + 100, 6, stored);
    uint8_t back[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(file.ReadAt(kFrom + 99, 8, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 0}));
    // A write over stored bytes, then a store beside it: each sees the other.
    const uint8_t written[2] = {7, 7};
    ASSERT_TRUE(file.WriteAt(kFrom + 102, 2, written));
    view.Store(kFrom + 106, 1, written);
    ASSERT_TRUE(file.ReadAt(kFrom + 99, 8, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), (std::vector<uint8_t>{0, 1, 2, 7, 7, 5, 6, 7}));
    EXPECT_TRUE(view.Flush());
    EXPECT_TRUE(file.Sync());
    view.Unmap();
    EXPECT_FALSE(view.IsMapped());
    EXPECT_FALSE(view.Covers(kFrom, 1));
    // Reserving room inside the file keeps what it holds, and never cuts
    // what lies behind the room (a block another thread wrote there).
    ASSERT_TRUE(file.Reserve(0, 1000));
    ASSERT_TRUE(file.ReadAt(0, 5, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(head, head + 5));
    EXPECT_EQ(SizeNow(path), kTo);
    ASSERT_TRUE(file.WriteAt(kTo + 500, 5, head));
    ASSERT_TRUE(file.Reserve(kTo, kTo + 100));
    EXPECT_EQ(SizeNow(path), kTo + 505);
    ASSERT_TRUE(file.ReadAt(kTo + 500, 5, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(head, head + 5));
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.Reserve(0, 10));
    EXPECT_FALSE(view.Map(file, 0, 10));
}

TEST(PlatformFile, EveryCallFailsOnAClosedFileOrBeyondTheLargestOffset) {
    PlatformFile closed;
    uint8_t byte = 0;
    uint64_t size = 0;  // what the transfers beyond the largest offset would move
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_FALSE(closed.ReadAt(0, 1, &byte));
    EXPECT_FALSE(closed.WriteAt(0, 1, &byte));
    EXPECT_FALSE(closed.SetEnd(0));
    EXPECT_TRUE(closed.Close());  // nothing to close
    EXPECT_FALSE(closed.CreateLocked(nullptr));

    TempDir dir;
    PlatformFile file;
    ASSERT_TRUE(file.CreateLocked(U16(dir.Path("f.bin")).c_str()));
    constexpr uint64_t kLast = uint64_t{INT64_MAX};
    EXPECT_FALSE(file.WriteAt(kLast - 1, 2, &size));
    EXPECT_FALSE(file.ReadAt(kLast - 1, 2, &size));
    EXPECT_FALSE(file.SetEnd(kLast + 1));
    EXPECT_FALSE(file.CreateLocked(U16(dir.Path("missing/f.bin")).c_str()));
    EXPECT_FALSE(file.IsOpen());  // closed by the failed create
}

TEST(PlatformFile, TheWritersLockKeepsASecondWriterOutButNotAReader) {
    TempDir dir;
    const std::string path = dir.Path("held.bin");
    PlatformFile writer;
    ASSERT_TRUE(writer.CreateLocked(U16(path).c_str()));
    ASSERT_TRUE(writer.WriteAt(0, 5, "hello"));

    PlatformFile second;
    EXPECT_FALSE(second.CreateLocked(U16(path).c_str()));
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(std::filesystem::file_size(path), 5u);  // not emptied

    ReadOnlyFile reader;
    ASSERT_TRUE(reader.Open(path));
    char back[5] = {};
    ASSERT_EQ(reader.Read(0, 5, back), 1);
    EXPECT_EQ(std::string(back, 5), "hello");

    ASSERT_TRUE(writer.Close());
    ASSERT_TRUE(reader.Close());  // Windows deletes a file that is open only once it is closed
    ASSERT_TRUE(second.CreateLocked(U16(path).c_str()));  // free again, and emptied
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_TRUE(second.CloseAndDiscard(U16(path).c_str()));
    EXPECT_TRUE(std::filesystem::exists(path));
}

#ifdef _WIN32
// The offsets of the system's time zone agree with the C runtime's local time.
TEST(Runtime, LocalUtcOffsetsSplitTheZoneFromDaylightSavingTime) {
    for (const int64_t at : {int64_t{1700000000}, int64_t{1720000000}}) {
        const auto t = static_cast<__time64_t>(at);
        std::tm local{};
        ASSERT_EQ(::_localtime64_s(&local, &t), 0);
        const int64_t ahead = static_cast<int64_t>(::_mkgmtime64(&local)) - at;
        const UtcOffsets offsets = LocalUtcOffsets(at);
        EXPECT_EQ((offsets.zoneMinutes + offsets.daylightMinutes) * int64_t{60}, ahead) << at;
        EXPECT_EQ(offsets.daylightMinutes != 0, local.tm_isdst > 0) << at;
    }
}

TEST(PlatformFile, OnlyRegularFilesAreOpenedForWriting) {
    TempDir dir;
    PlatformFile file;
    for (const std::string& path : {dir.Path(""), std::string("NUL"), std::string("CON")}) {
        EXPECT_FALSE(file.CreateLocked(U16(path).c_str())) << path;
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path("")));

    const std::string made = dir.Path("new.bin");
    ASSERT_TRUE(file.CreateLocked(U16(made).c_str()));
    EXPECT_TRUE(file.CloseAndDiscard(U16(made).c_str()));
    EXPECT_FALSE(std::filesystem::exists(made));
}
#else
// TZ rules in POSIX form need no time-zone database.
TEST(Runtime, LocalUtcOffsetsSplitTheZoneFromDaylightSavingTime) {
    struct Case {
        const char* zone;
        int64_t at;
        int zone_minutes, daylight_minutes;
    } const cases[] = {
        {"UTC0", 1700000000, 0, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, 60, 0},     // November
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, 60, 60},    // July
        {"EST5EDT,M3.2.0,M11.1.0", 1720000000, -300, 60},       // July
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1700000000, 600, 60},  // southern summer
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1720000000, 600, 0},
        {"IST-5:30", 1720000000, 330, 0},
    };
    const char* saved = std::getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        const UtcOffsets offsets = LocalUtcOffsets(c.at);
        EXPECT_EQ(offsets.zoneMinutes, c.zone_minutes) << c.zone << " " << c.at;
        EXPECT_EQ(offsets.daylightMinutes, c.daylight_minutes) << c.zone << " " << c.at;
    }
    if (saved != nullptr) {
        ::setenv("TZ", before.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(PlatformFile, OnlyRegularFilesAreOpenedForWriting) {
    TempDir dir;
    const std::string fifo = dir.Path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.Path("link-to-null");
    std::filesystem::create_symlink("/dev/null", link);
    PlatformFile file;
    for (const std::string& path : {fifo, link, dir.Path(""), std::string("/dev/null")}) {
        EXPECT_FALSE(file.CreateLocked(U16(path).c_str())) << path;
        EXPECT_FALSE(file.IsOpen());
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    const std::string made = dir.Path("new.bin");
    ASSERT_TRUE(file.CreateLocked(U16(made).c_str()));
    EXPECT_TRUE(file.CloseAndDiscard(U16(made).c_str()));
    EXPECT_FALSE(std::filesystem::exists(made));
}
#endif

}  // namespace
}  // namespace trovex::test
