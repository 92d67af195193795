#pragma once
// The "moonshot" provider (alias "kimi"): Moonshot's Kimi models through its
// Anthropic-compatible Messages endpoint (the default) or its chat-completions
// endpoint, chosen per call by MOONSHOT_API_MODE and MOONSHOT_API_URL.
#include <span>

#include "lumolib/llm/providers/dual_mode.hpp"
#include "lumolib/llm/providers/moonshot_wire.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kMoonshotHost = "https://api.moonshot.ai";

class MoonshotProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "moonshot"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_reasoning_effort(std::string_view) const override { return false; }
  bool supports_caching(std::string_view model) const override;
  bool needs_reasoning_replay(std::string_view model) const override { return kimi_model_replays_reasoning(model); }
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override { return kimi_model_replays_reasoning(model); }
  bool supports_video(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

std::span<const PriceRow> moonshot_price_table();
wendro::Result<DualModeEndpoint> resolve_moonshot_endpoint();
bool moonshot_chat_mode_active();
// Kimi K3's effort text: "low" for none to medium, "high" for high and
// xhigh, "max" for max; nothing for other models or no effort.
std::optional<std::string> kimi_effort_value(std::string_view model, std::optional<ReasoningEffort> effort);
void apply_moonshot_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
std::optional<double> moonshot_call_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_read_tokens,
                                         uint64_t output_tokens);
const AnthropicCompatConfig& moonshot_compat_config();
// The chat-mode body; fails on a linked image or video, or a tool schema
// whose references cannot be inlined.
wendro::Result<MoonshotRequest> build_moonshot_request(const ChatRequest& request);
std::string moonshot_content_text(const std::optional<wendro::codec::JsonValue>& content);
TokenUsage moonshot_token_usage(const MoonshotUsage& usage, std::string_view model);

}  // namespace lumolib::llm
