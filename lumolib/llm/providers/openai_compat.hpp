#pragma once
// The OpenAI-compatible chat engine: every provider whose endpoint speaks the
// chat-completions dialect fills an `OpenAiCompatConfig` for its call and
// hands it, with the request, to `run_openai_compat_chat`. The engine writes
// the body (keys in byte order), converts the conversation, posts with the
// shared retry loop and reads the answer (a whole document, a folded event
// stream, or a local server's native answer) into a priced response.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/error.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/traits.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::llm {

// Whether message conversion writes cache marks, and with which lifetime.
enum class CacheMarks : uint8_t { Off, DefaultLifetime, OneHour };

struct OpenAiCompatConfig {
  std::string_view provider_name;  // fixed lower-case name; selects every per-provider rule
  std::string api_key;             // empty: no Authorization header
  const char* key_variable = nullptr;  // where the key came from, named when it cannot be sent
  std::string api_url;             // the full chat-completions URL
  std::optional<double> fixed_cost;
  bool use_reported_cost = false;
  bool supports_strict_schema = false;
  bool supports_reasoning_effort = false;
  bool parallel_tool_calls = false;
  CacheMarks cache_marks = CacheMarks::Off;
  // Secrets besides the key that the call must never show in a text (an
  // OAuth token, an account id, the provider's environment key).
  std::vector<std::string> extra_secrets;
};

// One whole chat completion through the engine, schema enforcement included.
wendro::Result<ProviderResponse> run_openai_compat_chat(OpenAiCompatConfig config, ChatRequest request);

// The engine's own provider object over a config.
class OpenAiCompatProvider final : public LlmProvider {
 public:
  explicit OpenAiCompatProvider(OpenAiCompatConfig config) : config_(std::move(config)) {}
  std::string provider_name() const override { return std::string(config_.provider_name); }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  wendro::Result<std::string> api_key() const override { return config_.api_key; }
  bool supports_reasoning_effort(std::string_view) const override { return config_.supports_reasoning_effort; }
  bool supports_caching(std::string_view) const override { return false; }
  bool supports_strict_schema(std::string_view) const override { return config_.supports_strict_schema; }
  const OpenAiCompatConfig& config() const { return config_; }

 private:
  OpenAiCompatConfig config_;
};

// ---- request body ----

struct EffortLevels {
  std::vector<ReasoningEffort> accepted;  // ascending
  bool accepts_none = false;
};
// The first row of the effort table for the provider and model, or none.
std::optional<EffortLevels> model_effort_levels(std::string_view provider, std::string_view model);
bool is_alibaba_deepseek_v4(std::string_view provider, std::string_view model);
bool is_nvidia_nemotron3(std::string_view provider, std::string_view model);
bool uses_google_thinking_config(std::string_view provider, std::string_view model);
bool is_google_provider(std::string_view provider);
// The Cloudflare provider's effort text for a model, from its model catalog.
std::optional<std::string> cloudflare_effort_value(std::string_view model, ReasoningEffort effort);

// The converted "messages" list.
Json convert_compat_messages(std::vector<Message> messages, std::string_view provider, std::string_view model,
                             CacheMarks marks);
// The "reasoning_content" an assistant message replays, or none.
std::optional<std::string> replayed_reasoning_content(bool replay, bool reflection, const Message& message);

// The whole body for one call; fails for a provider without a streaming
// policy and for a local URL that does not parse.
wendro::Result<Json> build_compat_chat_body(const OpenAiCompatConfig& config, const ChatRequest& request,
                                            const std::optional<ToolChoice>& choice);

// ---- the call and the answer ----

// Posts the body with the shared retry loop and reads the answer.
wendro::Result<ProviderResponse> compat_chat_call(const OpenAiCompatConfig& config, const ChatRequest& request,
                                                  const Json& body);

// What the answer interpretation needs besides the body text.
struct CompatAnswerContext {
  std::string_view provider_name;
  std::string_view model;
  std::optional<double> fixed_cost;
  bool use_reported_cost = false;
  const Redactor* redactor = nullptr;
  Duration elapsed{};
};
// Reads one successful chat-completions answer (or a local server's native one).
wendro::Result<ProviderResponse> interpret_compat_answer(std::string_view body, const CompatAnswerContext& context,
                                                         const Json& request_body);
// The thought-tag split of some Google answers: visible text and reasoning.
wendro::Result<std::pair<std::string, std::optional<std::string>>> split_thought_tags(
    std::string_view content, std::string_view tag, std::optional<std::string_view> finish_reason);

}  // namespace lumolib::llm
