/*
 * Reads the data of one data group, from its data link down to single records, and reports what
 * does not fit together. ReadGroupData joins three parts: DataWalker follows the links and checks
 * lists and block headers, BlockDecoder turns each block into plain bytes, and RecordSplitter cuts
 * the byte stream into records, which may cross block borders. Blocks must pass through in
 * file-list order, as offsets and records build on what came before. Problems go to the reader's
 * diagnostics; after a failure to decode or cut, the walk goes on so that the remaining lists are
 * still checked.
 */
#include "data.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>


namespace trovex::inspect {

namespace {

using namespace trovex::layout;

// Larger blocks are refused rather than inflated: the format advises at
// most 4 MiB per block, and memory must stay bounded for hostile files.
constexpr uint64_t kMaxBlockBytes = uint64_t{256} << 20;
// Data up to this size are inflated whatever the cycle counts say.
constexpr uint64_t kMinInflateBudget = uint64_t{64} << 20;
// Deflate cannot expand by more than about 1032:1.
constexpr uint64_t kMaxDeflateRatio = 1032;
// Upper size of one read from the file, and the aim for one piece of records put back together by
// Untranspose.
constexpr size_t kReadChunk = size_t{1} << 20;
// A longer length prefix is refused before any of the record is gathered, so a damaged prefix
// cannot make the carry buffer grow without bound.
constexpr uint32_t kMaxVariableRecord = uint32_t{1} << 30;

// Works from the last byte down, so the bytes 34 12 (hex) give 0x1234 on any host. More than 8
// bytes would push the high ones out of the result.
uint64_t LittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// What the records of a data group can need inflated: the bytes its cycle
// counts stand for, at least kMinInflateBudget, and never more than deflate
// can make of the whole file.
uint64_t InflateBudget(const Reader& reader, const DataGroup& group) {
    const uint64_t ceiling = kMaxDeflateRatio * reader.Size() + kMinInflateBudget;
    uint64_t need = kMinInflateBudget;
    for (const ChannelGroup& cg : group.groups) {
        const uint64_t length = cg.IsVariableLength() ? 0 : group.RecordLength(cg);
        if (length == 0) return ceiling;  // variable-length records: the counts tell nothing
        // Dividing instead of multiplying keeps a huge cycle count from overflowing. need never
        // passes ceiling, so the subtraction cannot wrap. One million records of 80 bytes add
        // 80,000,000 to the 67,108,864 bytes need starts with.
        if (cg.cycleCount > (ceiling - need) / length) return ceiling;
        need += cg.cycleCount * length;
    }
    return std::min(need, ceiling);
}

}  // namespace

std::string DataGroupLabel(const DataGroup& group, size_t dgIndex) {
    return "DG " + std::to_string(dgIndex) + " at " + Hex(group.position);
}

// A length of 0 means that no fixed record length is known; CheckZip then leaves the zip parameter
// uncompared.
DataWalker::DataWalker(Reader& r, std::string label, uint64_t link, uint64_t length)
    : reader(r), from(std::move(label)), dataLink(link), recordLength(length) {}

// Prepares the walk on the first call of Next. True means there is a single block or an entered
// list to go on with; with false, done is set. A data link of 0 is an ordinary end and leaves the
// layout complete, whereas a link that cannot be followed does not.
bool DataWalker::Start() {
    started = true;
    if (dataLink == 0) {
        done = true;
        return false;
    }
    std::optional<BlockInfo> info =
        reader.Follow(from, LinkName(kIdDG, dg::dg_data), dataLink, {kIdDT, kIdDZ, kIdDL, kIdHL});
    if (!info) {
        layout.complete = false;
        done = true;
        return false;
    }
    layout.root = info->id;
    layout.rootPosition = info->position;
    if (info->id == kIdDT || info->id == kIdDZ) {
        Describe(*info, from, std::string(LinkName(kIdDG, dg::dg_data)), single);
        return true;
    }
    if (info->id == kIdHL) {
        std::optional<Block> header = reader.Load(*info);
        // Dropping the window makes the lists be read from the file after the header that leads to
        // them, as EnterList does for the blocks of a list.
        reader.ForgetWindow();
        if (!header) {
            layout.complete = false;
            done = true;
            return false;
        }
        // These must be set before the first list is entered, because EnterList and CheckZip
        // compare lists and blocks with them.
        underHeaderList = true;
        const m4HLRecord record = header->Fields<m4HLRecord>();
        layout.headerListFlags = record.hl_flags;
        layout.headerListZipType = record.hl_zip_type;
        const std::string label =
            BlockLabel(kIdHL, info->position) + " (" + std::string(LinkName(kIdDG, dg::dg_data)) + " of " + from + ")";
        if (record.hl_zip_type > kZipTransposeDeflate)
            reader.Problems().Add(label + ": unknown zip type " + std::to_string(record.hl_zip_type));
        return EnterList(label, LinkName(kIdHL, hl::hl_dl_first), header->Link(hl::hl_dl_first));
    }
    return EnterList(from, LinkName(kIdDG, dg::dg_data), dataLink);
}

// Makes the list at the given position the current one and starts again at its first entry.
// Position 0 is the regular end of the chain and leaves the layout complete; the other ways to
// return false mark it incomplete.
bool DataWalker::EnterList(const std::string& linkFrom, std::string_view linkName, uint64_t at) {
    list.reset();
    listEntries = nextEntry = 0;
    if (at == 0) {
        done = true;
        return false;
    }
    Diagnostics& problems = reader.Problems();
    // Remembering every list entered ends a chain that runs in a circle: with A, B, A the second A
    // is reported and the walk stops.
    if (!listsSeen.insert(at).second) {
        problems.Add(linkFrom + ": " + std::string(linkName) + " links back to DL block at " + Hex(at) +
                     ", which is already in the chain");
        layout.complete = false;
        done = true;
        return false;
    }
    std::optional<BlockInfo> info = reader.Follow(linkFrom, linkName, at, {kIdDL});
    if (info) list = reader.Load(*info);
    // The blocks the list names are read after it: in a file being written
    // they were written before the list named them.
    reader.ForgetWindow();
    if (!list) {
        layout.complete = false;
        done = true;
        return false;
    }
    listRecord = list->Fields<m4DLRecord>();
    if (listWatch) listWatch(*list);
    listLabel = BlockLabel(kIdDL, at) + " (list " + std::to_string(layout.lists) + " of " + from + ")";
    ++layout.lists;
    CheckListShape();
    const uint64_t count = listRecord.dl_count;
    if (listEqual) {
        ++layout.equalLengthLists;
        // With equal lengths, one value follows the fixed fields and holds for all blocks of the
        // list; otherwise an offset per block stands there, which ListOffset reads.
        listEqualLength = list->Element<uint64_t>(0, sizeof(m4DLRecord));
        if (listEqualLength == 0 && count != 0)
            problems.Add(listLabel + ": equal length 0 for " + std::to_string(count) + " blocks");
    } else {
        ++layout.offsetLists;
    }
    if (underHeaderList && (layout.headerListFlags & 1) != 0 && !listEqual) {
        problems.Add(listLabel + ": the header list says every list uses equal length, but this one has offsets");
    }
    return true;
}

void DataWalker::CheckListShape() {
    Diagnostics& problems = reader.Problems();
    const uint64_t count = listRecord.dl_count;
    const uint64_t links = list->links.size();
    // The first link leads to the next list and the others to data blocks, so 5 links mean 4
    // blocks. A list without links must not wrap below 0.
    const uint64_t linked = links == 0 ? 0 : links - 1;
    if (linked != count) {
        problems.Add(listLabel + ": " + std::string(TROVEX_FIELD_NAME(m4DLRecord, dl_count)) + " is " +
                     std::to_string(count) + ", but the list links " + std::to_string(linked) + " data blocks");
    }
    // Taking the smaller number keeps NextInList from asking for a link the list does not have
    // when count and links disagree.
    listEntries = static_cast<uint32_t>(std::min(count, linked));
    listEqual = (listRecord.dl_flags & kListEqualLength) != 0;
    // With the count in doubt, the data section is measured by the links.
    const uint64_t entries = linked;
    // Each of these three flag bits announces one more array with 8 bytes per block. A list of 4
    // blocks with offsets and one such bit needs 8 + 32 + 32 = 72 bytes; with equal length and
    // none of the bits it needs 16.
    const uint64_t arrays = static_cast<uint64_t>(std::popcount(static_cast<unsigned>(listRecord.dl_flags & 0x0E)));
    const uint64_t dataSize = list->data.size();
    const uint64_t expected = 8 + (listEqual ? 8 : 8 * entries) + 8 * entries * arrays;
    if (dataSize != expected) {
        problems.Add(listLabel + ": data section of " + std::to_string(dataSize) + " bytes, but " +
                     std::string(TROVEX_FIELD_NAME(m4DLRecord, dl_flags)) + " " + Hex(listRecord.dl_flags) + " and " +
                     std::to_string(entries) + " data blocks need " + std::to_string(expected));
    }
}

bool DataWalker::ReadBlock(const std::string& linkFrom, const std::string& linkName, uint64_t at,
                           DataBlockRef& ref) {
    std::optional<BlockInfo> info = reader.Follow(linkFrom, linkName.c_str(), at, {kIdDT, kIdDZ});
    if (!info) return false;
    Describe(*info, linkFrom, linkName, ref);
    return true;
}

// Fills ref from the block's header and fixed fields alone, without touching the data behind them.
// A block that cannot be decoded is still described, with decodable cleared, so the walk can count
// it and check its place in the list.
void DataWalker::Describe(const BlockInfo& info, const std::string& linkFrom, const std::string& linkName,
                          DataBlockRef& ref) {
    const uint64_t at = info.position;
    ref = DataBlockRef{};
    ref.block = info;
    const uint64_t dataStart = 24 + 8 * info.linkCount;
    const uint64_t dataSize = info.length - dataStart;
    if (info.id == kIdDT) {
        // Plain data are stored as they are, so both lengths agree and the later length checks
        // treat DT and DZ blocks alike.
        ref.originalLength = ref.storedLength = dataSize;
        return;
    }
    Diagnostics& problems = reader.Problems();
    const std::string label = BlockLabel(kIdDZ, at) + " (" + linkName + " of " + linkFrom + ")";
    m4DZRecord record{};
    if (dataSize < sizeof record || !reader.ReadBytes(at + dataStart, sizeof record, &record)) {
        ref.decodable = false;  // the short data section is already reported
        return;
    }
    ref.zipType = record.dz_zip_type;
    ref.zipParameter = record.dz_zip_parameter;
    ref.compressedLength = record.dz_data_length;
    ref.originalLength = record.dz_org_data_length;
    ref.storedLength = dataSize;
    if (record.dz_org_block_type[0] != 'D' || record.dz_org_block_type[1] != 'T') {
        problems.Add(label + ": " + std::string(TROVEX_FIELD_NAME(m4DZRecord, dz_org_block_type)) + " is \"" +
                     OneLine(std::string(record.dz_org_block_type, 2)) + "\", expected DT");
        ref.decodable = false;
    }
    CheckZip(record, label, ref);
    CheckDeflatedLengths(record, label, ref);
}

// Tells faults that prevent decoding from those that are only reported. An unknown type cannot be
// undone, and a transposition parameter of 0 must never reach Untranspose, which divides by it. A
// parameter other than the record length is reported, but the block is still decoded by its own
// parameter.
void DataWalker::CheckZip(const m4DZRecord& record, const std::string& label, DataBlockRef& ref) {
    Diagnostics& problems = reader.Problems();
    if (record.dz_zip_type > kZipTransposeDeflate) {
        problems.Add(label + ": unknown zip type " + std::to_string(record.dz_zip_type));
        ref.decodable = false;
    } else if (record.dz_zip_type == kZipDeflate && record.dz_zip_parameter != 0) {
        problems.Add(label + ": zip type 0 (deflate) with zip parameter " +
                     std::to_string(record.dz_zip_parameter) + ", expected 0");
    } else if (record.dz_zip_type == kZipTransposeDeflate && record.dz_zip_parameter == 0) {
        problems.Add(label + ": zip type 1 (transposition) with zip parameter 0");
        ref.decodable = false;
    } else if (record.dz_zip_type == kZipTransposeDeflate && recordLength != 0 &&
               record.dz_zip_parameter != recordLength) {
        problems.Add(label + ": zip parameter " + std::to_string(record.dz_zip_parameter) +
                     " differs from the record length " + std::to_string(recordLength));
    }
    if (underHeaderList && record.dz_zip_type <= kZipTransposeDeflate &&
        record.dz_zip_type != layout.headerListZipType) {
        problems.Add(label + ": zip type " + std::to_string(record.dz_zip_type) +
                     " differs from the header list's zip type " + std::to_string(layout.headerListZipType));
    }
}

// Compares the lengths the block states with the room it has, before memory is set aside for the
// result.
void DataWalker::CheckDeflatedLengths(const m4DZRecord& record, const std::string& label, DataBlockRef& ref) {
    Diagnostics& problems = reader.Problems();
    const std::string compressedName(TROVEX_FIELD_NAME(m4DZRecord, dz_data_length));
    const std::string originalName(TROVEX_FIELD_NAME(m4DZRecord, dz_org_data_length));
    const uint64_t room = ref.storedLength - sizeof record;
    if (room != record.dz_data_length) {
        problems.Add(label + ": length " + std::to_string(ref.block.length) + " does not match " +
                     std::to_string(24 + 8 * ref.block.linkCount + sizeof record) + " + " + compressedName + " " +
                     std::to_string(record.dz_data_length));
        // Only a stated length beyond the block's end rules out decoding. If the block has room to
        // spare, the stated length is used and the mismatch is merely reported.
        if (record.dz_data_length > room) ref.decodable = false;
    }
    if (record.dz_org_data_length > kMaxBlockBytes) {
        problems.Add(label + ": " + originalName + " " + std::to_string(record.dz_org_data_length) +
                     " is too large to inflate here (the limit is 256 MiB)");
        ref.decodable = false;
    } else if (record.dz_org_data_length > kMaxDeflateRatio * record.dz_data_length + 1024) {
        problems.Add(label + ": " + originalName + " " + std::to_string(record.dz_org_data_length) +
                     " is more than deflate can produce from " + std::to_string(record.dz_data_length) + " bytes");
        ref.decodable = false;
    }
}

// Adds a block to the totals. dataOffset counts uncompressed bytes and runs on across lists, so
// this must come after CheckEntry, which needs the sum of the blocks before this one.
void DataWalker::Account(const DataBlockRef& ref) {
    ++layout.blocks;
    if (ref.block.id == kIdDZ) {
        ++layout.dzBlocks;
        layout.storedBytes += ref.compressedLength;
    } else {
        ++layout.dtBlocks;
        layout.storedBytes += ref.storedLength;
    }
    layout.originalBytes += ref.originalLength;
    dataOffset += ref.originalLength;
}

// Gives the next block in order, or false at the end or where the chain breaks; the layout's
// complete flag tells the two apart. A data link straight to a block yields just that one. The
// loop also passes over lists without entries.
bool DataWalker::Next(DataBlockRef& ref) {
    if (!started) {
        const bool any = Start();
        if (!any) return false;
        if (layout.root == kIdDT || layout.root == kIdDZ) {
            ref = single;
            Account(ref);
            done = true;
            return true;
        }
    }
    while (!done) {
        if (list && nextEntry < listEntries) return NextInList(ref);
        const uint64_t next = list ? list->Link(dl::dl_dl_next) : 0;
        // EnterList gives listLabel a new value while it holds a reference to the label passed in,
        // so the label of the list being left is copied first.
        const std::string label = listLabel;
        if (!EnterList(label, LinkName(kIdDL, dl::dl_dl_next), next)) return false;
    }
    return false;
}

// Takes one entry of the current list. A link that is 0 or cannot be followed ends the whole walk,
// because without that block's length the offsets after it could not be checked.
bool DataWalker::NextInList(DataBlockRef& ref) {
    const uint32_t i = nextEntry++;
    const std::string linkName = std::string(LinkName(kIdDL, dl::kLinks)) + "[" + std::to_string(i) + "]";
    const uint64_t link = list->Link(dl::kLinks + i);
    if (link == 0) reader.Problems().Add(listLabel + ": " + linkName + " is 0");
    if (link == 0 || !ReadBlock(listLabel, linkName, link, ref)) {
        layout.complete = false;
        done = true;
        return false;
    }
    CheckEntry(ref, i);
    Account(ref);
    return true;
}

// Compares a block's uncompressed length with what its list says about it, either one equal length
// or an offset for each block.
void DataWalker::CheckEntry(const DataBlockRef& ref, uint32_t i) {
    Diagnostics& problems = reader.Problems();
    const std::string where =
        listLabel + ": block " + std::to_string(i) + " (" + BlockLabel(ref.block.id, ref.block.position) + ")";
    // A short block is allowed only at the very end, which is known only once no other block
    // comes. Its message therefore waits, even across lists: with equal length 4096 and blocks of
    // 4096, 1000 and 4096 bytes, the second is reported when the third arrives.
    if (!shortBlock.empty()) {
        problems.Add(shortBlock);
        shortBlock.clear();
    }
    if (listEqual) {
        if (ref.originalLength > listEqualLength) {
            problems.Add(where + " holds " + std::to_string(ref.originalLength) + " bytes, more than the equal length " +
                         std::to_string(listEqualLength));
        } else if (ref.originalLength < listEqualLength) {
            shortBlock = where + " holds " + std::to_string(ref.originalLength) + " bytes, less than the equal length " +
                         std::to_string(listEqualLength) + ", but is not the last block";
        }
    } else if (const std::optional<uint64_t> offset = ListOffset(i); offset && *offset != dataOffset) {
        problems.Add(where + " has offset " + std::to_string(*offset) + ", but the blocks before it hold " +
                     std::to_string(dataOffset) + " bytes");
    }
}

// Empty when the data section ends before this offset; CheckListShape has then already reported
// the wrong size.
std::optional<uint64_t> DataWalker::ListOffset(uint32_t i) const {
    const uint64_t at = sizeof(m4DLRecord) + 8 * uint64_t{i};
    if (!list || at + 8 > list->data.size()) return std::nullopt;
    return list->Element<uint64_t>(i, sizeof(m4DLRecord));
}

// Walks whatever is left without decoding it. The loop body is empty because Next itself does the
// checks and the counting.
const DataLayout& DataWalker::Finish() {
    DataBlockRef ref;
    while (Next(ref)) {
    }
    return layout;
}

BlockDecoder::BlockDecoder(Reader& from, uint64_t inflateBudget, size_t dataGroup)
    : reader(from), budget(inflateBudget), group(dataGroup) {}

// Looks first at the blocks this decoder has taken and then at the claims of all data groups, so
// that a repeat within one group gets its own message.
bool BlockDecoder::ClaimOnce(const DataBlockRef& ref, const std::string& label) {
    // Decoding a block again would give the same bytes again: a file that
    // links one block many times would take time without end.
    if (!decoded.insert(ref.block.position).second) {
        reader.Problems().Add(label + " is linked as data more than once; its records are read once");
        return false;
    }
    if (!reader.ClaimData(ref.block.position, group)) {
        reader.Problems().Add(label + " is linked as data of DG " + std::to_string(*reader.DataOwner(ref.block.position)) +
                              " and of DG " + std::to_string(group) + "; its records are read for the first only");
        return false;
    }
    return true;
}

// Passes the block's plain bytes to sink, in one or more pieces. When it returns false, sink may
// already have had the front part of a DT block, but nothing of a DZ block that failed to inflate.
// An undecodable block adds no message here, since Describe has reported the cause. The catch also
// covers memory that runs out inside sink.
bool BlockDecoder::Decode(const DataBlockRef& ref, const Sink& sink) {
    if (!ref.decodable) return false;
    const std::string label = BlockLabel(ref.block.id, ref.block.position);
    if (!ClaimOnce(ref, label)) return false;
    try {
        if (ref.block.id == kIdDT) return DecodePlain(ref, sink, label);
        if (!TakeFromBudget(ref, label) || !Inflate(ref, label)) return false;
        if (ref.zipType == kZipTransposeDeflate) {
            Untranspose(ref.zipParameter, sink);
        } else {
            sink(inflated.data(), inflated.size());
        }
        return true;
    } catch (const std::bad_alloc&) {
        reader.Problems().Add(label + ": not enough memory to read it");
        return false;
    }
}

// Reads the block in pieces of at most 1 MiB: 2.5 MiB arrive as 1, 1 and 0.5 MiB. An empty block
// succeeds without calling sink.
bool BlockDecoder::DecodePlain(const DataBlockRef& ref, const Sink& sink, const std::string& label) {
    const uint64_t dataStart = ref.block.DataStart();
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(ref.storedLength, kReadChunk)));
    for (uint64_t done = 0; done < ref.storedLength;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(ref.storedLength - done, kReadChunk));
        if (!reader.ReadBytes(dataStart + done, count, chunk.data())) {
            reader.Problems().Add(label + ": its data cannot be read");
            return false;
        }
        sink(chunk.data(), count);
        done += count;
    }
    return true;
}

