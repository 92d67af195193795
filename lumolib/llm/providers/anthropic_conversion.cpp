/*
 * Converts the generic chat records into Anthropic's message form and supplies the helpers for
 * cache marks, media sources and stored provider items that the compatible engine shares. An
 * assistant turn is replayed from its stored items when they still agree with its tool calls, and
 * rebuilt from the generic fields otherwise. Tool results are gathered into one user turn together
 * with the user message that follows. A separate pass rewrites a conversation in place, moving
 * images out of tool messages into user messages.
 */
#include "lumolib/llm/providers/anthropic_conversion.hpp"

#include <algorithm>

#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"

namespace lumolib::llm {

// Without a lifetime the mark is {"type": "ephemeral"} and the server's default applies; with "1h"
// a "ttl" field is added.
Json cache_control_json(std::optional<std::string_view> ttl) {
  Json out = {{"type", "ephemeral"}};
  if (ttl) out["ttl"] = std::string(*ttl);
  return out;
}

Json plain_cache_control_json() { return cache_control_json(std::nullopt); }

namespace {


// Uses the array form only when there are images, and a plain string otherwise. The result status
// is carried along here, whereas the compatible engine refuses requests that have one.
AnthropicContentBlock tool_result_block(const Message& message) {
  AnthropicContentBlock::ToolResultBlock block;
  block.tool_use_id = message.tool_call_id.value_or("");
  if (message.images && !message.images->empty()) {
    Json content = Json::array();
    if (!blank(message.content)) content.push_back({{"type", "text"}, {"text", message.content}});
    for (const auto& image : *message.images)
      content.push_back({{"type", "image"}, {"source", media_source_json(image.data, image.media_type)}});
    block.content = std::move(content);
  } else {
    block.content = message.content;
  }
  block.cache_control = message_cache_marker(message);
  block.status = message.tool_result_status;
  return {std::move(block)};
}

}  // namespace

// `cached` decides alone: a lifetime on a message that is not cached has no effect.
std::optional<Json> message_cache_marker(const Message& message) {
  if (!message.cached) return std::nullopt;
  return cache_control_json(message.cache_ttl ? std::optional<std::string_view>(*message.cache_ttl) : std::nullopt);
}

// A linked source has no media type; inline data needs one, since the bytes come without any other
// description.
Json media_source_json(const ImageData& data, const std::string& media_type) {
  if (data.kind == ImageData::Kind::Url) return {{"type", "url"}, {"url", data.value}};
  return {{"type", "base64"}, {"media_type", media_type}, {"data", data.value}};
}

// Returns a copy of the stored items, or nothing when the caller should rebuild the turn. Items of
// another provider are not replayed, as their block format belongs to that provider.
std::optional<Json> replayable_provider_items(const Message& message, std::string_view provider) {
  if (!message.provider_items || !message.provider_items->is_object()) return std::nullopt;
  const Json& stored = *message.provider_items;
  auto name = stored.find("provider");
  auto items = stored.find("items");
  if (name == stored.end() || !name->is_string() || name->get_ref<const std::string&>() != provider) return std::nullopt;
  if (items == stored.end() || !items->is_array()) return std::nullopt;
  std::vector<std::string> call_ids;
  if (message.tool_calls) {
    auto calls = require_generic_tool_calls(*message.tool_calls, provider);
    if (!calls) return std::nullopt;
    for (const auto& call : *calls) call_ids.push_back(call.id);
  }
  // If the calls were edited after the answer was stored, replaying would bring back calls that
  // the rest of the conversation no longer matches. Ids a, b against b, a still replay; a, b
  // against a alone do not.
  if (!same_tool_use_ids(std::move(call_ids), tool_use_item_ids(*items))) return std::nullopt;
  // The mark goes on a copy, so the stored items stay as received.
  Json copy = *items;
  if (auto marker = message_cache_marker(message)) mark_last_text_item(copy, *marker);
  return copy;
}

// Takes its arguments by value because it sorts them. Order is ignored but duplicates count: a, a
// differs from a.
bool same_tool_use_ids(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::vector<std::string> tool_use_item_ids(const Json& items) {
  std::vector<std::string> ids;
  if (!items.is_array()) return ids;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || *type != "tool_use") continue;
    auto id = item.find("id");
    // A missing id is kept as an empty string, so the item still counts in the comparison instead
    // of vanishing from it.
    ids.push_back(id != item.end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  return ids;
}

// Searches from the end, since a cache mark covers everything up to its block. Thinking items are
// passed over because they cannot carry a mark; without a text item nothing changes and the result
// is false.
bool mark_last_text_item(Json& items, const Json& marker) {
  if (!items.is_array()) return false;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object()) continue;
    auto type = it->find("type");
    if (type != it->end() && type->is_string() && *type == "text") {
      (*it)["cache_control"] = marker;
      return true;
    }
  }
  return false;
}

