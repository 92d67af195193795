/*
 * Checks how a caller gets JSON that fits a schema from providers with and without native support.
 * `complete_with_schema_tool` passes a request without a schema straight on, sends the schema
 * natively to a provider that enforces it, and otherwise offers it as a tool the model is told to
 * call. Answers to be validated are parsed, checked against the schema and rewritten as canonical
 * JSON. The fake provider hands out queued answers and records what it was sent, so an answer must
 * be queued before each call.
 */
#include "lumolib/llm/schema_enforcement.hpp"

#include <gtest/gtest.h>

#include "tests/lumolib/llm/fake_provider.hpp"

namespace lumolib::llm {
namespace {

// Two allowed values let a test tell by `yes` or `no` which candidate was used, and any other
// string gives JSON that parses but fails validation.
const Json kSchema = Json::parse(R"({
  "type": "object",
  "properties": {"verdict": {"type": "string", "enum": ["yes", "no"]}},
  "required": ["verdict"]
})");

// The defaults give a request that must be validated; tests change one argument to switch that
// off.
ChatRequest schema_request(std::optional<Json> schema = kSchema,
                           ResponseFormat::Kind kind = ResponseFormat::Kind::MatchSchema) {
  Message user;
  user.role = "user";
  user.content = "done?";
  ChatRequest request = new_chat_request({user}, "made-up-model", 100);
  request.response_format = ResponseFormat{std::move(schema), kind, true};
  return request;
}

ProviderResponse with_content(std::string content) {
  ProviderResponse response;
  response.content = std::move(content);
  response.finish_reason = "stop";
  return response;
}

TEST(SchemaToolTest, NoSchemaGoesStraightThrough) {
  // Three ways of having no schema to enforce: no response format, a format asking for any object,
  // and a schema match without a schema. In each case text that is not JSON comes back unchanged
  // and no tool is added.
  for (ChatRequest request : {new_chat_request({}, "m", 0), schema_request(kSchema, ResponseFormat::Kind::AnyObject),
                              schema_request(std::nullopt)}) {
    testing::FakeProvider provider;
    provider.answers.push_back(with_content("not json at all"));
    auto answer = complete_with_schema_tool(provider, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->content, "not json at all");
    EXPECT_FALSE(provider.requests[0].tools);
  }
}

TEST(SchemaToolTest, ForcedToolPathShapesTheRequest) {
  testing::FakeProvider provider;
  ProviderResponse reply;
  // The two calls and the content disagree on purpose, so the result shows which source is
  // preferred.
  reply.tool_calls = std::vector<LlmToolCall>{{"c1", "emit_structured_response", Json{{"verdict", "yes"}}},
                                              {"c2", "emit_structured_response", Json{{"verdict", "no"}}}};
  reply.content = R"({"verdict":"no"})";
  provider.answers.push_back(reply);
  auto answer = complete_with_schema_tool(provider, schema_request());
  ASSERT_TRUE(answer) << answer.error().to_string();
  const ChatRequest& sent = provider.requests.at(0);
  ASSERT_TRUE(sent.tools);
  ASSERT_EQ(sent.tools->size(), 1u);
  EXPECT_EQ(sent.tools->at(0).name, "emit_structured_response");
  EXPECT_EQ(sent.tools->at(0).parameters, kSchema);  // not the strict rewrite
  EXPECT_FALSE(sent.tools->at(0).cache_control);
  // The schema now travels in the tool, so the response format is removed from a request to a
  // provider that does not enforce it.
  EXPECT_FALSE(sent.response_format);
  // The instruction is added after the caller's messages as a system message, so it is the last
  // thing the model reads.
  ASSERT_EQ(sent.messages.size(), 2u);
  EXPECT_EQ(sent.messages.back().role, "system");
  EXPECT_EQ(sent.messages.back().content,
            "Call the `emit_structured_response` function with your final answer \u2014 never respond in plain text. "
            "Its arguments must conform exactly to this JSON schema:\n" + kSchema.dump());
  EXPECT_FALSE(provider.choices.at(0));  // plain chat_completion without reasoning-effort support
  // The first emit call wins over the second and over the content.
  EXPECT_EQ(answer->content, R"({"verdict":"yes"})");
  // The emit call is an internal device. It is removed from the answer, or the caller would take
  // it for a tool it has to run.
  EXPECT_FALSE(answer->tool_calls);
  EXPECT_EQ(answer->structured_output, (Json{{"verdict", "yes"}}));

  testing::FakeProvider forcing;
  // With this flag set, the provider is told that a tool call is required. An answer that arrives
  // as content is accepted all the same.
  forcing.reasoning = true;
  forcing.answers.push_back(with_content(R"({"verdict":"no"})"));
  ASSERT_TRUE(complete_with_schema_tool(forcing, schema_request()));
  ASSERT_TRUE(forcing.choices.at(0));
  EXPECT_EQ(forcing.choices.at(0)->kind, ToolChoice::Kind::Required);
}

// Without an emit call the content is the remaining candidate, and empty content is an error, not
// an empty answer. The finish reason is included to help explain why nothing came back.
TEST(SchemaToolTest, ForcedPathValidatesEmptyContent) {
  testing::FakeProvider provider;
  provider.answers.push_back(with_content(""));
  auto answer = complete_with_schema_tool(provider, schema_request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "Structured output error: Failed to parse structured output: provider 'fake' returned no parseable "
            "structured output (finish_reason=Some(\"stop\"))");
}

// A reply with tool calls on the native path is a step in the conversation and not the final
// answer, so it is returned without validation even though it has no content.
TEST(SchemaToolTest, NativePathLeavesToolCallsAlone) {
  testing::FakeProvider provider;
  provider.strict = true;
  ProviderResponse reply;
  reply.tool_calls = std::vector<LlmToolCall>{{"c1", "bash", Json{{"cmd", "ls"}}}};
  provider.answers.push_back(reply);
  auto answer = complete_with_schema_tool(provider, schema_request());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->tool_calls);
  EXPECT_TRUE(provider.requests[0].response_format);
  EXPECT_FALSE(provider.requests[0].tools);

