// Inception: the Mercury catalogue and its prices.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kInceptionDefaultUrl = "https://api.inceptionlabs.ai/v1/chat/completions";

namespace {

// The price table below names the same four models in the same order, so a new model needs a row
// in both.
constexpr KnownModel kInceptionModels[] = {
    {"mercury-3", 1000000},
    {"mercury-voice", 128000},
    {"mercury-2.5", 260000},
    {"mercury-2", 128000},
};

// In these rows the third number equals the first and the last is a tenth of it: mercury-2 has
// 0.25, 0.25 and 0.025. Changing an input price therefore means changing three numbers.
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

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const PriceRow> inception_price_table() { return kInceptionPrices; }

InceptionProvider::InceptionProvider()
    : CatalogueProvider(kInceptionSettings, kInceptionModels, 128000, kInceptionPrices) {}

}  // namespace lumolib::llm
