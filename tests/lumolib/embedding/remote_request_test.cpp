/*
 * Checks how an embedding request is sent and retried, first through the pure helpers and then end
 * to end. The helper tests are tables of input and expected result for parsing waits, choosing
 * retryable answers, computing the back-off, refusing keys over plain http and reading vectors.
 * The sender tests script replies on a loopback EmbeddingFake, call send_embedding_request, then
 * compare the returned value or error, the number of requests the fake saw and the retry lines in
 * the process log. The log is read from stderr, which belongs to the whole process, so one capture
 * has to end before the next begins.
 */
#include "lumolib/embedding/remote_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumolib/llm/error.hpp"
#include "lumolib/http/client.hpp"
#include "tests/support/children.hpp"
#include "tests/support/embedding_fake.hpp"
#include "tests/support/harness.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::embedding {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;
using wendro::testing::EmbeddingFake;
using wendro::testing::EmbedReply;

// The cast cuts toward zero, so a wait of 2.5 ms reads as 2. An absent wait stays nullopt and is
// not confused with a wait of 0.
std::optional<long long> ms_of(std::optional<nanoseconds> wait) {
  if (!wait) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(*wait).count();
}

TEST(EmbeddingDelay, ParsesDecimalSecondsOnly) {
  struct Case {
    const char* text;
    // nullopt means the text must be refused, which is a different outcome from "0", a valid wait
    // of no length.
    std::optional<long long> ns;
  } cases[] = {
      {"2", 2'000'000'000},
      {"1.5", 1'500'000'000},
      {"+0.25", 250'000'000},
      {".5", 500'000'000},
      {"5.", 5'000'000'000},
      {"1e-3", 1'000'000},
      {"0.0000000014", 1},  // rounded to the nearest nanosecond
      {"0", 0},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64 seconds
  };
  for (const auto& c : cases) {
    auto got = parse_delay_seconds(c.text);
    if (!c.ns) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
      // on an empty one.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.ns) << c.text;
    }
  }
  // Long but representable waits are held at the largest duration.
  EXPECT_EQ(parse_delay_seconds("1e18"), nanoseconds::max());
}

TEST(EmbeddingDelay, ReadsTheThreeHttpDateForms) {
  const auto expected = system_clock::time_point(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37 UTC
  // The three texts name one instant. The last form pads a one-digit day with a second space, so
  // the parser has to accept "Nov  6" there.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto got = parse_http_date(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, expected) << text;
  }
  // Two-digit years below 70 are 20yy.
  EXPECT_EQ(parse_http_date("Monday, 01-Jan-46 00:00:00 GMT"), parse_http_date("Mon, 01 Jan 2046 00:00:00 GMT"));
  for (const char* bad : {"Mon, 06 Nov 1994 08:49:37 GMT",   // wrong weekday
                          "Sat, 31 Dec 1960 00:00:00 GMT",   // before 1970
                          "Thu, 31 Feb 2001 00:00:00 GMT",   // no such day
                          "Sun, 06 Nov 1994 24:00:00 GMT",   // no such hour
                          "Sun, 06 Nov 1994 08:49:37 UTC",   // not GMT
                          "Sun, 6 Nov 1994 08:49:37 GMT",    // day not two digits
                          "1994-11-06T08:49:37Z", ""}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

TEST(EmbeddingDelay, TakesTheServersWaitInOrder) {
  // This instant is 08:49:37 on the day used in the date rows. A header of 08:49:40 therefore
  // gives 3000 ms, and one of 08:00:00 lies in the past and gives 0.
  const auto now = system_clock::time_point(std::chrono::seconds(784111777));
  // The Help entry comes first so that the reader has to go on through the details to the
  // RetryInfo entry instead of looking at the first one alone.
  const json retry_info = {
      {"error",
       {{"details", json::array({json{{"@type", "type.googleapis.com/google.rpc.Help"}},
                                 json{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", "7s"}}})}}}};
  struct Case {
    const char* name;
    http::Headers headers;
    std::string body;
    // nullopt means that no wait was found at all, while 0 means the server named a moment that
    // has already passed.
    std::optional<long long> ms;
  } cases[] = {
      {"milliseconds header", {{"retry-after-ms", "1500"}}, "", 1500},
      {"fractional milliseconds", {{"retry-after-ms", "2.5"}, {"retry-after", "9"}}, "", 2},
      {"unreadable ms falls to seconds", {{"retry-after-ms", "abc"}, {"retry-after", "2"}}, "", 2000},
      {"date in the future", {{"retry-after", "Sun, 06 Nov 1994 08:49:40 GMT"}}, "", 3000},
      {"date in the past", {{"retry-after", "Sun, 06 Nov 1994 08:00:00 GMT"}}, "", 0},
      {"header with another byte skips both readings",
       {{"retry-after", "2\x01"}},
       R"({"error":{"message":"Please try again in 3s."}})",
       3000},
      {"retry info", {}, retry_info.dump(), 7000},
      {"please try again in ms", {}, R"({"error":{"message":"Rate limited. Please try again in 250ms."}})", 250},
      {"please try again in s", {}, R"({"error":{"message":"Please try again in 1.5s. Thanks"}})", 1500},
      {"minutes are not read", {}, R"({"error":{"message":"Please try again in 1m30s."}})", std::nullopt},
      {"no wait", {{"retry-after", "soon"}}, R"({"error":{"message":"overloaded"}})", std::nullopt},
      {"body not JSON", {}, "Service Unavailable", std::nullopt},
  };
  // The rows with several sources fix the order: 2.5 in the milliseconds header beats 9 in the
  // seconds header, and the message text counts once the header cannot be read.
  for (const auto& c : cases) EXPECT_EQ(ms_of(retry_after_delay(c.headers, c.body, now)), c.ms) << c.name;
}

TEST(EmbeddingRetry, RetriesOnlyTransientStatusesWithoutQuotaCodes) {
  struct Case {
    // The rows at 599 and 600 pin the upper edge of the 5xx range. A quota or billing marker in
    // the body overrides a status that would otherwise be retried.
    std::uint16_t status;
    const char* body;
    bool retryable;
  } cases[] = {
      {408, "", true},
      {409, "", true},
      {429, "", true},
      {500, "not json", true},
      {503, R"({"error":{"code":"server_busy"}})", true},
      {599, "", true},
      {400, "", false},
      {401, "", false},
      {404, "", false},
      {600, "", false},
      {429, R"({"error":{"code":"insufficient_quota"}})", false},
      {429, R"({"error":{"type":"billing_hard_limit_reached"}})", false},
      {503, R"({"error":{"type":"billing_not_active"}})", false},
      {429, R"({"error":{"code":5,"type":"insufficient_quota"}})", false},
  };
  // In the last row the code is a number, which must neither break the check nor hide the quota
  // marker held in type.
  for (const auto& c : cases) EXPECT_EQ(is_retryable_response(c.status, c.body), c.retryable) << c.status << c.body;
}

TEST(EmbeddingRetry, WaitIsTheServersOrTheBackOffPlusJitter) {
  // The first argument counts retries from zero and doubles the base each time: retry 0 waits 1000
  // ms, and retry 3 waits 1000 * 8 + 250 = 8250 ms.
  EXPECT_EQ(retry_wait(0, std::nullopt, 1000ms, 0ms), 1s);
  EXPECT_EQ(retry_wait(3, std::nullopt, 1000ms, 250ms), 8250ms);
  EXPECT_EQ(retry_wait(2, nanoseconds(1500ms), 1000ms, 10ms), 1510ms);  // the server's wait replaces the base
  // Adding jitter to the largest duration must stay at that largest value. A plain signed addition
  // would overflow here.
  EXPECT_EQ(retry_wait(0, nanoseconds::max(), 1000ms, 1ms), nanoseconds::max());
}

TEST(EmbeddingKeys, NeverGoOverPlainHttpToAnotherHost) {
  for (const char* url : {"https://api.example.com/v1", "http://127.0.0.1:9/v1/embeddings", "http://localhost/x",
                          "http://[::1]:8080/x", "http://127.9.9.9/"})
    EXPECT_TRUE(check_key_transport(url, "LOCAL_EMBED_API_KEY")) << url;
  auto refused = check_key_transport("http://10.0.0.5:8080/v1/embeddings?x=1", "LOCAL_EMBED_API_KEY");
  ASSERT_FALSE(refused);
  // The message keeps the scheme, host and port but leaves out the path and the query, so the
  // "?x=1" part must not show up.
  EXPECT_EQ(refused.error().to_string(),
            "Refusing to send LOCAL_EMBED_API_KEY over plain http to http://10.0.0.5:8080; use an https address or a "
            "host on this machine.");
  // The host has to be compared as a whole. This name merely begins with a loopback address and is
  // still a remote host.
  EXPECT_FALSE(check_key_transport("http://127.0.0.1.evil.example/", "STAVRIN_API_KEY"));
}

TEST(EmbeddingsArray, ReadsOneVectorPerInputInArrayOrder) {
  // The first element carries index 1 and the second index 0. The result keeps them as they stand
  // in the array, so the index field does not reorder anything.
  auto read = read_embeddings_array(
      "openai", json::parse(R"({"data":[{"embedding":[1,2.5,-3],"index":1},{"embedding":[0.1],"index":0}]})"), 2);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (std::vector<std::vector<float>>{{1.0f, 2.5f, -3.0f}, {0.1f}}));
  // No inputs and an empty array agree, so this is a success with no vectors and not an error.
  auto none = read_embeddings_array("voyage", json::parse(R"({"data":[]})"), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* body;
    // The number of inputs that were sent. The third row has two embeddings for three inputs, so
    // it fails on the count although both vectors are readable.
    std::size_t expected;
    const char* message;
  } cases[] = {
      {R"([])", 1, "Failed to get embeddings array from jina response"},
      {R"({"data":{}})", 1, "Failed to get embeddings array from jina response"},
      {R"({"data":[{"embedding":[1]},{"embedding":[2]}]})", 3, "jina returned 2 embeddings for 3 inputs"},
      {R"({"data":[{"embedding":[1]},7]})", 2, "jina embedding 1 has no embedding array"},
      {R"({"data":[{"embedding":"x"}]})", 1, "jina embedding 0 has no embedding array"},
      {R"({"data":[{"embedding":[]}]})", 1, "jina embedding 0 is empty"},
      {R"({"data":[{"embedding":[1,null]}]})", 1, "jina embedding 0 has a non-numeric component"},
  };
  // Positions in the messages count from zero: the 7 in second place is reported as embedding 1.
  for (const auto& c : cases) {
    auto bad = read_embeddings_array("jina", json::parse(c.body), c.expected);
    ASSERT_FALSE(bad) << c.body;
    EXPECT_EQ(bad.error().to_string(), c.message);
  }
}

// ---- the sender against a loopback vendor ----

http::Request post_to(const EmbeddingFake& fake) {
  http::Request request;
  request.url = fake.url() + "/v1/embeddings";
  request.headers.push_back({"Content-Type", "application/json"});
  // The sender tests look at this body only to see that a retry repeats it. What comes back
  // depends on the replies queued in the fake.
  request.body = R"({"input":["a"],"model":"m"})";
  return request;
}

// Captures the process log at level info while alive.
class LogCapture {
 public:
  // The level is raised before the capture starts because the retry lines are looked for at info.
  // Every capture must be ended by one call of take before another LogCapture is made.
  LogCapture() {
    wendro::log::set_level(wendro::log::Level::info);
    ::testing::internal::CaptureStderr();
  }
  std::string take() {
    // Logging goes quiet first, so that later lines do not reach the real stderr once the capture
    // has ended.
    wendro::log::set_level(wendro::log::Level::none);
    return ::testing::internal::GetCapturedStderr();
  }
};

// Cuts the log into one string per retry, from the fixed phrase up to the end of its line.
// Whatever the logger puts before the phrase is dropped, so checks on that part need the full log.
std::vector<std::string> retry_lines(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = log.find("retrying embedding request", at)) != std::string::npos) {
    size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    // If the last line has no newline, end is npos: substr then takes the rest, and the next find
    // from npos ends the loop.
    at = end;
  }
  return lines;
}

TEST(EmbeddingSender, WaitsWhatTheServerAsksThenSucceeds) {
  EmbeddingFake fake;
  fake.then(EmbedReply::with(503, "busy", {{"retry-after-ms", "1500"}}))
      .then(EmbedReply::with(200, R"({"data":[{"embedding":[1,2.5,-3],"index":0}]})"));
  LogCapture log;
  auto answer = send_embedding_request(post_to(fake), "local");
  // Taken before the first ASSERT, since a failed ASSERT returns from the test and would leave
  // stderr captured for the tests that follow.
  std::string lines = log.take();
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto vectors = read_embeddings_array("local", *answer, 1);
  ASSERT_TRUE(vectors);
  EXPECT_EQ(*vectors, (std::vector<std::vector<float>>{{1.0f, 2.5f, -3.0f}}));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Measured between the two arrivals at the fake, so it shows the real pause and not just the
  // delay the log line claims.
  auto gap = std::chrono::duration_cast<milliseconds>(requests[1].received - requests[0].received).count();
  EXPECT_GE(gap, 1500);
  EXPECT_LE(gap, 1800);  // 1.75 s at most, and the exchange itself
  EXPECT_EQ(requests[1].body, requests[0].body);

  auto warnings = retry_lines(lines);
  ASSERT_EQ(warnings.size(), 1u) << lines;
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("provider=local attempt=1 max_retries=4 delay_ms="));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("reason=\"HTTP 503\""));
  EXPECT_THAT(lines, ::testing::HasSubstr("lumolib::embedding::provider::request"));
  // The 9 is the length of "delay_ms=". stoll reads the digits after it and stops at the first
  // other character.
  long long delay = std::stoll(warnings[0].substr(warnings[0].find("delay_ms=") + 9));
  EXPECT_GE(delay, 1500);
  EXPECT_LE(delay, 1750);
}

TEST(EmbeddingSender, RetryMatrix) {
  struct Case {
    const char* name;
    std::vector<EmbedReply> replies;
    // Requests the fake must have seen: the first try plus at most four retries, hence 5 at the
    // top.
    std::size_t attempts;
    std::optional<std::string> error;  // none: success
    // One entry per logged retry, in order. The final failure gets no line, so five 500s leave
    // four reasons.
    std::vector<std::string> reasons;
  };
  auto say = [](int status, std::string body = "boom", std::vector<std::pair<std::string, std::string>> headers = {}) {
    return EmbedReply::with(status, std::move(body), std::move(headers));
  };
  const std::string ok = R"({"data":[{"embedding":[1]}]})";
  Case cases[] = {
      {"five 500s use every retry",
       {say(500), say(500), say(500), say(500), say(500, "last")},
       5,
       "Provider API error: t - 500: last",
       {"HTTP 500", "HTTP 500", "HTTP 500", "HTTP 500"}},
      {"transient statuses, then success",
       {say(408), say(409), say(429), say(502), say(200, ok)},
       5,
       std::nullopt,
       {"HTTP 408", "HTTP 409", "HTTP 429", "HTTP 502"}},
      {"a 400 is sent once", {say(400, "bad input")}, 1, "Provider API error: t - 400: bad input", {}},
      {"a 404 is sent once", {say(404, "no route")}, 1, "Provider API error: t - 404: no route", {}},
      {"quota exhausted is never retried",
       {say(429, R"({"error":{"code":"insufficient_quota"}})")},
       1,
       R"(Provider API error: t - 429: {"error":{"code":"insufficient_quota"}})",
       {}},
      {"billing on a 503 is never retried",
       {say(503, R"({"error":{"type":"billing_not_active"}})")},
       1,
       R"(Provider API error: t - 503: {"error":{"type":"billing_not_active"}})",
       {}},
      {"a wait past the deadline ends the call",
       {say(429, "slow down", {{"retry-after", "600"}})},
       1,
       "Provider API error: t - 429: slow down",
       {}},
      {"an empty 200 body is not JSON", {say(200, "")}, 1, std::nullopt, {}},
      {"invalid bytes in an error body are replaced", {say(400, "bad \xff")}, 1,
       "Provider API error: t - 400: bad \xEF\xBF\xBD", {}},
  };
  SenderLimits limits;
  // With a base of 1 ms the back-off grows only from 1 ms to 8 ms over the four retries, before
  // jitter, which keeps the table quick.
  limits.backoff_base = 1ms;
  for (auto& c : cases) {
    // A new fake for each row starts the request count at zero and leaves no unused replies from
    // the row before.
    EmbeddingFake fake;
    for (auto& reply : c.replies) fake.then(reply);
    LogCapture log;
    auto answer = send_embedding_request(post_to(fake), "t", limits);
    auto lines = retry_lines(log.take());
    EXPECT_EQ(fake.request_count(), c.attempts) << c.name;
    // This row expects a failure although its error is nullopt, because only the start of the
    // parser's message is compared. It is picked by name, so renaming the row without changing
    // this string would send it to the success branch.
    if (std::string(c.name) == "an empty 200 body is not JSON") {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error().to_string(), ::testing::StartsWith("Response parsing failed: EOF while parsing"));
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().to_string(), *c.error) << c.name;
    } else {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on
      // an answer that succeeded.
      EXPECT_TRUE(answer) << c.name << ": " << answer.error().to_string();
    }
    // The sizes must match before the loop, which uses the same index for both lists. The log
    // counts attempts from 1, hence i + 1.
    ASSERT_EQ(lines.size(), c.reasons.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::HasSubstr("attempt=" + std::to_string(i + 1) + " max_retries=4"));
      EXPECT_THAT(lines[i], ::testing::HasSubstr("reason=\"" + c.reasons[i] + "\"")) << c.name;
    }
  }
}

TEST(EmbeddingSender, ApiErrorsCarryTheirStatus) {
  EmbeddingFake fake;
  fake.then(EmbedReply::with(404, "no route"));
  auto answer = send_embedding_request(post_to(fake), "voyage");
  ASSERT_FALSE(answer);
  // The typed failure is looked up inside the general error, and the pointer is checked before its
  // fields are read.
  const auto* failure = lumolib::llm::provider_error_of(answer.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, lumolib::llm::ProviderError::Kind::ApiError);
  EXPECT_EQ(failure->status, 404);
  EXPECT_EQ(failure->provider, "voyage");
}

TEST(EmbeddingSender, AStalledServerEndsAtTheCallDeadline) {
  EmbeddingFake fake;
  fake.then(EmbedReply::stall(10s));
  SenderLimits limits;
  // This limit covers the whole call, retries included. Once it has run out there is no time for
  // another attempt, so the fake sees one request and the error is a timeout.
  limits.call = 800ms;
  auto started = std::chrono::steady_clock::now();
  auto answer = send_embedding_request(post_to(fake), "local", limits);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Timeout error for provider: local");
  EXPECT_EQ(fake.request_count(), 1u);
  // The lower bound leaves 100 ms of slack under the 800 ms limit. The upper bound is far below
  // the 10 s stall, so passing shows that the client gave up by itself.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);
}

TEST(EmbeddingSender, AnExchangeThatRunsOutIsRetried) {
  EmbeddingFake fake;
  fake.then(EmbedReply::stall(wendro::testing::scaled(5s)))
      .then(EmbedReply::with(200, R"({"data":[{"embedding":[4]}]})"));
  SenderLimits limits;
  // This limit covers a single attempt and not the call. It must run out well before the stalled
  // reply ends, and then the second queued reply answers the retry.
  limits.exchange = wendro::testing::scaled(300ms);
  limits.backoff_base = 1ms;
  LogCapture log;
  auto answer = send_embedding_request(post_to(fake), "openai", limits);
  auto lines = retry_lines(log.take());
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(fake.request_count(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("reason=\"transport error\""));
}

TEST(EmbeddingSender, ConnectionFailuresAreRetriedAndNameNoPath) {
  int port;
  {
    // The inner block destroys the fake before the request is made, which leaves a port number
    // that this test no longer listens on.
    EmbeddingFake gone;
    port = gone.port();
  }
  http::Request request;
  // The path and the key are put here as markers: the error text may name the host and port but
  // must contain neither of them.
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1beta/models/m:embedContent?key=secret";
  request.body = "{}";
  SenderLimits limits;
  limits.backoff_base = 1ms;
  LogCapture log;
  auto answer = send_embedding_request(request, "google", limits);
  auto lines = retry_lines(log.take());
  ASSERT_FALSE(answer);
  const std::string text = answer.error().to_string();
  EXPECT_THAT(text, ::testing::StartsWith("Network error: "));
  EXPECT_THAT(text, ::testing::HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("embedContent")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("secret")));
  // A failed connection counts as transient, so all four retries are used before the error is
  // returned.
  EXPECT_EQ(lines.size(), 4u);
}

// The process log at level info, read through a pipe while the test runs, so
// a test can act once a line has been written.
class LogWatch {
 public:
  LogWatch() {
    wendro::log::set_level(wendro::log::Level::info);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // Keeps the real stderr so that the destructor can put it back. The pipe's own write end is
    // closed after being copied over stderr, which leaves stderr as its writer; another open copy
    // would keep the reader from seeing the end.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The descriptor is copied into the lambda because the fds array is gone once the constructor
    // returns. The thread starts last, when the members it uses are all built.
    reader_ = std::thread([this, fd = fds[0]] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        // Locked after read returns, so a thread in wait_for is not held up while the pipe is
        // empty.
        std::lock_guard lock(mutex_);
        text_.append(chunk, static_cast<std::size_t>(n));
        written_.notify_all();
      }
      ::close(fd);
    });
  }
  ~LogWatch() {
    wendro::log::set_level(wendro::log::Level::none);
    ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer: the reader sees its end
    ::close(saved_);
    // Joining has to come after stderr is restored, since the reader would otherwise wait in read
    // for ever, and before the members it uses are destroyed.
    reader_.join();
  }
  // The reader thread holds this pointer, so a copy would share neither its text nor its thread.
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Searches everything read so far, so a line written before the call counts too, as does a
  // phrase that arrived in two chunks. Returns false when the limit passes without a match.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, limit, [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  int saved_ = -1;
  // Guards text_, which the reader appends to and wait_for searches.
  std::mutex mutex_;
  std::condition_variable written_;
  std::string text_;
  std::thread reader_;
};

// The stop comes once the sender has said it waits, not after a fixed time:
// a slow build could otherwise stop it before the request was even sent.
TEST(EmbeddingSender, AStopRequestEndsTheWait) {
  EmbeddingFake fake;
  // The 20 s must fit within the default call limit. A wait past the deadline would end the call
  // at once with the API error, and there would be no wait to stop.
  fake.then(EmbedReply::with(503, "busy", {{"retry-after", "20"}}));
  std::stop_source stop;
  LogWatch log;
  std::thread stopper([&] {
    // EXPECT lets the thread go on after a timeout, so the stop is still requested and the test
    // cannot hang here.
    EXPECT_TRUE(log.wait_for("retrying embedding request", wendro::testing::scaled(milliseconds(10000))));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto answer = send_embedding_request(post_to(fake), "openai", {}, stop.get_token());
  auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT: returning from the test with a joinable thread would terminate
  // the process.
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(lumolib::llm::has_provider_error(answer.error(), lumolib::llm::ProviderError::Kind::Cancelled));
  EXPECT_LT(took, 5s);
  EXPECT_EQ(fake.request_count(), 1u);
}

// The end of sending (a server's stop) ends the wait too: the retry would not
// be sent. It is for the whole process: in a child, which ends 0 once the
// call ended cancelled after one request, long before the server's wait,
// and ends the fake's threads before it exits.
TEST(EmbeddingSender, TheEndOfSendingEndsTheWait) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The work sits in a lambda so that its locals are destroyed on return. _exit runs no
    // destructors.
    const int code = [] {
      EmbeddingFake fake;
      fake.then(EmbedReply::with(503, "busy", {{"retry-after", "600"}}));
      SenderLimits limits;
      // One hour leaves room for the 600 s wait. With a shorter limit the call would end with the
      // API error and the wait would not be tested.
      limits.call = std::chrono::hours(1);
      // Waits for the first request to arrive before ending all sending, because doing so earlier
      // could keep even that one from going out.
      std::thread ender([&] {
        while (fake.request_count() == 0) std::this_thread::sleep_for(10ms);
        lumolib::http::send_no_more();
      });
      auto answer = send_embedding_request(post_to(fake), "openai", limits);
      ender.join();
      const bool cancelled =
          !answer && lumolib::llm::has_provider_error(answer.error(), lumolib::llm::ProviderError::Kind::Cancelled);
      // The result travels as the exit code, since a gtest failure recorded in the child would not
      // reach the parent.
      return cancelled && fake.request_count() == 1 ? 0 : 3;
    }();
    ::_exit(code);
  }
  const auto status = wendro::testing::wait_child_for(child, wendro::testing::scaled(milliseconds(60000)));
  // No status means the child was still running at the limit. It is killed so that it does not
  // outlive the test.
  if (!status) {
    wendro::testing::stop_child(child, SIGKILL);
    FAIL() << "still waiting for the retry after the end of sending";
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The stop comes while the server holds the request.
TEST(EmbeddingSender, AStopRequestEndsAnAttempt) {
  EmbeddingFake fake;
  fake.then(EmbedReply::stall(20s));
  std::stop_source stop;
  std::thread stopper([&] {
    // Polls for at most about 1000 * 10 ms = 10 s, then requests the stop anyway so that the call
    // is not left waiting.
    for (int i = 0; i < 1000 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto answer = send_embedding_request(post_to(fake), "openai", {}, stop.get_token());
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(lumolib::llm::has_provider_error(answer.error(), lumolib::llm::ProviderError::Kind::Cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A cancelled attempt is not followed by a retry.
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace lumolib::embedding
