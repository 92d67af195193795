#pragma once
// Turning a conversation into Anthropic-style message records, the prompt
// cache marker every Anthropic-style request builder uses, and the move of
// tool-result images into user messages for vendors that cannot take images
// inside a tool result. Pure functions; nothing here fails.
#include <optional>
#include <string_view>
#include <vector>

#include "lumolib/llm/providers/anthropic_wire.hpp"
#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

// {"type": "ephemeral"}, plus "ttl" holding the lifetime text unchanged when given.
Json cache_control_json(std::optional<std::string_view> ttl);
// {"type": "ephemeral"}.
Json plain_cache_control_json();

// The "messages" records of a native Messages request: tool results become
// user turns, system messages are left out, stored Anthropic items are
// replayed when they match the message's tool calls.
std::vector<AnthropicMessage> build_anthropic_messages(const std::vector<Message>& messages);
// Appends the text block (when the content is not blank) and the inline
// images of one non-tool message.
void user_message_blocks(const Message& message, std::vector<AnthropicContentBlock>& blocks);

// Moves the images of every tool message into a user message placed after
// its run of tool messages. Without any such image the list is left as it
// is (nothing is copied).
void move_tool_images_to_user_messages(std::vector<Message>& messages);

// The cache marker of a message marked `cached` (with its lifetime), else none.
std::optional<Json> message_cache_marker(const Message& message);
// The "source" of an image or video: inline base64 data or a link.
Json media_source_json(const ImageData& data, const std::string& media_type);
// A copy of the stored items of an assistant message when they come from
// `provider` and hold the same tool_use ids as the message's tool calls; a
// cached message's marker goes on the last text item.
std::optional<Json> replayable_provider_items(const Message& message, std::string_view provider);

// Whether two id lists hold the same ids the same number of times.
bool same_tool_use_ids(std::vector<std::string> a, std::vector<std::string> b);
// The ids of the "tool_use" objects of a stored item list (a non-string id
// counts as the empty text).
std::vector<std::string> tool_use_item_ids(const Json& items);
// Sets the marker on the last "text" object of an item list; false when there is none.
bool mark_last_text_item(Json& items, const Json& marker);

}  // namespace lumolib::llm
