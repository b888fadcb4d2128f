// Appending to a chain of sibling blocks below a parent.
#pragma once

#include <memory>

#include "blocks/m4_block.h"

namespace trovex {

// Every chain grows at its tail: the parent's first-child link is set by the
// first append; each later append links the previous tail, rewrites its fixed
// part (which also stores fields changed on it since) and releases it, so only
// the tail stays in memory. With `previous` the old tail is handed over
// instead of being released.
//
// A child that gets no position (the file is closed) or whose write fails is
// kept as the tail all the same, unlinked, so that no caller is left with a
// dangling object and no link leads to missing bytes.
template <typename Child>
Child* AppendToChain(m4Block& parent, std::unique_ptr<Child>& tail, std::unique_ptr<Child> child,
                     uint32_t firstLink, uint32_t nextLink,
                     std::unique_ptr<Child>* previous = nullptr) {
    if (!child) return nullptr;
    const uint64_t at = child->PlaceWhole(parent.GetFile());
    if (at != 0) {
        if (tail) {
            tail->SetLink(nextLink, at);
            tail->WriteFixed();
        } else {
            parent.SetLink(firstLink, at);
        }
    }
    if (previous != nullptr) *previous = std::move(tail);
    tail = std::move(child);
    return tail.get();
}

}  // namespace trovex
