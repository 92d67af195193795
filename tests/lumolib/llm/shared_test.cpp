/*
 * Checks the helpers that LLM providers share around a request: choosing the API key, merging
 * extra headers, sending the HTTP request and writing the reasoning effort member. The key and
 * header tests work on plain structs, while the send tests start an HttpFake, build a request with
 * post() and compare what the fake received with what the caller got back. Environment variables
 * and the log level are process-wide state, so the tests that change them also put them back.
 */
#include "lumolib/llm/providers/shared.hpp"

#include <gtest/gtest.h>

#include "lumolib/llm/providers/openrouter.hpp"
#include "lumolib/llm/providers/together.hpp"
#include "lumolib/llm/providers/xai.hpp"
#include "tests/lumolib/llm/fake_provider.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::HttpFake;

// Builds the JSON POST that the send tests share. It reads fake.url() at call time, and both
// callers start the fake first. The authorization header is set here so that an override can be
// told apart from it.
http::Request post(const HttpFake& fake, std::string path = "/v1/chat/completions") {
  http::Request request;
  request.method = "POST";
  request.url = fake.url() + path;
  request.body = R"({"model":"m"})";
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer provider-key"}};
  return request;
}

// Three states are walked through in order: no per-call key gives the provider's key, a per-call
// key replaces it, and with neither present the error names the variable to set. Presence of the
// optional decides, not its content.
TEST(ResolveApiKeyTest, PerCallKeyWinsEvenWhenEmpty) {
  testing::FakeProvider provider;
  ChatRequest request = new_chat_request({}, "m", 0);
  EXPECT_EQ(*resolve_api_key(request, provider), "env-key-1");
  request.per_call_api_key = "";
  EXPECT_EQ(*resolve_api_key(request, provider), "");
  request.per_call_api_key.reset();
  provider.key.reset();
  auto missing = resolve_api_key(request, provider);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "API key not found for provider fake: set FAKE_API_KEY");
}

TEST(ResolveApiKeyTest, GatewaysReadTheirOwnVariableOrNameIt) {
  const OpenRouterProvider openrouter;
  const TogetherProvider together;
  const XaiProvider xai;
  const std::vector<std::pair<const LlmProvider*, std::string>> cases = {
      {&openrouter, "OPENROUTER_API_KEY"}, {&together, "TOGETHER_API_KEY"}, {&xai, "XAI_API_KEY"}};
  // The inner block ends the first ScopedEnv before a second one for the same variable begins, so
  // the unset and set states never overlap.
  for (const auto& [provider, variable] : cases) {
    {
      wendro::testing::ScopedEnv env{{variable, std::nullopt}};
      auto missing = provider->api_key();
      ASSERT_FALSE(missing) << variable;
      EXPECT_EQ(missing.error().to_string(),
                "API key not found for provider " + provider->provider_name() + ": set " + variable);
    }
    wendro::testing::ScopedEnv env{{variable, "key-of-" + variable}};
    auto key = provider->api_key();
    ASSERT_TRUE(key) << variable;
    EXPECT_EQ(*key, "key-of-" + variable);
  }
}

