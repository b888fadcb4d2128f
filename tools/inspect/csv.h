// --csv: the records of one channel group as comma-separated values, the
// master channel first, physical values through each channel's conversion.
#pragma once

#include <ostream>

#include "model.h"
#include "reader.h"
#include "select.h"

namespace trovex::inspect {

// False when the records could not be read completely; what was read is
// written all the same, and the reasons are in the reader's Diagnostics.
bool WriteCsv(Reader& reader, const Model& model, const GroupRef& ref, std::ostream& out, std::ostream& notes);

// The columns of a channel group in output order: the master channel first,
// then the others in their order, leaving out those whose values are not in
// the record (variable-length data lies elsewhere).
std::vector<size_t> CsvColumns(const ChannelGroup& group);

}  // namespace trovex::inspect
