#pragma once
// The one retry policy every chat provider runs around its vendor request.
//
// `run_with_retry` tries an attempt, classifies a failure, waits with an
// exponential back-off that honours the server's retry-after hint, and stops
// at once when the call's stop token is triggered. Failure texts and failed
// answers' bodies leave it with the per-call key removed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

// An attempt whose answer has a status worth retrying (429, 5xx). Its
// message is the error's message.
struct RetryableStatusError : wendro::ErrorDetail {
  RetryableStatusError(uint16_t s, std::optional<std::chrono::seconds> hint, std::string text)
      : status(s), retry_after(hint), message(std::move(text)) {}
  uint16_t status;
  std::optional<std::chrono::seconds> retry_after;
  std::string message;
  std::shared_ptr<const wendro::ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override;
};
wendro::Error retryable_status_error(uint16_t status, std::optional<std::chrono::seconds> retry_after,
                                     std::string message);

// The classes of transport failure the policy tells apart.
enum class TransportErrorClass : uint8_t { Timeout, Connect, Request, Body, Decode };

// A failure whose text had the per-call key removed; it keeps the class and
// the terminal mark of the failure it replaces.
struct RedactedError : wendro::ErrorDetail {
  RedactedError(std::string text, std::optional<TransportErrorClass> kind, bool terminal)
      : message(std::move(text)), transport_error(kind), terminal_stream_error(terminal) {}
  std::string message;
  std::optional<TransportErrorClass> transport_error;
  bool terminal_stream_error;
  std::shared_ptr<const wendro::ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override;
};

// What one run of the loop takes from the chat request.
struct RetryInputs {
  uint32_t max_retries = 3;
  Duration base_delay = std::chrono::seconds(1);
  std::optional<std::stop_token> cancel_signal;
  RetryNotifier retry_notifier;
  std::optional<std::string> per_call_api_key;
  // No wait is started that would end at or after it.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static RetryInputs from(const ChatRequest& request);
};

// One fresh attempt: it sends with the given stop token on its request (so
// a cancellation ends the transfer at once) and yields the answer or a failure.
using RetryAttempt = std::function<wendro::Result<ProviderHttpResponse>(std::stop_token)>;

wendro::Result<ProviderHttpResponse> run_with_retry(const RetryInputs& inputs, const RetryAttempt& attempt);

// The same loop for attempts of any kind (a child process, a socket
// exchange): the attempt gets the call's stop token and reports success or
// its failure, which is classified, waited on and retried as above.
using RetryStep = std::function<wendro::Status(std::stop_token)>;
wendro::Status run_retry_loop(const RetryInputs& inputs, const RetryStep& attempt);
wendro::Result<ProviderHttpResponse> run_redacted_attempt(const RetryAttempt& attempt, std::stop_token stop,
                                                          const std::optional<std::string>& per_call_api_key);

// base x 2^attempt (2^32-1 from attempt 32 on), saturating; a longer hint
// replaces it; never above 300 s.
Duration retry_backoff_delay(Duration base, uint32_t attempt, std::optional<Duration> hint);

std::pair<std::string, std::optional<Duration>> describe_transport_error(const wendro::Error& error);
std::optional<TransportErrorClass> transport_error_kind(const wendro::Error& error);
// True when repeating the request cannot help: a broken stream, or a request
// that could not be built (a bad URL or header value).
bool transport_error_flag(const wendro::Error& error);
wendro::Error redact_call_key_in_error(wendro::Error error, const std::optional<std::string>& per_call_api_key);

// A `RetryableStatusError` for `response` with `message`; the hint comes from
// a plain-seconds Retry-After header, for 429 and 503 only.
wendro::Error retry_after_from_response(const ProviderHttpResponse& response, std::string message);

// The attempt rule every provider follows: 429 and 5xx fail the attempt with
// "{label} API error {status}: {body}"; any other answer is the attempt's result.
wendro::Result<ProviderHttpResponse> fail_on_retryable_status(ProviderHttpResponse response, std::string_view label);

wendro::Result<Json> parse_response_json(std::string_view body, const std::optional<std::string>& per_call_api_key);

}  // namespace lumolib::llm
