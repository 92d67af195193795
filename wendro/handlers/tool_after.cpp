// The tool-after handler. One round of the agent's tool calls has returned:
// the self-report is taken in, every finished call is recorded, large
// outputs are offered to the condenser, the round is folded into the
// detectors, an alarm becomes a steer note (or the loop stop, when the
// plugin stopped the agent), the plan manager runs, and the steer note is
// delivered in this event's answer.
#include "wendro/handlers/tool_after.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <mutex>
#include <utility>

#include "wendro/codec/codec.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/handlers/turn_end_steps.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/self_report.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/supervisor/gate/ledger.hpp"
#include "wendro/supervisor/gate/outputs.hpp"
#include "wendro/supervisor/advise/advice_log.hpp"
#include "wendro/supervisor/advise/advice_step.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::handlers {

namespace {

using record::SteerSignal;

constexpr std::size_t kGuardCallLimit = 500;
// Counted in Unicode scalars and not in bytes, so the cut cannot split a UTF-8 sequence. The
// truncation mark is added on top of this length.
constexpr std::size_t kStandingInstructionChars = 4000;

constexpr std::string_view kLoopAdvisory =
    "<pay-attention>\nAdvisory: identical calls have returned identical results across several rounds. If the tool "
    "registered automatic background-result delivery, repeating a call does not bring that result sooner: it arrives "
    "on its own as your next user message \xe2\x80\x94 to wait for it, reply with a short status and no tool call. "
    "Otherwise follow the tool's actual completion contract; polling may be necessary when no automatic delivery was "
    "registered. Repeated receipts alone do not prove that state is unchanged or the task is stalled. This hint does "
    "not require extra work or a blocked handback.\n</pay-attention>";
constexpr std::string_view kNoProgressAdvisory =
    "<pay-attention>\nAdvisory: recent calls have repeated previously observed results. The detector cannot "
    "determine whether the task is advancing. Use the actual outcomes and the user's request to decide the next "
    "step; continue the current approach when justified. This hint does not require extra work or a blocked "
    "handback.\n</pay-attention>";
constexpr std::string_view kRecoveryAdvisory =
    "<pay-attention>\nAdvisory: several command executions returned errors without a later success for those exact "
    "calls. These may be expected probes, obsolete attempts or failures unrelated to verification. Judge their "
    "relevance from the actual outputs and the user's task. Only an observed, relevant failure warrants recovery "
    "work; this hint does not require rerunning a command, changing code or reporting blocked. Honor all execution "
    "restrictions.\n</pay-attention>";

// The name of the context block that carries a steer note.
constexpr std::string_view kSteerBlockName = "steer";

std::string_view after_signal_name(SteerSignal kind) {
  switch (kind) {
    case SteerSignal::Loop: return "Loop";
    case SteerSignal::NoProgress: return "NoProgress";
    case SteerSignal::Recovery: return "Recovery";
    case SteerSignal::None: break;
  }
  return "None";
}

// The enum value is used as an index, so kNames must keep the order of record::ProgressState; at()
// throws for a value past the fifth name. A missing state borrows a valid index first and is then
// shown as "None".
std::string after_self_report_name(const std::optional<record::ProgressState>& state) {
  static constexpr std::array<std::string_view, 5> kNames{"Exploring", "Progressing", "Blocked", "NeedInput", "Done"};
  const auto index = static_cast<std::size_t>(state.value_or(record::ProgressState::exploring));
  return state.has_value() ? std::string(kNames.at(index)) : std::string("None");
}

std::string after_optional_number(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

bool after_debug(const config::LoadedConfig& config) { return config.log_level == config::LogLevel::debug; }

// The process-wide supervisor counters, each increment under the lock.
std::mutex g_counters_mutex;
SupervisorCounters g_counters;

void after_count(std::uint64_t SupervisorCounters::*member) { count_supervisor_event(member); }

// Folds ASCII letters alone, so the result does not depend on the locale. "AskUserQuestion" and
// "ASK_USER_QUESTION" both match, while "ask-user-question" does not.
bool after_is_ask_user_tool(const std::string& tool) {
  std::string lower = tool;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "askuserquestion" || lower == "ask_user_question";
}

// Saturating "plus one is a power of two".
bool after_steer_due(std::uint64_t attempt) {
  // At the maximum, adding one would wrap to 0, so the value itself is tested; it has all bits set
  // and is therefore not due. Below that, attempts 0, 1, 3, 7 and 15 are due, and 2, 4, 5 and 6
  // are not.
  if (attempt == std::numeric_limits<std::uint64_t>::max()) return std::has_single_bit(attempt);
  return std::has_single_bit(attempt + 1);
}

// The advice step for an alarm: the fixed text, or an advisor's note.
// Only loop and recovery alarms are eligible, when the plugin takes notes,
// advice is on and enough calls were recorded since the gate's checkpoint.
// None when the request was cancelled while the advisor ran.
std::optional<std::string> run_advice_step(const HandlerContext& context, SteerSignal kind, bool stopping,
                                           const std::vector<CallView>& call_views,
                                           const std::vector<ResultView>& result_views,
                                           std::uint64_t round_calls_hash, std::string fixed,
                                           std::optional<std::string>& advice_class) {
  session::LiveSession& session = context.session;
  const config::LoadedConfig& config = context.config;
  const record::EvidenceLedger& ledger = session.data.turn.evidence;
  // The comparison comes first because the numbers are unsigned and a checkpoint ahead of
  // next_sequence would wrap to a huge count. With the checkpoint at 10 and next_sequence at 13
  // the result is 3, one short of what advice needs.
  const std::uint64_t recorded =
      ledger.next_sequence > ledger.gate_checkpoint ? ledger.next_sequence - ledger.gate_checkpoint : 0;
  // Leaving here keeps advice_class empty and moves none of the advice counters, so the notice
  // later shows the alarm's label without an advice part.
  if (stopping || !config.advise.enabled || !tool_after_accepts_key(session.data.allowed_effects, "note") ||
      (kind != SteerSignal::Loop && kind != SteerSignal::Recovery) || recorded < 4)
    return fixed;
  std::vector<supervisor::advise::AdvisedCall> calls;
  // Calls and results are paired by position. Both lists come from the same round in the same
  // order, and the double bound keeps the index valid if one is shorter.
  for (std::size_t i = 0; i < call_views.size() && i < result_views.size(); ++i)
    calls.push_back({call_views[i].tool, call_views[i].arguments, result_views[i].text, result_views[i].is_error});
  const auto step = supervisor::advise::run_advice_step(session, config, kind, calls, round_calls_hash,
                                                        standing_instructions_text(session.data.messages),
                                                        context.cancel);
  // An empty step differs from a step without a message: here the caller queues no note at all,
  // while a step without a message still sends the fixed text.
  if (!step) return std::nullopt;
  using Arm = supervisor::advise::AdviceStepResult::Arm;
  after_count(step->arm == Arm::control   ? &SupervisorCounters::advice_control
              : step->arm == Arm::advised ? &SupervisorCounters::advised
                                          : &SupervisorCounters::advice_skipped);
  // The label is handed out even when the step has no message, so a notice can name an advice
  // class although the note that goes out is the fixed text.
  advice_class = step->label;
  return step->message ? *step->message : fixed;
}

// Steering of one alarm, then the loop stop when the plugin stopped the agent.
void steer_round(const HandlerContext& context, const hooks::ToolAfterParams& params, SteerSignal kind,
                 const std::vector<CallView>& call_views, const std::vector<ResultView>& result_views,
                 std::uint64_t round_calls_hash) {
  session::LiveSession& session = context.session;
  record::TurnState& turn = session.data.turn;
  const auto& status = context.event.event.status;
  std::optional<record::ProgressState> self_report;
  // Read from this event's status and not from the turn, so a report sent with an earlier round
  // does not hold back a note now.
  if (status) self_report = session::read_progress_state(nlohmann::json(status->state));
  using record::ProgressState;

  // The steering sits in a lambda so that its early returns end the steering alone. The loop stop
  // below must still be reached when a note was held back.
  [&] {
    // A round without an alarm clears the backoff, so the same alarm seen later counts as new and
    // starts again at attempt 0.
    if (kind == SteerSignal::None) {
      turn.steer_attempt = 0;
      turn.steer_last_signal = SteerSignal::None;
      turn.last_steered_calls.reset();
      return;
    }
    // These reports return before the attempt counter is touched, so such rounds do not advance
    // the backoff. An exploring report excuses NoProgress alone; Loop and Recovery alarms still
    // steer an exploring agent.
    if (self_report && (*self_report == ProgressState::blocked || *self_report == ProgressState::need_input ||
                        *self_report == ProgressState::done ||
                        (*self_report == ProgressState::exploring && kind == SteerSignal::NoProgress)))
      return;
    // The counter follows one kind of alarm. A change of kind restarts it at 0 and forgets the
    // last steered calls, so the first alarm of the new kind passes the backoff test below.
    if (kind == turn.steer_last_signal) {
      if (turn.steer_attempt != std::numeric_limits<std::uint64_t>::max()) ++turn.steer_attempt;
    } else {
      turn.steer_attempt = 0;
      turn.steer_last_signal = kind;
      turn.last_steered_calls.reset();
    }
    // The backoff holds back a note only for the calls that were last steered; a round with other
    // calls passes at whatever attempt. For one unchanged round repeated under the same alarm,
    // notes go out at attempts 0, 1, 3 and 7, and attempts 2, 4, 5 and 6 are suppressed.
    if (turn.last_steered_calls == round_calls_hash && !after_steer_due(turn.steer_attempt)) {
      if (after_debug(context.config))
        log::write(log::Level::debug, fmt::format("Supervisor steer suppressed (backoff \xe2\x80\x94 de-spam): {} attempt={}",
                                                  after_signal_name(kind), turn.steer_attempt));
      return;
    }
    std::optional<std::string> advice_class;
    std::optional<std::string> text =
        run_advice_step(context, kind, params.stopping.has_value(), call_views, result_views, round_calls_hash,
                        std::string(fixed_advisory_text(kind)), advice_class);
    // The advisor may have run for a while, so cancellation is checked again. Returning before
    // last_steered_calls is set means that a note which was not queued does not count as the last
    // one steered.
    if (!text || context.cancel.stop_requested()) return;
    // The note waits in the turn state; run_tool_after takes it out at the end of the same event,
    // unless the request is cancelled before that.
    turn.steer_pending = std::move(*text);
    turn.last_steered_calls = round_calls_hash;
    after_count(&SupervisorCounters::steers_queued);
    after_count(kind == SteerSignal::Loop         ? &SupervisorCounters::steers_loop
                : kind == SteerSignal::NoProgress ? &SupervisorCounters::steers_no_progress
                                                  : &SupervisorCounters::steers_recovery);
    const std::string label(steer_signal_label(kind));
    session::emit_supervisor_notice(advice_class
                                        ? fmt::format("advisory \xe2\x80\x94 {} \xc2\xb7 advice: {}", label, *advice_class)
                                        : fmt::format("advisory \xe2\x80\x94 {}", label));
    if (after_debug(context.config))
      log::write(log::Level::debug, fmt::format("Supervisor steer queued: {} attempt={} (self_report={})",
                                                after_signal_name(kind), turn.steer_attempt,
                                                after_self_report_name(self_report)));
  }();

  // An empty stopping compares unequal to "loop", so a round that was not stopped leaves here, and
  // so does one stopped for another reason.
  if (context.cancel.stop_requested() || params.stopping != "loop") return;
  supervisor::advise::log_advice_outcomes(turn.advise_open, session.id, "loop_stop");
  // A loop alarm in this same round may just have queued a note. It is dropped because the agent
  // has been stopped, while the counters for queued steers keep their increment.
  turn.steer_pending.reset();
  turn.gate_iterations = 3;
  turn.nudge_iterations = 2;
  turn.gate_failed = true;
  turn.learning_outcome = record::LearningOutcome::failed;
  after_count(&SupervisorCounters::loop_stops);
  const std::uint64_t rounds = turn.detectors.identical_rounds;
  session::emit_supervisor_notice(fmt::format("stopped \xe2\x80\x94 {} identical tool rounds in a row", rounds));
  if (context.config.log_level != config::LogLevel::none)
    log::write(context.config.log_level == config::LogLevel::debug ? log::Level::debug : log::Level::info,
               fmt::format("Supervisor loop stop: {} identical tool rounds (limit {})", rounds,
                           context.config.supervisor.max_identical_rounds));
}

// The round fold: gate records, fingerprints, the user's answers, the
// verification state and the detectors. Gives the round's alarm.
SteerSignal fold_round(const HandlerContext& context, const hooks::ToolAfterParams& params,
                       const std::vector<CallView>& call_views, const std::vector<ResultView>& result_views,
                       std::uint64_t round_calls_hash) {
  session::LiveSession& session = context.session;
  record::TurnState& turn = session.data.turn;
  // The shortest of the three lists sets the bound, since each pass reads all of them at the same
  // index.
  const std::size_t count = std::min({params.calls.size(), call_views.size(), result_views.size()});
  RoundSummary round;
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < count; ++i) {
    const hooks::ToolOutcome& call = params.calls[i];
    const ResultView& result = result_views[i];
    FoldCall fold{call.tool, call_views[i].arguments, result.text, result.is_error, false, std::nullopt};
    // Must run before fold_call, because the gate decides whether the call was effectful. Its
    // sequence number also becomes the parent of the calls the script made.
    const auto gate = supervisor::gate::record_gate_checkpoint(session, call, std::nullopt, result.is_error, result.text);
    fold.effectful = gate.effectful;
    fold.command = session::extract_tool_command(call.tool, call_views[i].arguments);
    record::EvidenceLedger& ledger = turn.evidence;
    // The output is filed under the ledger's last entry, so this step stands after the call's own
    // checkpoint and before those of its script calls, which work on the same session. Failed
    // calls and calls without a command file nothing.
    if (!fold.failed && fold.command && !ledger.entries.empty())
      supervisor::gate::record_call_output(ledger, ledger.entries.back().last_sequence, *fold.command, result.text);
    // Calls made inside a script get gate checkpoints tied to the outer call, and a denied one
    // counts as failed. They are not folded into the detectors; there the script counts as the one
    // outer call.
    for (const hooks::ToolOutcome& inner : call.script_calls)
      (void)supervisor::gate::record_gate_checkpoint(session, inner, supervisor::gate::ScriptParent{gate.sequence, result.text},
                                                     inner.error || inner.denied, inner.result.value_or(""));
    if (auto answer = ask_user_answer_text(call)) answers.push_back(std::move(*answer));
    fold_call(turn.detectors, round, fold, session.data.workdir);
  }
  // Each answer is stored as a prompt of its own with the plan summary of this moment. The plan
  // manager runs after the fold, so its changes are not yet in that text.
  for (std::string& answer : answers) {
    record::SubmittedPrompt prompt;
    prompt.text = std::move(answer);
    prompt.plan = session::render_plan_summary().value_or("");
    prompt.joining = session.data.open_user_request.value_or(false);
    session.data.resolutions.push_back(std::move(prompt));
  }

  bool progress = false;
  // With the gate off, no verification state is updated and progress stays false, so the detectors
  // get no sign of progress from the working tree.
  if (context.config.gate.enabled) {
    RoundVerification tree;
    if (params.tree) {
      tree.before = parse_tree_fingerprint(params.tree->before);
      tree.after = parse_tree_fingerprint(params.tree->after);
    }
    const std::uint32_t finished = params.subagents ? params.subagents->finished : 0;
    const std::uint32_t verified = params.subagents ? params.subagents->verified : 0;
    // Without the test for finished > 0, a round with no subagents would pass as 0 == 0. With 3
    // finished and 2 verified the result is false; with 3 and 3 it is true.
    tree.delegated_ok = finished > 0 && verified == finished;
    // A finished subagent makes the round write capable even when the agent's own calls were not,
    // because the subagent may have changed files.
    tree.write_capable = round.flags.write_capable || finished > 0;
    const RoundFlags& f = round.flags;
    const bool debug = after_debug(context.config);
    if (debug)
      log::write(log::Level::debug,
                 fmt::format("round fold: fp_before={} fp_after={} verifier={} readback={} mutation={} "
                             "write_capable={} delegated={}/{}",
                             after_optional_number(tree.before), after_optional_number(tree.after), f.verifier,
                             f.readback, f.mutation, f.write_capable, verified, finished));
    update_round_verification(turn.detectors, tree, f);
    // Used for the log line below alone. When either fingerprint is missing, the absence of a
    // mutating call stands in for an unchanged tree.
    const bool unchanged = (tree.before && tree.after) ? *tree.before == *tree.after : !f.mutation;
    if (debug)
      log::write(log::Level::debug,
                 fmt::format("round verification: tree_unchanged={} verifier={} readback={} delegated={} "
                             "write_capable={} -> verified_fp={} agent_dirty={}",
                             unchanged, f.verifier, f.readback, tree.delegated_ok && !f.mutation, tree.write_capable,
                             after_optional_number(turn.detectors.verified_fp), turn.detectors.agent_dirty));
    // Both fingerprints must be present and differ, and the round must have been able to write. A
    // tree that changed from 41 to 42 during a round that could not write is not counted as
    // progress.
    progress = tree.write_capable && tree.before && tree.after && *tree.before != *tree.after;
  }
  return run_detectors(turn, round, progress, round_calls_hash);
}

}  // namespace

