/*
 * Decides at a turn's end whether the agent must carry on, and if so puts the text for it in the
 * answer's `continue_`. Both checks test their flags and the allowed effects first and leave
 * answer and session untouched when they do not fire. When they fire, they update the turn's
 * state, count the send-back and emit a notice. They share `nudge_iterations`, which also keeps
 * the final message check from running after a second nudge.
 */
#include "wendro/handlers/send_back.hpp"

#include <vector>

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/handlers/turn_end_steps.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/supervisor/rule_checks/final_message.hpp"

namespace wendro::handlers {

namespace {

void send_back_debug_line(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

bool send_back_accepted(const session::LiveSession& session) {
  return record::effect_allowed(session.data.allowed_effects, "turn.end", "continue");
}

}  // namespace

bool run_pre_gate_nudge(session::LiveSession& session, hooks::HookAnswer& answer, const TurnEndFlags& flags) {
  record::TurnState& turn = session.data.turn;
  const bool in_progress = turn.last_self_report == record::ProgressState::exploring ||
                           turn.last_self_report == record::ProgressState::progressing;
  // An `interactive` value that was never set counts as not interactive. The counter test passes
  // at 0 and 1, so a third nudge is refused.
  if (!flags.gating || !flags.handing_back || session.data.interactive.value_or(false) || flags.deferred ||
      !send_back_accepted(session) || !in_progress || turn.nudge_iterations > 1)
    return false;
  // Clearing the report means another nudge needs a fresh report of work in progress.
  turn.last_self_report.reset();
  turn.nudge_iterations += 1;
  turn_end_seams::count_turn_sent_back();
  session::emit_supervisor_notice("turn ended while still in progress \u2014 continuing");
  send_back_debug_line(
      fmt::format("Pre-gate: unfinished hand-back; re-running turn (iter {})", turn.nudge_iterations));
  answer.continue_ = std::string(kUnfinishedHandbackNote);
  return true;
}

bool run_final_message_rule_check(session::LiveSession& session, const config::LoadedConfig& config,
                                  const hooks::TurnEndParams& params, hooks::HookAnswer& answer,
                                  const TurnEndFlags& flags) {
  record::TurnState& turn = session.data.turn;
  if (!flags.supervising || !config.learning.enabled || !flags.handing_back || flags.deferred || params.stopped ||
      !send_back_accepted(session) || turn.final_message_sent_back || turn.nudge_iterations > 1)
    return false;
  const std::vector<std::string> rules = session::collect_session_user_rules(session);
  // Guards the `back()` below, which must not be called on an empty list.
  if (params.answers.empty()) return false;
  std::optional<std::string> instruction = supervisor::rule_checks::check_final_message_rules(rules, params.answers.back());
  if (!instruction) return false;
  // Set before returning so that the rewritten message is not sent back again while the mark
  // stands.
  turn.final_message_sent_back = true;
  turn_end_seams::count_turn_sent_back();
  session::emit_supervisor_notice("the final message breaks a rule the user gave \u2014 sent back to write it again");
  send_back_debug_line("Rule check: final message sent back");
  answer.continue_ = std::move(*instruction);
  return true;
}

}  // namespace wendro::handlers
