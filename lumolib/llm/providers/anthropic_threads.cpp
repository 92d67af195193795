/*
 * Lets a conversation continue on an earlier answer by sending only the messages that came after
 * it. A fingerprint of the messages, system text and tools is stored in the answer's id by
 * apply_thread_marker; on a later turn find_anthropic_thread_continuation recomputes it and
 * compares. When they agree, its result supplies the id and new messages for
 * build_thread_continue_body. The remaining functions sort failed thread calls and spot empty
 * answers.
 */
#include "lumolib/llm/providers/anthropic_threads.hpp"

#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/providers/anthropic_send.hpp"
#include "lumolib/llm/providers/anthropic_wire.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/sha256.hpp"

namespace lumolib::llm {

Json anthropic_conversation_json(std::span<const Message> messages) {
  std::vector<Message> part(messages.begin(), messages.end());
  return anthropic_messages_json(build_anthropic_messages(part));
}

void strip_cache_control(Json& value) {
  if (value.is_object()) {
    // The key is removed wherever it occurs, even inside tool inputs or schemas, so run this on a
    // copy that is not going to be sent.
    value.erase("cache_control");
    for (auto& [key, child] : value.items()) strip_cache_control(child);
  } else if (value.is_array()) {
    for (Json& child : value) strip_cache_control(child);
  }
}

std::string anthropic_thread_fingerprint_of(const Json& messages, std::string_view system, const Json& tools) {
  Json state = Json::object();
  state["messages"] = messages;
  state["system"] = std::string(system);
  state["tools"] = tools;
  // Must run before the dump: a cache marker that moves to another message between turns would
  // otherwise change the digest of an unchanged conversation.
  strip_cache_control(state);
  // Object keys come out in ascending byte order; strings as raw UTF-8 with
  // only quotes, backslashes and control characters escaped.
  return wendro::sha256::hex_digest(state.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string anthropic_thread_fingerprint(std::string_view system, const Json& tools,
                                         std::span<const Message> messages, size_t count) {
  // The count is clamped because first() with more elements than the span holds is undefined
  // behaviour.
  return anthropic_thread_fingerprint_of(anthropic_conversation_json(messages.first(std::min(count, messages.size()))),
                                         system, tools);
}

std::optional<AnthropicThreadContinuation> find_anthropic_thread_continuation(std::span<const Message> messages,
                                                                              std::string_view system,
                                                                              const Json& tools) {
  size_t last = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "assistant") {
      last = i;
      break;
    }
  }
  if (last == messages.size()) return std::nullopt;
  const auto& id = messages[last].id;
  if (!id || id->size() <= 16 || !id->starts_with(kThreadIdPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(*id).substr(kThreadIdPrefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The digest is hex and has no colon, so the first colon ends it. Everything after it is the
  // response id, even if that contains colons.
  std::string_view stored = rest.substr(0, colon);
  Json fresh = anthropic_conversation_json(messages.subspan(last + 1));
  // Messages that convert to nothing, such as system messages alone, leave nothing to send. This
  // cheap test runs before the hashing.
  if (fresh.empty()) return std::nullopt;
  // Covers the messages before the assistant turn and not the turn itself, which did not exist
  // when its request was fingerprinted.
  if (anthropic_thread_fingerprint(system, tools, messages, last) != stored) return std::nullopt;
  return AnthropicThreadContinuation{std::string(rest.substr(colon + 1)), std::move(fresh)};
}

Json build_thread_continue_body(const Json& body, std::string previous_message_id, Json new_messages) {
  Json out = Json::object();
  // The entries are copies, so moving from them leaves `body` intact. "thread" is written last and
  // replaces one carried over from the settings.
  for (auto& [key, value] : request_settings_entries(body)) out[key] = std::move(value);
  out["messages"] = std::move(new_messages);
  out["thread"] = Json{{"type", "continue"}, {"previous_message_id", std::move(previous_message_id)}};
  return out;
}

ThreadErrorClass classify_thread_error(const wendro::Error& error) {
  // An error without this detail, for example a transport failure, has no code to sort by and
  // counts as Other.
  const auto* rejected = error.find_detail<ThreadRejected>();
  if (!rejected) return ThreadErrorClass::Other;
  const std::string& code = rejected->code;
  if (code == "thread_not_found" || code == "thread_already_continued" || code == "thread_continue_in_flight" ||
      code == "thread_fingerprint_mismatch")
    return ThreadErrorClass::Restart;
  if (code == "thread_unsupported_request") return ThreadErrorClass::Unsupported;
  return ThreadErrorClass::Other;
}

bool is_empty_anthropic_turn(const ProviderResponse& response) {
  // A turn stopped for another reason, such as the token limit, is not empty in this sense even
  // when its text is blank.
  return trim_unicode_whitespace(response.content).empty() && !response.tool_calls &&
         !response.structured_output && response.finish_reason &&
         (*response.finish_reason == "end_turn" || *response.finish_reason == "tool_use");
}

void apply_thread_marker(ProviderResponse& response, std::string_view fingerprint) {
  // Apply this once per response: a second call would put the prefix in front of an already marked
  // id, and the later split would return the wrong previous id.
  if (!response.response_id) return;
  response.response_id = std::string(kThreadIdPrefix) + std::string(fingerprint) + ":" + *response.response_id;
}

}  // namespace lumolib::llm
