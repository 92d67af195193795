// Whole exchanges with a loopback gateway, over HTTP and over the pooled
// WebSocket, through the factory's provider.
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "tests/support/gateway_fake.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::GatewayFake;
using wendro::testing::GatewayReply;
using wendro::testing::GatewayUpgrade;
using Kind = GatewayReply::Kind;

// Every test gets its own fixture object and so its own GatewayFake, which is why tests can
// compare absolute counts of posts, upgrades and frames. Settings reach the provider through
// environment variables, which outlive a test, so they are set and cleared around each one. A test
// scripts replies with then() or upgrade_then(), sends through call(), and then reads what the
// fake recorded; with nothing scripted the fake answers "ok".
class GatewayExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes values left by the shell or an earlier test, since headers and error texts are
    // compared exactly. A leftover STAVRIN_API_KEY, for example, would change the wording expected
    // for a 401.
    for (const char* name : {"STAVRIN_API_URL", "STAVRIN_API_KEY", "OPENROUTER_APP_TITLE", "OPENROUTER_HTTP_REFERER",
                             "OPENROUTER_APP_CATEGORIES"})
      ::unsetenv(name);
    ::setenv("STAVRIN_API_URL", fake.url().c_str(), 1);
  }
  // Runs even after a failed ASSERT has left the test body early, so a key set halfway through a
  // test does not reach the next one.
  void TearDown() override {
    ::unsetenv("STAVRIN_API_URL");
    ::unsetenv("STAVRIN_API_KEY");
  }

  // The system message ends up as "instructions" in the body and the user message as the single
  // "input" item. Retries default to 0, so one scripted reply meets one attempt, and the 10 ms
  // base delay keeps retrying tests short.
  static ChatRequest request(bool websocket, uint32_t retries = 0) {
    Message system;
    system.role = "system";
    system.content = "You verify.";
    Message user;
    user.role = "user";
    user.content = "Done?";
    ChatRequest r = new_chat_request({system, user}, "auto", 0);
    r.max_retries = retries;
    r.retry_base_delay = std::chrono::milliseconds(10);
    r.stavrin_websocket = websocket;
    return r;
  }

  // Goes back to the factory on every call and keeps nothing here, so a connection reused between
  // two calls must be held behind the factory. The request is taken by value, which lets a test
  // send the same one again.
  static wendro::Result<ProviderResponse> call(ChatRequest r) {
    auto selection = ProviderFactory::get_provider_for_model("stavrin:auto");
    EXPECT_TRUE(selection);
    return selection->provider->chat_completion(std::move(r));
  }

  // Being a member, it is constructed before SetUp asks for its URL.
  GatewayFake fake;
};

TEST_F(GatewayExchange, PostsTheCanonicalBodyWithTheKeyFromTheEnvironment) {
  ::setenv("STAVRIN_API_KEY", "K", 1);
  ::setenv("OPENROUTER_APP_TITLE", "wendro", 1);
  auto answer = call(request(false));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "ok");
  ::unsetenv("STAVRIN_API_KEY");
  ::unsetenv("OPENROUTER_APP_TITLE");
  // The second call runs in the same process with both variables gone, which shows that they are
  // read for each call and not remembered from the first.
  ASSERT_TRUE(call(request(false)));

  auto posts = fake.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/v1/completions");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer K");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("X-Title"), "wendro");
  // Compared as text, not as parsed JSON: keys must be in alphabetical order with no spaces
  // between tokens.
  EXPECT_EQ(posts[0].body,
            R"({"input":[{"content":"Done?","role":"user","type":"message"}],"instructions":"You verify.","model":"auto"})");
  EXPECT_FALSE(posts[1].has_header("Authorization"));
  EXPECT_FALSE(posts[1].has_header("X-Title"));
}

TEST_F(GatewayExchange, AnEmptyOwnKeySendsNoAuthorization) {
  ::setenv("STAVRIN_API_KEY", "K", 1);
  ChatRequest r = request(false);
  // An empty string still counts as a key given for this call. It overrides the "K" in the
  // environment and, being empty, leaves the header out.
  r.per_call_api_key = "";
  ASSERT_TRUE(call(r));
  ASSERT_EQ(fake.posts().size(), 1u);
  EXPECT_FALSE(fake.posts()[0].has_header("Authorization"));
}

