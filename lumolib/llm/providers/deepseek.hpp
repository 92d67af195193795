#pragma once
// The "deepseek" provider: DeepSeek's Anthropic-compatible Messages endpoint
// (the default) or its own chat-completions endpoint, chosen per call by
// DEEPSEEK_API_MODE and DEEPSEEK_API_URL. Prices double in DeepSeek's
// weekday peak hours.
#include <span>

#include "lumolib/llm/providers/deepseek_request.hpp"
#include "lumolib/llm/providers/dual_mode.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kDeepseekHost = "https://api.deepseek.com";

class DeepSeekProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "deepseek"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view) const override { return true; }
  uint64_t max_input_tokens(std::string_view) const override { return 1000000; }
  bool supports_vision(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return false; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

bool deepseek_supports_vision(std::string_view model);
wendro::Result<DualModeEndpoint> resolve_deepseek_endpoint();
// The table in force now (peak or standard).
std::span<const PriceRow> deepseek_prices_now();
std::optional<double> deepseek_call_cost(std::span<const PriceRow> table, std::string_view model,
                                         uint64_t input_tokens, uint64_t cache_read_tokens, uint64_t output_tokens);
// The effort text of the chat-mode body: none for no effort or none.
std::optional<std::string> deepseek_effort_value(std::optional<ReasoningEffort> effort);
void apply_deepseek_thinking(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
std::optional<ThinkingBlock> deepseek_thinking_block(const std::optional<std::string>& reasoning);
const AnthropicCompatConfig& deepseek_compat_config();
// The chat-mode body of a request; unreadable recorded tool calls fail.
wendro::Result<DeepSeekRequest> build_deepseek_request(const ChatRequest& request);
// The usage of a chat-mode answer, priced with `table`.
TokenUsage deepseek_token_usage(const DeepSeekUsage& usage, std::string_view model, std::span<const PriceRow> table);

}  // namespace lumolib::llm
