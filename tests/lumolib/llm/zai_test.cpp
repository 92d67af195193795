/*
 * Checks the Z.ai provider, which can talk to either a Chat Completions or an Anthropic-compatible
 * endpoint. The first tests call the pure steps one by one: model lookups, endpoint choice, body
 * building and reasoning split. ZaiCallTest then runs whole calls against an AnthropicFake and
 * checks both the request sent and the answer, usage and cost derived from the reply. The
 * provider's settings come from environment variables, which are process-wide, so tests that set
 * them through kZaiVars clear them when they end.
 */
#include "lumolib/llm/providers/zai.hpp"

#include <gtest/gtest.h>

#include "tests/lumolib/llm/dual_mode_fixtures.hpp"
#include "tests/support/anthropic_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace fixtures;
using wendro::testing::AnthropicFake;

// The variables the provider reads, handed to set_only so that a value from the outside or from an
// earlier case cannot steer the endpoint choice.
const std::vector<const char*> kZaiVars = {"ZAI_API_KEY", "ZAI_API_MODE", "ZAI_API_URL"};
// The instant at which the lower glm-5.3-flash price stops. The lower price holds up to one second
// before it, and the higher one from this instant on.
const std::chrono::system_clock::time_point kFlashEnds{std::chrono::seconds(1788969600)};

TEST(ZaiProviderTest, OperationsAndDatedPrice) {
  ZaiProvider provider;
  const std::pair<std::string, uint64_t> windows[] = {
      {"glm-5.4", 1000000}, {"glm-5.1", 200000},       {"glm-4.5v", 64000},  {"glm-4.6v-flash", 128000},
      {"glm-4.5-flash", 200000}, {"glm-4.5-air", 131072}, {"glm-4-32b-0414-128k", 128000},
  };
  for (const auto& [model, tokens] : windows) EXPECT_EQ(provider.max_input_tokens(model), tokens) << model;
  EXPECT_TRUE(provider.supports_model("GLM-4.5-Air"));
  EXPECT_FALSE(provider.supports_model("chatglm3"));
  // The bare family name is not enough to be supported, and further down it has no price either.
  EXPECT_FALSE(provider.supports_model("glm-4"));
  EXPECT_TRUE(provider.supports_vision("GLM-5V-Turbo"));
  EXPECT_EQ(provider.cache_ttl("glm-4.6", true), seconds(600));

  const auto before = kFlashEnds - std::chrono::seconds(1);
  EXPECT_EQ(zai_model_pricing("glm-5.3-flash", before), (ModelPricing{0.075, 0.25, 0, 0.015}));
  EXPECT_EQ(zai_model_pricing("glm-5.3-flash", kFlashEnds), (ModelPricing{0.15, 0.5, 0, 0.03}));
  // flashx has its own price and must not be taken for flash because of the common prefix.
  EXPECT_EQ(zai_model_pricing("glm-5.3-flashx", before), (ModelPricing{0.37, 1.25, 0, 0.075}));
  // A free model costs 0.0, while a model without a known price gives no value, so callers can
  // tell the two apart.
  EXPECT_EQ(zai_request_cost("glm-4.7-flash", 5, 5, 5, kFlashEnds), 0.0);
  EXPECT_FALSE(zai_request_cost("glm-4", 5, 5, 5, kFlashEnds));
  // One million tokens each of input and output at the earlier prices: 0.075 + 0.25 = 0.325.
  EXPECT_NEAR(*zai_request_cost("glm-5.3-flash", 1000000, 0, 1000000, before), 0.325, 1e-12);
}

