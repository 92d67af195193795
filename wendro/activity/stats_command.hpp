#pragma once
// `wendro stats`: the statistics of the last N UTC days as a report or JSON.
#include <cstdint>

#include "wendro/core/result.hpp"

namespace wendro::activity {

// Prints the statistics on standard output; errors go back to the caller.
Status print_stats(std::uint32_t days, bool json);

}  // namespace wendro::activity
