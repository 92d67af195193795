/*
 * Sends chats to Amazon Bedrock through the shared OpenAI-compatible code, after finding the key
 * and the URL in that order and stopping at the first failure. The URL is either taken whole from
 * the environment or built from a region name. Answers about a model combine fixed rules on its
 * lower-cased name with the reference data, and prices come from a local table before the
 * reference data is asked.
 */
#include "lumolib/llm/providers/amazon.hpp"

#include <fmt/format.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"

namespace lumolib::llm {

namespace {

// Where a model has a global row, its other row is one tenth dearer in all four prices: kimi-k3
// goes from 3.0 to 3.3 and from 15.0 to 16.5. Change such pairs together.
constexpr PriceRow kBedrockPrices[] = {
    {"global.amazon.ergo-1.0", {1.0, 3.0, 1.25, 0.03}},
    {"us.amazon.ergo-1.0", {1.1, 3.3, 1.375, 0.033}},
    {"global.moonshotai.kimi-k3.1", {4.0, 20.0, 5.0, 0.2}},
    {"moonshotai.kimi-k3.1", {4.4, 22.0, 5.5, 0.22}},
    {"global.moonshotai.kimi-k3", {3.0, 15.0, 3.75, 0.3}},
    {"moonshotai.kimi-k3", {3.3, 16.5, 4.125, 0.33}},
    {"global.xai.grok-4.7", {2.0, 6.0, 2.0, 0.5}},
    {"xai.grok-4.7", {2.2, 6.6, 2.2, 0.55}},
    {"global.xai.grok-4.6", {2.0, 6.0, 2.0, 0.5}},
    {"xai.grok-4.6", {2.2, 6.6, 2.2, 0.55}},
    {"qwen.qwen3-235b-a22b-2507", {0.22, 0.88, 0.22, 0.22}},
    {"qwen.qwen3-32b", {0.15, 0.6, 0.15, 0.15}},
    {"qwen.qwen3-coder-480b-a35b", {0.45, 1.8, 0.45, 0.45}},
    {"qwen.qwen3-coder-next", {0.5, 1.2, 0.5, 0.5}},
    {"qwen.qwen3-next-80b-a3b", {0.15, 1.2, 0.15, 0.15}},
    {"openai.gpt-oss-120b", {0.15, 0.6, 0.15, 0.15}},
    {"openai.gpt-oss-20b", {0.07, 0.3, 0.07, 0.07}},
    {"deepseek.v3.2", {0.62, 1.85, 0.62, 0.62}},
    {"deepseek.v3.1", {0.58, 1.68, 0.58, 0.58}},
    {"deepseek.v3-v1", {0.58, 1.68, 0.58, 0.58}},
    {"deepseek.r1", {1.35, 5.4, 1.35, 1.35}},
    {"global.zai.glm-5.3", {1.68, 5.28, 2.1, 0.312}},
    {"zai.glm-5.3", {1.848, 5.808, 2.31, 0.3432}},
    {"zai.glm-4.7-flash", {0.07, 0.4, 0.07, 0.07}},
    {"minimax.minimax-m2.1", {0.3, 1.2, 0.3, 0.3}},
    {"google.gemma-4-31b", {0.14, 0.4, 0.14, 0.14}},
    {"google.gemma-4-26b-a4b", {0.13, 0.4, 0.13, 0.13}},
    {"google.gemma-4-e2b", {0.04, 0.08, 0.04, 0.04}},
    {"google.gemma-3-27b-it", {0.23, 0.38, 0.23, 0.23}},
    {"google.gemma-3-12b-it", {0.09, 0.29, 0.09, 0.09}},
    {"google.gemma-3-4b-it", {0.04, 0.08, 0.04, 0.04}},
};

constexpr const char* kBedrockKeyVariable = key_variable_of("amazon");

bool bedrock_contains(std::string_view lowered, std::string_view text) {
  return lowered.find(text) != std::string_view::npos;
}

// Dots, slashes, colons and upper-case letters are refused, so the text cannot reach beyond its
// place in the host name. us-east-1 passes.
bool bedrock_region_is_safe(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

std::span<const PriceRow> bedrock_price_table() { return kBedrockPrices; }

wendro::Result<std::string> resolve_bedrock_url() {
  constexpr std::string_view kBedrockUrlUnset = "\xff";  // no valid environment text
  // The marker tells an unset variable from one set to empty text, which an empty default could
  // not do. A set URL is returned as it stands and the region is not read.
  if (std::string url = api_url_from_env("AWS_BEDROCK_API_URL", kBedrockUrlUnset); url != kBedrockUrlUnset) return url;
  // The default region stands in for an unset variable alone; one set to empty text fails the
  // check below.
  std::string region = api_url_from_env("AWS_BEDROCK_REGION", kBedrockDefaultRegion);
  // The region becomes part of a host name: only a plain region name is taken.
  if (!bedrock_region_is_safe(region))
    return wendro::fail("AWS_BEDROCK_REGION must hold a region name of lower-case letters, digits and hyphens");
  // With fmt::runtime the pattern is parsed when the call runs, so a malformed pattern throws here
  // instead of stopping the build.
  return fmt::format(fmt::runtime(kBedrockUrlPattern), region);
}

// A key variable set to empty text is treated like an unset one and gives the same instructions.
wendro::Result<std::string> AmazonBedrockProvider::api_key() const {
  std::string key = env_var_or_empty(kBedrockKeyVariable);
  if (!key.empty()) return key;
  return wendro::fail(fmt::format(
      "Amazon Bedrock API key not found. Set {} environment variable.\n"
      "To create a Bedrock API key:\n"
      "1. AWS Console → IAM → Users → Select/Create user\n"
      "2. Security credentials → Create service-specific credential\n"
      "3. Select 'Amazon Bedrock' as the service\n"
      "4. Copy the generated API key (format: ABSK<region>-<account>-<secret>)\n"
      "Note: These are NOT regular AWS access keys.",
      kBedrockKeyVariable));
}

bool AmazonBedrockProvider::supports_caching(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  // Whole names are compared, so a name without its us. or global. prefix, or with a suffix added,
  // reports no caching.
  return lowered == "us.amazon.ergo-1.0" || lowered == "global.amazon.ergo-1.0";
}

uint64_t AmazonBedrockProvider::max_input_tokens(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  // The name rules come before the reference data and override it: a Claude model reports 200000
  // whatever the reference says. A model known to neither gets 32768.
  if (bedrock_contains(lowered, "claude")) return 200000;
  if (bedrock_contains(lowered, "titan")) return 32000;
  if (auto limits = reference_model_limits(model)) return limits->context_window;
  return 32768;
}

bool AmazonBedrockProvider::supports_vision(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  if (bedrock_contains(lowered, "claude-3") || bedrock_contains(lowered, "claude-4") ||
      bedrock_contains(lowered, "anthropic.claude"))
    return true;
  // A model the reference data does not know is reported as having no vision.
  auto limits = reference_model_limits(model);
  return limits && limits->vision;
}

bool AmazonBedrockProvider::supports_structured_output(std::string_view model) const {
  if (bedrock_contains(ascii_lowercase(model), "claude")) return true;
  auto limits = reference_model_limits(model);
  return limits && limits->structured_output;
}

std::optional<ModelPricing> AmazonBedrockProvider::model_pricing(std::string_view model) const {
  if (auto row = lookup_price_table(model, kBedrockPrices)) return row;
  return reference_model_pricing(model);
}

// Refused before any key lookup or network work; both arguments are ignored.
wendro::Result<ProviderResponse> AmazonBedrockProvider::chat_completion_with_tool_choice(ChatRequest,
                                                                                       ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported("amazon"));
}

wendro::Result<ProviderResponse> AmazonBedrockProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  auto url = resolve_bedrock_url();
  if (!url) return tl::unexpected(url.error());
  OpenAiCompatConfig config;
  config.provider_name = "amazon";
  config.api_key = std::move(*key);
  config.key_variable = kBedrockKeyVariable;
  config.api_url = std::move(*url);
  config.use_reported_cost = true;
  // Must be read before the request is moved into the call below. Strict schemas follow the
  // structured output answer, so the name rule for Claude applies here too.
  config.supports_strict_schema = supports_structured_output(request.model);
  config.parallel_tool_calls = true;
  return run_openai_compat_chat(std::move(config), std::move(request));
}

}  // namespace lumolib::llm
