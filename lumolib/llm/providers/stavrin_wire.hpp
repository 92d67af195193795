#pragma once
// The stavrin gateway's wire: the request body (input items built from the
// conversation, instructions, text format, tools), the answer records it
// sends back, and the reply envelope of its WebSocket transport.
//
// Every object the provider writes is a sorted map written compactly, so the
// body's text is canonical: the same request gives the same bytes over HTTP
// and over the WebSocket, and the session key of a pooled connection depends
// on it. The readers take their records in object or array form, refuse a
// repeated key and skip keys they do not know, except the envelope's, which
// refuses them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "wendro/codec/json_value.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::llm {

// ---- going out ----

// The message item of a user message (also the output of a tool message
// that carries images).
Json user_message_item(const Message& message);
// The input items of one message: a user item, an assistant text and its
// function calls, a tool output; nothing for any other role.
std::vector<Json> message_to_input_items(const Message& message);
// The items of every message, in order; `input_items_after` skips the first n.
Json input_items(const std::vector<Message>& messages);
Json input_items_after(const std::vector<Message>& messages, size_t n);
// The contents of the messages whose role is exactly "system", in order.
std::vector<std::string> system_texts(const std::vector<Message>& messages);
// One entry per tool, in the list's order.
Json gateway_tools(const std::vector<ToolDefinition>& tools);

// The request's own previous completion id (even empty), else the id of the
// last assistant message that has one and is not a plan compression.
std::optional<std::string> choose_previous_completion_id(const ChatRequest& request);
// The whole body as a JSON value; every object sorted.
Json build_gateway_request_body(const ChatRequest& request);
// The body's compact text, the bytes either transport sends.
std::string gateway_body_text(const Json& body);

// ---- coming back ----

struct OutputContent {
  std::string type;
  std::optional<std::string> text;
};

struct OutputItem {
  std::string type;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<wendro::codec::JsonValue> arguments;
  std::optional<std::vector<OutputContent>> content;
};

struct StavrinUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> reasoning_tokens;
  std::optional<double> cost;
  std::optional<uint64_t> request_time_ms;
};

struct StavrinResponse {
  std::optional<std::string> id;
  std::vector<OutputItem> output;
  StavrinUsage usage;
  std::optional<wendro::codec::JsonValue> structured_output;
  std::optional<std::string> finish_reason;
};

// One reply frame of the WebSocket transport: an HTTP-like answer.
struct Envelope {
  uint16_t status = 0;
  std::map<std::string, std::string> headers;
  wendro::codec::JsonValue body;  // always an object
};

// Whole-text readers; the error is the reader's message with its position.
wendro::Result<StavrinResponse> read_stavrin_response(std::string_view text);
wendro::Result<Envelope> read_envelope(std::string_view text);

}  // namespace lumolib::llm
