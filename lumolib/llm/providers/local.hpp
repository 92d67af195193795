#pragma once
// The "local" provider: a model server the user runs on their own machine or
// network. Each call reads LOCAL_API_KEY, LOCAL_API_URL, LOCAL_API_MODE and
// LOCAL_ANTHROPIC_MODELS and speaks either the Anthropic Messages protocol
// (through the Anthropic-compatible engine) or the OpenAI chat-completions
// protocol. Without any setting it talks to 127.0.0.1:11434 in the OpenAI style.
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/anthropic_compat.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kLocalAnthropicUrl = "http://127.0.0.1:11434/v1/messages";
inline constexpr std::string_view kLocalOpenAiUrl = "http://127.0.0.1:11434/v1/chat/completions";

class LocalProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "local"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  // LOCAL_API_KEY, or empty; never fails.
  wendro::Result<std::string> api_key() const override;
  bool supports_reasoning_effort(std::string_view) const override { return false; }
  bool supports_caching(std::string_view) const override { return false; }
  bool needs_reasoning_replay(std::string_view) const override { return false; }
  bool supports_strict_schema(std::string_view model) const override { return supports_structured_output(model); }
};

// What one call resolves from the environment.
struct LocalEndpoint {
  ApiMode mode = ApiMode::OpenAi;
  std::string url;
};
// The mode and URL for `model`, or the ConfigurationError of a bad LOCAL_API_MODE.
wendro::Result<LocalEndpoint> resolve_local_endpoint(std::string_view model);

// The Anthropic-mode configuration and its hooks.
const AnthropicCompatConfig& local_compat_config();
uint8_t local_image_support(std::string_view model);
bool local_video_support(std::string_view model);
void apply_local_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
std::optional<double> local_estimate_cost(std::string_view model, const CompatUsageCounts& usage);

}  // namespace lumolib::llm
