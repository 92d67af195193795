/*
 * Picks an endpoint and protocol from the environment, runs a chat through the shared dual-mode
 * code and prices the answer. The queries for video, strict schemas and reasoning replay resolve
 * that endpoint anew on each call, so they follow the same settings as the chat. Other traits are
 * read from the model's name: the explicit-cache test sets the cache lifetime and, together with
 * the cached marks on the messages, the pricing mode of a call. The provider code here stores
 * nothing between calls.
 */
#include "lumolib/llm/providers/alibaba.hpp"
#include "lumolib/llm/text_helpers.hpp"

#include <array>

#include <fmt/format.h>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

namespace {


// The workspace id becomes the first label of a host name, so a dot or slash in it would change
// which host is called. ws-1 passes; WS-1, a.b, -a, an empty id and one of 64 characters do not.
bool dns_label(std::string_view id) {
  if (id.empty() || id.size() > 63 || id.front() == '-' || id.back() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A model without reference limits counts as taking images; 0 is returned when its limits are
// known and lack vision.
uint8_t alibaba_image_support(std::string_view model) {
  auto limits = reference_model_limits(model);
  return !limits || limits->vision ? 1 : 0;
}

bool any_message_cached(const ChatRequest& request) {
  for (const auto& message : request.messages)
    if (message.cached) return true;
  return false;
}

}  // namespace

std::span<const PriceRow> alibaba_price_table() {
  // A longer name stands ahead of a shorter one it begins with, as qwen3.8-max-0902 does before
  // qwen3.8-max; keep that order when adding rows.
  static constexpr PriceRow rows[] = {
      {"qwen4-max", {1.5, 4.5, 1.5, 0.075}},
      {"qwen3.8-max-0902", {2, 6, 2, 0.25}},
      {"qwen3.8-max", {2, 6, 2, 0.25}},
      {"qwen3.8-flash", {0.15, 0.47, 0.15, 0.016}},
      {"qwen3.8-omni-flash", {0.15, 0.47, 0.15, 0.016}},
      {"qwen3.7-max", {2.5, 7.5, 2.5, 0.5}},
      {"qwen3.7-plus", {0.4, 1.6, 0.4, 0.08}},
      {"qwen3.7-flash", {0.03, 0.13, 0.03, 0.006}},
      {"qwen3.6-max-preview", {1.3, 7.8, 1.3, 0.13}},
      {"qwen3.6-plus", {0.5, 3, 0.5, 0.05}},
      {"qwen3.6-flash", {0.25, 1.5, 0.25, 0.025}},
      {"qwen3.5-plus", {0.4, 2.4, 0.4, 0.04}},
      {"qwen3.5-omni-plus", {1.4, 8.3, 1.4, 1.4}},
      {"qwen3.5-omni-flash", {0.4, 2.2, 0.4, 0.4}},
      {"qwen3-omni-flash", {0.43, 1.66, 0.43, 0.43}},
      {"qwen3.5-flash", {0.1, 0.4, 0.1, 0.01}},
      {"qwen3-coder-plus", {1, 5, 1, 0.2}},
      {"qwen3-coder-flash", {0.3, 1.5, 0.3, 0.06}},
      {"qwen3-coder-next", {0.3, 1.5, 0.3, 0.3}},
      {"qwen3-coder-480b-a35b-instruct", {1.5, 7.5, 1.5, 1.5}},
      {"qwen3-coder-30b-a3b-instruct", {0.45, 2.25, 0.45, 0.45}},
      {"qwen3-vl-plus", {0.2, 1.6, 0.2, 0.04}},
      {"qwen3-vl-flash", {0.05, 0.4, 0.05, 0.01}},
      {"qwen3-vl-235b-a22b-thinking", {0.4, 4, 0.4, 0.4}},
      {"qwen3-vl-235b-a22b-instruct", {0.4, 1.6, 0.4, 0.4}},
      {"qwen3-max", {1.2, 6, 1.2, 0.24}},
      {"qwen-vl-max", {0.8, 3.2, 0.8, 0.16}},
      {"qwen-max", {1.6, 6.4, 1.6, 0.32}},
      {"qwen-plus-character", {0.5, 1.4, 0.5, 0.1}},
      {"qwen-plus", {0.4, 1.2, 0.4, 0.08}},
      {"qwen-flash-character", {0.05, 0.4, 0.05, 0.01}},
      {"qwen-flash", {0.05, 0.4, 0.05, 0.01}},
      {"qwen-turbo", {0.05, 0.2, 0.05, 0.01}},
      {"qwen3.8-2.4t-a95b", {2, 6, 2, 0.25}},
      {"qwen3.8-27b", {0.5, 3, 0.5, 0.1}},
      {"qwen3.6-35b-a3b", {0.375, 2.25, 0.375, 0.375}},
      {"qwen3.6-27b", {0.6, 3.6, 0.6, 0.6}},
      {"qwen3.5-397b-a17b", {0.6, 3.6, 0.6, 0.6}},
      {"qwen3.5-122b-a10b", {0.4, 3.2, 0.4, 0.4}},
      {"qwen3.5-35b-a3b", {0.25, 2, 0.25, 0.25}},
      {"qwen3.5-27b", {0.3, 2.4, 0.3, 0.3}},
      {"qwen3-235b-a22b-thinking-2507", {0.23, 2.3, 0.23, 0.23}},
      {"qwen3-235b-a22b-instruct-2507", {0.23, 0.92, 0.23, 0.23}},
      {"qwen3-235b-a22b", {0.7, 2.8, 0.7, 0.7}},
      {"qwen3-32b", {0.16, 0.64, 0.16, 0.16}},
      {"qwen3-8b", {0.18, 0.7, 0.18, 0.18}},
      {"qwen4-35b-a3b", {0.06, 0.36, 0.06, 0.06}},
      {"deepseek-v4.1-flash", {0.3, 1.2, 0.3, 0.006}},
      {"deepseek-v4-pro-0813", {1.32, 3.96, 1.32, 0.132}},
      {"deepseek-v4-pro", {2.4, 4.8, 2.4, 0.2}},
      {"deepseek-v4-flash-0731", {0.44, 1.32, 0.44, 0.044}},
      {"deepseek-v4-flash", {0.2, 0.4, 0.2, 0.04}},
      {"deepseek-v3.2", {0.57, 1.71, 0.57, 0.114}},
      {"glm-5.3-prime", {2.8, 8.8, 2.8, 0.56}},
      {"glm-5.3", {1.4, 4.4, 1.4, 0.28}},
      {"glm-5.2-fast-preview", {2.8, 8.8, 2.8, 0.56}},
      {"glm-5.2", {1.4, 4.4, 1.4, 0.28}},
      {"glm-5.1", {1.4, 4.4, 1.4, 0.26}},
      {"kimi-k3.1-pro", {2, 10, 2, 0.2}},
      {"kimi-k3", {3, 15, 3, 0.6}},
      {"kimi-k2.7-code", {0.95, 4, 0.95, 0.19}},
      {"macaron-v1.1-venti-pro", {2, 10, 2, 2}},
      {"macaron-v1.1-coding-venti", {1.19, 3.74, 1.19, 0.22}},
      {"macaron-v1.1-venti", {1.19, 3.74, 1.19, 0.22}},
      {"macaron-v1-tall", {0.45, 2.6, 0.45, 0.08}},
  };
  return rows;
}

bool is_alibaba_explicit_cache_model(std::string_view model) {
  static constexpr std::array<std::string_view, 16> prefixes = {
      "qwen4-max",     "qwen3.8-max",   "qwen3.7-max",   "qwen3.8-2.4t-a95b", "qwen3.8-27b",       "qwen3.8-flash",
      "qwen3.7-plus",  "qwen3.7-flash", "qwen3.6-plus",  "qwen3.6-flash",     "qwen3.5-plus",      "qwen3.5-flash",
      "qwen3-coder-flash", "qwen3-vl-plus", "qwen-plus", "qwen-flash",
  };
  std::string lower = ascii_lowercase(model);
  for (std::string_view prefix : prefixes) {
    if (!starts_with(lower, prefix)) continue;
    std::string_view rest = std::string_view(lower).substr(prefix.size());
    // After the prefix the name must end or go on with a hyphen and a digit, as a dated or
    // numbered variant does. So qwen-plus and qwen-plus-2025 match, while qwen-plus-character does
    // not, because its rest starts with "-c". A failed rest moves on to the next prefix, so the
    // order of the list does not matter.
    if (rest.empty() || (rest.size() >= 2 && rest[0] == '-' && rest[1] >= '0' && rest[1] <= '9')) return true;
  }
  return false;
}

bool alibaba_one_hour_cache(std::string_view model, bool long_ttl) {
  return long_ttl && starts_with(ascii_lowercase(model), "qwen4");
}

// A bare prefix test, looser than the explicit-cache one: whatever follows the prefix is accepted,
// so qwen3.8-max-preview passes here but not there.
bool alibaba_strict_schema_model(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  for (std::string_view prefix : {"qwen4-max", "qwen3.8-max", "qwen3.8-flash", "qwen3.7-max", "qwen3.7-plus", "qwen3.7-flash"})
    if (starts_with(lower, prefix)) return true;
  return false;
}

// The sources are tried in a fixed order: a full URL, then the mode, then the workspace. With a
// URL set the workspace id is neither used nor checked, so a malformed one causes no failure.
wendro::Result<DualModeEndpoint> resolve_alibaba_endpoint() {
  auto mode = read_api_mode("ALIBABA_API_MODE");
  if (!mode) return tl::unexpected(mode.error());
  std::string url = env_var_or_empty("ALIBABA_API_URL");
  std::string workspace = env_var_or_empty("ALIBABA_WORKSPACE_ID");
  DualModeEndpoint endpoint;
  if (!url.empty()) {
    // An explicit mode wins over the one the URL's path suggests; a path that suggests neither
    // falls back to OpenAI.
    endpoint.mode = mode->value_or(api_mode_from_url(url).value_or(ApiMode::OpenAi));
    endpoint.url = url;
    return endpoint;
  }
  // Without an explicit mode, naming a workspace is enough to switch to Anthropic. An explicit
  // openai setting keeps the shared host and leaves the workspace unused.
  ApiMode chosen = mode->value_or(workspace.empty() ? ApiMode::OpenAi : ApiMode::Anthropic);
  if (chosen == ApiMode::OpenAi) {
    endpoint.mode = ApiMode::OpenAi;
    endpoint.url = std::string(kAlibabaCompatibleHost) + "/compatible-mode/v1/chat/completions";
    return endpoint;
  }
  // Reached with an empty workspace only if the mode was set to anthropic explicitly, which is why
  // the message names that setting.
  if (workspace.empty()) {
    return tl::unexpected(provider_failure(configuration_error(
        "ALIBABA_API_MODE=anthropic needs ALIBABA_API_URL or ALIBABA_WORKSPACE_ID: Model Studio's Messages endpoint "
        "is per workspace or per plan, so no default host can be selected without one")));
  }
  if (!dns_label(workspace)) {
    return tl::unexpected(provider_failure(configuration_error(fmt::format(
        "ALIBABA_WORKSPACE_ID must be a single DNS label (lowercase letters, digits and hyphens, 1-63 characters, "
        "no dot or slash), got {}",
        debug_quoted(workspace)))));
  }
  endpoint.mode = ApiMode::Anthropic;
  endpoint.url = "https://" + workspace + "." + std::string(kAlibabaWorkspaceHost) + "/apps/anthropic/v1/messages";
  return endpoint;
}

bool alibaba_openai_mode() {
  auto endpoint = resolve_alibaba_endpoint();
  return !endpoint || endpoint->mode == ApiMode::OpenAi;
}

// Without an effort, or for a model outside the families below, the body is left untouched.
void apply_alibaba_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body) {
  if (!effort) return;
  using Row = std::array<std::string_view, 6>;
  struct Family {
    std::string_view prefix;
    Row row;
  };
  static constexpr Family families[] = {
      {"qwen4-max", {"low", "low", "high", "high", "xhigh", "xhigh"}},
      {"qwen3.8", {"low", "low", "medium", "xhigh", "xhigh", "xhigh"}},
      {"qwen3.7", {"low", "low", "medium", "xhigh", "xhigh", "xhigh"}},
      {"glm-5", {"low", "low", "high", "high", "max", "max"}},
      {"deepseek-v4", {"high", "high", "high", "high", "max", "max"}},
      {"kimi-k3.1", {"low", "low", "medium", "high", "high", "max"}},
  };
  std::string lower = ascii_lowercase(model);
  for (const auto& family : families) {
    if (!starts_with(lower, family.prefix)) continue;
    // The enum's numeric value is the column, so the six entries of a row must follow the
    // declaration order of ReasoningEffort. A new enumerator needs a new column in each row, or
    // the index runs past the array.
    set_output_effort(body, family.row[static_cast<size_t>(*effort)]);
    return;
  }
}

// Gives no cost for a model the price table lacks, which lets callers fall back to other prices.
std::optional<double> alibaba_call_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_write_tokens,
                                        uint64_t cache_read_tokens, uint64_t output_tokens, uint8_t pricing_mode) {
  auto row = lookup_price_table(model, alibaba_price_table());
  if (!row) return std::nullopt;
  ModelPricing prices = *row;
  uint64_t prompt = input_tokens;
  // The prompt is fresh input plus cache writes plus cache reads, and a sum that overflows counts
  // as long. For example 200000 + 50000 + 10000 = 260000 is long, while exactly 256000 is not.
  bool long_prompt = __builtin_add_overflow(prompt, cache_write_tokens, &prompt) ||
                     __builtin_add_overflow(prompt, cache_read_tokens, &prompt) || prompt > 256000;
  if (contains(ascii_lowercase(model), "qwen3.7-plus") && long_prompt) prices = ModelPricing{1.2, 4.8, 1.2, 0.24};
  // The cache prices derive from the input price, so this must come after the long-prompt switch.
  // A long qwen3.7-plus prompt in mode 0 has input 1.2, hence cache writes at 1.5 and reads at
  // 0.12; in mode 1 writes cost 2.4. Mode 2 keeps the prices of the row.
  if (pricing_mode == 0) {
    prices.cache_write_price = 1.25 * prices.input_price;
    prices.cache_read_price = 0.1 * prices.input_price;
  } else if (pricing_mode == 1) {
    prices.cache_write_price = 2 * prices.input_price;
    prices.cache_read_price = 0.1 * prices.input_price;
  }
  return cost_at_prices(prices, input_tokens, cache_write_tokens, cache_read_tokens, output_tokens);
}

