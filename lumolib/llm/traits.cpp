/*
 * Supplies the answers a provider inherits for operations it does not override, plus cache-time
 * and model-name helpers for providers to call. Limits, media and schema support, and prices are
 * looked up by model in the reference data on each call, while the reasoning, async-tool and
 * caching defaults are fixed refusals. The calls are virtual, so overriding one operation can
 * change another: strict schema follows structured output, and an automatic tool choice runs the
 * provider's own chat completion.
 */
#include "lumolib/llm/traits.hpp"

#include <fmt/format.h>

namespace lumolib::llm {

bool LlmProvider::supports_model(std::string_view model) const { return !model.empty(); }

wendro::Result<ProviderResponse> LlmProvider::chat_completion_with_tool_choice(ChatRequest request,
                                                                              ToolChoice choice) const {
  if (choice.kind == ToolChoice::Kind::Auto) return chat_completion(std::move(request));
  return wendro::fail(fmt::format("Provider '{}' does not support the requested tool choice", provider_name()));
}

bool LlmProvider::supports_reasoning_effort(std::string_view) const { return false; }
bool LlmProvider::supports_async_tools(std::string_view) const { return false; }
bool LlmProvider::supports_caching(std::string_view) const { return false; }
bool LlmProvider::needs_reasoning_replay(std::string_view) const { return false; }
std::optional<Duration> LlmProvider::cache_refresh_interval(std::string_view, bool) const { return std::nullopt; }
std::optional<Duration> LlmProvider::cache_ttl(std::string_view, bool) const { return std::nullopt; }

uint64_t LlmProvider::max_input_tokens(std::string_view model) const {
  auto limits = reference_model_limits(model);
  // A model without reference limits still gets a nonzero window here, while the feature checks
  // below answer false for it.
  return limits ? limits->context_window : kDefaultMaxInputTokens;
}
bool LlmProvider::supports_vision(std::string_view model) const {
  auto limits = reference_model_limits(model);
  return limits && limits->vision;
}
bool LlmProvider::supports_video(std::string_view model) const {
  auto limits = reference_model_limits(model);
  return limits && limits->video;
}
bool LlmProvider::supports_structured_output(std::string_view model) const {
  auto limits = reference_model_limits(model);
  return limits && limits->structured_output;
}
bool LlmProvider::supports_strict_schema(std::string_view model) const { return supports_structured_output(model); }
std::optional<ModelPricing> LlmProvider::model_pricing(std::string_view model) const {
  return reference_model_pricing(model);
}

Duration hour_or_five_minute_cache_ttl(bool long_ttl) {
  return long_ttl ? Duration(std::chrono::seconds(3600)) : Duration(std::chrono::seconds(300));
}

// The one-hour lifetime gives 3600 - 360 = 3240 seconds, the short one 300 - 30 = 270.
Duration refresh_before_expiry(bool long_ttl) {
  Duration lifetime = hour_or_five_minute_cache_ttl(long_ttl);
  return lifetime - lifetime / 10;
}

// The match is by substring, so prefixes and suffixes around a family name are accepted. Only the
// model is lower-cased, so entries in this list must be lower case. The default
// `needs_reasoning_replay` does not consult it; a provider has to call it from an override.
bool kimi_model_replays_reasoning(std::string_view model) {
  std::string name = ascii_lowercase(model);
  for (std::string_view family : {"kimi-k2.6", "kimi-k2.7", "kimi-k3"})
    if (name.find(family) != std::string::npos) return true;
  return false;
}

}  // namespace lumolib::llm
