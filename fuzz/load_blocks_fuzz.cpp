// libFuzzer target: the block loader of the test support on arbitrary files.
// From the header block's links it loads every block it can reach (LoadBlock,
// and LoadLinkedBlock with the ids the writer links), follows their links,
// and touches what the loaded objects hold. Damaged input must give null
// blocks, never a crash, a hang or an allocation beyond the file's size.
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>

#include "blocks/text_blocks.h"
#include "blocks/data_lists.h"
#include "file/mdf4_file.h"
#include "tests/support/block_loader.h"
#include "fuzz_input.h"

namespace {

using namespace trovex;

// Reads what a loaded block of each kind offers, as its users would.
uint64_t Touch(m4Block& block) {
    uint64_t sum = block.GetBlockSize() + block.GetLinkCount() + block.GetHeader().reserved;
    if (block.GetHeader().id == kIdTX || block.GetHeader().id == kIdMD) sum += TextOf(static_cast<M4TXBlock&>(block)).size();
    if (block.GetHeader().id == kIdDL) {
        auto& list = static_cast<M4DLBlock&>(block);
        for (uint32_t i = 0; i < list.Elements().Size(); ++i) sum += list.Elements()[i];
        sum += list.dl_count;
    }
    if (block.GetHeader().id == kIdDZ) sum += static_cast<M4DZBlock&>(block).dz_org_data_length;
    uint64_t size = block.GetVariableSize();
    if (block.GetVariablePiece(0, size) != nullptr) sum += size;
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::InputFile input;
    if (!input.Set(data, size)) return 0;
    ReadOnlyFile file;
    if (!file.Open(input.Path())) return 0;

    uint64_t links[6] = {};
    if (!file.Read(MDF4File::kHeaderPosition + 24, sizeof links, links)) return 0;
    std::deque<uint64_t> pending(std::begin(links), std::end(links));
    std::set<uint64_t> seen;
    volatile uint64_t sink = 0;
    // The loader on its own: any position, any id.
    while (!pending.empty() && seen.size() < 4096) {
        const uint64_t at = pending.front();
        pending.pop_front();
        if (at == 0 || !seen.insert(at).second) continue;
        std::unique_ptr<m4Block> block = LoadBlock(file, at);
        if (!block) continue;
        sink = sink + Touch(*block);
        for (uint32_t i = 0; i < block->GetLinkCount() && i < 4096; ++i) pending.push_back(block->GetLink(i));
        // Typed loads: the list behind a header list, the next list and the
        // last block of a list, a conversion behind a channel.
        if (block->GetHeader().id == kIdHL || block->GetHeader().id == kIdDL) {
            if (auto next = LoadLinkedBlock(file, *block, 0, kIdDL)) sink = sink + Touch(*next);
        }
        if (block->GetHeader().id == kIdDL) {
            const auto& list = static_cast<const M4DLBlock&>(*block);
            if (auto last = LoadLinkedBlock(file, *block, list.dl_count, 0)) sink = sink + Touch(*last);
        }
        if (block->GetHeader().id == kIdCN) {
            if (auto conversion = LoadLinkedBlock(file, *block, 4, 0)) sink = sink + Touch(*conversion);
        }
    }
    return 0;
}
