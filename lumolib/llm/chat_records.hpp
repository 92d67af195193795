#pragma once
// The records of one chat completion: the conversation `Message`, the
// `ChatRequest` handed to a provider, the tools it may offer and the answer,
// `ProviderResponse`, with its raw `ProviderExchange` and `TokenUsage`.
//
// These records hold JSON values by value, so this header includes the full
// JSON library; areas that use it keep <nlohmann/json.hpp> in their PCH.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumolib/llm/error.hpp"

namespace lumolib::llm {

using Json = nlohmann::json;
using Duration = std::chrono::nanoseconds;

// ---- attachments ----

struct ImageData {
  enum class Kind : uint8_t { Base64, Url };
  Kind kind = Kind::Base64;
  std::string value;  // the base64 text, or the web address
  bool operator==(const ImageData&) const = default;
};

struct AttachmentSource {
  enum class Kind : uint8_t { Clipboard, File, Url };
  Kind kind = Kind::Clipboard;
  std::string path;  // File only
  bool operator==(const AttachmentSource&) const = default;
};

struct Dimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

struct ImageAttachment {
  ImageData data;
  std::string media_type;
  AttachmentSource source_type;
  std::optional<uint64_t> size_bytes;
  std::optional<Dimensions> dimensions;
  bool operator==(const ImageAttachment&) const = default;
};

struct VideoAttachment {
  ImageData data;
  std::string media_type;
  AttachmentSource source_type;
  std::optional<uint64_t> size_bytes;
  std::optional<Dimensions> dimensions;
  std::optional<double> duration_secs;
  bool operator==(const VideoAttachment&) const = default;
};

struct ThinkingBlock {
  std::string content;
  uint64_t tokens = 0;
  bool operator==(const ThinkingBlock&) const = default;
};

// The state of an asynchronous tool call that a tool message reports.
enum class ToolResultStatus : uint8_t { Running, Completed, Failed };

// ---- messages ----

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::optional<std::string> cache_ttl;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::vector<ImageAttachment>> images;
  std::optional<std::vector<VideoAttachment>> videos;
  std::optional<ThinkingBlock> thinking;
  std::optional<std::string> id;
  std::optional<Json> tool_calls;      // a JSON array of GenericToolCall objects
  std::optional<Json> provider_items;  // {"provider": name, "items": array}
  uint64_t timestamp = 0;              // Unix seconds
  bool cached = false;
  std::optional<ToolResultStatus> tool_result_status;
  bool operator==(const Message&) const = default;
};

// The optional parts `build_message` checks and assembles.
struct MessageParts {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> cache_ttl;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::vector<ImageAttachment>> images;
  std::optional<std::vector<VideoAttachment>> videos;
  std::optional<ThinkingBlock> thinking;
  std::optional<std::string> id;
  std::optional<Json> tool_calls;
  std::optional<uint64_t> timestamp;
  bool cached = false;
  std::optional<ToolResultStatus> tool_result_status;
};

// A checked message; the first failing check decides.
tl::expected<Message, MessageError> build_message(MessageParts parts);

// ---- tools ----

struct ToolDefinition {
  std::string name;
  std::string description;
  std::optional<std::string> freeform;
  Json parameters = Json::object();
  std::optional<Json> cache_control;
  bool operator==(const ToolDefinition&) const = default;
};

struct ToolChoice {
  enum class Kind : uint8_t { Auto, Required, None, Function };
  Kind kind = Kind::Auto;
  std::string function_name;  // Function only

  static ToolChoice automatic() { return {Kind::Auto, {}}; }
  static ToolChoice required() { return {Kind::Required, {}}; }
  static ToolChoice none() { return {Kind::None, {}}; }
  static ToolChoice function(std::string name) { return {Kind::Function, std::move(name)}; }
  // "auto", "required", "none", or {"type": "function", "function": {"name": …}}.
  Json to_wire() const;
  bool operator==(const ToolChoice&) const = default;
};

struct LlmToolCall {
  std::string id;
  std::string name;
  Json arguments;
  bool operator==(const LlmToolCall&) const = default;
};

// ---- request ----

// Six ordered levels; a request may also carry no effort at all.
enum class ReasoningEffort : uint8_t { None = 0, Low = 1, Medium = 2, High = 3, XHigh = 4, Max = 5 };

