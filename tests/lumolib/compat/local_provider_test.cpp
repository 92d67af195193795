/*
 * Exercises the local provider in its Anthropic mode against a fake server, and checks how its
 * mode and URL are chosen from environment variables. A typical test points the variables at the
 * fake, queues answers, calls chat_completion and then compares the recorded request and the
 * parsed answer. The provider member is built before those variables are set, so the tests depend
 * on it reading them at each call. Variables are process-wide, so the fixture clears them around
 * each of its tests. The closing tests cover the factory and the free functions for effort, image,
 * video and price.
 */
#include "lumolib/llm/providers/local.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "tests/support/anthropic_fake.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::AnthropicFake;

// A variable the provider reads but that is missing here would leak from the shell or an earlier
// test into the results.
constexpr const char* kLocalVariables[] = {"LOCAL_API_KEY", "LOCAL_API_URL", "LOCAL_API_MODE", "LOCAL_ANTHROPIC_MODELS"};

class LocalProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kLocalVariables) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kLocalVariables) unsetenv(name);
  }
  void anthropic_at_fake() {
    setenv("LOCAL_API_MODE", "anthropic", 1);
    setenv("LOCAL_API_URL", fake.url().c_str(), 1);
  }
  static Message msg(std::string role, std::string content) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  }
  // Retries are off by default so that a failing answer yields one request; a test that wants
  // retries raises max_retries, and the 1 ms base delay keeps it quick.
  static ChatRequest request(std::vector<Message> messages, std::string model = "qwen-3.5-27b") {
    ChatRequest r = new_chat_request(messages, model, 100);
    r.max_retries = 0;
    r.retry_base_delay = std::chrono::milliseconds(1);
    return r;
  }

  AnthropicFake fake;
  LocalProvider provider;
};

TEST_F(LocalProviderTest, AnthropicModeSendsTheExactRequestAndReadsTheStream) {
  anthropic_at_fake();
  setenv("LOCAL_API_KEY", "sk-local", 1);
  fake.push(AnthropicFake::stream(AnthropicFake::message(
      {{{"type", "thinking"}, {"thinking", "let me see"}, {"signature", "sig"}},
       {{"type", "text"}, {"text", "Listing."}},
       {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "bash"}, {"input", {{"cmd", "ls"}}}}},
      {{"input_tokens", 12}, {"output_tokens", 40}, {"cache_read_input_tokens", 3}}, "tool_use")));

  Message system = msg("system", "Be brief.");
  Message user = msg("user", "list files");
  user.cached = true;
  user.cache_ttl = "1h";  // the local endpoint takes the default lifetime
  ChatRequest r = request({system, user});
  // Passed as bash, apply; the expected body lists them by name, apply first, and the cache mark
  // stays with bash.
  ToolDefinition b{"bash", "Run a command", std::nullopt, {{"type", "object"}}, Json{{"type", "ephemeral"}}};
  ToolDefinition a{"apply", "Apply a patch", std::nullopt, {{"type", "object"}}, std::nullopt};
  r.tools = std::vector<ToolDefinition>{b, a};
  r.reasoning_effort = ReasoningEffort::XHigh;

  auto answer = provider.chat_completion(r);
  ASSERT_TRUE(answer) << answer.error().to_string();

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/messages");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-local");
  EXPECT_FALSE(sent[0].headers.count("x-api-key"));
  EXPECT_EQ(sent[0].header("Accept"), "text/event-stream");
  // Compared as text, so key order matters as well as content; object keys come out in
  // alphabetical order at every level.
  EXPECT_EQ(sent[0].body,
            R"({"max_tokens":100,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"list files","type":"text"}],"role":"user"}],)"
            R"("model":"qwen-3.5-27b","output_config":{"effort":"high"},"stream":true,"system":"Be brief.",)"
            R"("tools":[{"description":"Apply a patch","input_schema":{"type":"object"},"name":"apply"},)"
            R"({"cache_control":{"type":"ephemeral"},"description":"Run a command","input_schema":{"type":"object"},"name":"bash"}]})");

  EXPECT_EQ(answer->content, "Listing.");
  EXPECT_EQ(answer->finish_reason, "tool_use");
  EXPECT_EQ(answer->response_id, "msg_fake");
  ASSERT_TRUE(answer->tool_calls);
  EXPECT_EQ(answer->tool_calls->at(0), (LlmToolCall{"tu_1", "bash", {{"cmd", "ls"}}}));
  ASSERT_TRUE(answer->thinking);
  EXPECT_EQ(answer->thinking->content, "let me see");
  EXPECT_EQ(answer->thinking->tokens, 2u);  // 10 bytes / 4
  const TokenUsage& usage = answer->exchange.usage;
  EXPECT_EQ(usage.input_tokens, 12u);
  EXPECT_EQ(usage.cached_tokens, 3u);
  EXPECT_EQ(usage.reasoning_tokens, 2u);
  // The 40 reported output tokens are split: 2 estimated for thinking, 38 left as output. The
  // total adds all parts, 12 + 3 + 2 + 38 = 55.
  EXPECT_EQ(usage.output_tokens, 38u);
  EXPECT_EQ(usage.total_tokens, 55u);
  ASSERT_TRUE(usage.cost);
  // Prices are per million tokens. Thinking is billed as output, so the full 40 counts here rather
  // than 38.
  EXPECT_NEAR(*usage.cost, (12 * 0.1 + 3 * 0.02 + 40 * 0.4) / 1e6, 1e-12);
  EXPECT_TRUE(usage.request_time_ms);
  EXPECT_EQ(answer->exchange.provider, "local");
  EXPECT_EQ(answer->exchange.request["system"], "Be brief.");
  const Json& items = answer->exchange.response["output_items"];
  EXPECT_EQ(items["provider"], "local");
  EXPECT_EQ(items["items"].size(), 3u);
  EXPECT_EQ(answer->exchange.response["tool_calls"][0]["id"], "tu_1");
}

