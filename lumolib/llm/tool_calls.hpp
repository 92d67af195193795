#pragma once
// The provider-neutral tool call kept in conversation messages and response
// JSON, and the shared steps around it: writing an answer's calls, reading a
// stored list back leniently or strictly, and tool-call arguments between
// wire text and JSON.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

struct GenericToolCall {
  std::string id;
  std::string name;
  Json arguments;           // any JSON value, kept unchanged
  std::optional<Json> meta;  // an object when present
  bool operator==(const GenericToolCall&) const = default;
};

Json to_json(const GenericToolCall& call);
Json to_json(const std::vector<GenericToolCall>& calls);

// Reads an array of GenericToolCall objects; the error is the reader's text.
tl::expected<std::vector<GenericToolCall>, std::string> generic_tool_calls_from_json(const Json& value);
// Lenient: no value gives an empty list; any read error drops the whole list
// with a warning.
std::vector<GenericToolCall> parse_generic_tool_calls(const std::optional<Json>& value, std::string_view provider);
// Strict: any read error is `ToolCallError::InvalidFormat` with a fixed reason.
wendro::Result<std::vector<GenericToolCall>> require_generic_tool_calls(const Json& value, std::string_view provider);

inline constexpr size_t kMaxToolArgumentsBytes = 1000000;

// Compact JSON text of the arguments; empty (with a warning) when they
// cannot be written.
std::string tool_arguments_json_text(const Json& arguments);
// The arguments text as JSON; text that is too long or not one JSON value
// becomes {"raw_arguments": text}.
Json parse_tool_call_arguments(std::string_view text);

// {"reasoning_details": details} when details are given.
std::optional<Json> attach_reasoning_details_json(const std::optional<Json>& reasoning_details);
// Writes the answer's calls under "tool_calls" of the response JSON; an
// empty list writes nothing.
void attach_tool_calls_json(Json& response, const std::vector<LlmToolCall>& calls, const std::optional<Json>& meta);

}  // namespace lumolib::llm
