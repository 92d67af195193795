// Inception: the Mercury catalogue and its prices.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kInceptionDefaultUrl = "https://api.inceptionlabs.ai/v1/chat/completions";

namespace {

constexpr KnownModel kInceptionModels[] = {
    {"mercury-3", 1000000},
    {"mercury-voice", 128000},
    {"mercury-2.5", 260000},
    {"mercury-2", 128000},
};

constexpr PriceRow kInceptionPrices[] = {
    {"mercury-3", {0.1, 0.35, 0.1, 0.01}},
    {"mercury-voice", {0.2, 0.75, 0.2, 0.02}},
    {"mercury-2.5", {0.2, 0.75, 0.2, 0.02}},
    {"mercury-2", {0.25, 0.75, 0.25, 0.025}},
};

const ThinSettings kInceptionSettings{.name = "inception",
                                      .key_variable = key_variable_of("inception"),
                                      .url_variable = "INCEPTION_API_URL",
                                      .default_url = kInceptionDefaultUrl,
                                      .reasoning_effort = true,
                                      .parallel_tool_calls = true};

}  // namespace

std::span<const PriceRow> inception_price_table() { return kInceptionPrices; }

InceptionProvider::InceptionProvider() : ThinProvider(kInceptionSettings) {}

bool InceptionProvider::supports_model(std::string_view model) const {
  return find_known_model(kInceptionModels, model) != nullptr;
}

uint64_t InceptionProvider::max_input_tokens(std::string_view model) const {
  const KnownModel* row = find_known_model(kInceptionModels, model);
  return row ? row->context_window : 128000;
}

std::optional<ModelPricing> InceptionProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, kInceptionPrices);
}

std::string InceptionProvider::canonical_model(std::string_view model) const {
  const KnownModel* row = find_known_model(kInceptionModels, model);
  return std::string(row ? row->name : model);
}

std::optional<double> InceptionProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return usage_cost_at(lookup_price_table(model, kInceptionPrices), usage);
}

}  // namespace lumolib::llm
