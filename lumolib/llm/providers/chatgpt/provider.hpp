#pragma once
// `chatgpt:<model>`: OpenAI models through a person's ChatGPT subscription,
// signed in with the stored sign-in rather than an API key, speaking the
// Responses protocol over a pooled WebSocket (the default) or streaming HTTP.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

// The request body; `websocket` picks `type` "response.create" over `stream`.
wendro::Result<Json> build_chatgpt_request_body(const ChatRequest& request, bool websocket);

// The turn state the endpoint hands back, kept per session for the rest of
// one user turn; at most this many sessions, the least recently used
// dropped first.
inline constexpr std::size_t kChatGptTurnStateCapacity = 1024;

// The extra headers of the HTTP attempts: the request's own without any
// turn-state header, the session id, and the stored turn state unless the
// request starts a new user turn (which forgets it).
std::optional<std::map<std::string, std::string>> prepare_chatgpt_http_headers(const ChatRequest& request);
// Keeps the turn state a successful answer returned, unless the session
// already has one.
void record_chatgpt_turn_state(const ChatRequest& request, const std::optional<std::string>& turn_state);
// The stored turn state of a session, if any (without touching its order).
std::optional<std::string> stored_chatgpt_turn_state(std::string_view session_id);

class ChatGptProvider final : public LlmProvider {
 public:
  std::string provider_name() const override { return "chatgpt"; }
  bool supports_model(std::string_view) const override { return true; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  // The stored access token as it is: no refresh, no expiry check.
  wendro::Result<std::string> api_key() const override;
  bool supports_reasoning_effort(std::string_view) const override { return false; }
  bool supports_caching(std::string_view) const override { return false; }
  bool needs_reasoning_replay(std::string_view) const override { return false; }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_vision(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;
};

}  // namespace lumolib::llm