TEST_F(LocalProviderTest, PlainAnswerUsageAndPrice) {
  anthropic_at_fake();
  // Two text blocks with a redacted thinking block between them, and usage whose totals disagree
  // with their details, to show which number wins.
  fake.push(AnthropicFake::plain(AnthropicFake::message(
      {{{"type", "text"}, {"text", "a"}}, {{"type", "redacted_thinking"}, {"data", "x"}}, {{"type", "text"}, {"text", "b"}}},
      {{"input_tokens", 1000},
       {"output_tokens", 10},
       {"cache_creation_input_tokens", 99},
       {"cache_creation", {{"ephemeral_5m_input_tokens", 3}, {"ephemeral_1h_input_tokens", 4}}},
       {"output_tokens_details", {{"thinking_tokens", 25}}}})));
  auto answer = provider.chat_completion(request({msg("user", "hi")}));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "");  // no key: no key header
  // Text blocks are joined by a newline; the redacted block adds neither thinking nor
  // output_items.
  EXPECT_EQ(answer->content, "a\nb");
  EXPECT_FALSE(answer->thinking);
  EXPECT_FALSE(answer->exchange.response.contains("output_items"));
  const TokenUsage& usage = answer->exchange.usage;
  // The per-lifetime counts win over the summary count: 3 + 4 = 7, not 99.
  EXPECT_EQ(usage.cache_write_tokens, 7u);
  EXPECT_EQ(usage.reasoning_tokens, 10u);  // capped at the output
  // 10 output tokens minus 10 reasoning tokens leaves nothing, yet the price below still charges
  // the 10.
  EXPECT_EQ(usage.output_tokens, 0u);
  // Cache writes are not priced by the local provider.
  EXPECT_NEAR(*usage.cost, (1000 * 0.1 + 10 * 0.4) / 1e6, 1e-12);

  // An answer with null usage leaves the usage at its defaults. Content that is JSON is also
  // parsed into structured_output, although the request set no response format.
  fake.push(AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", "{\"ok\":true}"}}}, nullptr)));
  auto unpriced = provider.chat_completion(request({msg("user", "hi")}, "my-own-model"));
  ASSERT_TRUE(unpriced) << unpriced.error().to_string();
  EXPECT_EQ(unpriced->exchange.usage, TokenUsage{});
  EXPECT_EQ(unpriced->structured_output, Json({{"ok", true}}));
}

