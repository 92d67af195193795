#pragma once
// One hook event as the agent reports it: the session facts every event
// carries, the event's own members, and what the event does to its session.
// read_hook_event turns a method name and its JSON-RPC params into this record
// or into the JSON-RPC error to answer with.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "wendro/codec/json_value.hpp"
#include "wendro/codec/source.hpp"
#include "wendro/record/agent_status.hpp"

namespace wendro::hooks {

// ---------------------------------------------------------------------------
// Records inside the session facts

// One message of the agent's conversation.
struct EventMessage {
  std::string role;
  std::string content;
  std::uint64_t timestamp = 0;
  bool managed = false;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<codec::JsonValue> tool_calls;
  std::optional<std::string> thinking;
};

enum class RuleOutcome { applied, observed };

struct RuleMatch {
  std::string id;
  RuleOutcome outcome = RuleOutcome::applied;
};

struct FileText {
  std::string path;
  std::string hash;
  std::optional<std::string> text;
  std::optional<std::string> skipped;
};

// ---------------------------------------------------------------------------
// The own members of each kind

struct SessionStartParams {
  std::string source;
  std::string system_prompt;
  bool interactive = false;
  bool can_read_saved_output = false;
  std::optional<codec::JsonValue> inherited;
  std::vector<std::string> capabilities;
  std::vector<std::string> context_files;
};

struct PromptSubmitParams {
  std::string prompt;
  std::optional<std::string> original;
  std::optional<std::string> carried_summary;
  std::optional<std::string> goal;
};

enum class TurnKind { user, system };
enum class RequestPhase { turn_start, follow_up, continuation };

struct RequestBeforeParams {
  RequestPhase phase = RequestPhase::turn_start;
  TurnKind turn = TurnKind::user;
  std::optional<std::uint64_t> free_context_tokens;
  bool pending_async = false;
};

struct ToolCall {
  std::string id;
  std::optional<std::string> script_call_id;
  std::string tool;
  std::string server;
  std::optional<std::string> capability;
  codec::JsonValue arguments;
  std::optional<std::string> denied;
  std::vector<std::string> rules;
};

struct ToolBeforeParams {
  std::vector<ToolCall> calls;
};

struct Returned {
  bool error = false;
  std::string text;
};

struct ToolOutcome {
  std::string id;
  std::string tool;
  std::string server;
  codec::JsonValue arguments;
  bool error = false;
  bool denied = false;
  std::optional<std::string> result;
  std::string result_hash;
  std::uint64_t size_tokens = 0;
  std::uint64_t size_bytes = 0;
  bool mutation = false;
  std::optional<std::string> command;
  bool free_form = false;
  std::vector<std::string> paths;
  bool replaceable = false;
  std::optional<Returned> returned;
  std::vector<ToolOutcome> script_calls;
};

struct TreeChange {
  std::string before;
  std::string after;
};

struct SubagentRuns {
  std::uint32_t finished = 0;
  std::uint32_t verified = 0;
};

struct BackgroundOutput {
  std::string call_id;
  std::string label;
  std::string output;
};

struct ToolAfterParams {
  std::optional<std::string> intent;
  std::vector<ToolOutcome> calls;
  std::optional<TreeChange> tree;
  std::optional<SubagentRuns> subagents;
  std::vector<BackgroundOutput> background;
  std::optional<std::string> stopping;
  std::vector<std::string> context_files;
};

struct FileChange {
  std::string path;
  bool exists = false;
  std::optional<std::string> diff;
  std::optional<std::string> head;
  bool truncated = false;
};

struct TurnEndParams {
  TurnKind turn = TurnKind::user;
  std::vector<std::string> answers;
  bool pending_async = false;
  std::vector<FileChange> changes;
  std::vector<std::string> tree_status;
  std::optional<std::string> tree;
  std::uint64_t requests = 0;
  std::optional<std::string> stopped;
  std::vector<BackgroundOutput> background;
};

struct CompactBeforeParams {
  std::optional<std::string> latest_request;
  bool forced = false;
};

struct CompactAfterParams {
  std::optional<std::string> carried_summary;
  std::optional<std::string> goal;
};

struct SubagentStartParams {
  std::optional<std::string> child_session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
};

struct SubagentEndParams {
  std::optional<std::string> child_session_id;
};

struct CommandParams {
  std::string name;
  std::string arguments;
};

struct StatusParams {};

// A judge question: yes or no, or a choice among named options.
struct Question {
  enum class Kind { YesNo, Choice };
  Kind kind = Kind::YesNo;
  std::string text;
  std::map<std::string, std::string> options;  // Choice only
};

struct JudgeItem {
  std::string id;
  codec::JsonValue data;
};

struct JudgeItems {
  std::string key;
  std::string question;
  std::vector<JudgeItem> items;
};

struct JudgeParams {
  std::string purpose;
  codec::JsonValue subject;
  std::map<std::string, Question> questions;
  std::optional<JudgeItems> items;
};

struct SessionEndParams {
  std::string reason;
};

// session.history keeps every member that is not a session fact, unread.
struct SessionHistoryParams {
  codec::JsonValue members;  // a JSON object
};

// ---------------------------------------------------------------------------
// The event

// The fifteen hook methods, in protocol order.
enum class HookKind {
  session_start,
  prompt_submit,
  request_before,
  tool_before,
  tool_after,
  turn_end,
  compact_before,
  compact_after,
  subagent_start,
  subagent_end,
  command,
  status,
  judge,
  session_end,
  session_history,
};

// The method name of a kind ("session.start", ...).
std::string_view method_name(HookKind kind);

using EventPayload =
    std::variant<SessionStartParams, PromptSubmitParams, RequestBeforeParams, ToolBeforeParams, ToolAfterParams,
                 TurnEndParams, CompactBeforeParams, CompactAfterParams, SubagentStartParams, SubagentEndParams,
                 CommandParams, StatusParams, JudgeParams, SessionEndParams, SessionHistoryParams>;

// The session facts every event carries, then the event's own members.
struct Event {
  std::string session_id;
  std::optional<std::string> parent_session_id;
  std::string role;
  std::string workdir;
  std::string project;
  std::optional<std::string> git_remote;
  std::optional<std::string> model;
  std::optional<bool> session_interactive;
  std::vector<EventMessage> messages;
  bool messages_reset = false;
  std::optional<record::Status> status;
  std::vector<RuleMatch> rule_matches;
  std::optional<record::PlanState> plan;
  std::optional<std::string> plan_error;
  std::optional<std::vector<record::ToolInfo>> tools;  // none and empty differ
  std::vector<std::string> active_skills;
  std::vector<FileText> files;
  std::map<std::string, std::uint64_t> judged;
  EventPayload payload;
};

// What an event does to its session's life.
enum class SessionEffect { fresh_start, continued_start, none, end };

struct HookEvent {
  HookKind kind = HookKind::status;
  Event event;
  std::string session_id;               // copy of event.session_id
  std::optional<std::string> child_id;  // tool events only
  SessionEffect effect = SessionEffect::none;
  // The arrays and objects of the params that nested too deep to be read
  // (each in its place as "[... N bytes left out ...]"), by JSON pointer.
  std::vector<codec::DeepValue> values_left_out;

  // The tool names of a tool.before's calls or a tool.after's outcomes, in
  // order; empty for every other kind.
  std::vector<std::string> tool_names() const;
};

// Whether a session.start `source` begins a fresh session.
bool is_fresh_start_source(std::string_view source);

// The JSON-RPC error a hook request is answered with when it cannot be read.
struct HookEventError {
  int code = 0;
  std::string message;
};

using HookEventRead = tl::expected<HookEvent, HookEventError>;

// Reads one hook event request: -32601 "unknown method {method}", or -32602
// "invalid params for {method}: {why}".
HookEventRead read_hook_event(std::string_view method, const nlohmann::json& params);

}  // namespace wendro::hooks
