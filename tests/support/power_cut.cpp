/*
 * Records file changes as one ordered list of events and replays a prefix of it into the images a
 * power cut could leave. Each sync that succeeds notes how many events existed when it started,
 * and StateAt turns those counts into a durable prefix. PowerCutImages replays that prefix once
 * into a base and splits the later events up to the cut into choices. Build then applies the
 * chosen ones to a copy of the base in event order, which matters because later writes and cuts
 * override earlier ones.
 */
#include "tests/support/power_cut.h"

#include <algorithm>
#include <cstring>

namespace trovex::test {

namespace {

constexpr uint64_t kSector = 512;

using Kind = FileEvent::Kind;

// Bytes a disk may return for room it never wrote: the same for the same
// offset, so that images can be told apart by their choices alone.
uint8_t GarbageAt(uint64_t offset) {
    // The products wrap modulo 2^64, which is defined for unsigned values. The byte is taken from
    // bit 32 upwards because the low bits of a product are mixed least.
    uint64_t x = offset * 0x9E3779B97F4A7C15ull + 0x1234567ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint8_t>(x >> 32);
}

void Extend(std::vector<uint8_t>& bytes, uint64_t size, bool garbage) {
    // Only grows: a file already long enough keeps its length and its bytes, and garbage goes only
    // into the added room.
    if (bytes.size() >= size) return;
    const uint64_t from = bytes.size();
    bytes.resize(static_cast<size_t>(size), 0);
    if (garbage)
        for (uint64_t at = from; at < size; ++at) bytes[static_cast<size_t>(at)] = GarbageAt(at);
}

void Apply(std::vector<uint8_t>& bytes, const FileEvent& write, uint64_t from, uint64_t to, bool garbage) {
    Extend(bytes, to, garbage);
    // `from` and `to` are file offsets inside the write, so the source is shifted by the write's
    // own start. For a write at 1000, the piece 1024 to 1536 is copied from byte 24 of its data.
    std::memcpy(bytes.data() + from, write.bytes.data() + (from - write.at), static_cast<size_t>(to - from));
}

}  // namespace

FileRecorder::FileRecorder() { WatchFiles(this); }
// The body runs before the members are destroyed, so the watch is withdrawn while the lock and the
// events still exist.
FileRecorder::~FileRecorder() { WatchFiles(nullptr); }

void FileRecorder::Add(FileEvent event) {
    const std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(event));
}

void FileRecorder::Mark(uint64_t value) { Add({Kind::kMark, value, {}, 0}); }

void FileRecorder::FailSyncs(bool fail) {
    const std::lock_guard<std::mutex> guard(lock);
    failing = fail;
}

std::vector<FileEvent> FileRecorder::Events() const {
    const std::lock_guard<std::mutex> guard(lock);
    return events;
}

size_t FileRecorder::EventCount() const {
    const std::lock_guard<std::mutex> guard(lock);
    return events.size();
}

size_t FileRecorder::FileSyncs() const {
    const std::lock_guard<std::mutex> guard(lock);
    return fileSyncs;
}

size_t FileRecorder::DirectorySyncs() const {
    const std::lock_guard<std::mutex> guard(lock);
    return directorySyncs;
}

size_t FileRecorder::FailedSyncs() const {
    const std::lock_guard<std::mutex> guard(lock);
    return failedSyncs;
}

void FileRecorder::Created() { Add({Kind::kCreated, 0, {}, 0}); }

void FileRecorder::Written(uint64_t at, uint32_t count, const void* bytes) {
    const auto* from = static_cast<const uint8_t*>(bytes);
    // The bytes are copied, so the recording does not depend on the caller's buffer after the
    // call.
    Add({Kind::kWrite, at, std::vector<uint8_t>(from, from + count), 0});
}

void FileRecorder::EndSet(uint64_t size) { Add({Kind::kEndSet, size, {}, 0}); }

// The start is not needed: replaying a reserve only extends the file up to its end.
void FileRecorder::Reserved(uint64_t, uint64_t to) { Add({Kind::kReserved, to, {}, 0}); }

bool FileRecorder::SyncStarts(bool directory) {
    const std::lock_guard<std::mutex> guard(lock);
    // Counts the attempt before deciding its outcome, so syncs made to fail are included.
    ++(directory ? directorySyncs : fileSyncs);
    // A sync stores what had been written when it started; a write that
    // returns while it runs may or may not be among it.
    syncCovers[std::this_thread::get_id()] = events.size();
    if (failing) ++failedSyncs;
    return !failing;
}

void FileRecorder::SyncEnded(bool directory, bool synced) {
    const std::lock_guard<std::mutex> guard(lock);
    const auto started = syncCovers.find(std::this_thread::get_id());
    // Without a recorded start on this thread there is no telling what the sync covers, so it is
    // ignored.
    if (started == syncCovers.end()) return;
    const size_t covers = started->second;
    syncCovers.erase(started);
    // A failed sync leaves no event and so makes nothing durable. The event is pushed directly
    // because Add would take the lock this thread already holds.
    if (synced) events.push_back({directory ? Kind::kDirectorySync : Kind::kSync, 0, {}, covers});
}

