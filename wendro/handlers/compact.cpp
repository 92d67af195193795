/*
 * Carries unread messages and the current task across a compaction. The start handler either has
 * the unread messages processed at once, when the compaction is forced, or copies them into
 * `session.compaction_kept`; it then may wait for the fold and put its text into the answer. The
 * end handler takes over the new summary and goal, empties `compaction_kept` and, where lesson
 * extraction is available, starts a detached job on the copy and moves the extraction cursor. The
 * copy has to be made at the start, because the end handler runs against the compacted transcript.
 */
#include "wendro/handlers/compact.hpp"

#include <algorithm>

#include "wendro/accounting/accounting.hpp"
#include "wendro/handlers/compact_fold.hpp"
#include "wendro/handlers/compaction_slices.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/supervisor/evaluate.hpp"

namespace wendro::handlers {

namespace {

// The fold has 25 seconds of its own; the handler gives up one second later.
constexpr std::chrono::seconds kCompactionJudgementLimit{26};

// All conditions must hold, and a session with a parent never gets instructions. When one fails,
// no fold is started and the answer's field stays unset.
bool wants_compaction_instructions(const HandlerContext& context) {
  const config::LoadedConfig& config = context.config;
  return record::effect_allowed(context.session.data.allowed_effects, "compact.before", "compaction_instructions") &&
         !context.event.event.parent_session_id && config.supervisor.enabled && !config.decision.model.empty() &&
         config.decision.compaction;
}

// Runs the fold and puts its text into the answer; failures and the time-out
// are recorded as unavailable answers of the compression asker.
void add_compaction_instructions(const HandlerContext& context, const hooks::CompactBeforeParams& params,
                                 hooks::HookAnswer& answer) {
  using supervisor::DecisionAsker;
  // The input is copied out of the session here, before the fold's thread starts, so that thread
  // does not read the live session.
  RunningFold fold = start_fold_with_deadline(fold_input(context.session, params.latest_request), context.config);
  const auto limit = std::chrono::steady_clock::now() + kCompactionJudgementLimit;
  // The fold's own deadline normally falls about a second earlier and stays in force. The limit
  // takes over when the fold has no deadline or a later one, so this wait is always bounded.
  if (!fold.deadline || *fold.deadline > limit) fold.deadline = limit;
  std::optional<FoldOutcome> outcome = fold.wait(context.cancel);
  if (!outcome) return;  // the agent stopped waiting
  if (std::holds_alternative<TimedOut>(*outcome)) {
    supervisor::record_decision_unavailable(DecisionAsker::compression, "compaction judgement timed out");
    return;
  }
  FoldResult& result = std::get<FoldResult>(*outcome);
  if (!result) {
    supervisor::record_decision_unavailable(DecisionAsker::compression, result.error().to_string());
    return;
  }
  // The fold succeeded but has nothing to say, which is neither counted nor recorded as
  // unavailable.
  if (!*result) return;
  supervisor::count_decision_answers(DecisionAsker::compression, (*result)->dropped);
  answer.compaction_instructions = std::move((*result)->text);
}

// A `current` equal to the number of tasks means the plan is finished: with 3 tasks, index 3 gives
// false. The bound has to be tested before the task is indexed.
bool compaction_has_open_task(const std::optional<record::PlanState>& plan) {
  return plan && plan->current < plan->tasks.size() && !plan->tasks[static_cast<std::size_t>(plan->current)].done;
}

}  // namespace

HandlerResult handle_compact_before(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::CompactBeforeParams>(&context.event.event.payload);
  if (!read) return hooks::HookAnswer{};
  session::LiveSession& session = context.session;
  auto& data = session.data;
  // Drops a copy left by an earlier compaction whose end was never handled, so it cannot be mixed
  // up with this one.
  session.compaction_kept.reset();
  if (context.config.learning.enabled) {
    update_unread_set(session);
    // `idle_extracted_messages` is the count already read: 10 of 14 leaves four unread.
    const bool unread = data.idle_extracted_messages < data.messages.size();
    if (read->forced) {
      if (unread) run_compaction_job(session, context.config);
      // Set on a forced compaction even when nothing was unread.
      data.turn.learning_extracted = true;
    } else if (unread) {
      session::CompactionKept kept;
      // Copies only the tail from the cursor on. The iterator is in range because `unread` has
      // just shown the cursor to be below the size.
      kept.messages.assign(data.messages.begin() + static_cast<std::ptrdiff_t>(data.idle_extracted_messages),
                           data.messages.end());
      kept.learning_outcome = data.turn.learning_outcome;
      kept.start_key = last_message_key(session);
      // Attempts already made are carried along, so the job started after the compaction continues
      // that count instead of starting at zero.
      if (auto retry = compact_retry_entry(session.id)) kept.attempts = retry->attempts;
      session.compaction_kept = std::move(kept);
    }
  }
  hooks::HookAnswer answer;
  // This comes last because it can block for many seconds or be cancelled; the unread messages are
  // already dealt with by then.
  if (wants_compaction_instructions(context)) add_compaction_instructions(context, *read, answer);
  return answer;
}

HandlerResult handle_compact_after(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::CompactAfterParams>(&context.event.event.payload);
  if (!read) return hooks::HookAnswer{};
  session::LiveSession& session = context.session;
  auto& data = session.data;
  accounting::count_mechanic_outcome(accounting::Mechanic::compression,
                                     compaction_has_open_task(data.plan) ? record::MechanicOutcome::with_open_task
                                                              : record::MechanicOutcome::without_open_task,
                                     1);
  data.carried_summary = read->carried_summary;
  data.goal = read->goal;
  // Without a goal the anchor's intent becomes empty, so an earlier intent does not survive the
  // compaction.
  data.info.anchor.intent = read->goal.value_or("");
  data.turn.pending_recall = true;

  std::optional<session::CompactionKept> kept = std::move(session.compaction_kept);
  // Moving out of an optional leaves it engaged with a moved-from value, so it has to be reset
  // explicitly.
  session.compaction_kept.reset();
  // Until lesson extraction exists the kept messages are let go and the
  // cursor stays: it then reads the compacted transcript from where it was.
  if (kept && lesson_extraction_available()) {
    std::optional<std::string> last_key;
    // The key must be taken before the messages are moved into the rewrite below.
    if (!kept->messages.empty()) last_key = session::message_id_or_digest(kept->messages.back());
    std::vector<record::Message> slice = rewrite_user_turns_for_learning(data.info.name, std::move(kept->messages));
    start_detached_learning_job(slice_inputs(session, context.config, std::move(slice), std::move(kept->start_key),
                                             kept->attempts, kept->learning_outcome));
    set_extraction_cursor(session, last_key);
  }
  return hooks::HookAnswer{};
}

}  // namespace wendro::handlers