TEST_F(GatewayExchange, AddressRefusalsSendNothing) {
  // The ftp and credential cases use the fake's real port, so a request that slipped past the
  // check would show up in its recordings.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid STAVRIN_API_URL"},
      {"ftp://127.0.0.1:" + std::to_string(fake.port()), "STAVRIN_API_URL must use http, https, ws, or wss"},
      {"http://u:p@127.0.0.1:" + std::to_string(fake.port()),
       "STAVRIN_API_URL must have a host and no embedded credentials; use STAVRIN_API_KEY"},
  };
  for (const auto& [base, message] : cases) {
    ::setenv("STAVRIN_API_URL", base.c_str(), 1);
    // Both transports must refuse with the same text, so the address check has to come before
    // either one connects.
    for (bool websocket : {false, true}) {
      auto answer = call(request(websocket));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().to_string(), message);
    }
  }
  EXPECT_TRUE(fake.posts().empty());
  EXPECT_TRUE(fake.upgrades().empty());

  ::setenv("STAVRIN_API_URL", ("ws://127.0.0.1:" + std::to_string(fake.port()) + "//").c_str(), 1);
  ASSERT_TRUE(call(request(false)));
  ASSERT_EQ(fake.posts().size(), 1u);
  EXPECT_EQ(fake.posts()[0].path, "/v1/completions");
}

TEST_F(GatewayExchange, ARejectedKeyIsReportedAfterOneRequest) {
  fake.then(GatewayReply::answer(R"({"error":{"message":"bad key"}})", 401));
  // Three retries are allowed, yet a 401 is final. A second attempt would have received the fake's
  // default answer and turned the failure into a success.
  auto answer = call(request(false, 3));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "Stavrin API error 401: no Stavrin key is set — run `sentrel login` to sign in. Server said: bad key");
  EXPECT_EQ(fake.posts().size(), 1u);
}

TEST_F(GatewayExchange, AnOverloadedGatewayIsAskedAgainAfterItsRetryAfter) {
  fake.then(GatewayReply::answer("busy", 503, {{"retry-after", "2"}}));
  ChatRequest r = request(false, 1);
  auto notices = std::make_shared<std::vector<RetryNotice>>();
  // The notifier is a shared const function, so the lambda appends through a captured shared_ptr,
  // which also keeps the list alive as long as the notifier itself.
  r.retry_notifier = std::make_shared<const std::function<void(const RetryNotice&)>>(
      [notices](const RetryNotice& notice) { notices->push_back(notice); });
  auto answer = call(r);
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto posts = fake.posts();
  ASSERT_EQ(posts.size(), 2u);
  // Measured between arrivals at the gateway. The header's 2 seconds must win over the 10 ms base
  // delay, and the notice below must report that same delay.
  EXPECT_GE(posts[1].at - posts[0].at, std::chrono::seconds(2));
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ(notices->at(0).message, "HTTP 503");
  EXPECT_EQ(notices->at(0).attempt, 1u);
  EXPECT_EQ(notices->at(0).max_retries, 1u);
  EXPECT_EQ(notices->at(0).delay, std::chrono::seconds(2));
}

