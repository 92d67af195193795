#pragma once
// Anthropic's asynchronous tools: a tool call may report "running" results
// before its final one, and the model may wait server-side with the built-in
// wait tool. These checks refuse a conversation the API would reject before
// anything is sent.
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

inline constexpr uint32_t kMaxWaitSeconds = 86400;

// The request carries the wait tool or a message with a tool-result status.
bool uses_async_tools(const ChatRequest& request);

// `UnsupportedOperation` with provider "anthropic" and the text.
wendro::Error anthropic_unsupported_operation(std::string operation);

// Request-level checks, before the body is assembled. `models_url` is absent
// when ANTHROPIC_API_URL names another endpoint.
wendro::Status check_async_tool_request(const ChatRequest& request, const std::optional<std::string>& models_url);

// The walk over the body's tool calls and results: whether a call is still
// running, or the reason the conversation cannot be sent.
wendro::Result<bool> walk_async_tool_results(const Json& body);

// The walk, then the model's capability from the Models API (a lookup
// failure or a model without async tools fails the call).
wendro::Result<bool> check_async_tool_results(const Json& body, std::string_view model,
                                              const std::string& models_url, const http::Headers& credentials);

}  // namespace lumolib::llm
