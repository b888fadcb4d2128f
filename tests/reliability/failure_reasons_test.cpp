// Why a call failed, as a host sees it through the shared library: with
// TROVEX_LOG=stderr every failing call writes one line "trovex: <function>:
// <reason>" to standard error, naming the path, the system's error text or
// the check that failed; without it the library writes nothing there. The
// library reads TROVEX_LOG once, so ctest runs this program once with it and
// once without.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_support.h"

namespace trovex::reliability {
namespace {

// Only the exact value "stderr" counts as asking; an unset variable or any other text means
// silence is expected. Both tests branch on this.
bool AskedForReasons() {
    const char* setting = std::getenv("TROVEX_LOG");
    return setting != nullptr && std::strcmp(setting, "stderr") == 0;
}

// Gives each test a folder of its own. The helpers and dir are public because the lambdas built in
// Cases() are not members and reach them through a FailureReasons reference.
class FailureReasons : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("trovex_reasons_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run may have left under the same name; removing a folder that
        // does not exist is no error.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may leave its file open, so it is closed
        // before its folder goes. The result is ignored: -1 only means that nothing was open.
        CloseMDF4();
        std::filesystem::remove_all(dir);
    }

public:
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    bool Open(const std::string& name = "case.mf4") {
        return CreateMDF4(U16(Path(name)).c_str(), u"reasons", TROVEX_MDF_VERSION_410, nullptr) == 1;
    }
    // The order matters: CreateCG needs the open file and CreateCN the current group. && stops at
    // the first step that fails.
    bool OpenWithGroup() {
        const CNDescription master = Channel("index", "", TROVEX_CHANNEL_MASTER, TROVEX_DATA_UNSIGNED, 0, 8);
        return Open() && CreateCG(u"g", u"", kRecordBytes) == 1 && CreateCN(&master) == 1;
    }

