// The Ollama cloud service: any model, an optional key, keep-alive lifetimes.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

// Configures the ThinProvider base with constant settings and overrides its key, cache, pricing
// and request steps. Prices come from the table below first and from the reference data second,
// both for a model's pricing and for the cost of an answer.
inline constexpr std::string_view kOllamaDefaultUrl = "https://ollama.com/v1/chat/completions";

namespace {

// A name that extends another stands before it, as glm-5.3-flash before glm-5.3, so a first-match
// search by prefix would meet the longer name first. In each row the first and third figures are
// equal.
constexpr PriceRow kOllamaPrices[] = {
    {"beam", {0.125, 0.4, 0.125, 0.015}},
    {"deepseek-v4.1-flash", {0.3, 1.2, 0.3, 0.006}},
    {"deepseek-v4-pro", {1.32, 3.96, 1.32, 0.044}},
    {"ergo", {1.1, 3.3, 1.1, 0.033}},
    {"gemma4", {0.14, 0.4, 0.14, 0.05}},
    {"glm-5.4", {1.4, 4.4, 1.4, 0.26}},
    {"glm-5.3-flash", {0.15, 0.5, 0.15, 0.03}},
    {"glm-5.3", {1.4, 4.4, 1.4, 0.26}},
    {"glm-5.2", {1.4, 4.4, 1.4, 0.26}},
    {"gpt-oss:120b", {0.15, 0.6, 0.15, 0.014}},
    {"gpt-oss:20b", {0.07, 0.3, 0.07, 0.035}},
    {"kimi-k3.1-pro", {2, 10, 2, 0.2}},
    {"kimi-k3", {3, 15, 3, 0.3}},
    {"kimi-k2.7-code", {0.95, 4, 0.95, 0.19}},
    {"kimi-k2.6", {0.95, 4, 0.95, 0.16}},
    {"mimo-v2.6-flash", {0.14, 0.28, 0.14, 0.0028}},
    {"mimo-v2.6-pro", {0.435, 0.87, 0.435, 0.0036}},
    {"minimax-m3.1-flash", {0.15, 0.6, 0.15, 0.015}},
    {"minimax-m3", {0.6, 2.4, 0.6, 0.12}},
    {"mistral-large-4", {0.7, 2.1, 0.7, 0.07}},
    {"muse-spark-open", {1.25, 4.25, 1.25, 0.15}},
    {"nemotron-3-super", {0.015, 0.6, 0.015, 0.015}},
    {"nemotron-3-ultra", {0.1, 3, 0.1, 0.1}},
};

const ThinSettings kOllamaSettings{.name = "ollama",
                                   .key_variable = key_variable_of("ollama"),
                                   .url_variable = "OLLAMA_API_URL",
                                   .default_url = kOllamaDefaultUrl,
                                   .use_reported_cost = true,
                                   .reasoning_effort = true,
                                   .parallel_tool_calls = true};

}  // namespace

std::span<const PriceRow> ollama_price_table() { return kOllamaPrices; }

OllamaProvider::OllamaProvider() : ThinProvider(kOllamaSettings) {}

// Reads through env_var_or_empty because the key is optional here.
wendro::Result<std::string> OllamaProvider::api_key() const { return env_var_or_empty(key_variable_of("ollama")); }

// The model plays no part. Give cache_refresh_interval the same long_ttl, or the refresh is timed
// for another lifetime.
std::optional<Duration> OllamaProvider::cache_ttl(std::string_view, bool long_ttl) const {
  return hour_or_five_minute_cache_ttl(long_ttl);
}

std::optional<Duration> OllamaProvider::cache_refresh_interval(std::string_view, bool long_ttl) const {
  return refresh_before_expiry(long_ttl);
}

// The reference data is asked just when the table has no row, so a row here overrides it.
std::optional<ModelPricing> OllamaProvider::model_pricing(std::string_view model) const {
  if (auto row = lookup_price_table(model, kOllamaPrices)) return row;
  return reference_model_pricing(model);
}

// A prewarm request asks for a single token and no response format; other requests pass through
// untouched.
void OllamaProvider::prepare(ChatRequest& request) const {
  if (!request.cache_prewarm) return;
  request.max_tokens = 1;
  request.response_format.reset();
}

// Keeps the order of model_pricing, so the quoted price and the charged cost have the same source.
// A table cost of zero still counts as found.
std::optional<double> OllamaProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  if (auto cost = price_table_cost(model, kOllamaPrices, usage)) return cost;
  return reference_usage_cost(model, usage);
}

}  // namespace lumolib::llm
