#pragma once
// The Anthropic-compatible engine: a provider whose endpoint speaks the
// Anthropic Messages protocol hands the engine its key, its URL, the request
// and one configuration record, and gets back the answer priced and checked.
//
// Also here: the request building the engine relies on (the conversation as
// a "messages" array, the system blocks, one HTTP attempt).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {

// The token counts an endpoint reported, as the cost hook receives them.
struct CompatUsageCounts {
  uint64_t input_tokens = 0;
  uint64_t cache_write_5m_tokens = 0;
  uint64_t cache_write_1h_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t output_tokens = 0;
};

// How one vendor's Anthropic-compatible endpoint differs from Anthropic's own.
// The hooks are plain functions of their arguments.
struct AnthropicCompatConfig {
  std::string provider_name;   // lower case; used in errors and the exchange record
  std::string default_system;  // sent when the request has no system message; empty: none
  // 0: no images; 1: inline (base64) images only; 2: inline and linked images.
  uint8_t (*image_support)(std::string_view model) = nullptr;
  bool (*supports_video)(std::string_view model) = nullptr;
  // Whether "output_config" with a JSON-schema format is honoured.
  bool (*supports_native_output_format)(std::string_view model) = nullptr;
  // Writes the vendor's reasoning settings into the body.
  void (*apply_reasoning)(std::string_view model, std::optional<ReasoningEffort> effort, Json& body) = nullptr;
  std::optional<double> (*estimate_cost)(std::string_view model, const CompatUsageCounts& usage) = nullptr;
  // 0: cache marks kept, default lifetime; 1: kept with "1h"; 2: none sent.
  uint8_t cache_mode = 0;
  // The endpoint needs "max_tokens": a request with 0 is refused.
  bool requires_max_tokens = false;
};

// One whole chat completion against an Anthropic-compatible endpoint. An empty
// key sends no key header; `use_x_api_key` puts the key in "x-api-key"
// instead of "Authorization: Bearer".
wendro::Result<ProviderResponse> run_anthropic_compat_chat(std::string api_key, std::string endpoint_url,
                                                           ChatRequest request, const AnthropicCompatConfig& config,
                                                           bool use_x_api_key);

// ---- request building ----

// The "messages" array, or the refusal of an image or video the model does
// not take: "{provider} model {model} does not accept {input} on its
// Anthropic-compatible endpoint".
wendro::Result<Json> build_compat_messages(const std::vector<Message>& messages, const AnthropicCompatConfig& config,
                                           std::string_view model);
// The text, image and video blocks of one message.
wendro::Status compat_user_blocks(const Message& message, const AnthropicCompatConfig& config, std::string_view model,
                                  Json& blocks);
// The text block of a message whose content is not blank.
void compat_text_block(const Message& message, Json& blocks);
// The "text" blocks of the system messages that are not blank, in order.
std::vector<Json> compat_system_blocks(const std::vector<const Message*>& system_messages);

// The inputs of one HTTP attempt.
struct CompatAttempt {
  std::string_view endpoint_url;
  std::string_view api_key;
  std::string_view provider_name;
  const Json* body = nullptr;
  const std::optional<std::map<std::string, std::string>>* extra_headers = nullptr;
  std::optional<Duration> request_timeout;
  std::optional<Duration> stream_timeout;
  bool use_x_api_key = false;
};

// Posts the body and reads the answer (an event stream folded into one
// document, anything else whole). 429 and 5xx fail with a retryable error
// carrying the server's hint; every other status is the answer.
wendro::Result<ProviderHttpResponse> send_compat_attempt(const CompatAttempt& attempt, std::stop_token stop);

// "{provider} API error {status} {reason}: {body}", the body with the call's
// credentials removed and clipped to a few kilobytes.
std::string compat_api_error_text(std::string_view provider, uint16_t status, std::string_view body,
                                  const Redactor& redactor);

}  // namespace lumolib::llm