TEST(ExtraHeadersTest, ValidOnesReplaceInvalidOnesAreSkipped) {
  http::Request request;
  request.headers = {{"Authorization", "Bearer provider-key"}, {"x-keep", "1"}};
  // Neither a missing map nor an empty one may change the two headers already there.
  apply_extra_headers(request, std::nullopt);
  apply_extra_headers(request, std::map<std::string, std::string>{});
  EXPECT_EQ(request.headers.size(), 2u);

  // Warnings are read from stderr, so the level must admit them before the capture starts. It goes
  // back to none afterwards to keep later tests quiet.
  wendro::log::set_level(wendro::log::Level::info);
  ::testing::internal::CaptureStderr();
  // Names match without regard to case, so AUTHORIZATION replaces Authorization. A space is not
  // allowed in a header name, and CR LF inside a value would end that header line and begin
  // another, so those two entries are dropped whole and only logged.
  apply_extra_headers(request, std::map<std::string, std::string>{{"AUTHORIZATION", "Bearer mine"},
                                                                  {"X-Model-Purpose", "judge"},
                                                                  {"bad name", "x"},
                                                                  {"x-split", "a\r\nx-evil: 1"}});
  std::string log = ::testing::internal::GetCapturedStderr();
  wendro::log::set_level(wendro::log::Level::none);
  EXPECT_EQ(*http::find_header(request.headers, "authorization"), "Bearer mine");
  EXPECT_EQ(*http::find_header(request.headers, "x-model-purpose"), "judge");
  EXPECT_EQ(*http::find_header(request.headers, "x-keep"), "1");
  EXPECT_FALSE(http::find_header(request.headers, "x-split"));
  EXPECT_FALSE(http::find_header(request.headers, "x-evil"));
  // Counting shows the override replaced the old header; a lookup alone would not reveal a
  // duplicate left behind it.
  size_t authorizations = 0;
  for (const auto& header : request.headers) authorizations += ascii_lowercase(header.name) == "authorization";
  EXPECT_EQ(authorizations, 1u);
  EXPECT_NE(log.find("skipping invalid extra header header=\"bad name\""), std::string::npos) << log;
  EXPECT_NE(log.find("skipping invalid extra header header=x-split"), std::string::npos) << log;
}

// A 500 comes back as a value with status, headers and body, leaving it to the caller to judge the
// status. The extra Authorization header must win over the one set by post().
TEST(SendProviderRequestTest, AnyStatusIsAnAnswer) {
  HttpFake fake;
  std::string body;  // the fake records requests before their bodies are read
  fake.server().Post("/v1/chat/completions", [&body](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.status = 500;
    res.set_header("x-request-id", "r1");
    res.set_content("{\"error\":\"boom\"}", "application/json");
  });
  fake.start();
  auto answer = send_provider_request(post(fake), std::nullopt,
                                      std::map<std::string, std::string>{{"Authorization", "Bearer override"}});
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->header("X-Request-Id"), "r1");
  EXPECT_EQ(answer->body, "{\"error\":\"boom\"}");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer override");
  EXPECT_EQ(body, R"({"model":"m"})");
}

// The fake sends one byte at once and then stalls for 2 s, so a limit covering only the connection
// or the headers would not fire. With a 1 s limit, ending before 1.9 s proves that the wait for
// the body was cut short.
TEST(SendProviderRequestTest, TimeLimitBoundsTheBody) {
  HttpFake fake;
  fake.server().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // The offset is 0 on the first call and 1 once the byte is written, which selects the
      // stalling branch.
      if (offset == 0) {
        sink.write("a", 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      sink.done();
      return true;
    });
  });
  fake.start();
  auto started = std::chrono::steady_clock::now();
  auto answer = send_provider_request(post(fake, "/slow"), std::chrono::seconds(1), std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  ASSERT_NE(answer.error().find_detail<http::Error>(), nullptr);
  EXPECT_EQ(answer.error().find_detail<http::Error>()->kind, http::ErrorKind::Timeout);
}

TEST(ReasoningEffortFieldTest, WritesStringOrNull) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.key("model");
  // The writer appends to the same string, so the value is added by hand right after its key. The
  // writer then supplies the comma before the next member.
  out += "\"m\"";
  write_reasoning_effort_field(writer, "high");
  writer.finish();
  EXPECT_EQ(out, R"({"model":"m","reasoning_effort":"high"})");
  std::string alone;
  JsonObjectWriter first(alone);
  // No effort still writes the member, as an explicit null, and as the first member it gets no
  // leading comma.
  write_reasoning_effort_field(first, std::nullopt);
  first.finish();
  EXPECT_EQ(alone, R"({"reasoning_effort":null})");
}

}  // namespace
}  // namespace lumolib::llm
