// The OpenAI provider: its model rules, the Responses request body and
// answer, and the call over the wire against the loopback vendor.
#include <cstdlib>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/openai.hpp"
#include "lumolib/llm/providers/responses.hpp"
#include "tests/support/openai_fake.hpp"

namespace lumolib::llm {
// Named, so a unity batch may hold other tests whose helpers share these names.
namespace responses_test {

using namespace std::chrono_literals;
using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;

// The cached flag is what later turns a message into a prompt cache breakpoint for models that
// take explicit ones; it defaults to false so that most requests here carry no cache fields.
Message msg(std::string role, std::string content, bool cached = false) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.cached = cached;
  return m;
}

// The content stays empty on purpose: such a message adds no text item to the request, so the
// calls are what the body tests see. Calls are given as a raw JSON array with id, name and
// arguments.
Message assistant_with_calls(Json calls, std::optional<std::string> id = std::nullopt) {
  Message m = msg("assistant", "");
  m.tool_calls = std::move(calls);
  m.id = std::move(id);
  return m;
}

// Passing freeform makes the request builder declare the tool as a custom one with a grammar;
// leaving it out gives an ordinary function tool with this minimal object schema.
ToolDefinition tool(std::string name, std::optional<std::string> freeform = std::nullopt) {
  ToolDefinition t;
  t.name = std::move(name);
  t.description = "d";
  t.parameters = {{"type", "object"}};
  t.freeform = std::move(freeform);
  return t;
}

// Retries are off so that a failing call makes one attempt and returns its error at once. Tests
// that want retries raise max_retries themselves, and the 1ms base delay then keeps them quick.
ChatRequest request_for(std::string model, std::vector<Message> messages) {
  ChatRequest r = new_chat_request(messages, model, 0);
  r.max_retries = 0;
  r.retry_base_delay = 1ms;
  return r;
}

// A failed build records a test failure but does not stop the caller, so an empty string is
// returned and the comparison fails as well. The result is compared as text, which is why the
// expected bodies list their keys in alphabetical order.
std::string body_text(const ChatRequest& request) {
  auto body = build_responses_request_body(request);
  EXPECT_TRUE(body) << body.error().to_string();
  return body ? body->dump() : std::string();
}

// Each rule is asked for by model name alone, and the answers are independent of each other: one
// name may be known to one rule and unknown to another.
TEST(OpenAiModelRules, WindowsCachingImagesAndPrices) {
  OpenAiProvider p;
  // Names match without regard to case, and a more specific name must win over its prefix:
  // gpt-4o-mini-realtime-preview-2024 gets 16000 although gpt-4o-mini gets 128000. A dated name
  // such as gpt-5-2025-08-07 keeps the window of gpt-5. Names that no window rule covers, the
  // empty one included, fall back to 8192.
  const std::pair<std::string, uint64_t> windows[] = {
      {"GPT-4o", 128000},         {"gpt-4o-mini-realtime-preview-2024", 16000}, {"gpt-4o-mini", 128000},
      {"gpt-5", 272000},          {"gpt-5.1", 400000},  {"gpt-5-2025-08-07", 272000},
      {"gpt-5-chat-latest", 128000}, {"gpt-5.6-chat-latest", 922000}, {"gpt-5.4-pro", 1050000},
      {"gpt-5.4-mini", 272000},   {"o4-mini", 8192},    {"", 8192},
      {"ft:gpt-4o-mini:acme", 8192}, {"o3-mini", 200000}, {"gpt-5.6-cyber-x", 272000},
  };
  for (const auto& [model, window] : windows) EXPECT_EQ(p.max_input_tokens(model), window) << model;
  // The ft: prefix hides the base model from the window and vision rules but not from the caching
  // rule, so this name supports caching while its window is the 8192 fallback.
  EXPECT_TRUE(p.supports_caching("ft:gpt-4o-mini:acme"));
  EXPECT_FALSE(p.supports_vision("ft:gpt-4o-mini:acme"));
  EXPECT_FALSE(p.supports_caching("gpt-5.2-pro"));
  EXPECT_TRUE(p.supports_caching("gpt-5.4-pro"));
  EXPECT_TRUE(p.supports_caching("o3-mini"));
  // o3-mini has a window and caching above and is still not a supported model, so a known window
  // must not be read as support.
  EXPECT_FALSE(p.supports_model("o3-mini"));
  EXPECT_TRUE(p.supports_model("gpt-5.4"));
  // The lifetime for gpt-5.6 is 1800 seconds whichever way the flag is set, which agrees with the
  // "30m" ttl written into the request body. Models without a fixed lifetime give no value, even
  // with the flag on.
  EXPECT_EQ(p.cache_ttl("gpt-5.6", false), std::optional<Duration>(1800s));
  EXPECT_EQ(p.cache_ttl("gpt-5.6", true), std::optional<Duration>(1800s));
  EXPECT_EQ(p.cache_ttl("gpt-5.1", true), std::nullopt);
  EXPECT_EQ(p.cache_ttl("gpt-audio", false), std::nullopt);
}

TEST(ResponsesBody, RawBodiesOfTheEdgeCases) {
  // With no messages the input is still sent as an empty array, not left out, and the explicit
  // response id goes along with it.
  ChatRequest empty = request_for("gpt-5.4", {});
  empty.previous_response_id = "resp_1";
  EXPECT_EQ(body_text(empty), R"({"input":[],"model":"gpt-5.4","previous_response_id":"resp_1","stream":true})");

  // An id matching no assistant message converts everything and is still sent.
  ChatRequest unmatched = request_for("gpt-5.4", {msg("user", "a"), msg("assistant", "b")});
  unmatched.previous_response_id = "resp_9";
  EXPECT_EQ(body_text(unmatched),
            R"({"input":[{"content":"a","role":"user"},{"content":"b","role":"assistant"}],"model":"gpt-5.4",)"
            R"("previous_response_id":"resp_9","stream":true})");

  // The matched assistant and everything before it are left out.
  Message answered = msg("assistant", "b");
  // No id is set by hand on the request below. The resp_2 in its body comes from this message, so
  // storing a response id on an assistant message is enough to continue from it.
  answered.id = "resp_2";
  ChatRequest anchored = request_for("gpt-5.4", {msg("user", "a"), answered, msg("user", "c")});
  EXPECT_EQ(body_text(anchored),
            R"({"input":[{"content":"c","role":"user"}],"model":"gpt-5.4","previous_response_id":"resp_2","stream":true})");

  // An explicit id without the resp_ prefix: none sent, nothing skipped.
  anchored.previous_response_id = "other";
  // The explicit id also blocks the fallback to resp_2 from the stored assistant message, so the
  // whole conversation is sent again.
  EXPECT_EQ(body_text(anchored),
            R"({"input":[{"content":"a","role":"user"},{"content":"b","role":"assistant"},)"
            R"({"content":"c","role":"user"}],"model":"gpt-5.4","stream":true})");

  // Four messages give two items. The developer message and the assistant message with neither
  // text nor calls are dropped, and the last one yields just its function call. Arguments held as
  // an object go out as a JSON string, hence the escaped quotes.
  ChatRequest roles = request_for("gpt-5.4", {msg("system", "s"), msg("developer", "x"), msg("assistant", ""),
                                             assistant_with_calls(Json::parse(R"([{"id":"c1","name":"f","arguments":{"a":1}}])"))});
  EXPECT_EQ(body_text(roles),
            R"({"input":[{"content":"s","role":"system"},{"arguments":"{\"a\":1}","call_id":"c1","name":"f",)"
            R"("type":"function_call"}],"model":"gpt-5.4","stream":true})");
}

TEST(ResponsesBody, MediaBreakpointsAndRetention) {
  Message pictured = msg("user", "look");
  // Both kinds end up in image_url: base64 data is wrapped in a data URL built from its media
  // type, while a URL is passed through unchanged. The text part comes before the images.
  pictured.images = std::vector<ImageAttachment>{{{ImageData::Kind::Base64, "QUJD"}, "image/png", {}, {}, {}},
                                                 {{ImageData::Kind::Url, "https://x/i.png"}, "image/png", {}, {}, {}}};
  EXPECT_EQ(build_responses_content(pictured, false).dump(),
            R"([{"text":"look","type":"input_text"},{"image_url":"data:image/png;base64,QUJD","type":"input_image"},)"
            R"({"image_url":"https://x/i.png","type":"input_image"}])");

  // The video leaves no trace in the result item: output stays a plain string holding the message
  // text and does not become an array of parts.
  Message video_result = msg("tool", "out");
  video_result.tool_call_id = "c1";
  video_result.videos = std::vector<VideoAttachment>{{{ImageData::Kind::Url, "https://x/v.mp4"}, "video/mp4", {}, {}, {}, {}}};
  auto items = build_responses_api_request({video_result}, std::nullopt, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].dump(), R"({"call_id":"c1","output":"out","type":"function_call_output"})");

  // The upper-case name still selects the explicit breakpoint rules, but the model field repeats
  // it exactly as the caller wrote it. The cached text has to become an array part, since a plain
  // string has no place for the breakpoint.
  ChatRequest cached = request_for("GPT-5.6-mini", {msg("user", "hi", true)});
  EXPECT_EQ(body_text(cached),
            R"({"input":[{"content":[{"prompt_cache_breakpoint":{"mode":"explicit"},"text":"hi","type":"input_text"}],)"
            R"("role":"user"}],"model":"GPT-5.6-mini","prompt_cache_options":{"mode":"explicit","ttl":"30m"},"stream":true})");
  // gpt-5.5 takes no explicit breakpoints, so the cached message stays a plain string and the
  // longer retention is asked for once, for the whole request.
  ChatRequest retained = request_for("gpt-5.5", {msg("user", "hi", true)});
  retained.extended_cache_retention = true;
  EXPECT_EQ(body_text(retained),
            R"({"input":[{"content":"hi","role":"user"}],"model":"gpt-5.5","prompt_cache_retention":"24h","stream":true})");

  // A cached tool result with images carries a breakpoint the count does not see.
  Message pictured_result = msg("tool", "r", true);
  pictured_result.tool_call_id = "c1";
  pictured_result.images = pictured.images;
  ChatRequest four = request_for("gpt-5.6", {msg("user", "1", true), msg("user", "2", true), msg("user", "3", true),
                                            msg("user", "4", true), pictured_result});
  // The four user messages reach the limit of 4 exactly, so the body is built, even though the
  // tool result at input index 4 carries a breakpoint too.
  auto body = build_responses_request_body(four);
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ((*body)["prompt_cache_options"]["ttl"], "30m");
  EXPECT_TRUE((*body)["input"][4]["output"][0].contains("prompt_cache_breakpoint"));

  // One more cached user message takes the count from 4 to 5. The error says 5 and not 6, which
  // confirms that the tool result is left out of the count.
  four.messages.push_back(msg("user", "5", true));
  auto five = build_responses_request_body(four);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().to_string(),
            "OpenAI GPT-5.6 supports at most 4 explicit prompt cache breakpoints per request; got 5");
}

