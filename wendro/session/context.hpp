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

// The event collector of one hook event.
struct EventCollector {
  std::vector<std::string> texts;
  std::shared_ptr<PendingAnswer> answer = new_pending_answer();
  bool first = true;
  bool second = false;
};

std::optional<std::string> current_session_id();
std::optional<std::string> current_parent_session_id();
// The collector of the running event, or null outside any event.
std::shared_ptr<EventCollector> current_event_collector();
// Appends to the notices of the event's answer; nothing outside an event.
void push_event_notice(std::string text);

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

class EventCollectorScope {
 public:
  explicit EventCollectorScope(std::shared_ptr<EventCollector> collector);
  ~EventCollectorScope();
  EventCollectorScope(const EventCollectorScope&) = delete;
  EventCollectorScope& operator=(const EventCollectorScope&) = delete;

 private:
  std::shared_ptr<EventCollector> previous_;
};

// Runs `call` with the session id installed (the synchronous form).
template <typename F>
decltype(auto) with_session_id(std::string id, F&& call) {
  SessionIdScope scope(std::move(id));
  return std::forward<F>(call)();
}

}  // namespace wendro::session