// The budget is shared by all blocks of the group, so many small blocks are bounded as well as one
// large one. It is charged before inflating, by the stated length.
bool BlockDecoder::TakeFromBudget(const DataBlockRef& ref, const std::string& label) {
    if (ref.originalLength > budget) {
        reader.Problems().Add(label + ": inflating its " + std::to_string(ref.originalLength) +
                              " bytes would pass what the records of the file can need (" +
                              std::to_string(budget) + " bytes more); the rest of the data is not read");
        budget = 0;
        return false;
    }
    budget -= ref.originalLength;
    return true;
}

// Inflates the block into the member buffer, which afterwards holds exactly the stated number of
// bytes. Decode has already turned away blocks too short for their fixed fields or above the size
// limit, so the subtraction cannot wrap and the sizes fit zlib's counters.
bool BlockDecoder::Inflate(const DataBlockRef& ref, const std::string& label) {
    Diagnostics& problems = reader.Problems();
    const uint64_t original = ref.originalLength;
    const uint64_t compressed = std::min(ref.compressedLength, ref.storedLength - sizeof(m4DZRecord));
    uint64_t inputAt = ref.block.DataStart() + sizeof(m4DZRecord);
    // The spare byte also exposes a stream that is too long: with 1000 bytes stated, a longer one
    // brings the total to 1001, which ReportInflate refuses.
    inflated.resize(static_cast<size_t>(original) + 1);  // never empty: zlib wants an output buffer
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        problems.Add(label + ": zlib cannot be initialised");
        return false;
    }
    zs.next_out = inflated.data();
    zs.avail_out = static_cast<uInt>(original + 1);
    int result = Z_OK;
    uint64_t left = compressed;
    // The compressed bytes are read a piece at a time: memory follows the
    // inflated block, not the file.
    while (result == Z_OK) {
        if (zs.avail_in == 0 && left != 0) {
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(left, kReadChunk)));
            // After a failed read the result is still Z_OK, which ReportInflate treats as a stream
            // that ended too early.
            if (!reader.ReadBytes(inputAt, chunk.size(), chunk.data())) break;
            inputAt += chunk.size();
            left -= chunk.size();
            zs.next_in = chunk.data();
            zs.avail_in = static_cast<uInt>(chunk.size());
        }
        // Each call makes progress or fails (Z_BUF_ERROR once the output is
        // full or the input is used up), so the loop ends.
        result = inflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    // What the report needs is collected before inflateEnd releases the stream's state. Unused
    // input is what zlib was given but did not take, plus what was never read.
    const InflateOutcome outcome{result, zs.total_out, zs.avail_in + left, zs.msg != nullptr ? zs.msg : ""};
    inflateEnd(&zs);
    if (!ReportInflate(outcome, original, label)) return false;
    // Dropping the spare byte matters, because Decode and Untranspose take the block's size from
    // this buffer.
    inflated.resize(static_cast<size_t>(original));
    return true;
}

