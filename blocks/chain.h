// Appending to a chain of sibling blocks below a parent.
#pragma once

#include <memory>

#include "blocks/m4_block.h"

namespace trovex {

// Every chain grows at its tail. A child written at its place is linked: the
// first child from the parent's first-child link, which is set in memory only
// (the caller writes the parent); each later one from the old tail, whose
// fixed part is rewritten (which also stores fields changed on it since).
// True when the link is in place and what it hangs from is reachable; a link
// that cannot be written is taken back in memory too, so the tail says what
// the file shows.
template <typename Child>
bool LinkToTail(m4Block& parent, const std::unique_ptr<Child>& tail, uint64_t childAt, uint32_t firstLink,
                uint32_t nextLink) {
    if (tail ? tail->IsCutOff() : parent.IsCutOff()) return false;
    if (!tail) {
        parent.SetLink(firstLink, childAt);
        return true;
    }
    tail->SetLink(nextLink, childAt);
    if (tail->WriteFixed() != 0) return true;
    tail->SetLink(nextLink, 0);
    return false;
}

// Writes the child whole at its place (a child reserved before keeps its
// room), links it and makes it the tail; the old tail is released, so only
// the tail stays in memory, or handed to `previous`. True when the child is
// in the file and linked. A child that gets no position (the file is closed),
// whose write fails, or whose link cannot be written becomes the tail all the
// same, so that the caller always has the block it made, but cut off: false
// then, for it and for every block appended after it, and no link leads to
// missing bytes. Null changes nothing.
template <typename Child>
bool AppendToChain(m4Block& parent, std::unique_ptr<Child>& tail, std::unique_ptr<Child> child,
                   uint32_t firstLink, uint32_t nextLink, std::unique_ptr<Child>* previous = nullptr) {
    if (!child) return false;
    const uint64_t at = child->PlaceWhole(parent.GetFile());
    const bool linked = at != 0 && LinkToTail(parent, tail, at, firstLink, nextLink);
    if (!linked) child->MarkCutOff();
    if (previous != nullptr) *previous = std::move(tail);
    tail = std::move(child);
    return linked;
}

// As AppendToChain, but a child that is not written and linked is released
// and the chain stays as it was, so the next child links from the same tail.
template <typename Child>
bool AppendToChainOrDrop(m4Block& parent, std::unique_ptr<Child>& tail, std::unique_ptr<Child> child,
                         uint32_t firstLink, uint32_t nextLink) {
    if (!child) return false;
    const uint64_t at = child->PlaceWhole(parent.GetFile());
    if (at == 0 || !LinkToTail(parent, tail, at, firstLink, nextLink)) return false;
    tail = std::move(child);
    return true;
}

}  // namespace trovex
