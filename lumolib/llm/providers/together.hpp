#pragma once
// The "together" provider: models hosted by Together, reached with its own
// chat-completions body under the shared retry loop. Reasoning that comes
// inside <think> tags is split from the answer text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kTogetherChatUrl = "https://api.together.xyz/v1/chat/completions";

class TogetherProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "together"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

// The request body for one call (without sending anything).
wendro::Result<Json> build_together_request_body(const ChatRequest& request);

// The answer text without its think block, and the thinking, when the
// message carried no separate reasoning.
std::pair<std::string, std::optional<std::string>> split_think_tags(std::string_view content,
                                                                    const std::optional<std::string>& reasoning);

}  // namespace lumolib::llm