TEST_F(LocalProviderTest, RefusedBeforeAnythingIsSent) {
  anthropic_at_fake();
  struct Case {
    std::string name;
    // Spoils a valid request, either by altering the request itself or by changing the environment
    // just before the call.
    std::function<void(ChatRequest&)> change;
    std::string error;
    // Empty when the error is a plain one that carries no ProviderError.
    std::optional<ProviderError::Kind> kind;
  };
  const std::string async_text =
      "Unsupported operation for provider local: async tools (the wait tool, a tool result status); only "
      "Anthropic's own API takes them";
  // The cases below capture both images by reference, so they must outlive the loop. The link is
  // refused by a model that does accept inline data, the inline image by a model that takes no
  // images at all.
  ImageAttachment link;
  link.data = {ImageData::Kind::Url, "https://example.com/a.png"};
  ImageAttachment inline_image;
  inline_image.data = {ImageData::Kind::Base64, "AAAA"};
  const Case cases[] = {
      {"max_tokens 0", [](ChatRequest& r) { r.max_tokens = 0; },
       "Configuration error: local's Messages endpoint requires max_tokens above 0",
       ProviderError::Kind::ConfigurationError},
      {"bad mode", [](ChatRequest&) { setenv("LOCAL_API_MODE", "claude", 1); },
       "Configuration error: LOCAL_API_MODE must be `anthropic` or `openai`, got `claude`",
       ProviderError::Kind::ConfigurationError},
      {"blank mode, listed model", [](ChatRequest& r) {
         // A blank mode is an error even though the model is listed in LOCAL_ANTHROPIC_MODELS, so
         // the list does not rescue an invalid mode.
         setenv("LOCAL_API_MODE", "  ", 1);
         setenv("LOCAL_ANTHROPIC_MODELS", r.model.c_str(), 1);
       }, "Configuration error: LOCAL_API_MODE must be `anthropic` or `openai`, got ``",
       ProviderError::Kind::ConfigurationError},
      {"wait tool", [](ChatRequest& r) { r.wait_tool = WaitTool{}; }, async_text, ProviderError::Kind::UnsupportedOperation},
      {"tool result status", [](ChatRequest& r) {
         Message result = msg("tool", "running");
         result.tool_call_id = "t1";
         result.tool_result_status = ToolResultStatus::Running;
         r.messages.push_back(result);
       }, async_text, ProviderError::Kind::UnsupportedOperation},
      {"link image", [&](ChatRequest& r) { r.messages[0].images = {{link}}; },
       "local model qwen-3.5-27b does not accept URL images (base64 only) on its Anthropic-compatible endpoint",
       std::nullopt},
      {"image without vision", [&](ChatRequest& r) {
         r.model = "my-own-model";
         r.messages[0].images = {{inline_image}};
       }, "local model my-own-model does not accept image input on its Anthropic-compatible endpoint", std::nullopt},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case set, so cases do not depend on their order; this must come
    // before change, which may set the same variables.
    setenv("LOCAL_API_MODE", "anthropic", 1);
    unsetenv("LOCAL_ANTHROPIC_MODELS");
    ChatRequest r = request({msg("user", "hi")});
    c.change(r);
    auto answer = provider.chat_completion(r);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().to_string(), c.error) << c.name;
    // A null pointer here means an error of no particular kind, which is compared as an empty
    // optional.
    const ProviderError* kind = provider_error_of(answer.error());
    EXPECT_EQ(kind ? std::optional(kind->kind) : std::nullopt, c.kind) << c.name;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LocalProviderTest, StatusErrorsRetriedOrFinal) {
  anthropic_at_fake();
  setenv("LOCAL_API_KEY", "sk-secret", 1);
  // The server echoes the key in its error body; the message must show [redacted] in its place.
  fake.push(AnthropicFake::error(400, R"({"error":"bad key sk-secret"})"));
  auto bad = provider.chat_completion(request({msg("user", "hi")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), R"(local API error 400 Bad Request: {"error":"bad key [redacted]"})");
  EXPECT_EQ(fake.requests().size(), 1u);

  // Each phase gets its own fake so that request counts start from zero; the same provider follows
  // LOCAL_API_URL to the new address.
  AnthropicFake busy;
  setenv("LOCAL_API_URL", busy.url().c_str(), 1);
  busy.push(AnthropicFake::error(503, std::string(10000, 'x'), {{"Retry-After", "0"}}));
  ChatRequest r = request({msg("user", "hi")});
  r.max_retries = 1;
  auto failed = provider.chat_completion(r);
  ASSERT_FALSE(failed);
  // One retry is allowed, so there are two attempts in total before the 503 is returned.
  EXPECT_EQ(busy.requests().size(), 2u);
  std::string text = failed.error().to_string();
  EXPECT_EQ(text.rfind("local API error 503 Service Unavailable: xxx", 0), 0u) << text;
  EXPECT_LT(text.size(), 4200u);  // the body is clipped

  AnthropicFake recovering;
  setenv("LOCAL_API_URL", recovering.url().c_str(), 1);
  // 429 is retried too: r still allows one retry, which takes the second queued answer.
  recovering.push(AnthropicFake::error(429, "slow down"));
  recovering.push(AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", "done"}}})));
  auto answer = provider.chat_completion(r);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "done");
}

TEST_F(LocalProviderTest, StructuredOutputThroughTheForcedTool) {
  anthropic_at_fake();
  Json schema = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}, {"required", {"n"}}};
  fake.push(AnthropicFake::stream(AnthropicFake::message(
      {{{"type", "tool_use"}, {"id", "s1"}, {"name", "emit_structured_response"}, {"input", {{"n", 3}}}}})));
  ChatRequest r = request({msg("user", "count")});
  // The schema is sent as a tool named emit_structured_response, and the input of the model's call
  // to it becomes structured_output. Neither output_config nor tool_choice goes into the body.
  r.response_format = ResponseFormat{schema, ResponseFormat::Kind::MatchSchema, true};
  auto answer = provider.chat_completion(r);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->structured_output, Json({{"n", 3}}));
  Json body = fake.body(0);
  EXPECT_FALSE(body.contains("output_config"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_EQ(body["tools"][0]["name"], "emit_structured_response");

  // The input is checked against the schema on arrival: "three" is not an integer, so the call
  // fails although the server answered normally.
  fake.push(AnthropicFake::plain(AnthropicFake::message(
      {{{"type", "tool_use"}, {"id", "s2"}, {"name", "emit_structured_response"}, {"input", {{"n", "three"}}}}})));
  auto invalid = provider.chat_completion(r);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(has_provider_error(invalid.error(), ProviderError::Kind::StructuredOutputError));
}

TEST_F(LocalProviderTest, ModeAndUrlFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string model;
    ApiMode mode;
    std::string url;
  };
  // Precedence, strongest first: a model named in LOCAL_ANTHROPIC_MODELS, then LOCAL_API_MODE,
  // then a URL path of /v1/messages, then OpenAI. The mode is trimmed and read without regard to
  // case, list items are trimmed but match case exactly (M is not m), and a given URL is used
  // unchanged, trailing slash included.
  const Case cases[] = {
      {{}, "m", ApiMode::OpenAi, "http://127.0.0.1:11434/v1/chat/completions"},
      {{{"LOCAL_API_URL", "http://box:8080/v1/messages/"}}, "m", ApiMode::Anthropic, "http://box:8080/v1/messages/"},
      {{{"LOCAL_API_URL", "http://box:8080/api/generate"}}, "m", ApiMode::OpenAi, "http://box:8080/api/generate"},
      {{{"LOCAL_API_MODE", " Anthropic "}}, "m", ApiMode::Anthropic, "http://127.0.0.1:11434/v1/messages"},
      {{{"LOCAL_API_MODE", "openai"}, {"LOCAL_API_URL", "http://box/v1/messages"}}, "m", ApiMode::OpenAi,
       "http://box/v1/messages"},
      {{{"LOCAL_API_MODE", "openai"}, {"LOCAL_ANTHROPIC_MODELS", "other, m ,third"}}, "m", ApiMode::Anthropic,
       "http://127.0.0.1:11434/v1/messages"},
      {{{"LOCAL_ANTHROPIC_MODELS", "M"}}, "m", ApiMode::OpenAi, "http://127.0.0.1:11434/v1/chat/completions"},
      {{{"LOCAL_API_URL", ""}, {"LOCAL_API_MODE", ""}}, "m", ApiMode::OpenAi,
       "http://127.0.0.1:11434/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    // Clear first: a variable set by one row would otherwise decide the next.
    for (const char* name : kLocalVariables) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    auto endpoint = resolve_local_endpoint(c.model);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->mode, c.mode) << c.url;
    EXPECT_EQ(endpoint->url, c.url);
  }
}

