#pragma once
// Sending one embedding request to a remote vendor, with the rules every
// vendor shares: the embedding HTTP client and its time limits, the overall
// limit of a call, which failures are tried again and how long to wait
// first (the server's own wish when it states one), the warning before each
// retry, and the errors a provider gets back. Also the reader of the
// OpenAI-style answer `{"data": [{"embedding": [...]}, ...]}`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumolib/http/client.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding {

inline constexpr std::chrono::milliseconds kEmbeddingConnectLimit{10'000};
inline constexpr std::chrono::seconds kEmbeddingPooledIdleLimit{30};
inline constexpr long kEmbeddingMaxPooledConnections = 10;
inline constexpr std::uint32_t kEmbeddingMaxRetries = 4;
inline constexpr std::chrono::milliseconds kEmbeddingMaxJitter{250};

// The time limits of one call. The defaults are the production ones; tests
// shorten them.
struct SenderLimits {
  // One exchange: connecting, sending, the head and the whole body.
  std::chrono::milliseconds exchange{120'000};
  // The whole call, from its start until its last attempt ends.
  std::chrono::milliseconds call{300'000};
  // The back-off before retry n (from 0) is base x 2^n when the server asks for no wait.
  std::chrono::milliseconds backoff_base{1'000};
};

// The process-wide embedding HTTP client (connect 10 s, pooled connections
// closed after 30 s idle, at most 10 kept per connection cache).
const lumolib::http::Client& shared_embedding_http_client();

// Sends `request` (each attempt a fresh copy) and returns the body of the
// first 2xx answer parsed as JSON. `provider` names the vendor in messages
// and in the retry warning. A stop request ends the call at once, also
// during a wait. Failures carry a `lumolib::llm::ProviderError`: ApiError
// (status and body text), NetworkError, TimeoutError (the call's limit ran
// out during an attempt), ResponseParsingError, or Cancelled.
wendro::Result<nlohmann::json> send_embedding_request(const lumolib::http::Request& request,
                                                      std::string_view provider, const SenderLimits& limits = {},
                                                      std::stop_token stop = {});

// One vector per element of the answer's `data` array, in array order;
// exactly `expected_count` elements, each with a non-empty `embedding`
// array of numbers.
wendro::Result<std::vector<std::vector<float>>> read_embeddings_array(std::string_view provider,
                                                                      const nlohmann::json& response,
                                                                      std::size_t expected_count);

// ---- the sender's rules, exposed for their tests ----

// Whether a failed answer may be tried again: 408, 409, 429 and 5xx, unless
// the body's `error.code` or `error.type` names an exhausted quota or billing.
bool is_retryable_response(std::uint16_t status, std::string_view body_text);

// The wait the server asks for: `retry-after-ms`, `retry-after` (seconds or an
// HTTP-date, relative to `now`), a RetryInfo entry of `error.details`, or
// "Please try again in <n>s|ms" in `error.message`. Waits too long to
// represent are held at the largest duration.
std::optional<std::chrono::nanoseconds> retry_after_delay(const lumolib::http::Headers& headers,
                                                          std::string_view body_text,
                                                          std::chrono::system_clock::time_point now);

// A decimal number of seconds (sign, digits, fraction, exponent; nothing
// around it). None for text that is not one, a negative value, or 2^64 s and more.
std::optional<std::chrono::nanoseconds> parse_delay_seconds(std::string_view text);

// An HTTP-date in any of its three forms (IMF-fixdate, the obsolete RFC 850
// form, asctime); the year within 1970..9999 and the weekday agreeing with it.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// The wait before retry `retries` (0 for the first): the server's wait or the
// back-off, plus `jitter`, saturating.
std::chrono::nanoseconds retry_wait(std::uint32_t retries, std::optional<std::chrono::nanoseconds> server_wait,
                                    std::chrono::milliseconds backoff_base, std::chrono::milliseconds jitter);

// Refuses, before anything is sent, to carry the key of `key_variable` over
// plain http to a host that is not this machine.
wendro::Status check_key_transport(std::string_view url, std::string_view key_variable);

}  // namespace lumolib::embedding
