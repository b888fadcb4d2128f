// --check: the structural checks that need the data (inflating every DZ
// block, cutting the records, comparing cycle counts) and the overlap check,
// on top of those made while the model was read.
#pragma once

#include <functional>

#include "data.h"
#include "model.h"
#include "reader.h"

namespace trovex::inspect {

struct CheckOptions {
    bool cycleCounts = true;        // a cycle count that differs from the records stored is a problem
    bool partialRecords = true;     // bytes behind the last whole record are a problem
    // When set, each gets what the check reads of every data group with data
    // (its index first): the records, as the check cuts them (channel group,
    // bytes), and the layout. A caller that wants them reads the data once.
    std::function<void(size_t dg, size_t cg, const uint8_t* record, size_t length)> records = {};
    std::function<void(size_t dg, const DataLayout& layout)> layouts = {};
};

void CheckFile(Reader& reader, const Model& model, const CheckOptions& options = {});

}  // namespace trovex::inspect