TEST(ResponsesBody, ToolsFormatsAndFreeformCalls) {
  // The tools go in as b, a and come out as a, b, so callers cannot rely on their own order being
  // kept. The freeform one becomes a custom tool with a grammar and loses its parameters; the
  // other is a function with strict set to false.
  auto tools = build_responses_api_tools(std::vector<ToolDefinition>{tool("b"), tool("a", "source")});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->dump(),
            R"([{"description":"d","format":{"definition":"start: plain_source\nplain_source: SOURCE\nSOURCE: /[\\s\\S]+/",)"
            R"("syntax":"lark","type":"grammar"},"name":"a","type":"custom"},)"
            R"({"description":"d","name":"b","parameters":{"type":"object"},"strict":false,"type":"function"}])");
  // An empty list gives no value at all rather than an empty array.
  EXPECT_FALSE(build_responses_api_tools(std::vector<ToolDefinition>{}));

  // A schema that is not strict leaves the strict key out instead of sending false, unlike the
  // function tools above.
  ResponseFormat loose{Json{{"type", "object"}}, ResponseFormat::Kind::MatchSchema, false};
  EXPECT_FALSE(build_responses_text_format(loose)->at("format").contains("strict"));
  // With AnyObject both the schema and the strict flag are ignored.
  ResponseFormat any{Json{{"type", "object"}}, ResponseFormat::Kind::AnyObject, true};
  EXPECT_EQ(build_responses_text_format(any)->dump(), R"({"format":{"type":"json_object"}})");
  // Matching a schema without having one yields no format at all, not an error.
  EXPECT_FALSE(build_responses_text_format(ResponseFormat{std::nullopt, ResponseFormat::Kind::MatchSchema, true}));

  // A call of a freeform tool goes out as a custom call, and so does its result.
  const std::vector<ToolDefinition> declared{tool("patch", "source")};
  Message result = msg("tool", "done");
  result.tool_call_id = "c1";
  auto items = build_responses_api_request(
      {assistant_with_calls(Json::parse(R"([{"id":"c1","name":"patch","arguments":{"source":"x"}}])")), result},
      std::nullopt, false, declared, std::nullopt);
  ASSERT_TRUE(items);
  EXPECT_EQ(Json(*items).dump(),
            R"([{"call_id":"c1","input":"x","name":"patch","type":"custom_tool_call"},)"
            R"({"call_id":"c1","output":"done","type":"custom_tool_call_output"}])");

  // Captured items are checked even when the message has no calls of its own. A custom call
  // without a call_id could not be matched with its result, so the whole build fails instead of
  // skipping the item.
  Message broken = assistant_with_calls(Json::array());
  broken.provider_items = Json::parse(R"({"provider":"openai","items":[{"type":"custom_tool_call","input":"x"}]})");
  auto refused = build_responses_api_request({broken}, std::nullopt, false, declared, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Captured custom_tool_call is missing call_id");
}

