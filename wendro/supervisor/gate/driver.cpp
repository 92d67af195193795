/*
 * Decides at the end of a turn whether the agent's answer stands, goes back for more work, or
 * stops. `run_completion_gate` works out the task, the stop status and a fingerprint of the
 * working tree, then takes its verdict from a finished background check, a fresh verifier run, or
 * the earlier pass of an unchanged tree. `handle_report` turns that verdict into bookings,
 * notices, turn state and the returned outcome. `edge_check_job` moves the verifier run to the
 * background while the agent acts on a note; the next gate call collects the report. What one gate
 * call leaves for the next lives in `session.data.turn`, its evidence ledger and
 * `session.edge_check_job`.
 */
#include "wendro/supervisor/gate/driver.hpp"

#include "wendro/pellomar/client.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/factory.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/activity/record.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/accounting/detached_job.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/one_shot.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/recent_calls.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/session/workdir_fingerprint.hpp"
#include "wendro/supervisor/advise/advice_log.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/supervisor/gate/diff.hpp"
#include "wendro/supervisor/gate/feedback.hpp"
#include "wendro/supervisor/gate/ground_truth.hpp"
#include "wendro/supervisor/gate/ledger.hpp"
#include "wendro/supervisor/gate/outputs.hpp"
#include "wendro/supervisor/gate/readback.hpp"
#include "wendro/supervisor/gate/verifier_run.hpp"
#include "wendro/supervisor/gate_answer/schema.hpp"
#include "wendro/supervisor/gate_answer/system_prompt.hpp"
#include "wendro/supervisor/gate_answer/validate.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::gate {

// Sent as the continuation when the verifier goes to the background, so the agent uses the waiting
// time. If the agent changes the tree while following it, the fingerprints differ at the next gate
// call and the background check is dropped.
const std::string_view kPreFinishNote =
    "<pay-attention>\nBefore you finish, two looks.\nFirst, the edges. Where the request makes behaviour depend on a "
    "condition (act when, unless or only if some property holds), take the values at the condition's edge: the "
    "smallest, largest, empty, absent or default value of what it reads, and the nearest value on the other side. For "
    "each value, decide by the test the request states, not by what your change or its tests assume, then run that "
    "value against your change. Fix only a value whose run disagrees with the request's test.\nSecond, the checks "
    "that existed before this turn. If your change edited or removed one (an assertion, an expected value, a recorded "
    "output), it pinned behaviour someone relied on. Find the words of the request that ask for that behaviour to "
    "change. If there are none, restore the check as it was and make your change satisfy it.\nIf neither applies, or "
    "both already hold, change nothing.\nThen end with your final message to the user. This note is not a message "
    "from the user and starts no new request. Your final message still answers the user's last message: it reports "
    "everything you did for that request, before this note and after it. Repeat the message you ended with before, "
    "changing only what the two looks changed. Leave this note out of it.\n</pay-attention>";