struct WaitTool {
  enum class Kind : uint8_t { Unlimited, Limited };
  Kind kind = Kind::Unlimited;
  uint32_t max_wait_seconds = 0;  // Limited only
  bool operator==(const WaitTool&) const = default;
};

struct ResponseFormat {
  enum class Kind : uint8_t { AnyObject, MatchSchema };
  std::optional<Json> schema;
  Kind kind = Kind::MatchSchema;
  bool strict = false;
  bool operator==(const ResponseFormat&) const = default;
};

// What the retry loop tells the caller before each back-off wait.
struct RetryNotice {
  std::string message;   // the failure's described text
  Duration delay{};      // the wait about to start
  uint32_t attempt = 0;  // 1-based number of the attempt that failed
  uint32_t max_retries = 0;
};
using RetryNotifier = std::shared_ptr<const std::function<void(const RetryNotice&)>>;

struct ChatRequest {
  std::vector<Message> messages;
  std::string model;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<std::string> previous_response_id;
  std::optional<std::string> session_id;
  std::optional<std::string> per_call_api_key;
  std::optional<WaitTool> wait_tool;
  Duration retry_base_delay = std::chrono::seconds(1);
  std::optional<Duration> request_timeout;
  std::optional<Duration> stream_timeout;
  std::optional<ResponseFormat> response_format;
  std::optional<std::stop_token> cancel_signal;  // a stop request cancels the call
  // When the caller stops waiting for the answer: a retry wait that would end
  // at or after it is not started, and the last failure is the call's result.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  RetryNotifier retry_notifier;                  // null: none
  std::optional<std::map<std::string, std::string>> extra_headers;
  uint32_t max_tokens = 0;  // 0: not given
  uint32_t max_retries = 3;
  bool chatgpt_websocket = false;
  bool stavrin_websocket = false;
  bool extended_cache_retention = false;
  bool cache_prewarm = false;
  std::optional<ReasoningEffort> reasoning_effort;

  // Whether the response format asks for a schema: present, `MatchSchema`
  // and carrying a schema.
  const Json* requested_schema() const;
};

ChatRequest new_chat_request(const std::vector<Message>& messages, std::string_view model, uint32_t max_tokens);

// ---- answer ----

struct TokenUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cached_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t reasoning_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<double> cost;
  std::optional<uint64_t> request_time_ms;
  bool operator==(const TokenUsage&) const = default;
};

struct ProviderExchange {
  TokenUsage usage;
  std::string provider;
  Json request;
  Json response;
  uint64_t timestamp = 0;  // Unix seconds when built
  std::optional<std::map<std::string, std::string>> rate_limits;
  bool operator==(const ProviderExchange&) const = default;
};

ProviderExchange new_provider_exchange(Json request, Json response, TokenUsage usage, std::string provider);
ProviderExchange new_provider_exchange_with_limits(Json request, Json response, TokenUsage usage,
                                                   std::string provider,
                                                   std::map<std::string, std::string> rate_limits);

struct ProviderResponse {
  ProviderExchange exchange;
  std::string content;
  std::optional<ThinkingBlock> thinking;
  std::optional<std::vector<LlmToolCall>> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::string> response_id;
  std::optional<Json> structured_output;
  bool operator==(const ProviderResponse&) const = default;
};

// The answer of one HTTP exchange, owned whole by the caller: status, a copy
// of every header (name and value as received, in order) and the body text.
struct ProviderHttpResponse {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, names compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// ---- durations ----

struct DurationWithUnit {
  enum class Unit : uint8_t { Minutes, Hours, Seconds };
  uint32_t value = 0;
  Unit unit = Unit::Seconds;
  Duration to_duration() const;
  bool operator==(const DurationWithUnit&) const = default;
};

// "5m", "1h", "300s".
std::string format_duration_with_unit(const DurationWithUnit& value);
// Reads a message's cache lifetime text ("5m", "1 hour" is refused, "2HOURS").
wendro::Result<DurationWithUnit> parse_cache_ttl(std::string_view text);

// The current Unix time in whole seconds (0 before 1970).
uint64_t unix_now();

}  // namespace lumolib::llm