// The mode variable decides first, then the shape of the URL, then the model. An explicit
// anthropic therefore wins over a chat completions URL, and a messages URL wins over glm-4.6v,
// which would otherwise use the OpenAI mode. The mode is trimmed and compared without regard to
// case, and an empty one counts as unset. The URL itself is returned as given, trailing slash
// included.
TEST(ZaiProviderTest, EndpointChoice) {
  struct Case {
    Env env;
    std::string model;
    ApiMode mode;
    std::string url;
  };
  const Case cases[] = {
      {{}, "glm-4.6v", ApiMode::OpenAi, "https://api.z.ai/api/paas/v4/chat/completions"},
      {{}, "glm-4.6", ApiMode::Anthropic, "https://api.z.ai/api/anthropic/v1/messages"},
      {{{"ZAI_API_MODE", ""}}, "glm-4.6", ApiMode::Anthropic, "https://api.z.ai/api/anthropic/v1/messages"},
      {{{"ZAI_API_MODE", " OpenAI "}}, "glm-4.6", ApiMode::OpenAi, "https://api.z.ai/api/paas/v4/chat/completions"},
      {{{"ZAI_API_MODE", "anthropic"}, {"ZAI_API_URL", "https://x.test/chat/completions"}}, "glm-4.6v",
       ApiMode::Anthropic, "https://x.test/chat/completions"},
      {{{"ZAI_API_URL", "https://x.test/v1/messages/"}}, "glm-4.6v", ApiMode::Anthropic, "https://x.test/v1/messages/"},
      {{{"ZAI_API_URL", "https://x.test/v4"}}, "glm-4.6", ApiMode::OpenAi, "https://x.test/v4"},
  };
  for (const auto& c : cases) {
    // Each row relies on this to remove what the previous row had set.
    set_only(kZaiVars, c.env);
    auto endpoint = resolve_zai_endpoint(c.model);
    ASSERT_TRUE(endpoint) << c.url;
    EXPECT_EQ(endpoint->mode, c.mode) << c.url;
    EXPECT_EQ(endpoint->url, c.url);
  }
  set_only(kZaiVars, {});
}

// Effort None switches thinking off for glm-4.6, but glm-5.3 keeps it enabled and gets the effort
// "low" instead. XHigh is lowered to "high" for glm-5.3-flash and passed on as "xhigh" for
// glm-4.7. For glm-5v-turbo the thinking member appears only when an effort is set, and without
// clear_thinking.
TEST(ZaiProviderTest, BodyThinkingAndEffort) {
  struct Case {
    std::string model;
    std::optional<ReasoningEffort> effort;
    Json thinking;  // null: no member
    Json effort_text;
  };
  const Json preserved = {{"clear_thinking", false}, {"type", "enabled"}};
  const Case cases[] = {
      {"glm-5.1", std::nullopt, preserved, nullptr},
      {"glm-5v-turbo", std::nullopt, nullptr, nullptr},
      {"glm-5v-turbo", ReasoningEffort::High, Json{{"type", "enabled"}}, "high"},
      {"glm-4.6", ReasoningEffort::None, Json{{"type", "disabled"}}, nullptr},
      {"glm-5.3", ReasoningEffort::None, preserved, "low"},
      {"glm-5.3-flash", ReasoningEffort::Medium, preserved, "low"},
      {"glm-5.3-flash", ReasoningEffort::XHigh, preserved, "high"},
      {"glm-4.7", ReasoningEffort::XHigh, preserved, "xhigh"},
  };
  for (const auto& c : cases) {
    ChatRequest request = user_request(c.model);
    request.reasoning_effort = c.effort;
    Json body = zai_request_json(build_zai_request(request));
    EXPECT_EQ(body.value("thinking", Json()), c.thinking) << c.model;
    EXPECT_EQ(body.value("reasoning_effort", Json()), c.effort_text) << c.model;
    EXPECT_FALSE(body.contains("max_tokens"));
  }

  // Collects the edge cases of one body. Empty text stays as a part before the image, a tool call
  // without name and arguments is dropped and leaves an empty list, an empty tools list is still
  // sent, and any-object output becomes the type "auto". With no effort set, glm-4.6 gets no
  // thinking member.
  ChatRequest request = user_request("glm-4.6", 512);
  Message user = text_message("user", "");
  user.images = std::vector<ImageAttachment>{{{ImageData::Kind::Url, "https://x.test/a.png"}, "image/png", {}, {}, {}}};
  Message assistant = text_message("Assistant", "a");
  assistant.thinking = ThinkingBlock{"t", 1};
  assistant.tool_calls = Json::parse(R"([{"id":"c1"}])");
  request.messages = {user, assistant};
  request.tools = std::vector<ToolDefinition>{};
  request.response_format = ResponseFormat{std::nullopt, ResponseFormat::Kind::AnyObject, false};
  EXPECT_EQ(zai_request_json(build_zai_request(request)).dump(),
            R"({"max_tokens":512,"messages":[{"content":[{"text":"","type":"text"},{"image_url":)"
            R"({"url":"https://x.test/a.png"},"type":"image_url"}],"role":"user"},)"
            R"({"content":"a","role":"Assistant","tool_calls":[]}],"model":"glm-4.6",)"
            R"("response_format":{"type":"auto"},"return_messages":true,"stream":true,"tools":[]})");

  ChatRequest shapes = user_request("glm-4.6");
  Message calls = text_message("assistant", "");
  calls.tool_calls = Json::parse(R"([{"id":"c1","name":"f","arguments":{}}])");
  calls.thinking = ThinkingBlock{"r", 0};
  Message result = text_message("tool", "x");
  result.tool_call_id = "c1";
  shapes.messages = {text_message("system", "s"), text_message("user", "u"), calls, result};
  // The shape string lists each message's role and which optional members it carries, joined by
  // bars. It shows the structure of a conversation without its text.
  EXPECT_EQ(zai_message_shapes(build_zai_request(shapes)), "system | user | assistant+reasoning+tool_calls | tool+tool_call_id");
}

