#pragma once
// Moonshot's chat-completions wire records: the request, written as JSON
// text in its declared field order, and the answer records, read from the
// answer text. Conversation messages share one record for both directions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "wendro/codec/json_value.hpp"

namespace lumolib::llm {

struct MoonshotFunction {
  std::string name;
  std::string arguments;  // JSON text
};

struct MoonshotToolCall {
  std::string id;
  std::string type;
  MoonshotFunction function;
};

struct MoonshotMessage {
  std::string role;
  std::optional<wendro::codec::JsonValue> content;
  std::optional<std::vector<MoonshotToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::string> reasoning_content;
};

struct MoonshotToolFunction {
  std::string name;
  std::string description;
  wendro::codec::JsonValue parameters;
};

struct MoonshotTool {
  std::string type;
  MoonshotToolFunction function;
};

struct MoonshotRequest {
  std::string model;
  std::vector<MoonshotMessage> messages;
  std::optional<uint32_t> max_tokens;
  std::optional<uint32_t> max_completion_tokens;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> stream;
  wendro::codec::JsonValue stream_options;  // written even when null
  std::optional<wendro::codec::JsonValue> response_format;
  std::optional<std::vector<MoonshotTool>> tools;
  std::optional<wendro::codec::JsonValue> tool_choice;
  std::optional<wendro::codec::JsonValue> thinking;
};

struct MoonshotPromptTokensDetails {
  uint64_t cached_tokens = 0;
};

struct MoonshotCompletionTokensDetails {
  uint64_t reasoning_tokens = 0;
};

struct MoonshotUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  uint64_t cached_tokens = 0;
  std::optional<MoonshotPromptTokensDetails> prompt_tokens_details;
  std::optional<MoonshotCompletionTokensDetails> completion_tokens_details;
};

struct MoonshotChoice {
  uint32_t index = 0;
  MoonshotMessage message;
  std::optional<std::string> finish_reason;
  std::optional<wendro::codec::JsonValue> logprobs;
};

struct MoonshotResponse {
  std::string id;
  std::string object;
  uint64_t created = 0;
  std::string model;
  std::vector<MoonshotChoice> choices;
  std::optional<MoonshotUsage> usage;
};

// The body: keys in field order, absent optional members left out.
std::string moonshot_request_text(const MoonshotRequest& request);
// The copy kept in the exchange record (keys in ascending order).
Json moonshot_request_json(const MoonshotRequest& request);
// Reads the answer text (one JSON object, white space around it).
wendro::Result<MoonshotResponse> read_moonshot_response(std::string_view text);
// The answer written back as JSON: absent choice members and usage parts as null.
Json moonshot_response_json(const MoonshotResponse& response);
// Reads recorded tool calls given in the wire form.
wendro::Result<std::vector<MoonshotToolCall>> read_moonshot_tool_calls(const Json& value);

}  // namespace lumolib::llm
