/*
 * Declares the provider class together with the free functions it is built from: the model table
 * and its lookup, alias and endpoint resolution, and the effort mapping. The class declares no
 * data members, so its answers come from the arguments, the static table and the current settings.
 */
#pragma once
// The "tinker" provider: the Tinker service (Inkling and open models, with
// fine-tuned adapters), Anthropic-compatible unless told otherwise.
#include <span>

#include "lumolib/llm/providers/dual_mode.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kTinkerHost = "https://tinker.thinkingmachines.dev";

class TinkerProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "tinker"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view model) const override;
  // One hour, whatever the model or the flag.
  std::optional<Duration> cache_ttl(std::string_view, bool) const override { return seconds(3600); }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return false; }
  bool supports_strict_schema(std::string_view) const override { return false; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

// The pattern is a view and owns no text, so it must point at storage that outlives the row, such
// as a string literal.
struct TinkerModelRow {
  std::string_view pattern;
  uint64_t context_window;
  ModelPricing pricing;
};
std::span<const TinkerModelRow> tinker_model_table();
// The first row whose pattern occurs in the lower-cased, alias-resolved name.
const TinkerModelRow* find_tinker_model_row(std::string_view model);
std::string resolve_tinker_model_alias(std::string_view model);
// True for any name containing "inkling" in any case, so short aliases and full names both qualify
// without being resolved first.
bool is_inkling_model(std::string_view model);
wendro::Result<DualModeEndpoint> resolve_tinker_endpoint();
void apply_tinker_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
const AnthropicCompatConfig& tinker_compat_config();

}  // namespace lumolib::llm
