#include "inspect.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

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

struct Options {
    enum class Mode { Print, Check, Csv, Plot } mode = Mode::Print;
    std::string file, group, channel, output;
    bool hasFile = false, hasOutput = false;
};

int Usage(std::ostream& err, const std::string& message) {
    err << "trovex-inspect: " << message << "\n" << kUsageText;
    return kUsage;
}

void ReportMessages(const Reader& reader, const MessageList& messages, std::ostream& err, const char* prefix,
                    const char* kind) {
    for (const std::string& message : messages.Messages()) err << reader.Path() << ": " << prefix << message << '\n';
    if (messages.NotKept() != 0)
        err << reader.Path() << ": " << prefix << messages.NotKept() << " further " << kind << " not shown\n";
}

void ReportProblems(Reader& reader, std::ostream& err, const char* prefix) {
    ReportMessages(reader, reader.Problems(), err, prefix, "problems");
}

void ReportWarnings(Reader& reader, std::ostream& err) {
    ReportMessages(reader, reader.Problems().Warnings(), err, "warning: ", "warnings");
}

// Why the output could not be written: the system's error as the last
// failed call left it.
std::string CannotWrite(const Options& options) {
    const bool toFile = options.hasOutput && options.output != "-";
    std::string text = "cannot write " + (toFile ? options.output : std::string("standard output"));
    if (errno != 0) text += std::string(": ") + std::strerror(errno);
    return text;
}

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

int RunPrint(const Options& options, std::ostream& out, std::ostream& err) {
    Reader reader;
    Model model;
    if (!OpenModel(reader, model, options.file, err)) return kProblems;
    errno = 0;
    PrintFile(reader, model, out);
    out.flush();
    if (!out) {
        err << "trovex-inspect: " << CannotWrite(options) << '\n';
        return kProblems;
    }
    ReportWarnings(reader, err);
    if (reader.Problems().Count() == 0) return kOk;
    ReportProblems(reader, err, "problem: ");
    err << options.file << ": " << reader.Problems().Count() << " problems; trovex-inspect --check checks the file fully\n";
    return kProblems;
}

int RunCheck(const Options& options, std::ostream& out, std::ostream& err) {
    Reader reader;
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
    CheckFile(reader, model);
    const size_t count = reader.Problems().Count();
    const size_t warnings = reader.Problems().Warnings().Count();
    ReportProblems(reader, out, "");
    ReportWarnings(reader, out);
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
    return std::filesystem::equivalent(output, input, error) && !error;
}

// The output file of --csv and --plot, or standard output. An output that
// is the input file is refused and left as it is.
class Output {
public:
    Output(const Options& options, std::ostream& standard) : target(&standard) {
        if (!options.hasOutput || options.output == "-") return;
        target = &file;
        if (IsTheInput(options.output, options.file)) {
            refusal = "cannot write " + options.output + ": it is the input file " + options.file;
            opened = false;
            return;
        }
        file.open(options.output, std::ios::binary | std::ios::trunc);
        opened = file.is_open();
    }
    bool Opened() const { return opened; }
    std::ostream& Stream() { return *target; }
    // Why the output was not opened.
    std::string Failure(const Options& options) const { return refusal.empty() ? CannotWrite(options) : refusal; }

private:
    std::ofstream file;
    std::ostream* target;
    bool opened = true;
    std::string refusal;
};

int RunCsv(const Options& options, std::ostream& out, std::ostream& err) {
    Reader reader;
    Model model;
    if (!OpenModel(reader, model, options.file, err)) return kProblems;
    GroupRef ref;
    std::string error;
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
    ReportProblems(reader, err, complete ? "warning: " : "problem: ");
    ReportWarnings(reader, err);
    if (!complete) {
        err << options.file << ": the records of channel group " << GroupText(ref) << " could not be written completely\n";
        return kProblems;
    }
    return kOk;
}

int RunPlot(const Options& options, std::ostream& out, std::ostream& err) {
    if (!options.hasOutput) return Usage(err, "--plot needs -o OUT.svg");
    Reader reader;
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
    ArgumentParser(const std::vector<std::string>& arguments, Options& into, std::ostream& o, std::ostream& e)
        : args(arguments), options(into), out(o), err(e) {}

    // The exit status when the run ends with the parsing (help, version,
    // wrong usage); no value when the options are complete.
    std::optional<int> Parse() {
        for (next = 0; next < args.size();) {
            if (std::optional<int> end = TakeArgument()) return end;
        }
        if (!options.hasFile) return Usage(err, "no FILE given");
        if (options.hasOutput && options.mode != Options::Mode::Csv && options.mode != Options::Mode::Plot)
            return Usage(err, "-o goes with --csv or --plot");
        return std::nullopt;
    }

private:
    std::optional<int> TakeArgument() {
        std::string arg = args[next++];
        inlineValue.reset();
        if (!positionalOnly && arg.rfind("--", 0) == 0) {
            if (const size_t eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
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
            out << kUsageText;
            return kOk;
        } else if (arg == "--version") {
            out << "trovex-inspect " << TROVEX_VERSION_STRING << '\n';
            return kOk;
        } else if (arg == "--check") {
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

    bool SetMode(Options::Mode mode) {
        if (modeSet) return false;
        options.mode = mode;
        modeSet = true;
        return true;
    }

    // The value of an option: behind its '=' or the next argument.
    bool Value(std::string& into) {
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

int Run(const Options& options, std::ostream& out, std::ostream& err) {
    try {
        switch (options.mode) {
            case Options::Mode::Print: return RunPrint(options, out, err);
            case Options::Mode::Check: return RunCheck(options, out, err);
            case Options::Mode::Csv: return RunCsv(options, out, err);
            case Options::Mode::Plot: return RunPlot(options, out, err);
        }
    } catch (const std::bad_alloc&) {
        err << options.file << ": not enough memory\n";
    } catch (const std::exception& e) {
        err << options.file << ": " << e.what() << '\n';
    }
    return kProblems;
}

}  // namespace

int InspectMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options options;
    if (std::optional<int> end = ArgumentParser(args, options, out, err).Parse()) return *end;
    return Run(options, out, err);
}

}  // namespace trovex::inspect
