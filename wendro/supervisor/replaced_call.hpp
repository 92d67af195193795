#pragma once
// The booking of a main-model request that was never sent because a
// decision-model answer made it unnecessary.
#include <cstdint>
#include <map>

#include "wendro/accounting/mechanics.hpp"
#include "wendro/config/config_file.hpp"

namespace wendro::supervisor {

// Process-wide totals of the requests the decision model replaced.
struct ReplacedCallTotals {
  std::map<accounting::DecisionAsker, std::uint64_t> replaced;
  std::uint64_t tokens = 0;
  double cost = 0;
};

// Books one `replaced` outcome on the asker's mechanic and adds the request's
// input tokens and their estimated cost with the main model in effect (0 when
// the model has no known price) to the process-wide totals.
void book_replaced_call(const config::LoadedConfig& config, accounting::DecisionAsker asker, std::uint64_t tokens);

ReplacedCallTotals replaced_call_totals();

}  // namespace wendro::supervisor
