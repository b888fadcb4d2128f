/*
 * Parses the command line into Options, runs the chosen mode over one input file and turns the
 * outcome into an exit status. InspectMain ends early when parsing yields a status; otherwise Run
 * calls RunMode, which goes to RunPrint, RunCheck, RunCsv or RunPlot. These share the Reader,
 * which collects problems and warnings while the model is read and used, so they are reported
 * after the work. The modes write into HeldOutput buffers instead of the real streams, which lets
 * Run throw an attempt away and repeat it with a fresh Reader when the file changed meanwhile.
 */
#include "inspect.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <streambuf>
#include <thread>

#include "check.h"
#include "csv.h"
#include "model.h"
#include "print.h"
#include "reader.h"
#include "select.h"
#include "svg.h"
#include "trovex.h"
#include "values.h"

namespace trovex::inspect {

namespace {

// The statuses the usage text promises. Run also goes by them: kUsage is never tried again, while
// kProblems makes an attempt doubtful.
constexpr int kOk = 0;
constexpr int kProblems = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "Usage:\n"
    "  trovex-inspect FILE                       print the file: identification, header, history,\n"
    "                                            the tree of groups and channels, the data layout\n"
    "  trovex-inspect --check FILE               validate the structure: one line per problem, exit 1\n"
    "                                            when there is any, else one line saying so\n"
    "  trovex-inspect --csv GROUP FILE [-o OUT]  write the records of a channel group as CSV, the\n"
    "                                            master channel first, physical values (stdout without -o)\n"
    "  trovex-inspect --plot CHANNEL FILE -o OUT.svg\n"
    "                                            draw a channel's physical values over the master\n"
    "                                            channel as an SVG line plot (-o - for stdout)\n"
    "  trovex-inspect --help | --version\n"
    "\n"
    "GROUP    a channel group: N, its number counted over the whole file from 0;\n"
    "         DG:CG, the data group and its channel group, both counted from 0 (\"1:0\");\n"
    "         or the channel group's name.\n"
    "CHANNEL  a channel's name, or GROUP/NAME to pick it from one channel group\n"
    "         (\"Speed\", \"0:1/Speed\", \"Engine/Speed\").\n"
    "\n"
    "Exit status: 0 success, 1 problems found or unreadable input, 2 wrong usage.\n";

// The flags stand apart from the strings because an empty argument counts as given: "" as FILE
// sets hasFile and leaves `file` empty.
struct Options {
    enum class Mode { Print, Check, Csv, Plot } mode = Mode::Print;
    std::string file, group, channel, output;
    bool hasFile = false, hasOutput = false;
};

// Returns the status so that a caller can report and leave in one statement, from the parser as
// well as from a mode.
int Usage(std::ostream& err, const std::string& message) {
    err << "trovex-inspect: " << message << "\n" << kUsageText;
    return kUsage;
}

// The list may hold fewer messages than were raised; the rest is only counted. With prefix
// "warning: ", kind "problems" and 3 not kept, the last line reads "PATH: warning: 3 further
// problems not shown".
void ReportMessages(const Reader& reader, const MessageList& messages, std::ostream& err, const char* prefix,
                    const char* kind) {
    for (const std::string& message : messages.Messages()) err << reader.Path() << ": " << prefix << message << '\n';
    if (messages.NotKept() != 0)
        err << reader.Path() << ": " << prefix << messages.NotKept() << " further " << kind << " not shown\n";
}

// The caller picks the prefix by outcome: the same problems are told as "warning: " when the
// output was still produced and as "problem: " when it was not.
void ReportProblems(Reader& reader, std::ostream& err, const char* prefix) {
    ReportMessages(reader, reader.Problems(), err, prefix, "problems");
}

void ReportWarnings(Reader& reader, std::ostream& err) {
    ReportMessages(reader, reader.Problems().Warnings(), err, "warning: ", "warnings");
}

// Why the output could not be written: the system's error as the last
// failed call left it.
std::string CannotWrite(const Options& options) {
    // "-" means standard output here just as in the constructor of Output; the two tests have to
    // agree or the message names the wrong target.
    const bool toFile = options.hasOutput && options.output != "-";
    std::string text = "cannot write " + (toFile ? options.output : std::string("standard output"));
    if (errno != 0) text += std::string(": ") + std::strerror(errno);
    return text;
}

// Only 1 takes the singular: "1 problem", but "0 problems" and "2 problems".
std::string Counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Opens the file and reads its model; false with the message written.
bool OpenModel(Reader& reader, Model& model, const std::string& path, std::ostream& err) {
    std::string error;
    if (!reader.Open(path, error)) {
        err << "trovex-inspect: " << error << '\n';
        return false;
    }
    if (!ReadModel(reader, model, error)) {
        err << path << ": " << error << '\n';
        return false;
    }
    return true;
}

int RunPrint(const Options& options, Reader& reader, std::ostream& out, std::ostream& err) {
    Model model;
    if (!OpenModel(reader, model, options.file, err)) return kProblems;
    // Clears what earlier calls may have left in errno, so that CannotWrite does not give an old
    // error as the reason for a failed write.
    errno = 0;
    PrintFile(reader, model, out);
    // While the text is held this flush succeeds without writing anything; a failure shows here
    // only once HeldOutput passes text through. For held text, Run finds it on release.
    out.flush();
    if (!out) {
        err << "trovex-inspect: " << CannotWrite(options) << '\n';
        return kProblems;
    }
    // Warnings are told but leave the status alone; only a problem count above 0 leads to
    // kProblems.
    ReportWarnings(reader, err);
    if (reader.Problems().Count() == 0) return kOk;
    ReportProblems(reader, err, "problem: ");
    err << options.file << ": " << reader.Problems().Count() << " problems; trovex-inspect --check checks the file fully\n";
    return kProblems;
}

// Does not use OpenModel because the findings are the result here: a model that cannot be read is
// reported on `out` like any other finding, and only a failure to open goes to `err`.
int RunCheck(const Options& options, Reader& reader, std::ostream& out, std::ostream& err) {
    Model model;
    std::string error;
    if (!reader.Open(options.file, error)) {
        err << "trovex-inspect: " << error << '\n';
        return kProblems;
    }
    if (!ReadModel(reader, model, error)) {
        out << options.file << ": " << error << '\n';
        return kProblems;
    }
    // Adds its findings to those ReadModel left in the reader, so the counts below must be taken
    // after it.
    CheckFile(reader, model);
    const size_t count = reader.Problems().Count();
    const size_t warnings = reader.Problems().Warnings().Count();
    ReportProblems(reader, out, "");
    ReportWarnings(reader, out);
    // Empty without warnings, so the summary keeps its short form. Two warnings give "no problems
    // found (120 blocks checked, 2 warnings)", still with status 0.
    const std::string warned = warnings == 0 ? "" : ", " + Counted(warnings, "warning", "warnings");
    if (count == 0) {
        out << options.file << ": no problems found (" << reader.BlocksSeen() << " blocks checked" << warned << ")\n";
        return kOk;
    }
    out << options.file << ": " << Counted(count, "problem", "problems") << " found" << warned << "\n";
    return kProblems;
}

// Whether `output` names the file `input` names, through links too (the
// same file on the same device): opening it for the output would empty the
// measurement before it is read.
bool IsTheInput(const std::string& output, const std::string& input) {
    std::error_code error;
    // The error_code overload reports failure instead of throwing. An output that does not exist
    // yet gives false, so a new file can be created.
    return std::filesystem::equivalent(output, input, error) && !error;
}

// The output file of --csv and --plot, or standard output. An output that
// is the input file is refused and left as it is.
class Output {
public:
    Output(const Options& options, std::ostream& standard) : target(&standard) {
        // Leaves `target` on the caller's stream and `opened` true, so standard output never
        // counts as a failed open.
        if (!options.hasOutput || options.output == "-") return;
        target = &file;
        if (IsTheInput(options.output, options.file)) {
            refusal = "cannot write " + options.output + ": it is the input file " + options.file;
            opened = false;
            return;
        }
        // Binary mode keeps line ends as written on platforms that would translate them.
        // Truncation also matters for a repeated run: it opens the file anew and replaces what the
        // discarded attempt wrote there.
        file.open(options.output, std::ios::binary | std::ios::trunc);
        opened = file.is_open();
    }
    bool Opened() const { return opened; }
    std::ostream& Stream() { return *target; }
    // Why the output was not opened.
    std::string Failure(const Options& options) const { return refusal.empty() ? CannotWrite(options) : refusal; }

private:
    std::ofstream file;
    // Points to the caller's stream or to `file` in this same object. A moved Output would keep
    // pointing into the old one, so it has to stay where it was built.
    std::ostream* target;
    bool opened = true;
    std::string refusal;
};

int RunCsv(const Options& options, Reader& reader, std::ostream& out, std::ostream& err) {
    Model model;
    if (!OpenModel(reader, model, options.file, err)) return kProblems;
    GroupRef ref;
    std::string error;
    // Comes before the output is opened, so an unknown group leaves an existing output file as it
    // was.
    if (!FindGroup(model, options.group, ref, error)) {
        err << options.file << ": " << error << '\n';
        return kProblems;
    }
    Output output(options, out);
    if (!output.Opened()) {
        err << "trovex-inspect: " << output.Failure(options) << '\n';
        return kProblems;
    }
    errno = 0;
    const bool complete = WriteCsv(reader, model, ref, output.Stream(), err);
    if (!output.Stream()) {
        err << "trovex-inspect: " << CannotWrite(options) << '\n';
        return kProblems;
    }
    // Problems that did not stop the records from being written are told as warnings, and the
    // status stays kOk.
    ReportProblems(reader, err, complete ? "warning: " : "problem: ");
    ReportWarnings(reader, err);
    if (!complete) {
        err << options.file << ": the records of channel group " << GroupText(ref) << " could not be written completely\n";
        return kProblems;
    }
    return kOk;
}

int RunPlot(const Options& options, Reader& reader, std::ostream& out, std::ostream& err) {
    // Checked before the file is opened. As this returns kUsage, Run does not repeat it.
    if (!options.hasOutput) return Usage(err, "--plot needs -o OUT.svg");
    Model model;
    if (!OpenModel(reader, model, options.file, err)) return kProblems;
    GroupRef ref;
    size_t channel = 0;
    std::string error;
    if (!FindChannel(model, options.channel, ref, channel, error)) {
        err << options.file << ": " << error << '\n';
        return kProblems;
    }
    Output output(options, out);
    if (!output.Opened()) {
        err << "trovex-inspect: " << output.Failure(options) << '\n';
        return kProblems;
    }
    if (HasInvalidationBits(model.dataGroups[ref.dg].groups[ref.cg]))
        err << "note: channel group " << GroupText(ref) << " has invalidation bits; they are not applied: every "
            << "value is drawn as stored, valid or not\n";
    errno = 0;
    const bool drawn = PlotChannel(reader, model, ref, channel, output.Stream(), error);
    // Flushing pushes buffered text out while its failure can still be told; left to the
    // destructor of the file stream, a full disk would go unnoticed.
    if (!output.Stream().flush()) {
        err << "trovex-inspect: " << CannotWrite(options) << '\n';
        return kProblems;
    }
    ReportProblems(reader, err, drawn ? "warning: " : "problem: ");
    ReportWarnings(reader, err);
    if (!drawn) {
        err << options.file << ": " << error << '\n';
        return kProblems;
    }
    return kOk;
}

// The command line read one argument at a time.
class ArgumentParser {
public:
    // Keeps references to all four, so they must outlive the parser. `options` may be partly
    // filled when Parse returns a status.
    ArgumentParser(const std::vector<std::string>& arguments, Options& into, std::ostream& o, std::ostream& e)
        : args(arguments), options(into), out(o), err(e) {}

