// BytePlus: any model; Seed 2.0 prompts above 128,000 tokens cost double.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kBytePlusDefaultUrl = "https://ark.ap-southeast.bytepluses.com/api/v3/chat/completions";

namespace {

// These are base rates. The doubling for long Seed 2.0 prompts happens in answer_cost, so a row
// must not already include it.
constexpr PriceRow kBytePlusPrices[] = {
    {"seed-2-1-turbo", {0.5, 2.5, 0.5, 0.1}},
    {"seed-2-0-pro", {0.5, 3, 0.5, 0.1}},
    {"seed-2-0-code-preview", {0.5, 3, 0.5, 0.1}},
    {"seed-2-0-lite", {0.25, 2, 0.25, 0.05}},
    {"seed-2-0-mini", {0.1, 0.4, 0.1, 0.02}},
    {"dola-seed-2.0-pro", {0.5, 3, 0.5, 0.1}},
    {"dola-seed-2.0-lite", {0.25, 2, 0.25, 0.05}},
    {"dola-seed-2.0-code", {0.5, 3, 0.5, 0.1}},
    {"bytedance-seed-code", {0.5, 3, 0.5, 0.1}},
    {"deepseek-v4-1-flash-economy", {0.24, 0.96, 0.24, 0.0048}},
    {"deepseek-v4-1-flash", {0.3, 1.2, 0.3, 0.006}},
    {"deepseek-v4-pro", {1.32, 3.96, 1.32, 0.044}},
    {"deepseek-v4-flash", {0.44, 1.32, 0.44, 0.014}},
    {"glm-5-3-flash-260828", {0.15, 0.5, 0.15, 0.03}},
    {"glm-5-4", {1.4, 4.4, 1.4, 0.26}},
    {"glm-5-2", {1.4, 4.4, 1.4, 0.26}},
};

// Compared with the start of a lowercased name, so entries must be lowercase. "deepseek-v4-pro"
// alone doesn't match "deepseek-v4-pro-ga", and "dola-seed-2.0-lite" doesn't match
// "seed-2-0-lite".
constexpr std::string_view kBytePlusStrictPrefixes[] = {"seed-2-0-lite", "seed-2-0-mini", "dola-seed-2-1-turbo",
                                                        "deepseek-v4-pro-ga", "deepseek-v4-flash-ga"};

const ThinSettings kBytePlusSettings{.name = "byteplus",
                                     .key_variable = key_variable_of("byteplus"),
                                     .url_variable = "BYTEPLUS_API_URL",
                                     .default_url = kBytePlusDefaultUrl,
                                     .use_reported_cost = true,
                                     .strict_by_model = true,
                                     .parallel_tool_calls = true};

// Stops at UINT64_MAX instead of wrapping: a wrapped prompt total would look small and miss the
// long-prompt rate.
uint64_t byteplus_saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::span<const PriceRow> byteplus_price_table() { return kBytePlusPrices; }

BytePlusProvider::BytePlusProvider() : ThinProvider(kBytePlusSettings) {}

bool BytePlusProvider::supports_strict_schema(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  for (std::string_view prefix : kBytePlusStrictPrefixes)
    if (lowered.starts_with(prefix)) return true;
  return false;
}

std::optional<ModelPricing> BytePlusProvider::model_pricing(std::string_view model) const {
  // The table above wins; the shared reference prices only serve models it lacks.
  if (auto row = lookup_price_table(model, kBytePlusPrices)) return row;
  return reference_model_pricing(model);
}

std::optional<double> BytePlusProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  auto row = lookup_price_table(model, kBytePlusPrices);
  // A model priced from the reference list is costed as it stands, without the long-prompt rule.
  if (!row) return usage_cost_at(model_pricing(model), usage);
  std::string lowered = ascii_lowercase(model);
  // Cached and cache-written tokens count toward the threshold too: 100,000 input, 20,000 cached
  // and 10,000 written make 130,000, which is long.
  uint64_t prompt = byteplus_saturating_sum(byteplus_saturating_sum(usage.input_tokens, usage.cached_tokens),
                                            usage.cache_write_tokens);
  // Both spellings occur in the table ("seed-2-0-pro", "dola-seed-2.0-pro"), and searching
  // anywhere in the name allows for the "dola-" prefix.
  bool seed_two = lowered.find("seed-2-0") != std::string::npos || lowered.find("seed-2.0") != std::string::npos;
  // Exactly 128,000 still costs the base rate. Above it the whole answer is doubled, not just the
  // excess: for "seed-2-0-pro" 0.5 becomes 1 and 3 becomes 6.
  if (seed_two && prompt > 128000) {
    row->input_price *= 2;
    row->output_price *= 2;
    row->cache_write_price *= 2;
    row->cache_read_price *= 2;
  }
  return usage_cost_at(row, usage);
}

}  // namespace lumolib::llm
