/*
 * Builds the pieces of a chat-completions request body that do not depend on one provider, plus
 * the status text for error messages. Messages go through a caller-supplied converter, while media
 * parts, tool calls, tool definitions and the response format are written here directly as JSON.
 * The functions share no state and can be called in any order; only the message conversion can
 * return an error.
 */
#include "lumolib/llm/providers/gateway_common.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/http/status.hpp"
#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/schema_enforcement.hpp"

namespace lumolib::llm {

std::string status_text(uint16_t status) {
  std::string_view phrase = http::reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Works on a copy because moving tool images rewrites the message list and the request is const.
// The move comes before the loop, so `convert` already sees the images in user messages.
wendro::Result<Json> chat_messages_json(const ChatRequest& request, wendro::Result<Json> (*convert)(const Message&)) {
  std::vector<Message> messages = request.messages;
  move_tool_images_to_user_messages(messages);
  Json converted = Json::array();
  for (const auto& message : messages) {
    auto one = convert(message);
    if (!one) return tl::unexpected(one.error());
    converted.push_back(std::move(*one));
  }
  return converted;
}

void append_chat_media_parts(const Message& message, Json& parts) {
  // For example, media type image/png with data AAAA gives "data:image/png;base64,AAAA".
  const auto data_url = [](const std::string& media_type, const std::string& data) {
    return fmt::format("data:{};base64,{}", media_type, data);
  };
  if (message.images)
    for (const auto& image : *message.images)
      if (image.data.kind == ImageData::Kind::Base64)
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(image.media_type, image.data.value)}}}});
  if (message.videos)
    for (const auto& video : *message.videos) {
      std::string url = video.data.kind == ImageData::Kind::Url ? video.data.value
                                                                 : data_url(video.media_type, video.data.value);
      parts.push_back({{"type", "video_url"}, {"video_url", {{"url", std::move(url)}}}});
    }
}

// The arguments are written as JSON text inside a string, not as a nested object, which is the
// form chat-completions expects.
Json chat_tool_calls_json(const std::vector<GenericToolCall>& calls) {
  Json list = Json::array();
  for (const auto& call : calls)
    list.push_back({{"id", call.id},
                    {"type", "function"},
                    {"function", {{"name", call.name}, {"arguments", tool_arguments_json_text(call.arguments)}}}});
  return list;
}

// Taken by value so that sorting leaves the caller's list alone. Tools with equal names keep their
// given order.
Json chat_function_tools(std::vector<ToolDefinition> tools) {
  std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  Json list = Json::array();
  for (const auto& tool : tools)
    list.push_back({{"type", "function"},
                    {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
  return list;
}

// The same `strict` flag steers the schema preparation and the "strict" key, so the two agree.
Json json_schema_response_format(const Json& schema, bool strict) {
  Json spec = {{"name", "response"}, {"schema", prepare_response_schema(schema, strict)}};
  if (strict) spec["strict"] = true;
  return {{"type", "json_schema"}, {"json_schema", std::move(spec)}};
}

}  // namespace lumolib::llm
