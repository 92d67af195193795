/*
 * Handles a pending plan signal of a turn: run_plan_manager takes it, rules out the cases that
 * need no model, builds the context and puts a yes-or-no question to the decision model. If that
 * does not decline, the main model is asked, and its answer is turned into a decision. Decisions
 * from both sources go through apply_plan_decision, which checks them against the signal before it
 * changes the plan. A failure on the main model's path sets a flag on the turn, and later signals
 * of that turn are then dropped without a call.
 */
#include "wendro/supervisor/plan/plan_manager.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/accounting/accounting.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/supervisor/plan/plan_context.hpp"
#include "wendro/supervisor/plan/plan_response.hpp"
#include "wendro/supervisor/replaced_call.hpp"
#include "wendro/supervisor/prompt_escape.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::plan {

namespace {

using nlohmann::json;
using record::PlanSignal;

// Worded so that yes means a plan is needed: ask_plan_gate acts on a clear no and leaves the rest
// to the main model.
constexpr std::string_view kRequestGateQuestion =
    "Does the work remaining on the current request need an external plan? Yes only when the remaining work has at "
    "least three meaningful dependent phases, material context-loss risk, or a real branch that must be tracked; no "
    "for an answer, a review with one deliverable, a focused fix, or a routine read, change and check sequence, and "
    "no when the runtime evidence shows the work is already mostly done.";

// Here a clear no keeps the phase open; a yes does not advance the plan by itself but passes the
// question to the main model.
constexpr std::string_view kPhaseGateQuestion =
    "Do the runtime-recorded actions or tool observations show that the active phase's done_when condition is met? "
    "Yes only when a recorded action or tool output evidences the stated outcome; no when only the assistant's "
    "narration claims it or the evidence shows unrelated or unfinished work.";

// Sent to the agent only when a plan is live; without one there is no bookkeeping to explain.
constexpr std::string_view kNoDecisionFeedback =
    "<runtime-plan-feedback>The external plan manager could not decide. Plan bookkeeping is unchanged. This is not "
    "a finding against the work and adds no restriction: continue the user's authorized task using the available "
    "evidence. Completion remains subject to the normal verification gate.</runtime-plan-feedback>";

enum class DecisionKind { create, no_plan, advance, hold, revise };

// `tasks` is filled for create and revise and stays empty for the other kinds.
struct PlanDecision {
  DecisionKind kind = DecisionKind::no_plan;
  std::string text;  // the title, summary or reason the kind uses
  std::vector<PlanTaskDirective> tasks;
};

void plan_debug(std::string_view line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, utf8::replace_controls(line));
}

void count_plan_skip() {
  accounting::count_mechanic_outcome(accounting::Mechanic::plan, accounting::MechanicOutcome::skips, 1);
}

// An unknown decision name gives no result. A missing text becomes an empty string, which create
// refuses as a title, while normalize_plan_reason replaces it where a reason is wanted.
std::optional<PlanDecision> decision_of(PlanResponse response) {
  const auto text = [](std::optional<std::string>& value) { return std::move(value).value_or(""); };
  if (response.decision == "create")
    return PlanDecision{DecisionKind::create, text(response.title), std::move(response.tasks)};
  if (response.decision == "no_plan") return PlanDecision{DecisionKind::no_plan, text(response.reason), {}};
  if (response.decision == "advance") return PlanDecision{DecisionKind::advance, text(response.summary), {}};
  if (response.decision == "hold") return PlanDecision{DecisionKind::hold, text(response.reason), {}};
  if (response.decision == "revise")
    return PlanDecision{DecisionKind::revise, text(response.reason), std::move(response.tasks)};
  return std::nullopt;
}

// The model's reply is not taken to match the signal just because a schema was sent with it: an
// advance in answer to a reassess signal, for example, is refused here.
bool decision_allowed(DecisionKind kind, PlanSignal signal) {
  switch (signal) {
    case PlanSignal::request: return kind == DecisionKind::create || kind == DecisionKind::no_plan;
    case PlanSignal::phase_complete:
      return kind == DecisionKind::advance || kind == DecisionKind::hold || kind == DecisionKind::revise;
    case PlanSignal::reassess: return kind == DecisionKind::hold || kind == DecisionKind::revise;
  }
  return false;
}

