/*
 * Exercises the DeepSeek provider from plain functions up to HTTP calls against a loopback fake.
 * The first tests set no environment: they check model lookup, the time-dependent prices, the
 * mapping of reasoning effort and the exact chat body. The DeepSeekCallTest fixture then drives
 * the provider through process-wide variables, which choose between a chat-completions mode and an
 * Anthropic mode, and compares the answers with the requests that arrived. The last test feeds raw
 * answers to the response reader alone.
 */
#include "lumolib/llm/providers/deepseek.hpp"

#include <gtest/gtest.h>

#include "tests/lumolib/llm/dual_mode_fixtures.hpp"
#include "tests/support/anthropic_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace fixtures;
using wendro::testing::AnthropicFake;

// Must name the variables the provider reads: set_only clears just these, so one left out could
// leak in from the shell that runs the tests.
const std::vector<const char*> kDeepseekVars = {"DEEPSEEK_API_KEY", "DEEPSEEK_API_MODE", "DEEPSEEK_API_URL"};

std::chrono::system_clock::time_point deepseek_utc(int y, unsigned m, unsigned d, int h, int min) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(min);
}

TEST(DeepSeekProviderTest, ModelsAndPeakPrices) {
  DeepSeekProvider provider;
  EXPECT_TRUE(provider.supports_model("DeepSeek-V4-Pro"));
  EXPECT_FALSE(provider.supports_vision("DeepSeek-V4-Pro"));
  EXPECT_TRUE(provider.supports_model("vendor/deepseek-v4-flash:free"));
  EXPECT_FALSE(provider.supports_model("deepseek-chat"));
  // The capability queries do not depend on supports_model: `deepseek-chat` is refused above but
  // still reports vision and an input limit.
  EXPECT_TRUE(provider.supports_vision("deepseek-chat"));
  EXPECT_FALSE(provider.model_pricing("deepseek-reasoner"));
  EXPECT_EQ(provider.max_input_tokens("deepseek-chat"), 1000000u);

  struct Case {
    std::chrono::system_clock::time_point at;
    double pro_input;
  };
  // Peak input costs 1.32, twice the base 0.66. On working days 02:30 and 07:00 are peak while
  // 04:30 between them is not, so a day has more than one peak window. The Saturday and the listed
  // date ranges stay at the base price, the last day of a range included.
  const Case cases[] = {
      {deepseek_utc(2026, 3, 4, 2, 30), 1.32},  // Wednesday, peak hour
      {deepseek_utc(2026, 3, 7, 2, 30), 0.66},  // Saturday
      {deepseek_utc(2026, 3, 4, 4, 30), 0.66},  {deepseek_utc(2026, 3, 4, 10, 0), 0.66},
      {deepseek_utc(2026, 10, 1, 2, 30), 0.66},  // inside a listed range
      {deepseek_utc(2026, 2, 23, 7, 0), 0.66},  // its last day
      {deepseek_utc(2026, 2, 24, 7, 0), 1.32},
  };
  for (const auto& c : cases) {
    auto table = time_window_price_table(c.at);
    EXPECT_DOUBLE_EQ(lookup_price_table("deepseek-v4-pro", table)->input_price, c.pro_input);
  }

  // The chat-mode usage: cache counts win over the details; reasoning is capped.
  DeepSeekUsage usage{100, 50, 150, 80, 20, std::nullopt, DeepSeekCompletionTokensDetails{70}};
  // The 80 cached tokens leave 100 - 80 = 20 as input. The reported 70 reasoning tokens exceed the
  // 50 completion tokens, so they are cut to 50 and leave 50 - 50 = 0 as plain output.
  TokenUsage mapped = deepseek_token_usage(usage, "deepseek-v4-pro", deepseek_base_prices());
  EXPECT_EQ(mapped.cached_tokens, 80u);
  EXPECT_EQ(mapped.input_tokens, 20u);
  EXPECT_EQ(mapped.reasoning_tokens, 50u);
  EXPECT_EQ(mapped.output_tokens, 0u);
  // Prices are per million tokens and reasoning is billed like output: 13.2 + 1.76 + 99 = 113.96,
  // divided by 1e6.
  EXPECT_NEAR(*mapped.cost, (20 * 0.66 + 80 * 0.022 + 50 * 1.98) / 1e6, 1e-15);
  // With both cache counters at zero, the cached count comes from the prompt details: 30 cached
  // and 100 - 30 = 70 input. The window prices are double the base ones.
  usage = DeepSeekUsage{100, 10, 110, 0, 0, DeepSeekPromptTokensDetails{30}, std::nullopt};
  mapped = deepseek_token_usage(usage, "deepseek-v4-pro", deepseek_window_prices());
  EXPECT_EQ(mapped.cached_tokens, 30u);
  EXPECT_EQ(mapped.input_tokens, 70u);
  EXPECT_NEAR(*mapped.cost, (70 * 1.32 + 30 * 0.044 + 10 * 3.96) / 1e6, 1e-15);
}

