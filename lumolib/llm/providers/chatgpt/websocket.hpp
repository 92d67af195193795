#pragma once
// The ChatGPT provider over a persistent WebSocket: one pooled connection per
// session (session id, model, access token and headers), the request sent as
// one `response.create` text message, the answer read as Responses events,
// and later requests of the session sent as continuations that carry only the
// conversation items the previous response has not seen. A failure is tried
// again over the WebSocket or ends the call; it never falls back to HTTP.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

// The upgrade was answered with 401: the access token was refused.
struct Unauthorized : wendro::ErrorDetail {};
inline constexpr std::string_view kChatGptUnauthorizedText = "ChatGPT WebSocket authentication rejected; sign in again";

// Headers of the upgrade request, names in lower case, at most one value
// each, in the order they were first set.
using ChatGptWebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

// The User-Agent, the session id and the request's extra headers (which may
// replace either), each checked; the messages name what is invalid.
wendro::Result<ChatGptWebSocketHeaders> prepare_chatgpt_websocket_headers(const ChatRequest& request);

// The key of a pooled session: SHA-256 over the session id, the model, the
// access token and the headers (in name order), each part length-prefixed.
std::array<uint8_t, 32> chatgpt_session_key(const std::string& session_id, const std::string& model,
                                            const std::string& access_token, const ChatGptWebSocketHeaders& headers);

// ---- the request trace, for one debug line per exchange ----

struct WebSocketRequestTrace {
  using Instant = std::chrono::steady_clock::time_point;
  std::optional<std::string> last_event_type;
  Instant last_event_at{};
  Duration longest_gap{0};
  std::optional<Instant> sent_at;
  std::optional<Duration> first_event_after;
  std::map<std::string, uint64_t> event_counts;
  bool reused = false;
  bool continued = false;
};

void record_trace_event(WebSocketRequestTrace& trace, std::string_view type);
void record_trace_event(WebSocketRequestTrace& trace, std::string_view type, WebSocketRequestTrace::Instant now);
std::string format_websocket_trace(const WebSocketRequestTrace& trace);
std::string format_websocket_trace(const WebSocketRequestTrace& trace, WebSocketRequestTrace::Instant now);

// ---- one attempt ----

struct ChatGptWebSocketAttempt {
  const Json* body = nullptr;  // built once for the call; never changed
  ChatGptWebSocketHeaders headers;
  std::string model;
  std::optional<std::string> session_id;
  std::optional<Duration> request_timeout;
  std::optional<Duration> stream_timeout;
};

struct ChatGptWebSocketSuccess {
  Json request;   // as sent: a continuation carries only the new items
  Json response;  // the completed response, its output in index order
};

// Token, pooled exchange, one re-authentication after a refused upgrade.
// Failures not worth another attempt are marked final (TerminalStreamError).
wendro::Result<ChatGptWebSocketSuccess> run_chatgpt_websocket_attempt(const ChatGptWebSocketAttempt& attempt,
                                                                      std::stop_token stop);

// The number of sessions in the provider's pool (for tests).
std::size_t chatgpt_websocket_pool_size();

}  // namespace lumolib::llm
