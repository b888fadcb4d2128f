/*
 * Judges the file a power cut leaves behind by comparing its records with the streams the host
 * wrote, and adds up what was lost. JudgeWithTestReader does so in this process; PythonReader
 * collects images and has a script judge them in one batch; Combine merges two such outcomes.
 * Expectations::At works out what a cut should have left, and Tally::Add counts an outcome against
 * it. For PythonReader, AddRun comes first, then Add with the id it returned, then ReadAll.
 */
#include "power_cut_judge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mdf_reader.h"

namespace trovex::reliability {

using test::Image;

// Sound means that each group's bytes are a prefix of the host's stream with the same index.
// Missing records at the end are no fault here: they only lower `held`, which Tally::Add measures.
Outcome JudgeWithTestReader(const Image& image, const RecordedRun& run) {
    Outcome outcome;
    if (!image.exists || image.bytes.empty()) return outcome;
    // The reader does not check cycle counts, since a mismatch would then read as unreadable; the
    // loop below reports it as wrong.
    const FileInfo info = ReadMdfBytes(image.bytes, false);
    if (!info.Sound()) {
        outcome.verdict = Verdict::kUnreadable;
        outcome.why = info.Problems();
        return outcome;
    }
    outcome.verdict = Verdict::kSound;
    // One entry for each stream, so that a group the image lacks counts as holding 0 records.
    outcome.held.assign(run.streams.size(), 0);
    for (size_t g = 0; g < info.dataGroups.size(); ++g) {
        const DataGroupInfo& group = info.dataGroups[g];
        if (group.groups.empty()) continue;
        const std::string which = "data group " + std::to_string(g) + ": ";
        if (g >= run.streams.size()) {
            outcome.verdict = Verdict::kWrong;
            outcome.why = which + "the host made no such data group";
            return outcome;
        }
        const std::vector<uint8_t>& stream = run.streams[g];
        const uint64_t records = group.recordLength == 0 ? 0 : group.data.size() / group.recordLength;
        // The size is compared first because std::equal reads as many bytes of the stream as the
        // group holds.
        const bool hostsRecords = group.data.size() <= stream.size() &&
                                  std::equal(group.data.begin(), group.data.end(), stream.begin());
        if (!hostsRecords || group.groups[0].cycleCount != records) {
            outcome.verdict = Verdict::kWrong;
            outcome.why = which + "cycle count " + std::to_string(group.groups[0].cycleCount) + ", " +
                          std::to_string(records) + " records stored" + (hostsRecords ? "" : ", not the host's");
            return outcome;
        }
        outcome.held[g] = records;
    }
    return outcome;
}

// The reasons are not compared: two readers that both call an image unreadable agree, whatever
// their texts say.
bool SameFinding(const Outcome& a, const Outcome& b) {
    return a.verdict == b.verdict && (a.verdict != Verdict::kSound || a.held == b.held);
}

Outcome Combine(const Outcome& testReader, const Outcome& python) {
    if (SameFinding(testReader, python)) return testReader;
    // Relies on Verdict's values being ordered from better to worse; a tie goes to the test
    // reader.
    Outcome worse = testReader.verdict >= python.verdict ? testReader : python;
    if (testReader.verdict == Verdict::kSound && python.verdict == Verdict::kSound) {
        worse.verdict = Verdict::kWrong;
        worse.why = "the readers find different records";
    }
    // The old reason is read before it is replaced and ends up in brackets: "test reader: sound;
    // Python reader: sound (the readers find different records)".
    worse.why = "test reader: " + (testReader.why.empty() ? "sound" : testReader.why) +
                "; Python reader: " + (python.why.empty() ? "sound" : python.why) + " (" + worse.why + ")";
    return worse;
}

Expectation Expectations::At(const test::PowerCutImages& images) {
    const test::CutState& state = images.State();
    Expectation expected;
    expected.acknowledged = state.marked;
    expected.acknowledgedDurable = state.markedDurable;
    // The durable image is judged once for each count of durable events, so cuts with the same
    // count must share the same durable bytes. If that image is not sound, it promises 0 records
    // in each group.
    auto found = listedAtSync.find(state.durableEvents);
    if (found == listedAtSync.end()) {
        std::vector<uint64_t> listed(run.streams.size(), 0);
        const Outcome durable = JudgeWithTestReader({true, images.Durable()}, run);
        if (durable.verdict == Verdict::kSound) listed = durable.held;
        found = listedAtSync.emplace(state.durableEvents, listed).first;
    }
    expected.listedDurable = found->second;
    return expected;
}

void Tally::Add(const Outcome& outcome, const Expectation& expected, const Layout& layout) {
    ++images;
    if (outcome.verdict == Verdict::kNoFile) ++noFile;
    if (outcome.verdict == Verdict::kUnreadable) ++unreadable;
    if (outcome.verdict == Verdict::kWrong) ++wrong;
    bool lacksDurable = false, lacksAcknowledged = false;
    for (size_t g = 0; g < layout.recordBytes.size(); ++g) {
        // An outcome that is not sound holds nothing, so all its acknowledged records count as
        // lost.
        const uint64_t held = outcome.verdict == Verdict::kSound && g < outcome.held.size() ? outcome.held[g] : 0;
        const uint64_t listed = g < expected.listedDurable.size() ? expected.listedDurable[g] : 0;
        // The larger promise counts: with 10 records acknowledged before the sync and 12 listed in
        // the durable file, holding 11 is too few.
        const uint64_t durable = std::max(layout.InGroup(expected.acknowledgedDurable, g), listed);
        const uint64_t acknowledgedHere = layout.InGroup(expected.acknowledged, g);
        lacksDurable = lacksDurable || held < durable;
        lacksAcknowledged = lacksAcknowledged || held < acknowledgedHere;
        // An image may hold more than was acknowledged; the test keeps the unsigned difference
        // from wrapping. Holding 95 of 100 adds 5, holding 102 adds 0.
        lost += held < acknowledgedHere ? acknowledgedHere - held : 0;
    }
    acknowledged += expected.acknowledged;
    if (lacksDurable) ++lostBeforeSync;
    if (lacksAcknowledged) ++lostAcknowledged;
    if (firstProblem.empty() && outcome.verdict != Verdict::kSound && outcome.verdict != Verdict::kNoFile)
        firstProblem = outcome.why;
    if (firstProblem.empty() && lacksDurable) firstProblem = "records of the last completed sync missing";
}

// -- the Python reader --------------------------------------------------------

namespace {

const char* Setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// 64-bit FNV-1a with the seed mixed into the start value, so the same bytes under two seeds give
// different keys.
uint64_t Hash(const std::vector<uint8_t>& bytes, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A process whose standard output is read.
FILE* StartReading(const std::string& command) {
#ifdef _WIN32
    return ::_popen(command.c_str(), "r");
#else
    return ::popen(command.c_str(), "r");
#endif
}

int EndReading(FILE* process) {
#ifdef _WIN32
    return ::_pclose(process);
#else
    return ::pclose(process);
#endif
}

// "sound 300 12 0", "wrong <why>" or "unreadable <why>".
bool ParseAnswer(const std::string& line, Outcome& outcome) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "sound") {
        outcome.verdict = Verdict::kSound;
        uint64_t records = 0;
        while (in >> records) outcome.held.push_back(records);
        return true;
    }
    if (word != "wrong" && word != "unreadable") return false;
    outcome.verdict = word == "wrong" ? Verdict::kWrong : Verdict::kUnreadable;
    std::getline(in, outcome.why);
    // getline keeps the space that follows the verdict word.
    if (!outcome.why.empty() && outcome.why[0] == ' ') outcome.why.erase(0, 1);
    return true;
}

}  // namespace

