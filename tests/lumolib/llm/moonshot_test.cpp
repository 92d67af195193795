/*
 * Checks the Moonshot provider from the request it builds to the answer, usage and cost it reads
 * back, together with the helper that inlines $defs references in tool schemas. The first tests
 * call the builders and lookup functions directly, while MoonshotCallTest sends whole calls to
 * local fake servers. MOONSHOT_API_MODE chooses between the OpenAI chat format and the Anthropic
 * messages format, the latter when it is unset. Mode and URL are looked up during a call, so tests
 * change the environment under a provider that already exists. That environment belongs to the
 * process, and tests that set it must clear it again.
 */
#include "lumolib/llm/providers/moonshot.hpp"

#include <gtest/gtest.h>

#include "lumolib/llm/providers/schema_defs.hpp"
#include "tests/lumolib/llm/dual_mode_fixtures.hpp"
#include "tests/support/anthropic_fake.hpp"
#include "tests/support/openai_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace fixtures;
using wendro::testing::AnthropicFake;

// set_only works on this list: variables given a value are set and the others on it are cleared. A
// new setting has to be added here or it would leak from one test into the next.
const std::vector<const char*> kMoonshotVars = {"MOONSHOT_API_KEY", "MOONSHOT_API_MODE", "MOONSHOT_API_URL"};

ToolDefinition moonshot_tool(std::string name, Json parameters = Json{{"type", "object"}}) {
  return ToolDefinition{std::move(name), "d", std::nullopt, std::move(parameters), std::nullopt};
}

TEST(MoonshotProviderTest, Operations) {
  set_only(kMoonshotVars, {});
  MoonshotProvider provider;
  EXPECT_TRUE(provider.supports_model("Kimi-K3.1-Pro"));
  EXPECT_EQ(provider.model_pricing("Kimi-K3.1-Pro"), (ModelPricing{2.0, 10.0, 2.0, 0.2}));
  // A name that extends another has its own price: kimi-k3.1-pro-highspeed costs 4.0 and not the
  // 2.0 of kimi-k3.1-pro, and kimi-k2.7-code-highspeed 1.9 and not 0.95.
  EXPECT_EQ(provider.model_pricing("kimi-k3.1-pro-highspeed")->input_price, 4.0);
  EXPECT_EQ(provider.model_pricing("kimi-k3.1")->input_price, 3.0);
  EXPECT_EQ(provider.model_pricing("kimi-k2.7-code")->input_price, 0.95);
  EXPECT_EQ(provider.model_pricing("kimi-k2.7-code-highspeed")->input_price, 1.9);
  EXPECT_EQ(provider.max_input_tokens("Kimi-K3.1-Pro"), 1048576u);
  EXPECT_EQ(provider.cache_ttl("Kimi-K3.1-Pro", false), seconds(180));
  EXPECT_EQ(provider.cache_ttl("Kimi-K3.1-Pro", true), seconds(180));
  EXPECT_FALSE(provider.cache_refresh_interval("Kimi-K3.1-Pro", true));
  EXPECT_TRUE(provider.supports_vision("Kimi-K3.1-Pro"));
  // kimi-k2 alone: no price row, yet cached with the K2 window.
  EXPECT_FALSE(provider.supports_model("kimi-k2"));
  EXPECT_TRUE(provider.supports_caching("kimi-k2"));
  EXPECT_EQ(provider.max_input_tokens("kimi-k2"), 262144u);
  EXPECT_FALSE(provider.supports_vision("kimi-k2"));
  EXPECT_FALSE(provider.supports_caching("moonshot-v1-8k"));
  EXPECT_FALSE(provider.cache_ttl("moonshot-v1-8k", false));
  EXPECT_EQ(provider.max_input_tokens("moonshot-v1-8k"), 128000u);
  // Strict schemas only in chat mode; a bad mode answers false.
  EXPECT_FALSE(provider.supports_strict_schema("kimi-k3.1-pro"));
  // The same provider object answers differently after this, so the mode is read on each question
  // and not stored at construction.
  setenv("MOONSHOT_API_MODE", "openai", 1);
  EXPECT_TRUE(provider.supports_strict_schema("kimi-k3.1-pro"));
  setenv("MOONSHOT_API_MODE", "grpc", 1);
  EXPECT_FALSE(provider.supports_strict_schema("kimi-k3.1-pro"));
  EXPECT_FALSE(provider.supports_video("kimi-k3.1-pro"));
  // The invalid mode set above would otherwise stay in the process and fail later calls.
  set_only(kMoonshotVars, {});

  // One million tokens at 0.95 and one million at 4.0 make 4.95.
  EXPECT_NEAR(*moonshot_call_cost("kimi-k2.7", 1000000, 0, 1000000), 4.95, 1e-12);
  const AnthropicCompatConfig& config = moonshot_compat_config();
  EXPECT_NEAR(*config.estimate_cost("kimi-k2.6", CompatUsageCounts{0, 1000000, 0, 0, 0}), 0.95, 1e-12);
  // A model without a price row yields no cost at all, which callers can tell apart from a cost of
  // zero.
  EXPECT_FALSE(config.estimate_cost("moonshot-v1-8k", CompatUsageCounts{1, 0, 0, 0, 1}));
  // Only effort is replaced inside an existing output_config; the neighbouring format key has to
  // survive.
  Json body = {{"output_config", {{"effort", "x"}, {"format", 1}}}};
  apply_moonshot_effort("kimi-k3", ReasoningEffort::Max, body);
  EXPECT_EQ(body.dump(), R"({"output_config":{"effort":"max","format":1}})");
  // Six effort levels fold into the three that are sent. None also becomes "low", so for this
  // model it does not switch reasoning off.
  const std::vector<std::pair<ReasoningEffort, std::string>> steps = {
      {ReasoningEffort::None, "low"},  {ReasoningEffort::Low, "low"},    {ReasoningEffort::Medium, "low"},
      {ReasoningEffort::High, "high"}, {ReasoningEffort::XHigh, "high"}, {ReasoningEffort::Max, "max"}};
  for (const auto& [effort, text] : steps) EXPECT_EQ(kimi_effort_value("kimi-k3", effort), text);
  Json untouched = Json::object();
  // Neither a missing effort nor a K2 model may add an output_config, not even an empty one.
  apply_moonshot_effort("kimi-k3", std::nullopt, untouched);
  apply_moonshot_effort("kimi-k2.7", ReasoningEffort::High, untouched);
  EXPECT_EQ(untouched, Json::object());
}

