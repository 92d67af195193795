#pragma once
// The "isoquant" provider: Isoquant's API, over either protocol as its model
// catalog says. The catalog is fetched once per process on the first chat
// call (a failed fetch is retried by the next call); a built-in two-model
// catalog answers until then and for models the fetched one lacks.
#include <span>

#include "lumolib/llm/providers/dual_mode.hpp"
#include "lumolib/llm/providers/isoquant_catalog.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kIsoquantHost = "https://api.isoquant.ai";

class IsoquantProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "isoquant"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_reasoning_effort(std::string_view model) const override;
  bool supports_caching(std::string_view model) const override;
  bool needs_reasoning_replay(std::string_view model) const override;
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_video(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view model) const override;
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

std::span<const IsoquantModelEntry> isoquant_builtin_entries();
// The fetched catalog's entry first (when one is stored), then the built-in one.
const IsoquantModelEntry* find_isoquant_model(std::string_view model);
// "<base path without /chat/completions or /messages>/models".
std::string isoquant_models_url(std::string_view base_url);
// Fetches and stores the catalog unless it is stored already; a failure is
// logged as a warning and returned.
wendro::Status fetch_isoquant_catalog();
wendro::Result<DualModeEndpoint> resolve_isoquant_endpoint(std::string_view model);
bool isoquant_strict_schema_model(std::string_view model);
std::optional<IsoquantApiSupport> isoquant_protocol_support(std::string_view model);
void apply_isoquant_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body);
// The effort text the model's catalog entry gives for a level, or none.
std::optional<std::string> isoquant_effort_name(std::string_view model, ReasoningEffort effort);
const AnthropicCompatConfig& isoquant_compat_config();

}  // namespace lumolib::llm
