/*
 * Exercises the retry loop and its helpers: which failures are repeated, how long the loop waits,
 * and what error text comes out. The fixture tests run attempts through the shared HTTP client
 * against a scripted fake server; script() has to come first, because it installs the handler and
 * starts the server. Server threads record arrivals under a mutex and the test thread reads them
 * back. The RetryPolicy tests need no server: they call the helpers on tables of cases, or hand
 * run_with_retry a lambda that fails by itself.
 */
#include "lumolib/llm/retry.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/stream_assembly.hpp"
#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wendro::testing::HttpFake;

// A vendor fake that answers from a script, one entry per request (the last
// entry repeats), and notes when each request arrived.
class RetryTest : public ::testing::Test {
 protected:
  // An empty retry_after means that the reply carries no Retry-After header at all, which is
  // different from sending the header with an empty value.
  struct Reply {
    int status;
    std::string body;
    std::string retry_after;
  };

  // Needs at least one reply, since the handler indexes the list by request count. The handler is
  // registered before start(), so the first request already finds it.
  void script(std::vector<Reply> replies) {
    replies_ = std::move(replies);
    // The shared client may keep its connection open after a test; one second bounds how long the
    // server holds such an idle connection.
    fake_.server().set_keep_alive_timeout(1);
    fake_.server().Post("/v1/chat", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
      // The arrival was pushed just above, so the count starts at 1. With two replies, requests 1,
      // 2 and 3 get index 0, 1 and 1.
      const Reply& reply = replies_[std::min(arrivals_.size(), replies_.size()) - 1];
      res.status = reply.status;
      if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
      res.set_content(reply.body, "application/json");
    });
    fake_.start();
  }

  // A provider's attempt: send, then judge the status.
  RetryAttempt attempt(http::Headers headers = {}) {
    // The headers are captured by value because the loop may run the attempt several times after
    // the argument is gone. The fixture is captured by pointer and outlives the loop.
    return [this, headers](std::stop_token stop) -> wendro::Result<ProviderHttpResponse> {
      http::Request request;
      request.url = fake_.url() + "/v1/chat";
      request.body = "{}";
      request.headers = headers;
      // Passing the token on lets a cancellation reach a request that is already being sent, not
      // just the wait between attempts.
      request.stop = stop;
      auto sent = http::shared_http_client().send(request);
      if (!sent) return tl::unexpected<wendro::Error>(http::to_error(sent.error()));
      ProviderHttpResponse response{sent->status, {}, sent->body};
      for (const auto& h : sent->headers) response.headers.emplace_back(h.name, h.value);
      // Turns a reply such as 429 or 503 into an error that the loop can repeat, with "Vendor" at
      // the front of its text. A 400 passes through as an ordinary response.
      return fail_on_retryable_status(std::move(response), "Vendor");
    };
  }

  // Takes the lock because the handler appends to arrivals_ on a server thread.
  size_t requests() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }

  HttpFake fake_;
  // Guards arrivals_, which the server threads write while the test thread may be reading its
  // size.
  std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<Clock::time_point> arrivals_;
};

TEST_F(RetryTest, HonoursRetryAfterThenSucceeds) {
  script({{503, "busy", "1"}, {200, "{\"ok\":true}", ""}});
  std::vector<RetryNotice> notices;
  RetryInputs inputs;
  // The first backoff from this base would be 10 ms, so a gap of a second or more can come only
  // from the Retry-After value of 1.
  inputs.base_delay = 10ms;
  inputs.retry_notifier =
      std::make_shared<const std::function<void(const RetryNotice&)>>([&](const RetryNotice& n) { notices.push_back(n); });
  auto response = run_with_retry(inputs, attempt());
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(requests(), 2u);
  auto gap = arrivals_[1] - arrivals_[0];
  // The lower bound shows that the hint was obeyed in full; the upper one shows that nothing much
  // was added to it.
  EXPECT_GE(gap, 1s);
  EXPECT_LT(gap, 1800ms);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "HTTP 503");
  EXPECT_EQ(notices[0].delay, 1s);
  // Notices count from 1: this one announces the first of three possible retries. The 3 is the
  // default of RetryInputs, as this test leaves max_retries alone.
  EXPECT_EQ(notices[0].attempt, 1u);
  EXPECT_EQ(notices[0].max_retries, 3u);
}

TEST_F(RetryTest, AClientErrorIsTheAnswerAfterOneRequest) {
  script({{400, "{\"error\":\"bad request for sk-call\"}", ""}});
  RetryInputs inputs;
  inputs.per_call_api_key = "sk-call";
  // A 400 comes back as a successful Result holding the status and body, so the caller can read
  // the vendor's message. The per-call key is still cut out of that body.
  auto response = run_with_retry(inputs, attempt());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, "{\"error\":\"bad request for [redacted]\"}");
  EXPECT_EQ(requests(), 1u);
}

