// The xAI provider: families and prices, the request body with chaining and
// reasoning replay, the answer, and the call against the loopback vendor.
#include "lumolib/llm/providers/xai.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "tests/support/openai_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace std::chrono_literals;
using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;
using E = ReasoningEffort;

// Checks the xAI provider in stages: model tables, the request body, reading an answer, and then
// whole calls against a fake vendor. The first three stages call the library functions directly
// and need neither key nor server. The central rule is the round trip of a response id: an
// answer's id comes back with the prefix "xai_response:", is stored on the assistant message, and
// lets the next request name it and leave out the conversation before it. Bodies are compared as
// complete text, so key order, tool order and absent members count as well.
Message msg(std::string role, std::string content, std::optional<std::string> id = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = std::move(id);
  return m;
}

// Retries are off by default; the 1 ms delay keeps a test short if it turns them on.
ChatRequest request_for(std::string model, std::vector<Message> messages) {
  ChatRequest r = new_chat_request(messages, model, 0);
  r.max_retries = 0;
  r.retry_base_delay = 1ms;
  return r;
}

TEST(XaiModels, FamiliesWindowsPricesAndEfforts) {
  XaiProvider p;
  // A window of 0 stands for an unsupported model, and the loop ties supports_model to it. Case is
  // ignored, but a vendor prefix is not stripped, and grok-4 is not accepted merely because longer
  // names begin with it.
  const std::pair<std::string, uint64_t> windows[] = {
      {"GROK-4.7", 500000}, {"grok-build-latest", 500000}, {"grok-code-fast-1", 256000},
      {"grok-4.3", 1000000}, {"grok-4.20-beta", 1000000}, {"grok-4", 0}, {"grok-2", 0}, {"xai/grok-4.3", 0}};
  for (const auto& [model, window] : windows) {
    EXPECT_EQ(p.max_input_tokens(model), window) << model;
    EXPECT_EQ(p.supports_model(model), window != 0) << model;
  }
  EXPECT_EQ(p.model_pricing("grok-build-latest"), (ModelPricing{2.0, 6.0, 2.0, 0.3}));
  EXPECT_EQ(p.model_pricing("grok-code-fast-1"), (ModelPricing{1.0, 2.0, 1.0, 0.2}));
  // The higher price starts at 200000 prompt tokens exactly, and 199999 still gets the lower one.
  // The BytePlus and Meta surcharges, by contrast, begin one token past their limits.
  EXPECT_EQ(xai_model_pricing("grok-4.3", 200000), (ModelPricing{2.5, 5.0, 2.5, 0.4}));
  EXPECT_EQ(xai_model_pricing("grok-4.3", 199999), (ModelPricing{1.25, 2.5, 1.25, 0.2}));
  // model_pricing takes no prompt size and returns the lower tier.
  EXPECT_EQ(p.model_pricing("grok-4.20-multi-agent-beta-latest"), (ModelPricing{1.25, 2.5, 1.25, 0.2}));
  EXPECT_EQ(p.model_pricing("grok-4"), std::nullopt);

  // An empty third value means that no effort is sent. The same E::None becomes "low", "none" or
  // nothing depending on the model, and Max is sent as "xhigh". An unset effort stays unset even
  // on a model that accepts one.
  const std::tuple<std::string, std::optional<E>, std::optional<std::string_view>> efforts[] = {
      {"grok-4.7", E::None, "low"},       {"grok-4.3", E::None, "none"},    {"grok-latest", E::None, std::nullopt},
      {"grok-latest", E::Max, "xhigh"},   {"grok-4.20-reasoning", E::High, std::nullopt},
      {"grok-code-fast-1", E::Low, std::nullopt}, {"grok-4.20-multi-agent", E::Medium, "medium"},
      {"grok-4.7", std::nullopt, std::nullopt}};
  for (const auto& [model, effort, expected] : efforts)
    EXPECT_EQ(xai_reasoning_effort_value(model, effort), expected) << model;
}

