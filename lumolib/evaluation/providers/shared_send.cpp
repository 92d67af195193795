// Sending a decision request: the key reader, the retry loop, the status
// mapping and the error-message extractor every provider shares.
#include <algorithm>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::evaluation {

namespace {

constexpr std::string_view kTarget = "lumolib::evaluation::providers::shared";
// Upper limit for a delay the service asks for. The computed back-off delay is not held to it.
constexpr std::chrono::milliseconds kMaxHint{30'000};

// Cancellation is reported as a transport failure whose kind is `Cancelled`; that kind is what
// tells it from a network fault.
EvaluationError cancelled_error() {
  return EvaluationError::transport_failure(http::Error(http::ErrorKind::Cancelled, "request cancelled"));
}

// A transport failure worth another attempt: not a time-out, not a failure
// while reading the body, not a cancellation.
bool retryable_transport(http::ErrorKind kind) {
  // Every kind is listed without a default, so a compiler that checks enum switches can point out
  // a newly added kind. The return after the switch covers values outside the enumerators.
  switch (kind) {
    case http::ErrorKind::Build:
    case http::ErrorKind::Connect:
    case http::ErrorKind::Request:
    case http::ErrorKind::Other: return true;
    case http::ErrorKind::Timeout:
    case http::ErrorKind::Body:
    case http::ErrorKind::Decode:
    case http::ErrorKind::Cancelled: return false;
  }
  return false;
}

// 429 and 500 to 599 qualify; other client errors such as 400 or 422 would fail again with the
// same body.
bool retryable_status(uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }

// A hint header's value as a count: visible ASCII and tabs, trimmed, an
// optional "+" and decimal digits that fit in 64 bits.
std::optional<uint64_t> hint_count(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  // Rejects a blank value or a lone "+", which would otherwise count as 0 and mean a retry without
  // any wait.
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number too large for 64 bits gives no hint instead of wrapping round to a small one.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

// Cuts the library's prefix: "[json.exception.parse_error.101] parse error at ..." becomes "parse
// error at ...". A text without that prefix is returned whole.
std::string json_reader_reason(const std::exception& e) {
  std::string_view what = e.what();
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The value at a path of object members and array indexes, or null.
const Json* lookup(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view step : path) {
    // On an object the step is a member name. On an array only the step "0" is understood, which
    // is the first element. Any other value ends the walk with a null pointer. The result points
    // into `value` and lives no longer than it does.
    if (at->is_object()) {
      auto it = at->find(step);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array() && step == "0") {
      if (at->empty()) return nullptr;
      at = &(*at)[0];
    } else {
      return nullptr;
    }
  }
  return at;
}


}  // namespace

// Copies the text, because the storage behind `getenv` can change when the environment is modified
// later.
std::optional<std::string> read_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !wendro::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

tl::expected<std::string, EvaluationError> read_evaluation_api_key(const char* variable) {
  auto value = read_env_text(variable);
  if (!value || wendro::utf8::is_blank(*value)) return tl::unexpected(EvaluationError::missing_api_key(variable));
  return *value;
}

// Attempts count from 0: attempt 0 waits 500 ms, attempt 1 waits 1,000 ms and attempt 3 waits
// 4,000 ms. The 64-bit factor keeps the product from overflowing even at its largest value.
std::chrono::milliseconds evaluation_backoff_delay(uint32_t attempt) {
  // 2^attempt saturates at the largest 32-bit value instead of wrapping to 0.
  uint64_t factor = attempt >= 32 ? std::numeric_limits<uint32_t>::max() : (uint64_t{1} << attempt);
  return std::chrono::milliseconds(500 * factor);
}

// The millisecond header wins when it is readable; a malformed one falls through to the header in
// seconds. A "retry-after" of 12 gives 12,000 ms and one of 45 gives 30,000 ms. The limit is
// compared before the multiplication, so a huge count cannot overflow. A date instead of a count
// gives no hint.
std::optional<std::chrono::milliseconds> retry_delay_from_headers(const http::Headers& headers) {
  if (auto ms = http::find_header(headers, "retry-after-ms"))
    if (auto n = hint_count(*ms)) return *n >= 30'000 ? kMaxHint : std::chrono::milliseconds(*n);
  if (auto s = http::find_header(headers, "retry-after"))
    if (auto n = hint_count(*s)) return *n >= 30 ? kMaxHint : std::chrono::milliseconds(*n * 1000);
  return std::nullopt;
}

// Returns the last response whatever its status, so a caller passes it to
// `read_evaluation_response` to turn error statuses into errors. An error from here means that no
// complete response was obtained or that sending was cancelled.
tl::expected<http::Response, EvaluationError> send_evaluation_request(std::string_view provider,
                                                                      const EvaluationRequest& request,
                                                                      const EvaluationHttpRequest& http_request) {
  // Built once and sent again unchanged on each attempt. The time limit therefore applies to each
  // attempt, not to the whole loop with its waits.
  http::Request attempt_request;
  attempt_request.method = "POST";
  attempt_request.url = http_request.url;
  attempt_request.headers = http_request.headers;
  attempt_request.body = http_request.body;
  // A limit below one millisecond still limits (0 would mean none to the client).
  attempt_request.timeout =
      std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(request.timeout));
  attempt_request.stop = request.stop;
  const std::string provider_text(provider);
  // `attempt` is also the number of retries already made. With `max_retries` 2, attempts 0 and 1
  // may lead to another and attempt 2 is final, which makes three sends at most.
  for (uint32_t attempt = 0;; ++attempt) {
    if (request.stop.stop_requested()) return tl::unexpected(cancelled_error());
    auto response = http::shared_http_client().send(attempt_request);
    if (!response) {
      if (attempt < request.max_retries && retryable_transport(response.error().kind)) {
        // Once no request may be sent, no retry is announced: the wait would end at once.
        if (http::sending_ended().stop_requested()) return tl::unexpected(cancelled_error());
        llm::log_warning(kTarget, "retrying evaluation request",
                         {{"provider", provider_text}, {"attempt", std::to_string(attempt)},
                          {"error", response.error().message}});
        // A false result means the wait was ended early, so the loop reports cancellation and
        // sends nothing more.
        if (!http::wait_to_send(evaluation_backoff_delay(attempt), request.stop))
          return tl::unexpected(cancelled_error());
        continue;
      }
      return tl::unexpected(EvaluationError::transport_failure(response.error()));
    }
    // Once the retries are used up, a 429 or 5xx answer is not an error here; it falls through and
    // is returned like any other response.
    if (retryable_status(response->status) && attempt < request.max_retries) {
      if (http::sending_ended().stop_requested()) return tl::unexpected(cancelled_error());
      // The service's own hint takes precedence over the computed delay, even when it is shorter.
      auto delay = retry_delay_from_headers(response->headers).value_or(evaluation_backoff_delay(attempt));
      llm::log_warning(kTarget, "retrying evaluation request",
                       {{"provider", provider_text}, {"attempt", std::to_string(attempt)},
                        {"status", std::to_string(response->status)}});
      if (!http::wait_to_send(delay, request.stop)) return tl::unexpected(cancelled_error());
      continue;
    }
    return std::move(*response);
  }
}

// Only 2xx bodies have to be JSON. For other statuses the status picks the error and the body
// merely supplies its message, so an HTML error page still maps properly.
tl::expected<Json, EvaluationError> read_evaluation_response(std::string_view provider,
                                                             const http::Response& response) {
  std::string name(provider);
  uint16_t status = response.status;
  if (status >= 200 && status <= 299) {
    try {
      return Json::parse(response.body);
    } catch (const std::exception& e) {
      return tl::unexpected(
          EvaluationError::invalid_response(name, "response was not valid JSON: " + json_reader_reason(e)));
    }
  }
  std::string message = extract_error_message(response.body);
  switch (status) {
    case 401: return tl::unexpected(EvaluationError::authentication(name, std::move(message)));
    case 403: return tl::unexpected(EvaluationError::permission(name, std::move(message)));
    // Becomes the same kind of error as a request refused by local validation, with the provider
    // named in the text.
    case 422:
      return tl::unexpected(EvaluationError::invalid_request(fmt::format("{} rejected the request: {}", name, message)));
    case 429: {
      std::optional<uint64_t> secs;
      // The hint is passed on in whole seconds, rounded down: 1,500 ms becomes 1. Without a
      // readable hint `secs` stays empty.
      if (auto delay = retry_delay_from_headers(response.headers))
        secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*delay).count());
      return tl::unexpected(EvaluationError::rate_limit(name, std::move(message), secs));
    }
    default: return tl::unexpected(EvaluationError::api(name, status, std::move(message)));
  }
}

