/*
 * Sends chat calls to the Tinker service in either an Anthropic or an OpenAI wire mode, with one
 * static table supplying context windows and prices. A call resolves the key, then the endpoint,
 * then the model alias, and hands over to run_dual_mode_chat with settings for both modes. The
 * mode and URL settings are resolved anew for each call and by the vision and replay queries, so
 * these follow the same rules. Model names are matched as lower-case substrings, which makes the
 * order of the table rows significant.
 */
#include "lumolib/llm/providers/tinker.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/capabilities.hpp"

#include "lumolib/llm/key_variables.hpp"


namespace lumolib::llm {

namespace {

constexpr uint64_t kTinkerDefaultWindow = 262144;


uint8_t tinker_image_support(std::string_view model) { return is_inkling_model(model) ? 1 : 0; }
// Prices from the same rows as TinkerProvider::model_pricing, so the two modes agree on a model's
// price. A model without a row passes nullopt on as its price, not a zero price, which in this
// table marks a free model.
std::optional<double> tinker_usage_cost(std::string_view model, const CompatUsageCounts& usage) {
  const TinkerModelRow* row = find_tinker_model_row(model);
  return plain_usage_cost(row ? std::optional<ModelPricing>(row->pricing) : std::nullopt, usage);
}

// Capability queries take the Anthropic mode when the settings cannot be resolved.
bool anthropic_mode_now() {
  auto endpoint = resolve_tinker_endpoint();
  return !endpoint || endpoint->mode == ApiMode::Anthropic;
}

}  // namespace

// Rows are scanned from the top and the first pattern found inside the name wins, so a longer
// pattern must stand before any shorter one it contains. For example,
// "thinkingmachines/inkling-small" also contains "thinkingmachines/inkling"; with those two rows
// swapped, the small model would get the larger one's prices. Patterns must be lower case, because
// the name is lower-cased before the search.
std::span<const TinkerModelRow> tinker_model_table() {
  static constexpr TinkerModelRow rows[] = {
      {"thinkingmachines/inkling-2-small:peft:262144:sampling-nvfp4", 262144, {0.3, 1, 0.3, 0.03}},
      {"thinkingmachines/inkling-small:peft:262144:sampling-nvfp4", 262144, {0.3, 1.2, 0.3, 0.06}},
      {"thinkingmachines/inkling:peft:262144:sampling-nvfp4", 262144, {1, 4.05, 1, 0.17}},
      {"thinkingmachines/inkling-2-mini:peft:65536:free", 65536, {0, 0, 0, 0}},
      {"thinkingmachines/inkling-2-mini:peft:262144", 1048576, {0.15, 0.5, 0.15, 0.015}},
      {"thinkingmachines/inkling-2-small:peft:262144", 1048576, {0.3, 1, 0.3, 0.03}},
      {"thinkingmachines/inkling-small:peft:262144", 262144, {0.58, 1.44, 0.58, 0.116}},
      {"thinkingmachines/inkling:peft:262144", 262144, {1.87, 4.68, 1.87, 0.374}},
      {"thinkingmachines/inkling-2-mini", 1048576, {0.15, 0.5, 0.15, 0.015}},
      {"thinkingmachines/inkling-2-small", 1048576, {0.3, 1, 0.3, 0.03}},
      {"thinkingmachines/inkling-small", 65536, {0.58, 1.44, 0.58, 0.116}},
      {"thinkingmachines/inkling", 65536, {1.87, 4.68, 1.87, 0.374}},
      {"nvidia/nvidia-nemotron-3.5-lightning-30b-a3b-bf16:peft:262144", 262144, {0.184, 0.495, 0.184, 0.0368}},
      {"nvidia/nvidia-nemotron-3.5-lightning-30b-a3b-bf16", 65536, {0.184, 0.495, 0.184, 0.0368}},
      {"nvidia/nvidia-nemotron-3-ultra-550b-a55b-bf16:peft:262144", 262144, {1.8, 6.225, 1.8, 0.36}},
      {"nvidia/nvidia-nemotron-3-ultra-550b-a55b-bf16", 65536, {1.8, 6.225, 1.8, 0.36}},
      {"nvidia/nvidia-nemotron-3.5-super-vl-120b-a12b-bf16:peft:262144", 262144, {0.57, 1.44, 0.57, 0.114}},
      {"nvidia/nvidia-nemotron-3.5-super-vl-120b-a12b-bf16", 65536, {0.57, 1.44, 0.57, 0.114}},
      {"nvidia/nvidia-nemotron-3-super-120b-a12b-bf16:peft:262144", 262144, {0.57, 1.44, 0.57, 0.114}},
      {"nvidia/nvidia-nemotron-3-super-120b-a12b-bf16", 65536, {0.57, 1.44, 0.57, 0.114}},
      {"zai-org/glm-5.3-flash:peft:262144", 262144, {0.84, 2.11, 0.84, 0.168}},
      {"zai-org/glm-5.3:peft:262144", 262144, {3.78, 12.15, 3.78, 0.756}},
      {"moonshotai/kimi-k3.1-pro:peft:262144", 262144, {6, 25, 6, 1.2}},
      {"moonshotai/kimi-k2.6:peft:131072", 131072, {2.205, 5.49, 2.205, 0.441}},
      {"moonshotai/kimi-k2.6", 32768, {2.205, 5.49, 2.205, 0.441}},
      {"qwen/qwen3.8-27b:peft:262144", 262144, {0.6975, 5.595, 0.6975, 0.1395}},
      {"qwen/qwen3.8-27b", 65536, {0.6975, 5.595, 0.6975, 0.1395}},
      {"qwen/qwen3.6-35b-a3b:peft:262144", 262144, {0.45, 1.335, 0.45, 0.09}},
      {"qwen/qwen3.6-35b-a3b", 65536, {0.45, 1.335, 0.45, 0.09}},
      {"qwen/qwen3.5-397b-a17b:peft:262144", 262144, {1.65, 7.5, 1.65, 0.33}},
      {"qwen/qwen3.5-397b-a17b", 65536, {1.65, 7.5, 1.65, 0.33}},
      {"qwen/qwen3.5-35b-a3b-base", 65536, {0.54, 1.335, 0.54, 0.108}},
      {"qwen/qwen3.5-9b-base", 65536, {0.3, 0.807, 0.3, 0.06}},
      {"qwen/qwen3.5-9b", 65536, {0.3, 0.807, 0.3, 0.06}},
      {"qwen/qwen3.5-4b:peft:262144", 262144, {0.33, 1.005, 0.33, 0.066}},
      {"qwen/qwen3.5-4b", 65536, {0.33, 1.005, 0.33, 0.066}},
      {"qwen/qwen3-8b", 32768, {0.195, 0.6, 0.195, 0.039}},
      {"openai/gpt-oss-120b:peft:131072", 131072, {0.33, 0.84, 0.33, 0.066}},
      {"openai/gpt-oss-120b", 32768, {0.33, 0.84, 0.33, 0.066}},
      {"openai/gpt-oss-20b", 32768, {0.18, 0.45, 0.18, 0.036}},
      {"deepseek-ai/deepseek-v4.1-flash:peft:262144", 262144, {0.6, 3.6, 0.6, 0.12}},
      {"deepseek-ai/deepseek-v4.1-flash-1017:peft:262144", 262144, {0.6, 3.6, 0.6, 0.12}},
  };
  // The array has static storage, so the returned span and pointers to its rows stay valid for the
  // life of the program.
  return rows;
}

// Only the two bare short names are aliases, compared as whole strings. Any other name comes back
// with its own spelling, and since a full name is no alias itself, resolving twice gives the same
// result as resolving once.
std::string resolve_tinker_model_alias(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  if (lower == "inkling") return "thinkingmachines/Inkling:peft:262144:sampling-nvfp4";
  if (lower == "inkling-small") return "thinkingmachines/Inkling-Small:peft:262144:sampling-nvfp4";
  return std::string(model);
}

// Lower-casing comes after alias resolution because the aliases expand to mixed case.
// "Inkling-Small" becomes the full ":sampling-nvfp4" name and matches the second row, with a
// window of 262144, while "thinkingmachines/Inkling-Small" is no alias and falls through to the
// row with 65536.
const TinkerModelRow* find_tinker_model_row(std::string_view model) {
  std::string name = ascii_lowercase(resolve_tinker_model_alias(model));
  for (const auto& row : tinker_model_table())
    if (contains(name, row.pattern)) return &row;
  return nullptr;
}

bool is_inkling_model(std::string_view model) { return contains(ascii_lowercase(model), "inkling"); }

// An explicit mode beats one inferred from the URL, and with neither set the Anthropic mode
// applies. An unreadable mode setting is returned as an error instead of being replaced by a
// default.
wendro::Result<DualModeEndpoint> resolve_tinker_endpoint() {
  auto mode = read_api_mode("TINKER_API_MODE");
  if (!mode) return tl::unexpected(mode.error());
  std::string url = env_var_or_empty("TINKER_API_URL");
  DualModeEndpoint endpoint;
  // The outer Result was checked above; this tests the optional inside it, which is empty when no
  // mode is set.
  if (*mode) {
    endpoint.mode = **mode;
  } else if (!url.empty()) {
    endpoint.mode = api_mode_from_url(url) == ApiMode::Anthropic ? ApiMode::Anthropic : ApiMode::OpenAi;
  } else {
    endpoint.mode = ApiMode::Anthropic;
  }
  // A configured URL is used whole, with no path appended, even when the explicit mode differs
  // from what the URL suggests. Only the built-in host gets a path chosen by mode.
  endpoint.url = !url.empty() ? url
                 : std::string(kTinkerHost) + (endpoint.mode == ApiMode::Anthropic
                                                   ? "/services/tinker-prod/anthropic/api/v1/messages"
                                                   : "/services/tinker-prod/oai/api/v1/chat/completions");
  return endpoint;
}

// Writes into the body only for the two model families tested below; for other models, or without
// an effort, it stays as it was. Levels a family lacks are lowered to its top one: Max becomes
// "xhigh" for inkling and "high" for gpt-oss. None switches thinking off for inkling but writes
// nothing for gpt-oss.
void apply_tinker_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body) {
  if (!effort) return;
  // Names compare without regard to case, so every spelling of an alias qualifies.
  std::string lower = ascii_lowercase(model);
  if (contains(lower, "inkling")) {
    switch (*effort) {
      case ReasoningEffort::None: body["thinking"] = {{"type", "disabled"}}; return;
      case ReasoningEffort::Low: set_output_effort(body, "low"); return;
      case ReasoningEffort::Medium: set_output_effort(body, "medium"); return;
      case ReasoningEffort::High: set_output_effort(body, "high"); return;
      case ReasoningEffort::XHigh:
      case ReasoningEffort::Max: set_output_effort(body, "xhigh"); return;
    }
  } else if (contains(lower, "gpt-oss")) {
    switch (*effort) {
      case ReasoningEffort::None: return;
      case ReasoningEffort::Low: set_output_effort(body, "low"); return;
      case ReasoningEffort::Medium: set_output_effort(body, "medium"); return;
      default: set_output_effort(body, "high"); return;
    }
  }
}