TEST(XaiBody, ChainingSkipsAndReplays) {
  ChatRequest explicit_id = request_for("grok-4.3", {msg("user", "a")});
  // Both forms give the same body, since the prefix is removed before sending. The user message
  // stays in the input because there is no assistant message to start after.
  for (std::string id : {"xai_response:abc", "abc"}) {
    explicit_id.previous_response_id = id;
    EXPECT_EQ(build_xai_request_body(explicit_id).dump(),
              R"({"include":["reasoning.encrypted_content"],"input":[{"content":"a","role":"user"}],)"
              R"("model":"grok-4.3","previous_response_id":"abc","stream":true})");
  }

  // Only the latest assistant message counts; another provider's id chains nothing.
  ChatRequest foreign = request_for("grok-4.3", {msg("assistant", "x", "xai_response:old"), msg("assistant", "y", "resp_1"),
                                                msg("user", "z")});
  // The latest assistant id, resp_1, lacks the xAI prefix, and the older prefixed id is not used
  // in its place. With no chain the whole conversation has to be sent, hence three input items. A
  // bare id is accepted in previous_response_id, but not on a message.
  EXPECT_FALSE(build_xai_request_body(foreign).contains("previous_response_id"));
  EXPECT_EQ(build_xai_request_body(foreign)["input"].size(), 3u);

  // Chained: only what follows the latest answer is sent, nothing replayed.
  Message called = msg("assistant", "", "xai_response:r1");
  called.tool_calls = Json::parse(
      R"([{"id":"c1","name":"f","arguments":{"a":1},"meta":{"xai_reasoning_items":["r1","r2"]}},{"id":"c2","name":"g","arguments":{}}])");
  // No tool_call_id is set, so the output is sent with an empty call_id.
  Message output = msg("tool", "done");
  ChatRequest chained = request_for("grok-4.3", {msg("user", "q"), called, output});
  EXPECT_EQ(build_xai_request_body(chained)["input"].dump(),
            R"([{"call_id":"","output":"done","type":"function_call_output"}])");

  // Unchained: the first call's reasoning items come back before the calls.
  called.id = std::nullopt;
  // The developer message adds nothing to the expected input. Call arguments go out as JSON text,
  // so {"a":1} turns into an escaped string and an empty object into "{}".
  ChatRequest replayed = request_for("grok-4.3", {called, msg("developer", "ignored")});
  EXPECT_EQ(build_xai_request_body(replayed)["input"].dump(),
            R"(["r1","r2",{"arguments":"{\"a\":1}","call_id":"c1","name":"f","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"c2","name":"g","type":"function_call"}])");

  Message pictured = msg("user", "");
  // Base64 data is wrapped in a data URL built from the media type, while a link is passed on
  // unchanged. Once there are images, the content becomes a list that keeps the text part even
  // when it is empty; without images it stays a plain string.
  pictured.images = std::vector<ImageAttachment>{{{ImageData::Kind::Base64, "QUJD"}, "image/png", {}, {}, {}},
                                                 {{ImageData::Kind::Url, "https://x/i.png"}, "image/png", {}, {}, {}}};
  EXPECT_EQ(xai_content_value(pictured).dump(),
            R"([{"text":"","type":"input_text"},{"image_url":"data:image/png;base64,QUJD","type":"input_image"},)"
            R"({"image_url":"https://x/i.png","type":"input_image"}])");
  EXPECT_EQ(xai_content_value(msg("user", "")).dump(), R"("")");

  ChatRequest tooled = request_for("grok-4.7", {});
  ToolDefinition b{"b", "d", "src", Json::object(), std::nullopt};
  ToolDefinition a{"a", "d", std::nullopt, Json::object(), std::nullopt};
  // Given as b, a and sent as a, b: the tools are sorted by name. The third field of b, "src", is
  // not sent.
  tooled.tools = std::vector<ToolDefinition>{b, a};
  tooled.reasoning_effort = E::None;
  // A schema format without a schema leaves no trace in the body.
  tooled.response_format = ResponseFormat{std::nullopt, ResponseFormat::Kind::MatchSchema, true};
  EXPECT_EQ(build_xai_request_body(tooled).dump(),
            R"({"include":["reasoning.encrypted_content"],"input":[],"model":"grok-4.7","reasoning":{"effort":"low"},)"
            R"("stream":true,"tools":[{"description":"d","name":"a","parameters":{},"type":"function"},)"
            R"({"description":"d","name":"b","parameters":{},"type":"function"}]})");
}

// Passes the answer both parsed and as raw text. A parsed object keeps one value per key, so a
// repeated member can be noticed only in the text. The model decides which prices apply when the
// answer carries no cost of its own.
wendro::Result<ProviderResponse> interpret(const std::string& answer, std::string model = "grok-4.3") {
  XaiAnswerContext context;
  context.model = model;
  context.text = answer;
  return interpret_xai_answer(Json::object(), Json::parse(answer), context);
}

TEST(XaiAnswer, UsageCostAndReaderErrors) {
  // The reported ticks take precedence over the token prices: 12345678 ticks at ten billion to the
  // dollar are 0.0012345678, whereas five input tokens at 1.25 per million would give 0.00000625.
  auto ticks = interpret(R"({"usage":{"input_tokens":5,"cost_in_usd_ticks":12345678}})");
  ASSERT_TRUE(ticks);
  EXPECT_DOUBLE_EQ(*ticks->exchange.usage.cost, 0.0012345678);

  auto doubled = interpret(R"({"usage":{"input_tokens":1000000,"output_tokens":10000,)"
                           R"("input_tokens_details":{"cached_tokens":200000},"output_tokens_details":{"reasoning_tokens":4000}}})");
  ASSERT_TRUE(doubled);
  const TokenUsage& u = doubled->exchange.usage;
  // The counts are split so that nothing is counted twice: 1000000 input less 200000 cached leaves
  // 800000, and 10000 output less 4000 reasoning leaves 6000. The total adds the full counts,
  // 1010000.
  EXPECT_EQ(std::tie(u.input_tokens, u.cached_tokens, u.cache_write_tokens, u.output_tokens, u.reasoning_tokens,
                     u.total_tokens),
            std::make_tuple(800000u, 200000u, 0u, 6000u, 4000u, 1010000u));
  // The cached tokens count towards the 200000 limit, so the higher tier applies: 800000 at 2.5 is
  // 2.00, 200000 at 0.4 is 0.08, and all 10000 output tokens at 5.0 are 0.05, together 2.13.
  EXPECT_NEAR(*u.cost, 2.13, 1e-9);

  // The alternative field names are read as well. Reasoning of 50 exceeds the 30 completion
  // tokens, so it is capped at 30 and the output left over is 0 instead of falling below zero.
  auto aliased = interpret(R"({"usage":{"prompt_tokens":10,"completion_tokens":30,"completion_tokens_details":{"reasoning_tokens":50}}})");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->exchange.usage.reasoning_tokens, 30u);
  EXPECT_EQ(aliased->exchange.usage.output_tokens, 0u);

  // Members the usage record does not name may repeat.
  EXPECT_TRUE(interpret(R"({"usage":{"input_tokens":1,"num_sources_used":0,"num_sources_used":1}})"));

  // An answer without usage costs 0.0 and is accepted; a usage of null, in the table below, is an
  // error.
  auto none = interpret(R"({"output":[]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->exchange.usage.cost, 0.0);

  // The first row has two different names for one field, which counts as a duplicate and is
  // reported under input_tokens. Messages are searched for within the error text, so wording
  // around them may change.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"usage":{"input_tokens":1,"prompt_tokens":1}})", "duplicate field `input_tokens`"},
      {R"({"usage":null})", "expected struct XaiUsage"},
      {R"({"usage":{"output_tokens":"many"}})", "invalid type for `output_tokens`"},
      {R"({"usage":{"output_tokens":1,"output_tokens":1}})", "duplicate field `output_tokens`"},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":1,"cached_tokens":2}}})",
       "duplicate field `cached_tokens`"},
  };
  for (const auto& [answer, message] : failures) {
    auto result = interpret(answer);
    ASSERT_FALSE(result) << answer;
    EXPECT_NE(result.error().to_string().find(message), std::string::npos) << result.error().to_string();
  }
}

