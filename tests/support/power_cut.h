// A power-cut simulator. A FileRecorder watches the library's files at the
// platform's seam (platform/file_watch.h, built into the test builds on
// every target) and keeps, in order, every creation, write, cut and sync of
// the run, with marks the test adds (the records acknowledged so far).
//
// From a recording, images are built of what a disk may hold after a power
// cut after the first `cutAt` events: everything the last completed sync
// covers (the writes that had returned when it started), plus any subset of
// the later writes, each possibly torn at 512-byte sectors, and of the later
// cuts; the room an extending write reaches reads as zeros or as garbage
// where its sectors were not stored. The file's name survives only once a
// sync of its folder completed after its creation. Without a completed sync
// the disk may hold any subset of all changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/file_watch.h"

namespace trovex::test {

struct FileEvent {
    enum class Kind : uint8_t { kCreated, kWrite, kEndSet, kReserved, kSync, kDirectorySync, kMark };
    Kind kind = Kind::kMark;
    uint64_t at = 0;              // a write's offset, the size an end set, a reserve's end, a mark's value
    std::vector<uint8_t> bytes;   // a write's bytes
    size_t covers = 0;            // a sync: the events that had happened when it started
};

// Records every file change of the process while it lives (one recorder at a
// time). Syncs fail while FailSyncs is on.
class FileRecorder final : public FileWatch {
public:
    FileRecorder();
    ~FileRecorder();
    FileRecorder(const FileRecorder&) = delete;
    FileRecorder& operator=(const FileRecorder&) = delete;

    void Mark(uint64_t value);
    void FailSyncs(bool fail);
    std::vector<FileEvent> Events() const;
    size_t EventCount() const;
    // Syncs asked for (of files, of folders) and those made to fail.
    size_t FileSyncs() const;
    size_t DirectorySyncs() const;
    size_t FailedSyncs() const;

    void Created() override;
    void Written(uint64_t at, uint32_t count, const void* bytes) override;
    void EndSet(uint64_t size) override;
    void Reserved(uint64_t from, uint64_t to) override;
    bool SyncStarts(bool directory) override;
    void SyncEnded(bool directory, bool synced) override;

private:
    void Add(FileEvent event);

    mutable std::mutex lock;
    std::vector<FileEvent> events;
    bool failing = false;
    size_t fileSyncs = 0, directorySyncs = 0, failedSyncs = 0;
    // Per sync running, by the thread that runs it (a sync starts and ends
    // on one thread; a stream's own thread may sync beside the host's):
    // the events it covers.
    std::map<std::thread::id, size_t> syncCovers;
};

// What the disk holds for sure at a cut after `cutAt` events.
struct CutState {
    size_t cutAt = 0;
    size_t durableEvents = 0;   // the prefix of events the last completed sync made durable
    bool nameDurable = false;   // a folder sync completed after the file's creation
    bool anySync = false;       // a sync of the file completed
    uint64_t marked = 0;        // the last mark before the cut
    uint64_t markedDurable = 0; // the last mark inside the durable prefix
};
CutState StateAt(const std::vector<FileEvent>& events, size_t cutAt);

struct Image {
    bool exists = false;
    std::vector<uint8_t> bytes;
};

// The images a disk may hold at one cut.
class PowerCutImages {
public:
    PowerCutImages(const std::vector<FileEvent>& events, size_t cutAt);
    const CutState& State() const { return state; }
    // The file as the last completed sync found it when it started: what
    // every image holds at least (when the name survives).
    const std::vector<uint8_t>& Durable() const { return durable; }
    // The choices an image makes: each sector of a later write, each later
    // cut, and the file's name when no folder sync made it durable.
    size_t Choices() const { return choices.size(); }
    // Every image, for 2^Choices() (x2 for the fill of extended room) images;
    // `visit` gets each.
    template <typename Visit>
    void Every(Visit&& visit) const {
        const uint64_t combinations = uint64_t{1} << choices.size();
        for (uint64_t mask = 0; mask < combinations; ++mask)
            for (int garbage = 0; garbage < 2; ++garbage) {
                std::vector<bool> stored(choices.size());
                for (size_t i = 0; i < choices.size(); ++i) stored[i] = ((mask >> i) & 1) != 0;
                visit(Build(stored, garbage != 0));
            }
    }
    // One image at random: each later write left out, stored whole or torn
    // (each of its sectors stored or not) with equal odds, each cut and the
    // name stored or not, extended room zeros or garbage.
    Image Sample(std::mt19937_64& random) const;

private:
    struct Choice {
        size_t event;       // index into the events
        uint64_t from, to;  // the part of a write in one sector; 0, 0 for a cut or the name
    };
    Image Build(const std::vector<bool>& stored, bool garbage) const;

    const std::vector<FileEvent>& events;
    CutState state;
    std::vector<uint8_t> durable;  // the bytes the durable prefix leaves
    std::vector<Choice> choices;
    size_t nameChoice = SIZE_MAX;  // index into choices, when the name is one
};

}  // namespace trovex::test