// Both kinds of cache write are summed and charged at the row's own cache prices (mode 2), since
// this callback cannot see whether the request marked messages as cached. chat_completion replaces
// the figure when it knows better.
std::optional<double> alibaba_usage_cost(std::string_view model, const CompatUsageCounts& usage) {
  if (auto cost = alibaba_call_cost(model, usage.input_tokens, usage.cache_write_5m_tokens + usage.cache_write_1h_tokens,
                                    usage.cache_read_tokens, usage.output_tokens, 2))
    return cost;
  return plain_usage_cost(AlibabaProvider().model_pricing(model), usage);
}

AnthropicCompatConfig alibaba_compat_config(bool one_hour_cache) {
  return AnthropicCompatConfig{
      .provider_name = "alibaba",
      .default_system = "",
      .image_support = alibaba_image_support,
      .supports_video = never,
      .supports_native_output_format = never,
      .apply_reasoning = apply_alibaba_effort,
      .estimate_cost = alibaba_usage_cost,
      .cache_mode = static_cast<uint8_t>(one_hour_cache ? 1 : 0),
      .requires_max_tokens = true,
  };
}

wendro::Result<std::string> AlibabaProvider::api_key() const {
  return dual_mode_api_key("alibaba", key_variable_of("alibaba"));
}

