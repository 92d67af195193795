#include "wendro/server/hook_steps.hpp"

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/server/answer_items.hpp"
#include "wendro/server/state.hpp"
#include "wendro/server/usage_report.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/accounting/accounting.hpp"

namespace wendro::server {

namespace {

// Books what the event's model calls cost into the session.
void settle_accounting(HookEventRun& run) {
  session::SessionIdScope scope(run.event.session_id);
  accounting::take_session_accounting(run.state);
}

// A plugin that lists "report" for the event gets the usage report when it changed.
void attach_report(HookEventRun& run) {
  if (!run.deliverable || run.event.child_id) return;
  if (!record::effect_allowed(run.state.data.allowed_effects, run.method, "report")) return;
  session::SessionIdScope scope(run.event.session_id);
  attach_usage_report(run.state, run.answer);
}

// Items wait in the session unless this answer reaches the agent; then the
// waiting ones come first.
void place_answer_items(HookEventRun& run) {
  if (!run.deliverable || run.event.child_id) {
    run.state.pending->add(std::move(run.items));
    run.items = {};
    return;
  }
  session::AnswerParts joined = run.state.pending->take();
  session::merge_answer_parts(joined, std::move(run.items));
  run.items = std::move(joined);
}

// A failed save is reported; the answer goes out all the same.
void save_record(HookEventRun& run) {
  if (auto saved = session::save_session_record(run.state); !saved)
    session::report_save_failure(run.event.session_id, saved.error());
}

void end_session(HookEventRun& run) {
  if (run.event.effect != hooks::SessionEffect::end) return;
  run.server->sessions->sessions.remove_live_session(run.event.session_id);
  start_end_of_session_work(run.server, run.event.session_id, run.state.pending);
}

void write_answer(HookEventRun& run) {
  if (run.event.child_id) {
    run.outcome = MethodOutcome::ok(hooks::answer_result(run.answer));  // the items stay deferred
    return;
  }
  if (!run.deliverable) {
    run.outcome = MethodOutcome::ok("null");
    return;
  }
  merge_answer_items(run.state, run.answer, std::move(run.items));
  if (run.state.history_wanted) {
    run.state.history_wanted = false;
    run.answer.history = true;
  }
  session::SessionIdScope scope(run.event.session_id);
  if (config::debug_log_enabled()) {
    if (auto text = hooks::answer_text(run.answer))
      log::write(log::Level::debug,
                 "Answer to " + run.method + " of session " + run.event.session_id + " gives the agent: " + *text);
  }
  run.outcome = MethodOutcome::ok(hooks::answer_result(run.answer));
}

constexpr HookStep kSteps[] = {
    {"accounting", settle_accounting}, {"usage report", attach_report}, {"answer items", place_answer_items},
    {"save", save_record},             {"end of session", end_session}, {"answer", write_answer},
};

}  // namespace

std::span<const HookStep> hook_steps() { return kSteps; }

}  // namespace wendro::server
