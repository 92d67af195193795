// The OpenCode Zen and Go providers and Amazon Bedrock against the loopback vendor.
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/amazon.hpp"
#include "lumolib/llm/providers/opencode.hpp"
#include "tests/support/openai_fake.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;

// Runs the OpenCode and Bedrock providers under chosen environment settings and compares what they
// send, charge and refuse. The variables in this list are cleared before and after each test,
// because the environment belongs to the whole process. Tests that reach the network queue answers
// on the fake, start it, then put its address into a URL variable; the provider call follows and
// the recorded requests are inspected last. The Kimi adjustment, URL resolution and model tables
// are checked by direct calls without a server.
constexpr const char* kOpenCodeAmazonVariables[] = {
    "OPENCODE_API_KEY",        "OPENCODE_ZEN_API_URL", "OPENCODE_GO_API_URL",
    "AWS_BEARER_TOKEN_BEDROCK", "AWS_BEDROCK_REGION",   "AWS_BEDROCK_API_URL"};

class OpenCodeAmazonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kOpenCodeAmazonVariables) unsetenv(name);
  }
  // Clears again, so a key or URL set by the last test cannot reach another fixture in the same
  // process.
  void TearDown() override { SetUp(); }
  static ChatRequest ask(std::string model) {
    Message user;
    user.role = "user";
    user.content = "hi";
    ChatRequest r = new_chat_request({user}, model, 0);
    // With no retries, a failure comes back at once and the request counts stay exact.
    r.max_retries = 0;
    return r;
  }
  // Read after fake.start() in these tests, when the server is running.
  std::string fake_url() const { return fake.base_url() + "/chat/completions"; }
  OpenAiFake fake;
};

TEST_F(OpenCodeAmazonTest, ZenAndGoShareOneSessionIdAndSettleTheirCosts) {
  ChatAnswer text_cost;
  // A top-level cost given as a string wins over the one inside usage: the result is 0.0021, not
  // 0.5.
  text_cost.top_level = {{"cost", "0.0021"}};
  text_cost.usage = Json{{"prompt_tokens", 10}, {"completion_tokens", 2}, {"cost", 0.5}};
  ChatAnswer zero_cost;
  zero_cost.usage = Json{{"prompt_tokens", 10}, {"cost", 0}};
  fake.then(text_cost).then(zero_cost);
  fake.start();
  setenv("OPENCODE_API_KEY", "", 1);  // empty is a key: no Authorization header
  setenv("OPENCODE_ZEN_API_URL", fake_url().c_str(), 1);
  setenv("OPENCODE_GO_API_URL", fake_url().c_str(), 1);

  OpenCodeZenProvider zen;
  OpenCodeGoProvider go;
  auto first = zen.chat_completion(ask("glm-5.3"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->exchange.usage.cost, 0.0021);
  auto second = go.chat_completion(ask("no-such-model"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->exchange.usage.cost, std::nullopt);  // zero replaced by an estimate there is no price for

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string session = sent[0].header("x-opencode-session");
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << session;
  // Two separate provider objects sent the same id, so it is not kept per object.
  EXPECT_EQ(sent[1].header("x-opencode-session"), session);
  EXPECT_EQ(sent[0].header("Authorization"), "");

  ChatRequest own = ask("glm-5.3");
  // The caller's spelling differs in case from the provider's, and header names ignore case. The
  // count below proves that the caller's value replaces the generated id instead of going out
  // beside it.
  own.extra_headers = std::map<std::string, std::string>{{"X-OpenCode-Session", "mine"}};
  ASSERT_TRUE(zen.chat_completion(own));
  auto last = fake.requests().back();
  EXPECT_EQ(last.header("x-opencode-session"), "mine");
  EXPECT_EQ(std::count_if(last.headers.begin(), last.headers.end(),
                          [](const auto& h) { return h.first == "x-opencode-session" || h.first == "X-OpenCode-Session"; }),
            1);

  auto choice = zen.chat_completion_with_tool_choice(ask("glm-5.3"), ToolChoice::none());
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().to_string(), "Provider 'opencode-zen' does not support the requested tool choice");
}

TEST_F(OpenCodeAmazonTest, KimiEffortsAndEmptyAssistantTurns) {
  struct Case {
    std::string model;
    std::optional<ReasoningEffort> effort;
    std::optional<ReasoningEffort> sent;
  };
  // Medium drops to Low and XHigh to High on the k3 models, while None there and High on k2.6 end
  // up unset. The glm row shows that other models keep their effort.
  const Case cases[] = {
      {"kimi-k3.1", ReasoningEffort::Medium, ReasoningEffort::Low},
      {"kimi-k3", ReasoningEffort::None, std::nullopt},
      {"kimi-k3", ReasoningEffort::XHigh, ReasoningEffort::High},
      {"kimi-k2.6", ReasoningEffort::High, std::nullopt},
      {"glm-5.3", ReasoningEffort::Medium, ReasoningEffort::Medium},
  };
  for (const auto& c : cases) {
    ChatRequest r = ask(c.model);
    r.reasoning_effort = c.effort;
    adjust_opencode_kimi_request(r);
    EXPECT_EQ(r.reasoning_effort, c.sent) << c.model;
  }
  Message blank;
  blank.role = "assistant";
  blank.content = "   ";
  // Same whitespace content as blank, but with thinking. Of user, blank and thought, just blank is
  // removed, which leaves thought at index 1.
  Message thought = blank;
  thought.thinking = ThinkingBlock{"kept", 0};
  ChatRequest r = ask("kimi-k3");
  r.messages.push_back(blank);
  r.messages.push_back(thought);
  adjust_opencode_kimi_request(r);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].thinking->content, "kept");
}