void count_supervisor_event(std::uint64_t SupervisorCounters::*member) {
  std::lock_guard lock(g_counters_mutex);
  std::uint64_t& value = g_counters.*member;
  if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
}

void count_injected_learning(std::uint64_t items, std::uint64_t tokens) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::lock_guard lock(g_counters_mutex);
  // Adds no more than the room left below the maximum, so the sum cannot wrap. A counter 2 below
  // the maximum that is given 5 items grows by 2 and then stays there.
  g_counters.learning_items += std::min(items, kMax - g_counters.learning_items);
  g_counters.learning_tokens += std::min(tokens, kMax - g_counters.learning_tokens);
}

// Copies all fields under one lock, so the values belong to the same moment and the caller can
// read them afterwards without locking.
SupervisorCounters supervisor_counters() {
  std::lock_guard lock(g_counters_mutex);
  return g_counters;
}

// Keeps one view per call, denied calls included, in the order of the input. Later steps pair
// calls, views and results by index, so leaving out an entry here would shift the rest.
std::vector<CallView> guardrail_call_inputs(const std::vector<hooks::ToolOutcome>& calls) {
  std::vector<CallView> views;
  views.reserve(calls.size());
  for (const hooks::ToolOutcome& call : calls) views.push_back({call.tool, call.id, call.arguments.get()});
  return views;
}

