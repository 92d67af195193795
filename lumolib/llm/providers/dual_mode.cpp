#include "lumolib/llm/providers/dual_mode.hpp"

#include "lumolib/llm/error.hpp"

namespace lumolib::llm {

namespace {
// A value no valid (UTF-8) environment text can hold: tells "unset" from "set but empty".
constexpr std::string_view kUnset = "\xff";
}  // namespace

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

double cost_at_prices(const ModelPricing& prices, uint64_t input_tokens, uint64_t cache_write_tokens,
                      uint64_t cache_read_tokens, uint64_t output_tokens) {
  auto part = [](uint64_t tokens, double price) { return static_cast<double>(tokens) / 1e6 * price; };
  return part(input_tokens, prices.input_price) + part(cache_write_tokens, prices.cache_write_price) +
         part(cache_read_tokens, prices.cache_read_price) + part(output_tokens, prices.output_price);
}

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
  std::string model = request.model;
  auto answer = run_openai_compat_chat(std::move(engine), std::move(request));
  if (!answer || !openai.price) return answer;
  TokenUsage& usage = answer->exchange.usage;
  const Json& response = answer->exchange.response;
  bool has_usage = response.is_object() && response.contains("usage") && response["usage"].is_object();
  if (has_usage && !usage.cost) usage.cost = openai.price(model, usage);
  return answer;
}

std::optional<double> usage_cost_at(const std::optional<ModelPricing>& pricing, const TokenUsage& usage) {
  if (!pricing) return std::nullopt;
  return cost_at_prices(*pricing, usage.input_tokens, usage.cache_write_tokens, usage.cached_tokens,
                        usage.output_tokens + usage.reasoning_tokens);
}

}  // namespace lumolib::llm