TEST(MoonshotProviderTest, BodiesInDeclaredOrder) {
  ChatRequest k3 = user_request("kimi-k3.1-pro", 8192);
  k3.reasoning_effort = ReasoningEffort::Medium;
  // The text is compared and not the parsed JSON, because key order is part of what is checked.
  // This model gets max_completion_tokens and reasoning_effort, while the K2 models below get
  // max_tokens.
  EXPECT_EQ(moonshot_request_text(*build_moonshot_request(k3)),
            R"({"model":"kimi-k3.1-pro","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":8192,)"
            R"("reasoning_effort":"low","stream":true,"stream_options":{"include_usage":true}})");

  struct Case {
    std::string model;
    std::optional<ReasoningEffort> effort;
    std::string tail;  // after stream_options
  };
  // kimi-k2.6 thinks unless the effort is None, so both states are written out. kimi-k2.7 gets no
  // thinking field, even with a high effort.
  const Case cases[] = {
      {"kimi-k2.6", std::nullopt, R"(,"thinking":{"keep":"all","type":"enabled"}})"},
      {"kimi-k2.6", ReasoningEffort::None, R"(,"thinking":{"type":"disabled"}})"},
      {"kimi-k2.7", ReasoningEffort::High, "}"},
  };
  for (const auto& c : cases) {
    ChatRequest request = user_request(c.model, 4096);
    request.reasoning_effort = c.effort;
    std::string text = moonshot_request_text(*build_moonshot_request(request));
    EXPECT_EQ(text, R"({"model":")" + c.model + R"(","messages":[{"role":"user","content":"hi"}],"max_tokens":4096,)"
                        R"("stream":true,"stream_options":{"include_usage":true})" + c.tail);
  }

  ChatRequest tools = user_request("kimi-k2.7");
  // The tools are given as b, a, c and sent sorted by name, so the order in which a caller lists
  // them does not change the body.
  tools.tools = std::vector<ToolDefinition>{moonshot_tool("b"), moonshot_tool("a"), moonshot_tool("c")};
  tools.response_format = ResponseFormat{Json{{"type", "object"}}, ResponseFormat::Kind::MatchSchema, false};
  Json sent = moonshot_request_json(*build_moonshot_request(tools));
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "a");
  EXPECT_EQ(sent["tools"][2]["function"]["name"], "c");
  EXPECT_EQ(sent["tool_choice"], "auto");
  EXPECT_EQ(sent["response_format"]["type"], "json_schema");
  EXPECT_FALSE(sent["response_format"]["json_schema"].contains("strict"));
  // An empty tool list is treated like no list: tool_choice has to disappear along with tools.
  tools.tools = std::vector<ToolDefinition>{};
  // With no schema to match, the format falls back to plain json_object, and the strict flag has
  // no effect.
  tools.response_format = ResponseFormat{std::nullopt, ResponseFormat::Kind::MatchSchema, true};
  sent = moonshot_request_json(*build_moonshot_request(tools));
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_FALSE(sent.contains("tool_choice"));
  EXPECT_EQ(sent["response_format"], (Json{{"type", "json_object"}}));
}

