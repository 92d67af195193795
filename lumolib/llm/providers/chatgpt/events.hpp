#pragma once
// The subscription's Responses events: collecting finished output items,
// turning failure events into failures (with the plan-usage explanations),
// and the final response; plus the input-item rewrite and the item digest.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <openssl/evp.h>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

// A stream failure worth another attempt.
struct ChatGptStreamError : wendro::ErrorDetail {
  enum class Kind : uint8_t { Transient, CutOff };
  ChatGptStreamError(Kind k, std::string text) : kind(k), message(std::move(text)) {}
  Kind kind;
  std::string message;
  std::shared_ptr<const wendro::ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override;
};
wendro::Error chatgpt_stream_transient(std::string message);

// The six error codes that make a failure event worth another attempt.
bool is_chatgpt_transient_error_code(std::string_view code);

// Output items by their index, ascending.
using CollectedOutputItems = std::map<uint64_t, Json>;

struct ChatGptEventAbsorbed {};
// Absorbed (keep reading), or the final response object.
using ChatGptEventOutcome = std::variant<ChatGptEventAbsorbed, Json>;

wendro::Result<ChatGptEventOutcome> handle_chatgpt_event(CollectedOutputItems& items, Json event);
wendro::Error chatgpt_event_error(const Json& error_value, std::string message);
// The plain (final) failure for a rejected answer or failure event.
wendro::Error chatgpt_api_error(const std::optional<std::string>& code, std::string message);
// The `error.code` text of an error answer's body, when it has one.
std::optional<std::string> chatgpt_error_code_of(std::string_view body);

// "system" role → "developer"; function calls get namespace "tools".
Json adapt_chatgpt_input_item(Json item);

// Feeds the value's compact text, preceded by its length (8 bytes, big
// endian), into a SHA-256 digest state.
void digest_json_item(EVP_MD_CTX* state, const Json& value);

}  // namespace lumolib::llm
