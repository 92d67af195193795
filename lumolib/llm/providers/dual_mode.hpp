#pragma once
// What the dual-mode providers (alibaba, isoquant, minimax, tinker, xiaomi)
// share: each reads its key, mode and URL from the environment at every call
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

// Tokens / 1,000,000 x the price per million, summed over the four kinds.
double cost_at_prices(const ModelPricing& prices, uint64_t input_tokens, uint64_t cache_write_tokens,
                      uint64_t cache_read_tokens, uint64_t output_tokens);
// Input, both cache writes, cache reads and output at the row's prices.
std::optional<double> plain_usage_cost(const std::optional<ModelPricing>& pricing, const CompatUsageCounts& usage);
// Whether any pattern of the table occurs in the lower-cased model.
bool price_table_has_model(std::string_view model, std::span<const PriceRow> table);
// Sets "output_config"."effort", creating the object when missing.
void set_output_effort(Json& body, std::string_view effort);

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
