// The record data of a data group: walking its data blocks in order (a DT or
// DZ block behind dg_data, a chain of data lists, or a header list in front
// of the chain), inflating them one at a time, and cutting the byte stream
// into records. Memory stays bounded by one data block, whatever the file.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"
#include "model.h"
#include "reader.h"

namespace trovex::inspect {

// One data block as the walker met it.
struct DataBlockRef {
    BlockInfo block;
    uint64_t originalLength = 0;    // record bytes the block stands for
    uint64_t storedLength = 0;      // bytes of its data section in the file
    uint8_t zipType = 0;            // DZ only
    uint32_t zipParameter = 0;      // DZ only
    uint64_t compressedLength = 0;  // DZ only: dz_data_length
    bool decodable = true;          // false when its header rules out reading it
};

// The shape of a data group's data, as printed.
struct DataLayout {
    uint16_t root = 0;         // id of the block dg_data points to; 0 for none
    uint64_t rootPosition = 0;
    uint16_t headerListFlags = 0;
    uint8_t headerListZipType = 0;
    uint64_t lists = 0, equalLengthLists = 0, offsetLists = 0;
    uint64_t blocks = 0, dtBlocks = 0, dzBlocks = 0;
    uint64_t originalBytes = 0;  // record bytes of all blocks
    uint64_t storedBytes = 0;    // data sections of all blocks as they lie in the file
    bool complete = true;        // false when the chain broke off
};

class DataWalker {
public:
    // `from` names the data group for messages; `recordLength`, when not 0, is
    // the record length a transposition is expected to use.
    DataWalker(Reader& reader, std::string from, uint64_t dataLink, uint64_t recordLength);

    // The next data block; false at the end of the data or where the chain
    // breaks off (Layout().complete is then false).
    bool Next(DataBlockRef& ref);
    // Walks to the end and gives the layout.
    const DataLayout& Finish();
    const DataLayout& Layout() const { return layout; }

private:
    bool Start();
    bool EnterList(const std::string& from, const char* linkName, uint64_t at);
    bool ReadBlock(const std::string& from, const std::string& linkName, uint64_t at, DataBlockRef& ref);
    void Describe(const BlockInfo& info, const std::string& from, const std::string& linkName, DataBlockRef& ref);
    void Account(const DataBlockRef& ref);

    Reader& reader;
    std::string from;
    uint64_t dataLink;
    uint64_t recordLength;
    DataLayout layout;
    bool started = false, done = false;

    // The data list being walked.
    std::unique_ptr<M4DLBlock> list;
    std::string listLabel;
    uint32_t listEntries = 0, nextEntry = 0;
    bool listEqual = false;
    uint64_t listEqualLength = 0;
    bool underHeaderList = false;
    std::set<uint64_t> listsSeen;

    uint64_t dataOffset = 0;       // record bytes before the next block
    std::string shortBlock;        // a block shorter than the equal length, not yet known to be the last
    bool singleBlockDone = false;  // dg_data pointed straight to a data block
    DataBlockRef single;
};

// Delivers the record bytes of one data block in pieces.
class BlockDecoder {
public:
    explicit BlockDecoder(Reader& from) : reader(from) {}
    using Sink = std::function<void(const uint8_t* bytes, size_t count)>;
    // False with a problem when the bytes cannot be had; nothing of the block
    // is delivered then.
    bool Decode(const DataBlockRef& ref, const Sink& sink);

private:
    Reader& reader;
    std::vector<uint8_t> inflated, plain;
};

// Cuts a data group's byte stream into records, counting them per channel
// group, and hands each record (without its record id) to an optional sink.
class RecordSplitter {
public:
    using Sink = std::function<void(size_t group, const uint8_t* record, size_t length)>;
    RecordSplitter(const DataGroup& group, Diagnostics& problems, std::string label, Sink sink = {});

    // False once the stream cannot be cut any further (an unknown record id).
    bool Feed(const uint8_t* bytes, size_t count);
    // Reports bytes left over behind the last whole record; false if any.
    bool Finish();
    const std::vector<uint64_t>& Counts() const { return counts; }
    uint64_t Bytes() const { return consumed; }
    bool Broken() const { return broken; }

private:
    void Complete(const uint8_t* bytes);

    enum class State { Id, Length, Body };
    const DataGroup& group;
    Diagnostics& problems;
    std::string label;
    Sink sink;
    std::vector<uint64_t> counts;
    bool sorted;
    bool broken = false;
    State state = State::Id;
    size_t current = 0;   // channel group of the record being cut
    uint64_t need = 0;    // bytes of the current piece
    uint64_t consumed = 0;
    uint64_t recordStart = 0;
    std::vector<uint8_t> carry;
};

// Runs the whole data of a data group through decoder and splitter. False
// when any block could not be read or the records could not be cut; the
// problems are in the reader's Diagnostics.
bool ReadGroupData(Reader& reader, const DataGroup& group, size_t dgIndex, const RecordSplitter::Sink& sink,
                   std::vector<uint64_t>* counts, DataLayout* layout);

// "DG 0 at 0x1a8"
std::string DataGroupLabel(const DataGroup& group, size_t dgIndex);

}  // namespace trovex::inspect
