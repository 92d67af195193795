#pragma once
// Z.ai's chat-completions wire records: the request (sent as a JSON object,
// keys in ascending order) and the answer records, read from the answer text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "wendro/codec/json_value.hpp"

namespace lumolib::llm {

struct ZaiFunction {
  std::string name;
  std::string arguments;  // JSON text
};

struct ZaiToolCall {
  std::string id;
  std::string type;
  ZaiFunction function;
};

struct ZaiMessage {
  std::string role;
  std::optional<wendro::codec::JsonValue> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ZaiToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
};

struct ZaiRequest {
  std::string model;
  std::vector<ZaiMessage> messages;
  std::optional<uint32_t> max_tokens;
  std::optional<wendro::codec::JsonValue> stop;
  std::optional<bool> stream;
  std::optional<wendro::codec::JsonValue> tools;
  std::optional<wendro::codec::JsonValue> tool_choice;
  std::optional<bool> return_messages;
  std::optional<std::string> request_id;
  std::optional<bool> do_meta;
  std::optional<bool> web_search;
  std::optional<wendro::codec::JsonValue> response_format;
  std::optional<wendro::codec::JsonValue> thinking;
  std::optional<std::string> reasoning_effort;
};

struct ZaiPromptTokensDetails {
  uint64_t cached_tokens = 0;
};

struct ZaiUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  ZaiPromptTokensDetails prompt_tokens_details;
};

struct ZaiWebSearch {
  std::string title;
  std::string content;
  std::string link;
  std::string media;
  std::string icon;
  std::string refer;
  std::string publish_date;
};

struct ZaiChoice {
  ZaiMessage message;
  std::optional<std::string> finish_reason;
};

struct ZaiResponse {
  std::string id;
  std::string object;
  uint64_t created = 0;
  std::string model;
  std::vector<ZaiChoice> choices;
  std::optional<ZaiUsage> usage;
  std::vector<ZaiWebSearch> web_search;
};

// The request as a JSON object value (keys in ascending order).
Json zai_request_json(const ZaiRequest& request);
// Reads the answer text (one JSON value, only white space after it).
wendro::Result<ZaiResponse> read_zai_response(std::string_view text);

}  // namespace lumolib::llm
