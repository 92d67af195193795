/*
 * Converts between typed message records and the JSON of the Messages API, in both directions. On
 * the request side, a visitor turns each content block into JSON, and the message and list writers
 * build on it; small helpers then filter or inspect finished request objects. On the answer side,
 * codec tables name the members of each record, and a hand-written codec picks the content block
 * variant from its "type". The two read functions at the end start that decoding from raw text,
 * and failures come back as a Result.
 */
#include "lumolib/llm/providers/anthropic_wire.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lumolib/llm/text_helpers.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::llm {

// ---- request side ----

std::string_view tool_result_status_text(ToolResultStatus status) {
  switch (status) {
    case ToolResultStatus::Running: return "running";
    case ToolResultStatus::Completed: return "completed";
    case ToolResultStatus::Failed: return "failed";
  }
  return "completed";
}

namespace {

// One overload for each block alternative; std::visit does not compile if one is missing. Optional
// members are written only when set, so an unset marker or status leaves no key behind rather than
// a null.
struct BlockWriter {
  Json operator()(const AnthropicContentBlock::TextBlock& block) const {
    Json out = {{"type", "text"}, {"text", block.text}};
    if (block.cache_control) out["cache_control"] = *block.cache_control;
    return out;
  }
  Json operator()(const AnthropicContentBlock::ImageBlock& block) const {
    Json out = {{"type", "image"},
                {"source",
                 {{"type", block.source.kind}, {"media_type", block.source.media_type}, {"data", block.source.data}}}};
    if (block.cache_control) out["cache_control"] = *block.cache_control;
    return out;
  }
  Json operator()(const AnthropicContentBlock::ToolResultBlock& block) const {
    Json out = {{"type", "tool_result"}, {"tool_use_id", block.tool_use_id}, {"content", block.content}};
    if (block.status) out["status"] = tool_result_status_text(*block.status);
    if (block.cache_control) out["cache_control"] = *block.cache_control;
    return out;
  }
  // No cache marker is written for this kind of block.
  Json operator()(const AnthropicContentBlock::ToolUseBlock& block) const {
    return {{"type", "tool_use"}, {"id", block.id}, {"name", block.name}, {"input", block.input}};
  }
  // Passes the stored JSON on unchanged, so whatever fills a raw block must already have the wire
  // form.
  Json operator()(const AnthropicContentBlock::RawBlock& block) const { return block.value; }
};

}  // namespace

Json to_json(const AnthropicContentBlock& block) { return std::visit(BlockWriter{}, block.value); }

Json to_json(const AnthropicMessage& message) {
  Json content = Json::array();
  for (const auto& block : message.content) content.push_back(to_json(block));
  return {{"role", message.role}, {"content", std::move(content)}};
}

Json anthropic_messages_json(const std::vector<AnthropicMessage>& messages) {
  Json out = Json::array();
  for (const auto& message : messages) out.push_back(to_json(message));
  return out;
}

// ---- helpers on request objects ----

bool is_thinking_block(const Json& value) {
  // Anything without a string "type" counts as not thinking, which lets callers pass arbitrary
  // array elements.
  if (!value.is_object()) return false;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return text == "thinking" || text == "redacted_thinking";
}

void remove_thinking_blocks(Json& blocks) {
  // Content that is not an array, such as a plain string, is left alone. The other blocks keep
  // their order, and the array may end up empty.
  if (!blocks.is_array()) return;
  std::erase_if(blocks.get_ref<Json::array_t&>(), [](const Json& block) { return is_thinking_block(block); });
}

// These three keys carry the conversation itself; every other top-level key counts as a setting.
// The thread fingerprint covers the same three, so a change here affects what a continuation body
// leaves out.
bool is_settings_key(std::string_view key) { return key != "messages" && key != "system" && key != "tools"; }

std::vector<std::pair<std::string, Json>> request_settings_entries(const Json& body) {
  // Returns copies, so a caller may move the values out without touching `body`. A body that is
  // not an object gives an empty list.
  std::vector<std::pair<std::string, Json>> out;
  if (!body.is_object()) return out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (is_settings_key(it.key())) out.emplace_back(it.key(), it.value());
  }
  return out;
}

