// Webwright: the Wren models; no parallel tool calls.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kWebwrightDefaultUrl = "https://api.webwright.ai/v1/chat/completions";

namespace {

constexpr KnownModel kWebwrightModels[] = {{"wren-r1", 200000}, {"wren-r1-fast", 200000}};
constexpr PriceRow kWebwrightPrices[] = {
    {"wren-r1-fast", {0.8, 3.2, 0.8, 0.2}},
    {"wren-r1", {0.4, 1.6, 0.4, 0.1}},
};

const ThinSettings kWebwrightSettings{.name = "webwright",
                                      .key_variable = key_variable_of("webwright"),
                                      .url_variable = "WEBWRIGHT_API_URL",
                                      .default_url = kWebwrightDefaultUrl,
                                      .use_reported_cost = true};

}  // namespace

std::span<const PriceRow> webwright_price_table() { return kWebwrightPrices; }

WebwrightProvider::WebwrightProvider() : ThinProvider(kWebwrightSettings) {}

bool WebwrightProvider::supports_model(std::string_view model) const {
  return find_known_model(kWebwrightModels, model) != nullptr;
}

uint64_t WebwrightProvider::max_input_tokens(std::string_view model) const {
  const KnownModel* row = find_known_model(kWebwrightModels, model);
  return row ? row->context_window : 200000;
}

std::optional<ModelPricing> WebwrightProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, kWebwrightPrices);
}

std::string WebwrightProvider::canonical_model(std::string_view model) const {
  const KnownModel* row = find_known_model(kWebwrightModels, model);
  return std::string(row ? row->name : model);
}

std::optional<double> WebwrightProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return usage_cost_at(lookup_price_table(model, kWebwrightPrices), usage);
}

}  // namespace lumolib::llm
