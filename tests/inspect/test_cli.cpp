// The installed binary: its command lines (those the demo uses among them),
// exit statuses, output files, and memory that stays bounded by one data
// block while it reads a large file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "inspect_test_support.h"

// Runs the inspector as a child process and judges what a shell would see: exit status, both
// output streams, written files and peak memory. Spawn sends the child's streams to two files in
// the test's TempDir, waits for the child and returns everything in a Process, so one run has
// ended before the next overwrites those files. The tests write a measurement through the library
// and then pass command lines to Spawn; they expect status 2 for wrong usage, 1 for a failure and
// 0 for success. environ must be declared outside any namespace to name the C library's variable,
// which hands the test's environment to the child.
extern char** environ;

namespace trovex::inspect::test {
namespace {

struct Process {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
    // Peak resident size of this one child as wait4 reports it; Linux counts ru_maxrss in KiB.
    long maxResidentKb = 0;
};

std::string Slurp(const std::string& path) {
    const Bytes bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

// The child's output goes to files rather than pipes, so it can't block on a full pipe while the
// test waits. The files keep the same names for every run in a directory and are truncated each
// time; the contents are copied into the result.
Process Spawn(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {TROVEX_INSPECT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of all, so that vector must not change or go away
    // before posix_spawn returns. The null pointer added below ends the list.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir.Path("stdout.txt"), err = dir.Path("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Process process;
    pid_t pid = 0;
    // posix_spawn takes the path as it is and does not search PATH. It returns an error number
    // rather than setting errno, and 0 means that a child exists.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << TROVEX_INSPECT_PATH;
    // Without a child there is nothing to wait for, and wait4 on a pid of 0 would wait for some
    // other child in the process group. The status stays -1, which no test expects.
    if (spawned != 0) return process;
    int status = 0;
    struct rusage usage {};
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    // WEXITSTATUS has a meaning only after a normal exit. A child killed by a signal gives -1, so
    // a crash can't pass for one of the expected statuses 0, 1 and 2.
    process.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    process.maxResidentKb = usage.ru_maxrss;
    process.out = Slurp(out);
    process.err = Slurp(err);
    return process;
}

TEST(CommandLine, WrongUsageExitsWithTwoAndTheUsage) {
    TempDir dir;
    const std::string file = dir.Path("f.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(file, {5, 0, 0, 1}));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no FILE given"},
        {{"--frobnicate", file}, "unknown option --frobnicate"},
        {{"--csv"}, "--csv needs a GROUP"},
        {{"--plot", "Speed", file}, "--plot needs -o OUT.svg"},
        {{"--check", "--csv", "0", file}, "only one of --check, --csv and --plot"},
        {{file, file}, "more than one FILE given"},
        {{"-o", "x.svg", file}, "-o goes with --csv or --plot"},
        {{"--check=" + file}, "--check takes no value: write --check FILE, not --check=FILE"},
        {{"--version=1"}, "--version takes no value"},
    };
    for (const auto& c : cases) {
        const Process p = Spawn(dir, c.args);
        EXPECT_EQ(p.status, 2) << c.message;
        EXPECT_EQ(p.out, "");
        std::string message = c.message;
        // The table can't know the temporary path, so FILE stands for it in the one message that
        // repeats the command line. The comma and the equals sign pick out those two places and
        // leave "no FILE given" as it is.
        if (const size_t at = message.find("FILE,"); at != std::string::npos) message.replace(at, 4, file);
        if (const size_t at = message.find("=FILE"); at != std::string::npos) message.replace(at + 1, 4, file);
        // rfind with position 0 matches only at the start, so the message must come first and the
        // usage text directly after it.
        EXPECT_EQ(p.err.rfind("trovex-inspect: " + message + "\nUsage:", 0), 0u) << p.err;
    }
    const Process help = Spawn(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage:", 0), 0u);
    EXPECT_NE(help.out.find("GROUP    a channel group"), std::string::npos);
    EXPECT_NE(help.out.find("CHANNEL  a channel's name, or GROUP/NAME"), std::string::npos);
}

TEST(CommandLine, TheCommandsOfTheDemo) {
    TempDir dir;
    const std::string file = dir.Path("demo.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(file, {400, 1024, 25, 1}));

    const Process printed = Spawn(dir, {file});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_NE(printed.out.find("CG 0 at "), std::string::npos);
    EXPECT_EQ(printed.err, "");

    const std::string svg = dir.Path("speed.svg");
    // Here -o comes after FILE, so options must be accepted behind the file name too.
    const Process plotted = Spawn(dir, {"--plot", "Speed", file, "-o", svg});
    EXPECT_EQ(plotted.status, 0) << plotted.err;
    EXPECT_EQ(plotted.out, "");
    const std::string drawing = Slurp(svg);
    EXPECT_EQ(drawing.rfind("<?xml", 0), 0u);
    EXPECT_NE(drawing.find("<path "), std::string::npos);

    const std::string csv = dir.Path("records.csv");
    const Process exported = Spawn(dir, {"--csv", "Engine0", file, "-o", csv});
    EXPECT_EQ(exported.status, 0) << exported.err;
    // 400 records and the header line.
    EXPECT_EQ(Lines(Slurp(csv)).size(), 401u);

    const Process checked = Spawn(dir, {"--check", file});
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out.rfind(file + ": no problems found (", 0), 0u) << checked.out;
}

TEST(CommandLine, FailuresExitWithOne) {
    TempDir dir;
    const std::string file = dir.Path("f.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(file, {50, 0, 0, 1}));
    const Process unwritable = Spawn(dir, {"--plot", "Speed", file, "-o", dir.Path("no/such/dir/x.svg")});
    EXPECT_EQ(unwritable.status, 1);
    // The missing parent directory makes the open fail with ENOENT. strerror supplies the system's
    // own wording, so the test does not fix that text.
    EXPECT_EQ(unwritable.err,
              "trovex-inspect: cannot write " + dir.Path("no/such/dir/x.svg") + ": " + std::strerror(ENOENT) + "\n");
    // A device that takes nothing: the reason once the writes fail.
    if (std::filesystem::exists("/dev/full")) {
        // /dev/full opens normally and fails on writing with ENOSPC, so both output formats must
        // notice errors that appear only when data is written or flushed.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--csv", "0", file, "-o", "/dev/full"},
              std::vector<std::string>{"--plot", "Speed", file, "-o", "/dev/full"}}) {
            const Process full = Spawn(dir, args);
            EXPECT_EQ(full.status, 1);
            EXPECT_EQ(full.err, std::string("trovex-inspect: cannot write /dev/full: ") + std::strerror(ENOSPC) + "\n");
        }
    }

    Bytes bytes = ReadAll(file);
    const SampleLayout layout = Locate(bytes);
    // The file holds 50 records and its cycle count now says 51, a contradiction that the check
    // must report with status 1.
    Put<uint64_t>(bytes, RecordAt(bytes, layout.cg) + 8, 51);
    WriteAll(file, bytes);
    const Process checked = Spawn(dir, {"--check", file});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(Lines(checked.out).size(), 2u) << checked.out;
    EXPECT_EQ(Spawn(dir, {"--check", dir.Path("missing.mf4")}).status, 1);
}

// An output that is the input file, by its own name, another spelling of
// it, a symbolic or a hard link, is refused: the measurement stays as it was.
TEST(CommandLine, AnOutputThatIsTheInputIsRefused) {
    TempDir dir;
    const std::string file = dir.Path("m.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(file, {50, 0, 0, 1}));
    const Bytes before = ReadAll(file);
    const std::string symbolic = dir.Path("symbolic.mf4"), hard = dir.Path("hard.mf4");
    // The symbolic link has another path that resolves to the input, but the hard link is an equal
    // name for the same file. Comparing spelled or resolved paths would miss the hard link.
    std::filesystem::create_symlink(file, symbolic);
    std::filesystem::create_hard_link(file, hard);
    const std::string spelled = dir.Path(".") + "/m.mf4";
    for (const std::string& output : {file, spelled, symbolic, hard}) {
        // The third command swaps the roles: it reads through the other name and writes to the
        // plain one. In all three, args[2] is the input and args[4] the output, which the message
        // must repeat as they were typed.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--csv", "0", file, "-o", output},
              std::vector<std::string>{"--plot", "Speed", file, "-o", output},
              std::vector<std::string>{"--csv", "0", output, "-o", file}}) {
            const Process refused = Spawn(dir, args);
            EXPECT_EQ(refused.status, 1) << output;
            EXPECT_EQ(refused.err, "trovex-inspect: cannot write " + args[4] + ": it is the input file " + args[2] + "\n");
            // Opening the output for writing would already truncate the input, so the refusal has
            // to come before that.
            EXPECT_EQ(ReadAll(file), before) << output;
        }
    }
    // Another file is written as before.
    const Process exported = Spawn(dir, {"--csv", "0", file, "-o", dir.Path("m.csv")});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_FALSE(Slurp(dir.Path("m.csv")).empty());
}

// 24 MiB of records in 64 KiB blocks: reading them must cost about as much
// memory as a few blocks, not as the data.
TEST(CommandLine, MemoryStaysBoundedOnALargeFile) {
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so the code below is still compiled but does not run.
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; resident size says nothing here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Clang answers through __has_feature. The question needs its own nested #if, because a
    // preprocessor that lacks __has_feature could not parse the call even behind a defined() test
    // on the same line.
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; resident size says nothing here";
#endif
#endif
    TempDir dir;
    const std::string file = dir.Path("large.mf4");
    const std::u16string p = U16(file);
    ASSERT_EQ(CreateMDF4(p.c_str(), nullptr, 410, nullptr), 1);
    ASSERT_EQ(CreateCG(u"large", nullptr, 16), 1);
    CNDescription time = Channel("Time", 4, 0, 8, true);
    CNDescription counter = Channel("Counter", 0, 8, 4);
    CNDescription noise = Channel("Noise", 4, 12, 4);
    ASSERT_EQ(CreateCN(&time), 1);
    ASSERT_EQ(CreateCN(&counter), 1);
    ASSERT_EQ(CreateCN(&noise), 1);
    // 65536 records of 16 bytes make 1 MiB a call, and 24 calls make the 24 MiB. The record number
    // n runs up to 1572863, well within 32 bits.
    constexpr uint32_t kPerCall = 65536;
    constexpr int kCalls = 24;
    Bytes chunk(size_t{kPerCall} * 16);
    uint32_t state = 1;
    for (int call = 0; call < kCalls; ++call) {
        for (uint32_t i = 0; i < kPerCall; ++i) {
            const uint32_t n = static_cast<uint32_t>(call) * kPerCall + i;
            // Unsigned arithmetic wraps at 32 bits, so this generator gives the same sequence, and
            // the test the same records, in every run. Its top byte adds 0 to 255/4096, about
            // 0.06, to the sine.
            state = state * 1664525u + 1013904223u;
            const double t = n * 1e-4;
            const float value = static_cast<float>(std::sin(n * 1e-3)) + static_cast<float>(state >> 24) / 4096.0f;
            std::memcpy(chunk.data() + 16 * size_t{i}, &t, 8);
            std::memcpy(chunk.data() + 16 * size_t{i} + 8, &n, 4);
            std::memcpy(chunk.data() + 16 * size_t{i} + 12, &value, 4);
        }
        ASSERT_EQ(WriteData(chunk.data(), static_cast<uint32_t>(chunk.size()), 0), TROVEX_WRITE_OK);
    }
    ASSERT_EQ(SaveMDF4(), 1);
    ASSERT_NE(CloseMDF4(), 0);

    // The help run reads no measurement, so its peak is the cost of the program itself. Only the
    // growth beyond it is judged below.
    const Process baseline = Spawn(dir, {"--help"});
    const Process checked = Spawn(dir, {"--check", file});
    EXPECT_EQ(checked.status, 0) << checked.out;
    const Process exported = Spawn(dir, {"--csv", "0", file, "-o", "/dev/null"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    const Process plotted = Spawn(dir, {"--plot", "Noise", file, "-o", dir.Path("noise.svg")});
    EXPECT_EQ(plotted.status, 0) << plotted.err;
    constexpr long kDataKb = 24 * 1024;
    for (const Process* run : {&checked, &exported, &plotted}) {
        RecordProperty("max_resident_kb", std::to_string(run->maxResidentKb));
        // A quarter of the data is 6144 KiB. A run that kept all the records in memory would
        // exceed this four times over, while a few blocks of 64 KiB stay far below it.
        EXPECT_LT(run->maxResidentKb - baseline.maxResidentKb, kDataKb / 4)
            << "baseline " << baseline.maxResidentKb << " KiB, run " << run->maxResidentKb << " KiB";
    }
}

}  // namespace
}  // namespace trovex::inspect::test