TEST(ResponsesBody, ReplayOfStoredItems) {
  // The stored items hold the same two calls in the opposite order. Replay compares which ids are
  // present, not their order, and then sends the stored items verbatim, reasoning included.
  const Json calls = Json::parse(R"([{"id":"c1","name":"f","arguments":{}},{"id":"c2","name":"f","arguments":{}}])");
  const Json stored = Json::parse(
      R"({"provider":"chatgpt","items":[{"type":"reasoning","id":"r"},{"type":"function_call","call_id":"c2","name":"f","arguments":"{}"},)"
      R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}]})");
  Message replayed = assistant_with_calls(calls);
  replayed.provider_items = stored;
  auto items = build_responses_api_request({replayed}, std::nullopt, false, std::nullopt, "chatgpt");
  ASSERT_TRUE(items);
  EXPECT_EQ(Json(*items), stored["items"]);

  // c3 has no stored counterpart, so the stored items no longer describe the message and are set
  // aside as a whole. The input is rebuilt from the calls: three items starting with c1, with no
  // reasoning item in front.
  Json three = calls;
  three.push_back({{"id", "c3"}, {"name", "f"}, {"arguments", Json::object()}});
  Message extra = assistant_with_calls(three);
  extra.provider_items = stored;
  items = build_responses_api_request({extra}, std::nullopt, false, std::nullopt, "chatgpt");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0]["call_id"], "c1");

  // Without any calls the stored message item replaces the text when the provider matches. For
  // another provider the stored items are ignored and the message goes out from its own content.
  Message talk = msg("assistant", "hi");
  talk.provider_items = Json::parse(R"({"provider":"chatgpt","items":[{"type":"message","id":"m"}]})");
  items = build_responses_api_request({talk}, std::nullopt, false, std::nullopt, "chatgpt");
  ASSERT_TRUE(items);
  EXPECT_EQ(Json(*items).dump(), R"([{"id":"m","type":"message"}])");
  items = build_responses_api_request({talk}, std::nullopt, false, std::nullopt, "other");
  EXPECT_EQ(Json(*items).dump(), R"([{"content":"hi","role":"assistant"}])");
}

