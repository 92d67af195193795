#include "wendro/supervisor/gate_task.hpp"

#include <array>

#include "wendro/core/utf8.hpp"
#include "wendro/session/continuation_text.hpp"

namespace wendro::supervisor {

namespace {

// Texts the program itself puts into user-role messages begin with one of
// these blocks; such a message is no request of the user's.
bool gate_task_injected_text(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kBlocks = {
      "<instructions>", "<continuation>", "<system-note>", "<background_job ", "<skill name=\"", "<pay-attention>",
      "<recall>"};
  for (std::string_view block : kBlocks) {
    if (text.starts_with(block)) return true;
  }
  return false;
}

// The last genuine user request of the conversation; without one, the
// request or task of the last continuation block that carries one.
std::optional<std::string> gate_task_last_request(const std::vector<record::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user" && !utf8::is_blank(it->content) && !gate_task_injected_text(it->content))
      return it->content;
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (auto carried = session::continuation_request_text(it->content); carried && !carried->empty()) return carried;
  }
  return std::nullopt;
}

}  // namespace

record::ResolvedTask gate_task_from_request(std::string_view request, std::string_view plan_text) {
  record::ResolvedTask task;
  task.classification_failed = true;
  task.original_request = std::string(request);
  task.resolved_request = std::string(request);
  task.plan_at_turn_start = std::string(plan_text);
  return task;
}

record::ResolvedTask current_gate_task(const session::LiveSession& session, std::string_view plan_text) {
  if (session.data.turn.gate_task) return *session.data.turn.gate_task;
  return gate_task_from_request(gate_task_last_request(session.data.messages).value_or(""), plan_text);
}

}  // namespace wendro::supervisor
