#include "data.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "blocks/data_blocks.h"
#include "blocks/data_lists.h"

namespace trovex::inspect {

namespace {

// Larger blocks are refused rather than inflated: the format advises at
// most 4 MiB per block, and memory must stay bounded for hostile files.
constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;
// Deflate cannot expand by more than about 1032:1.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr uint32_t kMaxVariableRecord = uint32_t{1} << 30;

uint64_t LittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

std::string DataGroupLabel(const DataGroup& group, size_t dgIndex) {
    return "DG " + std::to_string(dgIndex) + " at " + Hex(group.position);
}

DataWalker::DataWalker(Reader& r, std::string label, uint64_t link, uint64_t length)
    : reader(r), from(std::move(label)), dataLink(link), recordLength(length) {}

bool DataWalker::Start() {
    started = true;
    if (dataLink == 0) {
        done = true;
        return false;
    }
    std::optional<BlockInfo> info = reader.Follow(from, "dg_data", dataLink, {kIdDT, kIdDZ, kIdDL, kIdHL});
    if (!info) {
        layout.complete = false;
        done = true;
        return false;
    }
    layout.root = info->id;
    layout.rootPosition = info->position;
    if (info->id == kIdDT || info->id == kIdDZ) {
        Describe(*info, from, "dg_data", single);
        return true;
    }
    if (info->id == kIdHL) {
        std::unique_ptr<M4HLBlock> header = reader.LoadAs<M4HLBlock>(*info);
        if (!header) {
            layout.complete = false;
            done = true;
            return false;
        }
        underHeaderList = true;
        layout.headerListFlags = header->hl_flags;
        layout.headerListZipType = header->hl_zip_type;
        const std::string label = "HL block at " + Hex(info->position) + " (dg_data of " + from + ")";
        if (header->hl_zip_type > 1)
            reader.Problems().Add(label + ": unknown zip type " + std::to_string(header->hl_zip_type));
        return EnterList(label, "hl_dl_first", header->GetLink(M4HLBlock::kIndexFirstDL));
    }
    return EnterList(from, "dg_data", dataLink);
}

bool DataWalker::EnterList(const std::string& linkFrom, const char* linkName, uint64_t at) {
    list.reset();
    listEntries = nextEntry = 0;
    if (at == 0) {
        done = true;
        return false;
    }
    Diagnostics& problems = reader.Problems();
    if (!listsSeen.insert(at).second) {
        problems.Add(linkFrom + ": " + linkName + " links back to DL block at " + Hex(at) +
                     ", which is already in the chain");
        layout.complete = false;
        done = true;
        return false;
    }
    std::optional<BlockInfo> info = reader.Follow(linkFrom, linkName, at, {kIdDL});
    if (info) list = reader.LoadAs<M4DLBlock>(*info);
    if (!list) {
        layout.complete = false;
        done = true;
        return false;
    }
    listLabel = "DL block at " + Hex(at) + " (list " + std::to_string(layout.lists) + " of " + from + ")";
    ++layout.lists;
    const uint64_t count = list->dl_count;
    const uint64_t links = info->linkCount;
    const uint64_t linked = links == 0 ? 0 : links - 1;
    if (linked != count) {
        problems.Add(listLabel + ": dl_count is " + std::to_string(count) + ", but the list links " +
                     std::to_string(linked) + " data blocks");
    }
    listEntries = static_cast<uint32_t>(std::min(count, linked));
    listEqual = (list->dl_flags & M4DLBlock::kFlagEqualLength) != 0;
    // With the count in doubt, the data section is measured by the links.
    const uint64_t entries = linked;
    const uint64_t arrays = static_cast<uint64_t>(std::popcount(static_cast<unsigned>(list->dl_flags & 0x0E)));
    const uint64_t dataSize = info->length - 24 - 8 * links;
    const uint64_t expected = 8 + (listEqual ? 8 : 8 * entries) + 8 * entries * arrays;
    if (dataSize != expected) {
        problems.Add(listLabel + ": data section of " + std::to_string(dataSize) + " bytes, but dl_flags " +
                     Hex(list->dl_flags) + " and " + std::to_string(entries) + " data blocks need " +
                     std::to_string(expected));
    }
    if (listEqual) {
        ++layout.equalLengthLists;
        listEqualLength = list->Elements().Size() != 0 ? list->Elements()[0] : 0;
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

bool DataWalker::ReadBlock(const std::string& linkFrom, const std::string& linkName, uint64_t at,
                           DataBlockRef& ref) {
    std::optional<BlockInfo> info = reader.Follow(linkFrom, linkName.c_str(), at, {kIdDT, kIdDZ});
    if (!info) return false;
    Describe(*info, linkFrom, linkName, ref);
    return true;
}

void DataWalker::Describe(const BlockInfo& info, const std::string& linkFrom, const std::string& linkName,
                          DataBlockRef& ref) {
    const uint64_t at = info.position;
    ref = DataBlockRef{};
    ref.block = info;
    const uint64_t dataStart = 24 + 8 * info.linkCount;
    const uint64_t dataSize = info.length - dataStart;
    if (info.id == kIdDT) {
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
        problems.Add(label + ": dz_org_block_type is \"" +
                     OneLine(std::string(record.dz_org_block_type, 2)) + "\", expected DT");
        ref.decodable = false;
    }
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
    if (dataSize - sizeof record != record.dz_data_length) {
        problems.Add(label + ": length " + std::to_string(info.length) + " does not match " +
                     std::to_string(dataStart + sizeof record) + " + dz_data_length " +
                     std::to_string(record.dz_data_length));
        if (record.dz_data_length > dataSize - sizeof record) ref.decodable = false;
    }
    if (record.dz_org_data_length > kMaxBlockBytes) {
        problems.Add(label + ": dz_org_data_length " + std::to_string(record.dz_org_data_length) +
                     " is too large to inflate here (the limit is 1 GiB)");
        ref.decodable = false;
    } else if (record.dz_org_data_length > kMaxDeflateRatio * record.dz_data_length + 1024) {
        problems.Add(label + ": dz_org_data_length " + std::to_string(record.dz_org_data_length) +
                     " is more than deflate can produce from " + std::to_string(record.dz_data_length) + " bytes");
        ref.decodable = false;
    }
}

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
    Diagnostics& problems = reader.Problems();
    while (!done) {
        if (list && nextEntry < listEntries) {
            const uint32_t i = nextEntry++;
            const std::string linkName = "dl_data[" + std::to_string(i) + "]";
            const uint64_t link = list->GetLink(1 + i);
            if (link == 0) {
                problems.Add(listLabel + ": " + linkName + " is 0");
                layout.complete = false;
                done = true;
                return false;
            }
            if (!ReadBlock(listLabel, linkName, link, ref)) {
                layout.complete = false;
                done = true;
                return false;
            }
            const std::string where = listLabel + ": block " + std::to_string(i) + " (" +
                                      BlockLabel(ref.block.id, ref.block.position) + ")";
            if (!shortBlock.empty()) {
                problems.Add(shortBlock);
                shortBlock.clear();
            }
            if (listEqual) {
                if (ref.originalLength > listEqualLength) {
                    problems.Add(where + " holds " + std::to_string(ref.originalLength) +
                                 " bytes, more than the equal length " + std::to_string(listEqualLength));
                } else if (ref.originalLength < listEqualLength) {
                    shortBlock = where + " holds " + std::to_string(ref.originalLength) +
                                 " bytes, less than the equal length " + std::to_string(listEqualLength) +
                                 ", but is not the last block";
                }
            } else if (i < list->Elements().Size() && list->Elements()[i] != dataOffset) {
                problems.Add(where + " has offset " + std::to_string(list->Elements()[i]) +
                             ", but the blocks before it hold " + std::to_string(dataOffset) + " bytes");
            }
            Account(ref);
            return true;
        }
        const uint64_t next = list ? list->GetLink(M4DLBlock::kIndexNext) : 0;
        const std::string label = listLabel;
        if (!EnterList(label, "dl_dl_next", next)) return false;
    }
    return false;
}

const DataLayout& DataWalker::Finish() {
    DataBlockRef ref;
    while (Next(ref)) {
    }
    return layout;
}

bool BlockDecoder::Decode(const DataBlockRef& ref, const Sink& sink) {
    if (!ref.decodable) return false;
    const BlockInfo& info = ref.block;
    const uint64_t dataStart = info.position + 24 + 8 * info.linkCount;
    Diagnostics& problems = reader.Problems();
    const std::string label = BlockLabel(info.id, info.position);
    try {
        if (info.id == kIdDT) {
            plain.resize(static_cast<size_t>(std::min<uint64_t>(ref.storedLength, kReadChunk)));
            for (uint64_t done = 0; done < ref.storedLength;) {
                const size_t chunk = static_cast<size_t>(std::min<uint64_t>(ref.storedLength - done, kReadChunk));
                if (!reader.ReadBytes(dataStart + done, chunk, plain.data())) {
                    problems.Add(label + ": its data cannot be read");
                    return false;
                }
                sink(plain.data(), chunk);
                done += chunk;
            }
            return true;
        }
        std::unique_ptr<M4DZBlock> dz = reader.LoadAs<M4DZBlock>(info);
        if (!dz) return false;
        const uint64_t available = dz->Elements().Size();
        const uint64_t compressed = std::min(ref.compressedLength, available);
        const uint64_t original = ref.originalLength;
        inflated.resize(static_cast<size_t>(original) + 1);  // never empty: zlib wants an output buffer
        uint8_t input = 0;
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK) {
            problems.Add(label + ": zlib cannot be initialised");
            return false;
        }
        zs.next_in = compressed != 0 ? const_cast<Bytef*>(dz->Elements().Data()) : &input;
        zs.avail_in = static_cast<uInt>(compressed);
        zs.next_out = inflated.data();
        zs.avail_out = static_cast<uInt>(original);
        int result = inflate(&zs, Z_FINISH);
        bool more = false;
        if (result != Z_STREAM_END && zs.avail_out == 0) {
            // The output is full: see whether the stream holds more than promised.
            uint8_t extra[256];
            zs.next_out = extra;
            zs.avail_out = sizeof extra;
            result = inflate(&zs, Z_FINISH);
            more = zs.avail_out < sizeof extra;
        }
        const uint64_t produced = zs.total_out;
        const uInt unused = zs.avail_in;
        const std::string message = zs.msg != nullptr ? zs.msg : "";
        inflateEnd(&zs);
        if (more) {
            problems.Add(label + ": inflates to more than dz_org_data_length " + std::to_string(original) + " bytes");
            return false;
        }
        if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            problems.Add(label + ": the compressed data are damaged (zlib: " +
                         (message.empty() ? std::string("data error") : message) + ")");
            return false;
        }
        if (result != Z_STREAM_END) {
            problems.Add(label + ": the compressed data end before the zlib stream does (" +
                         std::to_string(produced) + " of " + std::to_string(original) + " bytes inflated)");
            return false;
        }
        if (produced != original) {
            problems.Add(label + ": inflates to " + std::to_string(produced) + " bytes, but dz_org_data_length says " +
                         std::to_string(original));
            return false;
        }
        if (unused != 0) {
            problems.Add(label + ": " + std::to_string(unused) + " bytes follow the end of its zlib stream");
        }
        if (ref.zipType != kZipTransposeDeflate) {
            sink(inflated.data(), static_cast<size_t>(original));
            return true;
        }
        // Undo the transposition: the block holds byte 0 of every record, then
        // byte 1 of every record, and so on; an incomplete last record follows as is.
        const uint64_t columns = ref.zipParameter;
        const uint64_t rows = original / columns;
        plain.resize(static_cast<size_t>(original));
        for (uint64_t c = 0; c < columns && rows != 0; ++c) {
            const uint8_t* in = inflated.data() + c * rows;
            uint8_t* out = plain.data() + c;
            for (uint64_t r = 0; r < rows; ++r) out[r * columns] = in[r];
        }
        const uint64_t whole = rows * columns;
        std::memcpy(plain.data() + whole, inflated.data() + whole, static_cast<size_t>(original - whole));
        sink(plain.data(), static_cast<size_t>(original));
        return true;
    } catch (const std::bad_alloc&) {
        problems.Add(label + ": not enough memory to read it");
        return false;
    }
}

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

bool RecordSplitter::Feed(const uint8_t* bytes, size_t count) {
    if (broken) return false;
    if (count == 0) return true;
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
            carry.clear();
        }
    }
    return !broken;
}

