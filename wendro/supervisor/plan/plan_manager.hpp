#pragma once
// The external plan manager: takes the turn's pending plan signal, decides
// whether a consultation is due, asks the decision model a cheap gate
// question and otherwise the main model for one structured decision, checks
// it against the signal and applies it to the session's sidecar plan. It
// fails open: the plan stays as it was and the turn is latched against
// further consultations.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "wendro/config/config_file.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::supervisor::plan {

inline constexpr double kPlanGateThreshold = 0.2;
inline constexpr std::size_t kPlanReasonChars = 500;
inline constexpr std::size_t kHoldOutcomeChars = 600;

// Runs inside the calling event's session and collector scopes; gives the
// hold reason when the run ended in a hold, else nothing. Never fails.
std::optional<std::string> run_plan_manager(session::LiveSession& session, const config::LoadedConfig& config,
                                            std::stop_token cancel);

// Logs the failure, latches the turn and tells the agent and the user.
void report_planner_no_decision(record::TurnState& turn, record::PlanSignal signal, std::string_view reason);

// Sets the current session's plan task start index to `messages`.
void reset_plan_task_start(std::uint64_t messages);

// White space runs collapsed to one space, trimmed, cut to 500 characters;
// "no reason provided" when nothing is left.
std::string normalize_plan_reason(std::string_view text);

}  // namespace wendro::supervisor::plan
