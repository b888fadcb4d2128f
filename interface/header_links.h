// The header block's links in the file: the first data group and the first
// file history are set in memory when they are appended, and reach the file
// with the header block's next write.
#pragma once

#include "file/mdf4_file.h"

namespace trovex {

// Rewrites the header block's fixed part when the links the file holds
// differ from those in memory; true when they agree afterwards. WriteData
// (when it starts a data group's records) and CloseMDF4 call it, so that a
// host that never calls SaveMDF4 still leaves a file whose records readers
// find.
bool StoreChangedHeaderLinks(MDF4File& file);

}  // namespace trovex