// A key missing from the context is written as null, so the state has the same shape each time.
json copy_context_keys(const json& context, std::initializer_list<const char*> keys) {
  json state = json::object();
  for (const char* key : keys) {
    auto found = context.find(key);
    state[key] = found == context.end() ? json() : *found;
  }
  return state;
}

// The gate question of the signal, when it has one: whether the decision
// model answered no (a predicate below the threshold). Anything else, also
// no answer at all, lets the main model decide.
std::optional<PlanDecision> ask_plan_gate(const config::LoadedConfig& config, PlanSignal signal, const json& context) {
  std::string question;
  json state;
  std::optional<PlanDecision> declined;
  if (signal == PlanSignal::request) {
    question = kRequestGateQuestion;
    state = copy_context_keys(
        context, {"current_request", "outcome_conditions", "phase_trajectory", "runtime_evidence", "working_request"});
    declined = PlanDecision{DecisionKind::no_plan, "decision model declined a plan", {}};
  } else if (signal == PlanSignal::phase_complete) {
    // The pair holds the phase's title first and its done_when second. Without a current task
    // there is nothing to ask about, and the main model decides.
    const auto task = session::render_current_task();
    if (!task) return std::nullopt;
    question = fmt::format("{} The phase's done_when: {}", kPhaseGateQuestion, task->second);
    state = copy_context_keys(context, {"phase_trajectory", "runtime_evidence"});
    state["done_when"] = task->second;
    state["phase_title"] = task->first;
    // Prepared before the question is asked and returned only if the answer is a clear no.
    declined = PlanDecision{DecisionKind::hold, "runtime evidence does not yet show: " + task->second, {}};
  } else {
    return std::nullopt;
  }
  DecisionQuestions questions;
  questions.emplace("plan", lumolib::evaluation::EvaluationQuestion::predicate(question));
  const auto answers = ask_decision_model(config, DecisionAsker::plan, state, questions);
  if (!answers) return std::nullopt;
  const auto answer = answers->find("plan");
  // A missing answer, one of another kind, or a value equal to or above the threshold leads to the
  // main model.
  if (answer == answers->end() || answer->second.kind != lumolib::evaluation::Answer::Kind::Noul ||
      !(answer->second.noul < kPlanGateThreshold))
    return std::nullopt;
  return declined;
}

// Installs a new plan unless one is live, under the slot's lock.
Status create_external_plan(const PlanDecision& decision) {
  const std::string title(utf8::trim_space(decision.text));
  if (title.empty()) return fail("Plan title must be non-empty");
  // The drafts are for the change record; the built tasks are moved into the plan.
  std::vector<record::PlanActionTask> drafts = copy_task_drafts(decision.tasks);
  auto tasks = build_plan_tasks(decision.tasks, 2);
  if (!tasks) return tl::unexpected(tasks.error());
  // Counted now because the tasks are moved away below and the notice still needs the number.
  const std::size_t count = tasks->size();
  {
    auto slot = session::current_plan_slot();
    // Check and installation share one lock, so no other holder of this mutex can install a plan
    // between them. A finished plan may be replaced, an unfinished one may not.
    std::lock_guard guard(slot->mutex);
    if (slot->plan && !slot->plan->finished) return fail("A plan is already active");
    session::SidecarPlan plan;
    plan.title = title;
    plan.tasks = std::move(*tasks);
    plan.created_at = std::chrono::system_clock::now();
    stamp_plan_touched(plan);
    slot->plan = std::move(plan);
  }
  // Recording and notice come after the locked block, so the slot's mutex is free again and a
  // refused plan leaves no record.
  record::PlanAction change{.kind = record::PlanAction::Kind::start, .title = title};
  change.tasks = std::move(drafts);
  record_plan_change(std::move(change));
  session::emit_supervisor_notice(fmt::format("external plan created with {} phase(s)", count));
  return {};
}

// The hold's feedback to the agent; the result is the normalised reason.
Result<std::string> hold_external_plan(const PlanDecision& decision) {
  // A hold leaves the plan as it is and tells the agent which outcome is still to be reached.
  const auto task = session::render_current_task();
  if (!task) return fail("a held plan has no current phase");
  // The outcome is reduced to a single line and escaped, so that its text cannot close the
  // surrounding tag.
  const std::string outcome(
      utf8::first_scalars(escape_prompt_text(normalize_plan_reason(task->second)), kHoldOutcomeChars));
  session::push_answer_note(fmt::format(
      "<runtime-plan-feedback>Current phase remains open. Recorded outcome to reach: {}. Continue according to the "
      "user's current request.</runtime-plan-feedback>",
      outcome));
  // Not empty even for an empty reason, as the normaliser then supplies a fixed text.
  return normalize_plan_reason(decision.text);
}