TEST(MoonshotProviderTest, MessageConversions) {
  Message user = text_message("user", "see");
  user.images = std::vector<ImageAttachment>{{{ImageData::Kind::Base64, "QUJD"}, "image/png", {}, {}, {}}};
  user.videos = std::vector<VideoAttachment>{{{ImageData::Kind::Base64, "REVG"}, "video/mp4", {}, {}, {}, {}}};
  // Blank text beside tool calls is left out of the message entirely, so the expected output has
  // no content key for it.
  Message calls = text_message("assistant", "  ");
  calls.tool_calls = Json::parse(R"([{"id":"c1","name":"read","arguments":{"p":1}}])");
  calls.thinking = ThinkingBlock{"plan", 1};
  Message empty_calls = text_message("assistant", "ok");
  // An empty array is not the same as no tool calls: it is passed on as [].
  empty_calls.tool_calls = Json::array();
  Message replay = text_message("assistant", "done");
  replay.thinking = ThinkingBlock{"r", 1};
  Message tool_result = text_message("tool", "");
  tool_result.tool_call_id = "c1";
  tool_result.name = "read";
  ChatRequest request = user_request("kimi-k2.7");
  // Six messages go in and five come out, because the one with the developer role is dropped.
  request.messages = {user, calls, empty_calls, replay, text_message("developer", "x"), tool_result};
  auto body = build_moonshot_request(request);
  ASSERT_TRUE(body);
  // Parsing and dumping sorts the keys by name, which is why content comes before role in the
  // expected text although the request itself puts role first.
  Json messages = Json::parse(moonshot_request_text(*body))["messages"];
  EXPECT_EQ(messages.dump(),
            R"([{"content":[{"text":"see","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},)"
            R"("type":"image_url"},{"type":"video_url","video_url":{"url":"data:video/mp4;base64,REVG"}}],"role":"user"},)"
            R"({"reasoning_content":"plan","role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":1}",)"
            R"("name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"ok","role":"assistant","tool_calls":[]},)"
            R"({"content":"done","reasoning_content":"r","role":"assistant"},)"
            R"({"content":"","name":"read","role":"tool","tool_call_id":"c1"}])");
  request.model = "moonshot-v1-8k";
  request.messages = {replay};
  // Earlier reasoning is replayed only to models that take it; here the same message loses its
  // reasoning_content.
  EXPECT_FALSE(build_moonshot_request(request)->messages[0].reasoning_content);

  // Text parts are joined with nothing between them and other parts are skipped, so a, image, b
  // reads as "ab".
  EXPECT_EQ(moonshot_content_text(wendro::codec::JsonValue(
                Json::parse(R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}])"))),
            "ab");
  EXPECT_EQ(moonshot_content_text(std::nullopt), "");
}

