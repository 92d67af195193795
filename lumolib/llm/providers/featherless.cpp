// Featherless: any model; a row whose cache reads are cheaper than input means
// the model caches prompts.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kFeatherlessDefaultUrl = "https://api.featherless.ai/v1/chat/completions";

namespace {

// Prices are per million tokens. A name contained in another stands below it:
// `zai-org/GLM-5.3-Flash` comes before `zai-org/GLM-5.3`, and `google/gemma-4-31B` follows its
// longer `-it-qat` form. A search that stops at the first pattern found in the model then gets the
// most specific row; with the order reversed, GLM-5.3-Flash would be charged 1.4 for input instead
// of 0.15.
constexpr PriceRow kFeatherlessPrices[] = {
    {"RadixArk/DaisyRose-27B", {0.4, 3, 0.4, 0.4}},
    {"Amazon-FMR/Ergo", {1, 3, 1, 1}},
    {"deepseek-ai/DeepSeek-V4.1-Flash-1017", {0.225, 0.9, 0.225, 0.225}},
    {"deepseek-ai/DeepSeek-V4.1-Flash", {0.3, 1.2, 0.3, 0.03}},
    {"deepseek-ai/DeepSeek-V4-Flash-0731", {0.14, 0.28, 0.14, 0.03}},
    {"deepseek-ai/DeepSeek-V4-Flash", {0.14, 0.28, 0.14, 0.03}},
    {"deepseek-ai/DeepSeek-V4-Pro", {1.6, 3.2, 1.6, 0.2}},
    {"deepseek-ai/DeepSeek-V3.2", {0.264, 0.41, 0.264, 0.06}},
    {"zai-org/GLM-5.3-Flash", {0.15, 0.5, 0.15, 0.03}},
    {"zai-org/GLM-5.3", {1.4, 4.4, 1.4, 0.26}},
    {"zai-org/GLM-5.2", {1.4, 4.4, 1.4, 0.15}},
    {"zai-org/GLM-5.1", {1.3, 4.3, 1.3, 0.26}},
    {"zai-org/GLM-5", {0.95, 3.15, 0.95, 0.19}},
    {"zai-org/GLM-4.7-Flash", {0.0653, 0.4, 0.0653, 0.0131}},
    {"zai-org/GLM-4.7", {0.55, 2.2, 0.55, 0.11}},
    {"moonshotai/Kimi-K3.1-Pro", {2, 10, 2, 2}},
    {"moonshotai/Kimi-K3", {3, 15, 3, 0.3}},
    {"moonshotai/Kimi-K2.7-Code", {0.8, 3.4, 0.8, 0.154}},
    {"moonshotai/Kimi-K2.6", {0.8, 3.4, 0.8, 0.154}},
    {"moonshotai/Kimi-K2.5", {0.8, 3.4, 0.8, 0.154}},
    {"MiniMaxAI/MiniMax-M3.1-Flash", {0.15, 0.6, 0.15, 0.15}},
    {"MiniMaxAI/MiniMax-M3", {0.55, 2.2, 0.55, 0.06}},
    {"MiniMaxAI/MiniMax-M2.7", {0.3, 1.2, 0.3, 0.06}},
    {"Qwen/Qwen4-35B-A3B", {0.06, 0.36, 0.06, 0.06}},
    {"Qwen/Qwen3.8-2.4T-A95B", {1, 4, 1, 1}},
    {"Qwen/Qwen3.8-Flash-Next", {0.15, 0.5, 0.15, 0.03}},
    {"Qwen/Qwen3.8-27B", {0.4, 3, 0.4, 0.15}},
    {"Qwen/Qwen3.6-35B-A3B", {0.186, 1.11375, 0.186, 0.032}},
    {"Qwen/Qwen3.6-27B", {0.32, 2.7, 0.32, 0.064}},
    {"Qwen/Qwen3.5-397B-A17B", {0.55, 3.5, 0.55, 0.55}},
    {"Qwen/Qwen3-Coder-480B-A35B-Instruct", {0.38, 1.55, 0.38, 0.076}},
    {"nvidia/NVIDIA-Nemotron-3-Super-120B-A12B-BF16", {0.125, 1.15, 0.125, 0.025}},
    {"meta-models/Muse-Glimmer-30B", {0.3, 1.1, 0.3, 0.04}},
    {"stepfun-ai/Step-5-Preview", {1, 2.7, 1, 1}},
    {"stepfun-ai/Step-3.7-Flash", {0.2, 1.15, 0.2, 0.04}},
    {"XiaomiMiMo/MiMo-V2.5", {0.149, 0.493, 0.149, 0.028}},
    {"mistralai/Mistral-Medium-3.5-128B", {1, 4, 1, 0.2}},
    {"poolside/Laguna-S-2.1", {1, 4, 1, 0.2}},
    {"tencent/Hy4-flash", {0.078, 0.287, 0.078, 0.078}},
    {"tencent/Hy4", {0.0835, 2.51, 0.0835, 0.0835}},
    {"tencent/Hy3", {1, 4, 1, 1}},
    {"google/gemma-4-31B-it-qat-q4_0-unquantized", {0.48, 1.44, 0.48, 0.48}},
    {"google/gemma-4-26B-A4B-it-qat-q4_0-unquantized", {0.4, 0.8, 0.4, 0.4}},
    {"google/gemma-4-31B", {0.12, 0.36, 0.12, 0.1}},
    {"google/gemma-4-26B", {0.07, 0.34, 0.07, 0.05}},
    {"openai/gpt-oss-120b", {0.15, 0.6, 0.15, 0.02}},
    {"openai/gpt-oss-20b", {0.04, 0.15, 0.04, 0.04}},
};

// `name` is compared for equality with the whole lower-cased model, so it is stored in lower case,
// and the order of the rows is free, unlike that of the price rows.
struct FeatherlessWindow {
  std::string_view name;
  uint64_t tokens;
};

constexpr FeatherlessWindow kFeatherlessWindows[] = {
    {"tencent/hy4", 262144},          {"amazon-fmr/ergo", 262144},          {"tencent/hy4-flash", 262144},
    {"moonshotai/kimi-k3.1-pro", 262144}, {"stepfun-ai/step-5-preview", 262144}, {"qwen/qwen4-35b-a3b", 1048576},
    {"minimaxai/minimax-m3.1-flash", 1048576}, {"radixark/daisyrose-27b", 32768},
};

// Members left out keep their defaults, and C++ wants the named ones in the order ThinSettings
// declares them.
const ThinSettings kFeatherlessSettings{.name = "featherless",
                                        .key_variable = key_variable_of("featherless"),
                                        .url_variable = "FEATHERLESS_API_URL",
                                        .default_url = kFeatherlessDefaultUrl,
                                        .use_reported_cost = true,
                                        .parallel_tool_calls = true};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const PriceRow> featherless_price_table() { return kFeatherlessPrices; }

FeatherlessProvider::FeatherlessProvider() : ThinProvider(kFeatherlessSettings) {}

// Only the table above is asked, so a model without a row there reports no caching even if
// reference_model_pricing knows it. DeepSeek-V4.1-Flash, at 0.03 for cache reads against 0.3 for
// input, gives true; tencent/Hy3, at 1 for both, gives false.
bool FeatherlessProvider::supports_caching(std::string_view model) const {
  auto row = lookup_price_table(model, kFeatherlessPrices);
  return row && row->cache_read_price < row->input_price;
}

// `Tencent/Hy4` is lowered, matches and gives 262,144. A name with anything added, such as
// `tencent/hy4-preview`, matches no row and gets the base class's figure.
uint64_t FeatherlessProvider::max_input_tokens(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  for (const auto& window : kFeatherlessWindows)
    if (lowered == window.name) return window.tokens;
  return LlmProvider::max_input_tokens(model);
}

// The provider's own row wins over the reference price; without a row, the reference result is
// passed on as it is.
std::optional<ModelPricing> FeatherlessProvider::model_pricing(std::string_view model) const {
  if (auto row = lookup_price_table(model, kFeatherlessPrices)) return row;
  return reference_model_pricing(model);
}

// At Kimi-K3's row, 10,000 input tokens at 3 and 2,000 output plus 1,000 reasoning tokens at 15
// come to 0.03 + 0.045 = 0.075. A model without a price gives an empty result, not 0.
std::optional<double> FeatherlessProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return usage_cost_at(model_pricing(model), usage);
}

}  // namespace lumolib::llm
