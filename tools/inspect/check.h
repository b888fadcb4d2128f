// --check: the structural checks that need the data (inflating every DZ
// block, cutting the records, comparing cycle counts) and the overlap check,
// on top of those made while the model was read.
#pragma once

#include "model.h"
#include "reader.h"

namespace trovex::inspect {

struct CheckOptions {
    bool cycleCounts = true;        // a cycle count that differs from the records stored is a problem
    bool partialRecords = true;     // bytes behind the last whole record are a problem
};

void CheckFile(Reader& reader, const Model& model, const CheckOptions& options = {});

}  // namespace trovex::inspect