// In Anthropic mode reasoning is replayed for any model; the name matters in OpenAI mode alone.
bool AlibabaProvider::needs_reasoning_replay(std::string_view model) const {
  return alibaba_openai_mode() ? alibaba_model_replays_reasoning(model) : true;
}

std::optional<Duration> AlibabaProvider::cache_ttl(std::string_view model, bool long_ttl) const {
  // The explicit-cache test goes first, so the name checks below apply to the remaining models. A
  // qwen4-max call with the long lifetime gives 3600 seconds, and qwen3.8-max gives 300 even when
  // the long one is asked for.
  if (is_alibaba_explicit_cache_model(model)) return seconds(alibaba_one_hour_cache(model, long_ttl) ? 3600 : 300);
  std::string lower = ascii_lowercase(model);
  if (contains(lower, "deepseek-v4.1-flash")) return seconds(1800);
  if (contains(lower, "glm-5.3")) return seconds(600);
  return seconds(900);
}

// Agrees with alibaba_compat_config, which turns video off for the Anthropic protocol.
bool AlibabaProvider::supports_video(std::string_view model) const {
  return alibaba_openai_mode() && LlmProvider::supports_video(model);
}

bool AlibabaProvider::supports_strict_schema(std::string_view model) const {
  return alibaba_openai_mode() && alibaba_strict_schema_model(model);
}

