#pragma once
// The start-up body: environment files, command line, dispatch, report.
#include <string>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::cli {

// Runs the start-up body with the process arguments (the first being the
// program's own path) and gives the exit status: 0 done (or help/version
// printed), 1 the command failed, 2 the command line was refused.
int run_startup(const std::vector<std::string>& args);

// The line start-up prints for a failed command: "wendro: ", the chain
// outermost first joined by ": ", and a line break.
std::string failure_line(const Error& error);

}  // namespace wendro::cli