// Built once on first use and shared by all calls; the language makes that initialisation
// thread-safe, and the reference never dangles while the program runs.
const AnthropicCompatConfig& tinker_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "tinker",
      .default_system = "",
      .image_support = tinker_image_support,
      .supports_video = never,
      .supports_native_output_format = never,
      .apply_reasoning = apply_tinker_effort,
      .estimate_cost = tinker_usage_cost,
      .cache_mode = 0,
      .requires_max_tokens = true,
  };
  return config;
}

wendro::Result<std::string> TinkerProvider::api_key() const {
  return dual_mode_api_key("tinker", key_variable_of("tinker"));
}

// Both conditions must hold: an inkling model reached in the OpenAI mode reports false. The answer
// can therefore change with the endpoint settings, not just with the model.
bool TinkerProvider::needs_reasoning_replay(std::string_view model) const {
  return anthropic_mode_now() && is_inkling_model(model);
}

bool TinkerProvider::supports_vision(std::string_view model) const {
  return anthropic_mode_now() && is_inkling_model(model);
}

// An unlisted model gets the default of 262144 instead of an error.
uint64_t TinkerProvider::max_input_tokens(std::string_view model) const {
  const TinkerModelRow* row = find_tinker_model_row(model);
  return row ? row->context_window : kTinkerDefaultWindow;
}