  // The fence is stripped and the JSON parses, but `maybe` is outside the enum. The error kind is
  // therefore ValidationFailed and not a parse failure.
  provider.answers.push_back(with_content("```json\n{\"verdict\": \"maybe\"}\n```"));
  answer = complete_with_schema_tool(provider, schema_request());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().to_string().starts_with(
      "Structured output error: Schema validation failed: provider 'fake' returned structured output that does not "
      "match the schema: "))
      << answer.error().to_string();
  // The typed error stays reachable behind the general one, so callers can branch on the kind
  // without reading the message.
  ASSERT_TRUE(provider_error_of(answer.error()));
  EXPECT_EQ(provider_error_of(answer.error())->structured_output_error->kind,
            StructuredOutputError::Kind::ValidationFailed);
}

TEST(SchemaToolTest, EveryCredentialIsScrubbedFromFailures) {
  testing::FakeProvider provider;
  // Two keys are in play, the provider's own and the one given with the request. Both must be
  // hidden, whichever was used for the call.
  provider.key = "env-secret";
  ChatRequest request = schema_request();
  request.per_call_api_key = "call-secret";
  provider.answers.push_back(tl::unexpected(wendro::Error("401 body: call-secret / env-secret")));
  auto failed = complete_with_schema_tool(provider, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "401 body: [redacted] / [redacted]");

  ProviderResponse reply = with_content("no json");
  // The finish reason is provider text that ends up in an error message built on this side, so
  // scrubbing has to cover that message as well as errors passed on from the provider.
  reply.finish_reason = "echo call-secret";
  provider.answers.push_back(reply);
  failed = complete_with_schema_tool(provider, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().find("call-secret"), std::string::npos);
  EXPECT_NE(failed.error().to_string().find("finish_reason=Some(\"echo [redacted]\")"), std::string::npos);
}

