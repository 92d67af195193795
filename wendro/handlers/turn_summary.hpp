#pragma once
// The one-line summary a user sees at the end of a turn: what the supervisor
// did for it.
#include <optional>
#include <string>

#include "wendro/record/turn_state.hpp"

namespace wendro::handlers {

// "Wendro: " and up to three parts joined by " · ": tokens kept out of the
// context (with the results shortened), times the agent was sent back on an
// unfinished "done" (and whether that led to a fix), tool calls stopped.
// None when there is nothing to report.
std::optional<std::string> turn_benefit_summary(const record::Benefits& turn);

}  // namespace wendro::handlers