// Judges the result of a finished inflate; false means the bytes must not be used. Bytes behind
// the end of the stream are reported but do no harm to the data.
bool BlockDecoder::ReportInflate(const InflateOutcome& outcome, uint64_t original, const std::string& label) {
    Diagnostics& problems = reader.Problems();
    const std::string originalName(TROVEX_FIELD_NAME(m4DZRecord, dz_org_data_length));
    // This test comes first because a stream that fills the output can end in Z_BUF_ERROR, which
    // would otherwise be reported as compressed data that stop too soon.
    if (outcome.produced > original) {
        problems.Add(label + ": inflates to more than " + originalName + " " + std::to_string(original) + " bytes");
        return false;
    }
    if (outcome.result == Z_DATA_ERROR || outcome.result == Z_NEED_DICT) {
        problems.Add(label + ": the compressed data are damaged (zlib: " +
                     (outcome.message.empty() ? std::string("data error") : outcome.message) + ")");
        return false;
    }
    if (outcome.result != Z_STREAM_END) {
        problems.Add(label + ": the compressed data end before the zlib stream does (" +
                     std::to_string(outcome.produced) + " of " + std::to_string(original) + " bytes inflated)");
        return false;
    }
    if (outcome.produced != original) {
        problems.Add(label + ": inflates to " + std::to_string(outcome.produced) + " bytes, but " + originalName +
                     " says " + std::to_string(original));
        return false;
    }
    if (outcome.unused != 0)
        problems.Add(label + ": " + std::to_string(outcome.unused) + " bytes follow the end of its zlib stream");
    return true;
}

