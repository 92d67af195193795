/*
 * Runs the chat call shared by the thin providers and answers model and price questions for those
 * with a catalogue. chat_completion settles key, URL and model name, lets the subclass adjust the
 * request through its virtual hooks, hands everything to the OpenAI-compatible engine and fills in
 * a missing cost. The providers hold their settings by reference and their catalogue and prices as
 * spans, so that data must outlive them.
 */
#include "lumolib/llm/providers/thin_provider.hpp"

#include <fmt/format.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/dual_mode.hpp"
#include "lumolib/llm/providers/shared.hpp"

namespace lumolib::llm {

wendro::Result<std::string> ThinProvider::api_key() const {
  return dual_mode_api_key(settings_.name, settings_.key_variable);
}

wendro::Result<ProviderResponse> ThinProvider::chat_completion(ChatRequest request) const {
  // The key comes first: without one the call ends before the request is changed or sent.
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  std::string url = api_url_from_env(settings_.url_variable, settings_.default_url);
  request.model = canonical_model(request.model);
  // Runs after the renaming, so an override sees the service's spelling of the model.
  prepare(request);
  // Copied after `prepare`, which may change the model, and before the request is moved into the
  // engine; the cost lookup below still needs it.
  const std::string model = request.model;

  OpenAiCompatConfig config;
  config.provider_name = settings_.name;
  config.api_key = std::move(*key);
  config.key_variable = key_variable_in_use();
  config.api_url = std::move(url);
  config.use_reported_cost = settings_.use_reported_cost;
  // With strict_by_model set, the provider's per-model answer decides and the fixed strict_schema
  // flag is ignored.
  config.supports_strict_schema = settings_.strict_by_model ? supports_strict_schema(model) : settings_.strict_schema;
  config.supports_reasoning_effort = settings_.reasoning_effort;
  config.parallel_tool_calls = settings_.parallel_tool_calls;
  auto answer = run_openai_compat_chat(std::move(config), std::move(request));
  // A reported cost of 0.0 still counts as a cost and is kept; only an absent one is computed.
  if (!answer || answer->exchange.usage.cost) return answer;
  answer->exchange.usage.cost = answer_cost(model, answer->exchange.usage);
  return answer;
}

wendro::Result<ProviderResponse> ThinProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported(settings_.name));
}

wendro::Error tool_choice_unsupported(std::string_view provider) {
  return wendro::Error(fmt::format("Provider '{}' does not support the requested tool choice", provider));
}

// The first matching row wins. The pointer leads into the catalogue's own storage, and null means
// the model is unknown.
const KnownModel* find_known_model(std::span<const KnownModel> catalogue, std::string_view model) {
  const std::string lowered = ascii_lowercase(model);
  for (const auto& row : catalogue)
    if (ascii_lowercase(row.name) == lowered) return &row;
  return nullptr;
}

bool CatalogueProvider::supports_model(std::string_view model) const { return known(model) != nullptr; }

uint64_t CatalogueProvider::max_input_tokens(std::string_view model) const {
  const KnownModel* row = known(model);
  return row ? row->context_window : fallback_window_;
}

std::optional<ModelPricing> CatalogueProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, prices_);
}

// An unknown model passes through unchanged, leaving the service to judge it.
std::string CatalogueProvider::canonical_model(std::string_view model) const {
  const KnownModel* row = known(model);
  return std::string(row ? row->name : model);
}

std::optional<double> CatalogueProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return usage_cost_at(lookup_price_table(model, prices_), usage);
}

// Reasoning tokens are billed as output: 100 output and 40 reasoning tokens are priced as 140.
std::optional<double> price_table_cost(std::string_view model, std::span<const PriceRow> table, const TokenUsage& usage) {
  return cost_from_price_table(model, table, usage.input_tokens, usage.cached_tokens,
                               usage.output_tokens + usage.reasoning_tokens);
}

// The literal 0 takes the place of the cache-write count.
std::optional<double> reference_usage_cost(std::string_view model, const TokenUsage& usage) {
  return estimate_request_cost(model, usage.input_tokens, 0, usage.cached_tokens,
                               usage.output_tokens + usage.reasoning_tokens);
}

}  // namespace lumolib::llm
