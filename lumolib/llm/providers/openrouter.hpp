#pragma once
// The "openrouter" provider: one gateway in front of many vendors' models.
// It writes its own chat-completions body (routing preferences, reasoning
// fitted to what the model accepts, parameters withdrawn when the gateway
// must honour every one), sends it under the shared retry loop with the
// attribution headers, and reads the answer with its reported cost and
// reasoning details. The gateway's model list is fetched once per process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kOpenRouterChatUrl = "https://openrouter.ai/api/v1/chat/completions";

class OpenRouterProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "openrouter"; }
  bool supports_model(std::string_view model) const override { return !model.empty(); }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view model) const override;
  std::optional<Duration> cache_refresh_interval(std::string_view model, bool long_ttl) const override;
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_video(std::string_view model) const override;
  bool supports_structured_output(std::string_view model) const override;
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

// ---- the model catalog ----

struct CatalogReasoning {
  bool mandatory = false;
  std::vector<std::string> supported_efforts;
};

struct CatalogModel {
  std::string id;
  std::optional<std::vector<std::string>> supported_parameters;
  std::optional<CatalogReasoning> reasoning;
};

// Reads the models answer; a `data` list is required.
wendro::Result<std::vector<CatalogModel>> read_openrouter_catalog(std::string_view text);
// The stored catalog, or null while none has been fetched.
const std::vector<CatalogModel>* openrouter_catalog_now();
// Fills the catalog unless it is filled (a failure leaves it empty) and
// returns what is stored afterwards.
const std::vector<CatalogModel>* openrouter_catalog(const std::string& chat_url, const std::string& key,
                                                    const ChatRequest& request);
// Only for tests: empties the process-wide catalog.
void forget_openrouter_catalog();

const CatalogModel* find_catalog_model(const std::vector<CatalogModel>* catalog, std::string_view model);
enum class ParameterSupport : uint8_t { Unknown, Supported, NotSupported };
ParameterSupport catalog_supports_parameter(const std::vector<CatalogModel>* catalog, std::string_view model,
                                            std::string_view parameter);

// ---- the request body ----

wendro::Result<Json> build_openrouter_request_body(const ChatRequest& request,
                                                   const std::vector<CatalogModel>* catalog);

// ---- the answer ----

std::vector<std::string> collect_reasoning_detail_texts(const Json& details);

}  // namespace lumolib::llm
