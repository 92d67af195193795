// Webwright: the Wren models; no parallel tool calls.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kWebwrightDefaultUrl = "https://api.webwright.ai/v1/chat/completions";

namespace {

// Both models carry the same 200000 that the constructor passes as a separate argument.
constexpr KnownModel kWebwrightModels[] = {{"wren-r1", 200000}, {"wren-r1-fast", 200000}};
// The name "wren-r1-fast" contains "wren-r1" and stands ahead of it, as in the other price tables.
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

// The span views a static array, so it stays valid for the whole program.
std::span<const PriceRow> webwright_price_table() { return kWebwrightPrices; }

// Adds no behaviour of its own: the base class receives the settings, models and prices defined
// above.
WebwrightProvider::WebwrightProvider()
    : CatalogueProvider(kWebwrightSettings, kWebwrightModels, 200000, kWebwrightPrices) {}

}  // namespace lumolib::llm