std::optional<ModelPricing> TinkerProvider::model_pricing(std::string_view model) const {
  const TinkerModelRow* row = find_tinker_model_row(model);
  return row ? std::optional<ModelPricing>(row->pricing) : std::nullopt;
}

// A failure to resolve the key or the endpoint ends the call before anything is sent. The
// capability queries differ here: they assume the Anthropic mode when the endpoint cannot be
// resolved.
wendro::Result<ProviderResponse> TinkerProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  auto endpoint = resolve_tinker_endpoint();
  if (!endpoint) return tl::unexpected(endpoint.error());
  // The alias must be expanded before the request is handed on, since the short names exist only
  // in this code.
  request.model = resolve_tinker_model_alias(request.model);
  OpenAiModeSettings openai;
  openai.key_variable = key_variable_of("tinker");
  openai.use_reported_cost = true;
  openai.parallel_tool_calls = true;
  // The lambda holds a plain this pointer, so the provider must outlive any use of these settings.
  openai.price = [this](std::string_view model, const TokenUsage& usage) {
    return usage_cost_at(model_pricing(model), usage);
  };
  return run_dual_mode_chat("tinker", std::move(*key), *endpoint, std::move(request), tinker_compat_config(), true,
                            openai);
}

}  // namespace lumolib::llm
