#pragma once
// The "zai" provider: Z.ai's GLM models through its chat-completions API or
// its Anthropic-compatible Messages API, chosen per call by ZAI_API_MODE and
// ZAI_API_URL (vision models default to chat completions, others to Messages).
#include <chrono>
#include <span>

#include "lumolib/llm/providers/dual_mode.hpp"
#include "lumolib/llm/providers/zai_wire.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kZaiHost = "https://api.z.ai";

class ZaiProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "zai"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view) const override { return true; }
  std::optional<Duration> cache_ttl(std::string_view, bool) const override { return seconds(600); }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_video(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return false; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

std::span<const PriceRow> zai_price_table();
bool zai_supports_vision(std::string_view model);
uint64_t zai_max_input_tokens(std::string_view model);
// glm-5.3-flash costs half its row before 2026-09-09 16:00 UTC.
std::optional<ModelPricing> zai_model_pricing(std::string_view model, std::chrono::system_clock::time_point now);
std::optional<double> zai_request_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_read_tokens,
                                       uint64_t output_tokens, std::chrono::system_clock::time_point now);
wendro::Result<DualModeEndpoint> resolve_zai_endpoint(std::string_view model);
void zai_compat_thinking(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
const AnthropicCompatConfig& zai_compat_config();
ZaiRequest build_zai_request(const ChatRequest& request);
// The content and the reasoning of an answer: `reasoning_content` when not
// blank, else a <think>...</think> block cut out of the content.
std::pair<std::string, std::optional<std::string>> zai_split_reasoning(std::string content,
                                                                       const std::optional<std::string>& reasoning);
// "system | user | assistant+reasoning+tool_calls | tool+tool_call_id".
std::string zai_message_shapes(const ZaiRequest& request);

}  // namespace lumolib::llm
