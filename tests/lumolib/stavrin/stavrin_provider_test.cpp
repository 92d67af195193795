// The gateway provider's own rules: the address, the status failures, the
// answer, the envelope and the operations it answers without a network.
#include <cstdlib>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/stavrin.hpp"
#include "lumolib/llm/providers/stavrin_websocket.hpp"

namespace lumolib::llm {
namespace {

// Conversion only, with no connection made: gateway_http_url yields an address or a failure, and
// both are compared as text, so a single table covers accepted and refused input.
TEST(GatewayAddress, SchemesMapAndCredentialsAreRefused) {
  struct Case {
    // No value stands for an unset variable and gives the default address, while an empty string
    // is a set value and is refused.
    std::optional<std::string> base;
    std::string expected;  // the address, or the failure's text
  };
  // ws becomes http and wss becomes https, since the result is always an HTTP address. In the
  // team=7 row the scheme is lowercased, the default port 443 goes, the three slashes after v2 are
  // trimmed, and the path is inserted before the query. A user name or a password alone is enough
  // for refusal.
  const Case cases[] = {
      {std::nullopt, std::string(kDefaultStavrinApiUrl) + "/v1/completions"},
      {"ws://127.0.0.1:9000", "http://127.0.0.1:9000/v1/completions"},
      {"ws://127.0.0.1:9000//", "http://127.0.0.1:9000/v1/completions"},
      {"wss://Gate.Example/api/", "https://gate.example/api/v1/completions"},
      {"HTTPS://gate.example:443/v2///?team=7", "https://gate.example/v2/v1/completions?team=7"},
      {"  http://gate.example  ", "http://gate.example/v1/completions"},
      {"", "Invalid STAVRIN_API_URL"},
      {"not a url", "Invalid STAVRIN_API_URL"},
      {"ftp://gate.example", "STAVRIN_API_URL must use http, https, ws, or wss"},
      {"https://user@gate.example",
       "STAVRIN_API_URL must have a host and no embedded credentials; use STAVRIN_API_KEY"},
      {"https://user:pw@gate.example",
       "STAVRIN_API_URL must have a host and no embedded credentials; use STAVRIN_API_KEY"},
      {"https://:pw@gate.example",
       "STAVRIN_API_URL must have a host and no embedded credentials; use STAVRIN_API_KEY"},
      {"https:gate.example", "STAVRIN_API_URL must have a host and no embedded credentials; use STAVRIN_API_KEY"},
  };
  for (const auto& c : cases) {
    auto url = gateway_http_url(c.base);
    EXPECT_EQ(url ? *url : url.error().to_string(), c.expected) << c.base.value_or("(unset)");
  }
}

TEST(GatewayStatusError, QuotesTheServerAndExplainsARejectedKey) {
  ::unsetenv("STAVRIN_API_KEY");
  // own_key tells whether the key came with the call; env_key is what STAVRIN_API_KEY holds, with
  // null meaning unset.
  struct Case {
    uint16_t status;
    std::string body;
    bool own_key;
    const char* env_key;
    std::string expected;
  };
  // Only error.message is quoted by itself; when "error" is a plain string, the whole body is
  // quoted. A 401 has three wordings, tried in order: a key passed with the call wins even with
  // "K" in the environment, then a missing key, where three spaces count as missing, and otherwise
  // the stored key.
  const Case cases[] = {
      {400, R"({"error":{"message":"bad model"}})", false, nullptr, "Stavrin API error 400: bad model"},
      {400, R"({"error":"bad model"})", false, nullptr, R"(Stavrin API error 400: {"error":"bad model"})"},
      {404, "plain words", false, nullptr, "Stavrin API error 404: plain words"},
      {401, R"({"error":{"message":"bad key"}})", true, "K",
       "Stavrin API error 401: the Stavrin key passed for this request was rejected. Server said: bad key"},
      {401, "", false, "   ", "Stavrin API error 401: no Stavrin key is set — run `sentrel login` to sign in. Server said: "},
      {401, "x", false, "K",
       "Stavrin API error 401: the stored Stavrin key was rejected (revoked, or replaced by a newer login) — run "
       "`sentrel login` to sign in again. Server said: x"},
  };
  for (const auto& c : cases) {
    // Set or cleared for every row, because the wording depends on the environment at the time of
    // the call and a previous row's key would otherwise carry over.
    if (c.env_key) ::setenv("STAVRIN_API_KEY", c.env_key, 1);
    else ::unsetenv("STAVRIN_API_KEY");
    EXPECT_EQ(gateway_status_error(c.status, c.body, c.own_key).to_string(), c.expected);
  }
  ::unsetenv("STAVRIN_API_KEY");
  EXPECT_EQ(gateway_status_text(503), "503 Service Unavailable");
  // A code without a standard phrase keeps its number and gets a placeholder, so the text is never
  // just a bare number.
  EXPECT_EQ(gateway_status_text(599), "599 <unknown status code>");
}

TEST(GatewayAnswer, MessagesReasoningCallsAndUsageBecomeTheResponse) {
  // Two messages, two reasoning items and two calls in one output show how repeats are combined;
  // the second call has no call_id.
  const std::string body = R"({"id":"c9","output":[
      {"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","text":"no"}]},
      {"type":"reasoning","content":[{"type":"output_text","text":"r1"}]},
      {"type":"message","content":[{"type":"output_text","text":"b"}]},
      {"type":"reasoning","content":[{"type":"output_text","text":"r2"}]},
      {"type":"function_call","call_id":"t1","name":"bash","arguments":"{\"cmd\":\"ls\"}"},
      {"type":"function_call","name":"lost","arguments":"{}"}],
    "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,"request_time_ms":250},"finish_reason":"stop"})";
  Json request_body = {{"model", "auto"}};
  // The braces carry the request body, the start time, the key to redact from errors and a flag.
  // The body is passed by pointer, so request_body must outlive the call.
  auto response = assemble_gateway_response(200, body, {&request_body, std::chrono::steady_clock::now(), "", false});
  ASSERT_TRUE(response) << response.error().to_string();
  // The texts of separate messages are joined with a newline, and the refusal part "no" is left
  // out.
  EXPECT_EQ(response->content, "a\nb");
  ASSERT_TRUE(response->thinking);
  // Reasoning is not joined the way messages are: the last item replaces "r1".
  EXPECT_EQ(response->thinking->content, "r2");
  ASSERT_TRUE(response->tool_calls);
  // The call named "lost" is dropped because it has no call_id to which a result could be matched.
  ASSERT_EQ(response->tool_calls->size(), 1u);
  EXPECT_EQ(response->tool_calls->at(0), (LlmToolCall{"t1", "bash", {{"cmd", "ls"}}}));
  // The time reported by the gateway is used, not the one measured from the start time passed in.
  EXPECT_EQ(response->exchange.usage.request_time_ms, 250u);
  EXPECT_EQ(response->exchange.usage.total_tokens, 15u);
  // A missing count reads as 0, but a missing cost stays empty, so an unknown cost cannot be
  // mistaken for a free request.
  EXPECT_EQ(response->exchange.usage.cached_tokens, 0u);
  EXPECT_FALSE(response->exchange.usage.cost);
  EXPECT_EQ(response->response_id, "c9");
  EXPECT_EQ(response->finish_reason, "stop");
  EXPECT_EQ(response->exchange.provider, "stavrin");
  EXPECT_EQ(response->exchange.request, request_body);
  EXPECT_TRUE(response->exchange.response.contains("tool_calls"));
}