// Needs columns above 0, which CheckZip ensures. With 3 columns, the 7 bytes a0 b0 a1 b1 a2 b2 x
// make 2 rows: a0 a1 a2 and b0 b1 b2 are put back together, and x is passed on last.
void BlockDecoder::Untranspose(uint64_t columns, const Sink& sink) {
    // The block holds byte 0 of every record, then byte 1 of every record,
    // and so on; an incomplete last record follows as is. Records are put
    // back together a piece at a time, so no second copy of the block is held.
    const uint64_t original = inflated.size();
    const uint64_t rows = original / columns;
    // A record longer than a chunk would give 0 rows and a loop that never advances, hence at
    // least 1.
    const uint64_t rowsPerPiece = std::max<uint64_t>(1, kReadChunk / columns);
    for (uint64_t first = 0; first < rows; first += rowsPerPiece) {
        const uint64_t count = std::min(rowsPerPiece, rows - first);
        chunk.resize(static_cast<size_t>(count * columns));
        for (uint64_t c = 0; c < columns; ++c) {
            // Column c starts c * rows bytes into the block, and this piece starts at its row
            // first. The output takes one byte every columns bytes.
            const uint8_t* in = inflated.data() + c * rows + first;
            uint8_t* out = chunk.data() + c;
            for (uint64_t r = 0; r < count; ++r) out[r * columns] = in[r];
        }
        sink(chunk.data(), chunk.size());
    }
    const uint64_t whole = rows * columns;
    if (whole != original) sink(inflated.data() + whole, static_cast<size_t>(original - whole));
}

