#pragma once
// What the dual-mode providers (alibaba, deepseek, isoquant, minimax,
// moonshot, tinker, xiaomi, zai) share: each reads its key, mode and URL from the environment at every call
// and hands the request to the Anthropic-compatible engine or, in the OpenAI
// mode, to the OpenAI-compatible engine.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/anthropic_compat.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

// The key variable's value when set (even empty); else `ApiKeyNotFound`.
wendro::Result<std::string> dual_mode_api_key(std::string_view provider, const char* variable);
// The parsed mode variable; none when unset or empty; the ConfigurationError
// of a mode text that is neither `anthropic` nor `openai`.
wendro::Result<std::optional<ApiMode>> read_api_mode(const char* variable);

// Where one call goes.
struct DualModeEndpoint {
  ApiMode mode = ApiMode::OpenAi;
  std::string url;
};

// The mode and URL of one call from a mode variable and a URL variable: the
// mode variable when set (a bad text is its ConfigurationError), else the
// mode the URL's path names (".../messages": Anthropic, anything else:
// OpenAI), else `fallback`; the URL variable when set, else the mode's default.
struct DualModeDefaults {
  ApiMode fallback = ApiMode::Anthropic;
  std::string_view anthropic_url;
  std::string_view openai_url;
};
wendro::Result<DualModeEndpoint> resolve_dual_mode_endpoint(const char* mode_variable, const char* url_variable,
                                                            const DualModeDefaults& defaults);

// Whether the ASCII-lower-cased model contains the (lower-case) pattern.
bool model_contains(std::string_view model, std::string_view pattern);

// One chat-completions attempt of a provider that writes its own body: a
// POST with "Authorization: Bearer <key>", read through the event-stream
// reader. 429 and 5xx fail with a retryable "{label} API error {status}:
// {body}"; any other status is the attempt's answer. Every failure and a
// failed answer's body leave with the call's secrets redacted.
struct ChatModeAttempt {
  std::string_view url;
  std::string_view key;
  std::string_view label;  // "DeepSeek", "Moonshot AI", "Z.ai"
  const std::string* body = nullptr;
  const ChatRequest* request = nullptr;
  const Redactor* redactor = nullptr;
};
wendro::Result<ProviderHttpResponse> send_chat_mode_attempt(const ChatModeAttempt& attempt, std::stop_token stop);
// The same for a request already addressed and signed (its own headers).
wendro::Result<ProviderHttpResponse> send_chat_stream(http::Request post, const ChatRequest& request,
                                                      const Redactor& redactor, std::string_view label);
// "{label} API error {status} {reason}: {body}", the body redacted.
std::string chat_mode_error_text(std::string_view label, uint16_t status, std::string_view body,
                                 const Redactor& redactor);
// The per-call key and the key the call sends.
Redactor call_redactor(const ChatRequest& request, std::string_view key);
// A key with a character no header may hold fails, naming where it came from.
wendro::Status check_header_key(const ChatRequest& request, std::string_view key, const char* key_variable);
// Whole milliseconds since `started`.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point started);

// A chat-mode call's answer, its status 2xx, and the milliseconds its attempts took.
struct ChatModeSent {
  ProviderHttpResponse answer;
  uint64_t request_ms = 0;
};
// Sends the attempt with the request's retries. A failure leaves with the
// call's secrets redacted; an answer that is not 2xx is shown to `refused`
// and fails with chat_mode_error_text.
wendro::Result<ChatModeSent> send_chat_mode(const ChatModeAttempt& attempt,
                                            const std::function<void(const ProviderHttpResponse&)>& refused = {});

// The chat mode of a provider that writes its own body: the key checked for
// a header (`key_variable` names it), the body built and written, then sent
// as above. The body and the call's redactor come back with the answer.
template <typename Body>
struct ChatModeExchange {
  Body body;
  Redactor redactor;
  ChatModeSent sent;
};
template <typename Body>
wendro::Result<ChatModeExchange<Body>> exchange_chat_mode(const ChatRequest& request, const std::string& key,
                                                          const std::string& url, const char* key_variable,
                                                          std::string_view label,
                                                          wendro::Result<Body> (*build)(const ChatRequest&),
                                                          std::string (*text)(const Body&)) {
  if (auto checked = check_header_key(request, key, key_variable); !checked) return tl::unexpected(checked.error());
  auto body = build(request);
  if (!body) return tl::unexpected(body.error());
  const std::string body_text = text(*body);
  Redactor redactor = call_redactor(request, key);
  auto sent = send_chat_mode({url, key, label, &body_text, &request, &redactor});
  if (!sent) return tl::unexpected(sent.error());
  return ChatModeExchange<Body>{std::move(*body), std::move(redactor), std::move(*sent)};
}

// A dual-mode provider whose OpenAI mode is its own chat mode: the key, then
// the endpoint, then the Anthropic-compatible engine or `chat_mode`.
using OwnChatMode = wendro::Result<ProviderResponse> (*)(const ChatRequest& request, const std::string& key,
                                                         const std::string& url);
wendro::Result<ProviderResponse> run_own_chat_mode(const LlmProvider& provider, ChatRequest request,
                                                   const std::function<wendro::Result<DualModeEndpoint>()>& endpoint,
                                                   const AnthropicCompatConfig& config, OwnChatMode chat_mode);

// Tokens / 1,000,000 x the price per million, summed over the four kinds.
double cost_at_prices(const ModelPricing& prices, uint64_t input_tokens, uint64_t cache_write_tokens,
                      uint64_t cache_read_tokens, uint64_t output_tokens);
// Input, both cache writes, cache reads and output at the row's prices.
std::optional<double> plain_usage_cost(const std::optional<ModelPricing>& pricing, const CompatUsageCounts& usage);
// Whether any pattern of the table occurs in the lower-cased model.
bool price_table_has_model(std::string_view model, std::span<const PriceRow> table);
// Sets "output_config"."effort", creating the object when missing.
void set_output_effort(Json& body, std::string_view effort);
// The three-step effort text: "low" up to medium, "high" for high and xhigh,
// "max" for max.
std::string_view three_step_effort(ReasoningEffort effort);

// How a provider's OpenAI mode differs: the engine's switches and the
// price of an answer whose usage carries no cost.
struct OpenAiModeSettings {
  const char* key_variable = nullptr;
  bool strict_schema = false;
  bool supports_reasoning_effort = false;
  bool parallel_tool_calls = false;
  bool use_reported_cost = false;
  CacheMarks cache_marks = CacheMarks::Off;
  std::function<std::optional<double>(std::string_view model, const TokenUsage& usage)> price;
};

// The shared call: the Anthropic-compatible engine in the Anthropic mode,
// the OpenAI-compatible engine in the OpenAI mode.
wendro::Result<ProviderResponse> run_dual_mode_chat(std::string_view provider, std::string key,
                                                    const DualModeEndpoint& endpoint, ChatRequest request,
                                                    const AnthropicCompatConfig& config, bool use_x_api_key,
                                                    const OpenAiModeSettings& openai);
// Input, cache writes, cache reads and output plus reasoning at the row's prices.
std::optional<double> usage_cost_at(const std::optional<ModelPricing>& pricing, const TokenUsage& usage);

inline Duration seconds(int64_t count) { return std::chrono::seconds(count); }

}  // namespace lumolib::llm
