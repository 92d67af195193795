#pragma once
// DeepSeek's chat-completions wire records: the request, written as JSON
// text in its declared field order, and the answer records it is read into.
// Conversation messages share one record for both directions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "wendro/codec/json_value.hpp"

namespace lumolib::llm {

struct DeepSeekFunction {
  std::string name;
  std::string arguments;  // compact JSON text
};

struct DeepSeekToolCall {
  std::string id;
  std::string type;
  DeepSeekFunction function;
};

struct DeepSeekMessage {
  std::string role;
  std::optional<wendro::codec::JsonValue> content;  // a text, or an array of content parts
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<DeepSeekToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
};

struct DeepSeekToolFunction {
  std::string name;
  std::string description;
  wendro::codec::JsonValue parameters;
};

struct DeepSeekTool {
  std::string type;
  DeepSeekToolFunction function;
};

struct DeepSeekRequest {
  std::string model;
  std::vector<DeepSeekMessage> messages;
  std::optional<uint32_t> max_tokens;
  std::optional<bool> stream;
  wendro::codec::JsonValue stream_options;  // written even when null
  std::optional<wendro::codec::JsonValue> response_format;
  std::optional<std::vector<DeepSeekTool>> tools;
  std::optional<std::string> reasoning_effort;
  wendro::codec::JsonValue thinking;
};

struct DeepSeekPromptTokensDetails {
  uint64_t cached_tokens = 0;
};

struct DeepSeekCompletionTokensDetails {
  uint64_t reasoning_tokens = 0;
};

struct DeepSeekUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  uint64_t prompt_cache_hit_tokens = 0;
  uint64_t prompt_cache_miss_tokens = 0;
  std::optional<DeepSeekPromptTokensDetails> prompt_tokens_details;
  std::optional<DeepSeekCompletionTokensDetails> completion_tokens_details;
};

struct DeepSeekChoice {
  uint32_t index = 0;
  DeepSeekMessage message;
  std::optional<std::string> finish_reason;
};

struct DeepSeekResponse {
  std::string id;
  std::optional<std::string> object;
  std::optional<uint64_t> created;
  std::optional<std::string> model;
  std::vector<DeepSeekChoice> choices;
  std::optional<DeepSeekUsage> usage;
  std::optional<std::string> system_fingerprint;
};

// The body: keys in field order, absent optional members left out; values
// held as JSON come out with their keys in ascending order.
std::string deepseek_request_text(const DeepSeekRequest& request);
// The copy kept in the exchange record (keys in ascending order).
Json deepseek_request_json(const DeepSeekRequest& request);
// Reads an answer from its text (a key of a record given twice is refused,
// which a parsed document cannot show); the error is the reader's text,
// without a position.
wendro::Result<DeepSeekResponse> read_deepseek_response(std::string_view text);
// A wire tool call from a neutral one: the arguments as compact JSON text.
DeepSeekToolCall deepseek_tool_call(const LlmToolCall& call, std::string type = "function");

}  // namespace lumolib::llm