// Sets the first thing to wait for: a whole record when sorted, an id when records have ids,
// otherwise the length prefix of the only group. Without channel groups it starts out broken and
// takes no bytes.
RecordSplitter::RecordSplitter(const DataGroup& g, Diagnostics& d, std::string l, Sink s)
    : group(g), problems(d), label(std::move(l)), sink(std::move(s)) {
    counts.assign(group.groups.size(), 0);
    // Records with ids are cut one by one, so that every id is checked.
    sorted = group.groups.size() == 1 && !group.groups[0].IsVariableLength() && group.recordIdSize == 0;
    if (group.groups.empty()) {
        broken = true;
        return;
    }
    if (sorted) {
        state = State::Body;
        need = group.RecordLength(group.groups[0]);
    } else if (group.recordIdSize != 0) {
        state = State::Id;
        need = group.recordIdSize;
    } else {
        current = 0;
        state = State::Length;
        need = 4;
    }
}

// Takes the stream in pieces cut anywhere. need is the size of the item awaited, and carry keeps
// its front part between calls. With 8-byte records, pieces of 5 and 11 bytes give two records: 5
// carried bytes are joined by 3, and the other 8 are used in place.
bool RecordSplitter::Feed(const uint8_t* bytes, size_t count) {
    if (broken) return false;
    if (count == 0) return true;
    // Only sorted records of 0 bytes get here, since Complete works off empty bodies in the other
    // layouts at once.
    if (need == 0) {
        problems.Add(label + ": records of 0 bytes cannot hold the " + std::to_string(count) + " bytes stored");
        broken = true;
        return false;
    }
    if (sorted && !sink) {  // only counting
        consumed += count;
        return true;
    }
    while (count != 0 && !broken) {
        if (carry.empty() && count >= need) {
            const auto take = static_cast<size_t>(need);
            // consumed must move on before Complete, because TakeBody stores it as the start of
            // the next record. The size is kept in take since Complete changes need.
            consumed += take;
            Complete(bytes);
            bytes += take;
            count -= take;
            continue;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(need - carry.size(), count));
        carry.insert(carry.end(), bytes, bytes + take);
        consumed += take;
        bytes += take;
        count -= take;
        if (carry.size() == need) {
            Complete(carry.data());
            // The carry is cleared only after Complete, which reads the bytes from it.
            carry.clear();
        }
    }
    return !broken;
}