void RecordSplitter::Complete(const uint8_t* bytes) {
    const auto deliver = [&](const uint8_t* record, size_t length) {
        ++counts[current];
        if (sink) sink(current, record, length);
    };
    for (;;) {
        switch (state) {
            case State::Id: {
                const uint64_t id = LittleEndian(bytes, group.recordIdSize);
                size_t found = group.groups.size();
                for (size_t i = 0; i < group.groups.size(); ++i)
                    if (group.groups[i].recordId == id) found = i;
                if (found == group.groups.size()) {
                    problems.Add(label + ": record id " + std::to_string(id) + " at data offset " +
                                 std::to_string(recordStart) + " belongs to no channel group");
                    broken = true;
                    return;
                }
                current = found;
                const ChannelGroup& cg = group.groups[current];
                if (cg.IsVariableLength()) {
                    state = State::Length;
                    need = 4;
                    return;
                }
                state = State::Body;
                need = uint64_t{cg.dataBytes} + cg.invalBytes;
                if (need != 0) return;
                bytes = nullptr;
                continue;  // a record without bytes is complete at once
            }
            case State::Length: {
                const auto length = static_cast<uint32_t>(LittleEndian(bytes, 4));
                if (length > kMaxVariableRecord) {
                    problems.Add(label + ": a variable-length record of " + std::to_string(length) +
                                 " bytes at data offset " + std::to_string(recordStart) + " is too large");
                    broken = true;
                    return;
                }
                state = State::Body;
                need = length;
                if (need != 0) return;
                bytes = nullptr;
                continue;
            }
            case State::Body: {
                if (sorted) {
                    deliver(bytes, static_cast<size_t>(need));
                    recordStart = consumed;
                    return;
                }
                deliver(bytes, static_cast<size_t>(need));
                recordStart = consumed;
                if (group.recordIdSize != 0) {
                    state = State::Id;
                    need = group.recordIdSize;
                } else {
                    state = State::Length;
                    need = 4;
                }
                return;
            }
        }
    }
}

