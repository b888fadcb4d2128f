// The default output: identification, header, file history and the tree of
// groups and channels with their data layout.
#pragma once

#include <ostream>

#include "model.h"
#include "reader.h"

namespace trovex::inspect {

void PrintFile(Reader& reader, const Model& model, std::ostream& out);

}  // namespace trovex::inspect