void user_message_blocks(const Message& message, std::vector<AnthropicContentBlock>& blocks) {
  if (!blank(message.content))
    blocks.push_back({AnthropicContentBlock::TextBlock{message.content, message_cache_marker(message)}});
  if (!message.images) return;
  for (const auto& image : *message.images) {
    if (image.data.kind != ImageData::Kind::Base64) continue;
    blocks.push_back({AnthropicContentBlock::ImageBlock{{"base64", image.media_type, image.data.value}, std::nullopt}});
  }
}

// Works in the same order as build_compat_messages, but returns typed blocks and has no refusals
// to report.
std::vector<AnthropicMessage> build_anthropic_messages(const std::vector<Message>& messages) {
  std::vector<AnthropicMessage> out;
  size_t i = 0;
  while (i < messages.size()) {
    const Message& message = messages[i];
    if (message.role == "tool") {
      AnthropicMessage turn{"user", {}};
      while (i < messages.size() && messages[i].role == "tool") turn.content.push_back(tool_result_block(messages[i++]));
      // Only the first user message after the results joins their turn; a second one starts its
      // own.
      if (i < messages.size() && messages[i].role == "user") user_message_blocks(messages[i++], turn.content);
      out.push_back(std::move(turn));
      continue;
    }
    ++i;
    if (message.role == "system") continue;
    if (message.role == "assistant") {
      if (auto items = replayable_provider_items(message, "anthropic")) {
        AnthropicMessage turn{"assistant", {}};
        turn.content.reserve(items->size());
        // Raw blocks pass the stored JSON through without interpreting it, so fields this code
        // does not know survive.
        for (auto& item : *items) turn.content.push_back({AnthropicContentBlock::RawBlock{std::move(item)}});
        out.push_back(std::move(turn));
        continue;
      }
      if (message.tool_calls) {
        AnthropicMessage turn{"assistant", {}};
        // The blocks are built in place: moving a temporary block in makes g++
        // warn of an uninitialised JSON value on a path that cannot run.
        if (!blank(message.content))
          turn.content.emplace_back().value.emplace<AnthropicContentBlock::TextBlock>(message.content,
                                                                                      message_cache_marker(message));
        for (auto& call : parse_generic_tool_calls(message.tool_calls, "anthropic")) {
          turn.content.emplace_back().value.emplace<AnthropicContentBlock::ToolUseBlock>(
              std::move(call.id), std::move(call.name), std::move(call.arguments));
        }
        out.push_back(std::move(turn));
        continue;
      }
    }
    AnthropicMessage turn{message.role, {}};
    user_message_blocks(message, turn.content);
    if (!turn.content.empty()) out.push_back(std::move(turn));
  }
  return out;
}

// Each tool message with images is followed, after its whole run of tool messages, by a user
// message holding them. Tool A with an image, tool B, assistant becomes A, B, user with A's image,
// assistant.
void move_tool_images_to_user_messages(std::vector<Message>& messages) {
  bool any = std::any_of(messages.begin(), messages.end(), [](const Message& m) {
    return m.role == "tool" && m.images && !m.images->empty();
  });
  if (!any) return;
  std::vector<Message> out;
  std::vector<Message> pending;
  out.reserve(messages.size() + 1);
  for (Message& message : messages) {
    // Waiting until the run ends keeps the results of one assistant turn next to each other.
    if (message.role != "tool") {
      for (auto& user : pending) out.push_back(std::move(user));
      pending.clear();
    }
    if (message.role == "tool" && message.images && !message.images->empty()) {
      Message user;
      user.role = "user";
      user.content = "Images returned by tool " + message.name.value_or("") +
                     " (tool_call_id: " + message.tool_call_id.value_or("") + "):";
      user.images = std::move(message.images);
      // A moved-from optional still holds a value, so it is reset to leave the tool message
      // without images.
      message.images.reset();
      user.timestamp = message.timestamp;
      pending.push_back(std::move(user));
    }
    out.push_back(std::move(message));
  }
  // Covers a conversation that ends in tool messages, where no later message triggers the flush.
  for (auto& user : pending) out.push_back(std::move(user));
  messages = std::move(out);
}

}  // namespace lumolib::llm