// The answer is handed over twice, as parsed JSON and as text, because a repeated member can be
// seen in the text alone. The text must be valid JSON, since Json::parse throws otherwise. The
// context points at tools, which stays alive for the whole call even when it is a temporary. The
// request body matters too: its model sets the price and its store flag decides what is kept.
wendro::Result<ProviderResponse> parse(const std::string& answer, Json request_body = {{"model", "gpt-5.4"}},
                                       std::map<std::string, std::string> limits = {},
                                       const std::optional<std::vector<ToolDefinition>>& tools = std::nullopt) {
  ResponsesAnswerContext context;
  context.provider_name = "openai";
  context.request_time_ms = 7;
  context.rate_limits = std::move(limits);
  context.tools = &tools;
  context.text = answer;
  return parse_responses_api_answer(request_body, Json::parse(answer), context);
}

// This is a bare member without braces, so each test splices it in after a comma and closes the
// object itself.
constexpr const char* kUsage = R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15})";

TEST(ResponsesAnswer, ContentCallsAndFinish) {
  // The refusal part adds nothing to the content, and the texts of separate message items are
  // joined with a newline.
  auto two = parse(std::string(R"({"id":"resp_1","output":[)"
                               R"({"type":"message","content":[{"type":"output_text","text":"Hello"},{"type":"refusal","text":"no"}]},)"
                               R"({"type":"message","content":[{"type":"output_text","text":"World"}]}],)") + kUsage + "}");
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(two->content, "Hello\nWorld");
  EXPECT_EQ(two->response_id, "resp_1");
  EXPECT_EQ(two->finish_reason, std::nullopt);
  EXPECT_EQ(two->exchange.usage.request_time_ms, 7u);
  // A plain text answer to a request that does not turn storing off keeps no output items. An
  // empty map of limits is reported as no value.
  EXPECT_FALSE(two->exchange.response.contains("output_items"));
  EXPECT_FALSE(two->exchange.rate_limits);

  // Three calls go in and two come out. Arguments that do not parse are kept under raw_arguments
  // instead of failing the answer, arguments given as an object are taken as they are, and the
  // call without a call_id is dropped.
  auto calls = parse(std::string(R"({"output":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{bad"},)"
                                 R"({"type":"function_call","call_id":"c2","name":"g","arguments":{"a":1}},)"
                                 R"({"type":"function_call","name":"h","arguments":"{}"}],)") + kUsage + "}");
  ASSERT_TRUE(calls) << calls.error().to_string();
  ASSERT_EQ(calls->tool_calls->size(), 2u);
  EXPECT_EQ((*calls->tool_calls)[0].arguments, Json({{"raw_arguments", "{bad"}}));
  EXPECT_EQ((*calls->tool_calls)[1].arguments, Json({{"a", 1}}));
  EXPECT_TRUE(calls->exchange.response.contains("tool_calls"));

  // Hitting the token limit is translated to "length", the content filter reason keeps its name,
  // and null details mean no finish reason.
  const std::pair<std::string, std::optional<std::string>> finishes[] = {
      {R"({"reason":"max_output_tokens"})", "length"}, {R"({"reason":"content_filter"})", "content_filter"},
      {"null", std::nullopt}};
  for (const auto& [details, expected] : finishes) {
    auto answer = parse(std::string(R"({"output":[],"incomplete_details":)") + details + "," + kUsage + "}");
    ASSERT_TRUE(answer) << details;
    EXPECT_EQ(answer->finish_reason, expected) << details;
  }
}

