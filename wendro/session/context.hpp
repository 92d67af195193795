#pragma once
// What code deep inside a handler or a background job learns about the
// session it works for: the session id, the owning session of a child agent
// and the event's answer collector. Each is a per-thread scope entered for
// one piece of work; work handed to another thread enters its own scope.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendro/session/live_table.hpp"

namespace wendro::session {

// Where the work of a scope collects what it has for the agent. A hook
// event's own scope collects into the event's sink and the agent waits for
// it (`blocking`); a background job collects into its session's sink.
// Copies share the sink but not the tools or the flags.
struct CollectorContext {
  // The tools the scope's model calls concern; every `Call` row copies them.
  std::vector<std::string> tools;
  // The sink: what the scope's tasks gathered for the agent.
  std::shared_ptr<PendingAnswer> answer = new_pending_answer();
  bool blocking = true;
  // Note lines go to the tool result's notes instead of the answer's.
  bool to_result_note = false;
};

std::optional<std::string> current_session_id();
std::optional<std::string> current_parent_session_id();
// The context of the running scope (shared, not a copy), or null outside one.
std::shared_ptr<CollectorContext> current_collector_context();
// An independent copy of the running scope's context (the sink shared).
std::optional<CollectorContext> capture_collector_context();
std::optional<std::vector<std::string>> current_call_tools();
std::optional<bool> current_call_blocking();

// Adders; each drops its item outside a collector scope.
void push_supervisor_notice(std::string text);
// To the result's notes in a scope that routes notes there, else the answer's.
void push_answer_note(std::string text);

// Each scope installs its value and restores the previous one when it ends.
class SessionIdScope {
 public:
  explicit SessionIdScope(std::string id);
  ~SessionIdScope();
  SessionIdScope(const SessionIdScope&) = delete;
  SessionIdScope& operator=(const SessionIdScope&) = delete;

 private:
  std::shared_ptr<const std::string> previous_;
};

class ParentSessionScope {
 public:
  explicit ParentSessionScope(std::string id);
  ~ParentSessionScope();
  ParentSessionScope(const ParentSessionScope&) = delete;
  ParentSessionScope& operator=(const ParentSessionScope&) = delete;

 private:
  std::shared_ptr<const std::string> previous_;
};

class CollectorScope {
 public:
  explicit CollectorScope(std::shared_ptr<CollectorContext> collector);
  ~CollectorScope();
  CollectorScope(const CollectorScope&) = delete;
  CollectorScope& operator=(const CollectorScope&) = delete;

 private:
  std::shared_ptr<CollectorContext> previous_;
};

// Runs `operation` with a context installed, and gives its result back.
template <typename F>
decltype(auto) collect_in(std::shared_ptr<CollectorContext> context, F&& operation) {
  CollectorScope scope(std::move(context));
  return std::forward<F>(operation)();
}

// A hook event's own scope: the event's sink, the agent waiting.
template <typename F>
decltype(auto) collect_event(std::shared_ptr<PendingAnswer> sink, F&& operation) {
  return collect_in(std::make_shared<CollectorContext>(CollectorContext{{}, std::move(sink), true, false}),
                    std::forward<F>(operation));
}

// A background job's scope: its session's sink, nobody waiting.
template <typename F>
decltype(auto) collect_background(std::shared_ptr<PendingAnswer> sink, F&& operation) {
  return collect_in(std::make_shared<CollectorContext>(CollectorContext{{}, std::move(sink), false, false}),
                    std::forward<F>(operation));
}

// The running context with its tools replaced; without one the operation
// runs with none and the list is dropped.
template <typename F>
decltype(auto) collect_with_tools(std::vector<std::string> tools, F&& operation) {
  auto context = capture_collector_context();
  if (!context) return collect_in(nullptr, std::forward<F>(operation));
  context->tools = std::move(tools);
  return collect_in(std::make_shared<CollectorContext>(std::move(*context)), std::forward<F>(operation));
}

// The running context with note lines routed to the tool result's notes.
template <typename F>
decltype(auto) collect_result_notes(F&& operation) {
  auto context = capture_collector_context();
  if (!context) return collect_in(nullptr, std::forward<F>(operation));
  context->to_result_note = true;
  return collect_in(std::make_shared<CollectorContext>(std::move(*context)), std::forward<F>(operation));
}

// Runs `call` with the session id installed (the synchronous form).
template <typename F>
decltype(auto) with_session_id(std::string id, F&& call) {
  SessionIdScope scope(std::move(id));
  return std::forward<F>(call)();
}

}  // namespace wendro::session