CutState StateAt(const std::vector<FileEvent>& events, size_t cutAt) {
    CutState state;
    // A cut past the end means the whole recording.
    state.cutAt = std::min(cutAt, events.size());
    size_t created = SIZE_MAX;
    for (size_t i = 0; i < state.cutAt; ++i) {
        const FileEvent& e = events[i];
        if (e.kind == Kind::kCreated) created = i;
        if (e.kind == Kind::kMark) state.marked = e.at;
        if (e.kind == Kind::kSync) {
            // Syncs of several threads may end out of order: what any of
            // them covers is durable.
            state.durableEvents = std::max(state.durableEvents, e.covers);
            state.anySync = true;
        }
        // `covers` is a count and `created` an index, hence the strict comparison. With the
        // creation as event 0, a folder sync that started after one event covers it (1 > 0); one
        // that started before any event does not.
        if (e.kind == Kind::kDirectorySync && created != SIZE_MAX && e.covers > created) state.nameDurable = true;
    }
    // The durable prefix cannot pass the cut, since a sync covers only events recorded before its
    // own.
    for (size_t i = 0; i < state.durableEvents; ++i)
        if (events[i].kind == Kind::kMark) state.markedDurable = events[i].at;
    return state;
}

// Keeps a reference to `recorded`, so the vector must outlive this object; a temporary straight
// from Events() would not.
PowerCutImages::PowerCutImages(const std::vector<FileEvent>& recorded, size_t cutAt)
    : events(recorded), state(StateAt(recorded, cutAt)) {
    for (size_t i = 0; i < state.durableEvents; ++i) {
        const FileEvent& e = events[i];
        // A creation starts from an empty file, whatever the replay had built before it.
        if (e.kind == Kind::kCreated) durable.clear();
        if (e.kind == Kind::kWrite) Apply(durable, e, e.at, e.at + e.bytes.size(), false);
        if (e.kind == Kind::kEndSet) durable.resize(static_cast<size_t>(e.at), 0);
        if (e.kind == Kind::kReserved) Extend(durable, e.at, false);  // allocated room reads as zeros
    }
    // The name is pushed before the other choices. Its event SIZE_MAX is no valid index, so Build
    // has to skip this choice before it looks up events.
    if (!state.nameDurable) {
        nameChoice = choices.size();
        choices.push_back({SIZE_MAX, 0, 0});
    }
    for (size_t i = state.durableEvents; i < state.cutAt; ++i) {
        const FileEvent& e = events[i];
        if (e.kind == Kind::kEndSet || e.kind == Kind::kReserved) choices.push_back({i, 0, 0});
        if (e.kind != Kind::kWrite) continue;
        const uint64_t end = e.at + e.bytes.size();
        for (uint64_t from = e.at; from < end;) {
            // Pieces end at sector borders of the file, not of the write. A write of 600 bytes at
            // 1000 gives 1000 to 1024, 1024 to 1536 and 1536 to 1600, so three choices.
            const uint64_t to = std::min(end, (from / kSector + 1) * kSector);
            choices.push_back({i, from, to});
            from = to;
        }
    }
}

Image PowerCutImages::Build(const std::vector<bool>& stored, bool garbage) const {
    Image image;
    if (nameChoice != SIZE_MAX && !stored[nameChoice]) return image;
    image.exists = true;
    image.bytes = durable;
    // A write whose sectors are stored in part makes the file as long as the
    // write all the same: the size is stored apart from the sectors.
    size_t reaching = SIZE_MAX;
    // Grows the file to the full end of the last write that had a sector stored. If only the first
    // sector of a 1024-byte write to an empty file is stored, Apply leaves 512 bytes and this
    // makes it 1024.
    const auto extendForWrite = [&] {
        if (reaching == SIZE_MAX) return;
        const FileEvent& e = events[reaching];
        Extend(image.bytes, e.at + e.bytes.size(), garbage);
        reaching = SIZE_MAX;
    };
    for (size_t c = 0; c < choices.size(); ++c) {
        const Choice& choice = choices[c];
        if (c == nameChoice) continue;
        // Runs even when this choice is not stored, and before a later cut is applied; done
        // afterwards, it would lengthen again a file the cut had shortened.
        if (reaching != choice.event) extendForWrite();
        if (!stored[c]) continue;
        const FileEvent& e = events[choice.event];
        if (e.kind == Kind::kEndSet) {
            image.bytes.resize(static_cast<size_t>(e.at), 0);
            continue;
        }
        if (e.kind == Kind::kReserved) {
            Extend(image.bytes, e.at, false);
            continue;
        }
        Apply(image.bytes, e, choice.from, choice.to, garbage);
        reaching = choice.event;
    }
    // The last write has no choice of another event behind it to trigger its extension.
    extendForWrite();
    return image;
}

Image PowerCutImages::Sample(std::mt19937_64& random) const {
    std::vector<bool> stored(choices.size());
    size_t event = SIZE_MAX;
    uint64_t mode = 0;  // of the current write: 0 left out, 1 whole, 2 torn
    for (size_t c = 0; c < choices.size(); ++c) {
        // Pieces of a write are never empty, so equal ends mark a cut, a reserve or the name.
        if (c == nameChoice || choices[c].from == choices[c].to) {
            stored[c] = (random() & 1) != 0;
            continue;
        }
        // The pieces of one write lie next to each other in the choices, so the mode is drawn once
        // per write.
        if (choices[c].event != event) {
            event = choices[c].event;
            mode = random() % 3;
        }
        stored[c] = mode == 1 || (mode == 2 && (random() & 1) != 0);
    }
    return Build(stored, (random() & 1) != 0);
}

}  // namespace trovex::test