TEST(ResponsesAnswer, FailuresAndCustomCalls) {
  // Both tools are declared but just patch is freeform, so a custom call to plain is refused in
  // the same way as an unknown tool.
  const std::vector<ToolDefinition> declared{tool("patch", "source"), tool("plain")};
  // A failed status is reported before the missing output and usage are noticed, and a failure
  // without details prints null. Custom calls are held to stricter rules than function calls: a
  // missing call_id here fails the whole answer.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"status":"failed","error":{"code":"x"}})", R"(openai response failed: {"code":"x"})"},
      {R"({"status":"failed"})", "openai response failed: null"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})", "missing field `output`"},
      {R"({"output":[]})", "missing field `usage`"},
      {R"({"output":[{"type":"custom_tool_call","call_id":"c","input":"x"}],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
       "Responses custom_tool_call is missing name"},
      {R"({"output":[{"type":"custom_tool_call","name":"plain","call_id":"c","input":"x"}],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
       "Responses custom_tool_call references undeclared freeform tool 'plain'"},
      {R"({"output":[{"type":"custom_tool_call","name":"patch","input":"x"}],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
       "Responses custom_tool_call for 'patch' is missing call_id"},
      {R"({"output":[{"type":"custom_tool_call","name":"patch","call_id":"c","input":3}],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
       "Responses custom_tool_call for 'patch' requires a string input"},
  };
  for (const auto& [answer, message] : failures) {
    auto parsed = parse(answer, {{"model", "gpt-5.4"}}, {}, declared);
    ASSERT_FALSE(parsed) << answer;
    EXPECT_NE(parsed.error().to_string().find(message), std::string::npos) << parsed.error().to_string();
  }
  // This reverses the request side: the raw input string is put under source, so freeform calls
  // reach the caller in the same shape as other calls. A custom call also makes the answer keep
  // its output items, labelled with the provider name.
  auto custom = parse(std::string(R"({"output":[{"type":"custom_tool_call","name":"patch","call_id":"c","input":"diff"}],)") +
                          kUsage + "}",
                      {{"model", "gpt-5.4"}}, {{"tokens_limit", "9"}}, declared);
  ASSERT_TRUE(custom) << custom.error().to_string();
  EXPECT_EQ((*custom->tool_calls)[0].arguments, Json({{"source", "diff"}}));
  EXPECT_EQ(custom->exchange.response["output_items"]["provider"], "openai");
  EXPECT_EQ(custom->exchange.rate_limits, (std::map<std::string, std::string>{{"tokens_limit", "9"}}));

  // "store": false keeps the output items of every answer.
  auto unstored = parse(std::string(R"({"output":[],)") + kUsage + "}", {{"model", "gpt-5.4"}, {"store", false}});
  ASSERT_TRUE(unstored);
  EXPECT_EQ(unstored->exchange.response["output_items"], Json::parse(R"({"provider":"openai","items":[]})"));
}