    std::filesystem::path dir;
};

// What `calls` wrote to standard error.
std::string StandardErrorOf(const std::function<void()>& calls) {
    ::testing::internal::CaptureStderr();
    // The capture redirects the process's standard error itself, so it also catches what the
    // shared library writes. Failed expectations inside the calls go to standard output and do not
    // mix in.
    calls();
    return ::testing::internal::GetCapturedStderr();
}

struct Case {
    const char* what;
    // Takes the running fixture as an argument, since the table is built outside it.
    std::function<void(FailureReasons&)> calls;
    std::vector<std::string> lines;  // each a part of one reported line, in order
};

// Every line of `text` contains the part expected for it, and there are no others.
void ExpectLines(const std::string& text, const std::vector<std::string>& parts) {
    std::vector<std::string> lines;
    // Splits at newlines: "a\nb\n" gives "a" (at 0, end 1), then "b" (at 2, end 3), and stops at
    // 4, so the final newline adds no empty line.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        // Without a newline, end is npos, and npos + 1 would wrap to 0 and start the text over
        // without end.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // Must stop here on a mismatch, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(lines.size(), parts.size()) << text;
    for (size_t i = 0; i < parts.size(); ++i) {
        // rfind from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(lines[i].rfind("trovex: ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(parts[i]), std::string::npos) << "expected \"" << parts[i] << "\" in: " << lines[i];
    }
}

// Each case lists its expected lines in the order of its calls. CreateHD, CreateFH and
// SetCGCycleCount return nothing, so for them the reported line is the only sign of a refusal.
std::vector<Case> Cases() {
    return {
        {"CreateMDF4 in a folder that does not exist",
         [](FailureReasons& t) { EXPECT_FALSE(t.Open("missing/f.mf4")); }, {"CreateMDF4: cannot create \""}},
        {"CreateMDF4 on a folder",
         [](FailureReasons& t) {
             EXPECT_EQ(CreateMDF4(U16(t.dir.string()).c_str(), u"p", TROVEX_MDF_VERSION_410, nullptr), 0);
         },
         {"CreateMDF4: cannot create \""}},
        {"CreateMDF4 with a NULL path", [](FailureReasons&) { EXPECT_EQ(CreateMDF4(nullptr, u"p", 410, nullptr), 0); },
         {"CreateMDF4: no path given (NULL)"}},
        {"calls without an open file",
         [](FailureReasons&) {
             EXPECT_EQ(SaveMDF4(), 0);
             EXPECT_EQ(CreateDG(), 0);
             CreateFH(u"<FHcomment/>");
             EXPECT_EQ(CloseMDF4(), -1);
         },
         {"SaveMDF4: no file is open", "CreateDG: no file is open", "CreateFH: no file is open",
          "CloseMDF4: no file is open"}},
        {"channel calls without a channel group",
         [](FailureReasons& t) {
             ASSERT_TRUE(t.Open());
             const CNDescription data = Channel("v", "", TROVEX_CHANNEL_DATA, TROVEX_DATA_FLOAT, 0, 8);
             EXPECT_EQ(CreateCN(&data), 0);
             ASSERT_EQ(CreateCG(u"g", u"", 8), 1);
             // The new data group leaves no current channel group, although CreateCG succeeded
             // just before; the next two calls depend on that.
             ASSERT_EQ(CreateDG(), 1);
             EXPECT_EQ(WriteData("12345678", 8, 0), TROVEX_WRITE_NO_GROUP);
             SetCGCycleCount(3);
         },
         {"CreateCN: no current channel group (CreateCG comes first)",
          "WriteData: no current channel group (CreateDG made a new data group: CreateCG comes next)",
          "SetCGCycleCount: no current channel group"}},
        {"bad arguments and a second group's records",
         [](FailureReasons& t) {
             ASSERT_TRUE(t.OpenWithGroup());
             EXPECT_EQ(CreateCN(nullptr), 0);
             EXPECT_EQ(WriteData(nullptr, 24, 0), TROVEX_WRITE_BAD_ARGUMENT);
             uint8_t record[kRecordBytes];
             FillRecord(record, 0);
             // This write must succeed and adds no line; it puts a record into the group, which is
             // why the next two calls are refused.
             ASSERT_EQ(WriteData(record, sizeof record, 0), TROVEX_WRITE_OK);
             SetCGCycleCount(1000);
             EXPECT_EQ(CreateCG(u"second", u"", kRecordBytes), 0);
         },
         {"CreateCN: no description given (NULL)", "WriteData: data is NULL while length is 24",
          "SetCGCycleCount: the group holds records already", "CreateCG: the data group holds records"}},
        {"declarations that cannot give a sound file",
         [](FailureReasons& t) {
             ASSERT_TRUE(t.Open());
             EXPECT_EQ(CreateCG(u"g", u"", -1), 0);
             CreateHD(nullptr, -1, 0);
             CreateHD(nullptr, 0, 4);
             // A group with records of 0 bytes can be declared, unlike one of -1, but data for it
             // is refused in the next call.
             ASSERT_EQ(CreateCG(u"empty", u"", 0), 1);
             EXPECT_EQ(WriteData("12345678", 8, 0), TROVEX_WRITE_BAD_ARGUMENT);
             // Accepted because the data group holds no records yet. The 8 bytes then fit this
             // group's record size, yet the write is refused because two groups share the data
             // group.
             ASSERT_EQ(CreateCG(u"second", u"", 8), 1);
             EXPECT_EQ(WriteData("12345678", 8, 0), TROVEX_WRITE_WRONG_GROUP);
             EXPECT_EQ(CreateMDF4(U16(t.Path("v.mf4")).c_str(), u"p", 399, nullptr), 0);
         },
         {"CreateCG: records of -1 bytes cannot be", "CreateHD: start time -1 lies outside",
          "CreateHD: time flags 4 set bits MDF 4 does not define", "WriteData: the channel group's records have no bytes",
          "WriteData: the data group holds another channel group", "CreateMDF4: version 399 is no MDF 4 version"}},
        {"a TROVEX_THREADS that is no number",
         [](FailureReasons& t) {
             ASSERT_TRUE(t.OpenWithGroup());
             const char* before = std::getenv("TROVEX_THREADS");
             // Copied because setenv may invalidate the pointer from getenv; afterwards, before
             // serves only to tell unset from set.
             const std::string saved = before != nullptr ? before : "";
             ::setenv("TROVEX_THREADS", "abc", 1);
             uint8_t record[kRecordBytes];
             FillRecord(record, 0);
             // A bad setting is reported but does not fail the write. EXPECT rather than ASSERT
             // lets the lambda go on to restore the variable.
             EXPECT_EQ(WriteData(record, sizeof record, 0), TROVEX_WRITE_OK);
             if (before != nullptr)
                 ::setenv("TROVEX_THREADS", saved.c_str(), 1);
             else
                 ::unsetenv("TROVEX_THREADS");
         },
         {"WriteData: TROVEX_THREADS=abc is no number of threads; "}},
        {"a TROVEX_SYNC that is no policy",
         [](FailureReasons& t) {
             const char* before = std::getenv("TROVEX_SYNC");
             const std::string saved = before != nullptr ? before : "";
             // "5ms" begins with a number but is still refused as a whole. Each value gives one
             // line, and both opens succeed with the default policy.
             for (const char* value : {"sometimes", "5ms"}) {
                 ::setenv("TROVEX_SYNC", value, 1);
                 EXPECT_TRUE(t.Open());
             }
             if (before != nullptr)
                 ::setenv("TROVEX_SYNC", saved.c_str(), 1);
             else
                 ::unsetenv("TROVEX_SYNC");
         },
         {"CreateMDF4: TROVEX_SYNC=sometimes is no sync policy (close, off, call or a number of milliseconds); "
          "close (the default) is used",
          "CreateMDF4: TROVEX_SYNC=5ms is no sync policy (close, off, call or a number of milliseconds); "
          "close (the default) is used"}},
        {"calls that succeed",
         [](FailureReasons& t) {
             ASSERT_TRUE(t.OpenWithGroup());
             EXPECT_EQ(CloseMDF4(), 1);
         },
         {}},
    };
}

TEST_F(FailureReasons, EachFailingCallSaysWhyWhenAskedAndNothingOtherwise) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::string said = StandardErrorOf([&] { c.calls(*this); });
        // Each case must start with no file open. This runs after the capture has ended, so a line
        // about no open file is not counted against the case.
        CloseMDF4();
        if (!AskedForReasons()) {
            // Without the setting, the cases still check their return values; only the text must
            // be empty.
            EXPECT_EQ(said, "");
            continue;
        }
        ExpectLines(said, c.lines);
    }
}

