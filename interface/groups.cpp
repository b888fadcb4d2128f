// CreateDG, CreateCG and SetCGCycleCount: where the records go.
#include "blocks/text_blocks.h"
#include "interface/writer_state.h"
#include "trovex.h"

namespace trovex {
namespace {

// Appends a data group; the previous one is released with its last channel
// group and channel, so nothing designates them any more.
int32_t AppendDataGroup(WriterState& state, MDF4File& file) {
    state.currentCG = nullptr;
    state.currentCN = nullptr;
    state.currentDG = file.Header().AppendDG(std::make_unique<M4DGBlock>(0));
    return state.currentDG->Write() ? 1 : 0;
}

// False when the text block could not be written.
bool AttachText(m4Block& parent, uint32_t index, const char16_t* text) {
    if (text == nullptr) return true;  // no text at all: the link stays 0
    M4TXBlock block(ToUtf8(text));
    return parent.AttachChild(block, index);
}

}  // namespace
}  // namespace trovex

using namespace trovex;

extern "C" TROVEX_API int32_t CreateDG(void) {
    return Guarded<int32_t>(0, []() -> int32_t {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return 0;
        return AppendDataGroup(state, *file);
    });
}

extern "C" TROVEX_API int32_t CreateCG(const char16_t* name, const char16_t* comment, int32_t dataBytes) {
    return Guarded<int32_t>(0, [&]() -> int32_t {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return 0;
        // Every write of the call counts: a group whose data group or texts
        // did not reach the file is reported as failed.
        bool written = state.currentDG != nullptr || AppendDataGroup(state, *file) == 1;
        state.currentCN = nullptr;
        state.currentCG = state.currentDG->AppendCG(std::make_unique<M4CGBlock>(1, false));
        written = state.currentDG->Write() && written;
        M4CGBlock& group = *state.currentCG;
        written = AttachText(group, M4CGBlock::kIndexName, name) && written;
        written = AttachText(group, M4CGBlock::kIndexComment, comment) && written;
        file->RegisterCycleCounter(group, group.cg_record_id);
        group.cg_data_bytes = static_cast<uint32_t>(dataBytes);
        group.cg_inval_bytes = 0;
        return group.Write() && written ? 1 : 0;
    });
}

extern "C" TROVEX_API void SetCGCycleCount(uint64_t count) {
    GuardedVoid([&] {
        WriterState& state = Writer();
        M4CGBlock* group = state.currentCG;
        if (group == nullptr) return;
        // Once records are stored for the group, its count is theirs.
        const m4DZStream* stream = state.recordStream.get();
        if (stream != nullptr && stream->ChannelGroupOrigin() == group->Origin() &&
            stream->StoredRecords() != 0)
            return;
        group->cg_cycle_count = count;
    });
}
