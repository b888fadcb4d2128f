// Finding the channel group of --csv and the channel of --plot from what the
// user typed.
#pragma once

#include <string>

#include "model.h"

namespace trovex::inspect {

struct GroupRef {
    size_t dg = 0;
    size_t cg = 0;
};

// GROUP: "N" (channel groups counted over the whole file from 0), "DG:CG"
// (both counted from 0) or the channel group's name.
bool FindGroup(const Model& model, const std::string& wanted, GroupRef& found, std::string& error);

// CHANNEL: a channel name, or GROUP/NAME with GROUP as above.
bool FindChannel(const Model& model, const std::string& wanted, GroupRef& group, size_t& channel,
                 std::string& error);

// "1:0" for messages and lists.
std::string GroupText(const GroupRef& ref);

}  // namespace trovex::inspect
