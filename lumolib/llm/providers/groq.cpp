// Groq: any model; caching and strict schemas for a few listed models.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kGroqDefaultUrl = "https://api.groq.com/openai/v1/chat/completions";

namespace {

// Groq's own prices, consulted before the general reference table in model_pricing.
constexpr PriceRow kGroqPrices[] = {
    {"openai/gpt-oss-120b", {0.33, 0.71, 0.33, 0.17}},
    {"openai/gpt-oss-20b", {0.17, 0.36, 0.17, 0.09}},
    {"openai/gpt-oss-safeguard-20b", {0.17, 0.36, 0.17, 0.09}},
    {"qwen/qwen3.8-27b", {0.8, 4, 0.8, 0.8}},
    {"minimaxai/minimax-m2.7", {0.3, 1.2, 0.375, 0.06}},
    {"meta-models/muse-spark-open", {1.25, 4.25, 1.25, 0.15}},
};

// Names are matched as substrings, so entries must be lowercase. The safeguard model needs its own
// entry because "openai/gpt-oss-20b" does not occur inside its name.
constexpr std::string_view kGroqCachingModels[] = {"openai/gpt-oss-120b", "openai/gpt-oss-20b",
                                                   "openai/gpt-oss-safeguard-20b"};
// Not the same set as the caching list: the safeguard model is missing here, while the qwen and
// muse-spark models appear only here.
constexpr std::string_view kGroqStrictModels[] = {"openai/gpt-oss-20b", "openai/gpt-oss-120b", "qwen/qwen3.8-27b",
                                                  "meta-models/muse-spark-open"};

const ThinSettings kGroqSettings{.name = "groq",
                                 .key_variable = key_variable_of("groq"),
                                 .url_variable = "GROQ_API_URL",
                                 .default_url = kGroqDefaultUrl,
                                 .use_reported_cost = true,
                                 .strict_by_model = true,
                                 .parallel_tool_calls = true};

// Lowercases the model and looks for each name inside it, so "groq/OpenAI/GPT-OSS-20B" matches
// "openai/gpt-oss-20b". An empty model matches none of the listed names.
bool groq_name_contains_any(std::string_view model, std::span<const std::string_view> names) {
  std::string lowered = ascii_lowercase(model);
  for (std::string_view name : names)
    if (lowered.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

// The span points at a constant table and stays valid for the whole run.
std::span<const PriceRow> groq_price_table() { return kGroqPrices; }

GroqProvider::GroqProvider() : ThinProvider(kGroqSettings) {}

bool GroqProvider::supports_caching(std::string_view model) const {
  return groq_name_contains_any(model, kGroqCachingModels);
}

bool GroqProvider::supports_strict_schema(std::string_view model) const {
  return groq_name_contains_any(model, kGroqStrictModels);
}

// A model in neither table has whatever result the reference lookup gives.
std::optional<ModelPricing> GroqProvider::model_pricing(std::string_view model) const {
  if (auto row = lookup_price_table(model, kGroqPrices)) return row;
  return reference_model_pricing(model);
}

// Prices the usage through model_pricing, so quoted prices and computed costs come from the same
// tables.
std::optional<double> GroqProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return usage_cost_at(model_pricing(model), usage);
}

}  // namespace lumolib::llm
