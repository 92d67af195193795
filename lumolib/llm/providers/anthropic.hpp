#pragma once
// The native Anthropic Messages provider ("anthropic"). It reads its key,
// OAuth token and endpoint from the environment on every call and holds no
// state; the Models API client and the async-tools capability cache are
// process-wide.
//
// ANTHROPIC_API_KEY            sent as "x-api-key"
// ANTHROPIC_OAUTH_ACCESS_TOKEN replaces the key, sent as "Authorization: Bearer …"
// ANTHROPIC_API_URL            the full Messages endpoint URL
//
// Message threads, asynchronous tools and the Models API exist only on
// Anthropic's own endpoint, so they are used only while ANTHROPIC_API_URL is
// unset or holds that very URL.
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kAnthropicModelsUrl = "https://api.anthropic.com/v1/models";
inline constexpr std::string_view kAnthropicDefaultSystem = "You are a helpful assistant.";

class AnthropicProvider : public LlmProvider {
 public:
  std::string provider_name() const override { return "anthropic"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_reasoning_effort(std::string_view) const override { return false; }
  bool supports_async_tools(std::string_view model) const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view) const override { return false; }
  std::optional<Duration> cache_refresh_interval(std::string_view model, bool long_ttl) const override;
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_structured_output(std::string_view model) const override;
  bool supports_strict_schema(std::string_view model) const override { return supports_structured_output(model); }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

// Anthropic's own API: its Messages and Models addresses.
struct AnthropicOwnEndpoint {
  std::string messages_url;
  std::string models_url;
};
AnthropicOwnEndpoint anthropic_own_endpoint();
// Library-level seam for tests: declares a stand-in (a loopback fake) to be
// Anthropic's own API for the rest of the process; nullopt forgets it. No
// setting or variable reaches this.
void declare_anthropic_own_endpoint(std::optional<AnthropicOwnEndpoint> endpoint);

// ANTHROPIC_API_URL when set (empty included), else the built-in endpoint.
std::string anthropic_endpoint_url();
// The Models API URL when `endpoint` is exactly Anthropic's own Messages
// URL; none for any other endpoint.
std::optional<std::string> anthropic_models_url(std::string_view endpoint);

// Exactly one credential header: the per-call key, else the OAuth bearer
// token, else the API key.
wendro::Result<http::Headers> anthropic_auth_headers(const ChatRequest& request);

// Whether the Models API says the model supports async tools; one lookup per
// (models URL, model) for the life of the process once it succeeds.
wendro::Result<bool> fetch_async_tools_capability(std::string_view model, std::string_view models_url,
                                                  const http::Headers& credentials);

// `ApiError` of provider "anthropic".
wendro::Error anthropic_api_error(uint16_t status, std::string body);

// The system text: the first system message's content, else the default.
std::string anthropic_system_text(const std::vector<Message>& messages);

// The Messages request body for `request` around the converted messages.
wendro::Result<Json> assemble_anthropic_body(const ChatRequest& request, Json messages, std::string_view system,
                                             bool own_endpoint);

// The exchange of one `chat_completion`.
wendro::Result<ProviderResponse> run_anthropic_chat(ChatRequest request);

}  // namespace lumolib::llm