// Read from its text, a member of one of the answer's records given twice
// fails the reading; a member no record names, and a key inside a call's
// arguments, may repeat (the arguments keep the later value).
TEST(ResponsesAnswer, MembersGivenTwice) {
  const std::string usage = kUsage;
  // The refused cases repeat a member at different depths: in an output item, a content part, the
  // usage and the incomplete details. The last case repeats status, model and an argument key, and
  // still reads.
  const struct {
    std::string answer;
    std::string refusal;  // empty: reads
  } cases[] = {
      {R"({"output":[{"type":"message","type":"reasoning"}],)" + usage + "}", "duplicate field `type`"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a","text":"b"}]}],)" + usage + "}",
       "duplicate field `text`"},
      {R"({"output":[],"usage":{"input_tokens":1,"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
       "duplicate field `input_tokens`"},
      {R"({"output":[],"incomplete_details":{"reason":"a","reason":"b"},)" + usage + "}", "duplicate field `reason`"},
      {R"({"output":[{"type":"function_call","call_id":"c","name":"f","arguments":{"a":1,"a":2},"status":"x",)"
       R"("status":"y"}],"model":"m","model":"n",)" +
           usage + "}",
       ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.answer);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed) << c.answer << ": " << parsed.error().to_string();
      // Each case that reads must hold a call whose arguments come out as a = 2, the later of the
      // two values; a new reading case without such a call would break here.
      EXPECT_EQ((*parsed->tool_calls)[0].arguments, Json({{"a", 2}}));
    } else {
      ASSERT_FALSE(parsed) << c.answer;
      EXPECT_NE(parsed.error().to_string().find(c.refusal), std::string::npos) << parsed.error().to_string();
    }
  }
}

// The vendor's input count includes cached tokens and its output count includes reasoning tokens,
// while the parsed usage keeps the four apart so that each token is charged once.
TEST(ResponsesAnswer, UsageAndSurcharge) {
  struct Case {
    std::string usage;
    std::string model;
    uint64_t input, cached, output, reasoning;
    double cost;
  };
  // With 1000 input and 800 cached, 200 are charged in full. With 1200 cached the remainder stops
  // at 0 instead of wrapping round the unsigned type. With 50 output and 80 reasoning, reasoning
  // is cut to 50 and output is 0. At 300000 input tokens gpt-5.4 moves to 5.0 and 22.5 per million
  // for the whole request, while gpt-5.4-mini keeps its normal prices.
  const Case cases[] = {
      {R"({"input_tokens":1000,"output_tokens":0,"total_tokens":1000,"input_tokens_details":{"cached_tokens":800}})",
       "gpt-5.4", 200, 800, 0, 0, (200 * 2.5 + 800 * 0.25) / 1e6},
      {R"({"input_tokens":1000,"output_tokens":0,"total_tokens":1000,"input_tokens_details":{"cached_tokens":1200}})",
       "gpt-5.4", 0, 1200, 0, 0, 1200 * 0.25 / 1e6},
      {R"({"input_tokens":10,"output_tokens":50,"total_tokens":60,"output_tokens_details":{"reasoning_tokens":80}})",
       "gpt-5.4", 10, 0, 0, 50, (10 * 2.5 + 50 * 15.0) / 1e6},
      {R"({"input_tokens":300000,"output_tokens":1000,"total_tokens":301000})", "gpt-5.4", 300000, 0, 1000, 0,
       (300000 * 5.0 + 1000 * 22.5) / 1e6},
      {R"({"input_tokens":300000,"output_tokens":1000,"total_tokens":301000})", "gpt-5.4-mini", 300000, 0, 1000, 0,
       (300000 * 0.25 + 1000 * 2.0) / 1e6},
  };
  for (const auto& c : cases) {
    auto answer = parse(R"({"output":[{"type":"reasoning","content":[{"type":"output_text","text":"t"}]}],"usage":)" +
                            c.usage + "}",
                        {{"model", c.model}});
    ASSERT_TRUE(answer) << c.usage;
    const TokenUsage& u = answer->exchange.usage;
    EXPECT_EQ(u.input_tokens, c.input) << c.usage;
    EXPECT_EQ(u.cached_tokens, c.cached) << c.usage;
    EXPECT_EQ(u.output_tokens, c.output) << c.usage;
    EXPECT_EQ(u.reasoning_tokens, c.reasoning) << c.usage;
    ASSERT_TRUE(u.cost) << c.usage;
    EXPECT_NEAR(*u.cost, c.cost, 1e-12) << c.usage;
  }
  auto thinking = parse(R"({"output":[{"type":"reasoning","content":[{"type":"output_text","text":"t"}]}],"usage":)" +
                        std::string(cases[2].usage) + "}");
  // The thinking block carries the 80 reasoning tokens as reported, whereas the usage for the same
  // answer holds 50.
  EXPECT_EQ(thinking->thinking, (ThinkingBlock{"t", 80}));
  // The higher price starts above 272000 input tokens, not at it: 272000 is still charged 2.5 per
  // million and 272001 is charged 5.0. gpt-5.6-cyber has no such step.
  EXPECT_EQ(openai_pricing_for_size("gpt-5.4", 272000), openai_model_pricing("gpt-5.4"));
  EXPECT_EQ(openai_pricing_for_size("gpt-5.4", 272001)->input_price, 5.0);
  EXPECT_EQ(openai_pricing_for_size("gpt-5.6-cyber", 300000), openai_model_pricing("gpt-5.6-cyber"));
  // Without a model in the request body there is no price to look up, so the cost is absent rather
  // than zero.
  auto unpriced = parse(std::string(R"({"output":[],)") + kUsage + "}", Json::object());
  EXPECT_EQ(unpriced->exchange.usage.cost, std::nullopt);
}

