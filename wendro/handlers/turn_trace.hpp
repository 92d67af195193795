#pragma once
// The turn trace: at a turn end the session's conversation becomes a list of
// typed events (requests, answers, reasoning, classified tool calls and
// results, program-injected messages), handed to turn scoring in the
// background. The process keeps, per session name, the number of events of
// the session's last trace.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/record/message.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

enum class TraceOp { read, edit, write, run, search, git, external, other };
std::string_view trace_op_name(TraceOp op);

enum class TraceStatus { ok, error, denied, interrupted };
std::string_view trace_status_name(TraceStatus status);

struct TraceTests {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t errors = 0;
  bool operator==(const TraceTests&) const = default;
};

// What a tool result's text shows.
struct TraceParsed {
  std::optional<TraceTests> tests;
  std::optional<std::string> exception;
  bool traceback = false;
  bool script_ok = false;
  bool operator==(const TraceParsed&) const = default;
};

struct TraceEvent {
  enum class Kind { user_turn, assistant, thinking, tool_call, tool_result, harness };
  Kind kind = Kind::user_turn;
  std::string text;                         // user_turn, assistant, thinking, tool_result
  std::string tool;                         // tool_call
  TraceOp op = TraceOp::other;              // tool_call
  std::optional<std::string> path;          // tool_call
  std::map<std::string, std::string> args;  // tool_call: argument previews
  TraceStatus status = TraceStatus::ok;     // tool_result
  std::uint64_t raw_len = 0;                // tool_result
  TraceParsed parsed;                       // tool_result
  std::string event;                        // harness: the event name
  nlohmann::json detail;                    // harness: {"kind": ..., "text": ...}
};

// The tool_call event of one element of an assistant message's tool calls;
// none when the element has no usable name.
std::optional<TraceEvent> classify_trace_call(const nlohmann::json& call);
// The tool_result event of a tool message's text.
TraceEvent classify_trace_result(const std::string& text);

// The events of a conversation, from its first user request on; empty when
// it has none.
std::vector<TraceEvent> build_trace_events(const std::vector<record::Message>& messages);

// Builds the session's trace; when it is not empty, records its length under
// the session name and starts its scoring in the background, counted as a
// job of the session. Never waits for the scoring.
void build_turn_trace(session::LiveSession& session, const config::LoadedConfig& config,
                      const std::string& session_name);

// The number of events of the session's last trace, if one was made.
std::optional<std::size_t> last_trace_length(const std::string& session_name);

}  // namespace wendro::handlers
