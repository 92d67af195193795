#pragma once
// The hook handlers: the dispatcher that sends each event of a session to the
// handler of its kind, and the entry point of every handler. The hook server
// reaches the dispatcher through the session layer's hooks (install_handlers);
// each handler gets the same context and returns the answer for the agent or
// an error, which goes back to the agent unchanged.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::session {
struct SessionHooks;
}

namespace wendro::handlers {

// What one request holds for the length of its dispatch: its method name and
// the child agent it speaks for, if any.
struct RequestContext {
  std::string method;
  std::optional<std::string> child_id;
};

// Everything a handler is given. The session is the live record, held for
// writing by the dispatch; the configuration is the session's snapshot, read
// only; `cancel` is raised when the agent stops waiting for the request.
struct HandlerContext {
  const hooks::HookEvent& event;
  session::LiveSession& session;
  const config::LoadedConfig& config;
  std::stop_token cancel;
  const RequestContext& request;
};

using HandlerResult = Result<hooks::HookAnswer>;

// ---------------------------------------------------------------------------
// The dispatcher (dispatch.cpp)

// Runs one event for its session: applies the event's session facts, then
// the handler of its kind. The caller holds the session's lock.
HandlerResult dispatch_hook_event(const hooks::HookEvent& event, session::LiveSession& session,
                                  const config::LoadedConfig& config, std::stop_token cancel);

// Puts the dispatcher into the session layer's hooks; the server calls it
// when it starts, with hooks that outlive its run.
void install_handlers(session::SessionHooks& hooks);
// The hooks given to install_handlers; empty ones before.
const session::SessionHooks& installed_session_hooks();

// The tool-after and turn-end steps of the dispatcher.
HandlerResult run_tool_after_step(const HandlerContext& context);
HandlerResult run_turn_end_step(const HandlerContext& context);

// Drops the session's pending edge-check job, if any, and empties its slot.
void drop_edge_check_job(session::LiveSession& session);

// ---------------------------------------------------------------------------
// The tool-before handler (tool_before.cpp)

HandlerResult run_tool_before(const HandlerContext& context);
// The same for an event and a session the caller holds: a child agent's
// calls, checked on the child's state.
HandlerResult run_tool_before_for_session(const hooks::HookEvent& event, session::LiveSession& session,
                                          const config::LoadedConfig& config, std::stop_token cancel);

// ---------------------------------------------------------------------------
// The intake of an event's session facts (intake.cpp)

// Copies the session facts the event carries into the live record: ids,
// folder, model, role, plan, messages, documents, tools, skills, rule
// matches and the client's decision answers. The dispatcher runs it before
// every handler but prompt.submit's, whose handler runs it itself after its
// own pre-step; for `judge` it books the decision answers only.
void apply_event_to_session(session::LiveSession& session, const config::LoadedConfig& config,
                            const hooks::HookEvent& event);

// The record's messages for the event's: fields copied, reasoning kept as a
// JSON text, and a managed user message wrapped in a "<system-note>" block
// unless it already is an injected block.
std::vector<record::Message> convert_event_messages(const std::vector<hooks::EventMessage>& messages);

// Takes the agent's tool list in for the session: the per-tool facts of the
// session (read-only, open-world, shell, command keys), the session-tools
// table and the record's `tools`.
void register_session_tools(session::LiveSession& session, std::vector<record::ToolInfo> tools);

// ---------------------------------------------------------------------------
// Session start (session_start.cpp) and the project's kind (project_kind.cpp)

HandlerResult handle_session_start(const HandlerContext& context);

// Personal, or Team with the number of distinct committers of the last 90
// days, from `git` in the working folder. Never fails: every failure yields
// Personal.
record::ProjectKind classify_project_kind(const std::string& workdir);

// ---------------------------------------------------------------------------
// Status and the in-session commands (status.cpp, commands.cpp)

HandlerResult handle_status(const HandlerContext& context);
HandlerResult handle_command(const HandlerContext& context);

// ---------------------------------------------------------------------------
// Prompt submit (prompt_submit.cpp), request before (request_before.cpp) and
// the resolution of a user's request (resolution.cpp)

HandlerResult handle_prompt_submit(const HandlerContext& context);
HandlerResult handle_request_before(const HandlerContext& context);

// Takes the newest user request of the transcript in as the turn's original
// request. Runs under the session's exclusive access.
void take_in_original_request(session::LiveSession& session);

// Starts the resolution job of the newest queued prompt, at most one per call.
void start_turn_resolution(session::LiveSession& session, const config::LoadedConfig& config);

// How the request step uses a pending resolution: only what is already there
// (take-ready), or waiting for it until it arrives or `cancel` is raised.
enum class RequestStepMode { take_ready, wait };

// The request step: applies the resolution of the oldest queued prompt to
// the session record, in place.
void run_request_before(session::LiveSession& session, std::stop_token cancel, RequestStepMode mode);

// ---------------------------------------------------------------------------
// Subagents (subagent.cpp), the judge (judge.cpp) and the session's end
// (session_end.cpp)

HandlerResult handle_subagent_start(const HandlerContext& context);
HandlerResult handle_subagent_end(const HandlerContext& context);
HandlerResult handle_session_end(const HandlerContext& context);

// A skills choice question may name this many options besides "none" at
// most less one: a roster of this size or more is not asked.
inline constexpr std::size_t judge_roster_limit = 255;
HandlerResult handle_judge(const HandlerContext& context);

// ---------------------------------------------------------------------------
// The turn-end job (turn_end.cpp)

// Closes a turn: the request step, the send-back steps, the completion gate,
// the summary. It has no error result: every failure is handled inside.
// `status` is the status line the event carries (none when it carries none).
hooks::HookAnswer run_turn_end_job(const hooks::TurnEndParams& params, const std::optional<record::Status>& status,
                                   session::LiveSession& session, const config::LoadedConfig& config,
                                   std::stop_token cancel);

}  // namespace wendro::handlers
