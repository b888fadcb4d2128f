// trovex-inspect's command line, callable in-process (the tests do).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace trovex::inspect {

// Exit status: 0 success, 1 problems found or input unreadable, 2 wrong usage.
int InspectMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace trovex::inspect
