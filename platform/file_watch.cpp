/*
 * Keeps the process's one watch in an atomic pointer, null while none is set.
 */
#include "platform/file_watch.h"

#ifdef TROVEX_FILE_WATCH
#include <atomic>

namespace trovex {
namespace {

std::atomic<FileWatch*> watching{nullptr};

}  // namespace

void WatchFiles(FileWatch* watch) { watching.store(watch); }
// Acquire pairs with the store in WatchFiles, so a watch is seen fully built.
FileWatch* WatchedFiles() { return watching.load(std::memory_order_acquire); }

}  // namespace trovex
#endif
