// CreateCN: one channel with its texts and, for a data channel, its linear
// conversion with its physical range.
#include <algorithm>

#include "blocks/text_blocks.h"
#include "interface/writer_state.h"
#include "trovex.h"

namespace trovex {
namespace {

constexpr int32_t kMasterChannel = 2;
constexpr int32_t kRangeValidFlag = 8;
constexpr uint32_t kCnFlagRangeValid = 8;

// False when the text block could not be written.
template <size_t N>
bool AttachText(m4Block& parent, uint32_t index, const char16_t (&field)[N]) {
    M4TXBlock block(ToUtf8(field, N));
    return parent.AttachChild(block, index);
}

uint8_t SyncTypeOf(int32_t syncType) {
    return syncType >= 1 && syncType <= 4 ? static_cast<uint8_t>(syncType) : 0;
}

bool IsKnownDataType(int32_t dataType) {
    return dataType == 0 || dataType == 2 || dataType == 4;
}

// The physical range is computed in single precision: every input, the
// product and the sum are rounded to 32-bit floats.
double PhysicalLimit(double raw, double factor, double offset) {
    const float product = static_cast<float>(raw) * static_cast<float>(factor);
    const float sum = product + static_cast<float>(offset);
    return static_cast<double>(sum);
}

void DescribeValue(M4CNBlock& channel, const CNDescription& d) {
    if (IsKnownDataType(d.dataType)) {
        channel.cn_data_type = static_cast<uint8_t>(d.dataType);
        channel.cn_bit_offset = 0;
        channel.cn_byte_offset = static_cast<uint32_t>(d.byteOffset);
        channel.cn_bit_count = static_cast<uint32_t>(d.byteCount) * 8u;
    }
    if (d.flags == kRangeValidFlag) {
        channel.cn_flags |= kCnFlagRangeValid;
        channel.cn_val_range_min = d.rangeMin;
        channel.cn_val_range_max = d.rangeMax;
    }
}

// The linear conversion of a data channel, built whole in memory with its
// physical range: its room is taken first, so that its texts follow it in
// the file, then it is written once. Null when it or one of its texts could
// not be written.
std::unique_ptr<M4CCBlock> WriteConversion(MDF4File& file, const CNDescription& d) {
    auto conversion = std::make_unique<M4CCLinear>(d.convOffset, d.convFactor);
    conversion->cc_flags |= M4CCBlock::kFlagPhysicalRangeValid;
    conversion->cc_phy_range_min = PhysicalLimit(d.rangeMin, d.convFactor, d.convOffset);
    conversion->cc_phy_range_max = PhysicalLimit(d.rangeMax, d.convFactor, d.convOffset);
    if (conversion->Place(&file, kPlaceReserveOnly) == 0 ||
        !AttachText(*conversion, M4CCBlock::kIndexName, d.convName) ||
        !AttachText(*conversion, M4CCBlock::kIndexUnit, d.convUnit) ||
        !AttachText(*conversion, M4CCBlock::kIndexComment, d.convComment) || !conversion->Write())
        return nullptr;
    return conversion;
}

// The channel is built whole in memory: its room is taken first, so that its
// texts and its conversion follow it in the file, then it is written once
// and linked into its group last, with the group's rewrite (its
// first-channel link, its cycle count). A call that fails at any step (a
// write, an allocation) leaves no link to the channel and the state as
// before: the same call made again gives one channel.
int32_t AddChannel(WriterState& state, MDF4File& file, const CNDescription& d) {
    auto made = std::make_unique<M4CNBlock>();
    M4CNBlock& channel = *made;
    if (d.channelType == kMasterChannel) {
        channel.cn_type = 2;
        channel.cn_sync_type = SyncTypeOf(d.syncType);
    }
    DescribeValue(channel, d);
    if (channel.Place(&file, kPlaceReserveOnly) == 0 || !AttachText(channel, M4CNBlock::kIndexName, d.name) ||
        !AttachText(channel, M4CNBlock::kIndexUnit, d.unit))
        return 0;
    std::unique_ptr<M4CCBlock> conversion;
    if (d.channelType != kMasterChannel) {
        if (!AttachText(channel, M4CNBlock::kIndexComment, d.comment)) return 0;
        conversion = WriteConversion(file, d);
        if (!conversion) return 0;
        channel.SetLink(M4CNBlock::kIndexConversion, conversion->GetPosition());
    }
    if (!state.currentCG->AppendCN(std::move(made))) return 0;
    state.currentCN = state.currentCG->LastCN();
    if (conversion) state.currentCC = std::move(conversion);
    return 1;
}

}  // namespace
}  // namespace trovex

using namespace trovex;

extern "C" TROVEX_API int32_t CreateCN(const CNDescription* description) {
    return Guarded<int32_t>(0, [&]() -> int32_t {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return Fail(0, NoOpenFile(state.currentFile != nullptr));
        if (description == nullptr) return Fail(0, "no description given (NULL)");
        if (state.currentCG == nullptr) return Fail(0, NoChannelGroup(state.currentDG != nullptr));
        const auto held = HoldRecordStream(state);
        if (AddChannel(state, *file, *description) == 1) return 1;
        return Fail(0, WithSystemError("cannot write the channel, its texts or its conversion"));
    });
}