TEST(DeepSeekProviderTest, EffortInBothModes) {
  struct Case {
    std::optional<ReasoningEffort> effort;
    std::string chat_tail;  // the body after the tools
    std::string hook;       // what the Anthropic-mode hook adds to {}
  };
  // An unset effort leaves thinking enabled in the chat body, while the hook adds nothing. Some
  // efforts change on the way out: Medium is sent as `low` and XHigh as `high`, and None turns
  // thinking off.
  const Case cases[] = {
      {std::nullopt, R"("thinking":{"type":"enabled"}})", "{}"},
      {ReasoningEffort::None, R"("thinking":{"type":"disabled"}})", R"({"thinking":{"type":"disabled"}})"},
      {ReasoningEffort::Medium, R"("reasoning_effort":"low","thinking":{"type":"enabled"}})",
       R"({"output_config":{"effort":"low"},"thinking":{"type":"enabled"}})"},
      {ReasoningEffort::XHigh, R"("reasoning_effort":"high","thinking":{"type":"enabled"}})",
       R"({"output_config":{"effort":"high"},"thinking":{"type":"enabled"}})"},
      {ReasoningEffort::Max, R"("reasoning_effort":"max","thinking":{"type":"enabled"}})",
       R"({"output_config":{"effort":"max"},"thinking":{"type":"enabled"}})"},
  };
  for (const auto& c : cases) {
    ChatRequest request = user_request("deepseek-v4-flash");
    request.reasoning_effort = c.effort;
    auto body = build_deepseek_request(request);
    ASSERT_TRUE(body);
    std::string text = deepseek_request_text(*body);
    EXPECT_TRUE(text.ends_with(c.chat_tail)) << text;
    Json hooked = Json::object();
    apply_deepseek_thinking("deepseek-v4-flash", c.effort, hooked);
    EXPECT_EQ(hooked.dump(), c.hook);
  }
}

