/*
 * Runs the OpenRouter provider against a scripted HTTP server and checks the exact requests it
 * posts and what it makes of the answers. A chat call may first fetch the model catalog, which
 * lives outside the provider object, so the fixture clears it around each test. Replies must be
 * scripted before the call, and the recorded requests are read afterwards. The later tests need no
 * server: they pass a parsed catalog, or null, straight to the body builder, or ask the provider
 * for prices and limits.
 */
#include "lumolib/llm/providers/openrouter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/scripted_http.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::ScopedEnv;
using wendro::testing::ScriptedHttp;
using wendro::testing::ScriptedReply;

constexpr const char* kChatPath = "/api/v1/chat/completions";
// No setting carries this path. The fixture configures the chat URL alone, so the provider has to
// derive the catalog address from it for these requests to reach the same server.
constexpr const char* kModelsPath = "/api/v1/models";

// The extra brace level around the message makes `choices` an array holding one object. The reply
// is one whole JSON document although the request asks for a stream, so tests using it also rely
// on the provider accepting an unstreamed answer.
std::string answer_body(const Json& message, const Json& usage) {
  return Json{{"id", "gen-1"}, {"choices", {{{"message", message}, {"finish_reason", "stop"}}}}, {"usage", usage}}.dump();
}

Message user(std::string text) {
  Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

class OpenRouterTest : public ::testing::Test {
 protected:
  // The catalog is shared by the whole process and outlives any provider. Without clearing it at
  // both ends, a test counting catalog fetches would depend on which test ran before it.
  void SetUp() override { forget_openrouter_catalog(); }
  void TearDown() override { forget_openrouter_catalog(); }

  // With no retries and no delay, one call makes one chat post, so request counts stay exact. A
  // test about retries raises `max_retries` itself and still runs without waiting.
  ChatRequest request(std::string model = "anthropic/claude-opus-4.5") {
    ChatRequest r = new_chat_request({user("hi")}, model, 0);
    r.retry_base_delay = Duration::zero();
    r.max_retries = 0;
    return r;
  }

  // Must stay declared before `env`, whose initializer calls `fake.url()`; members are constructed
  // in declaration order and destroyed in reverse.
  ScriptedHttp fake;
  // The nullopt entries keep values from the surrounding environment out of the tests, which
  // expect the default title and no categories header.
  ScopedEnv env{{"OPENROUTER_API_KEY", "sk-env-secret"},
                {"OPENROUTER_API_URL", fake.url() + kChatPath},
                {"OPENROUTER_APP_TITLE", std::nullopt},
                {"OPENROUTER_APP_CATEGORIES", std::nullopt},
                {"OPENROUTER_HTTP_REFERER", std::nullopt}};
};

TEST_F(OpenRouterTest, PlainRequestIsTheMinimalBodyWithAttribution) {
  fake.on(kChatPath, {200, answer_body({{"content", "ok"}}, Json::object())});
  auto response = OpenRouterProvider().chat_completion(request("some/model"));
  ASSERT_TRUE(response) << response.error().to_string();
  auto posts = fake.requests(kChatPath);
  ASSERT_EQ(posts.size(), 1u);
  // The comparison is on the raw text, so it pins key order as well as the absence of further
  // fields: any parameter newly sent by default breaks this test.
  EXPECT_EQ(posts[0].body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"some/model","provider":{"allow_fallbacks":true,)"
            R"("order":["Anthropic","OpenAI","Amazon Bedrock","Azure","Cloudflare","Google Vertex","xAI"]},)"
            R"("stream":true,"usage":{"include":true}})");
  EXPECT_EQ(posts[0].header("X-Title"), "lumolib");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer sk-env-secret");
  EXPECT_FALSE(posts[0].headers.count("X-OpenRouter-Categories"));
  EXPECT_EQ(fake.requests(kModelsPath).size(), 1u);  // the catalog answered 404
}

// Three calls cause two fetches. The first gets a 401 and leaves nothing stored, the second
// fetches again and keeps the result, and the third reuses it. The failed fetch does not fail its
// chat call. The `:batch` suffix is left out of the lookup, since the catalog lists plain
// `vendor/m`.
TEST_F(OpenRouterTest, CatalogIsFetchedOnceAndAgainAfterAFailedFill) {
  const std::string catalog =
      R"({"data":[{"id":"vendor/m","supported_parameters":["repetition_penalty"],"reasoning":{"mandatory":false}}]})";
  fake.on(kModelsPath, {401, "no"}).on(kModelsPath, {200, catalog});
  // One scripted reply serves all three posts: the last reply for a path keeps being used once the
  // earlier ones are spent.
  fake.on(kChatPath, {200, answer_body({{"content", "ok"}}, Json::object())});
  OpenRouterProvider provider;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(provider.chat_completion(request("vendor/m:batch")));
  EXPECT_EQ(fake.requests(kModelsPath).size(), 2u);
  auto posts = fake.requests(kChatPath);
  // The first body was built with no catalog, so the penalty is left out; the third was built with
  // one that lists the parameter. The test sets no penalty itself, so 1.1 is a default that is
  // sent once the catalog confirms support.
  EXPECT_FALSE(Json::parse(posts[0].body).contains("repetition_penalty"));
  EXPECT_EQ(Json::parse(posts[2].body)["repetition_penalty"], 1.1);
  EXPECT_EQ(fake.requests(kModelsPath)[0].header("Authorization"), "Bearer sk-env-secret");
}

TEST_F(OpenRouterTest, EmptyCatalogIsNotKept) {
  // A successful answer with no models counts as not filled. Nothing is stored, so the second call
  // fetches again and the current catalog stays null.
  fake.on(kModelsPath, {200, R"({"data":[]})"});
  fake.on(kChatPath, {200, answer_body({{"content", "ok"}}, Json::object())});
  OpenRouterProvider provider;
  ASSERT_TRUE(provider.chat_completion(request()));
  ASSERT_TRUE(provider.chat_completion(request()));
  EXPECT_EQ(fake.requests(kModelsPath).size(), 2u);
  EXPECT_EQ(openrouter_catalog_now(), nullptr);
}

TEST_F(OpenRouterTest, RetryableStatusIsRetriedAndReported) {
  fake.on(kChatPath, {502, "upstream down for sk-env-secret", "text/plain"});
  ChatRequest r = request();
  // `max_retries` counts the tries after the first one, so 2 gives three posts when the 502
  // repeats.
  r.max_retries = 2;
  auto response = OpenRouterProvider().chat_completion(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(fake.requests(kChatPath).size(), 3u);
  // The upstream text is quoted in the error, but the API key inside it is replaced before the
  // caller sees it.
  EXPECT_EQ(response.error().to_string(), "OpenRouter API error 502 Bad Gateway: upstream down for [redacted]");
}

TEST_F(OpenRouterTest, AnswerErrors) {
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // The last two replies also have empty `choices`, yet the error is about `usage`, which shows
  // that the usage record is read before the choices are counted. A token count of `12.0` is
  // refused even though its value is whole.
  const Case cases[] = {
      {{400, "bad", "text/plain"}, "OpenRouter API error 400 Bad Request: bad"},
      {{200, R"({"id":"x","choices":[],"usage":{}})"}, "No choices in OpenRouter response"},
      {{200, R"({"id":"x","choices":[]})"}, "missing field `usage`"},
      {{200, R"({"id":"x","choices":[],"usage":{"prompt_tokens":12.0}})"}, "invalid type: floating point `12.0`, expected u64"},
  };
  for (const auto& c : cases) {
    // Drops the scripted reply of the previous case but keeps the recorded requests, which is why
    // the count after the loop still reaches 4.
    fake.clear(kChatPath);
    fake.on(kChatPath, c.reply);
    auto response = OpenRouterProvider().chat_completion(request());
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().to_string().find(c.error), std::string::npos) << response.error().to_string();
  }
  EXPECT_EQ(fake.requests(kChatPath).size(), 4u);  // a 400 is not retried
}

TEST_F(OpenRouterTest, UsageCostReasoningAndToolCalls) {
  // Of the four details, two have a string `text`; the one without text and the one with a number
  // are skipped when the thinking text is joined. The second tool call has a type other than
  // `function` and is dropped.
  Json message = {{"content", "done"},
                  {"reasoning_details", {{{"text", "a"}}, {{"type", "x"}}, {{"text", 5}}, {{"text", "b"}}}},
                  {"tool_calls",
                   {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", R"({"x":1})"}}}},
                    {{"id", "c2"}, {"type", "other"}, {"function", {{"name", "g"}, {"arguments", "{}"}}}}}}};
  // The prompt count includes cached tokens, so input is 1000 - 200 = 800. Reasoning is reported
  // as 0 although there is thinking text, so it is estimated from the text's 4 bytes as 1 and
  // taken out of the output: 50 - 1 = 49. The total stays 800 + 200 + 1 + 49 = 1050.
  Json usage = {{"prompt_tokens", 1000},
                {"completion_tokens", 50},
                {"prompt_tokens_details", {{"cached_tokens", 200}}},
                {"completion_tokens_details", {{"reasoning_tokens", 0}}},
                {"cost", 0.0015}};
  fake.on(kChatPath, {200, answer_body(message, usage)});
  auto response = OpenRouterProvider().chat_completion(request());
  ASSERT_TRUE(response) << response.error().to_string();
  const TokenUsage& u = response->exchange.usage;
  EXPECT_EQ(u.input_tokens, 800u);
  EXPECT_EQ(u.cached_tokens, 200u);
  EXPECT_EQ(u.reasoning_tokens, 1u);  // "a\n\nb" is 4 bytes
  EXPECT_EQ(u.output_tokens, 49u);
  EXPECT_EQ(u.total_tokens, 1050u);
  EXPECT_EQ(u.cost, 0.0015);
  ASSERT_TRUE(response->thinking);
  EXPECT_EQ(response->thinking->content, "a\n\nb");
  ASSERT_TRUE(response->tool_calls);
  ASSERT_EQ(response->tool_calls->size(), 1u);
  EXPECT_EQ((*response->tool_calls)[0].arguments, Json({{"x", 1}}));
  const Json& kept = response->exchange.response;
  EXPECT_EQ(kept["output_items"]["provider"], "openrouter");
  // The details are kept whole, including the entries that gave no thinking text. They sit in the
  // first tool call's `meta`, the place the body builder reads them from when the message is sent
  // again.
  EXPECT_EQ(kept["tool_calls"][0]["meta"]["reasoning_details"], message["reasoning_details"]);
}

// The refusal comes before any network use: the server sees neither a chat post nor a catalog
// fetch.
TEST_F(OpenRouterTest, ToolChoiceIsRefusedBeforeSending) {
  auto response = OpenRouterProvider().chat_completion_with_tool_choice(request(), ToolChoice{});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(), "Provider 'openrouter' does not support the requested tool choice");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(OpenRouterBodyTest, EffortIsFittedToTheCatalog) {
  // The entries differ in ways that matter below: `m/must-empty` has no `supported_efforts` key,
  // while `m/all` has it set to null, which is read as no restriction.
  auto catalog = read_openrouter_catalog(
      R"({"data":[{"id":"m/low-med","reasoning":{"mandatory":false,"supported_efforts":["low","medium"]}},)"
      R"({"id":"m/med-x","reasoning":{"mandatory":false,"supported_efforts":["medium","xhigh"]}},)"
      R"({"id":"m/min","reasoning":{"mandatory":false,"supported_efforts":["minimal"]}},)"
      R"({"id":"m/must","reasoning":{"mandatory":true,"supported_efforts":["low","high"]}},)"
      R"({"id":"m/must-empty","reasoning":{"mandatory":true}},)"
      R"({"id":"m/all","reasoning":{"mandatory":true,"supported_efforts":null}}]})");
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  struct Case {
    std::string model;
    ReasoningEffort effort;
    Json reasoning;         // null: absent
    Json reasoning_effort;  // null: absent
  };
  const Json off = {{"enabled", false}};
  // An effort the model lacks moves up to the next one offered, as High becomes `xhigh` for
  // `m/med-x`, and down when nothing higher exists, as High becomes `medium` for `m/low-med`. None
  // switches reasoning off, but a mandatory model gets its lowest effort instead, or no field when
  // it names no efforts. For a model outside the catalog, XHigh is lowered to `high`.
  // `M/Must:free` shows that case and suffix are ignored in the lookup.
  const Case cases[] = {
      {"m/low-med", ReasoningEffort::High, nullptr, "medium"},
      {"m/med-x", ReasoningEffort::High, nullptr, "xhigh"},
      {"m/min", ReasoningEffort::Max, nullptr, "minimal"},
      {"M/Must:free", ReasoningEffort::None, nullptr, "low"},
      {"m/must-empty", ReasoningEffort::None, nullptr, nullptr},
      {"m/all", ReasoningEffort::None, nullptr, "minimal"},
      {"m/low-med", ReasoningEffort::None, off, nullptr},
      {"unknown", ReasoningEffort::XHigh, nullptr, "high"},
      {"unknown", ReasoningEffort::None, off, nullptr},
  };
  for (const auto& c : cases) {
    ChatRequest r = new_chat_request({user("hi")}, c.model, 0);
    r.reasoning_effort = c.effort;
    auto body = build_openrouter_request_body(r, &*catalog);
    ASSERT_TRUE(body);
    // `value()` with a null default turns a missing key into the null that the table uses for
    // absent.
    EXPECT_EQ(body->value("reasoning", Json()), c.reasoning) << c.model;
    EXPECT_EQ(body->value("reasoning_effort", Json()), c.reasoning_effort) << c.model;
  }
}

// A schema request sets `require_parameters`, which limits routing to upstreams supporting every
// parameter sent. Parameters the catalog does not confirm are therefore left out, or they could
// rule out upstreams that would otherwise serve the request. Here `tool_choice` alone is
// confirmed.
TEST(OpenRouterBodyTest, SchemaRequestWithdrawsUnconfirmedParameters) {
  auto catalog = read_openrouter_catalog(R"({"data":[{"id":"m/x","supported_parameters":["tool_choice"]}]})");
  ASSERT_TRUE(catalog);
  ChatRequest r = new_chat_request({user("hi")}, "m/x", 0);
  r.reasoning_effort = ReasoningEffort::High;
  // Given as b, a, C and expected as C, a, b: tools are sorted by name in byte order, where
  // capitals come before small letters.
  r.tools = std::vector<ToolDefinition>{{"b", "", {}, Json::object(), {}}, {"a", "", {}, Json::object(), {}},
                                        {"C", "", {}, Json::object(), {}}};
  r.response_format = ResponseFormat{Json{{"type", "object"}}, ResponseFormat::Kind::MatchSchema, true};
  auto body = build_openrouter_request_body(r, &*catalog);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["provider"]["require_parameters"], true);
  EXPECT_EQ((*body)["tool_choice"], "auto");
  EXPECT_FALSE(body->contains("parallel_tool_calls"));
  EXPECT_FALSE(body->contains("reasoning_effort"));
  EXPECT_EQ((*body)["response_format"]["json_schema"]["schema"]["additionalProperties"], false);
  EXPECT_EQ((*body)["tools"][0]["function"]["name"], "C");
  EXPECT_EQ((*body)["tools"][2]["function"]["name"], "b");

  r.response_format = ResponseFormat{std::nullopt, ResponseFormat::Kind::AnyObject, false};
  // Without a schema to match there is no such routing limit, so both withdrawn parameters return,
  // even with a null catalog.
  body = build_openrouter_request_body(r, nullptr);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["parallel_tool_calls"], true);
  EXPECT_EQ((*body)["reasoning_effort"], "high");
}

