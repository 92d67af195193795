#pragma once
// Runs the one command that the parsed command line names.
#include <string_view>

#include "wendro/cli/args.hpp"
#include "wendro/core/result.hpp"

namespace wendro::cli {

// Runs the command to its end: success, or the error chain that start-up
// prints after "wendro: " with status 1.
Status dispatch_command(Cli cli);

}  // namespace wendro::cli
