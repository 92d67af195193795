#pragma once
// The stavrin gateway over a persistent WebSocket: the request body travels
// as one text message, the reply comes back as one JSON envelope (status,
// headers, body). Connections are kept per session in a process-wide pool
// and parked between requests, so a session pays the upgrade once; a
// WebSocket failure never falls back to HTTP.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/retry.hpp"

namespace lumolib::llm {

inline constexpr size_t kStavrinWebSocketMaxRequest = 16u * 1024 * 1024;
inline constexpr size_t kStavrinWebSocketMaxMessage = 64u * 1024 * 1024;
inline constexpr std::chrono::seconds kStavrinWebSocketOpenLimit{20};
inline constexpr std::chrono::seconds kStavrinWebSocketDefaultDeadline{600};

// One call on the WebSocket transport, prepared as for HTTP.
struct GatewayWebSocketCall {
  std::string url;  // the gateway address (http or https); the upgrade goes to it
  http::Headers headers;
  std::string body_text;
  std::string key;  // the key of the exchange; empty: none
  bool own_key = false;
  std::optional<std::string> session_id;
  std::optional<Duration> request_timeout;
};

// The size limit, the session's pooled connection (a private one without a
// session id) and the overall deadline around the retry loop; the answer is
// the reply's status, headers and body.
wendro::Result<ProviderHttpResponse> run_gateway_websocket(const GatewayWebSocketCall& call,
                                                           const RetryInputs& retry);

// One reply frame's text as an answer; every failure is final.
wendro::Result<ProviderHttpResponse> envelope_to_response(std::string_view text);

// "Away" for 1001, "Library(4000)", "Bad(999)", ...
std::string websocket_close_code_name(uint16_t code);

}  // namespace lumolib::llm