TEST(DeepSeekProviderTest, ChatModeBodyInDeclaredOrder) {
  ChatRequest request = user_request("deepseek-v4-flash", 4096);
  Message user = text_message("user", "look");
  // An image with an address is passed on as it is; inline data becomes a data URL made from the
  // media type and the base64 text. The content turns from a string into a list of parts.
  user.images = std::vector<ImageAttachment>{{{ImageData::Kind::Url, "https://x.test/a.png"}, "image/png", {}, {}, {}},
                                             {{ImageData::Kind::Base64, "QUJD"}, "image/png", {}, {}, {}}};
  Message assistant = text_message("assistant", "");
  assistant.thinking = ThinkingBlock{"why", 1};
  assistant.tool_calls = Json::parse(R"([{"id":"c1","name":"read","arguments":{"path":"a"}}])");
  Message tool = text_message("tool", "text of a");
  tool.tool_call_id = "c1";
  request.messages = {user, assistant, tool};
  request.tools = std::vector<ToolDefinition>{{"read", "Reads", std::nullopt, Json{{"type", "object"}}, std::nullopt}};
  // The schema itself is not sent: a MatchSchema format goes out as plain `json_object`.
  request.response_format = ResponseFormat{Json{{"type", "object"}}, ResponseFormat::Kind::MatchSchema, true};
  auto body = build_deepseek_request(request);
  ASSERT_TRUE(body);
  EXPECT_EQ(deepseek_request_text(*body),
            R"({"model":"deepseek-v4-flash","messages":[)"
            R"({"role":"user","content":[{"text":"look","type":"text"},{"image_url":{"url":"https://x.test/a.png"},)"
            R"("type":"image_url"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}]},)"
            R"({"role":"assistant","content":"","reasoning_content":"why","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},)"
            R"({"role":"tool","content":"text of a","tool_call_id":"c1"}],)"
            R"("max_tokens":4096,"stream":true,"stream_options":{"include_usage":true},)"
            R"("response_format":{"type":"json_object"},"tools":[{"type":"function","function":{"name":"read",)"
            R"("description":"Reads","parameters":{"type":"object"}}}],"thinking":{"type":"enabled"}})");

  // Without tools the earlier reasoning stays home.
  request.tools.reset();
  assistant.tool_calls.reset();
  request.messages = {assistant};
  EXPECT_FALSE(build_deepseek_request(request)->messages[0].reasoning_content);

  // Recorded calls that cannot be read fail instead of orphaning their results.
  assistant.tool_calls = Json::parse(R"([{"id":"c1"}])");
  // The recorded call has no name or arguments. Dropping it would leave the tool message answering
  // `c1` without a matching call, so the whole build fails.
  request.messages = {assistant, tool};
  auto refused = build_deepseek_request(request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("tool"), std::string::npos) << refused.error().to_string();
}

// Gives each test its own vendor and provider. SetUp leaves only the key set, so a test must
// choose an address, through chat_mode() or set_only, before it makes a call that gets as far as
// sending.
class DeepSeekCallTest : public ::testing::Test {
 protected:
  void SetUp() override { set_only(kDeepseekVars, {{"DEEPSEEK_API_KEY", "ds-key"}}); }
  void TearDown() override { set_only(kDeepseekVars, {}); }
  void chat_mode() {
    // The spaces and capitals check that the mode is trimmed and compared without regard to case.
    set_only(kDeepseekVars, {{"DEEPSEEK_API_KEY", "ds-key"}, {"DEEPSEEK_API_MODE", " OpenAI "},
                     {"DEEPSEEK_API_URL", vendor_.url()}});
  }
  AnthropicFake vendor_{"/chat/completions"};
  DeepSeekProvider provider_;
};

TEST_F(DeepSeekCallTest, ChatModeAnswerUsageAndKeyOrder) {
  chat_mode();
  // Two tool calls come back, but only `t1` has the type `function`; `t2` is left out of both the
  // parsed calls and the recorded response. The null content reads as an empty string.
  Json message = {{"role", "assistant"},
                  {"content", nullptr},
                  {"reasoning_content", "0123456789"},
                  {"tool_calls", Json::parse(R"([{"id":"t1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
                                                 {"id":"t2","type":"web_search","function":{"name":"s","arguments":"{}"}}])")}};
  Json usage = {{"prompt_tokens", 100}, {"completion_tokens", 50}, {"total_tokens", 150},
                {"prompt_cache_hit_tokens", 80}, {"prompt_cache_miss_tokens", 20},
                {"completion_tokens_details", {{"reasoning_tokens", 70}}}};
  vendor_.push(AnthropicFake::plain(completion(message, usage)));
  auto answer = provider_.chat_completion(user_request("deepseek-v4-pro"));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->content, "");
  ASSERT_TRUE(answer->tool_calls);
  ASSERT_EQ(answer->tool_calls->size(), 1u);
  EXPECT_EQ((*answer->tool_calls)[0].arguments, (Json{{"a", 1}}));
  // The count in the thinking block is 2 for a ten-character text; it does not follow the usage,
  // where reasoning is 70 and is capped to 50.
  EXPECT_EQ(answer->thinking, (ThinkingBlock{"0123456789", 2}));
  const TokenUsage& got = answer->exchange.usage;
  EXPECT_EQ(got.cached_tokens, 80u);
  EXPECT_EQ(got.input_tokens, 20u);
  EXPECT_EQ(got.reasoning_tokens, 50u);
  EXPECT_EQ(got.output_tokens, 0u);
  // The price depends on the time, so the expected cost is computed from the current table instead
  // of being written as a number. The 50 covers reasoning and output together.
  EXPECT_NEAR(*got.cost, *deepseek_call_cost(deepseek_prices_now(), "deepseek-v4-pro", 20, 80, 50), 1e-15);
  EXPECT_EQ(answer->exchange.provider, "deepseek");
  EXPECT_EQ(answer->exchange.response["tool_calls"].size(), 1u);

  auto sent = vendor_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ds-key");
  EXPECT_TRUE(sent[0].body.starts_with(R"({"model":"deepseek-v4-pro","messages":[)")) << sent[0].body;
}

