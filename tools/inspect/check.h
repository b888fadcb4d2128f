// --check: the structural checks that need the data (inflating every DZ
// block, cutting the records, comparing cycle counts) and the overlap check,
// on top of those made while the model was read.
#pragma once

#include "model.h"
#include "reader.h"

namespace trovex::inspect {

void CheckFile(Reader& reader, const Model& model);

}  // namespace trovex::inspect
