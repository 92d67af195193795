/*
 * Takes a kept prompt back out of the session and compares a new prompt with the turn still open.
 * The retraction settles the prompt's resolution first, from the saved state or from the queue,
 * and only then removes the message and the authorizer entries that carry its key. The comparison
 * changes nothing: it looks for the previous request's text in the gate task and the queued
 * prompts.
 */
#include "wendro/handlers/kept_prompt.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "wendro/session/request_queries.hpp"
#include "wendro/session/message_edits.hpp"

namespace wendro::handlers {

using session::is_user_request_message;
using session::last_user_request_text;
using session::message_id_or_digest;

void retract_kept_prompt(session::LiveSession& session) {
  record::RecordFile& data = session.data;
  if (!data.kept_prompt) return;
  const std::uint64_t kept = *data.kept_prompt;
  // Both fields are cleared before anything else, so a second call finds no kept prompt and does
  // nothing.
  data.kept_prompt.reset();
  std::optional<record::PreviousResolution> saved = std::move(data.previous_resolution);
  data.previous_resolution.reset();

  if (!saved) {
    if (!data.resolutions.empty()) {
      // Read before pop_back destroys the entry. A prompt that joined an open request leaves that
      // request open; one that did not join closes it.
      const bool joining = data.resolutions.back().joining;
      data.resolutions.pop_back();  // its job's receiving side goes with it
      if (!joining) data.open_user_request = false;
    }
  } else {
    data.turn.gate_task = std::move(saved->task);
    data.turn.passed_tree = saved->passed_tree;
    data.info.verification_policy = saved->policy;
    data.info.session_rules = std::move(saved->rules);
    // No gate task in the saved state means there is no earlier task to go back to, so the request
    // is closed.
    if (!data.turn.gate_task) data.open_user_request = false;
  }

  // A kept prompt that names no message (a damaged record) has nothing to remove.
  if (kept >= data.messages.size()) return;
  const record::Message* removed = &data.messages[kept];
  // The key is taken while the message still exists; `removed` must not be read after the removal.
  // The removal goes by address, so another message with the same text stays.
  const std::string key = message_id_or_digest(*removed);
  session::remove_record_messages(data, [removed](const record::Message& m) { return &m == removed; });
  auto& users = data.info.authorization.users;
  users.erase(std::remove_if(users.begin(), users.end(),
                             [&](const record::UserInstruction& user) { return user.transcript_key == key; }),
              users.end());
}

bool previous_request_outside_open_turn(const session::LiveSession& session, std::string_view prompt) {
  const auto& messages = session.data.messages;
  std::size_t end = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!is_user_request_message(messages[i])) continue;
    // The newest request may be the prompt itself, which must not count as its own predecessor.
    // With requests A and B, the prompt B gives A as the previous one, and the prompt C gives B.
    if (messages[i].content == prompt) end = i;
    break;
  }
  const std::optional<std::string> previous =
      last_user_request_text(std::span<const record::Message>(messages.data(), end));
  if (!previous) return false;

  std::vector<std::string_view> candidates;
  if (session.data.turn.gate_task) candidates.push_back(session.data.turn.gate_task->original_request);
  for (const auto& queued : session.data.resolutions) candidates.push_back(queued.text);
  if (candidates.empty()) return false;
  // Containment is enough: a previous "fix tests" is found in an open "fix tests and docs", so the
  // new prompt joins.
  return std::none_of(candidates.begin(), candidates.end(),
                      [&](std::string_view candidate) { return candidate.find(*previous) != std::string_view::npos; });
}

}  // namespace wendro::handlers
