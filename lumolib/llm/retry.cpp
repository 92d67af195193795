#include "lumolib/llm/retry.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/stream_assembly.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;
using wendro::Result;

constexpr Duration kMaxWait = std::chrono::seconds(300);

std::string_view class_text(std::optional<TransportErrorClass> kind) {
  if (!kind) return "request failed";
  switch (*kind) {
    case TransportErrorClass::Timeout: return "request timed out";
    case TransportErrorClass::Connect: return "connection establishment failed";
    case TransportErrorClass::Request: return "request transport failed";
    case TransportErrorClass::Body: return "body transport failed";
    case TransportErrorClass::Decode: return "response decoding failed";
  }
  return "request failed";
}

bool cancelled(const std::optional<std::stop_token>& signal) { return signal && signal->stop_requested(); }

tl::unexpected<Error> cancelled_failure() { return tl::unexpected<Error>(provider_failure(ProviderError::cancelled())); }

// Sleeps for `wait`; false when the stop token was triggered first, or when
// no request may be sent any more (the retry it waits for would not be).
bool sleep_unless_cancelled(Duration wait, const std::optional<std::stop_token>& signal) {
  // A pause for the vendor, not work: the thread's request gives its place back.
  wendro::blocking_wait::Scope waiting;
  return http::wait_to_send(wait, signal.value_or(std::stop_token()));
}

}  // namespace

std::shared_ptr<const wendro::ErrorDetail> RetryableStatusError::rewrite_texts(
    const std::function<std::string(std::string_view)>& rewrite) const {
  return std::make_shared<const RetryableStatusError>(status, retry_after, rewrite(message));
}

std::shared_ptr<const wendro::ErrorDetail> RedactedError::rewrite_texts(
    const std::function<std::string(std::string_view)>& rewrite) const {
  return std::make_shared<const RedactedError>(rewrite(message), transport_error, terminal_stream_error);
}

wendro::Error retryable_status_error(uint16_t status, std::optional<std::chrono::seconds> retry_after,
                                     std::string message) {
  Error error(message);
  return std::move(error).with_detail(RetryableStatusError(status, retry_after, std::move(message)));
}

RetryInputs RetryInputs::from(const ChatRequest& request) {
  return RetryInputs{request.max_retries, request.retry_base_delay, request.cancel_signal, request.retry_notifier,
                     request.per_call_api_key, request.deadline};
}

Duration retry_backoff_delay(Duration base, uint32_t attempt, std::optional<Duration> hint) {
  const int64_t multiplier = attempt < 32 ? (int64_t{1} << attempt) : int64_t{4294967295};
  int64_t product = 0;
  Duration wait = __builtin_mul_overflow(std::max<int64_t>(base.count(), 0), multiplier, &product)
                      ? Duration::max()
                      : Duration(product);
  if (hint && *hint > wait) wait = *hint;
  return std::min(wait, kMaxWait);
}

std::optional<TransportErrorClass> transport_error_kind(const wendro::Error& error) {
  if (error.detail<StreamTimeout>()) return TransportErrorClass::Timeout;
  if (error.detail<IncompleteStream>()) return TransportErrorClass::Body;
  if (const auto* redacted = error.detail<RedactedError>()) return redacted->transport_error;
  if (const auto* provider = error.detail<ProviderError>();
      provider && provider->kind == ProviderError::Kind::TimeoutError)
    return TransportErrorClass::Timeout;
  if (const auto* http = error.find_detail<http::Error>()) {
    switch (http->kind) {
      case http::ErrorKind::Timeout: return TransportErrorClass::Timeout;
      case http::ErrorKind::Connect: return TransportErrorClass::Connect;
      case http::ErrorKind::Request: return TransportErrorClass::Request;
      case http::ErrorKind::Body: return TransportErrorClass::Body;
      case http::ErrorKind::Decode: return TransportErrorClass::Decode;
      case http::ErrorKind::Build:
      case http::ErrorKind::Cancelled:
      case http::ErrorKind::Other: return std::nullopt;
    }
  }
  return std::nullopt;
}

bool transport_error_flag(const wendro::Error& error) {
  if (error.detail<TerminalStreamError>()) return true;
  if (const auto* redacted = error.detail<RedactedError>()) return redacted->terminal_stream_error;
  // The same request would fail the same way again, or was stopped (every
  // call of an ending process is).
  const auto* http = error.find_detail<http::Error>();
  return http && (http->kind == http::ErrorKind::Build || http->kind == http::ErrorKind::Cancelled);
}

std::pair<std::string, std::optional<Duration>> describe_transport_error(const wendro::Error& error) {
  if (const auto* status = error.detail<RetryableStatusError>()) {
    std::optional<Duration> hint;
    if (status->retry_after) hint = *status->retry_after;
    return {"HTTP " + std::to_string(status->status), hint};
  }
  return {std::string(class_text(transport_error_kind(error))), std::nullopt};
}

