#pragma once
// Amazon Bedrock through its OpenAI-compatible endpoint, with a Bedrock API
// key as the bearer token and the region in the default host name.
#include <span>
#include <string>
#include <string_view>

#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kBedrockDefaultRegion = "us-east-1";
// The default endpoint: the runtime host of the region.
inline constexpr std::string_view kBedrockUrlPattern = "https://bedrock-runtime.{}.amazonaws.com/openai/v1/chat/completions";

class AmazonBedrockProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "amazon"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  // AWS_BEARER_TOKEN_BEDROCK; unset or empty fails with the seven-line help.
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view model) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_structured_output(std::string_view model) const override;
  bool supports_strict_schema(std::string_view model) const override { return supports_structured_output(model); }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

std::span<const PriceRow> bedrock_price_table();
// The endpoint of a call: AWS_BEDROCK_API_URL, else the region's runtime
// host. A region that is not [a-z0-9-]+ is refused, naming the variable.
wendro::Result<std::string> resolve_bedrock_url();

}  // namespace lumolib::llm