// Applies a decision the signal allows; the hold reason after a hold.
Result<std::optional<std::string>> apply_plan_decision(session::LiveSession& session, PlanSignal signal,
                                                       const PlanDecision& decision) {
  // Comes before the switch, so a decision that does not fit the signal changes nothing.
  if (!decision_allowed(decision.kind, signal))
    return fail(fmt::format("decision incompatible with {} signal", plan_signal_debug_name(signal)));
  switch (decision.kind) {
    // Declining and holding return from inside the switch and so skip the plan note and the turn
    // updates below it.
    case DecisionKind::no_plan:
      plan_debug("External planner declined plan: " + normalize_plan_reason(decision.text));
      return std::optional<std::string>{};
    case DecisionKind::hold: {
      auto reason = hold_external_plan(decision);
      if (!reason) return tl::unexpected(reason.error());
      return std::optional<std::string>(std::move(*reason));
    }
    case DecisionKind::create:
      if (auto created = create_external_plan(decision); !created) return tl::unexpected(created.error());
      break;
    case DecisionKind::advance:
      if (auto advanced = advance_sidecar_plan(decision.text); !advanced) return tl::unexpected(advanced.error());
      session::emit_supervisor_notice("external plan advanced");
      break;
    case DecisionKind::revise:
      if (auto revised = revise_sidecar_plan(decision.text, decision.tasks); !revised)
        return tl::unexpected(revised.error());
      session::emit_supervisor_notice(
          utf8::replace_controls("external plan revised: " + normalize_plan_reason(decision.text)));
      break;
  }
  // After a create, advance or revise the agent is shown the plan as it now stands; when nothing
  // is rendered, no note is sent.
  if (auto live = session::render_live_plan()) {
    session::push_answer_note(
        "<runtime-plan authority=\"execution-state\">\n" + escape_prompt_text(*live) +
        "Complete the current phase against its stated outcome. Report `plan=\"phase_complete\"` only when that "
        "outcome is evidenced; the external manager owns all transitions.\n</runtime-plan>");
  }
  record::TurnState& turn = session.data.turn;
  if (decision.kind == DecisionKind::advance) turn.nudge_iterations = 0;
  // A revised phase is judged by what happens from now on. The start index moves past the last
  // message, so phase_trajectory is empty until new ones arrive, and both evidence marks move to
  // the next sequence number.
  if (decision.kind == DecisionKind::revise) {
    reset_plan_task_start(session.data.messages.size());
    turn.evidence.collapse_checkpoint = turn.evidence.next_sequence;
    turn.plan_evidence_checkpoint = turn.evidence.next_sequence;
  }
  return std::optional<std::string>{};
}

}  // namespace

