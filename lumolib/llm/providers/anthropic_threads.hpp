#pragma once
// Anthropic message threads and empty turns: the thread id carried by an
// assistant message ("anthropic_thread:{fingerprint}:{response id}"), the
// conversation fingerprint, finding a continuable thread, the continuation
// body, sorting a thread call's failure, and recognising an empty turn.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kThreadIdPrefix = "anthropic_thread:";

// The Messages API form of the conversation as one JSON array.
Json anthropic_conversation_json(std::span<const Message> messages);

// Removes every "cache_control" member at any depth.
void strip_cache_control(Json& value);

// 64 lower-case hex digits: SHA-256 of the compact, key-sorted JSON text of
// {"messages", "system", "tools"} without cache markers.
std::string anthropic_thread_fingerprint_of(const Json& messages, std::string_view system, const Json& tools);
// The fingerprint of the first `count` messages.
std::string anthropic_thread_fingerprint(std::string_view system, const Json& tools,
                                         std::span<const Message> messages, size_t count);

struct AnthropicThreadContinuation {
  std::string previous_message_id;
  Json messages = Json::array();  // the new messages only
};

// A continuation when the last assistant message carries a thread id whose
// fingerprint matches the conversation before it and new messages follow.
std::optional<AnthropicThreadContinuation> find_anthropic_thread_continuation(std::span<const Message> messages,
                                                                              std::string_view system,
                                                                              const Json& tools);

// The body's settings (all but "messages", "system", "tools"), the new
// messages and {"type": "continue", "previous_message_id": id}.
Json build_thread_continue_body(const Json& body, std::string previous_message_id, Json new_messages);

enum class ThreadErrorClass : uint8_t { Restart, Unsupported, Other };
ThreadErrorClass classify_thread_error(const wendro::Error& error);

// Blank text, no tool calls, no structured output, and the turn ended with
// "end_turn" or "tool_use".
bool is_empty_anthropic_turn(const ProviderResponse& response);

// "anthropic_thread:{fingerprint}:{id}" for an answer that has an id.
void apply_thread_marker(ProviderResponse& response, std::string_view fingerprint);

}  // namespace lumolib::llm
