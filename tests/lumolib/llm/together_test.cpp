/*
 * Checks the Together provider from request body to parsed answer, and compares its body with
 * OpenRouter's for the same input. The fixture points the provider at a ScriptedHttp server
 * through environment variables, so chat_completion runs its whole path: build the body, post it,
 * retry or fail, then split thinking and price the usage. The remaining tests call the pure
 * builders and lookups directly and need no server. Expected bodies are compared as exact text, so
 * member order matters.
 */
#include "lumolib/llm/providers/together.hpp"

#include "lumolib/llm/providers/openrouter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/scripted_http.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::ScopedEnv;
using wendro::testing::ScriptedHttp;

constexpr const char* kPath = "/v1/chat/completions";

Message text(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Gives each test its own server and the environment that leads the provider to it.
class TogetherTest : public ::testing::Test {
 protected:
  ChatRequest request(std::string model = "Qwen/Qwen3.6-Plus") {
    ChatRequest r = new_chat_request({text("user", "Hi")}, model, 0);
    // Without a base delay, the retrying test does not have to wait between tries.
    r.retry_base_delay = Duration::zero();
    return r;
  }
  // The server must be declared before env, because env's initializer calls fake.url() and members
  // are constructed in declaration order.
  ScriptedHttp fake;
  ScopedEnv env{{"TOGETHER_API_KEY", "tg-secret"}, {"TOGETHER_API_URL", fake.url() + kPath}};
};

// The answer names another model and carries a second choice; neither may affect the result. One
// million prompt and one million completion tokens make the cost equal to the sum of the requested
// model's two prices per million, 3.5.
TEST_F(TogetherTest, CallSplitsThinkingAndPricesByTheRequestedModel) {
  Json answer = {{"id", "t1"},
                 {"model", "someone/else"},
                 {"choices",
                  {{{"message", {{"content", "Intro <think>x</think> outro"}}}, {"finish_reason", "stop"}},
                   {{"message", {{"content", "second"}}}}}},
                 {"usage", {{"prompt_tokens", 1000000}, {"completion_tokens", 1000000}}}};
  fake.on(kPath, {200, answer.dump()});
  auto response = TogetherProvider().chat_completion(request());
  ASSERT_TRUE(response) << response.error().to_string();
  // The blanks on both sides of the removed tag go with it, which joins the two words.
  EXPECT_EQ(response->content, "Introoutro");
  ASSERT_TRUE(response->thinking);
  EXPECT_EQ(response->thinking->content, "x");
  EXPECT_DOUBLE_EQ(*response->exchange.usage.cost, 3.5);
  // The recorded response is updated as well, so the extracted thinking shows up there under
  // reasoning.
  EXPECT_EQ(response->exchange.response["choices"][0]["message"]["reasoning"], "x");
  auto posts = fake.requests(kPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tg-secret");
  // Streaming is requested although the fake replies with one plain JSON document, so this also
  // covers reading an unstreamed answer.
  EXPECT_EQ(posts[0].body,
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"Qwen/Qwen3.6-Plus","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST_F(TogetherTest, ClientErrorIsNotRetried) {
  fake.on(kPath, {400, "bad", "text/plain"});
  auto response = TogetherProvider().chat_completion(request());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(), "Together.ai API error 400 Bad Request: bad");
  EXPECT_EQ(fake.requests(kPath).size(), 1u);
}

TEST_F(TogetherTest, ServerErrorIsRetriedAndTheKeyNeverShows) {
  // The server echoes the key, which must be masked in the error text. One allowed retry means two
  // requests in total, and the last failure is the one reported.
  fake.on(kPath, {503, "overloaded, key tg-secret", "text/plain"});
  ChatRequest r = request();
  r.max_retries = 1;
  auto response = TogetherProvider().chat_completion(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(fake.requests(kPath).size(), 2u);
  EXPECT_EQ(response.error().to_string(), "Together.ai API error 503 Service Unavailable: overloaded, key [redacted]");
}

TEST_F(TogetherTest, AnswerErrors) {
  // The third row has empty choices just like the first, yet reports the token count, so usage is
  // read before choices are checked. In the second row, broken tool arguments fail the call
  // instead of being kept as raw text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choices":[]})", "Together response is missing choices"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{oops"}}]}}]})",
       "parse error"},
      {R"({"choices":[],"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [body, error] : cases) {
    // Drops the previous row's answer, so that each row meets only its own.
    fake.clear(kPath);
    fake.on(kPath, {200, body});
    auto response = TogetherProvider().chat_completion(request());
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().to_string().find(error), std::string::npos) << response.error().to_string();
  }
}

// Both failures must happen before anything is sent: a tool choice the provider refuses, and a
// recorded message whose tool_calls is an object where a list is needed. The final check covers
// requests to any path.
TEST_F(TogetherTest, ToolChoiceAndBrokenToolCallsSendNothing) {
  auto refused = TogetherProvider().chat_completion_with_tool_choice(request(), ToolChoice{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Provider 'together' does not support the requested tool choice");
  ChatRequest r = request();
  Message assistant = text("assistant", "x");
  assistant.tool_calls = Json::object();
  r.messages.push_back(assistant);
  EXPECT_FALSE(TogetherProvider().chat_completion(r));
  EXPECT_TRUE(fake.requests().empty());
}

// An unclosed tag leaves the text alone, and an empty pair is removed without producing thinking.
// When the answer has its own reasoning, that wins and tags stay in the text; reasoning made only
// of blanks counts as absent, so the tags are split after all.
TEST(TogetherSplitTest, ThinkTags) {
  struct Case {
    std::string content;
    std::optional<std::string> reasoning;
    std::string text;
    std::optional<std::string> thinking;
  };
  const Case cases[] = {
      {"<think>plan</think>Answer", std::nullopt, "Answer", "plan"},
      {"Intro <think>x</think> outro", std::nullopt, "Introoutro", "x"},
      {"<think></think>Answer", std::nullopt, "Answer", std::nullopt},
      {"a <think>b", std::nullopt, "a <think>b", std::nullopt},
      {"<think>x</think>y", std::string("own"), "<think>x</think>y", "own"},
      {"<think>x</think>y", std::string("  "), "y", "x"},
  };
  for (const auto& c : cases) {
    auto [text_out, thinking] = split_think_tags(c.content, c.reasoning);
    EXPECT_EQ(text_out, c.text) << c.content;
    EXPECT_EQ(thinking, c.thinking) << c.content;
  }
}

// One effort level turns into different members depending on the model. None becomes enabled=false
// for Kimi, the lowest effort "low" for GLM-5.3 and nothing for gpt-oss, while XHigh is raised to
// "max" for DeepSeek Pro and Max is lowered to "high" for an unknown model.
TEST(TogetherBodyTest, ReasoningByModelFamily) {
  struct Case {
    std::string model;
    ReasoningEffort effort;
    Json reasoning;
    Json effort_text;
  };
  const Json off = {{"enabled", false}};
  const Case cases[] = {
      {"moonshotai/Kimi-K3", ReasoningEffort::None, off, nullptr},
      {"zai-org/GLM-5.3", ReasoningEffort::None, nullptr, "low"},
      {"openai/gpt-oss-120b", ReasoningEffort::None, nullptr, nullptr},
      {"deepseek-ai/DeepSeek-V4-Pro", ReasoningEffort::XHigh, nullptr, "max"},
      {"deepseek-ai/DeepSeek-V4.1-Flash", ReasoningEffort::Medium, nullptr, "low"},
      {"other/model", ReasoningEffort::Max, nullptr, "high"},
  };
  for (const auto& c : cases) {
    ChatRequest r = new_chat_request({text("user", "Hi")}, c.model, 0);
    r.reasoning_effort = c.effort;
    auto body = build_together_request_body(r);
    ASSERT_TRUE(body);
    // value() falls back to null when the member is absent, so a null in the table stands for no
    // setting.
    EXPECT_EQ(body->value("reasoning", Json()), c.reasoning) << c.model;
    EXPECT_EQ(body->value("reasoning_effort", Json()), c.effort_text) << c.model;
  }
}

// The two gateways' bodies for media, a recorded call, a tool result, tools
// out of name order and a strict schema, byte for byte.
TEST(GatewayBodyTest, MediaCallsToolsAndSchemaAsSent) {
  Message look = text("user", "Look");
  ImageAttachment inline_image, linked_image;
  // Base64 data is sent as a data URL built from the media type, while a linked video keeps its
  // address. The expected text holds the inline image and both videos, and has no part for the
  // linked image.
  inline_image.data = {ImageData::Kind::Base64, "AAA"};
  inline_image.media_type = "image/png";
  linked_image.data = {ImageData::Kind::Url, "https://x/y.png"};
  linked_image.media_type = "image/png";
  look.images = std::vector<ImageAttachment>{inline_image, linked_image};
  VideoAttachment linked_video, inline_video;
  linked_video.data = {ImageData::Kind::Url, "https://v/m.mp4"};
  linked_video.media_type = "video/mp4";
  inline_video.data = {ImageData::Kind::Base64, "BBB"};
  inline_video.media_type = "video/mp4";
  look.videos = std::vector<VideoAttachment>{linked_video, inline_video};
  Message call = text("assistant", "");
  // The arguments go in as an object but are sent as a string holding JSON, hence the escaped
  // quotes below. The message's empty content turns into null.
  call.tool_calls = Json::array({{{"id", "c1"}, {"name", "f"}, {"arguments", {{"x", 1}}}}});
  Message result = text("tool", "done");
  result.tool_call_id = "c1";
  result.name = "f";
  ChatRequest r = new_chat_request({look, call, result}, "m", 0);
  // Given as b then a and expected as a then b, which shows that the builders sort tools by name.
  r.tools = std::vector<ToolDefinition>{{"b", "B", std::nullopt, Json::object(), std::nullopt},
                                        {"a", "A", std::nullopt, Json::object(), std::nullopt}};
  // The strict flag makes the builders add additionalProperties=false to the schema, which the
  // input does not have.
  r.response_format = ResponseFormat{Json{{"type", "object"}}, ResponseFormat::Kind::MatchSchema, true};

  // Members are dumped in ascending key order. The shared pieces can therefore be joined with each
  // gateway's own members in between: Together adds stream_options and tool_choice, OpenRouter
  // adds provider and usage.
  const std::string messages =
      R"("messages":[{"content":[{"text":"Look","type":"text"},)"
      R"({"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"},)"
      R"({"type":"video_url","video_url":{"url":"https://v/m.mp4"}},)"
      R"({"type":"video_url","video_url":{"url":"data:video/mp4;base64,BBB"}}],"role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"f"},)"
      R"("id":"c1","type":"function"}]},{"content":"done","name":"f","role":"tool","tool_call_id":"c1"}],"model":"m",)";
  const std::string format =
      R"("response_format":{"json_schema":{"name":"response","schema":{"additionalProperties":false,"type":"object"},)"
      R"("strict":true},"type":"json_schema"},"stream":true,)";
  const std::string tools =
      R"("tools":[{"function":{"description":"A","name":"a","parameters":{}},"type":"function"},)"
      R"({"function":{"description":"B","name":"b","parameters":{}},"type":"function"}])";
  auto together = build_together_request_body(r);
  ASSERT_TRUE(together);
  EXPECT_EQ(together->dump(),
            "{" + messages + format + R"("stream_options":{"include_usage":true},"tool_choice":"auto",)" + tools + "}");
  auto openrouter = build_openrouter_request_body(r, nullptr);
  ASSERT_TRUE(openrouter);
  EXPECT_EQ(openrouter->dump(), "{" + messages +
                                    R"("provider":{"allow_fallbacks":true,"order":["Anthropic","OpenAI",)"
                                    R"("Amazon Bedrock","Azure","Cloudflare","Google Vertex","xAI"],)"
                                    R"("require_parameters":true},)" +
                                    format + tools + R"(,"usage":{"include":true}})");
}

TEST(TogetherOperationsTest, LimitsAndPrices) {
  TogetherProvider p;
  EXPECT_EQ(p.max_input_tokens("thinkingmachines/inkling-2-small"), 1048576u);
  EXPECT_EQ(p.max_input_tokens("zai-org/GLM-5.3"), 1048575u);
  // Unknown models get this fallback size instead of an error.
  EXPECT_EQ(p.max_input_tokens("nobody/knows"), 262144u);
  EXPECT_EQ(p.model_pricing("deepseek-ai/DeepSeek-V4.1-Flash-1017-fast"), (ModelPricing{0.6, 2.4, 0.6, 0.012}));
  // Zero prices mean a model known to be free, which differs from having no price at all.
  EXPECT_EQ(p.model_pricing("prism-ml/ternary-bonsai-27b"), (ModelPricing{0, 0, 0, 0}));
  // The model name is matched without regard to case.
  EXPECT_TRUE(p.supports_strict_schema("OPENAI/GPT-OSS-20B"));
  EXPECT_FALSE(p.supports_strict_schema("zai-org/glm-5.3"));
}

}  // namespace
}  // namespace lumolib::llm