    // The exit status when the run ends with the parsing (help, version,
    // wrong usage); no value when the options are complete.
    std::optional<int> Parse() {
        // The loop has no step of its own: TakeArgument moves `next` past the argument, and Value
        // moves it once more when an option's value is a separate argument.
        for (next = 0; next < args.size();) {
            if (std::optional<int> end = TakeArgument()) return end;
        }
        // Tested after the loop because options and FILE may come in any order.
        if (!options.hasFile) return Usage(err, "no FILE given");
        if (options.hasOutput && options.mode != Options::Mode::Csv && options.mode != Options::Mode::Plot)
            return Usage(err, "-o goes with --csv or --plot");
        return std::nullopt;
    }

private:
    std::optional<int> TakeArgument() {
        std::string arg = args[next++];
        // Drops the value of the previous option, which Value would otherwise hand to this one.
        inlineValue.reset();
        // Splits long options at the first '=': "--csv=1:0" becomes "--csv" with "1:0", and
        // "--plot=a=b" keeps "a=b" as its value. Short ones are not split, so "-o=x" ends as an
        // unknown option.
        if (!positionalOnly && arg.rfind("--", 0) == 0) {
            if (const size_t eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        // A lone "-" and an empty argument are taken as FILE. Behind "--" everything is, which is
        // how a file whose name starts with '-' can be given.
        if (positionalOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            if (options.hasFile) return Usage(err, "more than one FILE given");
            options.file = arg;
            options.hasFile = true;
            return std::nullopt;
        }
        return TakeOption(arg);
    }

    std::optional<int> TakeOption(const std::string& arg) {
        if (arg == "--") {
            positionalOnly = true;
        } else if (inlineValue && (arg == "--help" || arg == "--version")) {
            return Usage(err, arg + " takes no value");
        } else if (arg == "--help" || arg == "-h") {
            // Returning a status ends the parsing at once, so arguments behind --help are not
            // looked at and a missing FILE is no error.
            out << kUsageText;
            return kOk;
        } else if (arg == "--version") {
            out << "trovex-inspect " << TROVEX_VERSION_STRING << '\n';
            return kOk;
        } else if (arg == "--check") {
            // Without this test the value in "--check=FILE" would be dropped and the user told
            // that no FILE was given.
            if (inlineValue)
                return Usage(err, "--check takes no value: write --check " + *inlineValue + ", not --check=" +
                                      *inlineValue);
            if (!SetMode(Options::Mode::Check)) return Usage(err, "only one of --check, --csv and --plot");
        } else if (arg == "--csv") {
            if (!SetMode(Options::Mode::Csv)) return Usage(err, "only one of --check, --csv and --plot");
            if (!Value(options.group)) return Usage(err, "--csv needs a GROUP");
        } else if (arg == "--plot") {
            if (!SetMode(Options::Mode::Plot)) return Usage(err, "only one of --check, --csv and --plot");
            if (!Value(options.channel)) return Usage(err, "--plot needs a CHANNEL");
        } else if (arg == "-o" || arg == "--output") {
            if (!Value(options.output)) return Usage(err, arg + " needs a file name");
            options.hasOutput = true;
        } else {
            return Usage(err, "unknown option " + arg);
        }
        return std::nullopt;
    }

    // Needs its own flag because Print is also the default and cannot show whether a mode was
    // chosen. Giving the same mode option twice is refused too.
    bool SetMode(Options::Mode mode) {
        if (modeSet) return false;
        options.mode = mode;
        modeSet = true;
        return true;
    }

    // The value of an option: behind its '=' or the next argument.
    bool Value(std::string& into) {
        // An empty value behind '=' counts as given. A separate argument is taken whatever it
        // looks like: that makes "-o -" work, but "--csv --check" also reads "--check" as the
        // group.
        if (inlineValue) {
            into = *inlineValue;
            return true;
        }
        if (next >= args.size()) return false;
        into = args[next++];
        return true;
    }

    const std::vector<std::string>& args;
    Options& options;
    std::ostream& out;
    std::ostream& err;
    size_t next = 0;
    std::optional<std::string> inlineValue;
    bool modeSet = false;
    bool positionalOnly = false;
};

// Turns exceptions into kProblems, so that a torn view that makes a mode throw can be tried again
// by Run. bad_alloc is caught first because it is itself a std::exception.
int RunMode(const Options& options, Reader& reader, std::ostream& out, std::ostream& err) {
    try {
        switch (options.mode) {
            case Options::Mode::Print: return RunPrint(options, reader, out, err);
            case Options::Mode::Check: return RunCheck(options, reader, out, err);
            case Options::Mode::Csv: return RunCsv(options, reader, out, err);
            case Options::Mode::Plot: return RunPlot(options, reader, out, err);
        }
    } catch (const std::bad_alloc&) {
        err << options.file << ": not enough memory\n";
    } catch (const std::exception& e) {
        err << options.file << ": " << e.what() << '\n';
    }
    return kProblems;
}

// What a run writes, held back until it is known to stand: a run that read a
// torn view of a file being written is tried again, and what it wrote goes.
// Past kMostHeld bytes the text goes through, and the run stands as it is.
class HeldOutput : public std::streambuf {
public:
    explicit HeldOutput(std::ostream& to) : target(to), stream(this) {}
    std::ostream& Stream() { return stream; }
    bool PassedThrough() const { return passedThrough; }
    // Writes what is held; false when the target refused it.
    bool Release() {
        target.write(held.data(), static_cast<std::streamsize>(held.size()));
        held.clear();
        return static_cast<bool>(target.flush());
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        // Returning fewer characters than given makes the ostream in front set its bad state,
        // which is how the modes notice a failed write.
        if (passedThrough) return target.write(text, count) ? count : 0;
        held.append(text, static_cast<size_t>(count));
        if (held.size() > kMostHeld) {
            // Set before the release and kept even if that fails: part of the text may already be
            // out, so the attempt can no longer be taken back.
            passedThrough = true;
            if (!Release()) return 0;
        }
        return count;
    }
    // The buffer has no put area, so single characters arrive here. Sending them through xsputn
    // keeps them in order and counts them towards the limit.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }
    // Reports success while text is held, so a flush by a mode does not let out the text of an
    // attempt that may still be discarded.
    int sync() override { return passedThrough && !target.flush() ? -1 : 0; }

private:
    // 16 * 1024 * 1024 = 16777216 bytes for each stream; the write that goes beyond it sends
    // everything held so far along with it.
    static constexpr size_t kMostHeld = size_t{16} << 20;
    std::ostream& target;
    std::ostream stream;
    std::string held;
    bool passedThrough = false;
};

// Tries of a run over a file that changes while it is read, and the pause
// before the next: a writer's commit is over in far less.
constexpr int kTries = 5;
constexpr std::chrono::milliseconds kPause{10};

// A run that found problems in a file that changed while it was read saw a
// torn view (its lists and counts from different moments, a link to a block
// written after the size was taken): it is tried again, a few times with a
// short pause, before its problems are told. A file that did not change is
// told at once.
int Run(const Options& options, std::ostream& out, std::ostream& err) {
    for (int attempt = 1;; ++attempt) {
        // Built anew for each attempt. On `continue` the buffers are destroyed unreleased, which
        // is what discards their text, and the Reader takes its problems with it.
        HeldOutput heldOut(out), heldErr(err);
        Reader reader;
        const int code = RunMode(options, reader, heldOut.Stream(), heldErr.Stream());
        // The count matters besides the status because RunCsv and RunPlot can return kOk although
        // problems were recorded.
        const bool doubtful = code == kProblems || reader.Problems().Count() != 0;
        // Text that has passed through cannot be recalled, so such a run is not repeated. Wrong
        // usage would not come out differently on another try.
        const bool changed = code != kUsage && doubtful && !heldOut.PassedThrough() && reader.Changed();
        if (changed && attempt < kTries) {
            // The pause grows with each attempt: 10, 20, 30 and 40 ms, 100 ms in total before the
            // fifth and last try.
            std::this_thread::sleep_for(kPause * attempt);
            continue;
        }
        const bool written = heldOut.Release();
        // Reached with `changed` set only after the last try. The line is added behind the
        // problems already held, so it comes out after them.
        if (changed)
            heldErr.Stream() << options.file << ": the file changed while it was read, " << kTries
                             << " times in a row: it is being written; try again\n";
        heldErr.Release();
        if (!written) {
            err << "trovex-inspect: " << CannotWrite(options) << '\n';
            return kProblems;
        }
        // A file that kept changing gives kProblems even when the last attempt itself returned
        // kOk.
        return changed ? kProblems : code;
    }
}

}  // namespace

// Messages of the parser go straight to the given streams; only what Run does is held back.
int InspectMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options options;
    if (std::optional<int> end = ArgumentParser(args, options, out, err).Parse()) return *end;
    return Run(options, out, err);
}

}  // namespace trovex::inspect