void RecordSplitter::Complete(const uint8_t* bytes) {
    // A piece that needs no bytes (a record of 0 bytes) completes at once.
    for (;;) {
        bool more = false;
        switch (state) {
            case State::Id: more = TakeId(bytes); break;
            case State::Length: more = TakeLength(bytes); break;
            case State::Body: TakeBody(bytes); break;
        }
        if (!more) return;
        // The next round handles a body of 0 bytes, so no bytes are read; the sink gets a null
        // pointer with length 0.
        bytes = nullptr;
    }
}

// Finds the channel group for a record id and sets what follows it. An unknown id breaks the
// splitter, since the record's length, and with it the start of the next record, is then unknown.
// True asks Complete to finish an empty body right away.
bool RecordSplitter::TakeId(const uint8_t* bytes) {
    const uint64_t id = LittleEndian(bytes, group.recordIdSize);
    size_t found = group.groups.size();
    for (size_t i = 0; i < group.groups.size(); ++i)
        if (group.groups[i].recordId == id) found = i;
    if (found == group.groups.size()) {
        problems.Add(label + ": record id " + std::to_string(id) + " at data offset " + std::to_string(recordStart) +
                     " belongs to no channel group");
        broken = true;
        return false;
    }
    current = found;
    const ChannelGroup& cg = group.groups[current];
    if (cg.IsVariableLength()) {
        state = State::Length;
        need = 4;
        return false;
    }
    state = State::Body;
    // The id has been taken already, so only the data and invalidation bytes are still to come.
    need = uint64_t{cg.dataBytes} + cg.invalBytes;
    return need == 0;
}

