/*
 * Keeps the session id, parent id and collector of the work running on the current thread, so that
 * deep callees can read them without parameters. A scope object installs a value and puts the
 * former one back when it ends. The slots are per thread and start empty: work handed to another
 * thread must open its own scopes there.
 */
#include "wendro/session/context.hpp"

namespace wendro::session {

namespace {
thread_local std::shared_ptr<const std::string> t_session_id;
thread_local std::shared_ptr<const std::string> t_parent_id;
thread_local std::shared_ptr<CollectorContext> t_collector;
}  // namespace

std::optional<std::string> current_session_id() {
  if (!t_session_id) return std::nullopt;
  return *t_session_id;
}

std::optional<std::string> current_parent_session_id() {
  if (!t_parent_id) return std::nullopt;
  return *t_parent_id;
}

std::shared_ptr<CollectorContext> current_collector_context() { return t_collector; }

// Gives a copy of the context, whereas current_collector_context() shares the live object.
std::optional<CollectorContext> capture_collector_context() {
  if (!t_collector) return std::nullopt;
  return *t_collector;
}

// None means no collector is installed, which differs from a collector with an empty tool list.
std::optional<std::vector<std::string>> current_call_tools() {
  if (!t_collector) return std::nullopt;
  return t_collector->tools;
}

std::optional<bool> current_call_blocking() {
  if (!t_collector) return std::nullopt;
  return t_collector->blocking;
}

// Without a collector or an answer in it, the text is silently dropped.
void push_supervisor_notice(std::string text) {
  if (t_collector && t_collector->answer) t_collector->answer->push_notice(std::move(text));
}

void push_answer_note(std::string text) {
  if (!t_collector || !t_collector->answer) return;
  AnswerParts parts;
  (t_collector->to_result_note ? parts.result_notes : parts.notes).push_back(std::move(text));
  t_collector->answer->add(std::move(parts));
}

// Scopes nest, and must end on the thread that opened them, innermost first, or a stale value is
// restored.
SessionIdScope::SessionIdScope(std::string id)
    : previous_(std::exchange(t_session_id, std::make_shared<const std::string>(std::move(id)))) {}
SessionIdScope::~SessionIdScope() { t_session_id = std::move(previous_); }

ParentSessionScope::ParentSessionScope(std::string id)
    : previous_(std::exchange(t_parent_id, std::make_shared<const std::string>(std::move(id)))) {}
ParentSessionScope::~ParentSessionScope() { t_parent_id = std::move(previous_); }

// A null collector is allowed and hides the outer one until the scope ends.
CollectorScope::CollectorScope(std::shared_ptr<CollectorContext> collector)
    : previous_(std::exchange(t_collector, std::move(collector))) {}
CollectorScope::~CollectorScope() { t_collector = std::move(previous_); }

}  // namespace wendro::session
