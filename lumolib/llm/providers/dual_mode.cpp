/*
 * Works out where a chat call goes, sends it and prices the answer, keeping no state of its own
 * between calls. In the Anthropic mode the request is handed to the Anthropic-compatible engine;
 * otherwise it goes to the OpenAI-compatible engine or to a provider's own chat function. For such
 * functions, send_chat_mode runs the retry loop around send_chat_mode_attempt, and
 * send_chat_stream below it decides by status what comes back as an error and what as an answer.
 * Secrets are redacted from errors before they are returned.
 */
#include "lumolib/llm/providers/dual_mode.hpp"

#include <fmt/format.h>

#include "lumolib/llm/error.hpp"
#include "lumolib/llm/providers/anthropic_send.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/sse.hpp"

namespace lumolib::llm {

namespace {
// A value no valid (UTF-8) environment text can hold: tells "unset" from "set but empty".
constexpr std::string_view kUnset = "\xff";
}  // namespace

// kUnset goes in as the fallback, so getting it back means the variable is missing. A variable set
// to nothing passes and yields an empty key, unlike read_api_mode, where empty counts as unset.
wendro::Result<std::string> dual_mode_api_key(std::string_view provider, const char* variable) {
  std::string value = api_url_from_env(variable, kUnset);
  if (value == kUnset) return tl::unexpected(provider_failure(api_key_not_found_error(provider, variable)));
  return value;
}

wendro::Result<std::optional<ApiMode>> read_api_mode(const char* variable) {
  std::string text = env_var_or_empty(variable);
  if (text.empty()) return std::optional<ApiMode>();
  auto mode = parse_api_mode(variable, text);
  if (!mode) return tl::unexpected(mode.error());
  return std::optional<ApiMode>(*mode);
}

wendro::Result<DualModeEndpoint> resolve_dual_mode_endpoint(const char* mode_variable, const char* url_variable,
                                                            const DualModeDefaults& defaults) {
  auto mode = read_api_mode(mode_variable);
  if (!mode) return tl::unexpected(mode.error());
  std::string url = env_var_or_empty(url_variable);
  DualModeEndpoint endpoint;
  if (*mode) {
    endpoint.mode = **mode;
  } else if (!url.empty()) {
    endpoint.mode = api_mode_from_url(url) == ApiMode::Anthropic ? ApiMode::Anthropic : ApiMode::OpenAi;
  } else {
    endpoint.mode = defaults.fallback;
  }
  // The mode has to be settled first because it picks the default URL. A set URL is kept even when
  // its path disagrees with the mode variable: mode `openai` with a URL ending in /messages stays
  // in the OpenAI mode at that URL.
  endpoint.url = !url.empty() ? url
                 : std::string(endpoint.mode == ApiMode::Anthropic ? defaults.anthropic_url : defaults.openai_url);
  return endpoint;
}

// Only the model is lower-cased, so a pattern with an ASCII capital never matches. An empty model
// matches nothing, not even an empty pattern.
bool model_contains(std::string_view model, std::string_view pattern) {
  return !model.empty() && ascii_lowercase(model).find(pattern) != std::string::npos;
}

std::string chat_mode_error_text(std::string_view label, uint16_t status, std::string_view body,
                                 const Redactor& redactor) {
  return fmt::format("{} API error {}: {}", label, http_status_text(status), redactor.apply(body));
}

// Runs once per try, so it copies the key, URL and body and leaves the attempt intact for the next
// one. The body, request and redactor pointers must be non-null and outlive the retries.
wendro::Result<ProviderHttpResponse> send_chat_mode_attempt(const ChatModeAttempt& attempt, std::stop_token stop) {
  http::Request post;
  post.method = "POST";
  post.url = std::string(attempt.url);
  post.headers.push_back({"Authorization", "Bearer " + std::string(attempt.key)});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = *attempt.body;
  post.stop = std::move(stop);
  return send_chat_stream(std::move(post), *attempt.request, *attempt.redactor, attempt.label);
}

wendro::Result<ProviderHttpResponse> send_chat_stream(http::Request post, const ChatRequest& request,
                                                      const Redactor& redactor, std::string_view label) {
  auto answer = read_sse_stream(std::move(post), request.request_timeout, request.stream_timeout,
                                request.extra_headers, StreamDialect::Chat);
  // The secrets leave here, before the retry loop logs or returns anything.
  if (!answer) return tl::unexpected(redact_error(answer.error(), redactor));
  // These statuses become errors so that the retry loop can try again. A 404 goes back as an
  // ordinary answer instead, and send_chat_mode turns it into the final failure.
  if (answer->status == 429 || answer->status >= 500)
    return tl::unexpected(
        retry_after_from_response(*answer, chat_mode_error_text(label, answer->status, answer->body, redactor)));
  if (answer->status < 200 || answer->status > 299) answer->body = redactor.apply(answer->body);
  return answer;
}

Redactor call_redactor(const ChatRequest& request, std::string_view key) {
  Redactor redactor;
  redactor.add(request.per_call_api_key).add(key);
  return redactor;
}

wendro::Status check_header_key(const ChatRequest& request, std::string_view key, const char* key_variable) {
  if (http::is_valid_header_value("Bearer " + std::string(key))) return {};
  return wendro::fail(std::string(request.per_call_api_key ? "The per-call API key" : key_variable) +
                      " holds a character that cannot be sent in a request header");
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

wendro::Result<ChatModeSent> send_chat_mode(const ChatModeAttempt& attempt,
                                            const std::function<void(const ProviderHttpResponse&)>& refused) {
  // Taken outside the retry loop, so request_ms spans every try and the time between them, not
  // just the last one.
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_with_retry(RetryInputs::from(*attempt.request),
                               [&](std::stop_token stop) { return send_chat_mode_attempt(attempt, std::move(stop)); });
  const uint64_t request_ms = elapsed_ms(started);
  if (!answer) return tl::unexpected(redact_error(answer.error(), *attempt.redactor));
  if (answer->status < 200 || answer->status > 299) {
    // The parameter defaults to an empty std::function, which throws when called. The callback
    // sees the answer before the failure text is built.
    if (refused) refused(*answer);
    return wendro::fail(chat_mode_error_text(attempt.label, answer->status, answer->body, *attempt.redactor));
  }
  return ChatModeSent{std::move(*answer), request_ms};
}

wendro::Result<ProviderResponse> run_own_chat_mode(const LlmProvider& provider, ChatRequest request,
                                                   const std::function<wendro::Result<DualModeEndpoint>()>& endpoint,
                                                   const AnthropicCompatConfig& config, OwnChatMode chat_mode) {
  // The key comes first: when it cannot be resolved, its error is returned and the endpoint
  // callback never runs. The request is also still whole here; the Anthropic branch moves it away.
  auto key = resolve_api_key(request, provider);
  if (!key) return tl::unexpected(key.error());
  auto target = endpoint();
  if (!target) return tl::unexpected(target.error());
  if (target->mode == ApiMode::Anthropic)
    return run_anthropic_compat_chat(std::move(*key), target->url, std::move(request), config, false);
  return chat_mode(request, *key, target->url);
}

double cost_at_prices(const ModelPricing& prices, uint64_t input_tokens, uint64_t cache_write_tokens,
                      uint64_t cache_read_tokens, uint64_t output_tokens) {
  auto part = [](uint64_t tokens, double price) { return static_cast<double>(tokens) / 1e6 * price; };
  return part(input_tokens, prices.input_price) + part(cache_write_tokens, prices.cache_write_price) +
         part(cache_read_tokens, prices.cache_read_price) + part(output_tokens, prices.output_price);
}

// No price gives no cost, which is different from a cost of 0. The 5m and 1h writes are summed and
// charged at the one cache_write_price.
std::optional<double> plain_usage_cost(const std::optional<ModelPricing>& pricing, const CompatUsageCounts& usage) {
  if (!pricing) return std::nullopt;
  return cost_at_prices(*pricing, usage.input_tokens, usage.cache_write_5m_tokens + usage.cache_write_1h_tokens,
                        usage.cache_read_tokens, usage.output_tokens);
}

bool price_table_has_model(std::string_view model, std::span<const PriceRow> table) {
  return lookup_price_table(model, table).has_value();
}

void set_output_effort(Json& body, std::string_view effort) {
  Json& config = body["output_config"];
  if (!config.is_object()) config = Json::object();
  config["effort"] = std::string(effort);
}

// None has no text of its own and shares "low". The return after the switch covers values outside
// the named enumerators.
std::string_view three_step_effort(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::None:
    case ReasoningEffort::Low:
    case ReasoningEffort::Medium: return "low";
    case ReasoningEffort::High:
    case ReasoningEffort::XHigh: return "high";
    case ReasoningEffort::Max: return "max";
  }
  return "low";
}

wendro::Result<ProviderResponse> run_dual_mode_chat(std::string_view provider, std::string key,
                                                    const DualModeEndpoint& endpoint, ChatRequest request,
                                                    const AnthropicCompatConfig& config, bool use_x_api_key,
                                                    const OpenAiModeSettings& openai) {
  if (endpoint.mode == ApiMode::Anthropic)
    return run_anthropic_compat_chat(std::move(key), endpoint.url, std::move(request), config, use_x_api_key);
  OpenAiCompatConfig engine;
  engine.provider_name = provider;
  engine.api_key = std::move(key);
  engine.key_variable = openai.key_variable;
  engine.api_url = endpoint.url;
  engine.use_reported_cost = openai.use_reported_cost;
  engine.supports_strict_schema = openai.strict_schema;
  engine.supports_reasoning_effort = openai.supports_reasoning_effort;
  engine.parallel_tool_calls = openai.parallel_tool_calls;
  engine.cache_marks = openai.cache_marks;
  // Copied now because the request is moved into the engine on the next line and the price
  // function still needs the name.
  std::string model = request.model;
  auto answer = run_openai_compat_chat(std::move(engine), std::move(request));
  if (!answer || !openai.price) return answer;
  TokenUsage& usage = answer->exchange.usage;
  const Json& response = answer->exchange.response;
  // The checks build on each other: an object, then the key, then its value. Without a usage
  // object the cost stays unset instead of being worked out from counts the answer did not report.
  bool has_usage = response.is_object() && response.contains("usage") && response["usage"].is_object();
  if (has_usage && !usage.cost) usage.cost = openai.price(model, usage);
  return answer;
}

// Reasoning tokens are charged at the output price on top of output_tokens, so the two counts must
// not overlap: 1,000 output and 500 reasoning tokens at 15 cost 1,500 / 1e6 * 15 = 0.0225.
std::optional<double> usage_cost_at(const std::optional<ModelPricing>& pricing, const TokenUsage& usage) {
  if (!pricing) return std::nullopt;
  return cost_at_prices(*pricing, usage.input_tokens, usage.cache_write_tokens, usage.cached_tokens,
                        usage.output_tokens + usage.reasoning_tokens);
}

}  // namespace lumolib::llm
