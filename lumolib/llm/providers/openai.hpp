#pragma once
// The OpenAI provider: `openai:<model>` through the Responses API. It holds
// no state; keys, the OAuth pair and the endpoint are read from the
// environment at every call. Its window, image and price rules also serve the
// subscription provider.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kOpenAiResponsesUrl = "https://api.openai.com/v1/responses";

class OpenAiProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "openai"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  // Any tool choice is refused: "Provider 'openai' does not support the requested tool choice".
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  // OPENAI_API_KEY; refused while an OAuth access token is set.
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view model) const override;
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

// The answer headers that describe the caller's rate limits, under short
// names; values with bytes outside visible ASCII and tab are left out.
std::map<std::string, std::string> openai_rate_limit_map(const ProviderHttpResponse& answer);

}  // namespace lumolib::llm