TEST_F(DeepSeekCallTest, ChatModeFailures) {
  chat_mode();
  struct Case {
    AnthropicFake::Reply reply;
    std::string error;
    size_t requests;
  };
  // With one retry allowed, the 400 is requested once and the 503 twice; an unreadable answer or
  // an empty choice list is not retried. A vendor's text can echo the key, so it is replaced in
  // the error.
  const Case cases[] = {
      {AnthropicFake::error(400, "bad ds-key"), "DeepSeek API error 400 Bad Request: bad [redacted]", 1},
      {AnthropicFake::error(503, "busy"), "DeepSeek API error 503 Service Unavailable: busy", 2},
      {AnthropicFake::plain(Json{{"choices", Json::array()}}),
       "DeepSeek API response deserialization error: missing field `id` — response: {\"choices\":[]}", 1},
      {AnthropicFake::plain(Json{{"id", "x"}, {"choices", Json::array()}}), "No choices in DeepSeek response", 1},
  };
  for (const auto& c : cases) {
    // A vendor per case keeps the request counts apart.
    AnthropicFake vendor("/chat/completions");
    set_only(kDeepseekVars, {{"DEEPSEEK_API_MODE", "openai"}, {"DEEPSEEK_API_URL", vendor.url()}});
    vendor.push(c.reply);
    ChatRequest request = user_request("deepseek-v4-flash");
    // The environment holds no key in these cases, so the call depends on the per-call key, and
    // that is the one the redaction must find.
    request.per_call_api_key = "ds-key";
    request.max_retries = 1;
    auto answer = provider_.chat_completion(request);
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error().to_string(), c.error);
    EXPECT_EQ(vendor.requests().size(), c.requests) << c.error;
  }
}

TEST_F(DeepSeekCallTest, ConfigurationErrorsSendNothing) {
  set_only(kDeepseekVars, {{"DEEPSEEK_API_MODE", "chat"}, {"DEEPSEEK_API_URL", vendor_.url()}});
  auto answer = provider_.chat_completion(user_request("deepseek-v4-flash"));
  EXPECT_EQ(error_text(answer), "API key not found for provider deepseek: set DEEPSEEK_API_KEY");
  // Adds the key without clearing the bad mode, which is now the next error to show.
  setenv("DEEPSEEK_API_KEY", "k", 1);
  answer = provider_.chat_completion(user_request("deepseek-v4-flash"));
  EXPECT_EQ(error_text(answer), "Configuration error: DEEPSEEK_API_MODE must be `anthropic` or `openai`, got `chat`");
  // The tool choice is refused before the mode is reported: the mode is still bad here, yet the
  // message is about the choice.
  answer = provider_.chat_completion_with_tool_choice(user_request("deepseek-v4-flash"), ToolChoice::required());
  EXPECT_EQ(error_text(answer), "Provider 'deepseek' does not support the requested tool choice");
  EXPECT_TRUE(vendor_.requests().empty());

  struct Case {
    Env env;
    ApiMode mode;
    std::string url;
  };
  // An explicit mode wins over the address. Without one, the `/v1/messages/` address means
  // Anthropic and the other addresses here mean OpenAI, even the text that is no URL. A given
  // address is kept as written, final slash included; with none, the mode picks the default.
  const Case cases[] = {
      {{}, ApiMode::Anthropic, "https://api.deepseek.com/anthropic/v1/messages"},
      {{{"DEEPSEEK_API_MODE", " OpenAI "}}, ApiMode::OpenAi, "https://api.deepseek.com/chat/completions"},
      {{{"DEEPSEEK_API_URL", "https://x.test/v1/messages/"}}, ApiMode::Anthropic, "https://x.test/v1/messages/"},
      {{{"DEEPSEEK_API_URL", "https://x.test/v1/other"}}, ApiMode::OpenAi, "https://x.test/v1/other"},
      {{{"DEEPSEEK_API_URL", "not a url"}}, ApiMode::OpenAi, "not a url"},
      {{{"DEEPSEEK_API_MODE", "anthropic"}, {"DEEPSEEK_API_URL", "https://x.test/chat/completions"}},
       ApiMode::Anthropic, "https://x.test/chat/completions"},
  };
  for (const auto& c : cases) {
    set_only(kDeepseekVars, c.env);
    auto endpoint = resolve_deepseek_endpoint();
    ASSERT_TRUE(endpoint) << c.url;
    EXPECT_EQ(endpoint->mode, c.mode) << c.url;
    EXPECT_EQ(endpoint->url, c.url);
  }
}

