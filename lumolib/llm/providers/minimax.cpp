/*
 * Sends chat requests for MiniMax models to an Anthropic-style or a chat-completions endpoint and
 * prices the answers. The key is resolved first, then the endpoint, and both go to
 * run_dual_mode_chat along with settings for either mode. The two modes count usage differently,
 * so each has its own cost callback, but both end in minimax_call_cost, which keeps the
 * long-prompt surcharge in one place. The price table also decides which models are supported.
 */
#include "lumolib/llm/providers/minimax.hpp"

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

// Longer names precede the shorter ones they contain, as in Flash-Preview, Flash, M3. The rows are
// static, so the returned span stays valid.
std::span<const PriceRow> minimax_price_table() {
  static constexpr PriceRow rows[] = {
      {"MiniMax-M4", {0.8, 3.1, 0, 0.05}},
      {"MiniMax-M3.1-Flash-Preview", {0, 0, 0, 0}},
      {"MiniMax-M3.1-Flash", {0.15, 0.6, 0, 0.015}},
      {"MiniMax-M3", {0.3, 1.2, 0, 0.06}},
  };
  return rows;
}

// M4 must match in full, while M3 may stand anywhere in the name: "minimax-m3.1-flash" passes. The
// result also sets the input limit.
bool is_minimax_media_model(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  return lower == "minimax-m4" || lower.find("minimax-m3") != std::string::npos;
}

wendro::Result<DualModeEndpoint> resolve_minimax_endpoint() {
  auto mode = read_api_mode("MINIMAX_API_MODE");
  if (!mode) return tl::unexpected(mode.error());
  std::string url = env_var_or_empty("MINIMAX_API_URL");
  DualModeEndpoint endpoint;
  // An explicit mode wins over one inferred from the URL; a URL that reveals no mode counts as
  // Anthropic.
  if (*mode) {
    endpoint.mode = **mode;
  } else if (!url.empty()) {
    endpoint.mode = api_mode_from_url(url).value_or(ApiMode::Anthropic);
  } else {
    endpoint.mode = ApiMode::Anthropic;
  }
  // A custom URL is used verbatim, with no path added, whatever the mode. The default path has to
  // follow the mode chosen above.
  if (!url.empty()) {
    endpoint.url = url;
  } else {
    endpoint.url = std::string(kMinimaxHost) +
                   (endpoint.mode == ApiMode::Anthropic ? "/anthropic/v1/messages" : "/v1/chat/completions");
  }
  return endpoint;
}

void apply_minimax_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body) {
  // Without an effort the body stays untouched. The two keys below are independent, so a model may
  // get either, both or neither.
  if (!effort) return;
  if (auto text = minimax_reasoning_effort_value(model, *effort)) body["output_config"] = {{"effort", *text}};
  if (*effort != ReasoningEffort::None && is_minimax_m3_model(model)) body["thinking"] = {{"type", "adaptive"}};
}

std::optional<double> minimax_call_cost(std::string_view model, uint64_t input_tokens, uint64_t output_tokens,
                                        uint64_t cache_write_tokens, uint64_t cache_read_tokens) {
  auto row = lookup_price_table(model, minimax_price_table());
  if (!row) return std::nullopt;
  ModelPricing prices = *row;
  uint64_t prompt = input_tokens;
  // A sum that overflows counts as over the limit. 500,000 input, 10,000 written and 3,000 read
  // make 513,000, so M3 input, output and cache-read prices double; exactly 512,000 does not.
  bool over = __builtin_add_overflow(prompt, cache_write_tokens, &prompt) ||
              __builtin_add_overflow(prompt, cache_read_tokens, &prompt) || prompt > 512000;
  if (is_minimax_m3_model(model) && over) {
    prices.input_price *= 2;
    prices.output_price *= 2;
    prices.cache_read_price *= 2;
  }
  return cost_at_prices(prices, input_tokens, cache_write_tokens, cache_read_tokens, output_tokens);
}

namespace {

uint8_t minimax_image_support(std::string_view model) { return is_minimax_media_model(model) ? 2 : 0; }
// The two cache-write counts share one price and are added together.
std::optional<double> minimax_usage_cost(std::string_view model, const CompatUsageCounts& usage) {
  return minimax_call_cost(model, usage.input_tokens, usage.output_tokens,
                           usage.cache_write_5m_tokens + usage.cache_write_1h_tokens, usage.cache_read_tokens);
}

}  // namespace

const AnthropicCompatConfig& minimax_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "minimax",
      .default_system = "You are a helpful assistant.",
      .image_support = minimax_image_support,
      .supports_video = is_minimax_media_model,
      .supports_native_output_format = never,
      .apply_reasoning = apply_minimax_effort,
      .estimate_cost = minimax_usage_cost,
      .cache_mode = 0,
      .requires_max_tokens = false,
  };
  return config;
}

bool MinimaxProvider::supports_model(std::string_view model) const {
  return price_table_has_model(model, minimax_price_table());
}

wendro::Result<std::string> MinimaxProvider::api_key() const {
  return dual_mode_api_key("minimax", key_variable_of("minimax"));
}

uint64_t MinimaxProvider::max_input_tokens(std::string_view model) const {
  return is_minimax_media_model(model) ? 1000000 : 128000;
}

bool MinimaxProvider::supports_vision(std::string_view model) const { return is_minimax_media_model(model); }
bool MinimaxProvider::supports_video(std::string_view model) const { return is_minimax_media_model(model); }

std::optional<ModelPricing> MinimaxProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, minimax_price_table());
}

wendro::Result<ProviderResponse> MinimaxProvider::chat_completion(ChatRequest request) const {
  // The key is read from the request before the request is moved into the call below.
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  auto endpoint = resolve_minimax_endpoint();
  if (!endpoint) return tl::unexpected(endpoint.error());
  OpenAiModeSettings openai;
  openai.key_variable = key_variable_of("minimax");
  // TokenUsage keeps reasoning tokens apart from output, so they are added back here to be charged
  // at the output price.
  openai.price = [](std::string_view model, const TokenUsage& usage) {
    return minimax_call_cost(model, usage.input_tokens, usage.output_tokens + usage.reasoning_tokens,
                             usage.cache_write_tokens, usage.cached_tokens);
  };
  return run_dual_mode_chat("minimax", std::move(*key), *endpoint, std::move(request), minimax_compat_config(), false,
                            openai);
}

}  // namespace lumolib::llm