// Turns runs of white space into single blanks and drops those at both ends: `  a \n b ` becomes
// `a b`. The limit counts characters, not bytes, and applies to the text after this.
std::string normalize_plan_reason(std::string_view text) {
  std::string joined;
  std::size_t at = 0;
  bool gap = false;
  while (at < text.size()) {
    const utf8::Decoded d = utf8::decode(text, at);
    if (utf8::is_space(d.scalar) && d.valid) {
      gap = true;
    } else {
      // The blank is written just before the next character, so trailing white space adds nothing;
      // the test for an empty `joined` does the same for leading white space.
      if (gap && !joined.empty()) joined += ' ';
      gap = false;
      joined.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  if (joined.empty()) return "no reason provided";
  return std::string(utf8::first_scalars(joined, kPlanReasonChars));
}

// Expects the number of messages so far, which is the index that the next message will get;
// trajectory_start reads it back.
void reset_plan_task_start(std::uint64_t messages) {
  session::set_current_task_start_index(messages);
  plan_debug(fmt::format("Plan task start index set to: {}", messages));
}

void report_planner_no_decision(record::TurnState& turn, PlanSignal signal, std::string_view reason) {
  if (config::info_logging_enabled()) {
    log::write(log::Level::info, utf8::replace_controls(fmt::format("External planner could not reconcile {}: {}",
                                                                    plan_signal_debug_name(signal), reason)));
  }
  // Keeps run_plan_manager from calling the planner again on this turn, whatever the reason of the
  // failure was.
  turn.planner_failed = true;
  if (has_live_plan()) {
    session::push_answer_note(std::string(kNoDecisionFeedback));
    session::emit_supervisor_notice("external planner made no decision \u2014 current phase remains open");
  } else {
    session::emit_supervisor_notice("external planner made no decision \u2014 continuing without a plan");
  }
}

std::optional<std::string> run_plan_manager(session::LiveSession& session, const config::LoadedConfig& config,
                                            std::stop_token cancel) {
  record::TurnState& turn = session.data.turn;
  // The signal is cleared before any check, so each one is handled at most once, even when a later
  // step gives up.
  const std::optional<PlanSignal> taken = std::exchange(turn.pending_plan_signal, std::nullopt);
  if (!taken) return std::nullopt;
  // Comes before the accounting interval is opened, so a disabled planner is not counted as a
  // skip.
  if (!config.supervisor.enabled || !config.plan.enabled) return std::nullopt;
  const PlanSignal signal = *taken;
  accounting::MechanicInterval interval = accounting::open_mechanic_interval(accounting::Mechanic::plan);

  // Checked before the context is built, so a turn whose planner has failed costs no further model
  // call.
  if (turn.planner_failed) {
    plan_debug(fmt::format("External plan signal {} consumed without planner call (per-turn failure latch)",
                           plan_signal_debug_name(signal)));
    count_plan_skip();
    return std::nullopt;
  }
  const bool live = has_live_plan();
  if (signal == PlanSignal::request) {
    // A plan request is considered once a turn and not while a plan is live.
    if (live || turn.plan_evaluated) {
      count_plan_skip();
      return std::nullopt;
    }
    // Set before the two checks that follow, so a turn they turn away is not evaluated again
    // either.
    turn.plan_evaluated = true;
    if (!turn.completion_gate_eligible) {
      plan_debug("External plan request ignored for system-managed turn");
      count_plan_skip();
      return std::nullopt;
    }
    if (turn.gate_task && turn.gate_task->answer_only) {
      plan_debug("External plan request declined: current turn has one answer-only deliverable");
      count_plan_skip();
      return std::nullopt;
    }
  } else if (!live) {
    // The other signals speak about an existing plan and mean nothing without one.
    count_plan_skip();
    return std::nullopt;
  }

  const json context = build_plan_manager_context(session, signal, chat::list_session_tools());
  // Tool output may contain bytes that are not valid UTF-8; with the default handler dump would
  // throw on them, here they are replaced.
  const std::string payload = context.dump(-1, ' ', false, json::error_handler_t::replace);
  std::optional<PlanDecision> decision = ask_plan_gate(config, signal, context);
  if (decision) {
    count_decision_answers(DecisionAsker::plan, 1);
    // The gate's no saved a call to the main model, so the tokens of the prompt and payload it
    // would have received are booked as replaced.
    book_replaced_call(config, DecisionAsker::plan,
                       tokens::count_tokens(payload) + tokens::count_tokens(plan_manager_prompt()));
    count_plan_skip();
  } else {
    // The schema depends on the signal; the same rule is checked again on the parsed decision when
    // it is applied.
    auto answer = chat::ask_model_for_json_answer(plan_manager_prompt(), payload, plan_decision_schema(signal),
                                                  config, cancel, false, chat::CompletionPurpose::plan);
    if (!answer) {
      report_planner_no_decision(turn, signal, "transport failure: " + answer.error().to_string());
      return std::nullopt;
    }
    std::optional<PlanResponse> response = read_plan_response(answer->text);
    if (response) decision = decision_of(std::move(*response));
    // Covers both a reply that could not be read and one that names an unknown decision.
    if (!decision) {
      report_planner_no_decision(turn, signal, "unusable decision object");
      return std::nullopt;
    }
  }
  auto applied = apply_plan_decision(session, signal, *decision);
  if (!applied) {
    report_planner_no_decision(turn, signal, "invalid decision: " + applied.error().to_string());
    return std::nullopt;
  }
  // Holds a reason after a hold and is empty after the other decisions, so a caller can tell an
  // open phase from a change of plan.
  return std::move(*applied);
}

}  // namespace wendro::supervisor::plan