TEST_F(GatewayExchange, NoKeyItSentAppearsInAnyFailure) {
  ::setenv("STAVRIN_API_KEY", "sk-env-1", 1);
  // One retry means two attempts, so two failures are queued; with only one, the second attempt
  // would succeed and there would be no final error to inspect.
  fake.then(GatewayReply::answer("quota for sk-env-1 spent", 500));
  fake.then(GatewayReply::answer("quota for sk-env-1 spent", 500));
  // The line about the failed attempt is looked for in debug output on stderr. The level is
  // restored before the first ASSERT, so a failure cannot leave later tests logging.
  wendro::log::set_level(wendro::log::Level::debug);
  ::testing::internal::CaptureStderr();
  auto overloaded = call(request(false, 1));
  const std::string log = ::testing::internal::GetCapturedStderr();
  wendro::log::set_level(wendro::log::Level::none);
  ASSERT_FALSE(overloaded);
  EXPECT_EQ(overloaded.error().to_string(), "Stavrin API error 500 Internal Server Error: quota for [redacted] spent");
  EXPECT_NE(log.find("API request attempt 1 failed: Stavrin API error 500 Internal Server Error: quota for [redacted]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sk-env-1"), std::string::npos) << log;

  fake.then(GatewayReply::answer(R"({"error":{"message":"sk-env-1 is unknown"}})", 403));
  // Over the WebSocket the 403 arrives inside an envelope, and the key must be redacted there as
  // well.
  auto refused = call(request(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Stavrin API error 403: [redacted] is unknown");

  ChatRequest own = request(false);
  // The environment still holds sk-env-1, but the key passed with the call is the one used, so it
  // is the one to redact, and the 401 wording refers to it.
  own.per_call_api_key = "sk-own-2";
  fake.then(GatewayReply::answer(R"({"error":{"message":"sk-own-2 rejected"}})", 401));
  auto rejected = call(own);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().to_string(),
            "Stavrin API error 401: the Stavrin key passed for this request was rejected. Server said: [redacted] rejected");
}

TEST_F(GatewayExchange, OneSessionRidesOneConnectionWithTheHttpBytes) {
  ::setenv("STAVRIN_API_KEY", "K", 1);
  // This post supplies the reference bytes that the WebSocket frames are compared with below.
  ASSERT_TRUE(call(request(false)));
  for (int i = 0; i < 2; ++i) {
    ChatRequest r = request(true);
    r.session_id = "s-one";
    auto answer = call(r);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->content, "ok");
  }
  auto upgrades = fake.upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].path, "/v1/completions");
  EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer K");
  auto frames = fake.frames();
  ASSERT_EQ(frames.size(), 2u);
  // The HTTP request had no session id and the frames' requests did, so equal bytes also show that
  // the session id is not sent in the body.
  EXPECT_EQ(frames[0], fake.posts().at(0).body);
  EXPECT_EQ(frames[1], frames[0]);

  // Another key never rides that connection.
  ::setenv("STAVRIN_API_KEY", "K2", 1);
  ChatRequest other = request(true);
  other.session_id = "s-one";
  ASSERT_TRUE(call(other));
  EXPECT_EQ(fake.upgrades().size(), 2u);
}

TEST_F(GatewayExchange, TwoRequestsOfOneSessionTakeTurnsOnOneConnection) {
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed; the joins come before any element is read.
  std::vector<wendro::Result<ProviderResponse>> answers(2);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&answers, i] {
      ChatRequest r = request(true);
      r.session_id = "s-together";
      answers[i] = call(r);
    });
  for (auto& caller : callers) caller.join();
  for (const auto& answer : answers) EXPECT_TRUE(answer) << answer.error().to_string();
  // Whichever thread comes first, the other must wait for the session's connection instead of
  // opening a second one.
  EXPECT_EQ(fake.upgrades().size(), 1u);
  EXPECT_EQ(fake.frames().size(), 2u);
}

TEST_F(GatewayExchange, AConnectionClosedWhileParkedIsReplacedQuietly) {
  GatewayReply closing = GatewayReply::answer(GatewayFake::ok_body());
  // The fake answers and then closes, so the first call succeeds but leaves a dead connection
  // parked.
  closing.close_after = true;
  fake.then(closing);
  ChatRequest r = request(true);
  r.session_id = "s-closed";
  ASSERT_TRUE(call(r));
  // Gives the close time to arrive. Without the pause the next call could find the connection
  // still apparently open and take a different path.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  wendro::log::set_level(wendro::log::Level::debug);
  ::testing::internal::CaptureStderr();
  auto again = call(r);
  const std::string log = ::testing::internal::GetCapturedStderr();
  wendro::log::set_level(wendro::log::Level::none);
  // The request allows no retries, so success here means that replacing a dead parked connection
  // does not count as one.
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(fake.upgrades().size(), 2u);
  EXPECT_NE(log.find("Discarding unavailable idle WebSocket provider=stavrin"), std::string::npos) << log;
}

TEST_F(GatewayExchange, BadRepliesEndTheCallAfterOneAttempt) {
  struct Case {
    GatewayReply reply;
    std::string error;
  };
  const Case cases[] = {
      {GatewayReply::answer("{}", 200, {{"Content-Type", "application/json"}}),
       "Stavrin WebSocket envelope header names must be lowercase"},
      {GatewayReply::raw_text(R"({"status":200,"headers":{},"body":{},"id":"x"})"), "Malformed Stavrin WebSocket envelope"},
      {GatewayReply::answer("{}", 600), "Invalid Stavrin WebSocket envelope status"},
      {GatewayReply::of(Kind::Close, 1001),
       "Stavrin WebSocket closed before its reply (code Away); request outcome is unknown, not retried"},
      {GatewayReply::of(Kind::Binary), "Stavrin WebSocket returned binary data; expected a JSON text envelope"},
      {GatewayReply::of(Kind::Disconnect),
       "Stavrin WebSocket disconnected before its reply; request outcome is unknown, not retried"},
  };
  size_t frames = 0;
  for (const auto& c : cases) {
    fake.then(c.reply);
    // Two retries are allowed and none may be used. After a close or disconnect the request may
    // already have been carried out, so sending it again could run it twice.
    auto answer = call(request(true, 2));
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error().outermost(), c.error);
    // The fake's count runs across all cases: after the third it must be 3, and one resend would
    // make it 4.
    frames += 1;
    EXPECT_EQ(fake.frames().size(), frames) << c.error;
  }
}