// Reads the 4-byte length in front of a variable-length body. A length of 0 is valid and makes an
// empty record, which is counted too.
bool RecordSplitter::TakeLength(const uint8_t* bytes) {
    const auto length = static_cast<uint32_t>(LittleEndian(bytes, 4));
    if (length > kMaxVariableRecord) {
        problems.Add(label + ": a variable-length record of " + std::to_string(length) + " bytes at data offset " +
                     std::to_string(recordStart) + " is too large");
        broken = true;
        return false;
    }
    state = State::Body;
    need = length;
    return need == 0;
}

// Counts and hands over a whole record, then waits for the next one. The sink is called while need
// still holds this record's length. The bytes belong to the caller's piece or to carry, so a sink
// must not keep the pointer.
void RecordSplitter::TakeBody(const uint8_t* bytes) {
    ++counts[current];
    if (sink) sink(current, bytes, static_cast<size_t>(need));
    recordStart = consumed;
    if (sorted) return;
    if (group.recordIdSize != 0) {
        state = State::Id;
        need = group.recordIdSize;
    } else {
        state = State::Length;
        need = 4;
    }
}

// Checks that the data end on a record border, and must run before Counts is used. Sorted records
// without a sink are counted only here: 100 bytes of 8-byte records give 12, with 4 bytes left
// over, which count as a problem only if partialRecords is set. That switch does not affect the
// other layouts.
bool RecordSplitter::Finish(bool partialRecords) {
    if (broken) return false;
    if (sorted) {
        const uint64_t length = group.RecordLength(group.groups[0]);
        if (!sink && length != 0) counts[0] = consumed / length;
        const uint64_t rest = length == 0 ? 0 : consumed % length;
        if (rest != 0 && partialRecords) {
            problems.Add(label + ": the data hold " + std::to_string(consumed) + " bytes, not a whole number of " +
                         std::to_string(length) + "-byte records (" + std::to_string(rest) + " bytes left over)");
            return false;
        }
        return true;
    }
    const State initial = group.recordIdSize != 0 ? State::Id : State::Length;
    // The state is tested too, because the data may end right after an id or a length, when carry
    // is empty but a body is still due.
    if (!carry.empty() || state != initial) {
        problems.Add(label + ": the data end inside a record (" + std::to_string(consumed - recordStart) +
                     " bytes after the last whole record)");
        return false;
    }
    return true;
}