TEST(CheckStructuredOutputTest, CandidateOrderAndRewrite) {
  ProviderResponse both = with_content(R"({"verdict":"no"})");
  // An already parsed output takes precedence over the content, which is then rewritten from it so
  // that the two agree. Thinking and finish reason are carried over.
  both.structured_output = Json{{"verdict", "yes"}};
  both.thinking = ThinkingBlock{"hmm", 3};
  auto checked = check_structured_output(both, kSchema, "p", std::nullopt);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->content, R"({"verdict":"yes"})");
  EXPECT_EQ(checked->thinking, both.thinking);
  EXPECT_EQ(checked->finish_reason, "stop");

  ProviderResponse none;
  auto failed = check_structured_output(none, kSchema, "p", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("(finish_reason=None)"), std::string::npos);

  // The reference points to a definition that does not exist. That is a fault in the caller's
  // schema, so the error is not a provider error and `provider_error_of` gives null.
  Json broken = {{"type", "object"}, {"properties", {{"a", {{"$ref", "#/definitions/missing"}}}}}};
  failed = check_structured_output(with_content("{}"), broken, "p", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("invalid JSON schema in response_format: "))
      << failed.error().to_string();
  EXPECT_EQ(provider_error_of(failed.error()), nullptr);

  // Keys come out in ascending byte order.
  Json loose = {{"type", "object"}};
  checked = check_structured_output(with_content(R"({"b":1,"a":{"d":2,"c":3}})"), loose, "p", std::nullopt);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->content, R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(ParseStructuredOutputTest, FencesAndBareJson) {
  struct Case {
    std::string text;
    std::optional<Json> want;
  };
  // A fence needs a line break after its tag, a closing fence, and a tag that is `json` in any
  // case or absent. Bare numbers and strings are valid JSON but are refused, because a structured
  // answer must be an object or an array. Text before or after the JSON is refused too. `Json{1}`
  // is the array `[1]`, not the number.
  const Case cases[] = {
      {"```json\n{\"a\":1}\n```", Json{{"a", 1}}},
      {"```JSON\n[1]\n```", Json{1}},
      {"```\n{\"a\":1}\n```", Json{{"a", 1}}},
      {"  \n {\"a\": 1}  \n", Json{{"a", 1}}},
      {"```json{\"a\":1}```", std::nullopt},
      {"```python\n{\"a\":1}\n```", std::nullopt},
      {"```json\n{\"a\":1}\n", std::nullopt},
      {"```json\n   \n```", std::nullopt},
      {"42", std::nullopt},
      {"\"text\"", std::nullopt},
      {"Here you go: {\"a\":1}", std::nullopt},
      {"{\"a\":1} trailing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_structured_output(c.text), c.want) << c.text;
  // The brackets and quotes take 4 bytes, so this text is exactly at the limit. The spaces around
  // it do not count, since they are trimmed before the size is checked.
  std::string at_limit = "[\"" + std::string(kMaxStructuredOutputBytes - 4, 'x') + "\"]";
  EXPECT_TRUE(parse_structured_output("  " + at_limit + "  "));
  EXPECT_FALSE(parse_structured_output(at_limit + " 1"));
  // One byte more than the text above, and valid JSON otherwise, so the size alone causes the
  // refusal.
  std::string over = "[\"" + std::string(kMaxStructuredOutputBytes - 3, 'x') + "\"]";
  EXPECT_FALSE(parse_structured_output(over));
}

// Strict mode adds `additionalProperties: false` to objects reached through `properties`, `items`
// and `anyOf`. An explicit setting is kept, and neither a type given as a list nor an entry under
// `$defs` is changed. Nothing is added to `required`.
TEST(PrepareSchemaTest, StrictClosesReachableObjects) {
  Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "inner": {"type": "object", "properties": {}},
      "open": {"type": "object", "additionalProperties": true},
      "list": {"type": "array", "items": {"type": "object"}},
      "either": {"anyOf": [{"type": "object"}, {"type": "string"}]},
      "multi": {"type": ["object", "null"]}
    },
    "$defs": {"kept": {"type": "object"}}
  })");
  // Without strict mode the schema comes back as it was given.
  EXPECT_EQ(prepare_response_schema(schema, false), schema);
  Json strict = prepare_response_schema(schema, true);
  EXPECT_EQ(strict["additionalProperties"], false);
  EXPECT_EQ(strict["properties"]["inner"]["additionalProperties"], false);
  EXPECT_EQ(strict["properties"]["open"]["additionalProperties"], true);
  EXPECT_EQ(strict["properties"]["list"]["items"]["additionalProperties"], false);
  EXPECT_EQ(strict["properties"]["either"]["anyOf"][0]["additionalProperties"], false);
  EXPECT_FALSE(strict["properties"]["multi"].contains("additionalProperties"));
  EXPECT_FALSE(strict["$defs"]["kept"].contains("additionalProperties"));
  EXPECT_FALSE(strict.contains("required"));
}

}  // namespace
}  // namespace lumolib::llm
