#pragma once
// The Google providers: "google-vertex" (Vertex AI, authenticated with a
// service account whose signed token is exchanged for an access token on
// every call) and "google-studio" (the Gemini API with an API key). Both
// hand their requests to the OpenAI-compatible engine and learn their
// endpoint's models from a model list fetched once per process.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleCloudScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kVertexChatUrlTemplate =
    "https://aiplatform.googleapis.com/v1/projects/{project}/locations/{location}/endpoints/openapi/chat/completions";
inline constexpr std::string_view kGoogleStudioChatUrl =
    "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions";

class GoogleVertexProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "google-vertex"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  // An empty text once a key file is named (the provider has no API key).
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view model) const override { return gemini_supports_caching(model); }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override { return gemini_supports_vision(model); }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override {
    return google_model_pricing(model);
  }
};

class GoogleStudioProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "google-studio"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view model) const override { return gemini_supports_caching(model); }
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override { return gemini_supports_vision(model); }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override {
    return google_model_pricing(model);
  }
};

// ---- the service-account token ----

// The key file's path from the environment (trimmed); it is not opened.
wendro::Result<std::string> find_service_account_file();

// Reads the key file, signs a one-hour RS256 token with its key and trades
// it at the token endpoint for an access token.
wendro::Result<std::string> fetch_service_account_token(const std::string& path, std::chrono::milliseconds limit,
                                                        std::stop_token stop);

// The signed token for a key file's contents, issued at `issued_at`.
wendro::Result<std::string> sign_service_account_jwt(std::string_view file_text, uint64_t issued_at);

// The token endpoint in use. Tests point it at a loopback server; nothing
// else changes it.
std::string google_token_url();
void declare_google_token_endpoint(std::optional<std::string> url);

// The Vertex chat URL for a model, from the environment and the key file.
wendro::Result<std::string> vertex_chat_url(std::string_view model, const std::string& key_file);

// ---- the model lists ----

wendro::Result<std::vector<GoogleCatalogModel>> fetch_google_model_catalog(const std::string& key,
                                                                           const std::string& chat_url,
                                                                           const Redactor& redactor,
                                                                           std::chrono::milliseconds limit,
                                                                           std::stop_token stop);
// The current catalogs (absent until filled).
const GoogleModelCatalog& vertex_model_catalog();
const GoogleModelCatalog& studio_model_catalog();
// Only for tests: empties both process-wide catalogs.
void forget_google_model_catalogs();

}  // namespace lumolib::llm