// Blanks around a removed tag go with it, and an empty pair yields no reasoning. A closing tag
// that comes before the opening one is not a pair, so the text stays whole. A separate
// reasoning_content wins unless it is blank, as in the fifth row, where the tag's content is used.
TEST(ZaiProviderTest, ReasoningSplit) {
  struct Case {
    std::string content;
    std::optional<std::string> reasoning_content;
    std::string out;
    std::optional<std::string> reasoning;
  };
  const Case cases[] = {
      {"<think>plan</think>  Answer", std::nullopt, "Answer", "plan"},
      {"Intro <think>x</think> end", std::nullopt, "Introend", "x"},
      {"<think></think>Hi", std::nullopt, "Hi", std::nullopt},
      {"a</think>b<think>c", std::nullopt, "a</think>b<think>c", std::nullopt},
      {"<think>inner</think>x", "   ", "x", "inner"},
      {"text", "mine", "text", "mine"},
  };
  for (const auto& c : cases) {
    auto [content, reasoning] = zai_split_reasoning(c.content, c.reasoning_content);
    EXPECT_EQ(content, c.out) << c.content;
    EXPECT_EQ(reasoning, c.reasoning) << c.content;
  }
}

// Starts each test in OpenAI mode with the provider directed at vendor_. The member exists before
// SetUp runs, so its URL can go into the environment there.
class ZaiCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_only(kZaiVars, {{"ZAI_API_KEY", "z-key"}, {"ZAI_API_MODE", "openai"}, {"ZAI_API_URL", vendor_.url()}});
  }
  void TearDown() override { set_only(kZaiVars, {}); }
  AnthropicFake vendor_{"/api/paas/v4/chat/completions"};
  ZaiProvider provider_;
};

