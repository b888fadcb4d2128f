// CreateDG, CreateCG and SetCGCycleCount: where the records go.

#include "blocks/text_blocks.h"
#include "interface/writer_state.h"
#include "trovex.h"

namespace trovex {
namespace {

// Appends a data group, written once and linked from the previous one (the
// first from the header block, which SaveMDF4 writes). The previous one is
// released with its last channel group and channel, so nothing designates
// them any more. A data group that cannot be written and linked is not kept:
// the state stays as before the call.
int32_t AppendDataGroup(WriterState& state, MDF4File& file) {
    if (!file.Header().AppendDG(std::make_unique<M4DGBlock>(0))) return 0;
    state.currentDG = file.Header().LastDG();
    state.currentCG = nullptr;
    state.currentCN = nullptr;
    return 1;
}

// Whether the record stream has started the data of `data`: without record
// ids a data group with data holds one channel group's records.
bool HoldsData(const WriterState& state, const M4DGBlock* data) {
    return data != nullptr && state.recordStream && state.recordStream->GroupPosition() == data->GetPosition();
}

// False when the text block could not be written.
bool AttachText(m4Block& parent, uint32_t index, const char16_t* text) {
    if (text == nullptr) return true;  // no text at all: the link stays 0
    M4TXBlock block(ToUtf8(text));
    return parent.AttachChild(block, index);
}

// Hangs the group into `data` (the first from dg_cg_first, which the data
// group's rewrite stores, later ones from the group before), and `madeData`,
// the data group made for it if any, into the header block's chain. False
// when that did not all reach the file.
bool LinkChannelGroup(MDF4File& file, M4DGBlock& data, std::unique_ptr<M4CGBlock> made,
                      std::unique_ptr<M4DGBlock> madeData) {
    return data.AppendCG(std::move(made)) && (!madeData || file.Header().AppendDG(std::move(madeData)));
}

// The channel group is built whole in memory: its room is taken first, so
// that its texts follow it in the file, then it is written once and linked
// last. Without a current data group one is made the same way: its room
// first, linked from the header block once the group is in it. A call that
// fails at any step (a write, an allocation) leaves nothing linked and the
// state as before, so that the same call made again gives one group.
bool AppendChannelGroup(WriterState& state, MDF4File& file, const char16_t* name, const char16_t* comment,
                        int32_t dataBytes) {
    std::unique_ptr<M4DGBlock> madeData;
    if (state.currentDG == nullptr) {
        madeData = std::make_unique<M4DGBlock>(0);
        if (madeData->Place(&file, kPlaceReserveOnly) == 0) return false;
    }
    M4DGBlock& data = madeData ? *madeData : *state.currentDG;
    auto made = std::make_unique<M4CGBlock>(1, false);
    made->cg_data_bytes = static_cast<uint32_t>(dataBytes);
    made->cg_inval_bytes = 0;
    if (made->Place(&file, kPlaceReserveOnly) == 0) return false;
    if (!AttachText(*made, M4CGBlock::kIndexName, name) || !AttachText(*made, M4CGBlock::kIndexComment, comment))
        return false;
    if (!LinkChannelGroup(file, data, std::move(made), std::move(madeData))) return false;
    state.currentDG = &data;
    state.currentCG = data.LastCG();
    state.currentCN = nullptr;
    return true;
}

}  // namespace
}  // namespace trovex

using namespace trovex;

extern "C" TROVEX_API int32_t CreateDG(void) {
    return Guarded<int32_t>(0, []() -> int32_t {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return Fail(0, NoOpenFile(state.currentFile != nullptr));
        const auto held = HoldRecordStream(state);
        if (AppendDataGroup(state, *file) == 1) return 1;
        return Fail(0, WithSystemError("cannot write the data group"));
    });
}

extern "C" TROVEX_API int32_t CreateCG(const char16_t* name, const char16_t* comment, int32_t dataBytes) {
    return Guarded<int32_t>(0, [&]() -> int32_t {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return Fail(0, NoOpenFile(state.currentFile != nullptr));
        // A record of -1 bytes would be one of 4 GiB - 1.
        if (dataBytes < 0) return Fail(0, "records of " + std::to_string(dataBytes) + " bytes cannot be");
        if (HoldsData(state, state.currentDG))
            return Fail(0, "the data group holds records, whose group would have no record id to tell them from "
                           "this one's: CreateDG comes first");
        const auto held = HoldRecordStream(state);
        if (AppendChannelGroup(state, *file, name, comment, dataBytes)) return 1;
        return Fail(0, WithSystemError("cannot write the channel group, its texts or its data group"));
    });
}

extern "C" TROVEX_API void SetCGCycleCount(uint64_t count) {
    GuardedVoid([&] {
        WriterState& state = Writer();
        M4CGBlock* group = state.currentCG;
        if (group == nullptr) return ReportFailure(NoChannelGroup(state.currentDG != nullptr));
        // Once records are stored for the group, its count is theirs.
        const m4DZStream* stream = state.recordStream.get();
        if (stream != nullptr && stream->ChannelGroupOrigin() == group->Origin() &&
            stream->StoredRecords() != 0)
            return ReportFailure("the group holds records already, whose number is its cycle count; " +
                                 std::to_string(count) + " is not stored");
        group->cg_cycle_count = count;
    });
}
