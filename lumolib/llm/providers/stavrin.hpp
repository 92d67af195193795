#pragma once
// The stavrin gateway provider: `stavrin:<model>`, the default main and
// decision model. One exchange posts the canonical body to
// `<base>/v1/completions`, or, when the request asks for the gateway's
// WebSocket, sends the same bytes as one text message on a pooled connection
// (stavrin_websocket.hpp). The provider keeps no state: the address, the key
// and the attribution headers are read from the environment on every call.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

// The gateway used when STAVRIN_API_URL is unset.
inline constexpr std::string_view kDefaultStavrinApiUrl = "https://api.stavrin.ai";
inline constexpr std::string_view kStavrinProviderName = "stavrin";
inline constexpr uint64_t kStavrinMaxInputTokens = 1048576;

class StavrinProvider : public LlmProvider {
 public:
  std::string provider_name() const override { return std::string(kStavrinProviderName); }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  // STAVRIN_API_KEY, or the empty text; never fails.
  wendro::Result<std::string> api_key() const override;
  bool supports_reasoning_effort(std::string_view) const override { return false; }
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view) const override { return false; }
  std::optional<Duration> cache_refresh_interval(std::string_view model, bool long_ttl) const override;
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  uint64_t max_input_tokens(std::string_view) const override { return kStavrinMaxInputTokens; }
  bool supports_vision(std::string_view) const override { return true; }
  bool supports_video(std::string_view) const override { return true; }
  bool supports_structured_output(std::string_view) const override { return true; }
  // False only for a model the reference table says has no structured output.
  bool supports_strict_schema(std::string_view model) const override;
};

// The gateway address of an exchange from the value of STAVRIN_API_URL (none:
// the default): http or https (ws and wss map to them), a host and no
// credentials, trailing slashes dropped and "/v1/completions" appended.
wendro::Result<std::string> gateway_http_url(const std::optional<std::string>& base);

// "503 Service Unavailable"; "599 <unknown status code>" for a code the
// HTTP standard gives no reason phrase.
std::string gateway_status_text(uint16_t status);

// The failure of an answer whose status refuses the request; a 401 explains
// the key. `own_key`: the request carried a key of its own.
wendro::Error gateway_status_error(uint16_t status, std::string_view body, bool own_key);

// The retryable failure of an answer with status 429 or 5xx, carrying the
// server's retry-after delay for 429 and 503.
wendro::Error gateway_retryable_status(const ProviderHttpResponse& answer, bool quote_body);

// The answer of the gateway as a response: status, body, the request body
// as sent, the start of the exchange, the key to keep out of every text
// (empty: none) and whether the request carried its own key.
struct GatewayAnswerContext {
  const Json* request_body = nullptr;
  std::chrono::steady_clock::time_point started;
  std::string key;
  bool own_key = false;
};
wendro::Result<ProviderResponse> assemble_gateway_response(uint16_t status, std::string_view body,
                                                           const GatewayAnswerContext& context);

}  // namespace lumolib::llm
