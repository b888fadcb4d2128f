/*
 * Starts a measurement file and extends the two chains hanging from its header block. Create fills
 * a zeroed 64-byte buffer, writes it at offset 0 and places the header block only if that write
 * succeeded; failure at either step discards the file.
 */
#include "file/mdf4_file.h"

#include "blocks/chain.h"

#include <cstdio>
#include <cstring>

namespace trovex {

void CopyPadded(uint8_t* field, size_t width, const char* text, bool fill) {
    size_t i = 0;
    for (; i < width && text[i] != '\0'; ++i) field[i] = static_cast<uint8_t>(text[i]);
    // A text that exactly fills the field gets no terminator, so readers must rely on the width.
    if (i == width) return;
    if (fill) {
        std::memset(field + i, ' ', width - i);
    } else {
        // Later bytes keep their previous content.
        field[i] = 0;
    }
}

int MDF4File::Create(const char16_t* path, const char* program, int32_t version) {
    if (!mDirectFile::Create(path)) return 0;
    uint8_t identification[kIdentificationSize]{};
    CopyPadded(identification, 8, "MDF", true);
    char versionText[20];
    // 410 gives "4.10"; the two-digit remainder turns 401 into "4.01", not "4.1".
    std::snprintf(versionText, sizeof versionText, "%d.%02d", version / 100, version % 100);
    CopyPadded(identification + 8, 8, versionText, true);
    CopyPadded(identification + 16, 8, program != nullptr ? program : "trovex", true);
    const auto versionNumber = static_cast<uint16_t>(version);
    // Low byte first on any host: 410 is 0x019A, stored as 9A 01.
    identification[28] = static_cast<uint8_t>(versionNumber & 0xFF);
    identification[29] = static_cast<uint8_t>(versionNumber >> 8);
    // Without its header block at 64 the file is no measurement file either.
    // A file this call made goes again; one that was there stays, empty.
    if (!Write(0, sizeof identification, identification) || headerBlock.PlaceWhole(this) == 0) {
        CloseAndDiscard(path);
        return 0;
    }
    return 1;
}

bool M4HDBlock::AppendFH(std::unique_ptr<M4FHBlock> history) {
    return AppendToChain(*this, lastFH, std::move(history), kIndexFirstFH, M4FHBlock::kIndexNext);
}

bool M4HDBlock::AppendDG(std::unique_ptr<M4DGBlock> group) {
    return AppendToChainOrDrop(*this, lastDG, std::move(group), kIndexFirstDG, M4DGBlock::kIndexNext);
}


}  // namespace trovex
