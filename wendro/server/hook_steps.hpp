#pragma once
// What follows a hook event's handler, in one place: an ordered list of
// steps, each given the event's run with its session locked. Work that joins
// the event path later (lesson credit, the activity store, more of the
// handlers' follow-up) is one more step in this list.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/server/method_table.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::server {

// One hook event whose handler succeeded, on its way to its answer.
struct HookEventRun {
  const hooks::HookEvent& event;
  const std::string& method;
  // Its answer reaches the agent now: the request carries an id and the
  // method is not session.history.
  bool deliverable = false;
  const std::shared_ptr<ServerState>& server;
  session::LiveSession& state;
  hooks::HookAnswer answer;   // the handler's
  session::AnswerParts items;  // what the event's work left for an answer
  MethodOutcome outcome;       // the result, set by the last step
};

struct HookStep {
  std::string_view name;
  void (*run)(HookEventRun&);
};

// The steps after a successful handler, in the order they run: the
// accounting is settled, the usage report attached, the answer items placed,
// the record saved, an ended session's work started, the answer written.
std::span<const HookStep> hook_steps();

// Starts the end-of-session work of a session that ended, on its own thread;
// the server's task tracker counts it. `deferred` is the session's deferred
// answer items, which background work may still add to.
void start_end_of_session_work(const std::shared_ptr<ServerState>& server, const std::string& id,
                               std::shared_ptr<session::PendingAnswer> deferred);

}  // namespace wendro::server
