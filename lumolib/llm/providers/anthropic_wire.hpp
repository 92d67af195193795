#pragma once
// The Anthropic Messages protocol as this library writes and reads it, for
// Anthropic's own endpoint and for vendors' Anthropic-compatible endpoints.
//
// Request bodies are built as JSON values (`Json` keeps object keys in
// ascending byte order, and bodies are written compactly with `dump()`); the
// typed conversation records below turn into the "messages" array in one
// step. Answers are read strictly: unknown keys are ignored, null counts as
// absent for optional fields, and a repeated key, a missing required field
// or a value of the wrong type fails the whole read.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

// ---- request side ----

struct ImageSource {
  std::string kind;  // the source "type": "base64"
  std::string media_type;
  std::string data;
  bool operator==(const ImageSource&) const = default;
};

struct AnthropicContentBlock {
  struct TextBlock {
    std::string text;
    std::optional<Json> cache_control;
    bool operator==(const TextBlock&) const = default;
  };
  struct ImageBlock {
    ImageSource source;
    std::optional<Json> cache_control;
    bool operator==(const ImageBlock&) const = default;
  };
  struct ToolResultBlock {
    std::string tool_use_id;
    Json content;  // a string or a block list
    std::optional<ToolResultStatus> status;
    std::optional<Json> cache_control;
    bool operator==(const ToolResultBlock&) const = default;
  };
  struct ToolUseBlock {
    std::string id;
    std::string name;
    Json input;
    bool operator==(const ToolUseBlock&) const = default;
  };
  // A block stored from an earlier answer, sent back unchanged.
  struct RawBlock {
    Json value;
    bool operator==(const RawBlock&) const = default;
  };

  std::variant<TextBlock, ImageBlock, ToolResultBlock, ToolUseBlock, RawBlock> value;
  bool operator==(const AnthropicContentBlock&) const = default;
};

struct AnthropicMessage {
  std::string role;
  std::vector<AnthropicContentBlock> content;
  bool operator==(const AnthropicMessage&) const = default;
};

std::string_view tool_result_status_text(ToolResultStatus status);  // "running", "completed", "failed"
Json to_json(const AnthropicContentBlock& block);
Json to_json(const AnthropicMessage& message);
// The "messages" array of a request.
Json anthropic_messages_json(const std::vector<AnthropicMessage>& messages);

// ---- answers ----

struct AnthropicCacheCreation {
  uint64_t ephemeral_5m_input_tokens = 0;
  uint64_t ephemeral_1h_input_tokens = 0;
  bool operator==(const AnthropicCacheCreation&) const = default;
};

struct AnthropicUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> cache_creation_input_tokens;
  std::optional<uint64_t> cache_read_input_tokens;
  std::optional<AnthropicCacheCreation> cache_creation;
  bool operator==(const AnthropicUsage&) const = default;
};

// One content block of an answer, by its "type".
struct AnthropicResponseContent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // Every key of the block but "type" ("thinking", "signature", ...).
  struct Thinking {
    Json fields = Json::object();
    bool operator==(const Thinking&) const = default;
  };
  // The block's own data is not kept.
  struct RedactedThinking {
    bool operator==(const RedactedThinking&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;  // any JSON value, null included
    bool operator==(const ToolUse&) const = default;
  };

  std::variant<Text, Thinking, RedactedThinking, ToolUse> value;
  bool operator==(const AnthropicResponseContent&) const = default;
};

struct AnthropicResponse {
  std::string id;
  std::vector<AnthropicResponseContent> content;
  AnthropicUsage usage;
  std::optional<std::string> stop_reason;
  bool operator==(const AnthropicResponse&) const = default;
};

// A Messages answer: the whole body, or the text the stream reader gathered.
// The error is the reader's text ("missing field `usage` at line 1 column 9").
wendro::Result<AnthropicResponse> read_anthropic_response(std::string_view text);

// Models API answer for one model; only the async-tools capability is kept.
struct CapabilitySupport {
  bool supported = false;
  bool operator==(const CapabilitySupport&) const = default;
};
struct ModelCapabilities {
  std::optional<CapabilitySupport> async_tools;
  bool operator==(const ModelCapabilities&) const = default;
};
struct ModelInfo {
  std::optional<ModelCapabilities> capabilities;
  bool operator==(const ModelInfo&) const = default;
};

wendro::Result<ModelInfo> read_model_info(std::string_view text);

// The string at `key` of a tool_use block when it is not blank (returned
// untrimmed); otherwise "{provider} returned a tool_use block without a string {key}".
wendro::Result<std::string> tool_use_string_field(const Json& block, std::string_view key, std::string_view provider);

// ---- helpers on request objects ----

// An object whose "type" is exactly "thinking" or "redacted_thinking".
bool is_thinking_block(const Json& value);
// Removes every thinking block from a JSON array in place, keeping the order
// of the rest; a value that is not an array is left alone.
void remove_thinking_blocks(Json& blocks);
// False for "messages", "system" and "tools".
bool is_settings_key(std::string_view key);
// Copies of the body's top-level settings entries, in key order; nothing for
// a body that is not an object.
std::vector<std::pair<std::string, Json>> request_settings_entries(const Json& body);
// Adds the name of a custom tool (no "type", a string "name") to `names`.
void note_custom_tool_name(std::set<std::string>& names, const Json& tool);

}  // namespace lumolib::llm
