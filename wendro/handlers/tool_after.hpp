#pragma once
// The tool-after handler: what happens when one round of the agent's tool
// calls has returned. The calls are recorded (guard-call history, the
// authorizer, the completion gate), the round is folded into the turn's
// detectors, an alarm becomes a steer note, and the note is delivered in the
// answer. The pieces are declared here so that the detectors and the texts
// can be tested on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/handlers/handlers.hpp"
#include "wendro/supervisor/authorizer/tool_outcome.hpp"
#include "wendro/supervisor/detect/argument_paths.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::handlers {

// ---------------------------------------------------------------------------
// Views of the round's calls (tool_after.cpp)

// What a call asked: its tool, id and arguments.
struct CallView {
  std::string tool;
  std::string id;
  nlohmann::json arguments;
};

// What a call returned, read as one text (`tool_outcome_text`), and whether
// it failed.
struct ResultView {
  std::string tool;
  std::string id;
  std::string text;
  bool is_error = false;
};
ResultView result_view(std::string tool, std::string id, const supervisor::authorizer::ToolResult& result);

std::vector<CallView> guardrail_call_inputs(const std::vector<hooks::ToolOutcome>& calls);
std::vector<ResultView> guardrail_outcome_inputs(const std::vector<hooks::ToolOutcome>& calls);

// The child agent a round of calls belongs to, when it is not the session's
// own agent.
struct ChildCalls {
  std::string child_id;
  std::string workdir;
};

// Records every call that was not denied: in the session's guard-call
// history (at most 500, oldest dropped; not for a plugin that registers its
// own rules) and for the tool authorizer.
void record_finished_calls(session::LiveSession& session, const std::vector<hooks::ToolOutcome>& calls,
                           const std::vector<CallView>& call_views, const std::vector<ResultView>& result_views,
                           const std::optional<ChildCalls>& child);

// A child agent's tool.after: its calls recorded on its behalf in the owning
// session. The session layer calls it; nothing is dispatched.
void record_child_tool_outcomes(const hooks::HookEvent& event, session::LiveSession& owner);

// The text queued for the user's answers to an AskUserQuestion call, or none
// when the call does not qualify or its result holds no answer.
std::optional<std::string> ask_user_answer_text(const hooks::ToolOutcome& call);

// ---------------------------------------------------------------------------
// Round fold and detectors (tool_after_detectors.cpp)

// Paths named under keys holding "path" or "file", at any depth, untrimmed.
using supervisor::detect::argument_paths;
// The trimmed path made canonical through the file system (relative paths
// against `workdir`), or, when that fails, trimmed with its leading "./"
// removed.
std::string normalize_call_path(std::string_view path, std::string_view workdir);
// Identifies one exact call: its tool and its arguments.
std::uint64_t command_fingerprint(const std::string& tool, const nlohmann::json& arguments);
// The command fingerprints of all calls, sorted and hashed.
std::uint64_t calls_hash(const std::vector<CallView>& views);

// What the calls of one round showed.
struct RoundFlags {
  bool novel = false;
  bool verifier = false;
  bool readback = false;
  bool mutation = false;
  bool write_capable = false;
};

// One call as the fold sees it.
struct FoldCall {
  std::string tool;
  nlohmann::json arguments;
  std::string text;  // the result text
  bool failed = false;
  bool effectful = false;
  std::optional<std::string> command;
};

// The round's fingerprints and command results, filled call by call.
struct RoundSummary {
  std::vector<std::uint64_t> result_fps;
  std::vector<std::pair<std::uint64_t, bool>> command_results;
  RoundFlags flags;
};

// Folds one call into the round and the detector state (novelty, readback,
// mutated paths).
void fold_call(record::Detectors& detectors, RoundSummary& round, const FoldCall& call, std::string_view workdir);

// Parses a tree fingerprint: an optional "+", then digits, no overflow.
std::optional<std::uint64_t> parse_tree_fingerprint(std::string_view text);

struct RoundVerification {
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;
  bool delegated_ok = false;
  bool write_capable = false;
};

// Updates the working-tree verification state from one round.
void update_round_verification(record::Detectors& detectors, const RoundVerification& tree, const RoundFlags& flags);

// The detectors after the round's calls are folded in: the repeat and
// novelty windows, the open advice countdown and the failed commands.
// Gives the round's alarm.
record::SteerSignal run_detectors(record::TurnState& turn, const RoundSummary& round, bool progress,
                                  std::uint64_t round_calls_hash);

// The process-wide supervisor counters of steering, advice and learning.
struct SupervisorCounters {
  std::uint64_t steers_queued = 0;
  std::uint64_t steers_loop = 0;
  std::uint64_t steers_no_progress = 0;
  std::uint64_t steers_recovery = 0;
  std::uint64_t loop_stops = 0;
  std::uint64_t advised = 0;
  std::uint64_t advice_skipped = 0;
  std::uint64_t advice_control = 0;
  std::uint64_t turns_sent_back = 0;
  std::uint64_t learning_injections = 0;
  std::uint64_t learning_items = 0;
  std::uint64_t learning_tokens = 0;
};
// A copy of the counters.
SupervisorCounters supervisor_counters();
// Adds one to a counter (saturating), under the counters' lock.
void count_supervisor_event(std::uint64_t SupervisorCounters::*member);
// Adds the items and tokens of one injection (saturating), under the lock.
void count_injected_learning(std::uint64_t items, std::uint64_t tokens);

// ---------------------------------------------------------------------------
// Steering texts and helpers (tool_after.cpp)

// The fixed advisory note of an alarm kind (empty for None).
std::string_view fixed_advisory_text(record::SteerSignal kind);
// The label of an alarm kind in notices ("identical calls returned identical
// results", ...).
std::string_view steer_signal_label(record::SteerSignal kind);

// Whether the plugin accepts `key` in the answer to tool.after.
bool tool_after_accepts_key(const record::AllowedEffects& effects, std::string_view key);

// The first system message, trimmed and cut to 4,000 characters with a mark.
std::string standing_instructions_text(const std::vector<record::Message>& messages);

// ---------------------------------------------------------------------------
// The handler (tool_after.cpp) and the documents after tool calls
// (tool_after_documents.cpp)

// The tool-after handler of a round with calls. Fills the answer's context
// with the steer note; the condensed outputs go into `answer` too.
Status run_tool_after(const HandlerContext& context, const hooks::ToolAfterParams& params, hooks::HookAnswer& answer);

// Completes the tool.after answer: the documents that bear on the paths the
// calls touched.
void finish_tool_after_answer(const HandlerContext& context, hooks::HookAnswer& answer);
void inject_documents_after_tool_calls(session::LiveSession& session, const config::LoadedConfig& config,
                                       const hooks::ToolAfterParams& params, hooks::HookAnswer& answer);

// One output offered to the condenser.
struct CondenseCandidate {
  std::string tool;
  std::string call_id;
  std::string text;
  bool is_error = false;
};
// The condenser of large tool outputs (dispatch.cpp): the condensed outputs
// join the answer's `replace` list. `params` gives the event's calls and
// intent (none for background outputs).
void condense_tool_output(const HandlerContext& context, const std::vector<CondenseCandidate>& offered,
                          const hooks::ToolAfterParams& params, hooks::HookAnswer& answer);

}  // namespace wendro::handlers