TEST_F(RetryTest, RateLimitedEveryTimeEndsAfterMaxRetriesPlusOne) {
  script({{429, "slow down sk-call", ""}});
  RetryInputs inputs;
  inputs.max_retries = 2;
  inputs.base_delay = 5ms;
  inputs.per_call_api_key = "sk-call";
  auto response = run_with_retry(inputs, attempt());
  ASSERT_FALSE(response);
  // One first attempt plus max_retries of 2 makes three requests, with waits of 5 ms and 10 ms
  // between them.
  EXPECT_EQ(requests(), 3u);
  const auto* status = response.error().detail<RetryableStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 429);
  EXPECT_EQ(response.error().to_string(), "Vendor API error 429: slow down [redacted]");
  // The detail carries its own copy of the message, so redaction has to reach it as well as the
  // text of the error chain.
  EXPECT_EQ(status->message, "Vendor API error 429: slow down [redacted]");
}

TEST_F(RetryTest, CancellationStopsABackoffAtOnce) {
  // The hint asks for a 30 s wait. The stop comes after 300 ms, so finishing in under a second
  // proves that the wait was interrupted.
  script({{503, "busy", "30"}});
  std::stop_source source;
  RetryInputs inputs;
  inputs.cancel_signal = source.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  auto started = Clock::now();
  auto response = run_with_retry(inputs, attempt());
  auto elapsed = Clock::now() - started;
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(has_provider_error(response.error(), ProviderError::Kind::Cancelled));
  EXPECT_EQ(response.error().to_string(), "Request cancelled");
  EXPECT_LT(elapsed, 1s);
  EXPECT_EQ(requests(), 1u);

  // Already cancelled: nothing is sent.
  auto again = run_with_retry(inputs, attempt());
  ASSERT_FALSE(again);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(RetryTest, ARequestThatCannotBeBuiltIsNotRepeated) {
  script({{200, "{}", ""}});
  RetryInputs inputs;
  inputs.base_delay = 1ms;
  // A line break inside a header value makes the request impossible to build. Repeating it could
  // not help, so the error is flagged terminal and the server sees no request, although the
  // default inputs allow retries.
  auto response = run_with_retry(inputs, attempt({{"X-Model-Purpose", "bad\r\nvalue"}}));
  ASSERT_FALSE(response);
  EXPECT_TRUE(transport_error_flag(response.error()));
  EXPECT_EQ(requests(), 0u);
}

TEST(RetryPolicy, BackoffDoublesHonoursHintsAndNeverOverflows) {
  struct Case {
    Duration base;
    uint32_t attempt;
    std::optional<Duration> hint;
    Duration wait;
  };
  // The wait is base times 2^attempt, raised to the hint if that is longer, then capped at 300 s:
  // 1 s at attempt 2 gives 4 s, and a 900 s hint gives 300 s. The factor stops at 4294967295,
  // which the one-tick base at attempt 40 makes visible. The last row would overflow if the
  // product were formed unchecked.
  const std::vector<Case> cases = {
      {1s, 0, std::nullopt, 1s},
      {1s, 1, std::nullopt, 2s},
      {1s, 2, std::nullopt, 4s},
      {1s, 0, 120s, 120s},
      {1s, 0, 900s, 300s},
      {30s, 0, 5s, 30s},  // a hint never shortens the wait
      {1s, 40, std::nullopt, 300s},
      {1s, 31, std::nullopt, 300s},
      {Duration(1), 40, std::nullopt, Duration(4294967295)},
      {Duration::max() / 2, 63, std::nullopt, 300s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retry_backoff_delay(c.base, c.attempt, c.hint), c.wait) << c.base.count() << " n=" << c.attempt;
}

TEST(RetryPolicy, RetryAfterIsReadOnlyAsPlainSecondsOn429And503) {
  struct Case {
    uint16_t status;
    std::optional<std::string> header;
    std::optional<std::chrono::seconds> hint;
  };
  // Blanks around the number and a leading plus are accepted, so " +5\t" reads as 5 s. Fractions,
  // dates, signs without digits, control characters and numbers too large to hold give no hint,
  // and neither does a valid number on a 500.
  const std::vector<Case> cases = {
      {503, "120", 120s},
      {429, " +5\t", 5s},
      {503, "1.5", std::nullopt},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {503, "-1", std::nullopt},
      {503, "+", std::nullopt},
      {503, "", std::nullopt},
      {503, "5\x01", std::nullopt},
      {503, "99999999999999999999999", std::nullopt},
      {500, "5", std::nullopt},
      {429, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ProviderHttpResponse response{c.status, {}, "body"};
    // A case without a header leaves it out entirely, while an empty string is sent as a header
    // with no value; both must end without a hint.
    if (c.header) response.headers.emplace_back("Retry-After", *c.header);
    wendro::Error error = retry_after_from_response(response, "msg");
    const auto* detail = error.detail<RetryableStatusError>();
    // The detail is expected even when there is no hint, since it also carries the status.
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->retry_after, c.hint) << c.header.value_or("(none)");
    EXPECT_EQ(detail->status, c.status);
    EXPECT_EQ(error.outermost(), "msg");
  }
}

TEST(RetryPolicy, ClassifiesAndRedactsTransportFailures) {
  // The message contains a key on purpose; the same error is used again below to check redaction.
  wendro::Error timeout = http::to_error(http::Error(http::ErrorKind::Timeout, "request to http://h:1 failed: sk-k"));
  struct Case {
    wendro::Error error;
    std::string text;
    bool terminal;
  };
  // The description is a fixed phrase per class, so the original text such as "x" does not leak
  // into it. The Connect row has context wrapped around it, which shows that classification looks
  // beneath the outermost message. True in the last column means that repeating is pointless.
  const std::vector<Case> cases = {
      {timeout, "request timed out", false},
      {http::to_error(http::Error(http::ErrorKind::Connect, "x")).context("sending"), "connection establishment failed", false},
      {http::to_error(http::Error(http::ErrorKind::Decode, "x")), "response decoding failed", false},
      {http::to_error(http::Error(http::ErrorKind::Build, "x")), "request failed", true},
      {http::to_error(http::Error(http::ErrorKind::Cancelled, "x")), "request failed", true},
      {incomplete_stream(StreamDialect::Messages), "body transport failed", false},
      {transient_stream_error(Json{{"code", 500}}), "request failed", false},
      {into_stream_error(wendro::Error("Malformed SSE JSON event")), "request failed", true},
      {stream_timeout(30s), "request timed out", false},
      {provider_failure(ProviderError::timeout("x")), "request timed out", false},
      {wendro::Error("something else"), "request failed", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_transport_error(c.error).first, c.text) << c.error.to_string();
    EXPECT_EQ(transport_error_flag(c.error), c.terminal) << c.error.to_string();
  }

  wendro::Error redacted = redact_call_key_in_error(timeout, std::string("sk-k"));
  EXPECT_EQ(redacted.outermost(), "request to http://h:1 failed: [redacted]");
  // Redaction swaps the original detail for a RedactedError, yet the class must survive: the error
  // is still described as a timeout.
  ASSERT_NE(redacted.detail<RedactedError>(), nullptr);
  EXPECT_EQ(describe_transport_error(redacted).first, "request timed out");
  // When the key does not occur in the text, the error comes back with its http::Error detail in
  // place.
  wendro::Error without_key = redact_call_key_in_error(timeout, std::string("other"));
  EXPECT_EQ(without_key.detail<RedactedError>(), nullptr);
  EXPECT_NE(without_key.detail<http::Error>(), nullptr);
  wendro::Error terminal = redact_call_key_in_error(into_stream_error(wendro::Error("bad sk-k")), std::string("sk-k"));
  EXPECT_TRUE(transport_error_flag(terminal));
  // The key is removed below the top of the chain too.
  wendro::Error deep = redact_call_key_in_error(wendro::Error("sent sk-k").context("call failed"), std::string("sk-k"));
  EXPECT_EQ(deep.to_string(), "call failed: sent [redacted]");

  // The body breaks off into the bare key, which is just the text a parse error might quote.
  auto parsed = parse_response_json("{\"key\": sk-k", std::string("sk-k"));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string().find("sk-k"), std::string::npos);
  EXPECT_TRUE(parse_response_json("{\"a\":1}", std::nullopt));
}

// A caller that stops waiting at a deadline gets the failure at once rather
// than a wait that would end at or after the deadline; waits that end before
// it still run.
TEST(RetryPolicy, NoWaitOutlastsTheCallersDeadline) {
  // attempts is the number expected with max_retries at 2, so 3 means that both retries ran.
  struct Case {
    Duration base;
    std::optional<Duration> deadline_in;
    int attempts;
  };
  // Waits double from the base. With 100 ms and a deadline at 250 ms, the first wait ends at 100
  // ms, but the second would end near 300 ms, so the loop stops after two attempts.
  const Case cases[] = {
      {30s, 30s, 1},          // the first wait alone would reach the deadline
      {30s, std::nullopt, 1},  // no deadline: the loop starts the wait (cut short below)
      {5ms, 5s, 3},            // short waits fit before a far deadline
      {100ms, 250ms, 2},       // the first wait fits, the second would not
  };
  for (const Case& c : cases) {
    int attempts = 0, notices = 0;
    std::stop_source stop;
    RetryInputs inputs;
    inputs.max_retries = 2;
    inputs.base_delay = c.base;
    inputs.cancel_signal = stop.get_token();
    if (c.deadline_in) inputs.deadline = Clock::now() + *c.deadline_in;
    inputs.retry_notifier = std::make_shared<const std::function<void(const RetryNotice&)>>([&](const RetryNotice&) {
      // The notice arrives before the wait begins, so stopping here cuts short the 30 s wait that
      // follows it.
      if (++notices == 1 && c.base == 30s) stop.request_stop();  // ends the 30 s wait of the case without a deadline
    });
    const auto started = Clock::now();
    auto result = run_with_retry(inputs, [&](std::stop_token) -> wendro::Result<ProviderHttpResponse> {
      ++attempts;
      return tl::unexpected<wendro::Error>(incomplete_stream(StreamDialect::Chat));
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(attempts, c.attempts) << c.base.count();
    if (c.deadline_in) {
      // Giving up for the deadline returns the last attempt's own error, not one about time.
      EXPECT_EQ(result.error().outermost(), "Chat stream ended before its terminal event");
      EXPECT_LT(Clock::now() - started, *c.deadline_in) << c.base.count();
      // A notice is sent only for a retry that will be waited for, so there is one fewer than
      // attempts and none in the first case.
      EXPECT_EQ(notices, c.attempts - 1) << c.base.count();
    } else {
      EXPECT_EQ(notices, 1);  // the wait was started
    }
  }
}

TEST(RetryPolicy, MaxRetriesZeroMeansOneAttemptAndNoNotice) {
  int attempts = 0, notices = 0;
  RetryInputs inputs;
  inputs.max_retries = 0;
  inputs.retry_notifier = std::make_shared<const std::function<void(const RetryNotice&)>>([&](const RetryNotice&) { ++notices; });
  auto result = run_with_retry(inputs, [&](std::stop_token) -> wendro::Result<ProviderHttpResponse> {
    ++attempts;
    return tl::unexpected<wendro::Error>(incomplete_stream(StreamDialect::Chat));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(notices, 0);
  // With no retry allowed, the error of the single attempt reaches the caller with its message
  // unchanged.
  EXPECT_EQ(result.error().outermost(), "Chat stream ended before its terminal event");
}

// An attempt that fails as sending ends (a server's stop) is not retried,
// and no retry is announced: the loop ends at once, cancelled. The end of
// sending is for the whole process: in a child, which ends 0 when it held.
TEST(RetryPolicy, NoRetryIsAnnouncedOnceSendingHasEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int attempts = 0, notices = 0;
    RetryInputs inputs;
    inputs.max_retries = 3;
    // Longer than the 20 s (before scaling) that the parent waits, so a loop that began this
    // backoff would be noticed.
    inputs.base_delay = 30s;
    inputs.retry_notifier =
        std::make_shared<const std::function<void(const RetryNotice&)>>([&](const RetryNotice&) { ++notices; });
    auto result = run_with_retry(inputs, [&](std::stop_token) -> wendro::Result<ProviderHttpResponse> {
      ++attempts;
      // Called inside the attempt, so sending ends after the loop has started and just before the
      // failure that would otherwise be retried.
      http::send_no_more();
      return tl::unexpected<wendro::Error>(incomplete_stream(StreamDialect::Chat));
    });
    // The verdict travels in the exit code, because a gtest failure recorded in the child would
    // not reach the parent. _exit skips the exit handlers and static destructors that the child
    // inherited from the fork.
    const bool cancelled = !result && has_provider_error(result.error(), ProviderError::Kind::Cancelled);
    ::_exit(cancelled && attempts == 1 && notices == 0 ? 0 : 3);
  }
  // An empty status means that the child was still running at the limit; it is then killed so that
  // it does not outlive the test.
  const auto status = wendro::testing::wait_child_for(child, wendro::testing::scaled(std::chrono::milliseconds(20000)));
  if (!status) {
    wendro::testing::stop_child(child, SIGKILL);
    FAIL() << "the loop waited for a retry after the end of sending";
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace lumolib::llm
