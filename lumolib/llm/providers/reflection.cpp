// Reflection: one Beam model with a ten-minute prompt cache.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kReflectionDefaultUrl = "https://api.reflection.ai/openai/v1/chat/completions";

namespace {

constexpr KnownModel kReflectionModels[] = {{"Beam-1.0-501B-A23B", 1048576}};
constexpr PriceRow kReflectionPrices[] = {{"Beam-1.0-501B-A23B", {0.125, 0.4, 0.125, 0.015}}};

const ThinSettings kReflectionSettings{.name = "reflection",
                                       .key_variable = key_variable_of("reflection"),
                                       .url_variable = "REFLECTION_API_URL",
                                       .default_url = kReflectionDefaultUrl,
                                       .strict_schema = true,
                                       .reasoning_effort = true,
                                       .parallel_tool_calls = true};

}  // namespace

std::span<const PriceRow> reflection_price_table() { return kReflectionPrices; }

ReflectionProvider::ReflectionProvider() : ThinProvider(kReflectionSettings) {}

bool ReflectionProvider::supports_model(std::string_view model) const {
  return find_known_model(kReflectionModels, model) != nullptr;
}

uint64_t ReflectionProvider::max_input_tokens(std::string_view model) const {
  const KnownModel* row = find_known_model(kReflectionModels, model);
  return row ? row->context_window : 1048576;
}

std::optional<ModelPricing> ReflectionProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, kReflectionPrices);
}

std::string ReflectionProvider::canonical_model(std::string_view model) const {
  const KnownModel* row = find_known_model(kReflectionModels, model);
  return std::string(row ? row->name : model);
}

std::optional<double> ReflectionProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return usage_cost_at(lookup_price_table(model, kReflectionPrices), usage);
}

}  // namespace lumolib::llm