std::string extract_error_message(std::string_view body) {
  // The JSON parser refuses bytes that are not UTF-8, so they are replaced first; one bad byte
  // then does not hide a readable message. It also keeps the later `dump` from throwing.
  std::string text = wendro::utf8::lossy(body);
  // Parsing without exceptions: a body that is not JSON comes back as discarded and is used as
  // plain text below.
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    const Json* found = nullptr;
    // Specific paths come before general ones. {"error": {"message": "x"}} yields "x" from the
    // second path, before {"error"} could match the whole object. {"detail": "y"} fails at
    // "detail", "message", since a string has no members, and is found by the last path.
    for (auto path : {std::initializer_list<std::string_view>{"errors", "0", "message"}, {"error", "message"},
                      {"detail", "message"}, {"error"}, {"message"}, {"detail"}}) {
      found = lookup(parsed, path);
      if (found != nullptr) break;
    }
    // A match that is not a string is shown as its JSON text.
    if (found != nullptr) return found->is_string() ? found->get<std::string>() : found->dump();
  }
  // Used for plain text and for JSON without a known path. The cut counts characters, not bytes,
  // so it does not split one.
  return std::string(wendro::utf8::first_scalars(llm::trim_unicode_whitespace(text), 500));
}

std::string base64_encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters: 4 bytes give 4 x ((4 + 2) / 3) = 8.
  // `EVP_EncodeBlock` also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