namespace {

namespace ga = gate_answer;
using json = nlohmann::json;
using record::ProgressState;

// Joins answers in `assemble_final_message`. Its own tokens are not part of the running sum there;
// the closing truncation accounts for them.
constexpr std::string_view kContinuationSeparator = "\n\n--- (continued after supervisor feedback) ---\n\n";

// Refers to `final_message`, the key under which `ask_hand_back` places the text in the decision
// state. Renaming one means renaming the other.
constexpr std::string_view kHandBackQuestion =
    "Does `final_message` end the turn by handing it back to the user to wait for their answer: asking them to "
    "approve a plan or a next step, to choose between options, or to give information, access or a decision the "
    "agent needs before it goes on, or telling them that requested work is left undone because something the agent "
    "cannot change stops it, such as a tool or access that is missing or a limit the request set? Yes when the agent "
    "stops so that the user can answer or act first; no when it reports the work as done or explains a finished "
    "result, even when it closes by offering optional further help, and no when it says it carries on by itself.";

// Used when the ledger holds mutated paths and the detectors still ask for verification at the
// current fingerprint. It is appended to the ground truth and worded as a hint, so the verifier
// judges the evidence itself.
constexpr std::string_view kDetectorUnverified =
    "Verification detector: no qualifying check was recognized after the recorded state changes. This heuristic does "
    "not establish that verification is absent or required; judge the recorded outputs and resulting artifacts "
    "against the request.";
// Used when the detectors no longer ask for verification but `readback_only_clearance` says that
// reading artifacts back was what cleared them.
constexpr std::string_view kDetectorReadbackOnly =
    "Verification detector: artifact read-back was recognized, but no qualifying command check was recognized at that "
    "clearance. This heuristic is not an exhaustive account of the evidence. Artifact content can satisfy an artifact "
    "request; behavior claims require supporting observations.";

// The edge check slot as the gate fills it: with the channel of the run.
struct GateEdgeCheck final : session::EdgeCheckSlot {
  // The receiving end of the job's channel. The session holds the slot by its base type, so the
  // gate has to cast back to this type before it can wait for the report.
  one_shot::Receiver<ga::VerifierReport> report;
};

// Does nothing unless the debug log is enabled; the caller has built the line by then in either
// case.
void gate_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

std::string_view scope_name(record::TurnClassification scope) {
  switch (scope) {
    case record::TurnClassification::SelfContained: return "self_contained";
    case record::TurnClassification::FollowUp: return "follow_up";
    case record::TurnClassification::Ambiguous: return "ambiguous";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its case.
  return "self_contained";
}

// An empty optional equals neither value, so an unknown stop status counts as no hand-back.
bool is_hand_back_state(const std::optional<ProgressState>& state) {
  return state == ProgressState::blocked || state == ProgressState::need_input;
}

bool blank_text(std::string_view text) { return utf8::trim_space(text).empty(); }

// The stop request has to come before the reset: the job holds a token of this slot, and once the
// pointer is gone the session can no longer reach it to cancel the check. Without a slot this
// changes nothing.
void drop_slot(session::LiveSession& session) {
  if (session.edge_check_job) session.edge_check_job->request_stop();
  session.edge_check_job.reset();
}

// Asks the decision model whether the final answer hands the turn back.
std::optional<ProgressState> ask_hand_back(const config::LoadedConfig& config, const session::LiveSession& session,
                                           const record::ResolvedTask& task) {
  const auto& answers = session.data.turn.turn_answers;
  // Searches from the newest answer backwards, so a blank last answer does not hide the text
  // before it. A turn with only blank answers returns none without asking the model.
  const auto source = std::find_if(answers.rbegin(), answers.rend(), [](const auto& a) { return !blank_text(a); });
  if (source == answers.rend()) return std::nullopt;
  // The request keeps its first part, up to 500 tokens, while the message keeps its last 4,000
  // scalars, because a question to the user usually stands at the end of an answer.
  const json state = {{"request", tokens::truncate_to_tokens(task.original_request, 500)},
                      {"final_message", std::string(utf8::last_scalars(*source, 4'000))}};
  DecisionQuestions questions;
  questions.emplace("hand_back", lumolib::evaluation::EvaluationQuestion::predicate(json(std::string(kHandBackQuestion))));
  const auto answered = ask_decision_model(config, DecisionAsker::gate, state, questions);
  if (!answered) return std::nullopt;
  const auto it = answered->find("hand_back");
  // A missing answer, or one of another kind, reads as "not a hand-back", so a failed question
  // leaves the normal completion path in force.
  if (it == answered->end() || it->second.kind != lumolib::evaluation::Answer::Kind::Noul) return std::nullopt;
  // The threshold is inclusive: 0.7 gives `need_input`, 0.69 gives none. The question also covers
  // blocked work, but one state is enough because `is_hand_back_state` treats both alike.
  if (it->second.noul >= 0.7) return ProgressState::need_input;
  return std::nullopt;
}

std::vector<ga::VerifierRule> remembered_rules(const session::LiveSession& session) {
  std::vector<ga::VerifierRule> rules;
  for (const auto& stored : session.data.turn.stored_user_rules) {
    const auto& r = stored.rule;
    // The values are passed by position, so this order must stay in step with `VerifierRule`.
    rules.push_back({r.message_id, r.scope, r.project, r.role, r.content, r.quote});
  }
  return rules;
}

// The tokens of the verifier request's fixed texts, as a run would build them.
std::uint64_t fixed_request_tokens(const VerifierRunInput& input, bool tags) {
  const bool hand_back = is_hand_back_stop(input.blocks);
  const std::uint64_t count = input.blocks.checklist.size();
  std::uint64_t total = tokens::count_tokens(ga::build_verifier_system_prompt(tags, count, hand_back));
  // With tag encoding no schema text is counted; otherwise the schema is part of the request and
  // its serialized size is added.
  if (!tags) total += tokens::count_tokens(ga::build_verifier_schema(count, hand_back).dump());
  // When called through `budget_inputs`, the blocks hold no ground truth yet, so the diff whose
  // budget is being computed is not counted against itself.
  total += tokens::count_tokens(ga::render_verifier_input_blocks(input.blocks));
  // The readback of at most three outputs, the smallest first.
  std::vector<std::pair<std::uint64_t, std::size_t>> sized;
  // Renders each output alone to learn its size, and keeps the index so the ground can be found
  // again after sorting.
  for (std::size_t i = 0; i < input.grounds.size(); ++i) {
    const ShownText one = render_readback_evidence(input.ledger, input.grounds, {input.grounds[i].first});
    sized.emplace_back(tokens::count_tokens(one.text), i);
  }
  // Stable, so outputs of equal size keep the order of the grounds and the same input always gives
  // the same choice.
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint64_t> chosen;
  // With sizes of 900, 200, 500 and 300 tokens for grounds 0 to 3, the sorted order is 1, 3, 2, 0
  // and the first three are chosen: 200, 300 and 500. With fewer than three outputs, all are
  // taken.
  for (std::size_t i = 0; i < sized.size() && i < 3; ++i) chosen.push_back(input.grounds[sized[i].second].first);
  const ShownText readback = render_readback_evidence(input.ledger, input.grounds, chosen);
  total += tokens::count_tokens(render_output_visibility(classify_output_visibility(input, readback).list));
  total += tokens::count_tokens(readback.text);
  total += tokens::count_tokens(ga::format_repair_note(count, hand_back));
  return total;
}

// Leaves without writing when the activity log is not ready or has no path, so the gate's result
// does not depend on the log.
void write_check_record(const config::LoadedConfig& config, const std::string& session_id,
                        const ga::GateVerdict& verdict, const std::vector<std::string>& items) {
  if (!accounting::activity_log_ready()) return;
  auto log = activity::activity_log_path();
  if (!log) return;
  activity::CheckRecord check;
  check.at = activity::format_at(std::chrono::system_clock::now());
  check.session = session_id;
  // Casts the variant index directly, so the alternatives of `GateVerdict` and the enumerators of
  // `CheckVerdict` must keep the same order. Inserting one in the middle of either would mislabel
  // records.
  check.verdict = static_cast<activity::CheckVerdict>(verdict.index());
  // Bounds the record's size: at most ten findings, each cut to 300 scalars.
  for (std::size_t i = 0; i < items.size() && i < 10; ++i) {
    check.findings.emplace_back(utf8::first_scalars(items[i], 300));
  }
  activity::write_activity_record(*log, config.activity.timeline_days, activity::Record(std::move(check)));
}

// The facts of one gate call, gathered before the verdict is handled. `handle_report` reads them
// from here because it changes some of the turn fields they were taken from.
struct RunState {
  record::ResolvedTask task;
  bool plan_in_scope = false;
  bool hand_back = false;
  // The tree at the start of this call. None means it could not be established, which forces a
  // verifier run and can never match a passed tree.
  std::optional<std::uint64_t> fingerprint;
  // The findings of the previous round, copied before `handle_report` replaces or clears
  // `last_gate_gaps`; the comparison for unchanged gaps needs the old list.
  std::vector<std::string> flagged_gaps;
  // The agent's own reason for stopping. It serves as its claim to the verifier when no handoff
  // text exists, and as the closing reason of a finished plan.
  std::optional<std::string> self_report_reason;
  std::uint64_t requests = 0;
};

// Holds the installed function in a local static, created on first use. Null means that no grader
// is installed, and `grade_turn` then does nothing.
TurnGrader& installed_turn_grader() {
  static TurnGrader grader = nullptr;
  return grader;
}

// Grades the turn for the generated behaviours on trial, with the gate's
// verdict as the reward's sign.
void grade_turn(session::LiveSession& session, const config::LoadedConfig& config, const RunState& run,
                double signal) {
  if (TurnGrader grader = installed_turn_grader()) grader(session, config, run.requests, signal);
}

// Applies one verdict in a fixed order: bookings, checkpoint, labels, pinned cases, then the
// branch for unsettled, gaps or pass. `Continued` sends the agent back with a note, `Finished`
// lets the turn end, and `Stopped` ends it after a stall or a failed plan finalization.
GateRunOutcome handle_report(session::LiveSession& session, const config::LoadedConfig& config, const RunState& run,
                             std::optional<ga::VerifierReport> report, hooks::HookAnswer& answer) {
  record::TurnState& turn = session.data.turn;
  record::EvidenceLedger& ledger = turn.evidence;
  // No report means that step 9 found no run necessary, so the earlier pass still holds. It is
  // handled as a pass, but the bookings below are skipped because no verifier ran.
  const ga::GateVerdict verdict = report ? report->verdict : ga::GateVerdict{ga::VerdictPass{}};
  const std::vector<std::string> no_notes;
  const std::vector<std::string>& notes = report ? report->notes : no_notes;
  const std::string notes_line = notes_text(notes);

  // The texts for the activity record: findings for gaps, requirements for unsettled conditions,
  // the reason for an indeterminate verdict, and nothing for a pass.
  std::vector<std::string> items;
  if (const auto* gaps = std::get_if<ga::VerdictGaps>(&verdict)) items = gaps->findings;
  if (const auto* unsettled = std::get_if<ga::VerdictUnsettled>(&verdict)) {
    for (const auto& item : unsettled->items) items.push_back(item.requirement);
  }
  if (const auto* indeterminate = std::get_if<ga::VerdictIndeterminate>(&verdict)) items.push_back(indeterminate->reason);

  const auto* gaps = std::get_if<ga::VerdictGaps>(&verdict);
  // True when the findings match those of the previous round after normalization. Sending them
  // back again would repeat a round that changed nothing, so this ends the loop as a stall.
  const bool unchanged_after_review = gaps != nullptr && same_normalized_texts(gaps->findings, run.flagged_gaps);

  // 1. Bookings and the activity record.
  if (report) {
    accounting::count_mechanic_outcome(accounting::Mechanic::gate, record::MechanicOutcome::runs, 1);
    count_gate_run();
    for (const auto& note : notes) gate_debug("Verify-gate: " + note);
    if (report->summary) gate_debug("Verify-gate: " + *report->summary);
    record::MechanicUsage usage;
    usage.reported_findings = notes;
    if (report->summary) usage.reported_findings.push_back(*report->summary);
    // Counts the summary as one more finding: two notes and a summary book 3.
    usage.outcome[record::MechanicOutcome::reported] = usage.reported_findings.size();
    accounting::book_mechanic_usage(record::CallKind::gate, std::move(usage));
    for (const auto& [outcome, amount] : report->outcomes) {
      // Applied outcomes are booked as answers of the decision model, the others as outcomes of
      // the gate.
      if (outcome == record::MechanicOutcome::applied) {
        count_decision_answers(DecisionAsker::gate, amount);
      } else {
        accounting::count_mechanic_outcome(accounting::Mechanic::gate, outcome, amount);
      }
    }
    // Indexed by the verdict's variant index, so the order must be pass, gaps, unsettled,
    // indeterminate, the same as in `kLabels` below.
    static constexpr record::MechanicOutcome kCheck[] = {
        record::MechanicOutcome::check_pass, record::MechanicOutcome::check_gaps,
        record::MechanicOutcome::check_unsettled, record::MechanicOutcome::check_indeterminate};
    accounting::count_mechanic_outcome(accounting::Mechanic::gate, kCheck[verdict.index()], 1);
    write_check_record(config, session.id, verdict, items);
  }
  // 2.
  ledger.gate_checkpoint = ledger.next_sequence;
  // 3. The advice given this turn learns the gate's label.
  static constexpr std::string_view kLabels[] = {"pass", "gaps", "unsettled", "indeterminate"};
  // A stall is a gaps verdict with unchanged findings; it gets its own label so the advice log can
  // tell it from a first finding.
  const std::string_view label = unchanged_after_review ? std::string_view("stall") : kLabels[verdict.index()];
  advise::log_advice_outcomes(turn.advise_open, session.id, label);
  // 4. The gate's line beside the turn scores, for a session whose turn end made a trace.
  if (config.pellomar.enabled) {
    // Without a recorded trace there is nothing to attach the label to, and no line is written.
    if (auto events = pellomar::recorded_trace_length(session.data.info.name)) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      nlohmann::json line;
      line["events"] = *events;
      line["gate"] = std::string(label);
      line["session"] = session.id;
      // A clock set before the epoch would give a negative count; it is written as 0.
      line["ts"] = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
      pellomar::append_pellomar_record(line);
    }
  }

  // 5, 6.
  const auto* unsettled = std::get_if<ga::VerdictUnsettled>(&verdict);
  // None and empty differ here. An empty list, as after a pass, clears the ledger's pinned cases;
  // none, as after gaps or an indeterminate verdict, leaves them untouched.
  std::optional<std::vector<CasePair>> pinned;
  std::vector<CasePair> unchecked;
  if (std::holds_alternative<ga::VerdictPass>(verdict)) pinned.emplace();
  if (unsettled != nullptr) {
    pinned = collect_condition_cases(unsettled->items, CaseForm::pinned);
    unchecked = collect_condition_cases(unsettled->items, CaseForm::unchecked);
  }
  const bool advisory = config.gate.unsettled_advisory;
  // In advisory mode, the same unchecked cases as in the last note mean that the note had no
  // effect, so no second one is sent.
  const bool cases_unchanged = advisory && !unchecked.empty() && same_case_pairs(unchecked, ledger.last_noted_cases);
  // Needs all three: files were changed, the detectors are satisfied at this fingerprint, and more
  // than a read-back satisfied them. A turn that changed no files is therefore not counted as
  // execution-verified, even when it passes.
  const bool execution_verified = !ledger.mutated_paths.empty() &&
                                  !session::needs_verification(turn.detectors, run.fingerprint) &&
                                  !turn.detectors.readback_only_clearance;
  // A genuine hand-back passes without the work being complete, so the pinned cases stay in the
  // ledger for when the agent goes on.
  const bool straight_to_pass = pinned && run.hand_back && std::holds_alternative<ga::VerdictPass>(verdict);
  if (pinned && !straight_to_pass) ledger.pinned_cases = *pinned;

  if (unsettled != nullptr || std::holds_alternative<ga::VerdictIndeterminate>(verdict)) {
    turn.pending_plan_signal.reset();
    turn.learning_outcome = record::LearningOutcome::unknown;
    std::optional<std::string> note;
    // Without a note, either because the cases are unchanged or because `unsettled_note` returns
    // none, control falls through to the notice that completion is not verified.
    if (!cases_unchanged) note = unsettled_note(verdict, config.gate.max_unsettled_notes, advisory, ledger);
    if (note) {
      session::emit_supervisor_notice(
          std::string(unchecked.empty() ? "completion evidence unsettled \u2014 offering one advisory review"
                                        : "completion evidence unsettled \u2014 asking about coverage of the "
                                          "remaining cases") +
          notes_line);
      // Clears the agent's report so that the next turn end does not reuse it as its stop status;
      // a stale value would also keep `ask_hand_back` from being called.
      turn.last_self_report.reset();
      // The reference for `cases_unchanged` at the next unsettled verdict.
      ledger.last_noted_cases = unchecked;
      send_gate_note(session, answer, std::move(*note));
      return GateRunOutcome::Continued;
    }
    std::string reason;
    if (const auto* indeterminate = std::get_if<ga::VerdictIndeterminate>(&verdict)) {
      reason = indeterminate->reason;
    } else if (!unchecked.empty()) {
      reason = dashed_list(cases_unchanged ? "unchecked cases unchanged after review" : "unchecked cases remain",
                           uncovered_case_lines(unchecked));
    } else {
      // `unsettled` is set here: the outer branch admits two verdicts, and the indeterminate one
      // was taken above. One disputed item is enough to choose the stronger wording.
      const bool disputed = std::any_of(unsettled->items.begin(), unsettled->items.end(), [](const auto& item) {
        return item.unmatched_evidenced || !item.unchecked.empty();
      });
      reason = disputed ? "disputed conditions remain" : "available evidence does not settle every condition";
    }
    session::emit_supervisor_notice("completion not verified: " + reason + notes_line);
    turn.gate_failed = true;
    count_gate_fail();
    gate_debug("Verify-gate: indeterminate: " + reason + "; completion unverified");
    // A signal of 0 neither rewards nor punishes, because the evidence settled nothing.
    grade_turn(session, config, run, 0);
    return GateRunOutcome::Finished;
  }

  if (gaps != nullptr && !straight_to_pass) {
    turn.pending_plan_signal.reset();
    if (unchanged_after_review) {
      // Clearing both the count and the findings lets a later gate call start again from round one
      // instead of comparing with this stall.
      turn.gate_iterations = 0;
      turn.last_gate_gaps.clear();
      turn.gate_failed = true;
      turn.learning_outcome = record::LearningOutcome::unknown;
      count_gate_stall();
      session::emit_supervisor_notice(
          dashed_list("verification did not converge \u2014 unchanged after review", gaps->findings));
      gate_debug(fmt::format("Verify-gate: {} gap(s) unchanged after review; not re-running", gaps->findings.size()));
      grade_turn(session, config, run, 0);
      return GateRunOutcome::Stopped;
    }
    std::string block = gate_feedback_block(gaps->findings);
    turn.last_self_report.reset();
    // Saturates before narrowing: 255 plus 1 is held at 255, where a plain cast of 256 would wrap
    // to 0 and restart the rounds.
    turn.gate_iterations = static_cast<std::uint8_t>(std::min<int>(turn.gate_iterations + 1, 255));
    // The next gate call copies these into `flagged_gaps`, which both the verifier input and the
    // stall comparison use.
    turn.last_gate_gaps = gaps->findings;
    gate_debug(fmt::format("Verify-gate: {} gap(s); re-running turn (iter {})", gaps->findings.size(),
                           turn.gate_iterations));
    // Starting from 0, the first two rounds with gaps send the agent back. The third brings the
    // count to 3 and ends the turn: the findings go out as a note instead of a continuation, and
    // the grade is negative.
    if (turn.gate_iterations >= 3) {
      answer.note.push_back(std::move(block));
      turn.gate_failed = true;
      turn.learning_outcome = record::LearningOutcome::failed;
      count_gate_fail();
      gate_debug("Verify-gate: iterations exhausted; gaps remain");
      session::emit_supervisor_notice(
          dashed_list("verification gaps remain \u2014 iterations exhausted", gaps->findings));
      grade_turn(session, config, run, -0.15);
      return GateRunOutcome::Finished;
    }
    session::emit_supervisor_notice(
        dashed_list(fmt::format("verification found {} gap(s) \u2014 re-running", gaps->findings.size()),
                    gaps->findings));
    send_gate_note(session, answer, std::move(block));
    // Remembered so that a later pass can be booked as `fixed`.
    turn.sent_back_this_turn = true;
    accounting::count_mechanic_outcome(accounting::Mechanic::gate, record::MechanicOutcome::sent_back, 1);
    return GateRunOutcome::Continued;
  }

  // The pass.
  if (run.plan_in_scope && !run.hand_back && session_lists_plan_for_event(session)) {
    // Runs before any pass state is written. If it fails, `passed_tree` keeps its old value and
    // the turn is marked failed, so a completed check with an unfinished plan is not recorded as a
    // pass.
    const Status finished = finish_sidecar_plan(run.self_report_reason.value_or("Completion verified"));
    if (!finished) {
      turn.gate_failed = true;
      turn.learning_outcome = record::LearningOutcome::failed;
      count_gate_fail();
      session::emit_supervisor_notice("completion evidence passed, but plan finalization failed: " +
                                      finished.error().to_string());
      grade_turn(session, config, run, -0.05);
      return GateRunOutcome::Stopped;
    }
  }
  turn.gate_iterations = 0;
  turn.nudge_iterations = 0;
  turn.gate_failed = false;
  // A hand-back can pass but says nothing about finished work, so its learning outcome stays
  // unknown, as does that of a pass without execution evidence.
  const bool verified_pass = !run.hand_back && execution_verified;
  turn.learning_outcome = verified_pass ? record::LearningOutcome::verified : record::LearningOutcome::unknown;
  turn.last_gate_gaps.clear();
  // The tree that passed: an unchanged tree needs no second run.
  turn.passed_tree = run.fingerprint;
  count_gate_pass();
  // Resets the flag as it books, so one round trip counts as fixed once.
  if (turn.sent_back_this_turn) {
    turn.sent_back_this_turn = false;
    accounting::count_mechanic_outcome(accounting::Mechanic::gate, record::MechanicOutcome::fixed, 1);
  }
  gate_debug(fmt::format("Verify-gate: PASS (execution_verified={} hand_back={})", flag(execution_verified),
                         flag(run.hand_back)));
  const std::string base = run.hand_back ? "hand-back verified as genuine" : "completion verified";
  // Notes on a pass are findings the verifier could not confirm. The user sees them in the notice,
  // but they are not sent to the agent.
  if (!notes.empty()) {
    session::emit_supervisor_notice(fmt::format("{}; {} finding(s) could not be confirmed and were not sent to the "
                                                "agent:{}",
                                                base, notes.size(), notes_line));
  } else {
    session::emit_supervisor_notice(base);
  }
  // Only a verified pass earns the small reward; other passes are graded 0.
  grade_turn(session, config, run, verified_pass ? 0.05 : 0);
  return GateRunOutcome::Finished;
}

}  // namespace

// Builds the message the verifier reads from the newest answers that fit `limit`, the turn's own
// before earlier ones, and puts them back in time order. With a limit of 1,000 and sizes of 400,
// 500 and 300 from the newest back, the sums are 400, 900 and 1,200, so the first two are kept.
std::string assemble_final_message(const std::vector<std::string>& turn_answers,
                                   const std::vector<std::string>& prior_answers, std::uint64_t limit) {
  std::vector<const std::string*> walked;
  for (auto it = turn_answers.rbegin(); it != turn_answers.rend(); ++it) walked.push_back(&*it);
  for (auto it = prior_answers.rbegin(); it != prior_answers.rend(); ++it) walked.push_back(&*it);
  std::vector<const std::string*> taken;
  std::uint64_t sum = 0;
  for (const std::string* text : walked) {
    sum += tokens::count_tokens(*text);
    // The newest answer is taken even when it alone exceeds the limit, so the message is not empty
    // just because the answer is long. The walk stops at the first answer that does not fit, which
    // keeps the kept ones contiguous.
    if (!taken.empty() && sum > limit) break;
    taken.push_back(text);
  }
  std::string joined;
  // The walk collected newest first, so reading it in reverse gives time order.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it != taken.rbegin()) joined += kContinuationSeparator;
    joined += **it;
  }
  // Cuts an oversized newest answer, and also the excess the separators may add.
  return tokens::truncate_to_tokens(joined, limit);
}

// Guards the hand-back question: without an assistant message there is no answer to ask about.
bool session_has_assistant_message(const session::LiveSession& session) {
  const auto& messages = session.data.messages;
  return std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.role == "assistant"; });
}

// A session without the plan tool is not restricted here; with the tool, the allowed effects
// decide whether the turn's end may touch the plan.
bool session_lists_plan_for_event(const session::LiveSession& session) {
  const auto& tools = session.data.tools;
  const bool has_plan_tool = std::any_of(tools.begin(), tools.end(), [](const auto& t) { return t.name == "plan"; });
  return !has_plan_tool || record::effect_allowed(session.data.allowed_effects, "turn.end", "plan");
}

// Renders notes for the tail of a notice. Every line starts with a newline, so the result can be
// appended directly, and no notes give an empty string. Three notes show two lines and "and 1
// more".
std::string notes_text(const std::vector<std::string>& notes) {
  std::string out;
  for (std::size_t i = 0; i < notes.size() && i < 2; ++i) {
    std::string line = notes[i];
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    // 160 scalars pass unchanged; 161 become 159 plus the ellipsis, so a line never exceeds 160.
    if (utf8::count_scalars(line) > 160) line = std::string(utf8::first_scalars(line, 159)) + "\u2026";
    out += "\n  - " + line;
  }
  if (notes.size() > 2) out += fmt::format("\n  and {} more", notes.size() - 2);
  return out;
}

// Starts the verifier as a detached job and leaves a slot for the next gate call to collect. The
// turn state it sets must match what that call checks, or the report would be dropped or the note
// sent twice.
void edge_check_job(session::LiveSession& session, const config::LoadedConfig& config, VerifierRunInput input,
                    std::optional<std::uint64_t> fingerprint) {
  auto [sender, receiver] = one_shot::channel<ga::VerifierReport>();
  auto slot = std::make_shared<GateEdgeCheck>();
  // The fingerprint and the request identify what the check judges. The next gate call compares
  // both and drops the slot when either differs.
  slot->fingerprint = fingerprint;
  slot->request = input.blocks.original_request;
  slot->report = std::move(receiver);
  // The job outlives this call, so it owns its configuration and input instead of referring to the
  // caller's. The shared pointer around the sender keeps the lambda copyable even if the sender
  // itself can only be moved.
  auto job = [config = config, input = std::move(input), stop = slot->stop.get_token(),
              sender = std::make_shared<one_shot::Sender<ga::VerifierReport>>(std::move(sender))](std::stop_token) {
    // Dropping the slot ends the check; its cancelled calls are not failures.
    accounting::DropTokenScope dropped(stop);
    sender->send(run_completion_verifier(config, stop, input));
  };
  // Cancels a check the session may still hold before the new slot replaces it.
  drop_slot(session);
  session.edge_check_job = slot;
  accounting::start_detached_job(session.id, "the completion check", session.pending, std::move(job));
  record::TurnState& turn = session.data.turn;
  // Moves the checkpoint so that the next call's test for direct edits looks at what the agent
  // does after the note.
  turn.evidence.gate_checkpoint = turn.evidence.next_sequence;
  // Keeps step 11 from sending a second pre-finish note while the flag stays set.
  turn.edge_check_sent = true;
  turn.pending_plan_signal.reset();
  turn.last_self_report.reset();
  turn.learning_outcome = record::LearningOutcome::unknown;
  session::emit_supervisor_notice(
      "asking the agent to check the request's conditions at their edges while the completion check runs");
}

// Runs the numbered steps in order; they share `turn` and `ledger` by reference, and later steps
// rely on values read earlier. A cancelled call returns `Superseded` at the checks between the
// long steps, before any verdict is applied.
GateRunOutcome run_completion_gate(session::LiveSession& session, const config::LoadedConfig& config,
                                   const TurnEndContext& context, std::stop_token cancel, hooks::HookAnswer& answer) {
  record::TurnState& turn = session.data.turn;
  // 1. Plan and task.
  const std::string plan_summary = session::render_plan_summary().value_or("");
  RunState run;
  run.requests = context.requests;
  run.task = session::current_gate_task(session, plan_summary);
  const record::ResolvedTask& task = run.task;
  const bool plan_changed = plan_summary != task.plan_at_turn_start;
  // An existing plan counts when it changed since the turn started, or when the task relates to it
  // and wants more than an answer. An untouched, unrelated plan is neither shown to the verifier
  // nor finished by a pass.
  run.plan_in_scope = !plan_summary.empty() && (plan_changed || (task.plan_relevant && !task.answer_only));
  std::string sources;
  for (const auto& s : task.context_sources) sources += (sources.empty() ? "" : ",") + s;
  gate_debug(fmt::format("gate task scope={} sources={} plan_relevant={} answer_only={} plan_changed={}",
                         scope_name(task.scope), sources, flag(task.plan_relevant), flag(task.answer_only),
                         flag(plan_changed)));
  // 2, 3.
  const config::ModelProfile profile = chat::effective_model_profile(config, false);
  const std::string final_message =
      assemble_final_message(turn.turn_answers, session.data.prior_answers, profile.max_tokens);
  // 4. Stop status.
  run.self_report_reason = turn.last_self_report_reason;
  std::optional<ProgressState> stop_status = turn.last_self_report;
  // The model is asked only when the agent gave no report of its own, so an explicit status takes
  // precedence and saves a call.
  if (!stop_status && session_has_assistant_message(session) && !task.original_request.empty()) {
    stop_status = ask_hand_back(config, session, task);
  }
  // 5. Turn facts.
  run.hand_back = is_hand_back_state(stop_status);
  record_turn_outcomes_for_gate(session, context.background);
  std::string plan_text;
  if (run.plan_in_scope) {
    plan_text = plan_summary;
    if (run.hand_back && context.phase_review) plan_text += "Current phase review: " + *context.phase_review;
  }
  // One snapshot of the working tree serves every step below that reads the
  // tree at this moment: the fingerprint here, and the turn's and the task's
  // changed files (steps 11 and 12) unless a wait for a background report
  // comes between; the agent waits for this answer meanwhile.
  const std::optional<record::StampMap> tree = session::workdir_fingerprint();
  run.fingerprint = session::fingerprint_folder(session::resolve_base_workdir(), tree);
  const std::optional<record::StampMap>* tree_now = &tree;
  run.flagged_gaps = turn.last_gate_gaps;
  const bool can_continue = record::effect_allowed(session.data.allowed_effects, "turn.end", "continue");
  record::EvidenceLedger& ledger = turn.evidence;
  // 6. The edge check slot.
  if (session.edge_check_job) {
    const auto& slot = *session.edge_check_job;
    // Each condition means that the running check judges something other than the present state. A
    // missing fingerprint on either side counts as a mismatch, since equality cannot be shown.
    if (run.hand_back || slot.request != task.original_request || !run.fingerprint || !slot.fingerprint ||
        *slot.fingerprint != *run.fingerprint || has_direct_edit_since_checkpoint(ledger)) {
      drop_slot(session);
    }
  }
  // 7.
  if (cancel.stop_requested()) return GateRunOutcome::Superseded;
  // 8. A report from the background run.
  std::optional<ga::VerifierReport> report;
  if (auto slot = std::dynamic_pointer_cast<GateEdgeCheck>(std::move(session.edge_check_job))) {
    session.edge_check_job.reset();
    accounting::MechanicInterval interval = accounting::open_mechanic_interval(accounting::Mechanic::gate);
    std::optional<ga::VerifierReport> delivered;
    // Blocks until the report arrives or `cancel` fires. A pending state after the wait means
    // cancellation. When the wait ends without a report, `delivered` stays empty and step 9
    // decides on a fresh run.
    const one_shot::State state = slot->report.wait(cancel, delivered);
    // Closed before the early return below, so the waiting time is booked for a superseded call
    // too.
    interval.close();
    tree_now = nullptr;  // the tree may have changed while this waited
    if (state == one_shot::State::pending) return GateRunOutcome::Superseded;
    report = std::move(delivered);
  }
  // A successful cast has already emptied the session's pointer, but a failed one leaves it in
  // place; this clears it in that case.
  session.edge_check_job.reset();
  // 9. Whether a run is needed.
  const bool needed = task.answer_only || is_hand_back_state(turn.last_self_report) || !run.fingerprint ||
                      !turn.passed_tree || *turn.passed_tree != *run.fingerprint ||
                      has_direct_edit_since_checkpoint(ledger);
  // When neither condition holds because no run is needed, `report` stays empty and
  // `handle_report` treats the call as a pass.
  if (!report && needed) {
    // 10. The verifier input.
    std::optional<std::string_view> detector_note;
    if (!ledger.mutated_paths.empty()) {
      if (session::needs_verification(turn.detectors, run.fingerprint)) {
        detector_note = kDetectorUnverified;
      } else if (turn.detectors.readback_only_clearance) {
        detector_note = kDetectorReadbackOnly;
      }
    }
    VerifierRunInput input;
    ga::VerifierInput& blocks = input.blocks;
    std::string history;
    // A follow-up may rest on outputs from earlier requests, so their grounds go in first and the
    // current ones are added after them. Other scopes show the verifier no earlier requests.
    if (task.scope == record::TurnClassification::FollowUp) {
      for (const auto& earlier : ledger.history) {
        history += "Earlier user request: " + earlier.request + "\n" + earlier.actions + "\n";
        record::extend_grounds(input.grounds, earlier.grounds);
      }
    }
    record::extend_grounds(input.grounds, ledger.grounds);
    if (run.hand_back && turn.last_self_report_handoff && !blank_text(turn.last_self_report_handoff->next)) {
      blocks.agent_claim = handoff_text(turn.last_self_report_handoff);
    }
    // Falls back to the self-reported reason when no handoff text was set, which includes every
    // turn that is not a hand-back.
    if (!blocks.agent_claim) blocks.agent_claim = run.self_report_reason;
    blocks.original_request = task.original_request;
    blocks.task = task.resolved_request;
    blocks.remembered_rules = remembered_rules(session);
    blocks.session_rules = session.data.info.session_rules;
    blocks.resolution_sources = task.context_sources;
    blocks.resolution_evidence = task.resolution_evidence;
    blocks.final_message = final_message;
    blocks.recorded_actions = session::format_recent_tool_calls(ledger, 0);
    blocks.historical_actions = std::move(history);
    blocks.active_plan = plan_text;
    blocks.flagged_gaps = run.flagged_gaps;
    blocks.standing_instructions = context.standing_instructions;
    blocks.checklist = task.evidence_conditions;
    blocks.stop_status = stop_status;
    blocks.scope = task.scope;
    input.ledger = ledger;
    input.answer_only = task.answer_only;
    // 11. The pre-finish note.
    const bool edge_check = !task.answer_only && !run.hand_back &&
                            session.data.info.verification_policy != record::VerificationPolicy::Forbidden &&
                            !task.forbids_verification && can_continue && !turn.edge_check_sent &&
                            !changed_files_since(ledger, ledger.tree_at_turn_start, tree_now).empty();
    // 12. The ground truth.
    GroundTruthRequest request;
    request.task = task.resolved_request;
    request.checklist = task.evidence_conditions;
    request.current_tree = tree_now;
    // Captures by reference and is meant to run inside the `gather_ground_truth` call below. The
    // other input blocks must be filled before that, because their tokens reduce what is left for
    // the diff.
    request.budget_inputs = [&] {
      DiffBudgetInputs inputs;
      inputs.max_tokens = profile.max_tokens;
      // Without a provider for the model, `max_input_tokens` stays none, which `DiffBudgetInputs`
      // defines as a valid input.
      if (auto selection = lumolib::llm::ProviderFactory::get_provider_for_model(profile.name)) {
        if (selection->provider) inputs.max_input_tokens = selection->provider->max_input_tokens(selection->model);
      }
      inputs.fixed_request_tokens = fixed_request_tokens(input, uses_tag_encoding(profile.name));
      return inputs;
    };
    PreparedGroundTruth prepared = gather_ground_truth(config, ledger, request, cancel);
    input.ground_truth = std::move(prepared.ground_truth);
    // Added after the ground truth was prepared, so the detector's note is not cut with the diff.
    // The blank line is left out when there is no other text.
    if (detector_note) {
      if (!input.ground_truth.text.empty()) input.ground_truth.text += "\n\n";
      input.ground_truth.text += *detector_note;
    }
    // Has to follow the append above, or the request would lack the detector's note.
    blocks.ground_truth = input.ground_truth.text;
    // 13. Run, or hand the run off with the pre-finish note.
    if (cancel.stop_requested()) return GateRunOutcome::Superseded;
    // The first turn end that qualifies hands the input over and returns at once with the note;
    // the verdict is applied at a later gate call. In all other cases the verifier runs here and
    // the agent waits.
    if (edge_check) {
      edge_check_job(session, config, std::move(input), run.fingerprint);
      answer.continue_ = std::string(kPreFinishNote);
      return GateRunOutcome::Continued;
    }
    report = run_completion_verifier(config, cancel, input);
  }
  // 14.
  if (cancel.stop_requested()) return GateRunOutcome::Superseded;
  return handle_report(session, config, run, std::move(report), answer);
}

// Replaces the grader installed before; passing null turns grading off.
void install_turn_grader(TurnGrader grader) { installed_turn_grader() = grader; }

}  // namespace wendro::supervisor::gate