bool RecordSplitter::Finish() {
    if (broken) return false;
    if (sorted) {
        const uint64_t length = group.RecordLength(group.groups[0]);
        if (!sink && length != 0) counts[0] = consumed / length;
        const uint64_t rest = length == 0 ? 0 : consumed % length;
        if (rest != 0) {
            problems.Add(label + ": the data hold " + std::to_string(consumed) + " bytes, not a whole number of " +
                         std::to_string(length) + "-byte records (" + std::to_string(rest) + " bytes left over)");
            return false;
        }
        return true;
    }
    const State initial = group.recordIdSize != 0 ? State::Id : State::Length;
    if (!carry.empty() || state != initial) {
        problems.Add(label + ": the data end inside a record (" + std::to_string(consumed - recordStart) +
                     " bytes after the last whole record)");
        return false;
    }
    return true;
}

bool ReadGroupData(Reader& reader, const DataGroup& group, size_t dgIndex, const RecordSplitter::Sink& sink,
                   std::vector<uint64_t>* counts, DataLayout* layout) {
    const std::string label = DataGroupLabel(group, dgIndex);
    const bool sorted = group.IsSorted() && !group.groups[0].IsVariableLength();
    DataWalker walker(reader, label, group.dataLink, sorted ? group.RecordLength(group.groups[0]) : 0);
    // Without channel groups, or with several and no record ids, the bytes
    // cannot be cut into records; the model reports that.
    const bool cuttable = !group.groups.empty() && (group.groups.size() == 1 || group.recordIdSize != 0);
    BlockDecoder decoder(reader);
    RecordSplitter splitter(group, reader.Problems(), label, sink);
    bool ok = cuttable;
    DataBlockRef ref;
    while (walker.Next(ref)) {
        if (!ok) continue;  // go on walking: the layout and the lists are still checked
        if (!decoder.Decode(ref, [&](const uint8_t* bytes, size_t count) { splitter.Feed(bytes, count); }) ||
            splitter.Broken())
            ok = false;
    }
    if (!walker.Layout().complete) ok = false;
    if (ok && !splitter.Finish()) ok = false;
    if (layout != nullptr) *layout = walker.Layout();
    if (counts != nullptr) *counts = splitter.Counts();
    return ok;
}

}  // namespace trovex::inspect
