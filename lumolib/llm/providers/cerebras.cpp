// Cerebras: two models, a price table, the service's reported cost first.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kCerebrasDefaultUrl = "https://api.cerebras.ai/v1/chat/completions";

namespace {

constexpr PriceRow kCerebrasPrices[] = {
    {"qwen-3.8-27b", {0.99, 1.49, 0.99, 0.99}},
    {"gpt-oss-120b", {0.35, 0.75, 0.35, 0.35}},
};

const ThinSettings kCerebrasSettings{.name = "cerebras",
                                     .key_variable = key_variable_of("cerebras"),
                                     .url_variable = "CEREBRAS_API_URL",
                                     .default_url = kCerebrasDefaultUrl,
                                     .use_reported_cost = true,
                                     .strict_schema = true,
                                     .parallel_tool_calls = true};

// Compares the whole name, ignoring case, so a name with an added suffix isn't treated as this
// model and gets neither its input limit nor its video exclusion.
bool is_cerebras_qwen(std::string_view model) { return ascii_lowercase(model) == "qwen-3.8-27b"; }

}  // namespace

std::span<const PriceRow> cerebras_price_table() { return kCerebrasPrices; }

CerebrasProvider::CerebrasProvider() : ThinProvider(kCerebrasSettings) {}

bool CerebrasProvider::supports_model(std::string_view model) const {
  // Exact match after lowercasing. The two names are the same as the price table's rows; a model
  // added here needs a row there to get a price.
  std::string lowered = ascii_lowercase(model);
  return lowered == "gpt-oss-120b" || lowered == "qwen-3.8-27b";
}

uint64_t CerebrasProvider::max_input_tokens(std::string_view model) const {
  // Only the Qwen model has its own limit; other names take the base class's answer.
  return is_cerebras_qwen(model) ? 131072 : LlmProvider::max_input_tokens(model);
}

bool CerebrasProvider::supports_video(std::string_view model) const {
  // Qwen is refused before the base class is asked, so a change to the base rule can't turn video
  // on for it.
  return !is_cerebras_qwen(model) && LlmProvider::supports_video(model);
}

std::optional<ModelPricing> CerebrasProvider::model_pricing(std::string_view model) const {
  // Only this table is consulted; there is no fallback to reference prices.
  return lookup_price_table(model, kCerebrasPrices);
}

std::optional<double> CerebrasProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return price_table_cost(model, kCerebrasPrices, usage);
}

}  // namespace lumolib::llm