// A result that does not say whether it failed counts as successful.
ResultView result_view(std::string tool, std::string id, const supervisor::authorizer::ToolResult& result) {
  return {std::move(tool), std::move(id), supervisor::authorizer::tool_outcome_text(result),
          result.is_error.value_or(false)};
}

// The agent reports a call's result as one text: one text part, no
// structured content.
std::vector<ResultView> guardrail_outcome_inputs(const std::vector<hooks::ToolOutcome>& calls) {
  std::vector<ResultView> views;
  views.reserve(calls.size());
  for (const hooks::ToolOutcome& call : calls)
    views.push_back(
        result_view(call.tool, call.id, supervisor::authorizer::text_tool_result(call.result.value_or(""), call.error)));
  return views;
}

void record_finished_calls(session::LiveSession& session, const std::vector<hooks::ToolOutcome>& calls,
                           const std::vector<CallView>& call_views, const std::vector<ResultView>& result_views,
                           const std::optional<ChildCalls>& child) {
  const std::size_t count = std::min({calls.size(), call_views.size(), result_views.size()});
  const bool plugin_keeps_history = record::effect_allowed(session.data.allowed_effects, "session.start", "register");
  auto& history = session.data.guard_calls;
  for (std::size_t i = 0; i < count; ++i) {
    const hooks::ToolOutcome& call = calls[i];
    if (call.denied) continue;
    if (!plugin_keeps_history) {
      // Dropping the oldest entry before appending keeps the bound exact: 500 entries become 499
      // and then 500 again.
      if (history.calls.size() >= kGuardCallLimit) history.calls.erase(history.calls.begin());
      history.calls.emplace_back(call.tool, call.arguments);
    }
    // Stands outside the history branch, so the server names are gathered even for a plugin that
    // keeps its own history.
    if (!call.server.empty()) history.servers.insert(call.server);

    CallView seen = call_views[i];
    // The ids are written as quoted JSON strings so that a colon inside one cannot merge two
    // calls. Child "a:b" with call "c" and child "a" with call "b:c" would both give child:a:b:c
    // without the quotes.
    if (child) seen.id = fmt::format("child:{}:{}", nlohmann::json(child->child_id).dump(), nlohmann::json(call.id).dump());
    ResultView outcome = result_views[i];
    // When the call carries a separate returned text, the authorizer is given that text and its
    // error flag. This changes a local copy, so the gate and the detectors still read the result
    // in result_views.
    if (call.returned)
      outcome = result_view(outcome.tool, outcome.id,
                            supervisor::authorizer::text_tool_result(call.returned->text, call.returned->error));
    std::string workdir;
    // A child's own directory comes first, then the directory bound to the session, and last the
    // one resolved for the process.
    if (child) {
      workdir = child->workdir;
    } else if (auto bound = session::lookup_session_workdir(session.id)) {
      workdir = bound->path.string();
    } else {
      workdir = session::resolve_workdir().string();
    }
    // The arguments are passed as a pointer to a local of this pass, which is gone when the pass
    // ends.
    supervisor::authorizer::authorizer_note_outcome(
        session.id, {seen.id, seen.tool, &seen.arguments, outcome.text, outcome.is_error, workdir});
  }
  // Saved once after the loop and not per call; this also runs when the round was empty or held
  // nothing but denied calls.
  supervisor::authorizer::save_authorizer_session(session);
}