TEST(OpenRouterBodyTest, MessagesCarryCacheMarksMediaAndReplayedDetails) {
  Message cached = user("hi");
  cached.cached = true;
  Message assistant;
  assistant.role = "assistant";
  // Content of whitespace alone beside tool calls is sent as null, not as text.
  assistant.content = " \n ";
  // This is the stored form of a call, with arguments as JSON. The wire form nests them under
  // `function` as a string, and the reasoning details move from `meta` up to the message.
  assistant.tool_calls = Json::array({{{"id", "c1"}, {"name", "f"}, {"arguments", {{"x", 1}}},
                                       {"meta", {{"reasoning_details", {{{"text", "r"}}}}}}}});
  Message broken = assistant;
  // An object where an array of calls is expected makes the whole build fail; the call is not
  // silently dropped.
  broken.tool_calls = Json::object();
  ChatRequest r = new_chat_request({cached, assistant}, "m", 0);
  auto body = build_openrouter_request_body(r, nullptr);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"][0]["content"],
            Json::array({{{"type", "text"}, {"text", "hi"}, {"cache_control", {{"type", "ephemeral"}}}}}));
  EXPECT_TRUE((*body)["messages"][1]["content"].is_null());
  EXPECT_EQ((*body)["messages"][1]["tool_calls"][0]["function"]["arguments"], R"({"x":1})");
  EXPECT_EQ((*body)["messages"][1]["reasoning_details"], Json::array({{{"text", "r"}}}));
  r.messages = {broken};
  EXPECT_FALSE(build_openrouter_request_body(r, nullptr));
}

