#pragma once
// The process-wide decision statistics: the main-model requests that a
// decision-model answer made unnecessary, and the tool results the condenser
// shortened.
#include <cstdint>
#include <map>

#include "wendro/accounting/mechanics.hpp"
#include "wendro/config/config_file.hpp"

namespace wendro::supervisor {

struct DecisionStatistics {
  // Requests the decision model replaced, per asker, with their input tokens
  // and estimated cost over all askers.
  std::map<accounting::DecisionAsker, std::uint64_t> replaced;
  std::uint64_t tokens = 0;
  double cost = 0;
  // Tool results condensed and the tokens that saved.
  std::uint64_t condensed = 0;
  std::uint64_t saved_tokens = 0;
};

// Books one `replaced` outcome on the asker's mechanic and adds the request's
// input tokens and their estimated cost with the main model in effect (0 when
// the model has no known price) to the process-wide statistics.
void book_replaced_call(const config::LoadedConfig& config, accounting::DecisionAsker asker, std::uint64_t tokens);

// Adds one condense run's condensed results and saved tokens to the
// process-wide statistics (the session's outcomes are booked by the caller).
void book_condensed_results(std::uint64_t condensed, std::uint64_t saved_tokens);

DecisionStatistics decision_statistics();

}  // namespace wendro::supervisor