void record_child_tool_outcomes(const hooks::HookEvent& event, session::LiveSession& owner) {
  const auto* params = std::get_if<hooks::ToolAfterParams>(&event.event.payload);
  if (!params || !event.child_id) return;
  // The owner's authorizer is brought in line with its configuration before the outcomes are
  // noted. Without a configuration the sync is skipped and the calls are still recorded.
  if (auto config = config::session_config(owner.id)) supervisor::authorizer::sync_authorizer_session(owner, *config);
  record_finished_calls(owner, params->calls, guardrail_call_inputs(params->calls),
                        guardrail_outcome_inputs(params->calls), ChildCalls{*event.child_id, event.event.workdir});
}

std::optional<std::string> ask_user_answer_text(const hooks::ToolOutcome& call) {
  // A call that names a server does not qualify even if its tool has the right name, and neither
  // does a denied or failed one.
  if (!call.server.empty() || call.denied || call.error || !after_is_ask_user_tool(call.tool)) return std::nullopt;
  const std::string text(utf8::trim_space(call.result.value_or("")));
  if (text.empty()) return std::nullopt;
  auto read = codec::read_client_json(text);  // what nests too deep is left out
  const nlohmann::json& parsed = read ? read->get() : codec::JsonValue().get();
  if (parsed.is_object()) {
    const auto answers = parsed.find("answers");
    if (answers != parsed.end() && answers->is_object()) {
      std::string lines;
      for (const auto& [key, value] : answers->items()) {
        // Strings are trimmed; other values are written as compact JSON, with invalid UTF-8
        // replaced because dump would otherwise throw. The answers {"Color": " red ", "Size": ""}
        // give the single line "- Color: red", since the empty one is skipped.
        const std::string answer = value.is_string() ? std::string(utf8::trim_space(value.get_ref<const std::string&>()))
                                                     : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (answer.empty()) continue;
        lines += lines.empty() ? "" : "\n";
        lines += "- " + key + ": " + answer;
      }
      // An answers object that holds nothing but blank strings gives no prompt, and does not fall
      // back to the raw text below.
      if (lines.empty()) return std::nullopt;
      return "User answered AskUserQuestion:\n" + lines;
    }
  }
  // Reached for plain text and for JSON without an answers object; the trimmed result is then
  // passed on as it came.
  return "User answered AskUserQuestion: " + text;
}

