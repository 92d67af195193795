#pragma once
// The built-in reference model table (name patterns with prices and limits),
// the shared look-up in a provider's own price table, the OpenAI price table,
// the DeepSeek time-window price choice and the two cost formulas.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumolib::llm {

// US dollars per million tokens.
struct ModelPricing {
  double input_price = 0;
  double output_price = 0;
  double cache_write_price = 0;
  double cache_read_price = 0;
  bool operator==(const ModelPricing&) const = default;
};

struct ModelLimits {
  uint64_t context_window = 0;
  bool vision = false;
  bool video = false;
  bool structured_output = false;
  bool operator==(const ModelLimits&) const = default;
};

struct ReferenceModel {
  std::optional<ModelPricing> pricing;
  std::optional<ModelLimits> limits;
  std::string_view pattern;  // lower case
};

struct PriceRow {
  std::string_view pattern;
  ModelPricing pricing;
};

// The reference table in precedence order (494 rows).
std::span<const ReferenceModel> reference_models();

// Lower-cases ASCII letters, then normalises separators.
std::string normalize_model_name(std::string_view name);
// ':' and '.' become '-', and a '-' goes between an adjacent ASCII letter and digit.
std::string normalize_model_separators(std::string_view name);
// Whether the (separator-normalised) pattern occurs in the normalised name as
// a whole token sequence.
bool model_pattern_matches(std::string_view normalized_name, std::string_view pattern);

std::optional<ModelLimits> reference_model_limits(std::string_view model);
std::optional<ModelPricing> reference_model_pricing(std::string_view model);

// First row whose ASCII-lower-cased pattern is a plain substring of the
// ASCII-lower-cased name.
std::optional<ModelPricing> lookup_price_table(std::string_view model, std::span<const PriceRow> table);

std::span<const PriceRow> openai_price_table();
std::optional<ModelPricing> openai_model_pricing(std::string_view model);

std::span<const PriceRow> deepseek_base_prices();
std::span<const PriceRow> deepseek_window_prices();
// Chooses the DeepSeek table that applies at `now` (UTC).
std::span<const PriceRow> time_window_price_table(std::chrono::system_clock::time_point now);

inline constexpr double long_context_multiplier = 5.0;

std::optional<double> estimate_request_cost(std::string_view model, uint64_t input_tokens,
                                            uint64_t cache_write_tokens, uint64_t cache_read_tokens,
                                            uint64_t output_tokens);
// Cache writes are not charged by this formula.
std::optional<double> cost_from_price_table(std::string_view model, std::span<const PriceRow> table,
                                            uint64_t input_tokens, uint64_t cache_read_tokens,
                                            uint64_t output_tokens);

// Lower-cases ASCII letters A to Z only.
std::string ascii_lowercase(std::string_view text);

}  // namespace lumolib::llm
