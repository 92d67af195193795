#pragma once
// The DeepSeek chat-completions request as a record, and its writer into a
// JSON object (keys come out in ascending byte order).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumolib/llm/chat_records.hpp"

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
  std::optional<Json> content;  // a text, or an array of content parts
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<DeepSeekToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
};

struct DeepSeekTool {
  std::string type;
  std::string name;
  std::string description;
  Json parameters;
};

struct DeepSeekRequest {
  std::string model;
  std::vector<DeepSeekMessage> messages;
  std::optional<uint32_t> max_tokens;
  bool stream = false;
  Json stream_options;  // null when the provider gives none
  std::optional<Json> response_format;
  std::optional<std::vector<DeepSeekTool>> tools;
  std::optional<std::string> reasoning_effort;
  std::string thinking_type;
};

Json to_json(const DeepSeekToolCall& call);
Json to_json(const DeepSeekMessage& message);
Json to_json(const DeepSeekRequest& request);
// A wire tool call from a neutral one: the arguments as compact JSON text.
DeepSeekToolCall deepseek_tool_call(const LlmToolCall& call, std::string type = "function");

}  // namespace lumolib::llm