std::optional<ModelPricing> AlibabaProvider::model_pricing(std::string_view model) const {
  if (auto row = lookup_price_table(model, alibaba_price_table())) return row;
  return reference_model_pricing(model);
}

wendro::Result<ProviderResponse> AlibabaProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  auto endpoint = resolve_alibaba_endpoint();
  if (!endpoint) return tl::unexpected(endpoint.error());
  bool one_hour = alibaba_one_hour_cache(request.model, request.extended_cache_retention);
  // The explicit-cache rates apply when the model has such a cache and at least one message is
  // marked; otherwise mode 2 keeps the table's cache prices.
  uint8_t pricing_mode = is_alibaba_explicit_cache_model(request.model) && any_message_cached(request)
                             ? static_cast<uint8_t>(one_hour ? 1 : 0)
                             : 2;
  // Copied because the request is moved into the chat below, while the model name is needed again
  // to price the answer.
  std::string model = request.model;
  OpenAiModeSettings openai;
  openai.key_variable = key_variable_of("alibaba");
  openai.strict_schema = alibaba_strict_schema_model(model);
  openai.parallel_tool_calls = true;
  openai.cache_marks = one_hour ? CacheMarks::OneHour : CacheMarks::DefaultLifetime;
  // Reasoning tokens are added to the output count and so charged at the output price. The pricing
  // mode is captured by value; the captured this ties the callback to the provider's lifetime.
  openai.price = [this, pricing_mode](std::string_view name, const TokenUsage& usage) {
    if (auto cost = alibaba_call_cost(name, usage.input_tokens, usage.cache_write_tokens, usage.cached_tokens,
                                      usage.output_tokens + usage.reasoning_tokens, pricing_mode))
      return cost;
    return usage_cost_at(model_pricing(name), usage);
  };
  const bool openai_mode = endpoint->mode == ApiMode::OpenAi;
  auto answer = run_dual_mode_chat("alibaba", std::move(*key), *endpoint, std::move(request),
                                   alibaba_compat_config(one_hour), false, openai);
  // In OpenAI mode the price callback has already used the pricing mode. In Anthropic mode the
  // cost came from alibaba_usage_cost at table prices, so modes 0 and 1 need the recalculation
  // below.
  if (!answer || pricing_mode == 2 || openai_mode) return answer;
  const Json& response = answer->exchange.response;
  // Without a usage object in the response there are no reported counts to price, so the cost
  // stays as it is.
  if (response.is_object() && response.contains("usage") && response["usage"].is_object()) {
    TokenUsage& usage = answer->exchange.usage;
    usage.cost = alibaba_call_cost(model, usage.input_tokens, usage.cache_write_tokens, usage.cached_tokens,
                                   usage.output_tokens + usage.reasoning_tokens, pricing_mode);
  }
  return answer;
}

}  // namespace lumolib::llm
