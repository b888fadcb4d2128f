#include "interface/header_links.h"

#include <cstring>
#include <vector>

namespace trovex {

bool StoreChangedHeaderLinks(MDF4File& file) {
    M4HDBlock& header = file.Header();
    const uint32_t bytes = header.GetLinkCount() * 8u;
    std::vector<uint8_t> stored(bytes);
    // A failed read leaves nothing to compare with: the write decides.
    const bool read = file.Read(header.LinkPosition(0), bytes, stored.data()) == 1;
    if (read && std::memcmp(stored.data(), header.GetLinkData(), bytes) == 0) return true;
    return header.WriteFixed() != 0;
}

}  // namespace trovex