TEST_F(LocalProviderTest, FactoryBuildsIt) {
  // With no variables set the factory still builds the provider, so a missing key is no error.
  auto selection = ProviderFactory::get_provider_for_model("local:qwen3");
  ASSERT_TRUE(selection) << selection.error().to_string();
  EXPECT_EQ(selection->provider->provider_name(), "local");
  EXPECT_EQ(*selection->provider->api_key(), "");
  EXPECT_FALSE(selection->provider->supports_caching("qwen3"));
}

TEST(LocalHooksTest, EffortImagesAndVideo) {
  struct Case {
    std::optional<ReasoningEffort> effort;
    Json body;
  };
  // The format member stands for output settings written earlier: the effort must be merged beside
  // it, not replace it. XHigh and Max are lowered to high, None switches thinking off instead of
  // naming an effort, and no effort leaves the body alone.
  const Case cases[] = {
      {std::nullopt, Json::object()},
      {ReasoningEffort::None, {{"thinking", {{"type", "disabled"}}}}},
      {ReasoningEffort::Low, {{"output_config", {{"effort", "low"}, {"format", 1}}}}},
      {ReasoningEffort::Medium, {{"output_config", {{"effort", "medium"}, {"format", 1}}}}},
      {ReasoningEffort::XHigh, {{"output_config", {{"effort", "high"}, {"format", 1}}}}},
      {ReasoningEffort::Max, {{"output_config", {{"effort", "high"}, {"format", 1}}}}},
  };
  for (const auto& c : cases) {
    // Only rows with a real effort start with output_config; the others start from an empty
    // object, so whatever they end with was written by the call.
    Json body = c.effort && *c.effort != ReasoningEffort::None ? Json{{"output_config", {{"format", 1}}}} : Json::object();
    apply_local_effort("m", c.effort, body);
    EXPECT_EQ(body, c.body);
  }
  EXPECT_EQ(local_image_support("qwen-3.5-27b"), 1);
  EXPECT_EQ(local_image_support("my-own-model"), 0);
  EXPECT_TRUE(local_video_support("qwen-3.5-27b"));
  EXPECT_FALSE(local_video_support("my-own-model"));
  // Equality with the estimate for empty counts shows that the second and third counts add nothing
  // to the price.
  EXPECT_EQ(local_estimate_cost("qwen-3.5-27b", {0, 1000, 1000, 0, 0}), local_estimate_cost("qwen-3.5-27b", {}));
}

}  // namespace
}  // namespace lumolib::llm
