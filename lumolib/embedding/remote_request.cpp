/*
 * Sends one embedding request until it succeeds, fails for good or runs out of time, and turns an
 * OpenAI-style answer into float vectors. After a failed attempt, send_embedding_request asks
 * is_retryable_response or is_retryable_transport whether to go on, and retry_wait combines the
 * delay found by retry_after_delay, or else a growing backoff, with jitter. The number and date
 * parsers return nothing for text they cannot read, which lets the next source of a delay be
 * tried. Calls share one HTTP client, and the jitter engine is kept per thread.
 * check_key_transport belongs before a key is attached to a request.
 */
#include "lumolib/embedding/remote_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/error.hpp"
#include "lumolib/llm/log_event.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::embedding {

namespace http = lumolib::http;
using lumolib::llm::ProviderError;
using lumolib::llm::provider_failure;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using wendro::Error;
using wendro::Result;

namespace {

constexpr std::string_view kRequestTarget = "lumolib::embedding::provider::request";
constexpr std::string_view kRetryInfoType = "type.googleapis.com/google.rpc.RetryInfo";
// Error codes for an exhausted or inactive account. Waiting does not cure these, so they stop the
// retries even under a status such as 429.
constexpr std::array<std::string_view, 3> kQuotaCodes = {"insufficient_quota", "billing_hard_limit_reached",
                                                         "billing_not_active"};

// Folds the parser's discarded value into nullopt, so callers test one thing. The JSON literal
// null is still a value, which is why they also check for an object.
std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The reader's message for a body that is not JSON (only computed on failure).
std::string json_error_text(std::string_view text) {
  // Runs a second parser just for its error text. Should that one accept the body, the plain
  // message below is used.
  auto read = wendro::codec::read_json<wendro::codec::JsonValue>(text);
  if (!read) return read.error().to_string();
  return "invalid JSON";
}

// Gate for header values before they are parsed. An empty value passes, but the number and date
// parsers refuse it.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || byte == '\t';
  });
}

// Seconds as a duration, held at the largest duration when too long.
nanoseconds seconds_to_duration(long double seconds) {
  // Rounded to whole nanoseconds: 1.5 becomes 1,500,000,000.
  long double ns = std::nearbyint(seconds * 1e9L);
  // Has to precede the cast, because converting a floating value outside the integer's range is
  // undefined. Ten billion seconds would be 1e19 ns, above the limit of about 9.22e18, and gives
  // the largest duration.
  if (ns >= static_cast<long double>(std::numeric_limits<nanoseconds::rep>::max())) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

// Reads a non-negative decimal number and nothing else: "2", "+2", "0.5" and "1e3" pass, while an
// empty text, "++2", "-1" and "2 s" give nullopt. The retry headers, the RetryInfo delay and the
// message text all go through here.
std::optional<long double> parse_seconds_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes no plus sign
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  // Only decimal notation: from_chars would also read "inf" and "nan".
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  // The whole text must be consumed; "1.2.3" stops at the second dot and is refused.
  if (end != digits.data() + digits.size()) return std::nullopt;
  // "1e-400" is too small for a double and has a minus after the e, so it becomes 0; "1e400" has
  // none and is refused.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is too long anyway.
    bool tiny = digits.find_first_of("eE") != std::string_view::npos &&
                digits.substr(digits.find_first_of("eE") + 1).starts_with('-');
    if (!tiny) return std::nullopt;
    value = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (std::isnan(value) || value < 0) return std::nullopt;
  return static_cast<long double>(value);
}

