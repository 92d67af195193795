#pragma once
// The "cloudflare" provider: Workers AI text-generation models through the
// account's OpenAI-compatible chat endpoint. What a model can do and costs
// comes from the account's model search (fetched once per process by the
// first chat call), else from the built-in tables, else from the reference
// model table.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kCloudflareAccountsBase = "https://api.cloudflare.com/client/v4/accounts";

class CloudflareProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "cloudflare"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  // The API token, provided the account id is set as well.
  wendro::Result<std::string> api_key() const override;
  bool supports_reasoning_effort(std::string_view model) const override;
  bool supports_caching(std::string_view model) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_video(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view model) const override;
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

wendro::Result<std::string> cloudflare_account_id();

// ---- the model search catalog ----

struct CloudflareModel {
  std::string name;
  std::optional<uint64_t> context_window;
  std::optional<ModelPricing> pricing;
  std::vector<std::string> supported_efforts;
  std::vector<std::pair<std::string, std::string>> normalizes_to;  // (requested, applied), by requested
  bool vision = false;
  bool function_calling = false;
};

// Every text-generation model of the account, at most 20 pages of 100.
wendro::Result<std::vector<CloudflareModel>> fetch_cloudflare_model_catalog(const std::string& key,
                                                                            const std::string& account_id,
                                                                            std::chrono::milliseconds limit,
                                                                            std::stop_token stop);
// The model's entry once the catalog is filled; whole names, ASCII case ignored.
const CloudflareModel* find_cloudflare_model(std::string_view model);
// Reads one search answer page into the usable models it lists and the
// number of entries it held.
wendro::Result<std::pair<std::vector<CloudflareModel>, size_t>> read_cloudflare_search_page(std::string_view text);

// The accounts base of the model search. Tests point it at a loopback
// server; nothing else changes it.
void declare_cloudflare_search_base(std::optional<std::string> base);
// Only for tests: empties the process-wide catalog.
void forget_cloudflare_catalog();

// ---- effort and cost ----

std::optional<std::string> cloudflare_effort_for_model(std::string_view model, ReasoningEffort effort);
std::optional<double> cloudflare_request_cost(std::string_view model, const TokenUsage& usage);

}  // namespace lumolib::llm
