// The turn-end job: whether the agent may really stop, and the books of the
// turn around that decision.
#include <algorithm>

#include <fmt/format.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/send_back.hpp"
#include "wendro/handlers/turn_end_steps.hpp"
#include "wendro/handlers/turn_summary.hpp"
#include "wendro/handlers/turn_trace.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/self_report.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/session/workdir_fingerprint.hpp"
#include "wendro/supervisor/gate/outputs.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"

namespace wendro::handlers {

namespace {

bool turn_answers_continue(const std::vector<std::string>& kept, const std::vector<std::string>& answers) {
  return kept.size() <= answers.size() && std::equal(kept.begin(), kept.end(), answers.begin());
}

// The event's answers become the turn's; answers of an earlier stop that the
// new list does not continue move to the prior answers first.
void take_in_turn_answers(record::RecordFile& data, const std::vector<std::string>& answers) {
  std::vector<std::string>& kept = data.turn.turn_answers;
  if (!turn_answers_continue(kept, answers)) {
    data.prior_answers.insert(data.prior_answers.end(), std::make_move_iterator(kept.begin()),
                              std::make_move_iterator(kept.end()));
    kept.clear();
  }
  kept = answers;
}

record::Benefits benefits_since(const record::Benefits& now, const record::Benefits& start) {
  auto since = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  return {.saved_tokens = since(now.saved_tokens, start.saved_tokens),
          .shortened = since(now.shortened, start.shortened),
          .sent_back = since(now.sent_back, start.sent_back),
          .fixed = since(now.fixed, start.fixed),
          .blocked = since(now.blocked, start.blocked)};
}

// Whether the external plan may be finished or changed at turn end: the
// agent's plugin takes plan answers, at turn.end among them.
bool session_lists_plan_for_event(const session::LiveSession& session) {
  return session::session_accepts_plan_answers(session.data.allowed_effects) &&
         record::effect_allowed(session.data.allowed_effects, "turn.end", "plan");
}

void finish_owned_plan(const session::LiveSession& session) {
  const std::string summary = session::render_plan_summary().value_or(std::string());
  const record::ResolvedTask task = session::current_gate_task(session, summary);
  supervisor::TurnEndFacts facts{.plan_at_turn_start = task.plan_at_turn_start,
                                 .plan_relevant = task.plan_relevant,
                                 .answer_only = task.answer_only,
                                 .final_report = std::nullopt};
  if (!session.data.turn.turn_answers.empty()) facts.final_report = session.data.turn.turn_answers.back();
  supervisor::finalize_plan_at_turn_end(facts);
}

}  // namespace

hooks::HookAnswer run_turn_end_job(const hooks::TurnEndParams& params, const std::optional<record::Status>& status,
                                   session::LiveSession& session, const config::LoadedConfig& config,
                                   std::stop_token cancel) {
  record::RecordFile& data = session.data;
  record::TurnState& turn = data.turn;
  hooks::HookAnswer answer;

  // 1. The flags; a request the user's side already closed ends here.
  TurnEndFlags flags;
  flags.supervising = config.supervisor.enabled;
  flags.gating = flags.supervising && config.gate.enabled;
  flags.handing_back = params.turn == hooks::TurnKind::user;
  if (flags.handing_back && data.open_user_request == false) return {};

  // 2, 3. Eligibility, the agent's answers and the deferral.
  turn.completion_gate_eligible = flags.handing_back;
  if (flags.handing_back) {
    flags.deferred = params.pending_async || session::open_request_message(session) != nullptr;
    data.open_user_request = true;
    take_in_turn_answers(data, params.answers);
    turn.gate_deferred = params.pending_async;
  } else if (data.open_user_request != true) {
    turn.turn_answers = params.answers;
  }

  // 4. The agent's own report.
  session::take_in_status_line(turn, flags.supervising, status);

  // 5. The turn's resolution and its gate task.
  bool armed = false;
  if (flags.handing_back) {
    armed = !flags.deferred && !params.stopped && turn.gate_iterations < 3;
    // Only a resolution that is ready is taken here, with or without the gate;
    // the wait for a running one comes right before the gate.
    run_request_before(session, cancel, RequestStepMode::take_ready);
    if (cancel.stop_requested()) return answer;
    if (!turn.gate_task && data.resolutions.empty())
      turn.gate_task = session::current_gate_task(session, session::render_plan_summary().value_or(""));
  }

  // 6, 7. The external plan.
  std::optional<std::string> plan_note;
  if (flags.supervising && config.plan.enabled && turn.pending_plan_signal && session_lists_plan_for_event(session)) {
    auto reconciled = turn_end_seams::run_plan_manager(cancel, session, config);
    if (reconciled) {
      plan_note = std::move(*reconciled);
    } else if (config::debug_log_enabled()) {
      log::write(log::Level::debug,
                 fmt::format("External plan reconciliation failed: {}", reconciled.error().to_string()));
    }
  }
  if (cancel.stop_requested()) return answer;

  // 8. Sent back before the gate.
  if (run_pre_gate_nudge(session, answer, flags)) return answer;
  if (run_final_message_rule_check(session, config, params, answer, flags)) return answer;

  // 9, 10. The trace for turn scoring.
  const std::string session_name = data.info.name;
  if (flags.supervising && config.pellomar.enabled) build_turn_trace(session, config, session_name);

  // 11, 12. Work of the agent's that still runs.
  if (flags.gating && flags.handing_back && params.pending_async)
    session::emit_supervisor_notice("completion check waits for the background work still running");
  if (params.pending_async) turn.evidence.works_outside_calls = true;

  // 13. The completion check.
  turn_end_seams::GateOutcome outcome = turn_end_seams::GateOutcome::finished;
  if (flags.gating && armed) {
    run_request_before(session, cancel, RequestStepMode::wait);
    if (cancel.stop_requested()) return answer;
    outcome = turn_end_seams::run_completion_gate(session, config, plan_note, params, cancel, answer);
  } else {
    supervisor::gate::record_turn_outcomes_for_gate(session, params.background);
  }

  // 14. The request is closed when an armed check let the turn pass.
  if (outcome != turn_end_seams::GateOutcome::cancelled && armed && answer.continue_.value_or("").empty()) {
    data.open_user_request = false;
    drop_edge_check_job(session);
  }

  // 15, 16. By the gate's outcome: plan finalisation and grading.
  if (outcome == turn_end_seams::GateOutcome::sent_back) return answer;
  if (outcome == turn_end_seams::GateOutcome::cancelled) return {};
  if (outcome == turn_end_seams::GateOutcome::finished) {
    if (flags.supervising && config.plan.enabled && !config.gate.enabled && flags.handing_back && !flags.deferred &&
        turn.last_self_report == record::ProgressState::done && session_lists_plan_for_event(session) &&
        supervisor::has_live_plan())
      finish_owned_plan(session);
    turn_end_seams::grade_turn_and_report(params.requests, session, config, cancel);
  }

  // 17. A request the agent gave up on gets nothing more.
  if (cancel.stop_requested()) return {};

  // 18. For a child session: whether its work needs no verification.
  if (data.parent_session_id && flags.gating) {
    const std::optional<std::uint64_t> now = session::fingerprint_workdir(
        params.tree ? std::optional<std::string_view>(*params.tree) : std::nullopt);
    answer.verified = !session::needs_verification(turn.detectors, now);
  }

  // 19. What the supervisor did for the turn.
  if (flags.handing_back && !flags.deferred &&
      record::effect_allowed(data.allowed_effects, "turn.end", "notice")) {
    accounting::take_session_accounting(session);
    const record::Benefits now = accounting::pick_summary_counters(data.info.supervisor_accounting);
    if (auto line = turn_benefit_summary(benefits_since(now, turn.turn_start_benefits)))
      answer.notice.push_back(std::move(*line));
  }
  return answer;
}

}  // namespace wendro::handlers
