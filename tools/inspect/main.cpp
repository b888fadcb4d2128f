// trovex-inspect: prints, checks and exports MDF 4 measurement files.
#include <iostream>
#include <string>
#include <vector>

#include "inspect.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    return trovex::inspect::InspectMain(args, std::cout, std::cerr);
}