// ReadAll uses both settings without a null check, so it may be called only when this is true.
bool PythonReader::Available() {
    return Setting("TROVEX_POWER_CUT_PYTHON") != nullptr && Setting("TROVEX_POWER_CUT_READER") != nullptr;
}

// Deletes whatever the folder held, so it must belong to this reader alone.
PythonReader::PythonReader(std::string into) : folder(std::move(into)) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

PythonReader::~PythonReader() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

size_t PythonReader::AddRun(const RecordedRun& run) {
    const size_t id = streamLists.size();
    std::string list;
    for (size_t g = 0; g < run.streams.size(); ++g) {
        const std::string path = folder + "/run" + std::to_string(id) + "_group" + std::to_string(g) + ".bin";
        WriteFile(path, run.streams[g]);
        // The leading tab lets Add append the list straight to an image's path to form one
        // manifest line.
        list += "\t" + path;
    }
    streamLists.push_back(list);
    return id;
}

// Equal images of one run share a file and an answer, but each call queues its own callback, which
// runs in ReadAll.
void PythonReader::Add(const Image& image, size_t runId, std::function<void(const Outcome&)> read) {
    const uint64_t key = Hash(image.bytes, runId);
    auto found = byContent.find(key);
    if (found == byContent.end()) {
        const std::string path = folder + "/image" + std::to_string(files.size()) + ".mf4";
        WriteFile(path, image.bytes);
        found = byContent.emplace(key, files.size()).first;
        files.push_back(path + streamLists[runId]);
    }
    pending.push_back({found->second, std::move(read)});
}

bool PythonReader::ReadAll(std::string& error) {
    const std::string manifest = folder + "/images.txt";
    {
        // The inner scope closes the manifest, so it is written out before the script starts.
        std::ofstream out(manifest, std::ios::trunc);
        for (const std::string& file : files) out << file << '\n';
    }
    const std::string command = Quoted(Setting("TROVEX_POWER_CUT_PYTHON")) + " " +
                                Quoted(Setting("TROVEX_POWER_CUT_READER")) + " " + Quoted(manifest);
    FILE* answers = StartReading(command);
    if (answers == nullptr) {
        error = "could not start " + command;
        return false;
    }
    std::vector<Outcome> found;
    std::string line;
    for (int c = std::fgetc(answers); c != EOF; c = std::fgetc(answers)) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        Outcome outcome;
        // A bad answer still takes its place, so that answer n stays with file n.
        if (!ParseAnswer(line, outcome)) error = "an answer that is none: " + line;
        found.push_back(std::move(outcome));
        line.clear();
    }
    const int status = EndReading(answers);
    if (status != 0 && error.empty()) error = command + " ended with status " + std::to_string(status);
    if (found.size() != files.size() && error.empty())
        error = std::to_string(found.size()) + " answers for " + std::to_string(files.size()) + " images";
    if (!error.empty()) return false;
    // Callbacks run only once the whole batch has succeeded; after an error none is called.
    for (const Pending& image : pending) image.read(found[image.file]);
    return true;
}

}  // namespace trovex::reliability
