#pragma once
// The "xiaomi" provider: Xiaomi's MiMo API, OpenAI-compatible by default. Its
// URL variable holds a full endpoint or a base URL ("/anthropic" or "/v1").
#include <span>

#include "lumolib/llm/providers/dual_mode.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kXiaomiBaseUrl = "https://api.xiaomimimo.com";

class XiaomiProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "xiaomi"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view) const override { return true; }
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view) const override { return true; }
  bool supports_video(std::string_view) const override { return true; }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

std::span<const PriceRow> xiaomi_price_table();
// The table's spelling of a model, names compared ignoring ASCII case.
std::optional<std::string_view> find_xiaomi_model(std::string_view model);

struct XiaomiBase {
  std::string base;
  ApiMode mode = ApiMode::OpenAi;  // the mode the last path segment names
};
std::optional<XiaomiBase> split_xiaomi_base_url(std::string_view url);
std::string xiaomi_endpoint_url(std::string_view base, ApiMode mode);
wendro::Result<DualModeEndpoint> resolve_xiaomi_endpoint();
void apply_xiaomi_thinking(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
const AnthropicCompatConfig& xiaomi_compat_config();

}  // namespace lumolib::llm
