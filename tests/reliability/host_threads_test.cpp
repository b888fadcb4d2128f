// What a host may do around the library besides calling it in order: call it
// from two threads at once, and set its own locale. The library serialises
// the calls, so the file is as if they came one after the other; and it
// never touches the process locale, so the host's stays set and the texts
// are right whatever it is.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "mdf_reader.h"

namespace trovex::reliability {
namespace {

int ProcessId() {
#ifdef _WIN32
    return ::_getpid();
#else
    return ::getpid();
#endif
}

// A path of this process's own: the suite runs twice at once (with and
// without workers).
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (std::to_string(ProcessId()) + "_" + name)).string();
}

std::vector<uint8_t> Records(uint64_t first, uint32_t count) {
    std::vector<uint8_t> bytes(size_t{count} * kRecordBytes);
    for (uint32_t i = 0; i < count; ++i) FillRecord(bytes.data() + size_t{i} * kRecordBytes, first + i);
    return bytes;
}

constexpr uint64_t kRecords = 20000;
constexpr uint32_t kDeclarations = 300;  // history entries and channels
constexpr uint32_t kDataGroupEvery = 60;   // declarations

// A channel group for the records, with its master channel.
bool DeclareGroup() {
    const CNDescription index = Channel("index", "", 2, 0, 0, 8);
    return CreateCG(u"records", u"written by one thread", static_cast<int32_t>(kRecordBytes)) == 1 &&
           CreateCN(&index) == 1;
}

// One thread writes the records in calls of 1 to 13 records, the other
// declares meanwhile: history entries, the header's comment and time,
// channels, saves, and now and then a new data group whose
// group the next records go to. A call that finds no channel group (between
// CreateDG and CreateCG) is made again; every other call must succeed, and
// the file must hold all of it, every record once and in order.
TEST(HostThreads, OneWritesWhileTheOtherDeclares) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = TempPath("trovex_two_threads_" + std::to_string(round) + ".mf4");
        const std::u16string path16 = U16(path);
        ASSERT_EQ(CreateMDF4(path16.c_str(), u"threads", 410, nullptr), 1);
        ASSERT_TRUE(DeclareGroup());
        ASSERT_EQ(SaveMDF4(), 1);

        uint32_t failedWrites = 0, failedDeclarations = 0;
        std::thread writer([&] {
            uint64_t done = 0;
            for (uint32_t call = 0; done < kRecords; ++call) {
                const auto count = static_cast<uint32_t>(std::min<uint64_t>(1 + call % 13, kRecords - done));
                const std::vector<uint8_t> bytes = Records(done, count);
                int32_t result = TROVEX_WRITE_NO_GROUP;
                while (result == TROVEX_WRITE_NO_GROUP)
                    result = WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 4096);
                if (result != TROVEX_WRITE_OK) ++failedWrites;
                done += count;
            }
        });
        std::thread declarer([&] {
            const CNDescription channels[] = {
                Channel("time", "s", 0, 4, 8, 8),
                Channel("value", "V", 0, 4, 16, 4),
                Channel("step", "", 0, 2, 20, 4),
            };
            for (uint32_t i = 1; i <= kDeclarations; ++i) {
                CreateFH(u"<FHcomment><TX>declared meanwhile</TX></FHcomment>");
                if (CreateCN(&channels[i % 3]) != 1) ++failedDeclarations;
                if (i == 10) CreateHD(u"<HDcomment><TX>two threads</TX></HDcomment>", 1700000000, 2);
                if (i % 25 == 0 && SaveMDF4() != 1) ++failedDeclarations;
                if (i % kDataGroupEvery == 0 && (CreateDG() != 1 || !DeclareGroup())) ++failedDeclarations;
            }
        });
        writer.join();
        declarer.join();
        EXPECT_EQ(failedWrites, 0u);
        EXPECT_EQ(failedDeclarations, 0u);
        ASSERT_EQ(SaveMDF4(), 1);
        ASSERT_EQ(CloseMDF4(), 1);

        const FileInfo info = ReadMdf(path);
        ASSERT_TRUE(info.Sound()) << info.Problems();
        EXPECT_EQ(info.historyEntries, kDeclarations);
        EXPECT_EQ(info.headerComment, "<HDcomment><TX>two threads</TX></HDcomment>");
        const uint32_t dataGroups = 1 + kDeclarations / kDataGroupEvery;
        ASSERT_EQ(info.dataGroups.size(), dataGroups);
        size_t channels = 0;
        std::vector<uint8_t> data;
        for (const DataGroupInfo& group : info.dataGroups) {
            ASSERT_EQ(group.groups.size(), 1u);
            channels += group.groups[0].channels.size();
            data.insert(data.end(), group.data.begin(), group.data.end());
        }
        EXPECT_EQ(channels, dataGroups + kDeclarations);
        ASSERT_EQ(data.size(), kRecords * kRecordBytes);
        for (uint64_t i = 0; i < kRecords; ++i)
            ASSERT_TRUE(IsRecord(data.data() + i * kRecordBytes, i)) << "record " << i;
        std::filesystem::remove(path);
    }
}

std::string ProcessLocale() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name != nullptr ? name : "";
}

// The host names a locale to CreateMDF4, then sets its own: it stays set
// through every later call, and the texts are stored as given.
TEST(HostLocale, TheHostsOwnLocaleStaysSetAndTextsAreStoredAsGiven) {
    const std::string saved = ProcessLocale();
    const std::string path = TempPath("trovex_host_locale.mf4");
    const std::u16string path16 = U16(path);
#ifdef _WIN32
    const char16_t* named = u"de-DE";
#else
    const char16_t* named = u"C.UTF-8";
#endif
    ASSERT_EQ(CreateMDF4(path16.c_str(), u"locale", 410, named), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    CreateHD(u"<HDcomment><TX>Gr\u00FC\u00DFe \u20AC \U0001F600</TX></HDcomment>", 1700000000, 2);
    CreateFH(u"<FHcomment><TX>\u00E4\u00F6\u00FC</TX></FHcomment>");
    ASSERT_EQ(CreateCG(u"Gr\u00F6\u00DFe", u"\u00C4nderung", static_cast<int32_t>(kRecordBytes)), 1);
    support::ChannelDescription speed("speed");
    speed.Value(0, 0, 8).Unit("1/min");
    CNDescription channel = speed;
    support::SetText(channel.name, std::u16string_view(u"Drehzahl \u00E4\u20AC"));
    ASSERT_EQ(CreateCN(&channel), 1);
    ASSERT_EQ(SaveMDF4(), 1);
    const std::vector<uint8_t> records = Records(0, 10);
    ASSERT_EQ(WriteData(records.data(), static_cast<uint32_t>(records.size()), 0), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
    EXPECT_EQ(ProcessLocale(), "C");
    std::setlocale(LC_ALL, saved.c_str());

    const FileInfo info = ReadMdf(path);
    ASSERT_TRUE(info.Sound()) << info.Problems();
    EXPECT_EQ(info.headerComment, "<HDcomment><TX>Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80</TX></HDcomment>");
    ASSERT_EQ(info.dataGroups.size(), 1u);
    ASSERT_EQ(info.dataGroups[0].groups.size(), 1u);
    const ChannelGroupInfo& group = info.dataGroups[0].groups[0];
    EXPECT_EQ(group.name, "Gr\xC3\xB6\xC3\x9F" "e");
    ASSERT_EQ(group.channels.size(), 1u);
    EXPECT_EQ(group.channels[0].name, "Drehzahl \xC3\xA4\xE2\x82\xAC");
    EXPECT_EQ(group.channels[0].unit, "1/min");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace trovex::reliability