TEST_F(DeepSeekCallTest, AnthropicModeThroughTheEngine) {
  AnthropicFake messages("/anthropic/v1/messages");
  // No mode is set: the messages path of the address selects the Anthropic mode.
  set_only(kDeepseekVars, {{"DEEPSEEK_API_KEY", "ds-key"}, {"DEEPSEEK_API_URL", messages.url()}});
  // One million input tokens and no output make the cost equal to the input price per million.
  messages.push(AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", "hello"}}},
                                                            {{"input_tokens", 1000000}, {"output_tokens", 0}})));
  ChatRequest request = user_request("deepseek-v4-pro");
  request.reasoning_effort = ReasoningEffort::High;
  auto answer = provider_.chat_completion(request);
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->content, "hello");
  EXPECT_NEAR(*answer->exchange.usage.cost, lookup_price_table("deepseek-v4-pro", deepseek_prices_now())->input_price,
              1e-12);
  Json body = messages.body(0);
  EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}}));
  EXPECT_EQ(body["output_config"]["effort"], "high");
  EXPECT_FALSE(body.contains("system"));
}

TEST(DeepSeekRecordsTest, StrictReader) {
  struct Case {
    std::string answer;
    std::string error;  // empty: reads
  };
  // Reading is strict on types: 12.0 is refused as a count although it is whole, and a null cache
  // counter is refused while null content is accepted. `created` may exceed 32 bits, as 4294967296
  // is 2^32, and the odd `logprobs` value is tolerated. A tool call must carry its type, which the
  // provider needs to pick out function calls.
  const Case cases[] = {
      {R"({"id":"a","choices":[]})", ""},
      {R"({"id":"a","choices":[{"message":{"role":"assistant","content":null},"logprobs":1}],"created":4294967296})",
       ""},
      {R"({"id":"a","choices":[{"index":-1,"message":{"role":"assistant"}}]})", "invalid value: integer `-1`"},
      {R"({"id":"a","choices":[],"usage":{"prompt_tokens":12.0,"completion_tokens":1,"total_tokens":1}})",
       "invalid type: floating point `12.0`"},
      {R"({"id":"a","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":1,)"
       R"("prompt_cache_hit_tokens":null}})",
       "invalid type: null"},
      {R"({"id":"a","choices":[{"message":{"role":"assistant","tool_calls":[{"id":"t","function":{"name":"f",)"
       R"("arguments":"{}"}}]}}]})",
       "missing field `type`"},
      {R"({"id":"a","choices":[],"usage":"x"})", "expected struct DeepSeekUsage"},
  };
  for (const auto& c : cases) {
    auto read = read_deepseek_response(c.answer);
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