TEST(OpenRouterOperationsTest, PricesAndLimits) {
  OpenRouterProvider p;
  // Vendor, model and suffix match in any case. The batch price is half of the 1.25 that the
  // reference table lists for `gpt-5`.
  EXPECT_EQ(p.model_pricing("OPENAI/GPT-5:BATCH")->input_price, 0.625);
  EXPECT_EQ(p.model_pricing("google/gemini-3-pro-image"), (ModelPricing{2.0, 12.0, 0.375, 0.2}));
  // A `:free` model has a known price of zero, which differs from the empty result for an unknown
  // model further down.
  EXPECT_EQ(p.model_pricing("liquid/lfm-3-1.7b:free"), (ModelPricing{0, 0, 0, 0}));
  auto plain = p.model_pricing("anthropic/claude-opus-4.5");
  auto fast = p.model_pricing("anthropic/claude-opus-4.5-fast");
  ASSERT_TRUE(plain && fast);
  // Doubling is exact in binary floating point, so plain equality holds here.
  EXPECT_EQ(fast->input_price, plain->input_price * 2);
  EXPECT_FALSE(p.model_pricing("nobody/knows-this"));
  // The vendor before the slash decides, in any case; `anthropic` inside the model part does not
  // count.
  EXPECT_TRUE(p.supports_caching("Anthropic/claude-x"));
  EXPECT_FALSE(p.supports_caching("vendor/anthropic-x"));
  EXPECT_EQ(p.cache_refresh_interval("claude-x", false), Duration(std::chrono::seconds(270)));
  EXPECT_FALSE(p.cache_ttl("openai/gpt-5:batch", true));
  // An unlisted variant takes the limit of its model family, and a wholly unknown name still gets
  // a fallback number. Pricing has no such fallback.
  EXPECT_EQ(p.max_input_tokens("o3-unlisted-variant"), 200000u);
  EXPECT_EQ(p.max_input_tokens("nobody/knows-this"), 262144u);
  EXPECT_TRUE(p.supports_strict_schema("OpenAI/anything"));
  EXPECT_FALSE(p.supports_strict_schema("stepfun/step-5x"));
  EXPECT_FALSE(p.supports_model(""));
}

}  // namespace
}  // namespace lumolib::llm
