// Appending to a chain of sibling blocks below a parent.
#pragma once

#include <memory>

#include "blocks/m4_block.h"

namespace trovex {

// A link set in memory for a write that is to carry it: taken back unless
// Keep() is called, when the write failed and when it threw alike, so that
// the block in memory says what the file shows.
class TentativeLink {
public:
    TentativeLink(m4Block& holder, uint32_t linkIndex, uint64_t target)
        : block(holder), index(linkIndex), before(holder.GetLink(linkIndex)) {
        holder.SetLink(linkIndex, target);
    }
    ~TentativeLink() {
        if (!kept) block.SetLink(index, before);
    }
    TentativeLink(const TentativeLink&) = delete;
    TentativeLink& operator=(const TentativeLink&) = delete;
    void Keep() { kept = true; }

private:
    m4Block& block;
    const uint32_t index;
    const uint64_t before;
    bool kept = false;
};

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
    TentativeLink link(*tail, nextLink, childAt);
    if (tail->WriteFixed() == 0) return false;
    link.Keep();
    return true;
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

// When AppendToChainOrDrop writes the parent: never (the caller writes it
// later), for the first child, whose link it holds, or for every child, so
// that what changed in the parent since its last write (a cycle count)
// reaches the file with each.
enum class ParentWrite { kNever, kForFirstChild, kAlways };

// As AppendToChain, but all or nothing: the child is written whole, the
// parent as `parentWrite` says (before the link for a later child, as the
// link itself for the first), and the child is linked. When one of these
// fails, or throws, the child is released and the chain and the parent's
// links stay as they were, so the next child links from the same tail and
// the same append made again gives one child. A write that failed part way
// may have left the new link in the file; it leads to the complete child,
// and the next append's link write replaces it.
template <typename Child>
bool AppendToChainOrDrop(m4Block& parent, std::unique_ptr<Child>& tail, std::unique_ptr<Child> child,
                         uint32_t firstLink, uint32_t nextLink, ParentWrite parentWrite = ParentWrite::kNever) {
    if (!child || (tail ? tail->IsCutOff() : parent.IsCutOff())) return false;
    const uint64_t at = child->PlaceWhole(parent.GetFile());
    if (at == 0) return false;
    if (tail) {
        if (parentWrite == ParentWrite::kAlways && !parent.Write()) return false;
        TentativeLink link(*tail, nextLink, at);
        if (tail->WriteFixed() == 0) return false;
        link.Keep();
    } else {
        TentativeLink link(parent, firstLink, at);
        if (parentWrite != ParentWrite::kNever && !parent.Write()) return false;
        link.Keep();
    }
    tail = std::move(child);
    return true;
}

}  // namespace trovex
