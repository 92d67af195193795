// Fireworks: any model, its own context windows and prices.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kFireworksDefaultUrl = "https://api.fireworks.ai/inference/v1/chat/completions";

namespace {

// Variants stand above the plain name they contain: `kimi-k3-fast` (4.5 for input) comes before
// `kimi-k3` (3), and so does `kimi-k3p1-pro`, which also begins with `kimi-k3`. A new variant
// belongs above its plain row, or a search that takes the first match stops at the plain price.
constexpr PriceRow kFireworksPrices[] = {
    {"qwen3p8-max", {2, 6, 2, 0.25}},
    {"deepseek-v4p1-flash-us", {0.45, 1.8, 0.45, 0.009}},
    {"deepseek-v4p1-flash-1017-us", {0.45, 1.8, 0.45, 0.009}},
    {"deepseek-v4p1-flash-1017-ultrafast", {1.2, 4.8, 1.2, 0.024}},
    {"deepseek-v4p1-flash-1017-flex", {0.15, 0.6, 0.15, 0.003}},
    {"deepseek-v4p1-flash-1017-spot", {0.15, 0.6, 0.15, 0.003}},
    {"deepseek-v4p1-flash-1017", {0.3, 1.2, 0.3, 0.006}},
    {"deepseek-v4p1-flash-spot", {0.15, 0.6, 0.15, 0.003}},
    {"deepseek-v4p1-flash", {0.3, 1.2, 0.3, 0.006}},
    {"kimi-k3p1-pro-us", {2.5, 12.5, 2.5, 0.25}},
    {"kimi-k3p1-pro-ultrafast", {5, 25, 5, 0.5}},
    {"kimi-k3p1-pro", {2, 10, 2, 0.2}},
    {"kimi-k3-fast", {4.5, 22.5, 4.5, 0.45}},
    {"kimi-k3-us", {4.5, 22.5, 4.5, 0.45}},
    {"kimi-k3-spot", {1.5, 7.5, 1.5, 0.15}},
    {"kimi-k3", {3, 15, 3, 0.3}},
    {"minimax-m3p1-flash", {0.15, 0.6, 0.15, 0.015}},
    {"minimax-m3", {0.3, 1.2, 0.3, 0.06}},
    {"glm-5p3-flash-us", {0.225, 0.75, 0.225, 0.045}},
    {"glm-5p3-flash-flex", {0.075, 0.25, 0.075, 0.015}},
    {"glm-5p3-flash", {0.15, 0.5, 0.15, 0.03}},
    {"glm-5p3-fast", {2.1, 6.6, 2.1, 0.39}},
    {"glm-5p3-us", {2.1, 6.6, 2.1, 0.39}},
    {"glm-5p3-flex", {0.7, 2.2, 0.7, 0.13}},
    {"glm-5p3-spot", {0.7, 2.2, 0.7, 0.13}},
    {"glm-5p3", {1.4, 4.4, 1.4, 0.26}},
    {"glm-5p2", {1.4, 4.4, 1.4, 0.14}},
    {"gpt-oss-120b", {0.15, 0.6, 0.15, 0.015}},
    {"nemotron-lightning-3p5-30b-a3b", {0.05, 0.2, 0.05, 0.01}},
    {"nemotron-3-ultra-nvfp4", {0.6, 2.4, 0.6, 0.12}},
    {"muse-spark-open", {1.25, 4.25, 1.25, 0.15}},
    {"ultramarine-1-flash-us", {0.15, 0.5, 0.15, 0.03}},
};

// `pattern` may occur anywhere in the lower-cased model, so one row can cover a family:
// `deepseek-v4` also serves deepseek-v4p1-flash. A capital letter in a pattern would keep it from
// ever matching.
struct FireworksWindow {
  std::string_view pattern;
  uint64_t tokens;
};

// First hit decides.
constexpr FireworksWindow kFireworksWindows[] = {
    {"qwen3p8-2p4t-a95b", 262144}, {"kimi-k2p7-code", 262144},    {"kimi-k2p6", 262144},
    {"nemotron-lightning-3p5-30b-a3b", 262144}, {"nemotron-3-ultra-nvfp4", 262144},
    {"gpt-oss-120b", 131072},      {"muse-glimmer-30b", 131072},  {"kimi-k3", 1040000},
    {"glm-5p3", 1040000},          {"glm-5p2", 1040000},          {"deepseek-v4", 1040000},
    {"inkling", 1040000},          {"muse-spark-open", 1040000},  {"minimax-m3p1-flash", 1040000},
    {"minimax-m3", 512000},
};

const ThinSettings kFireworksSettings{.name = "fireworks",
                                      .key_variable = key_variable_of("fireworks"),
                                      .url_variable = "FIREWORKS_API_URL",
                                      .default_url = kFireworksDefaultUrl,
                                      .use_reported_cost = true,
                                      .strict_schema = true,
                                      .parallel_tool_calls = true};

}  // namespace

std::span<const PriceRow> fireworks_price_table() { return kFireworksPrices; }

FireworksProvider::FireworksProvider() : ThinProvider(kFireworksSettings) {}

// `minimax-m3p1-flash` is listed before `minimax-m3` because the shorter pattern occurs in both
// names: the flash model gets 1,040,000 and would get 512,000 with the two swapped. When nothing
// hits, as with an empty model, the base class decides.
uint64_t FireworksProvider::max_input_tokens(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  for (const auto& window : kFireworksWindows)
    if (lowered.find(window.pattern) != std::string::npos) return window.tokens;
  return LlmProvider::max_input_tokens(model);
}

// Prices and windows are separate lists and need not cover the same models: ultramarine-1-flash-us
// has a price row but no window, while deepseek-v4-pro hits a window but no price row and so takes
// the reference price.
std::optional<ModelPricing> FireworksProvider::model_pricing(std::string_view model) const {
  if (auto row = lookup_price_table(model, kFireworksPrices)) return row;
  return reference_model_pricing(model);
}

// For kimi-k3-fast, 100,000 cached tokens at 0.45 and 4,000 output tokens at 22.5 come to 0.045 +
// 0.09 = 0.135. With neither an own row nor a reference price the result is empty.
std::optional<double> FireworksProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return usage_cost_at(model_pricing(model), usage);
}

}  // namespace lumolib::llm