// ---- over the wire ----

constexpr const char* kOpenAiVariables[] = {"OPENAI_API_KEY", "OPENAI_OAUTH_ACCESS_TOKEN", "OPENAI_OAUTH_ACCOUNT_ID",
                                            "OPENAI_API_URL"};

// Runs the real provider against the fake server, steered through environment variables. These
// belong to the whole process, so they are cleared around each test to keep the machine's own
// credentials and one test's settings out of the next.
class OpenAiCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kOpenAiVariables) unsetenv(name);
  }
  // Clearing again is enough here; values that were set before the test are not restored.
  void TearDown() override { SetUp(); }
  // The server has to be started before its base URL is read. Answers may be queued before or
  // after this call.
  void at_fake() {
    fake.start();
    setenv("OPENAI_API_URL", (fake.base_url() + "/responses").c_str(), 1);
  }
  // The provider is picked by the openai: prefix, while the request keeps the bare model name.
  // EXPECT_TRUE is used because the ASSERT macros need a function returning void.
  wendro::Result<ProviderResponse> call(ChatRequest request) {
    auto selection = ProviderFactory::get_provider_for_model("openai:" + request.model);
    EXPECT_TRUE(selection);
    return selection->provider->chat_completion(std::move(request));
  }
  OpenAiFake fake;
};

