#pragma once
// `LlmProvider`: the one interface through which every chat model is reached.
// The seventeen operations keep a fixed slot order; fourteen have a default
// body here, answered from the reference model table where it applies.
//
// Provider objects are immutable after construction and may serve many
// threads at once. Operations that do network work block the calling thread
// and watch the request's stop token.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/llm/error.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // 0: fixed lower-case name, also the provider part of `provider:model`.
  virtual std::string provider_name() const = 0;
  // 1: true when the model text is not empty.
  virtual bool supports_model(std::string_view model) const;
  // 2: one complete exchange, with the provider's own retries.
  virtual wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const = 0;
  // 3: `Auto` runs `chat_completion`; any other choice fails before sending.
  virtual wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                           ToolChoice choice) const;
  // 4: the stored credential, or `ApiKeyNotFound`.
  virtual wendro::Result<std::string> api_key() const = 0;
  // 5
  virtual bool supports_reasoning_effort(std::string_view model) const;
  // 6: completes at once with false.
  virtual bool supports_async_tools(std::string_view model) const;
  // 7
  virtual bool supports_caching(std::string_view model) const;
  // 8
  virtual bool needs_reasoning_replay(std::string_view model) const;
  // 9: absent.
  virtual std::optional<Duration> cache_refresh_interval(std::string_view model, bool long_ttl) const;
  // 10: absent.
  virtual std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const;
  // 11: the reference context window, else 262,144.
  virtual uint64_t max_input_tokens(std::string_view model) const;
  // 12-14: the reference flags, else false.
  virtual bool supports_vision(std::string_view model) const;
  virtual bool supports_video(std::string_view model) const;
  virtual bool supports_structured_output(std::string_view model) const;
  // 15: this provider's own `supports_structured_output`.
  virtual bool supports_strict_schema(std::string_view model) const;
  // 16: `reference_model_pricing`.
  virtual std::optional<ModelPricing> model_pricing(std::string_view model) const;
};

inline constexpr uint64_t kDefaultMaxInputTokens = 262144;

// Shared bodies: the five-minute (or one-hour) prompt-cache lifetime and the
// refresh interval a tenth before it ends.
Duration hour_or_five_minute_cache_ttl(bool long_ttl);
Duration refresh_before_expiry(bool long_ttl);
// Kimi models that need their earlier reasoning sent back.
bool kimi_model_replays_reasoning(std::string_view model);

}  // namespace lumolib::llm