// ---- HTTP-date ----

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Positions count from 0, so the date readers add 1 to get the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exact and case-sensitive: "sun" is not found. For the day tables the position is the weekday
// number, with Sunday as 0.
std::optional<int> index_of(std::string_view name, auto const& table) {
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

// A fixed-width run of digits ('leading_space': the first may be a space).
std::optional<int> digits_at(std::string_view text, size_t at, size_t width, bool leading_space = false) {
  // Checked before the loop reads a character, so callers may pass an offset near the end of the
  // text.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[at + i];
    // The space counts as no digit: " 6" reads as 6. The width test keeps a lone space from
    // reading as 0.
    if (i == 0 && leading_space && c == ' ' && width > 1) continue;
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct DateFields {
  int weekday = -1;  // 0 = Sunday
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS" at `at`.
bool read_clock(std::string_view text, size_t at, DateFields& f) {
  // A missing part ends the condition on the next line before the separators are indexed, and the
  // seconds reach up to at + 8, so those subscripts stay within the text. The fields are written
  // only once everything matched.
  auto h = digits_at(text, at, 2), m = digits_at(text, at + 3, 2), s = digits_at(text, at + 6, 2);
  if (!h || !m || !s || at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> read_imf_fixdate(std::string_view t) {
  // The length test comes first, which makes the fixed offsets valid. The clock starts at 17 and
  // the zone, with its space, at 25.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t.substr(25) != " GMT")
    return std::nullopt;
  DateFields f;
  auto wd = index_of(t.substr(0, 3), kShortDays);
  auto day = digits_at(t, 5, 2);
  auto month = index_of(t.substr(8, 3), kMonths);
  auto year = digits_at(t, 12, 4);
  if (!wd || !day || !month || !year || !read_clock(t, 17, f)) return std::nullopt;
  f.weekday = *wd;
  f.day = *day;
  f.month = *month + 1;
  f.year = *year;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateFields> read_rfc850(std::string_view t) {
  // The weekday's full name varies in length, so the text is split at the comma and only the rest
  // has fixed offsets: 9 characters of date, a space, 8 of clock and 4 of zone make 22.
  size_t comma = t.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  auto wd = index_of(t.substr(0, comma), kLongDays);
  std::string_view rest = t.substr(comma + 2);
  if (!wd || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT")
    return std::nullopt;
  DateFields f;
  auto day = digits_at(rest, 0, 2);
  auto month = index_of(rest.substr(3, 3), kMonths);
  auto year = digits_at(rest, 7, 2);
  if (!day || !month || !year || !read_clock(rest, 10, f)) return std::nullopt;
  f.weekday = *wd;
  f.day = *day;
  f.month = *month + 1;
  // The two-digit year turns over at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
  f.year = *year < 70 ? 2000 + *year : 1900 + *year;
  return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateFields> read_asctime(std::string_view t) {
  // This form names no zone; parse_http_date counts it as UTC like the other two. The day has two
  // places and may start with a space.
  if (t.size() != 24 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[19] != ' ') return std::nullopt;
  DateFields f;
  auto wd = index_of(t.substr(0, 3), kShortDays);
  auto month = index_of(t.substr(4, 3), kMonths);
  auto day = digits_at(t, 8, 2, /*leading_space=*/true);
  auto year = digits_at(t, 20, 4);
  if (!wd || !month || !day || !year || !read_clock(t, 11, f)) return std::nullopt;
  f.weekday = *wd;
  f.day = *day;
  f.month = *month + 1;
  f.year = *year;
  return f;
}

}  // namespace

// ---- the client ----

const http::Client& shared_embedding_http_client() {
  // Never destroyed: calls may still run on other threads while the process ends.
  static const http::Client* client = new http::Client(http::build_http_client(
      false, http::ClientSettings{kEmbeddingConnectLimit, kEmbeddingPooledIdleLimit, kEmbeddingMaxPooledConnections}));
  // One client for the process lets requests reuse the pooled connections. The function-local
  // static is built once even if several threads arrive together.
  return *client;
}

// ---- the sender's rules ----

std::optional<nanoseconds> parse_delay_seconds(std::string_view text) {
  auto seconds = parse_seconds_value(text);
  if (!seconds) return std::nullopt;
  // Two limits apply: from 2^64 seconds on, the text does not count as a delay at all, while a
  // smaller number too long for nanoseconds is held at the largest duration.
  if (*seconds >= 18446744073709551616.0L) return std::nullopt;  // 2^64
  return seconds_to_duration(*seconds);
}

// Tries the three forms of an HTTP date in turn. The readers check only the layout; ranges and the
// calendar are checked here.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  std::optional<DateFields> fields = read_imf_fixdate(text);
  if (!fields) fields = read_rfc850(text);
  if (!fields) fields = read_asctime(text);
  if (!fields) return std::nullopt;
  const DateFields& f = *fields;
  if (f.year < 1970 || f.year > 9999 || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                           date::day{static_cast<unsigned>(f.day)}};
  // Refuses days the calendar lacks, such as 30 February, before the conversion to a day count,
  // which needs a valid date.
  if (!ymd.ok()) return std::nullopt;
  date::sys_days days{ymd};
  // The named weekday must fit the date: 6 November 1994 was a Sunday, so the same date with "Mon"
  // is refused.
  if (date::weekday{days}.c_encoding() != static_cast<unsigned>(f.weekday)) return std::nullopt;
  return std::chrono::system_clock::time_point(days) + std::chrono::hours(f.hour) +
         std::chrono::minutes(f.minute) + std::chrono::seconds(f.second);
}

// The body is looked at before the status: a 429 whose error code is "insufficient_quota" is
// final, while a 429 without such a code is retried. A body that is not a JSON object leaves the
// decision to the status.
bool is_retryable_response(std::uint16_t status, std::string_view body_text) {
  if (auto body = parse_json(body_text); body && body->is_object()) {
    auto error = body->find("error");
    if (error != body->end() && error->is_object()) {
      // Either member may carry the quota word, so both are compared.
      for (const char* member : {"code", "type"}) {
        auto value = error->find(member);
        if (value != error->end() && value->is_string() &&
            std::find(kQuotaCodes.begin(), kQuotaCodes.end(), value->get_ref<const std::string&>()) !=
                kQuotaCodes.end())
          return false;
      }
    }
  }
  return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

// Looks for the server's wait from the most exact source to the loosest: retry-after-ms,
// retry-after, a RetryInfo detail in the error body, then the wording of the error message.
// Nullopt means none was readable, and retry_wait then uses its backoff.
std::optional<nanoseconds> retry_after_delay(const http::Headers& headers, std::string_view body_text,
                                             std::chrono::system_clock::time_point now) {
  if (auto value = http::find_header(headers, "retry-after-ms"); value && is_visible_ascii(*value)) {
    // Milliseconds go through the seconds parser and are divided by 1000: "1500" gives 1.5
    // seconds. An unreadable value falls through to the next header.
    if (auto ms = parse_seconds_value(*value); ms && *ms < 18446744073709551616.0L)
      return seconds_to_duration(*ms / 1000);
  }
  if (auto value = http::find_header(headers, "retry-after"); value && is_visible_ascii(*value)) {
    // The header holds either a number of seconds or a date; the number is tried first.
    if (auto seconds = parse_delay_seconds(*value)) return seconds;
    std::string_view trimmed = *value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    if (auto date = parse_http_date(trimmed))
      return *date > now ? std::chrono::duration_cast<nanoseconds>(*date - now) : nanoseconds(0);
  }
  auto body = parse_json(body_text);
  if (!body || !body->is_object()) return std::nullopt;
  auto error = body->find("error");
  if (error == body->end() || !error->is_object()) return std::nullopt;
  if (auto details = error->find("details"); details != error->end() && details->is_array()) {
    for (const json& entry : *details) {
      if (!entry.is_object()) continue;
      auto type = entry.find("@type");
      auto delay = entry.find("retryDelay");
      // Other kinds of detail may share the array, so the type must match before the delay is
      // used.
      if (type == entry.end() || !type->is_string() || *type != kRetryInfoType) continue;
      if (delay == entry.end() || !delay->is_string()) continue;
      std::string_view text = delay->get_ref<const std::string&>();
      // The delay is written with its unit, as in "3.5s"; the letter is cut off and 3.5 parsed. An
      // entry that does not fit is passed over and the search goes on.
      if (!text.ends_with('s')) continue;
      if (auto wait = parse_delay_seconds(text.substr(0, text.size() - 1))) return wait;
    }
  }
  if (auto message = error->find("message"); message != error->end() && message->is_string()) {
    static constexpr std::string_view kAsk = "Please try again in ";
    std::string_view text = message->get_ref<const std::string&>();
    size_t at = text.find(kAsk);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + kAsk.size());
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    // The word ends at the next space and may carry the full stop of its sentence: "Please try
    // again in 1.2s. Thanks" gives "1.2s." and, after the loop below, "1.2s".
    std::string_view word = rest.substr(0, end);
    while (word.ends_with('.')) word.remove_suffix(1);
    // Must be tested before the plain "s", since "250ms" ends in that letter too and would leave
    // "250m", which is no number.
    if (word.ends_with("ms")) {
      auto ms = parse_seconds_value(word.substr(0, word.size() - 2));
      if (!ms || *ms >= 18446744073709551616.0L) return std::nullopt;
      return seconds_to_duration(*ms / 1000);
    }
    // Only a single unit is understood: "1m30s" leaves "1m30", which the parser refuses, so the
    // wait falls back to the backoff.
    if (word.ends_with('s')) return parse_delay_seconds(word.substr(0, word.size() - 1));
  }
  return std::nullopt;
}

// A server wait replaces the backoff; otherwise the base doubles with the retries already made. A
// base of 500 ms gives 500 ms, 1 s, 2 s and 4 s for retries 0 to 3. The jitter is added on top in
// both cases, so with a jitter of zero or more the wait is not shorter than the server asked.
nanoseconds retry_wait(std::uint32_t retries, std::optional<nanoseconds> server_wait, milliseconds backoff_base,
                       milliseconds jitter) {
  nanoseconds base;
  if (server_wait) {
    base = *server_wait;
  } else {
    const nanoseconds unit = backoff_base;
    // Held at 62 because a shift by 63 would reach the sign bit of the 64-bit count.
    const auto factor = nanoseconds::rep{1} << std::min<std::uint32_t>(retries, 62);
    // Dividing the limit by the factor detects the overflow before the multiplication could cause
    // it.
    base = unit.count() > std::numeric_limits<nanoseconds::rep>::max() / factor ? nanoseconds::max() : unit * factor;
  }
  const nanoseconds extra = jitter;
  // The same care for the sum: written as base + extra, the test itself could overflow.
  if (base > nanoseconds::max() - extra) return nanoseconds::max();
  return base + extra;
}

// Lets a key go over plain http only to this machine. Callers run it before they add the
// Authorization header.
wendro::Status check_key_transport(std::string_view url, std::string_view key_variable) {
  std::string target = http::describe_target(url);
  // describe_target gives "scheme://host:port"; anything else is left to the client to refuse.
  if (!target.starts_with("http://")) return {};
  std::string_view host = std::string_view(target).substr(7);
  // Cuts the port at the last colon, because an IPv6 host has colons of its own: "[::1]:8080"
  // leaves "[::1]".
  host = host.substr(0, host.rfind(':'));
  bool loopback = host == "localhost" || host == "[::1]" || host == "::1";
  // The prefix alone is not enough: a host name may also begin with "127.", so the rest must be
  // digits and dots, as in 127.0.0.1.
  if (!loopback && host.starts_with("127.")) {
    loopback = std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  }
  if (loopback) return {};
  return wendro::fail(fmt::format("Refusing to send {} over plain http to {}; use an https address or a host on "
                                  "this machine.",
                                  key_variable, target));
}

// ---- sending ----

namespace {

milliseconds draw_jitter() {
  // An engine per thread needs no lock and is seeded once in that thread. Both ends of the range
  // below can be drawn.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(kEmbeddingMaxJitter.count()));
  return milliseconds(pick(engine));
}

// Kinds not listed, Cancelled among them, end the call at the first failure.
bool is_retryable_transport(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::Timeout:
    case http::ErrorKind::Connect:
    case http::ErrorKind::Request:
    case http::ErrorKind::Body:
    case http::ErrorKind::Decode:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns the parsed body of the first 2xx answer. The time limit spans the attempts and the waits
// between them; when retries or time run out after a failure, the last real failure is usually
// what the caller sees.
Result<json> send_embedding_request(const http::Request& request, std::string_view provider,
                                    const SenderLimits& limits, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, before the loop, and on the steady clock, so a change of the system time does not
  // move it.
  const Clock::time_point deadline = Clock::now() + limits.call;
  const std::string name(provider);
  std::uint32_t retries = 0;
  Error last_failure;

  while (true) {
    if (stop.stop_requested()) return tl::unexpected(provider_failure(ProviderError::cancelled()));
    // A fresh copy, since the timeout and stop token are set per attempt while the caller's
    // request stays as it was.
    http::Request attempt = request;
    // Truncated to whole milliseconds, so less than one left counts as none.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return tl::unexpected(provider_failure(ProviderError::timeout(name)));
    // Remembers which limit is the shorter. With an exchange limit of 30 s and 12 s left, the
    // attempt gets 12 s, and running into it is the call's timeout, not a retryable one.
    const bool deadline_bounds = left < limits.exchange;
    attempt.timeout = deadline_bounds ? left : limits.exchange;
    attempt.idle_timeout.reset();
    attempt.stop = stop;

    std::optional<nanoseconds> server_wait;
    std::string reason;
    auto answer = shared_embedding_http_client().send(attempt);
    if (!answer) {
      const http::Error& failure = answer.error();
      if (failure.kind == http::ErrorKind::Cancelled)
        return tl::unexpected(provider_failure(ProviderError::cancelled()));
      // The call's deadline ended the attempt (not the connect or exchange limit).
      if (failure.kind == http::ErrorKind::Timeout && deadline_bounds && Clock::now() + milliseconds(20) >= deadline)
        return tl::unexpected(provider_failure(ProviderError::timeout(name)));
      // The client's texts name scheme, host and port at most, never the path or query.
      Error error = provider_failure(ProviderError::network(failure.message));
      if (!is_retryable_transport(failure.kind)) return tl::unexpected(std::move(error));
      last_failure = std::move(error);
      reason = "transport error";
    } else if (answer->status >= 200 && answer->status <= 299) {
      // A 2xx body that is not JSON is a final error; the request is not sent again.
      json value = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded())
        return tl::unexpected(provider_failure(ProviderError::response_parsing(json_error_text(answer->body))));
      return value;
    } else {
      std::string body_text = wendro::utf8::lossy(answer->body);
      const bool retryable = is_retryable_response(answer->status, body_text);
      // Must run before body_text is moved into the error below. The wall clock is used because a
      // Retry-After date is a calendar time.
      if (retryable) server_wait = retry_after_delay(answer->headers, body_text, std::chrono::system_clock::now());
      Error error = provider_failure(ProviderError::api_error(name, answer->status, std::move(body_text)));
      if (!retryable) return tl::unexpected(std::move(error));
      last_failure = std::move(error);
      reason = fmt::format("HTTP {}", answer->status);
    }

    // The retries do not count the first attempt, so at most kEmbeddingMaxRetries + 1 requests go
    // out.
    if (retries >= kEmbeddingMaxRetries) return tl::unexpected(std::move(last_failure));
    const nanoseconds wait = retry_wait(retries, server_wait, limits.backoff_base, draw_jitter());
    const auto time_left = deadline - Clock::now();
    // A wait that would reach the deadline is not begun: the caller gets the actual failure now
    // instead of a timeout later.
    if (time_left <= Clock::duration::zero() || wait >= time_left) return tl::unexpected(std::move(last_failure));
    // Once no request may be sent, no retry is announced: the wait would end at once.
    if (http::sending_ended().stop_requested()) return tl::unexpected(provider_failure(ProviderError::cancelled()));
    lumolib::llm::log_warning(kRequestTarget, "retrying embedding request",
                              {{"provider", name},
                               {"attempt", std::to_string(retries + 1)},
                               {"max_retries", std::to_string(kEmbeddingMaxRetries)},
                               {"delay_ms", std::to_string(std::chrono::duration_cast<milliseconds>(wait).count())},
                               {"reason", reason}});
    // A false return means that the wait was cut short, which is reported as a cancellation.
    if (!http::wait_to_send(wait, stop)) return tl::unexpected(provider_failure(ProviderError::cancelled()));
    // Raised only after the wait, so the first backoff uses the factor 1 while the log already
    // calls it attempt 1.
    ++retries;
  }
}

// ---- the OpenAI-style answer ----

Result<std::vector<std::vector<float>>> read_embeddings_array(std::string_view provider, const json& response,
                                                              std::size_t expected_count) {
  // Points into the response, so nothing is copied while the checks run; null stands for a missing
  // array.
  const json* data = nullptr;
  if (response.is_object()) {
    auto found = response.find("data");
    if (found != response.end() && found->is_array()) data = &*found;
  }
  if (!data) return wendro::fail(fmt::format("Failed to get embeddings array from {} response", provider));
  // Callers match vectors to texts by position, so a differing count fails the whole batch rather
  // than giving a partial result.
  if (data->size() != expected_count)
    return wendro::fail(fmt::format("{} returned {} embeddings for {} inputs", provider, data->size(), expected_count));
  std::vector<std::vector<float>> vectors;
  vectors.reserve(data->size());
  for (size_t i = 0; i < data->size(); ++i) {
    const json& element = (*data)[i];
    const json* embedding = nullptr;
    if (element.is_object()) {
      auto found = element.find("embedding");
      if (found != element.end() && found->is_array()) embedding = &*found;
    }
    if (!embedding) return wendro::fail(fmt::format("{} embedding {} has no embedding array", provider, i));
    // An empty vector is refused here, together with the position of its element.
    if (embedding->empty()) return wendro::fail(fmt::format("{} embedding {} is empty", provider, i));
    std::vector<float> vector;
    vector.reserve(embedding->size());
    for (const json& component : *embedding) {
      // Integers count as numbers too, so a component written as 0 is accepted; null or a string
      // fails the batch.
      if (!component.is_number())
        return wendro::fail(fmt::format("{} embedding {} has a non-numeric component", provider, i));
      vector.push_back(static_cast<float>(component.get<double>()));
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

}  // namespace lumolib::embedding