// The reasons of a failed CreateMDF4 in full: the path as given and what
// the system or the check says of it.
TEST_F(FailureReasons, ACreateThatFailsNamesThePathAndTheCause) {
    if (!AskedForReasons()) GTEST_SKIP() << "needs TROVEX_LOG=stderr";
    const std::string missing = Path("missing/f.mf4");
    std::string said = StandardErrorOf([&] { EXPECT_FALSE(Open("missing/f.mf4")); });
    // The system's text comes from strerror because its wording differs between platforms; the
    // whole line is compared, not just a part as in ExpectLines.
    EXPECT_EQ(said, "trovex: CreateMDF4: cannot create \"" + missing + "\": " + std::strerror(ENOENT) + "\n");
    said = StandardErrorOf(
        [&] { EXPECT_EQ(CreateMDF4(U16(dir.string()).c_str(), u"p", TROVEX_MDF_VERSION_410, nullptr), 0); });
    EXPECT_EQ(said, "trovex: CreateMDF4: cannot create \"" + dir.string() + "\": it is a folder\n");
    said = StandardErrorOf([&] { EXPECT_EQ(CreateMDF4(u"", u"p", TROVEX_MDF_VERSION_410, nullptr), 0); });
    EXPECT_EQ(said, "trovex: CreateMDF4: cannot create \"\": the path is empty\n");
}

}  // namespace
}  // namespace trovex::reliability
