// --plot: a channel's physical values over its group's master channel as a
// small SVG line plot, plain SVG text. Long signals are reduced to the
// minimum and maximum of each pixel column, so the plot stays small and the
// memory bounded whatever the number of records.
#pragma once

#include <ostream>
#include <string>

#include "model.h"
#include "reader.h"
#include "select.h"

namespace trovex::inspect {

// False with a message in `error` (or problems in the reader's Diagnostics)
// when the plot could not be made.
bool PlotChannel(Reader& reader, const Model& model, const GroupRef& ref, size_t channel, std::ostream& out,
                 std::string& error);

}  // namespace trovex::inspect