TEST_F(OpenAiCallTest, RefusalsSendNothing) {
  at_fake();
  // The token is set without an account id. It still shadows the API key set beside it, so the
  // call is refused instead of quietly falling back to the key.
  setenv("OPENAI_OAUTH_ACCESS_TOKEN", "tok", 1);
  setenv("OPENAI_API_KEY", "sk-key", 1);
  EXPECT_EQ(OpenAiProvider().api_key().error().to_string(),
            "Using OAuth authentication. API key not available when OPENAI_OAUTH_ACCESS_TOKEN is set.");
  auto oauth = call(request_for("gpt-5.4", {msg("user", "hi")}));
  ASSERT_FALSE(oauth);
  EXPECT_EQ(oauth.error().to_string(),
            "Using OAuth authentication. API key not available when OPENAI_OAUTH_ACCESS_TOKEN is set.");
  unsetenv("OPENAI_OAUTH_ACCESS_TOKEN");
  unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(call(request_for("gpt-5.4", {msg("user", "hi")})).error().to_string(),
            "OpenAI API key not found in environment variable: OPENAI_API_KEY. Set either OPENAI_API_KEY for API key "
            "auth or OPENAI_OAUTH_ACCESS_TOKEN + OPENAI_OAUTH_ACCOUNT_ID for OAuth.");
  setenv("OPENAI_API_KEY", "sk-key", 1);
  // Five cached messages break the limit of 4 while the body is being built, so the error appears
  // before anything is sent.
  std::vector<Message> five;
  for (int i = 0; i < 5; ++i) five.push_back(msg("user", "m", true));
  auto breakpoints = call(request_for("gpt-5.6", five));
  ASSERT_FALSE(breakpoints);
  EXPECT_EQ(breakpoints.error().to_string(),
            "OpenAI GPT-5.6 supports at most 4 explicit prompt cache breakpoints per request; got 5");
  // A line break cannot be part of a header value. The error names the variable and leaves out its
  // content.
  setenv("OPENAI_API_KEY", "sk-line\nbreak", 1);
  auto unsendable = call(request_for("gpt-5.4", {msg("user", "hi")}));
  ASSERT_FALSE(unsendable);
  EXPECT_EQ(unsendable.error().to_string(), "failed to parse header value: OPENAI_API_KEY");
  // This covers each refusal above: none of them reached the server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(OpenAiCallTest, StreamedAnswerWithOAuthHeadersAndRateLimits) {
  ChatAnswer answer;
  answer.content = "streamed reply";
  // Two of the possible limit headers are sent, and the result holds those two under the
  // vendor-neutral keys requests_limit and tokens_remaining, with no entries for the rest.
  answer.headers = {{"x-ratelimit-remaining-tokens", "99"}, {"x-ratelimit-limit-requests", "10"}};
  fake.then(answer);
  at_fake();
  setenv("OPENAI_OAUTH_ACCESS_TOKEN", "oauth-token", 1);
  setenv("OPENAI_OAUTH_ACCOUNT_ID", "acct-1", 1);
  auto result = call(request_for("gpt-5.4", {msg("user", "hi")}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->content, "streamed reply");
  EXPECT_EQ(result->response_id, "resp_fake");
  EXPECT_EQ(result->exchange.usage.input_tokens, 10u);
  EXPECT_EQ(result->exchange.rate_limits,
            (std::map<std::string, std::string>{{"requests_limit", "10"}, {"tokens_remaining", "99"}}));
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/responses");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer oauth-token");
  EXPECT_EQ(sent[0].header("ChatGPT-Account-ID"), "acct-1");
  EXPECT_EQ(sent[0].raw_body, R"({"input":[{"content":"hi","role":"user"}],"model":"gpt-5.4","stream":true})");

  // A per-call key wins over the OAuth pair.
  ChatRequest keyed = request_for("gpt-5.4", {msg("user", "hi")});
  keyed.per_call_api_key = "call-key";
  ASSERT_TRUE(call(keyed));
  sent = fake.requests();
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer call-key");
  // The account id belongs to the OAuth token, so it must not travel with a different credential.
  EXPECT_EQ(sent[1].header("ChatGPT-Account-ID"), "");
}

TEST_F(OpenAiCallTest, StatusErrorsHideEverySecret) {
  // The server echoes both credentials in its error body, and each must be replaced on its own
  // before the text reaches the caller.
  ChatAnswer refused;
  refused.status = 400;
  refused.raw_body = "bad: oauth-token acct-1";
  fake.then(refused);
  at_fake();
  setenv("OPENAI_OAUTH_ACCESS_TOKEN", "oauth-token", 1);
  setenv("OPENAI_OAUTH_ACCOUNT_ID", "acct-1", 1);
  ChatRequest request = request_for("gpt-5.4", {msg("user", "hi")});
  // Two retries are allowed, yet one request is expected: a 400 would fail the same way again, so
  // it is not retried.
  request.max_retries = 2;
  auto result = call(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "OpenAI API error 400 Bad Request: bad: [redacted] [redacted]");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(OpenAiCallTest, PlainJsonAnswerAndRetriedServerError) {
  // The answers are served in the order queued, so the 503 uses up the first attempt and the
  // single retry gets the good one, making two requests.
  ChatAnswer busy;
  busy.status = 503;
  ChatAnswer plain;
  // The request asks for a stream, but an answer that comes as one plain JSON object must be read
  // as well.
  plain.raw_body = R"({"id":"resp_7","output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}],)"
                   R"("usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}})";
  fake.then(busy).then(plain);
  at_fake();
  setenv("OPENAI_API_KEY", "sk-key", 1);
  ChatRequest request = request_for("gpt-5.4", {msg("user", "hi")});
  request.max_retries = 1;
  auto result = call(request);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->content, "ok");
  EXPECT_EQ(result->response_id, "resp_7");
  EXPECT_EQ(fake.requests().size(), 2u);
  // The retried request has to carry the credential again, not just the first one.
  EXPECT_EQ(fake.requests()[1].header("Authorization"), "Bearer sk-key");

  // An answer that repeats a member in one object does not read.
  ChatAnswer twice;
  // A reader that keeps the last value would accept this answer and report zero tokens, hiding the
  // real usage of 3 and 2.
  twice.raw_body = R"({"id":"resp_8","output":[],"usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5},)"
                   R"("usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}})";
  fake.then(twice);
  request.max_retries = 0;
  auto refused = call(request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("duplicate field `usage`"), std::string::npos) << refused.error().to_string();
}

}  // namespace responses_test
}  // namespace lumolib::llm
