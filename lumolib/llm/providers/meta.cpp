// Meta's Muse models: the price table is also the model list; Muse Ember
// prompts over 200,000 tokens cost three times as much.
#include "lumolib/llm/providers/thin_provider.hpp"

#include <fmt/format.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kMetaDefaultUrl = "https://api.meta.ai/v1/chat/completions";

namespace {

// The contributor rows stand ahead of the shorter names they begin with, an order that matters to
// a lookup that stops at the first partial match.
constexpr PriceRow kMetaPrices[] = {
    {"muse-wonder-1.0", {4, 20, 4, 0.2}},
    {"muse-ember-1.1", {0.07, 0.35, 0.07, 0.002}},
    {"muse-ember-1.0", {0.1, 0.5, 0.1, 0.004}},
    {"muse-spark-1.3-contributor", {0.1, 0.2, 0.1, 0.002}},
    {"muse-spark-1.2-contributor", {0.1, 0.2, 0.1, 0.002}},
    {"muse-spark-1.3", {1.25, 4.25, 1.25, 0.15}},
    {"muse-spark-1.2", {1.25, 4.25, 1.25, 0.15}},
    {"muse-spark-1.1", {1.25, 4.25, 1.25, 0.15}},
};

// A value no valid environment text holds: tells "unset" from "set but empty".
constexpr std::string_view kMetaUnset = "\xff";
constexpr const char* kMetaKeyVariable = key_variable_of("meta");
constexpr const char* kModelKeyVariable = "MODEL_API_KEY";  // the shared key of the vendor's model API

// Names just the provider's own key variable; the fallback to the shared one is handled by
// api_key() and key_variable_in_use().
const ThinSettings kMetaSettings{.name = "meta",
                                 .key_variable = kMetaKeyVariable,
                                 .url_variable = "META_API_URL",
                                 .default_url = kMetaDefaultUrl,
                                 .use_reported_cost = true,
                                 .strict_schema = true,
                                 .parallel_tool_calls = true};

}  // namespace

std::span<const PriceRow> meta_price_table() { return kMetaPrices; }

MetaProvider::MetaProvider() : ThinProvider(kMetaSettings) {}

bool MetaProvider::supports_model(std::string_view model) const {
  return lookup_price_table(model, kMetaPrices).has_value();
}

// Tries the provider's own variable before the shared one. An empty string differs from the
// marker, so it counts as found and ends the search.
wendro::Result<std::string> MetaProvider::api_key() const {
  for (const char* variable : {kMetaKeyVariable, kModelKeyVariable})
    if (std::string value = api_url_from_env(variable, kMetaUnset); value != kMetaUnset) return value;
  return wendro::fail(
      fmt::format("Meta Model API key not found in environment variables: {} or {}", kMetaKeyVariable, kModelKeyVariable));
}

// Must test the variables in the same order as api_key(). It also names the shared variable when
// neither is set.
const char* MetaProvider::key_variable_in_use() const {
  return api_url_from_env(kMetaKeyVariable, kMetaUnset) != kMetaUnset ? kMetaKeyVariable : kModelKeyVariable;
}

std::optional<ModelPricing> MetaProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, kMetaPrices);
}

// A model without a price row has no cost. The tripling covers the whole cost, output included,
// and muse-ember-1.1 is exempt.
std::optional<double> MetaProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  auto cost = usage_cost_at(lookup_price_table(model, kMetaPrices), usage);
  if (!cost) return cost;
  std::string lowered = ascii_lowercase(model);
  // Cached and cache-write tokens count towards the threshold: 150,000 input, 40,000 written and
  // 20,000 cached make 210,000, so muse-ember-1.0 pays triple, while exactly 200,000 pays the
  // plain price.
  uint64_t prompt = usage.input_tokens + usage.cache_write_tokens + usage.cached_tokens;
  if (lowered.find("muse-ember") != std::string::npos && lowered.find("muse-ember-1.1") == std::string::npos &&
      prompt >= 200001)
    return *cost * 3;
  return cost;
}

}  // namespace lumolib::llm