std::string_view fixed_advisory_text(SteerSignal kind) {
  switch (kind) {
    case SteerSignal::Loop: return kLoopAdvisory;
    case SteerSignal::NoProgress: return kNoProgressAdvisory;
    case SteerSignal::Recovery: return kRecoveryAdvisory;
    case SteerSignal::None: break;
  }
  return {};
}

std::string_view steer_signal_label(SteerSignal kind) { return supervisor::advise::steer_signal_text(kind); }

bool tool_after_accepts_key(const record::AllowedEffects& effects, std::string_view key) {
  return record::effect_allowed(effects, "tool.after", key);
}

std::string standing_instructions_text(const std::vector<record::Message>& messages) {
  const auto system = std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.role == "system"; });
  if (system == messages.end()) return {};
  const std::string_view trimmed = utf8::trim_space(system->content);
  // A text of exactly 4,000 characters is returned whole. One of 4,001 loses its last character
  // and gets the mark, so the result is longer than the limit.
  if (utf8::count_scalars(trimmed) <= kStandingInstructionChars) return std::string(trimmed);
  return std::string(utf8::first_scalars(trimmed, kStandingInstructionChars)) + "\n(standing instructions truncated)";
}

Status run_tool_after(const HandlerContext& context, const hooks::ToolAfterParams& params, hooks::HookAnswer& answer) {
  session::LiveSession& session = context.session;
  const config::LoadedConfig& config = context.config;
  const bool supervising = config.supervisor.enabled;
  record::TurnState& turn = session.data.turn;

  // 1-3. Self-report, views, finished calls.
  session::take_in_status_line(turn, supervising, context.event.event.status);
  const std::vector<CallView> call_views = guardrail_call_inputs(params.calls);
  const std::vector<ResultView> result_views = guardrail_outcome_inputs(params.calls);
  // Runs before the first cancellation check and whether or not the supervisor is on, so a
  // cancelled request still leaves its finished calls on record.
  record_finished_calls(session, params.calls, call_views, result_views, std::nullopt);

  // 4, 5. Large outputs go to the condenser; a cancelled request gets none.
  hooks::HookAnswer condensed;
  std::vector<CondenseCandidate> offered;
  for (std::size_t i = 0; i < params.calls.size() && i < result_views.size(); ++i) {
    const hooks::ToolOutcome& call = params.calls[i];
    if (call.replaceable && !call.denied)
      offered.push_back({call.tool, call.id, result_views[i].text, result_views[i].is_error});
  }
  // The condenser writes into a separate answer, so a request cancelled meanwhile leaves the
  // caller's answer untouched.
  if (!offered.empty()) condense_tool_output(context, offered, params, condensed);
  if (context.cancel.stop_requested()) return {};
  answer.replace = std::move(condensed.replace);

  if (supervising) {
    // 7-10. The round fold, the detectors, steering and the loop stop.
    const std::uint64_t round_calls_hash = calls_hash(call_views);
    // The fold comes before the steering, which needs its alarm and reads the detectors it
    // updated. Both get the same hash, so the repeat detection and the backoff agree on what an
    // identical round is.
    const SteerSignal alarm = fold_round(context, params, call_views, result_views, round_calls_hash);
    steer_round(context, params, alarm, call_views, result_views, round_calls_hash);

    // 11. The external plan manager.
    if (config.plan.enabled && !params.stopping &&
        (!session::session_accepts_plan_answers(session.data.allowed_effects) ||
         tool_after_accepts_key(session.data.allowed_effects, "plan"))) {
      // Inside a copy of this request's collector when the plugin takes
      // result notes for tool.after, so that what the manager reports reaches
      // this answer; otherwise outside any collector.
      auto collector = tool_after_accepts_key(session.data.allowed_effects, "result_note")
                           ? session::capture_collector_context()
                           : std::nullopt;
      auto planned = session::collect_in(
          collector ? std::make_shared<session::CollectorContext>(std::move(*collector)) : nullptr,
          [&] { return turn_end_seams::run_plan_manager(context.cancel, session, config); });
      // A failed plan run is logged at debug level and goes no further; the round's answer is
      // still completed and the handler reports success.
      if (!planned && after_debug(config))
        log::write(log::Level::debug,
                   fmt::format("External plan reconciliation failed: {}", planned.error().to_string()));
    }
  }

  // 12. Delivery of the pending steer note.
  if (context.cancel.stop_requested()) {
    // The condensed outputs were already moved into the answer, so they are removed again for a
    // request cancelled since then. A pending steer note is left in the turn.
    answer.replace.clear();
    return {};
  }
  // Taking the note out of the turn while reading it makes sure it is delivered once. This stands
  // outside the supervising branch, so a note left over from a cancelled event goes out here too.
  if (std::optional<std::string> note = std::exchange(turn.steer_pending, std::nullopt)) {
    answer.context.push_back(record::Block{std::string(kSteerBlockName), std::move(*note), {}, false});
    if (after_debug(config)) log::write(log::Level::debug, "Supervisor steer injected (tool loop)");
  }
  return {};
}

}  // namespace wendro::handlers