TEST(SchemaDefsTest, InliningTable) {
  struct Case {
    std::string schema;
    std::string sent;  // empty: the failure text is checked instead
    std::string failure = "";
  };
  // A resolved reference is replaced by its definition, keys beside the reference win over those
  // in the definition, and chains are followed to the end. A reference stays as written when its
  // target is missing, is not an object or lies outside $defs. The $defs block is removed
  // afterwards, even if references remain, unless it is not an object itself.
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"type":"string"}}})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"properties":{"a":{"$ref":"#/$defs/A","description":"x"}},"$defs":{"A":{"type":"string","description":"y"}}})",
       R"({"properties":{"a":{"description":"x","type":"string"}}})"},
      {R"({"anyOf":[{"$ref":"#/$defs/A"}],"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"type":"integer"}}})",
       R"({"anyOf":[{"type":"integer"}]})"},
      {R"({"items":{"$ref":"#/$defs/missing"},"$defs":{"T":true}})", R"({"items":{"$ref":"#/$defs/missing"}})"},
      {R"({"items":{"$ref":"#/$defs/T"},"$defs":{"T":true}})", R"({"items":{"$ref":"#/$defs/T"}})"},
      {R"({"items":{"$ref":"#/definitions/A"},"$defs":{"A":{}}})", R"({"items":{"$ref":"#/definitions/A"}})"},
      {R"({"items":{"$ref":"#/$defs/A"},"$defs":[1]})", R"({"$defs":[1],"items":{"$ref":"#/$defs/A"}})"},
      // A self-reference ends with the inner reference left in place.
      {R"({"properties":{"n":{"$ref":"#/$defs/Node"}},"$defs":{"Node":{"type":"object","properties":)"
       R"({"next":{"$ref":"#/$defs/Node"}}}}})",
       R"({"properties":{"n":{"properties":{"next":{"$ref":"#/$defs/Node"}},"type":"object"}}})"},
  };
  for (const auto& c : cases) {
    auto sent = schema_without_defs(Json::parse(c.schema), "t");
    ASSERT_TRUE(sent) << c.schema;
    EXPECT_EQ(sent->dump(), c.sent) << c.schema;
  }

  // Acyclic double references grow exponentially: refused with a message.
  Json defs = Json::object();
  // Each definition refers twice to the next, so the copies double per level: 1, 2, 4 and so on,
  // up to 2^20 = 1048576 copies of D20. The limit of 1000 is passed about halfway down.
  for (int i = 0; i < 20; ++i) {
    std::string next = "#/$defs/D" + std::to_string(i + 1);
    defs["D" + std::to_string(i)] = Json{{"anyOf", Json::array({{{"$ref", next}}, {{"$ref", next}}})}};
  }
  // Ends the chain with a real definition, so each reference in it can be resolved and only the
  // number of copies leads to the refusal.
  defs["D20"] = Json{{"type", "string"}};
  Json wide = {{"$ref", "#/$defs/D0"}, {"$defs", defs}};
  auto refused = schema_without_defs(wide, "wide");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "The parameters schema of tool 'wide' expands to more than 1000 copies of its $defs definitions");
  // This schema holds a single reference, so the copy limit cannot be the cause here: it is the 70
  // levels of nesting that are refused. The definitions are passed separately because the wrapping
  // buries the $defs block.
  Json deep = {{"$ref", "#/$defs/A"}, {"$defs", {{"A", {{"type", "string"}}}}}};
  for (int i = 0; i < 70; ++i) deep = Json{{"items", deep}};
  EXPECT_FALSE(inline_schema_refs(deep, Json{{"A", {{"type", "string"}}}}));
}

class MoonshotCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // vendor_ is a member and already listening when SetUp runs, so its URL can be used here.
    set_only(kMoonshotVars, {{"MOONSHOT_API_KEY", "ms-key"}, {"MOONSHOT_API_MODE", "openai"}, {"MOONSHOT_API_URL", vendor_.url()}});
  }
  void TearDown() override { set_only(kMoonshotVars, {}); }
  // The fake sends back whatever answer was pushed, so it can serve the chat path as well.
  AnthropicFake vendor_{"/v1/chat/completions"};
  MoonshotProvider provider_;
};

