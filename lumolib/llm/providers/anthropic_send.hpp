#pragma once
// Sending one finished native Anthropic Messages request body: the headers
// and beta list, one HTTP attempt (plain or streamed), the retry loop with
// cancellation, judging the final answer, and reading the Messages answer
// into a `ProviderResponse` with usage, cost and the rate-limit figures.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kAnthropicVersion = "2026-10-21";

// Everything one send takes besides the body.
struct AnthropicRequestParams {
  http::Headers headers;  // the credential header
  std::string url;
  uint32_t max_retries = 3;
  Duration base_delay = std::chrono::seconds(1);
  std::optional<Duration> request_timeout;
  std::optional<Duration> stream_timeout;
  std::optional<std::stop_token> cancel;
  RetryNotifier on_retry;
  std::optional<std::map<std::string, std::string>> extra_headers;
  std::optional<std::string> per_call_key;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Every credential of the call, scrubbed from quoted answer bodies.
  Redactor credentials;

  static AnthropicRequestParams from(const ChatRequest& request, std::string url, http::Headers headers);
};

// The secrets of credential headers (a bearer token without its "Bearer ").
Redactor credential_redactor(const http::Headers& headers);

// A threaded call refused with an error code of the API. It displays as its
// message alone.
struct ThreadRejected : wendro::ErrorDetail {
  ThreadRejected(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  std::string code;
  std::string message;
  std::string debug() const;
  std::shared_ptr<const wendro::ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override;
};

// The comma-joined "anthropic-beta" value for a body.
std::string anthropic_beta_list(const Json& body);

// The status with its reason phrase: "429 Too Many Requests",
// "599 <unknown status code>".
std::string http_status_text(uint16_t status);

// An answer body fit to quote in an error: every credential of the call
// removed, cut to a few KB.
std::string anthropic_quoted_body(std::string_view body, const Redactor& credentials);
// "Anthropic API error {status}: {body}" with the body quoted as above.
std::string anthropic_error_message(uint16_t status, std::string_view body, const Redactor& credentials);

// The rate-limit figures of an answer under their short names.
std::map<std::string, std::string> anthropic_rate_limits(const ProviderHttpResponse& response);

// The price table of Anthropic's models, first match wins.
std::span<const PriceRow> anthropic_price_table();

// The cost of one answer's usage in USD; none for a model without a price row.
std::optional<double> anthropic_usage_cost(std::string_view model, uint64_t input_tokens, uint64_t cached_tokens,
                                           uint64_t five_minute_writes, uint64_t one_hour_writes,
                                           uint64_t output_tokens);

// One attempt: 429 and 5xx fail it with a retryable error; any other answer
// is its result.
wendro::Result<ProviderHttpResponse> anthropic_request_attempt(const AnthropicRequestParams& params,
                                                               const std::string& beta, const Json& body,
                                                               std::stop_token stop);

// Reads a final 2xx answer into the response (usage, cost, exchange).
wendro::Result<ProviderResponse> read_anthropic_answer(const ProviderHttpResponse& answer, const Json& body,
                                                       const std::optional<std::string>& per_call_key,
                                                       uint64_t request_time_ms);

// Runs the whole send: retries, judging, reading.
wendro::Result<ProviderResponse> send_anthropic_request(const AnthropicRequestParams& params, const Json& body);

}  // namespace lumolib::llm