wendro::Error redact_call_key_in_error(wendro::Error error, const std::optional<std::string>& key) {
  if (!key || key->empty()) return error;
  bool in_messages = std::any_of(error.chain().begin(), error.chain().end(),
                                 [&](const std::string& message) { return message.find(*key) != std::string::npos; });
  // Every message and every detail's texts lose the key, not only the top.
  Error scrubbed = redact_error(error, Redactor({*key}));
  if (!in_messages || error.detail<RetryableStatusError>() || error.detail<ProviderError>()) return scrubbed;
  RedactedError redacted(scrubbed.outermost(), transport_error_kind(error), transport_error_flag(error));
  return std::move(scrubbed).with_detail(std::move(redacted));
}

wendro::Result<ProviderHttpResponse> run_redacted_attempt(const RetryAttempt& attempt, std::stop_token stop,
                                                          const std::optional<std::string>& key) {
  auto result = attempt(std::move(stop));
  if (!result) return tl::unexpected<Error>(redact_call_key_in_error(std::move(result.error()), key));
  if (result->status < 200 || result->status > 299) result->body = redact_call_key(result->body, key);
  return result;
}

wendro::Status run_retry_loop(const RetryInputs& inputs, const RetryStep& attempt) {
  std::stop_token stop = inputs.cancel_signal.value_or(std::stop_token());
  for (uint32_t n = 0;; ++n) {
    if (cancelled(inputs.cancel_signal)) return cancelled_failure();
    auto result = attempt(stop);
    // The stop token also ends the attempt's work, so a cancelled attempt
    // returns promptly; whatever it returned, the cancellation wins.
    if (cancelled(inputs.cancel_signal)) return cancelled_failure();
    if (result) return result;
    Error& failure = result.error();
    if (const auto* provider = failure.detail<ProviderError>();
        provider && provider->kind == ProviderError::Kind::Cancelled)
      return result;
    if (transport_error_flag(failure)) return result;
    auto [reason, hint] = describe_transport_error(failure);
    wendro::log::debug("lumolib::llm::retry: API request attempt {} failed: {} reason={}", n + 1,
                       failure.to_string(), reason);
    if (n >= inputs.max_retries) return result;
    Duration wait = retry_backoff_delay(inputs.base_delay, n, hint);
    // The caller would stop waiting before the next attempt could start.
    if (inputs.deadline && std::chrono::steady_clock::now() + wait >= *inputs.deadline) return result;
    // Nor is a retry announced that would not be sent: the wait would end at once.
    if (http::sending_ended().stop_requested()) return cancelled_failure();
    wendro::log::debug("lumolib::llm::retry: Waiting {} before retry attempt {}", format_short_duration(wait), n + 2);
    if (inputs.retry_notifier && *inputs.retry_notifier)
      (*inputs.retry_notifier)(RetryNotice{reason, wait, n + 1, inputs.max_retries});
    if (!sleep_unless_cancelled(wait, inputs.cancel_signal)) return cancelled_failure();
  }
}

wendro::Result<ProviderHttpResponse> run_with_retry(const RetryInputs& inputs, const RetryAttempt& attempt) {
  std::optional<ProviderHttpResponse> answer;
  auto done = run_retry_loop(inputs, [&](std::stop_token stop) -> wendro::Status {
    auto result = run_redacted_attempt(attempt, std::move(stop), inputs.per_call_api_key);
    if (!result) return tl::unexpected<Error>(std::move(result.error()));
    answer = std::move(*result);
    return {};
  });
  if (!done) return tl::unexpected<Error>(std::move(done.error()));
  return std::move(*answer);
}

wendro::Error retry_after_from_response(const ProviderHttpResponse& response, std::string message) {
  std::optional<std::chrono::seconds> hint;
  auto header = response.header("retry-after");
  if ((response.status == 429 || response.status == 503) && header) {
    std::string_view value = *header;
    bool visible = std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (visible && !value.empty() && value != "+" && value != "-") {
      if (value.front() == '+') value.remove_prefix(1);
      uint64_t seconds = 0;
      bool ok = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || __builtin_mul_overflow(seconds, uint64_t{10}, &seconds) ||
            __builtin_add_overflow(seconds, static_cast<uint64_t>(c - '0'), &seconds)) {
          ok = false;
          break;
        }
      }
      // A count too large for a duration is still longer than any wait.
      if (ok) hint = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(seconds, uint64_t{1} << 32)));
    }
  }
  return retryable_status_error(response.status, hint, std::move(message));
}

wendro::Result<ProviderHttpResponse> fail_on_retryable_status(ProviderHttpResponse response, std::string_view label) {
  if (response.status == 429 || response.status >= 500) {
    std::string message = std::string(label) + " API error " + std::to_string(response.status) + ": " + response.body;
    return tl::unexpected<Error>(retry_after_from_response(response, std::move(message)));
  }
  return response;
}

wendro::Result<Json> parse_response_json(std::string_view body, const std::optional<std::string>& key) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return tl::unexpected<Error>(redact_call_key_in_error(Error(e.what()), key));
  }
}

}  // namespace lumolib::llm