TEST_F(MoonshotCallTest, ChatModeAnswerAndUsage) {
  Json message = {{"role", "assistant"},
                  {"content", Json::parse(R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}])")},
                  {"reasoning_content", ""}};
  // The numbers disagree on purpose. The nested cached count of 40 is preferred to the outer 30,
  // leaving 100 - 40 = 60 input tokens. The 70 reasoning tokens are capped at the 50 completion
  // tokens, leaving 50 - 50 = 0 for output.
  Json usage = {{"prompt_tokens", 100}, {"completion_tokens", 50}, {"total_tokens", 150}, {"cached_tokens", 30},
                {"prompt_tokens_details", {{"cached_tokens", 40}}}, {"completion_tokens_details", {{"reasoning_tokens", 70}}}};
  vendor_.push(AnthropicFake::plain(completion(message, usage)));
  auto answer = provider_.chat_completion(user_request("kimi-k2.6"));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->content, "ab");
  // An empty reasoning_content still gives a thinking block, which carries the capped token count.
  EXPECT_EQ(answer->thinking, (ThinkingBlock{"", 50}));
  EXPECT_EQ(answer->response_id, "cmpl-1");
  const TokenUsage& got = answer->exchange.usage;
  EXPECT_EQ(got.cached_tokens, 40u);
  EXPECT_EQ(got.input_tokens, 60u);
  EXPECT_EQ(got.reasoning_tokens, 50u);
  EXPECT_EQ(got.output_tokens, 0u);
  EXPECT_EQ(got.total_tokens, 150u);
  // Reasoning tokens are billed at the output price: 57 + 6.4 + 200 = 263.4, divided by a million.
  // Without them the 50 completion tokens would cost nothing, as output_tokens is 0.
  EXPECT_NEAR(*got.cost, (60 * 0.95 + 40 * 0.16 + 50 * 4.0) / 1e6, 1e-15);
  EXPECT_EQ(answer->exchange.response["choices"][0]["logprobs"], nullptr);
  // The stored exchange keeps the usage details as the server sent them, not the adjusted counts.
  EXPECT_EQ(answer->exchange.response["usage"]["prompt_tokens_details"], (Json{{"cached_tokens", 40}}));
  EXPECT_EQ(answer->exchange.request["model"], "kimi-k2.6");
  auto sent = vendor_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ms-key");
}

TEST_F(MoonshotCallTest, AStreamedAnswerReadsAsOne) {
  wendro::testing::OpenAiFake streaming;
  wendro::testing::ChatAnswer reply;
  reply.content = "streamed text";
  reply.reasoning = "plan";
  reply.usage = Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}, {"cached_tokens", 4}};
  streaming.then(reply);
  streaming.start();
  // The variable holds the complete endpoint address, so the chat path has to be appended. It
  // replaces the URL that SetUp stored for vendor_.
  setenv("MOONSHOT_API_URL", (streaming.base_url() + "/chat/completions").c_str(), 1);
  auto answer = provider_.chat_completion(user_request("kimi-k2.7"));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->content, "streamed text");
  EXPECT_EQ(answer->thinking->content, "plan");
  // With no nested details the outer cached_tokens is used, which leaves 10 - 4 = 6 input tokens.
  EXPECT_EQ(answer->exchange.usage.cached_tokens, 4u);
  EXPECT_EQ(answer->exchange.usage.input_tokens, 6u);
}

