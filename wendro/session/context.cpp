#include "wendro/session/context.hpp"

namespace wendro::session {

namespace {
thread_local std::shared_ptr<const std::string> t_session_id;
thread_local std::shared_ptr<const std::string> t_parent_id;
thread_local std::shared_ptr<EventCollector> t_collector;
}  // namespace

std::optional<std::string> current_session_id() {
  if (!t_session_id) return std::nullopt;
  return *t_session_id;
}

std::optional<std::string> current_parent_session_id() {
  if (!t_parent_id) return std::nullopt;
  return *t_parent_id;
}

std::shared_ptr<EventCollector> current_event_collector() { return t_collector; }

void push_event_notice(std::string text) {
  if (t_collector) t_collector->answer->push_notice(std::move(text));
}

SessionIdScope::SessionIdScope(std::string id)
    : previous_(std::exchange(t_session_id, std::make_shared<const std::string>(std::move(id)))) {}
SessionIdScope::~SessionIdScope() { t_session_id = std::move(previous_); }

ParentSessionScope::ParentSessionScope(std::string id)
    : previous_(std::exchange(t_parent_id, std::make_shared<const std::string>(std::move(id)))) {}
ParentSessionScope::~ParentSessionScope() { t_parent_id = std::move(previous_); }

EventCollectorScope::EventCollectorScope(std::shared_ptr<EventCollector> collector)
    : previous_(std::exchange(t_collector, std::move(collector))) {}
EventCollectorScope::~EventCollectorScope() { t_collector = std::move(previous_); }

}  // namespace wendro::session
