#include "wendro/handlers/turn_end_steps.hpp"

#include <set>
#include <utility>

#include "wendro/handlers/credit.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/grading.hpp"
#include "wendro/supervisor/gate/driver.hpp"
#include "wendro/supervisor/plan/plan_manager.hpp"

namespace wendro::handlers {

namespace {

// Hands the turn's lesson credit on once the turn is graded. The lessons
// shown in the turn are taken, so each counts in one turn only. With an
// answer to judge, the credit job runs while the completion check is on;
// without one, the lessons the agent said it used are credited at once. The
// reward is the credit's weight.
void hand_on_lesson_credit(session::LiveSession& session, const config::LoadedConfig& config,
                           const evolution::GradedTurn& graded, double credit) {
  record::TurnState& turn = session.data.turn;
  if (turn.recalled_refs.empty()) {
    turn.used_memory_ids.clear();
    return;
  }
  if (graded.has_answer && config.gate.enabled) start_lesson_credit(session, config, credit);
  const std::vector<record::RecalledRef> shown = std::exchange(turn.recalled_refs, {});
  const std::set<std::string> used = std::exchange(turn.used_memory_ids, {});
  if (graded.has_answer || used.empty()) return;
  apply_lesson_credit(session, shown, std::set<std::string, std::less<>>(used.begin(), used.end()), credit);
}

}  // namespace

// Every turn end grades the turn: the pending exposures, the verdict report
// of a team-bound session and the promotion test do not wait for generated
// behaviours to be on.
void grade_turn_for_evolution(session::LiveSession& session, const config::LoadedConfig& config,
                              std::uint64_t api_calls, double reward, std::stop_token cancel) {
  const evolution::GradedTurn graded = evolution::grade_turn_and_report(session, config, api_calls, reward, cancel);
  if (graded.cancelled) return;
  hand_on_lesson_credit(session, config, graded, reward);
}

}  // namespace wendro::handlers

namespace wendro::handlers::turn_end_seams {

Result<std::optional<std::string>> run_plan_manager(std::stop_token cancel, session::LiveSession& session,
                                                    const config::LoadedConfig& config) {
  return supervisor::plan::run_plan_manager(session, config, cancel);
}

GateOutcome run_completion_gate(session::LiveSession& session, const config::LoadedConfig& config,
                                const std::optional<std::string>& plan_note, const hooks::TurnEndParams& params,
                                std::stop_token cancel, hooks::HookAnswer& answer) {
  supervisor::gate::TurnEndContext context{.background = params.background,
                                           .phase_review = plan_note,
                                           .standing_instructions = standing_instructions_text(session.data.messages),
                                           .requests = params.requests};
  // Every gate run that ends the check (stopped or finished) has graded the
  // turn itself, so the turn end must not grade it a second time.
  switch (supervisor::gate::run_completion_gate(session, config, context, cancel, answer)) {
    case supervisor::gate::GateRunOutcome::Continued: return GateOutcome::sent_back;
    case supervisor::gate::GateRunOutcome::Stopped:
    case supervisor::gate::GateRunOutcome::Finished: return GateOutcome::graded;
    case supervisor::gate::GateRunOutcome::Superseded: return GateOutcome::cancelled;
  }
  return GateOutcome::cancelled;
}

void count_turn_sent_back() { count_supervisor_event(&SupervisorCounters::turns_sent_back); }

void grade_turn_and_report(std::uint64_t requests, session::LiveSession& session, const config::LoadedConfig& config,
                           std::stop_token cancel) {
  grade_turn_for_evolution(session, config, requests, 0, cancel);
}

}  // namespace wendro::handlers::turn_end_seams
