#pragma once
// The contract of one plan-manager consultation with the main model: the
// fixed system prompt, the answer schema for each signal, and the strict
// reader of the answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/record/steering.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"

namespace wendro::supervisor::plan {

// The model's answer. An absent `decision` reads as "".
struct PlanResponse {
  std::string decision;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> reason;
  std::vector<PlanTaskDirective> tasks;
  bool operator==(const PlanResponse&) const = default;
};

// The answer's text as an object (unknown keys skipped, a key given twice
// refused) or in its positional form [decision, title, summary, reason,
// tasks]; none when any part is of the wrong type, a task is malformed, or
// the value is neither.
std::optional<PlanResponse> read_plan_response(std::string_view answer);

// The strict answer schema; the decisions the signal allows are its enum.
nlohmann::json plan_decision_schema(record::PlanSignal signal);

// The plan manager's system prompt.
std::string_view plan_manager_prompt();

// `Request`, `PhaseComplete` or `Reassess`, as log lines name a signal.
std::string_view plan_signal_debug_name(record::PlanSignal signal);

}  // namespace wendro::supervisor::plan