TEST_F(MoonshotCallTest, ChatModeFailures) {
  ChatRequest linked = user_request("kimi-k2.6");
  linked.messages[0].images =
      std::vector<ImageAttachment>{{{ImageData::Kind::Url, "https://x.test/a.png"}, "image/png", {}, {}, {}}};
  EXPECT_EQ(error_text(provider_.chat_completion(linked)),
            "moonshot model kimi-k2.6 takes image data inline only: a URL image is refused rather than dropped");
  EXPECT_EQ(error_text(provider_.chat_completion_with_tool_choice(user_request("kimi-k2.6"), ToolChoice::none())),
            "Provider 'moonshot' does not support the requested tool choice");
  setenv("MOONSHOT_API_MODE", "chat", 1);
  EXPECT_EQ(error_text(provider_.chat_completion(user_request("kimi-k2.6"))),
            "Configuration error: MOONSHOT_API_MODE must be `anthropic` or `openai`, got `chat`");
  // The three refusals above, for the linked image, the tool choice and the unknown mode, all come
  // before anything is sent.
  EXPECT_TRUE(vendor_.requests().empty());
  setenv("MOONSHOT_API_MODE", "openai", 1);

  vendor_.push(AnthropicFake::error(400, "bad"));
  EXPECT_EQ(error_text(provider_.chat_completion(user_request("kimi-k2.6"))), "Moonshot AI API error 400 Bad Request: bad");
  // This answer is complete as a record and passes the reader; the call still fails because there
  // is no choice to take a message from.
  vendor_.push(AnthropicFake::plain(Json{{"id", "x"}, {"object", "o"}, {"created", 1}, {"model", "m"},
                                         {"choices", Json::array()}}));
  EXPECT_EQ(error_text(provider_.chat_completion(user_request("kimi-k2.6"))), "No choices in Moonshot response");
  // One request for each pushed answer, so the 400 was not tried again.
  EXPECT_EQ(vendor_.requests().size(), 2u);
}

TEST_F(MoonshotCallTest, AnthropicModeThroughTheEngine) {
  AnthropicFake messages("/anthropic/v1/messages");
  // The mode is left out, which clears the openai value from SetUp and selects the Anthropic
  // format.
  set_only(kMoonshotVars, {{"MOONSHOT_API_KEY", "ms-key"}, {"MOONSHOT_API_URL", messages.url()}});
  // A token limit of 0 is refused before a request goes out.
  auto refused = provider_.chat_completion(user_request("kimi-k3", 0));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(messages.requests().empty());
  ChatRequest request = user_request("kimi-k3", 100);
  request.reasoning_effort = ReasoningEffort::XHigh;
  auto answer = provider_.chat_completion(request);
  ASSERT_TRUE(answer) << error_text(answer);
  // The effort mapping is shared with chat mode, so XHigh becomes "high", but here it is sent
  // inside output_config.
  EXPECT_EQ(messages.body(0)["output_config"]["effort"], "high");
  // 10 input tokens at 3.0 and 5 output tokens at 15.0 make 105, divided by a million.
  EXPECT_NEAR(*answer->exchange.usage.cost, (10 * 3.0 + 5 * 15.0) / 1e6, 1e-15);
}

TEST(MoonshotRecordsTest, StrictReader) {
  const std::string message = R"({"role":"assistant","content":"x"})";
  struct Case {
    std::string answer;
    std::string error;  // empty: reads
  };
  // Null is accepted for logprobs and usage, but a usage object that is present must be complete,
  // so {} fails. A repeated key is an error, where a plain JSON parse would quietly keep one of
  // the values. Token counts must be written as integers: 12.0 is refused although its value is
  // whole.
  const Case cases[] = {
      {R"({"id":"a","object":"o","created":1,"model":"m","choices":[{"index":0,"message":)" + message +
           R"(,"logprobs":null}],"usage":null})",
       ""},
      {R"({"id":"a","object":"o","model":"m","choices":[]})", "missing field `created`"},
      {R"({"id":"a","object":"o","created":1,"model":"m","choices":[{"message":)" + message + "}]}",
       "missing field `index`"},
      {R"({"id":"a","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"a","role":"b"}}]})",
       "duplicate field `role`"},
      {R"({"id":"a","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":12.0,)"
       R"("completion_tokens":1,"total_tokens":1}})",
       "invalid type: floating point `12.0`"},
      {R"({"id":"a","object":"o","created":1,"model":"m","choices":[],"usage":{}})", "missing field `prompt_tokens`"},
  };
  for (const auto& c : cases) {
    auto read = read_moonshot_response(c.answer);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful read.
      EXPECT_TRUE(read) << c.answer << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read) << c.answer;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }
}

}  // namespace
}  // namespace lumolib::llm
