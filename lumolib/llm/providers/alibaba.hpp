#pragma once
// The "alibaba" provider: Alibaba Cloud Model Studio. OpenAI-compatible by
// default; Anthropic-compatible when asked to or when a workspace is named.
#include <span>

#include "lumolib/llm/providers/dual_mode.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kAlibabaCompatibleHost = "https://dashscope-intl.aliyuncs.com";
// The regional Model Studio host (ap-southeast-1) a workspace id is put in front of.
inline constexpr std::string_view kAlibabaWorkspaceHost = "ap-southeast-1.maas.aliyuncs.com";

class AlibabaProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "alibaba"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view model) const override;
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  bool supports_video(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

std::span<const PriceRow> alibaba_price_table();
bool is_alibaba_explicit_cache_model(std::string_view model);
bool alibaba_one_hour_cache(std::string_view model, bool long_ttl);
bool alibaba_strict_schema_model(std::string_view model);
// Reads ALIBABA_API_MODE, ALIBABA_API_URL and ALIBABA_WORKSPACE_ID.
wendro::Result<DualModeEndpoint> resolve_alibaba_endpoint();
// True in the OpenAI mode and when the settings cannot be resolved.
bool alibaba_openai_mode();
void apply_alibaba_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
// Pricing mode: 0 five-minute cache, 1 one-hour cache, 2 the table's cache prices.
std::optional<double> alibaba_call_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_write_tokens,
                                        uint64_t cache_read_tokens, uint64_t output_tokens, uint8_t pricing_mode);
std::optional<double> alibaba_usage_cost(std::string_view model, const CompatUsageCounts& usage);
// The Anthropic-mode configuration of one call.
AnthropicCompatConfig alibaba_compat_config(bool one_hour_cache);

}  // namespace lumolib::llm
