/*
 * Covers the sending side, from the choice of a retry delay to the final error. The first tests
 * call the helpers directly: retry hints, backoff, message extraction and status mapping. The
 * later ones run send_evaluation_request against a local fake server that plays back queued
 * replies and records what it received. Sending and judging are separate steps: the sender hands
 * back even a failing HTTP status as a response, and read_evaluation_response turns that into an
 * error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lumolib/evaluation/providers/shared.hpp"
#include "tests/support/decisions_fake.hpp"

namespace lumolib::evaluation {
namespace {

using namespace std::chrono_literals;
using wendro::testing::DecisionsFake;
using wendro::testing::DecisionsReply;

TEST(RetryHintTest, ReadsMillisecondsThenSeconds) {
  struct Case {
    http::Headers headers;
    std::optional<std::chrono::milliseconds> expected;
  };
  // Header names match in any case and blanks around the value are ignored. Hints are capped at 30
  // s, so 45000 ms and 120 s both give 30 s. A leading plus is accepted; negative numbers, HTTP
  // dates, stray control characters and numbers too large to hold give no hint at all instead of
  // the cap. An unreadable millisecond header falls through to the seconds header.
  const Case cases[] = {
      {{{"retry-after-ms", "1500"}}, 1500ms},
      {{{"Retry-After-Ms", " 400\t"}}, 400ms},
      {{{"retry-after-ms", "45000"}}, 30s},
      {{{"retry-after", "120"}}, 30s},
      {{{"retry-after", "2"}}, 2s},
      {{{"retry-after", "+5"}}, 5s},
      {{{"retry-after", "-5"}}, std::nullopt},
      {{{"retry-after", "+"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "99999999999999999999999"}}, std::nullopt},
      {{{"retry-after", "3\x01"}}, std::nullopt},
      {{{"retry-after-ms", "soon"}, {"retry-after", "3"}}, 3s},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay_from_headers(c.headers), c.expected) << c.headers.at(0).value;
}

TEST(RetryHintTest, BackoffDoublesAndNeverWrapsToZero) {
  // The delay is 500 ms times 2 to the attempt number, counted from 0, so attempt 3 gives 500 * 8
  // = 4000 ms.
  EXPECT_EQ(evaluation_backoff_delay(0), 500ms);
  EXPECT_EQ(evaluation_backoff_delay(1), 1s);
  EXPECT_EQ(evaluation_backoff_delay(3), 4s);
  // Large attempt numbers are where a plain shift would wrap or be undefined. A delay that fell to
  // zero would make the retries follow each other without a pause.
  EXPECT_GT(evaluation_backoff_delay(32), evaluation_backoff_delay(31));
  EXPECT_GT(evaluation_backoff_delay(4'000'000'000u), 0ms);
}

TEST(ErrorMessageTest, PicksTheVendorsMessage) {
  // The first entry of "errors" wins over "error". An object without a message is returned as its
  // JSON text, a number as its digits, and JSON of no known shape as the whole body. Text that is
  // not JSON is trimmed, and the result is cut to 500 characters.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"errors":[{"message":"first"}],"error":{"message":"second"}})", "first"},
      {R"({"error":{"message":"bad model","code":4}})", "bad model"},
      {R"({"detail":{"message":"deep"}})", "deep"},
      {R"({"error":{"code":4}})", R"({"code":4})"},
      {R"({"error":"plain"})", "plain"},
      {R"({"message":17})", "17"},
      {R"({"detail":"d"})", "d"},
      {R"({"other":1})", R"({"other":1})"},
      {"  Service down \n", "Service down"},
      {std::string(2000, 'a'), std::string(500, 'a')},
      {std::string(600, '\xFF'), [] {
         // Each invalid byte becomes U+FFFD, which takes three bytes in UTF-8. The 600 bad bytes
         // thus shrink to 500 characters, or 1500 bytes, which shows that the limit counts
         // characters and never splits one.
         std::string out;
         for (int i = 0; i < 500; ++i) out += "\xEF\xBF\xBD";
         return out;
       }()},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(extract_error_message(body), expected) << body.substr(0, 40);
}

TEST(StatusMappingTest, EveryStatusMapsToItsError) {
  auto response = [](uint16_t status, std::string body, http::Headers headers = {}) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  const std::string body = R"({"error":{"message":"m"}})";
  // Hints are stored in whole seconds, rounded down: 1500 ms becomes 1 and 400 ms becomes 0, which
  // is still distinct from no hint. Status 422 maps to a variant without a provider field, so the
  // provider's name goes into its text. A 302 is an error too, here with an empty message.
  const std::pair<http::Response, EvaluationError> cases[] = {
      {response(401, body), EvaluationError::authentication("p", "m")},
      {response(403, body), EvaluationError::permission("p", "m")},
      {response(422, body), EvaluationError::invalid_request("p rejected the request: m")},
      {response(429, body, {{"retry-after-ms", "1500"}}), EvaluationError::rate_limit("p", "m", 1)},
      {response(429, body, {{"retry-after-ms", "400"}}), EvaluationError::rate_limit("p", "m", 0)},
      {response(429, body), EvaluationError::rate_limit("p", "m", std::nullopt)},
      {response(404, body), EvaluationError::api("p", 404, "m")},
      {response(503, "down"), EvaluationError::api("p", 503, "down")},
      {response(302, ""), EvaluationError::api("p", 302, "")},
  };
  for (const auto& [r, expected] : cases) {
    auto result = read_evaluation_response("p", r);
    ASSERT_FALSE(result) << r.status;
    EXPECT_EQ(result.error(), expected) << r.status;
  }
  EXPECT_EQ(EvaluationError::invalid_request("p rejected the request: m").message(),
            "invalid evaluation request: p rejected the request: m");
  // A 204 counts as success and its body is parsed like that of a 200.
  auto ok = read_evaluation_response("p", response(204, "[1]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Json::array({1}));
  auto not_json = read_evaluation_response("p", response(200, "<html>"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, EvaluationError::Kind::InvalidResponse);
  // Only the prefix is compared, because the rest of the text is the detail of the parse failure.
  EXPECT_TRUE(not_json.error().text.starts_with("response was not valid JSON: ")) << not_json.error().text;
}

// GoogleTest builds a new fixture for each test, so queued replies and request counts don't carry
// over from one test to the next.
class SendTest : public ::testing::Test {
 protected:
  EvaluationRequest request(uint32_t retries, std::chrono::milliseconds timeout = 5s) {
    EvaluationRequest r;
    r.max_retries = retries;
    r.timeout = timeout;
    return r;
  }
  EvaluationHttpRequest post() { return json_post(fake_.endpoint("/v1/systemone"), "k-123", Json::object()); }
  DecisionsFake fake_;
};

TEST_F(SendTest, RetriesStatusesWithTheAnswersHint) {
  // The 20 ms hints replace the normal backoff; without them the two waits would add 500 ms and 1
  // s. Two retries mean three requests at most, which is exactly what the queue holds.
  fake_.push({.status = 503, .body = "busy", .headers = {{"retry-after-ms", "20"}}});
  fake_.push({.status = 429, .body = "later", .headers = {{"retry-after-ms", "20"}}});
  fake_.push({.status = 200, .body = R"({"ok":true})"});
  auto response = send_evaluation_request("p", request(2), post());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Each attempt must carry the full key and body, so the sender can't give them away on the first
  // try.
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), "Bearer k-123");
    EXPECT_EQ(r.body, "{}");
  }
}

TEST_F(SendTest, WithoutRetriesTheFirstAnswerStands) {
  fake_.push({.status = 503, .body = "busy"});
  auto response = send_evaluation_request("p", request(0), post());
  // A 503 is still a successful transfer, so the result holds a response and not an error.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(fake_.request_count(), 1u);
}

// The time limit leaves a loaded machine room to deliver the request; a
// retry would take a second limit and more.
TEST_F(SendTest, ATimeoutIsNeverRetried) {
  fake_.push({.delay = 5s});
  auto started = std::chrono::steady_clock::now();
  // Three retries are allowed, so the single request counted below comes from the timeout rule and
  // not from a used-up budget.
  auto response = send_evaluation_request("p", request(3, 1s), post());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, EvaluationError::Kind::Transport);
  EXPECT_EQ(response.error().transport.kind, http::ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST(SendRefusedTest, ConnectionFailuresAreRetriedWithBackoff) {
  std::string url;
  {
    // The fake is destroyed at the end of this block while its address lives on in url, so the
    // later connection attempts are refused.
    DecisionsFake gone;
    url = gone.endpoint("/x");
  }
  EvaluationRequest r;
  r.max_retries = 2;
  auto started = std::chrono::steady_clock::now();
  auto response = send_evaluation_request("p", r, json_post(url, std::nullopt, Json::object()));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, EvaluationError::Kind::Transport);
  EXPECT_EQ(response.error().transport.kind, http::ErrorKind::Connect);
  EXPECT_GE(elapsed, 1500ms);  // 0.5 s, then 1 s
  // There is no wait after the last attempt: a third one would add 2 s, giving 3.5 s and breaking
  // this bound.
  EXPECT_LT(elapsed, 3s);
}

TEST_F(SendTest, TheStopTokenAbortsTheTransferAndTheWait) {
  // The first pass stops during a slow reply, the second during the pause before a retry. The 20 s
  // hint is below the 30 s cap, and the 5 s request timeout is well above the 2 s bound, so only
  // the stop can end either pass in time.
  for (bool during_wait : {false, true}) {
    if (during_wait) fake_.push({.status = 503, .headers = {{"retry-after", "20"}}});
    else fake_.push({.delay = 10s});
    std::stop_source stop;
    auto r = request(3);
    r.stop = stop.get_token();
    // The thread is declared after the stop source it refers to, so it is joined before that
    // source is destroyed, even when an assertion returns early. The 150 ms give the request time
    // to reach the stage under test.
    std::jthread trigger([&] {
      std::this_thread::sleep_for(150ms);
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto response = send_evaluation_request("p", r, post());
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().cancelled()) << response.error().debug();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  // Inputs of one, two and three bytes cover both padding lengths and none.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the standard
  // alphabet differs from the URL-safe one. All are above 0x7F, so sign extension of a signed char
  // would show up here as well.
  EXPECT_EQ(base64_encode("\xFB\xFF\xBF"), "+/+/");
}

}  // namespace
}  // namespace lumolib::evaluation