// Runs walker, decoder and splitter over one data group; true only when the chain was complete and
// each block was decoded and cut to the end. The layout and counts are filled in on failure too,
// but the counts may then be too low, or 0 for sorted records without a sink.
bool ReadGroupData(Reader& reader, const DataGroup& group, size_t dgIndex, const RecordSplitter::Sink& sink,
                   std::vector<uint64_t>* counts, DataLayout* layout, bool partialRecords) {
    const std::string label = DataGroupLabel(group, dgIndex);
    const bool sorted = group.IsSorted() && !group.groups[0].IsVariableLength();
    DataWalker walker(reader, label, group.dataLink, sorted ? group.RecordLength(group.groups[0]) : 0);
    // Without channel groups, or with several and no record ids, the bytes
    // cannot be cut into records; the model reports that.
    const bool cuttable = !group.groups.empty() && (group.groups.size() == 1 || group.recordIdSize != 0);
    BlockDecoder decoder(reader, InflateBudget(reader, group), dgIndex);
    RecordSplitter splitter(group, reader.Problems(), label, sink);
    bool ok = cuttable;
    DataBlockRef ref;
    while (walker.Next(ref)) {
        if (!ok) continue;  // go on walking: the layout and the lists are still checked
        // The result of Feed is not passed back through the decoder, so the splitter is asked
        // afterwards whether it broke on this block.
        if (!decoder.Decode(ref, [&](const uint8_t* bytes, size_t count) { splitter.Feed(bytes, count); }) ||
            splitter.Broken())
            ok = false;
    }
    if (!walker.Layout().complete) ok = false;
    // Finish is left out after an earlier failure, as the missing bytes would only cause a second
    // message about an incomplete record.
    if (ok && !splitter.Finish(partialRecords)) ok = false;
    if (layout != nullptr) *layout = walker.Layout();
    if (counts != nullptr) *counts = splitter.Counts();
    return ok;
}

}  // namespace trovex::inspect