TEST_F(GatewayExchange, AnOverloadedReplyIsAskedAgainOnANewConnection) {
  fake.then(GatewayReply::answer("{}", 503, {{"retry-after", "0"}}));
  ChatRequest r = request(true, 1);
  r.session_id = "s-retry";
  auto answer = call(r);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(fake.frames().size(), 2u);
  // Two frames over two upgrades: the 503 ended the first connection, although both attempts
  // belong to the same session.
  EXPECT_EQ(fake.upgrades().size(), 2u);

  // A refusal of a later request closes the parked connection too.
  fake.then(GatewayReply::answer(R"({"error":{"message":"gone"}})", 404));
  // This request travels on the connection parked by the successful retry. The 404 then closes it,
  // so the call after it brings the upgrades from 2 to 3.
  auto missing = call(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Stavrin API error 404: gone");
  ASSERT_TRUE(call(r));
  EXPECT_EQ(fake.upgrades().size(), 3u);
}

TEST_F(GatewayExchange, UpgradeRefusalsAreWordedLikeAnswers) {
  // The refusal is a plain HTTP answer to the upgrade itself, before any frame is sent, and a 401
  // stays final despite the two retries.
  fake.upgrade_then({401, {}, R"({"error":{"message":"bad key"}})", false});
  auto rejected = call(request(true, 2));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().to_string(),
            "Stavrin API error 401: no Stavrin key is set — run `sentrel login` to sign in. Server said: bad key");
  EXPECT_EQ(fake.upgrades().size(), 1u);

  fake.upgrade_then({503, {{"Retry-After", "0"}}, "overloaded", false});
  auto overloaded = call(request(true, 0));
  ASSERT_FALSE(overloaded);
  EXPECT_EQ(overloaded.error().to_string(), "Stavrin API error 503 Service Unavailable");
  // The same 503 that failed the call with no retries is recovered from with one, because the next
  // upgrade is accepted.
  fake.upgrade_then({503, {}, "overloaded", false});
  EXPECT_TRUE(call(request(true, 1)));
}

TEST_F(GatewayExchange, AnOversizedRequestOpensNoConnection) {
  ChatRequest r = request(true);
  // The user text alone is 16,777,216 bytes, exactly 16 MiB, so the JSON around it pushes the
  // message over the limit. The size must be checked before connecting, as no upgrade is recorded.
  r.messages[1].content.assign(16u * 1024 * 1024, 'x');
  auto answer = call(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Stavrin WebSocket request exceeds the 16 MiB limit");
  EXPECT_TRUE(fake.upgrades().empty());
}

TEST_F(GatewayExchange, AWithheldReplyEndsAtTheRequestDeadline) {
  fake.then(GatewayReply::of(Kind::Withhold));
  ChatRequest r = request(true, 3);
  r.request_timeout = std::chrono::milliseconds(500);
  auto started = std::chrono::steady_clock::now();
  auto answer = call(r);
  ASSERT_FALSE(answer);
  // The 500 ms limit is printed in seconds, as 0.5s. The 5 second bound below is loose to allow
  // for slow machines.
  EXPECT_EQ(answer.error().outermost(), "Stavrin WebSocket timed out after 0.5s");
  EXPECT_TRUE(has_provider_error(answer.error(), ProviderError::Kind::TimeoutError));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(GatewayExchange, ACancelledCallStopsWaitingForItsReply) {
  fake.then(GatewayReply::of(Kind::Withhold));
  std::stop_source cancel;
  ChatRequest r = request(true);
  r.cancel_signal = cancel.get_token();
  // call() blocks this thread, so the stop request has to come from another one, 200 ms into the
  // wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.request_stop();
  });
  auto answer = call(r);
  // Joined before the first ASSERT: returning early with a joinable std::thread would terminate
  // the whole test program.
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(has_provider_error(answer.error(), ProviderError::Kind::Cancelled)) << answer.error().to_string();
}

}  // namespace
}  // namespace lumolib::llm