void note_custom_tool_name(std::set<std::string>& names, const Json& tool) {
  // The mere presence of "type" excludes a tool, whatever its value. A name seen twice is stored
  // once because the target is a set.
  if (!tool.is_object() || tool.contains("type")) return;
  auto name = tool.find("name");
  if (name != tool.end() && name->is_string()) names.insert(name->get<std::string>());
}

wendro::Result<std::string> tool_use_string_field(const Json& block, std::string_view key, std::string_view provider) {
  if (block.is_object()) {
    auto value = block.find(std::string(key));
    if (value != block.end() && value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      // A blank value is treated like a missing one and falls through to the error. The trimming
      // serves only this test: the text is returned with its whitespace.
      if (!trim_unicode_whitespace(text).empty()) return text;
    }
  }
  return wendro::fail(fmt::format("{} returned a tool_use block without a string {}", provider, key));
}

}  // namespace lumolib::llm

// ---- strict readers ----

namespace wendro::codec {

using lumolib::llm::AnthropicCacheCreation;
using lumolib::llm::AnthropicResponse;
using lumolib::llm::AnthropicResponseContent;
using lumolib::llm::AnthropicUsage;
using lumolib::llm::CapabilitySupport;
using lumolib::llm::ModelCapabilities;
using lumolib::llm::ModelInfo;

// Both counters are declared as defaulted, unlike the optional members of the usage record below,
// so the fields are plain values rather than something to test for presence.
template <>
struct Record<AnthropicCacheCreation> {
  static constexpr std::string_view display = "AnthropicCacheCreation";
  static constexpr auto fields = std::tuple{
      defaulted("ephemeral_5m_input_tokens", &AnthropicCacheCreation::ephemeral_5m_input_tokens),
      defaulted("ephemeral_1h_input_tokens", &AnthropicCacheCreation::ephemeral_1h_input_tokens),
  };
};

// The two basic token counts are required, while the cache figures are optional because an answer
// may come without them.
template <>
struct Record<AnthropicUsage> {
  static constexpr std::string_view display = "AnthropicUsage";
  static constexpr auto fields = std::tuple{
      required("input_tokens", &AnthropicUsage::input_tokens),
      required("output_tokens", &AnthropicUsage::output_tokens),
      optional("cache_creation_input_tokens", &AnthropicUsage::cache_creation_input_tokens),
      optional("cache_read_input_tokens", &AnthropicUsage::cache_read_input_tokens),
      optional("cache_creation", &AnthropicUsage::cache_creation),
  };
};

// The fields of the two block kinds that keep typed members.
struct TextFields {
  std::string text;
};
// Holds the decoded members just long enough for the block codec to move them into the ToolUse
// variant. `input` stays generic JSON since its shape depends on the tool.
struct ToolUseFields {
  std::string id;
  std::string name;
  JsonValue input;
};

template <>
struct Record<TextFields> {
  static constexpr std::string_view display = "Text";
  static constexpr std::string_view expecting = "struct variant AnthropicResponseContent::Text";
  static constexpr auto fields = std::tuple{required("text", &TextFields::text)};
};

template <>
struct Record<ToolUseFields> {
  static constexpr std::string_view display = "ToolUse";
  static constexpr std::string_view expecting = "struct variant AnthropicResponseContent::ToolUse";
  static constexpr auto fields = std::tuple{
      required("id", &ToolUseFields::id),
      required("name", &ToolUseFields::name),
      required("input", &ToolUseFields::input),
  };
};

// A block tagged by its "type": the members are gathered first (a repeated
// key fails), then the tag picks the variant.
template <>
struct Codec<AnthropicResponseContent> {
  static constexpr std::string_view expecting = "internally tagged enum AnthropicResponseContent";
  static constexpr std::array<std::string_view, 4> kTags = {"text", "thinking", "redacted_thinking", "tool_use"};

