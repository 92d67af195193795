/*
 * Turns the turn's benefit counters into one line for the user, adding a part only for a counter
 * above zero. The caller passes differences since the turn's start, not session totals.
 */
#include "wendro/handlers/turn_summary.hpp"

#include <vector>

#include <fmt/format.h>

#include "wendro/accounting/accounting.hpp"

namespace wendro::handlers {

std::optional<std::string> turn_benefit_summary(const record::Benefits& turn) {
  std::vector<std::string> parts;
  if (turn.saved_tokens > 0) {
    const std::string shortened = turn.shortened == 1
                                      ? std::string("1 result shortened")
                                      : accounting::format_compact_count(turn.shortened) + " results shortened";
    parts.push_back(fmt::format("kept {} tokens out of context ({})",
                                accounting::format_compact_count(turn.saved_tokens), shortened));
  }
  // A fix is mentioned only along with a send-back: sent_back 2 and fixed 1 give "sent the agent
  // back 2 times on an unfinished "done", then it was fixed".
  if (turn.sent_back > 0) {
    parts.push_back(fmt::format("sent the agent back {} on an unfinished \"done\"{}",
                                turn.sent_back == 1 ? std::string("once") : fmt::format("{} times", turn.sent_back),
                                turn.fixed > 0 ? ", then it was fixed" : ""));
  }
  if (turn.blocked > 0) {
    parts.push_back(turn.blocked == 1 ? std::string("stopped 1 tool call")
                                      : fmt::format("stopped {} tool calls", turn.blocked));
  }
  // This return also guarantees that parts[0] exists below.
  if (parts.empty()) return std::nullopt;
  std::string line = "Wendro: " + parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) line += " \u00b7 " + parts[i];
  return line;
}

}  // namespace wendro::handlers
