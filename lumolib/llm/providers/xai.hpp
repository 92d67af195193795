#pragma once
// The xAI provider: `xai:<model>` through xAI's Responses endpoint, with its
// own body and answer rules. Answers are chained through
// "previous_response_id"; an answer that calls tools keeps its reasoning
// items in the calls' meta so that the next request can send them back.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kXaiResponsesUrl = "https://api.x.ai/v1/responses";
inline constexpr std::string_view kXaiResponsePrefix = "xai_response:";

enum class XaiModelFamily : uint8_t { Grok47, Grok46, Grok45, GrokBuild, Grok43, Grok420 };

std::optional<XaiModelFamily> xai_model_family(std::string_view model);
// The family's prices, all doubled from 200,000 input tokens on.
std::optional<ModelPricing> xai_model_pricing(std::string_view model, uint64_t input_tokens);
std::optional<std::string_view> xai_reasoning_effort_value(std::string_view model,
                                                           std::optional<ReasoningEffort> effort);
// A user or tool message's content: parts when it carries images, else the text.
Json xai_content_value(const Message& message);
Json build_xai_input_items(const std::vector<Message>& messages, size_t skip, bool replay);
// The whole body; the previous response id and the skipped messages are
// decided from the request.
Json build_xai_request_body(const ChatRequest& request);

// The usage, cost and texts of one answer document.
struct XaiAnswerContext {
  std::string_view model;
  uint64_t request_time_ms = 0;
  std::map<std::string, std::string> rate_limits;
  // The answer's text, when there is one: a key of the usage record given
  // twice in it fails the reading.
  std::string_view text;
};
wendro::Result<ProviderResponse> interpret_xai_answer(const Json& request_body, Json answer,
                                                      const XaiAnswerContext& context);

class XaiProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "xai"; }
  bool supports_model(std::string_view model) const override { return xai_model_family(model).has_value(); }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view model) const override { return supports_model(model); }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override { return supports_model(model); }
  bool supports_video(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view model) const override { return supports_model(model); }
  bool supports_strict_schema(std::string_view model) const override { return supports_model(model); }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override {
    return xai_model_pricing(model, 0);
  }
};

}  // namespace lumolib::llm