TEST(GatewayAnswer, ArgumentsThatAreNotJsonAreKeptAsTheModelWroteThem) {
  const std::string body = R"({"output":[{"type":"function_call","call_id":"t","name":"n","arguments":"{oops"},
      {"type":"function_call","call_id":"u","name":"n","arguments":{"k":1}}],
    "usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})";
  // A null request body is accepted, so an answer can be assembled without one.
  auto response = assemble_gateway_response(200, body, {nullptr, std::chrono::steady_clock::now(), "", false});
  ASSERT_TRUE(response) << response.error().to_string();
  // Text that does not parse is wrapped under raw_arguments instead of failing the whole answer.
  // Arguments that arrive as an object, as in the second call, are taken as they are.
  EXPECT_EQ(response->tool_calls->at(0).arguments, (Json{{"raw_arguments", "{oops"}}));
  EXPECT_EQ(response->tool_calls->at(1).arguments, (Json{{"k", 1}}));
}

TEST(GatewayAnswer, FailuresQuoteNoKeyAndReadNothingElse) {
  auto now = std::chrono::steady_clock::now();
  auto refused = assemble_gateway_response(400, R"({"error":{"message":"key sk-9 is bad"}})", {nullptr, now, "sk-9", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Stavrin API error 400: key [redacted] is bad");
  // A success status does not excuse an empty body: even 204, which normally has none, ends in the
  // JSON parser's end-of-input error.
  for (uint16_t status : {200, 204}) {
    auto empty = assemble_gateway_response(status, "", {nullptr, now, "", false});
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().to_string().find("EOF"), std::string::npos) << empty.error().to_string();
  }
  // The answer has no separate structured field, so the JSON is taken from the message text once
  // the code fence around it is removed.
  auto no_structured = assemble_gateway_response(
      200,
      R"({"output":[{"type":"message","content":[{"type":"output_text","text":"```json\n{\"ok\":true}\n```"}]}],)"
      R"("usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
      {nullptr, now, "", false});
  ASSERT_TRUE(no_structured);
  EXPECT_EQ(no_structured->structured_output, (Json{{"ok", true}}));
}

TEST(GatewayEnvelope, BecomesAnAnswerOrAFinalFailure) {
  // Headers come out sorted by name, and the body is written again as compact JSON with keys
  // sorted at every level, so the order in which the gateway sent them is lost.
  auto ok = envelope_to_response(R"({"status":201,"headers":{"x-b":"2","retry-after":"1"},"body":{"z":1,"a":{"d":0,"c":0}}})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->headers, (std::vector<std::pair<std::string, std::string>>{{"retry-after", "1"}, {"x-b", "2"}}));
  EXPECT_EQ(ok->body, R"({"a":{"c":0,"d":0},"z":1})");
  EXPECT_EQ(envelope_to_response(R"({"status":200,"headers":{},"body":{}})")->body, "{}");
  struct Case {
    const char* text;
    const char* error;
  };
  // The envelope is strict: an extra "id" key or a second JSON value after the first makes it
  // malformed. 99 and 600 lie just outside the range 100 to 599. The name "a b" passes the
  // lowercase rule but is refused for its space.
  const Case cases[] = {
      {R"({"status":200,"headers":{"Content-Type":"x"},"body":{}})", "Stavrin WebSocket envelope header names must be lowercase"},
      {R"({"status":200,"headers":{},"body":{},"id":"e1"})", "Malformed Stavrin WebSocket envelope"},
      {R"({"status":200,"headers":{},"body":{}} {})", "Malformed Stavrin WebSocket envelope"},
      {R"({"status":99,"headers":{},"body":{}})", "Invalid Stavrin WebSocket envelope status"},
      {R"({"status":600,"headers":{},"body":{}})", "Invalid Stavrin WebSocket envelope status"},
      {R"({"status":200,"headers":{"a b":"x"},"body":{}})", "invalid HTTP header name `a b`"},
  };
  for (const auto& c : cases) {
    auto answer = envelope_to_response(c.text);
    ASSERT_FALSE(answer) << c.text;
    // Only the outermost message is compared, so an underlying cause, such as a parser's detail,
    // may change without breaking the test.
    EXPECT_EQ(answer.error().outermost(), c.error);
  }
}

TEST(GatewayEnvelope, CloseCodesHaveTheirNames) {
  // Codes with a known meaning get a plain name; the others are named by range with the number
  // kept, as in 3001 giving Iana(3001) and 4000 giving Library(4000). Values below 1000, including
  // 0, are Bad.
  const std::pair<uint16_t, const char*> cases[] = {{1000, "Normal"},       {1001, "Away"},        {1015, "Tls"},
                                                    {1004, "Reserved(1004)"}, {3001, "Iana(3001)"}, {4000, "Library(4000)"},
                                                    {999, "Bad(999)"},       {0, "Bad(0)"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(websocket_close_code_name(code), name) << code;
}

TEST(GatewayProvider, AnswersItsOperationsFromTheFactory) {
  ::setenv("STAVRIN_API_KEY", "K", 1);
  auto selection = ProviderFactory::get_provider_for_model("stavrin:auto");
  ASSERT_TRUE(selection);
  // Borrowed from the selection, which must stay alive while the reference is used.
  const LlmProvider& provider = *selection->provider;
  EXPECT_EQ(provider.provider_name(), "stavrin");
  EXPECT_EQ(selection->model, "auto");
  EXPECT_FALSE(provider.supports_model(""));
  EXPECT_EQ(provider.api_key().value(), "K");
  ::unsetenv("STAVRIN_API_KEY");
  // The same provider object now returns an empty key, so the variable is read on each request for
  // it, and an unset one is an empty value, not an error.
  EXPECT_EQ(provider.api_key().value(), "");
  EXPECT_EQ(provider.max_input_tokens("anything"), 1048576u);
  // The two durations are queried with opposite flags, so they are not a pair for the same
  // setting.
  EXPECT_EQ(provider.cache_ttl("auto", true), Duration(std::chrono::seconds(3600)));
  EXPECT_EQ(provider.cache_refresh_interval("auto", false), Duration(std::chrono::seconds(270)));
  EXPECT_TRUE(provider.supports_vision("auto") && provider.supports_video("auto") &&
              provider.supports_structured_output("auto") && provider.supports_strict_schema("auto"));
  EXPECT_FALSE(provider.supports_reasoning_effort("auto"));
  // A required tool choice must come back as an error naming the provider; dropping it silently
  // would let the model answer without calling a tool.
  auto refused = provider.chat_completion_with_tool_choice(new_chat_request({}, "auto", 0), ToolChoice::required());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Provider 'stavrin' does not support the requested tool choice");
}

}  // namespace
}  // namespace lumolib::llm
