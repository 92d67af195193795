#pragma once
// Small pieces the gateway providers share: the status text of their error
// messages, the bound on a quoted answer body, and the parts of a
// chat-completions body that OpenRouter and Together write alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/tool_calls.hpp"

namespace lumolib::llm {

// Answer bodies quoted in error texts keep this many characters at most.
inline constexpr std::size_t kGatewayQuotedBodyChars = 4096;

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(uint16_t status);

// The request's messages, the images of tool results moved into user
// messages, each written by `convert`; the first failure is the answer.
wendro::Result<Json> chat_messages_json(const ChatRequest& request, wendro::Result<Json> (*convert)(const Message&));

// Appends a message's base64 images as `image_url` parts and its videos as
// `video_url` parts (a linked video by its address, the others as data URLs).
// Linked images are left out.
void append_chat_media_parts(const Message& message, Json& parts);

// An assistant message's calls as its `tool_calls` list.
Json chat_tool_calls_json(const std::vector<GenericToolCall>& calls);

// The tools in name order (stable), as `function` entries.
Json chat_function_tools(std::vector<ToolDefinition> tools);

// {"type": "json_schema", "json_schema": {"name": "response", "schema": the
// prepared schema, "strict": true only when strict}}.
Json json_schema_response_format(const Json& schema, bool strict);

}  // namespace lumolib::llm
