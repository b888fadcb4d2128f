// CreateHD and CreateFH: the header block's comment and start time, and the
// file-history chain below it.
#include <cstdint>
#include <cstring>
#include <string>

#include "blocks/text_blocks.h"
#include "interface/writer_state.h"
#include "trovex.h"

namespace trovex {
namespace {

// MDF 4 defines two time flags: bit 0, the time is local; bit 1, the zone
// and daylight-saving offsets are valid.
constexpr uint32_t kDefinedTimeFlags = 3;
// The start time is stored as unsigned nanoseconds since 1970: the last
// second that fits lies in the year 2554.
constexpr int64_t kLastStartSecond = static_cast<int64_t>(UINT64_MAX / 1000000000ull);

// Why the header block cannot take the start time and flags; empty when it can.
std::string UnstorableStart(int64_t startTime, uint32_t timeFlags) {
    if (startTime < 0 || startTime > kLastStartSecond)
        return "start time " + std::to_string(startTime) + " lies outside 1970 to 2554, which the header block holds";
    if ((timeFlags & ~kDefinedTimeFlags) != 0)
        return "time flags " + std::to_string(timeFlags) + " set bits MDF 4 does not define (only 1 and 2 are)";
    return "";
}

}  // namespace
}  // namespace trovex

using namespace trovex;

extern "C" TROVEX_API void CreateHD(const char16_t* comment, int64_t startTime, uint32_t timeFlags) {
    GuardedVoid([&] {
        MDF4File* file = Writer().OpenFile();
        if (file == nullptr) return ReportFailure(NoOpenFile(Writer().currentFile != nullptr));
        const std::string unstorable = UnstorableStart(startTime, timeFlags);
        if (!unstorable.empty()) return ReportFailure(unstorable);
        M4HDBlock& header = file->Header();
        // Only the first comment is kept: the MD block is written once.
        if (comment != nullptr && !header.HasLink(M4HDBlock::kIndexComment)) {
            M4MDBlock text(ToUtf8(comment));
            const uint64_t at = text.PlaceWhole(file);
            if (at != 0) header.SetLink(M4HDBlock::kIndexComment, at);
            else ReportFailure(WithSystemError("cannot write the comment"));
        }
        header.hd_start_time_ns = static_cast<uint64_t>(startTime) * 1000000000ull;
        header.hd_tz_offset_min = 0;
        header.hd_dst_offset_min = 0;
        header.hd_time_flags = static_cast<uint8_t>(timeFlags);
        if (!header.Write()) ReportFailure(WithSystemError("cannot write the header block"));
    });
}

extern "C" TROVEX_API void CreateFH(const char16_t* comment) {
    GuardedVoid([&] {
        WriterState& state = Writer();
        MDF4File* file = state.OpenFile();
        if (file == nullptr) return ReportFailure(NoOpenFile(state.currentFile != nullptr));
        auto history = std::make_unique<M4FHBlock>();
        // Reserve the FH block first so that its comment lands right behind it.
        history->Place(file, kPlaceReserveOnly);
        if (comment != nullptr) {
            M4MDBlock text(ToUtf8(comment));
            history->SetComment(text);
        }
        static_assert(sizeof(m4TimeRecord) <= sizeof(m4FHRecord));
        std::memcpy(static_cast<m4FHRecord*>(history.get()), &state.startTime, sizeof(m4TimeRecord));
        if (!file->Header().AppendFH(std::move(history)))
            ReportFailure(WithSystemError("cannot write the file-history block"));
        state.currentFH = file->Header().LastFH();
    });
}