EvaluationHttpRequest json_post(std::string url, const std::optional<std::string>& key, const Json& body) {
  EvaluationHttpRequest out;
  out.url = std::move(url);
  out.headers.push_back({"Content-Type", "application/json"});
  // Without a key the header is left out altogether, not sent empty.
  if (key) out.headers.push_back({"Authorization", "Bearer " + *key});
  out.body = dump_json(body);
  return out;
}

// The replace handler matters: the default one throws on a string that is not valid UTF-8.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

MultipartForm multipart_form(const std::vector<FormPart>& parts) {
  std::string boundary;
  // Captures by reference, so each call tests the boundary just generated.
  auto occurs = [&] {
    for (const auto& part : parts)
      if (part.content.find(boundary) != std::string::npos) return true;
    return false;
  };
  // Draws a new boundary until no content contains it; a content that held it could be cut short
  // by the receiver.
  do {
    unsigned char random[16];
    // If OpenSSL cannot supply random bytes, the system's random device fills the array instead.
    if (RAND_bytes(random, sizeof random) != 1) {
      std::random_device device;
      for (auto& b : random) b = static_cast<unsigned char>(device());
    }
    boundary = "----lumolib-form-";
    for (unsigned char b : random) boundary += fmt::format("{:02x}", b);
  } while (occurs());
  MultipartForm form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  // Each part is a delimiter line, its headers, an empty line and the content bytes as they are.
  // The line break after the content belongs to the next delimiter, not to the content.
  for (const auto& part : parts) {
    form.body += "--" + boundary + "\r\n";
    form.body += "Content-Disposition: form-data; name=\"" + part.name + "\"\r\n";
    form.body += "Content-Type: " + part.content_type + "\r\n\r\n";
    form.body += part.content;
    form.body += "\r\n";
  }
  // The two extra dashes after the boundary mark the end of the form.
  form.body += "--" + boundary + "--\r\n";
  return form;
}

}  // namespace lumolib::evaluation