TEST(XaiAnswer, TextsCallsReasoningItemsAndId) {
  auto answer = interpret(
      R"({"id":"r1","output":[{"type":"message","content":[{"type":"output_text","text":"a"}]},)"
      R"({"type":"message","content":[{"type":"output_text","text":"b"}]},)"
      R"({"type":"reasoning","summary":[{"text":"s"}],"content":[{"text":"c"}]},)"
      R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{bad"},)"
      R"({"type":"function_call","call_id":"c2","name":"g","arguments":{"x":1}},)"
      R"({"type":"function_call","call_id":"c3","name":"h"},{"type":"function_call","name":"lost"}],)"
      R"("usage":{"output_tokens":9,"output_tokens_details":{"reasoning_tokens":4}}})");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "a\nb");
  // Summary text comes before content text, joined by a newline, and the 4 is the reasoning token
  // count from usage.
  EXPECT_EQ(answer->thinking, (ThinkingBlock{"s\nc", 4}));
  EXPECT_EQ(answer->response_id, "xai_response:r1");
  // Four calls arrive and three remain: the one without a call_id is dropped, since no tool output
  // could be matched to it.
  ASSERT_EQ(answer->tool_calls->size(), 3u);
  // Arguments that do not parse are kept under raw_arguments so the call is not lost. An object is
  // taken as it is, and missing arguments become an empty object.
  EXPECT_EQ((*answer->tool_calls)[0].arguments, Json({{"raw_arguments", "{bad"}}));
  EXPECT_EQ((*answer->tool_calls)[1].arguments, Json({{"x", 1}}));
  EXPECT_EQ((*answer->tool_calls)[2].arguments, Json::object());
  const Json& recorded = answer->exchange.response["tool_calls"];
  ASSERT_EQ(recorded.size(), 3u);
  // The reasoning item is stored in the call's meta, the place from which the request builder
  // reads it back when it cannot chain.
  EXPECT_EQ(recorded[1]["meta"]["xai_reasoning_items"][0]["summary"][0]["text"], "s");

  // A numeric id is not used as a response id. There is also no call to hold the reasoning item,
  // and tool_calls is left out instead of being recorded as an empty list.
  auto unnumbered = interpret(R"({"id":5,"output":[{"type":"reasoning","summary":[{"text":"s"}]}]})");
  ASSERT_TRUE(unnumbered);
  EXPECT_EQ(unnumbered->response_id, std::nullopt);
  EXPECT_FALSE(unnumbered->exchange.response.contains("tool_calls"));
}

class XaiCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("XAI_API_KEY");
    unsetenv("XAI_API_URL");
  }
  void TearDown() override { SetUp(); }
  // Looks up a new provider for each call, so the chaining tested below can rest only on what the
  // request carries. The lookup name is fixed, and the model in the request may differ from it.
  wendro::Result<ProviderResponse> call(ChatRequest request) {
    auto selection = ProviderFactory::get_provider_for_model("xai:grok-4.3");
    EXPECT_TRUE(selection);
    return selection->provider->chat_completion(std::move(request));
  }
  OpenAiFake fake;
};

TEST_F(XaiCallTest, RefusalsSendNothing) {
  fake.start();
  setenv("XAI_API_URL", (fake.base_url() + "/responses").c_str(), 1);
  // No key is set either, yet the error names the model: the model is checked before the key.
  auto unknown = call(request_for("grok-4", {msg("user", "hi")}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Model not supported by provider xai: grok-4");
  auto keyless = call(request_for("grok-4.3", {msg("user", "hi")}));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().to_string(), "API key not found for provider xai: set XAI_API_KEY");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(XaiCallTest, AnAnswerIdChainsTheNextRequest) {
  ChatAnswer answer;
  answer.content = "first";
  answer.top_level = {{"id", "r1"}};
  answer.headers = {{"x-ratelimit-remaining-tokens", "5"}};
  ChatAnswer refused;
  refused.status = 400;
  // The error body repeats the API key, to prove that the key is blanked out of the message.
  refused.raw_body = "nope from xai-secret";
  fake.then(answer).then(answer).then(refused);
  fake.start();
  setenv("XAI_API_URL", (fake.base_url() + "/responses").c_str(), 1);
  setenv("XAI_API_KEY", "xai-secret", 1);
  ChatRequest request = request_for("grok-4.3", {msg("user", "hi")});
  auto first = call(request);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->content, "first");
  EXPECT_EQ(first->response_id, "xai_response:r1");
  EXPECT_EQ(first->exchange.rate_limits,
            (std::map<std::string, std::string>{{"x-ratelimit-remaining-tokens", "5"}}));

  // Stores the answer the way a caller would, together with its prefixed id. The next body then
  // names r1 without the prefix and holds just the message that follows this one.
  request.messages.push_back(msg("assistant", first->content, first->response_id));
  request.messages.push_back(msg("user", "more"));
  ASSERT_TRUE(call(request));
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer xai-secret");
  EXPECT_EQ(sent[1].raw_body,
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":"more","role":"user"}],)"
            R"("model":"grok-4.3","previous_response_id":"r1","stream":true})");

  // Retries are allowed here, but a 400 is final: two good calls and this one make three requests,
  // not five.
  request.max_retries = 2;
  auto failed = call(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "xAI API error 400 Bad Request: nope from [redacted]");
  EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace
}  // namespace lumolib::llm