  static ReadResult<void> read(Source& src, AnthropicResponseContent& out) {
    // Gathering everything before looking at the tag means "type" may stand anywhere in the
    // object, not just first.
    nlohmann::json members = nlohmann::json::object();
    auto gathered = detail::read_map(src, expecting, [&](Source& s, std::string name) -> ReadResult<void> {
      // Checked before the value is read, because assigning to the JSON object would silently let
      // the later of two equal keys win.
      if (members.contains(name)) return read_fail(msg::duplicate_field(name));
      auto value = s.read_generic();
      if (!value) return read_fail(std::move(value.error()));
      members[name] = std::move(value->get_mut());
      return {};
    });
    if (!gathered) return gathered;

    auto tag = members.find("type");
    if (tag == members.end()) return read_fail(msg::missing_field("type"));
    if (!tag->is_string()) return read_fail(msg::invalid_type(found_of(*tag), "a string"));
    // Copied out before the erase, which invalidates the iterator. With the tag gone, the record
    // readers and the thinking variant see only the block's own members.
    std::string type = tag->get<std::string>();
    members.erase("type");
    if (type == "text") {
      auto fields = read_value<TextFields>(members);
      // The inner error is passed on as text, since the typed read runs on the gathered JSON and
      // not on `src`.
      if (!fields) return read_fail(fields.error().to_string());
      out.value = AnthropicResponseContent::Text{std::move(fields->text)};
    } else if (type == "thinking") {
      // Keeps all remaining members as JSON but without "type", so code that sends the block back
      // has to supply the tag again.
      out.value = AnthropicResponseContent::Thinking{std::move(members)};
    } else if (type == "redacted_thinking") {
      // The variant has no payload here: the gathered members are dropped.
      out.value = AnthropicResponseContent::RedactedThinking{};
    } else if (type == "tool_use") {
      auto fields = read_value<ToolUseFields>(members);
      if (!fields) return read_fail(fields.error().to_string());
      out.value = AnthropicResponseContent::ToolUse{std::move(fields->id), std::move(fields->name),
                                                    std::move(fields->input.get_mut())};
    } else {
      // An unknown kind fails the read instead of being skipped. Supporting a new kind takes a
      // branch above and an entry in kTags, which supplies the names for this message.
      return read_fail(msg::unknown_variant(type, kTags));
    }
    return {};
  }

  // Describes a tag of the wrong type for the error message. Called only for values that are not
  // strings, so an object is what remains at the end.
  static std::string found_of(const nlohmann::json& value) {
    if (value.is_null()) return std::string(msg::found_null);
    if (value.is_boolean()) return msg::found_bool(value.get<bool>());
    // The unsigned test must come before the integer test, because is_number_integer is also true
    // for unsigned values. A stored unsigned 5 is reported as unsigned, and -5 goes on to the
    // signed branch.
    if (value.is_number_unsigned()) return msg::found_unsigned(value.get<std::uint64_t>());
    if (value.is_number_integer()) return msg::found_signed(value.get<std::int64_t>());
    if (value.is_number_float()) return msg::found_float(value.get<double>());
    if (value.is_array()) return std::string(msg::found_sequence);
    return std::string(msg::found_map);
  }
};

// "content" is a list of blocks, each read by the tagged codec above, so one bad block fails the
// whole answer. "stop_reason" may be absent.
template <>
struct Record<AnthropicResponse> {
  static constexpr std::string_view display = "AnthropicResponse";
  static constexpr auto fields = std::tuple{
      required("id", &AnthropicResponse::id),
      required("content", &AnthropicResponse::content),
      required("usage", &AnthropicResponse::usage),
      optional("stop_reason", &AnthropicResponse::stop_reason),
  };
};

template <>
struct Record<CapabilitySupport> {
  static constexpr std::string_view display = "CapabilitySupport";
  static constexpr auto fields = std::tuple{required("supported", &CapabilitySupport::supported)};
};

// Support is nested: "capabilities", then "async_tools", then "supported". The outer two levels
// are optional, so absence stays distinct from an explicit false.
template <>
struct Record<ModelCapabilities> {
  static constexpr std::string_view display = "ModelCapabilities";
  static constexpr auto fields = std::tuple{optional("async_tools", &ModelCapabilities::async_tools)};
};

template <>
struct Record<ModelInfo> {
  static constexpr std::string_view display = "ModelInfo";
  static constexpr auto fields = std::tuple{optional("capabilities", &ModelInfo::capabilities)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

wendro::Result<AnthropicResponse> read_anthropic_response(std::string_view text) {
  return wendro::codec::read_json<AnthropicResponse>(text);
}

wendro::Result<ModelInfo> read_model_info(std::string_view text) {
  return wendro::codec::read_json<ModelInfo>(text);
}

}  // namespace lumolib::llm
