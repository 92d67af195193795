/*
 * Declares the provider class beside the free functions that its methods and its Anthropic-mode
 * configuration are built on. Capabilities answered inline are the same for every model, while the
 * others depend on the model name. The class adds no data members, so endpoint and key are looked
 * up during the call.
 */
#pragma once
// The "minimax" provider: MiniMax's API, Anthropic-compatible by default.
#include <span>

#include "lumolib/llm/providers/dual_mode.hpp"

namespace lumolib::llm {

// Has no trailing slash, because resolve_minimax_endpoint appends paths that begin with one.
inline constexpr std::string_view kMinimaxHost = "https://api.minimax.io";

class MinimaxProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "minimax"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view) const override { return true; }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_video(std::string_view model) const override;
  // Agrees with minimax_compat_config, which reports no native output format for any model; change
  // the two together.
  bool supports_structured_output(std::string_view) const override { return false; }
  bool supports_strict_schema(std::string_view) const override { return false; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

std::span<const PriceRow> minimax_price_table();
bool is_minimax_media_model(std::string_view model);
wendro::Result<DualModeEndpoint> resolve_minimax_endpoint();
void apply_minimax_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
// Prompts of minimax-m3 over 512,000 tokens cost double (cache writes excepted).
std::optional<double> minimax_call_cost(std::string_view model, uint64_t input_tokens, uint64_t output_tokens,
                                        uint64_t cache_write_tokens, uint64_t cache_read_tokens);
const AnthropicCompatConfig& minimax_compat_config();

}  // namespace lumolib::llm