TEST_F(OpenCodeAmazonTest, BedrockKeyRegionAndModelRules) {
  AmazonBedrockProvider amazon;
  // Here an empty key counts as missing, unlike OPENCODE_API_KEY above. The provider already
  // exists, so it reads the variable at call time.
  setenv("AWS_BEARER_TOKEN_BEDROCK", "", 1);
  auto missing = amazon.chat_completion(ask("anthropic.claude-opus-4-5"));
  ASSERT_FALSE(missing);
  const std::string text = missing.error().to_string();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_TRUE(text.starts_with("Amazon Bedrock API key not found. Set AWS_BEARER_TOKEN_BEDROCK environment variable.\n"));
  EXPECT_TRUE(text.ends_with("\nNote: These are NOT regular AWS access keys."));

  EXPECT_EQ(*resolve_bedrock_url(), "https://bedrock-runtime.us-east-1.amazonaws.com/openai/v1/chat/completions");
  setenv("AWS_BEDROCK_REGION", "eu-west-3", 1);
  EXPECT_NE(resolve_bedrock_url()->find(".eu-west-3."), std::string::npos);
  // A region becomes part of the host name, so a slash, capitals or a space are refused. A
  // variable set to empty is refused too; the default region applies when it is unset.
  for (const char* bad : {"evil.com/x?", "EU-WEST-1", "a b", ""}) {
    setenv("AWS_BEDROCK_REGION", bad, 1);
    auto refused = resolve_bedrock_url();
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().to_string().find("AWS_BEDROCK_REGION"), std::string::npos);
    // Searching for an empty string finds it at position 0, so this check would fail for the empty
    // case.
    if (*bad) {
      EXPECT_EQ(refused.error().to_string().find(bad), std::string::npos) << "the value stays out";
    }
  }

  fake.then(ChatAnswer{});
  fake.start();
  setenv("AWS_BEARER_TOKEN_BEDROCK", "ABSK-test", 1);
  setenv("AWS_BEDROCK_API_URL", fake_url().c_str(), 1);  // wins over the (bad) region
  auto answer = amazon.chat_completion(ask("us.amazon.ergo-1.0"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer ABSK-test");

  EXPECT_TRUE(amazon.supports_vision("anthropic.claude-opus-4-5"));
  EXPECT_EQ(amazon.max_input_tokens("anthropic.claude-opus-4-5"), 200000u);
  EXPECT_TRUE(amazon.supports_strict_schema("anthropic.claude-opus-4-5"));
  EXPECT_EQ(amazon.max_input_tokens("amazon.titan-text-premier"), 32000u);
  EXPECT_EQ(amazon.max_input_tokens("unknown-model-x"), 32768u);
  // The match ignores case, and the routing prefix matters: global is accepted and eu is not.
  EXPECT_TRUE(amazon.supports_caching("Global.Amazon.Ergo-1.0"));
  EXPECT_FALSE(amazon.supports_caching("eu.amazon.ergo-1.0"));
  EXPECT_EQ(amazon.model_pricing("global.moonshotai.kimi-k3.1"), (ModelPricing{4.0, 20.0, 5.0, 0.2}));
  // Without the global prefix the input price is a tenth higher, 4.4 against 4.0. EXPECT_EQ
  // compares doubles exactly, so a change in how the rate is calculated or rounded can fail here.
  EXPECT_EQ(amazon.model_pricing("moonshotai.kimi-k3.1")->input_price, 4.4);
  EXPECT_EQ(amazon.model_pricing("us.moonshotai.kimi-k3")->input_price, 3.3);
}

}  // namespace
}  // namespace lumolib::llm