TEST_F(ZaiCallTest, ChatModeAnswer) {
  // The content is itself a JSON object, so it also comes back as structured_output. The three
  // calls cover readable, broken and blank arguments.
  Json message = {{"role", "assistant"},
                  {"content", R"({"type":"object","properties":{}})"},
                  {"reasoning_content", "0123456789"},
                  {"tool_calls", Json::parse(R"([{"id":"t1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
                                                 {"id":"t2","type":"function","function":{"name":"g","arguments":"nope"}},
                                                 {"id":"t3","type":"function","function":{"name":"h","arguments":" "}}])")}};
  // The counts are inconsistent on purpose: more cached tokens than prompt tokens, and a single
  // completion token for ten characters of reasoning.
  Json usage = {{"prompt_tokens", 100}, {"completion_tokens", 1}, {"total_tokens", 101},
                {"prompt_tokens_details", {{"cached_tokens", 150}}}};
  vendor_.push(AnthropicFake::plain(completion(message, usage, "glm-4.6")));
  auto answer = provider_.chat_completion(user_request("glm-4.6"));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->thinking, (ThinkingBlock{"0123456789", 2}));
  EXPECT_EQ(answer->structured_output, Json::parse(R"({"type":"object","properties":{}})"));
  ASSERT_EQ(answer->tool_calls->size(), 3u);
  EXPECT_EQ((*answer->tool_calls)[0].arguments, (Json{{"a", 1}}));
  EXPECT_EQ((*answer->tool_calls)[1].arguments, (Json{{"raw_arguments", "nope"}}));
  // Blank arguments become an empty object here, whereas broken ones are kept under raw_arguments.
  EXPECT_EQ((*answer->tool_calls)[2].arguments, Json::object());
  const TokenUsage& got = answer->exchange.usage;
  // 100 prompt tokens less 150 cached ones stops at 0 instead of wrapping around. The reasoning is
  // estimated at 2 tokens but capped at the 1 completion token reported, which leaves 1 - 1 = 0
  // for output.
  EXPECT_EQ(got.input_tokens, 0u);
  EXPECT_EQ(got.cached_tokens, 150u);
  EXPECT_EQ(got.reasoning_tokens, 1u);
  EXPECT_EQ(got.output_tokens, 0u);
  // Cached tokens are charged at 0.11 and the reasoning token at the output price of 2.2, both per
  // million: 16.5 + 2.2 = 18.7, divided by 1e6.
  EXPECT_NEAR(*got.cost, (150 * 0.11 + 1 * 2.2) / 1e6, 1e-15);
  EXPECT_EQ(answer->response_id, "cmpl-1");
  EXPECT_EQ(answer->exchange.request["return_messages"], true);
  auto sent = vendor_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer z-key");
  // Parsing and dumping sorts the keys, so the texts are equal only if the body was sent in sorted
  // order.
  EXPECT_EQ(sent[0].body, Json::parse(sent[0].body).dump()) << "keys in ascending order";
}

// The first three failures come from the input or the settings and must not reach the server. The
// later ones are the server's own answers.
TEST_F(ZaiCallTest, Failures) {
  ChatRequest video = user_request("glm-4.6v");
  video.messages[0].videos = std::vector<VideoAttachment>{{{ImageData::Kind::Base64, "QQ"}, "video/mp4", {}, {}, {}, {}}};
  EXPECT_EQ(error_text(provider_.chat_completion(video)),
            "zai model glm-4.6v does not accept video input on its Chat Completions endpoint");
  EXPECT_EQ(error_text(provider_.chat_completion_with_tool_choice(user_request("glm-4.6"), ToolChoice::required())),
            "Provider 'zai' does not support the requested tool choice");
  // Overrides the mode from SetUp. The value is trimmed before it is checked, so the message
  // quotes it without blanks.
  setenv("ZAI_API_MODE", " messages ", 1);
  EXPECT_EQ(error_text(provider_.chat_completion(user_request("glm-4.6"))),
            "Configuration error: ZAI_API_MODE must be `anthropic` or `openai`, got `messages`");
  EXPECT_TRUE(vendor_.requests().empty());
  // The calls below need a valid mode again to get as far as the server.
  setenv("ZAI_API_MODE", "openai", 1);

  vendor_.push(AnthropicFake::error(400, "bad z-key"));
  EXPECT_EQ(error_text(provider_.chat_completion(user_request("glm-4.6"))), "Z.ai API error 400 Bad Request: bad [redacted]");
  vendor_.push(AnthropicFake::error(429, "slow"));
  ChatRequest retried = user_request("glm-4.6");
  retried.max_retries = 2;
  EXPECT_EQ(error_text(provider_.chat_completion(retried)), "Z.ai API error 429 Too Many Requests: slow");
  // The 400 is sent once and not retried. The 429 is sent once and retried twice, so 1 + 3 = 4.
  EXPECT_EQ(vendor_.requests().size(), 4u);
}

