// CreateDG, CreateCG and SetCGCycleCount: where the records go.
#include "blocks/text_blocks.h"
#include "interface/writer_state.h"
#include "trovex.h"

namespace trovex {
namespace {

// Appends a data group, written once and linked from the previous one (the
// first from the header block, which SaveMDF4 writes). The previous one is
// released with its last channel group and channel, so nothing designates
// them any more.
int32_t AppendDataGroup(WriterState& state, MDF4File& file) {
    state.currentCG = nullptr;
    state.currentCN = nullptr;
    const bool linked = file.Header().AppendDG(std::make_unique<M4DGBlock>(0));
    state.currentDG = file.Header().LastDG();
    return linked ? 1 : 0;
}

// False when the text block could not be written.
bool AttachText(m4Block& parent, uint32_t index, const char16_t* text) {
    if (text == nullptr) return true;  // no text at all: the link stays 0
    M4TXBlock block(ToUtf8(text));
    return parent.AttachChild(block, index);
}

// Hangs the group into the current data group, which is rewritten only for
// its first group: later ones are linked from the group before. The group becomes the current one even when it
// could not be written or linked: the host's next calls describe it (and
// report that they are cut off with it).
bool LinkChannelGroup(WriterState& state, std::unique_ptr<M4CGBlock> made) {
    M4DGBlock& data = *state.currentDG;
    const bool first = !data.HasLink(M4DGBlock::kIndexFirstCG);
    bool linked = data.AppendCG(std::move(made));
    state.currentCG = data.LastCG();
    // The first group's link reaches the file with the data group's rewrite.
    if (first && !data.Write()) state.currentCG->MarkCutOff();
    return linked && !state.currentCG->IsCutOff();
}

// The channel group is built whole in memory: its room is taken first, so
// that its texts follow it in the file, then it is written once and linked
// last. A text that cannot even be converted (out of memory) still leaves
// the group linked and current, without that text.
bool AppendChannelGroup(WriterState& state, MDF4File& file, const char16_t* name, const char16_t* comment,
                        int32_t dataBytes) {
    auto made = std::make_unique<M4CGBlock>(1, false);
    made->cg_data_bytes = static_cast<uint32_t>(dataBytes);
    made->cg_inval_bytes = 0;
    made->Place(&file, kPlaceReserveOnly);
    bool texts = false;
    try {
        texts = AttachText(*made, M4CGBlock::kIndexName, name);
        texts = AttachText(*made, M4CGBlock::kIndexComment, comment) && texts;
    } catch (...) {
        LinkChannelGroup(state, std::move(made));
        throw;
    }
    return LinkChannelGroup(state, std::move(made)) && texts;
}

}  // namespace
}  // namespace trovex

using namespace trovex;

extern "C" TROVEX_API int32_t CreateDG(void) {
    return Guarded<int32_t>(0, []() -> int32_t {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return Fail(0, NoOpenFile(state.currentFile != nullptr));
        if (AppendDataGroup(state, *file) == 1) return 1;
        return Fail(0, WithSystemError("cannot write the data group"));
    });
}

extern "C" TROVEX_API int32_t CreateCG(const char16_t* name, const char16_t* comment, int32_t dataBytes) {
    return Guarded<int32_t>(0, [&]() -> int32_t {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return Fail(0, NoOpenFile(state.currentFile != nullptr));
        // Every write of the call counts: a group whose data group, texts or
        // link did not reach the file is reported as failed.
        bool written = state.currentDG != nullptr || AppendDataGroup(state, *file) == 1;
        state.currentCN = nullptr;
        written = AppendChannelGroup(state, *file, name, comment, dataBytes) && written;
        return written ? 1 : Fail(0, WithSystemError("cannot write the channel group, its texts or its data group"));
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