TEST_F(ZaiCallTest, AnthropicModeThinkingHook) {
  AnthropicFake messages("/api/anthropic/v1/messages");
  // Replaces the environment from SetUp and leaves the mode unset, so it has to follow from the
  // URL.
  set_only(kZaiVars, {{"ZAI_API_KEY", "z-key"}, {"ZAI_API_URL", messages.url()}});
  for (const auto& [model, type] : {std::pair{"glm-5.3", "enabled"}, std::pair{"glm-4.6", "disabled"}}) {
    ChatRequest request = user_request(model, 100);
    request.reasoning_effort = ReasoningEffort::None;
    ASSERT_TRUE(provider_.chat_completion(request));
  }
  // Bodies are indexed in the order sent. Asked for no reasoning, glm-5.3 still has thinking
  // enabled while glm-4.6 has it disabled, the same split as in the Chat Completions body but
  // without clear_thinking.
  EXPECT_EQ(messages.body(0)["thinking"], (Json{{"type", "enabled"}}));
  EXPECT_EQ(messages.body(1)["thinking"], (Json{{"type", "disabled"}}));
  ASSERT_TRUE(provider_.chat_completion(user_request("glm-4.6", 100)));
  // With no effort requested the member is left out entirely, which leaves the choice to the
  // server.
  EXPECT_FALSE(messages.body(2).contains("thinking"));
  ChatRequest image = user_request("glm-4.6", 100);
  image.messages[0].images = std::vector<ImageAttachment>{{{ImageData::Kind::Base64, "QQ"}, "image/png", {}, {}, {}}};
  EXPECT_EQ(error_text(provider_.chat_completion(image)),
            "zai model glm-4.6 does not accept image input on its Anthropic-compatible endpoint");
}

// The reader checks types and members instead of filling gaps. usage may be null, but
// prompt_tokens_details and web_search may not, and 12.0 is refused where an integer is expected.
// A repeated member is an error, which an ordinary JSON object would hide by keeping one value.
// After the object, blanks are accepted but a second value is not.
TEST(ZaiRecordsTest, StrictReader) {
  // Holds the required leading members and ends in a comma, so each row continues the same object.
  // The row without created spells out its own start.
  const std::string head = R"({"id":"a","object":"o","created":1,"model":"m",)";
  struct Case {
    std::string answer;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {head + R"("choices":[{"index":3,"message":{"role":"assistant","content":null}}],"usage":null})", ""},
      {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}} )", ""},
      {R"({"id":"a","object":"o","model":"m","choices":[]})", "missing field `created`"},
      {head + R"("choices":[{"message":{"role":"a","role":"b"}}]})", "duplicate field `role`"},
      {head + R"("choices":[],"usage":{"prompt_tokens":12.0,"completion_tokens":1,"total_tokens":1}})",
       "invalid type: floating point `12.0`"},
      {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":1,)"
              R"("prompt_tokens_details":null}})",
       "invalid type: null"},
      {head + R"("choices":[],"web_search":null})", "invalid type: null"},
      {head + R"("choices":[],"web_search":[{"title":"t","content":"c","link":"l","media":"m","refer":"r",)"
              R"("publish_date":"p"}]})",
       "missing field `icon`"},
      {head + R"("choices":[]} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = read_zai_response(c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.answer << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read) << c.answer;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }
}

}  // namespace
}  // namespace lumolib::llm
