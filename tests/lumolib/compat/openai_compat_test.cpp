// The OpenAI-compatible engine: request bodies, message conversion, answers,
// and the call over the wire against the loopback vendor.
#include "lumolib/llm/providers/openai_compat.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "tests/support/openai_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace std::chrono_literals;
using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;
using E = ReasoningEffort;

Message text_message(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A max token count of 0 means no limit is sent: the key is absent from the body. Retries are off,
// so a test that wants them sets max_retries itself.
ChatRequest one_turn(std::string model) {
  ChatRequest r = new_chat_request({text_message("user", "hi")}, model, 0);
  r.max_retries = 0;
  r.retry_base_delay = 1ms;
  return r;
}

// The default URL serves tests that only build bodies and send nothing. Its path still matters,
// because the streaming choice for local depends on it.
OpenAiCompatConfig config_for(std::string_view provider, std::string url = "http://127.0.0.1:9/v1/chat/completions") {
  OpenAiCompatConfig c;
  c.provider_name = provider;
  c.api_url = std::move(url);
  return c;
}

// No tool choice is passed, so a request with tools gets "auto". A refused body is reported as a
// failure and returned as null JSON, which lets the caller go on to its own checks.
Json body_for(std::string_view provider, const ChatRequest& request) {
  auto body = build_compat_chat_body(config_for(provider), request, std::nullopt);
  EXPECT_TRUE(body) << body.error().to_string();
  return body ? *body : Json();
}

// The members the reasoning rules may write.
Json reasoning_keys(const Json& body) {
  // Copies only these keys, so the expected tables need not repeat messages, model or stream, and
  // an unexpected reasoning key still shows up as a difference.
  Json out = Json::object();
  for (const char* key : {"reasoning_effort", "enable_thinking", "thinking", "chat_template_kwargs", "extra_body"})
    if (body.contains(key)) out[key] = body[key];
  return out;
}

TEST(OpenAiCompatBody, EffortBranchesByProviderAndModel) {
  struct Case {
    std::string_view provider;
    std::string model;
    std::optional<E> effort;
    Json expected;
  };
  // Provider and model together decide which key is written and which level it gets. Max, for
  // example, stays max on ollama, becomes xhigh on meta and tinker, and high on groq. Levels can
  // also move up: deepseek-v4-x on nvidia turns Medium into high, while deepseek-v4.1-x turns it
  // into low, so the two name prefixes must be told apart. An empty object means that no reasoning
  // key is sent.
  const Case cases[] = {
      {"ollama", "glm-5.2", E::None, {{"reasoning_effort", "none"}}},
      {"ollama", "glm-5.2", E::Low, {{"reasoning_effort", "high"}}},
      {"alibaba", "glm-5.3", E::None, {{"reasoning_effort", "low"}}},
      {"alibaba", "qwen3-coder", E::None, {{"enable_thinking", false}}},
      {"alibaba", "qwen3.7-max-preview", E::None, Json::object()},
      {"alibaba", "deepseek-v4", E::High, {{"reasoning_effort", "high"}, {"enable_thinking", true}}},
      {"ollama", "unlisted", E::Max, {{"reasoning_effort", "max"}}},
      {"meta", "unlisted", E::Max, {{"reasoning_effort", "xhigh"}}},
      {"tinker", "unlisted", E::Max, {{"reasoning_effort", "xhigh"}}},
      {"groq", "unlisted", E::Max, {{"reasoning_effort", "high"}}},
      {"groq", "unlisted", std::nullopt, Json::object()},
      {"nvidia", "nemotron-3-super", E::None, {{"chat_template_kwargs", {{"enable_thinking", false}}}}},
      {"nvidia", "deepseek-v4.1-x", E::Medium, {{"reasoning_effort", "low"}}},
      {"nvidia", "deepseek-v4-x", E::Medium, {{"reasoning_effort", "high"}}},
      {"opencode-go", "deepseek-v4-pro", E::Low, {{"reasoning_effort", "high"}}},
      {"fireworks", "qwen3p8-2p4t", E::High, {{"reasoning_effort", "medium"}}},
      {"tinker", "nemotron-nano", E::Medium, {{"reasoning_effort", true}}},
      {"tinker", "nemotron-nano", E::None, {{"reasoning_effort", false}}},
      {"xiaomi", "mimo-v2.6-pro", E::None, {{"thinking", {{"type", "disabled"}}}}},
      {"xiaomi", "mimo-v2.6-pro", E::High, {{"thinking", {{"type", "enabled"}}}}},
      {"google-vertex", "gemini-4-argon", std::nullopt,
       {{"extra_body",
         {{"google", {{"thinking_config", {{"include_thoughts", true}}}, {"thought_tag_marker", "think"}}}}}}},
      {"google-studio", "GEMINI-4-CARBON", E::XHigh,
       {{"extra_body", {{"google", {{"thinking_config", {{"include_thoughts", true}, {"thinking_level", "high"}}}}}}}}},
      {"cloudflare", "any", E::High, {{"reasoning_effort", "high"}}},
      {"cloudflare", "any", E::None, Json::object()},
  };
  // For the Gemini rows thoughts are requested even with no effort set, and google-vertex also
  // names the tag "think"; the answer reader relies on that tag to split thinking from content.
  // The upper-case model name shows that case is ignored.
  for (const auto& c : cases) {
    ChatRequest r = one_turn(c.model);
    r.reasoning_effort = c.effort;
    EXPECT_EQ(reasoning_keys(body_for(c.provider, r)), c.expected) << c.provider << " " << c.model;
  }
}

TEST(OpenAiCompatBody, ToolsMaxTokensKeepAliveAndFormats) {
  ChatRequest r = one_turn("m");
  Json body = body_for("groq", r);
  for (const char* key : {"tools", "tool_choice", "parallel_tool_calls", "max_tokens", "keep_alive"})
    EXPECT_FALSE(body.contains(key)) << key;

  r.max_tokens = 1;
  // Given as b, a and expected as a, b: tools are sorted by name, so the order of the caller's
  // list does not change the body.
  r.tools = std::vector<ToolDefinition>{{"b", "B", std::nullopt, {{"type", "object"}}, std::nullopt},
                                        {"a", "A", std::nullopt, {{"type", "object"}}, std::nullopt}};
  OpenAiCompatConfig parallel = config_for("groq");
  parallel.parallel_tool_calls = true;
  body = *build_compat_chat_body(parallel, r, ToolChoice::function("a"));
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "a");
  EXPECT_EQ(body["tools"][1]["function"]["name"], "b");
  EXPECT_EQ(body["tool_choice"], Json::parse(R"({"type":"function","function":{"name":"a"}})"));
  EXPECT_EQ(body["parallel_tool_calls"], true);
  EXPECT_EQ(body_for("groq", r)["tool_choice"], "auto");

  ChatRequest ollama = one_turn("m");
  // keep_alive is written for ollama; extended_cache_retention lengthens it from 5m to 1h, and
  // groq gets no such key even with the flag set.
  EXPECT_EQ(body_for("ollama", ollama)["keep_alive"], "5m");
  ollama.extended_cache_retention = true;
  EXPECT_EQ(body_for("ollama", ollama)["keep_alive"], "1h");
  EXPECT_FALSE(body_for("groq", ollama).contains("keep_alive"));

  const Json schema = {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
  ChatRequest formatted = one_turn("m");
  formatted.response_format = ResponseFormat{schema, ResponseFormat::Kind::MatchSchema, false};
  EXPECT_EQ(body_for("groq", formatted)["response_format"],
            Json({{"type", "json_schema"}, {"json_schema", {{"name", "response"}, {"schema", schema}}}}));
  // local takes the bare schema under "format", even with a URL ending in /v1/chat/completions,
  // where groq gets it wrapped and named under response_format.
  EXPECT_EQ(body_for("local", formatted)["format"], schema);
  EXPECT_FALSE(body_for("local", formatted).contains("response_format"));

  ChatRequest json_kind = one_turn("m");
  json_kind.response_format = ResponseFormat{std::nullopt, ResponseFormat::Kind::AnyObject, false};
  // Without a schema only a JSON object is demanded. For alibaba this also appends a system
  // message at the very end of the list asking for one.
  Json alibaba = body_for("alibaba", json_kind);
  EXPECT_EQ(alibaba["response_format"], Json({{"type", "json_object"}}));
  EXPECT_EQ(alibaba["messages"].back(), Json({{"role", "system"}, {"content", "Respond with a single JSON object."}}));
  Json cerebras = body_for("cerebras", json_kind);
  // Asking for a format turns streaming off for cerebras, which streams otherwise (see
  // StreamingPolicyPerProvider).
  EXPECT_EQ(cerebras["stream"], false);
  EXPECT_FALSE(cerebras.contains("stream_options"));
}

TEST(OpenAiCompatBody, StreamingPolicyPerProvider) {
  struct Case {
    std::string_view provider;
    std::string url;
    Json stream;          // null: no key
    Json stream_options;  // null: no key
  };
  const Json usage = {{"include_usage", true}};
  // The outcomes are stream true, with or without the usage request, stream false, or no key at
  // all. For local the URL path decides: /api/chat/ is not streamed, /v1/chat/completions is.
  const Case cases[] = {
      {"fireworks", "http://h/v1/chat/completions", true, usage},
      {"cerebras", "http://h/v1/chat/completions", true, nullptr},
      {"featherless", "http://h/v1/chat/completions", true, nullptr},
      {"groq", "http://h/v1/chat/completions", true, usage},
      {"local", "http://h/api/chat/", false, nullptr},
      {"local", "http://h/v1/chat/completions", true, usage},
      {"hetzner", "http://h/v1/chat/completions", nullptr, nullptr},
      {"tinker", "http://h/v1/chat/completions", nullptr, nullptr},
      {"webwright", "http://h/v1/chat/completions", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto body = build_compat_chat_body(config_for(c.provider, c.url), one_turn("m"), std::nullopt);
    ASSERT_TRUE(body) << c.provider;
    // value() returns the null default when the key is missing, which is how the null entries in
    // the table match.
    EXPECT_EQ(body->value("stream", Json()), c.stream) << c.provider << " " << c.url;
    EXPECT_EQ(body->value("stream_options", Json()), c.stream_options) << c.provider << " " << c.url;
  }
  // A provider without a policy is an error rather than a silent default, so a new provider needs
  // one before a body can be built for it. For local an unparsable URL fails as well, since its
  // path is needed for the choice.
  auto refused = build_compat_chat_body(config_for("deepseek"), one_turn("m"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Missing streaming policy for provider deepseek");
  auto bad_url = build_compat_chat_body(config_for("local", "::not a url"), one_turn("m"), std::nullopt);
  EXPECT_FALSE(bad_url);
}

TEST(OpenAiCompatMessages, ContentPartsToolsReasoningAndMarks) {
  Message user = text_message("user", "look");
  user.images = std::vector<ImageAttachment>{{{ImageData::Kind::Base64, "QUJD"}, "image/png", {}, {}, {}}};
  Message video = text_message("user", "");
  video.videos = std::vector<VideoAttachment>{{{ImageData::Kind::Url, "https://v/x.mp4"}, "video/mp4", {}, {}, {}, {}}};
  Message calls = text_message("assistant", "  ");
  // Whitespace content plus a tool call: the content key is left out, although the message is
  // flagged as cached. The blank message below has no call and keeps its content.
  calls.tool_calls = Json::parse(R"([{"id":"c1","name":"Bash","arguments":{"cmd":"ls"},"meta":{"extra_content":{"k":1}}}])");
  calls.cached = true;
  Message blank = text_message("assistant", "  ");
  Message tool = text_message("tool", "done");
  tool.tool_call_id = "c1";
  tool.name = "Bash";
  tool.images = user.images;
  Message developer = text_message("developer", "x");
  Message cached = text_message("user", "again");
  cached.cached = true;

  Json out = convert_compat_messages({user, video, calls, blank, tool, developer, cached}, "groq", "m",
                                     CacheMarks::OneHour);
  ASSERT_EQ(out.size(), 7u);  // the developer message is dropped, one user message added
  EXPECT_EQ(out[0]["content"], Json::parse(R"([{"type":"text","text":"look"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}])"));
  EXPECT_EQ(out[1]["content"][0], Json::parse(R"({"type":"text","text":""})"));
  EXPECT_EQ(out[1]["content"][1]["video_url"]["url"], "https://v/x.mp4");
  EXPECT_FALSE(out[2].contains("content"));
  // Arguments turn from an object into JSON text, and meta.extra_content moves up to the call
  // itself. The answer reader does the reverse and puts it back under meta, so the two directions
  // must agree.
  EXPECT_EQ(out[2]["tool_calls"], Json::parse(R"([{"id":"c1","type":"function","extra_content":{"k":1},
      "function":{"name":"Bash","arguments":"{\"cmd\":\"ls\"}"}}])"));
  EXPECT_EQ(out[3]["content"], "  ");
  EXPECT_EQ(out[4], Json::parse(R"({"role":"tool","content":"done","tool_call_id":"c1"})"));
  // Images of a tool result move to an added user message, which names the tool and the call
  // because its role no longer ties the images to that call.
  EXPECT_EQ(out[5]["content"][0]["text"], "Images returned by tool Bash (tool_call_id: c1):");
  // A cache mark sits on a content part, so the plain string becomes a one-element array; with
  // marks off the string stays as it is.
  EXPECT_EQ(out[6]["content"], Json::parse(R"([{"type":"text","text":"again","cache_control":{"type":"ephemeral","ttl":"1h"}}])"));
  EXPECT_EQ(convert_compat_messages({cached}, "groq", "m", CacheMarks::Off)[0]["content"], "again");

  // Whether earlier thinking is sent back depends on the provider. For ollama the last assistant
  // message keeps it and the earlier one loses it, except with Kimi-K3, where the earlier one
  // keeps it too. reflection gets a fixed text when there is none, xiaomi gets it when it exists,
  // and groq does not get it.
  Message first = text_message("assistant", "a");
  first.thinking = ThinkingBlock{"t1", 0};
  Message second = text_message("assistant", "b");
  second.thinking = ThinkingBlock{"t2", 0};
  Message bare = text_message("assistant", "c");
  Json ollama = convert_compat_messages({first, second}, "ollama", "m", CacheMarks::Off);
  EXPECT_FALSE(ollama[0].contains("reasoning"));
  EXPECT_EQ(ollama[1]["reasoning"], "t2");
  EXPECT_EQ(convert_compat_messages({first, second}, "ollama", "Kimi-K3", CacheMarks::Off)[0]["reasoning"], "t1");
  EXPECT_EQ(convert_compat_messages({bare}, "reflection", "m", CacheMarks::Off)[0]["reasoning_content"],
            "(no reasoning recorded)");
  EXPECT_FALSE(convert_compat_messages({bare}, "xiaomi", "m", CacheMarks::Off)[0].contains("reasoning_content"));
  EXPECT_EQ(convert_compat_messages({first}, "xiaomi", "m", CacheMarks::Off)[0]["reasoning_content"], "t1");
  EXPECT_FALSE(convert_compat_messages({first}, "groq", "m", CacheMarks::Off)[0].contains("reasoning_content"));
}

// Builds a minimal answer context; reported decides whether a cost given in the usage block is
// taken over.
wendro::Result<ProviderResponse> interpret(std::string_view body, std::string_view provider = "groq",
                                           std::string_view model = "m", bool reported = false) {
  CompatAnswerContext context{provider, model, std::nullopt, reported, nullptr, 0ns};
  return interpret_compat_answer(body, context, Json::object());
}

TEST(OpenAiCompatAnswer, ChoicesNativeAnswersReasoningAndUsage) {
  auto empty = interpret(R"({"choices":[]})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "No choices/message in response");

  // The null message inside choices is passed over in favour of the top-level one.
  auto fallback = interpret(R"({"choices":[{"message":null,"finish_reason":"stop"}],"message":{"content":"hi"},
                                "done_reason":"stop"})");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->content, "hi");
  EXPECT_EQ(fallback->finish_reason, "stop");

  // With no choices at all the top-level message is used; prompt_eval_count and eval_count become
  // input and output tokens, and their sum the total. One byte of thinking is estimated as 1 / 4,
  // rounded down to 0 tokens.
  auto native = interpret(R"({"message":{"content":"ok","thinking":"t"},"done_reason":"stop",
                              "prompt_eval_count":10,"eval_count":5})", "local");
  ASSERT_TRUE(native);
  EXPECT_EQ(native->content, "ok");
  EXPECT_EQ(native->thinking, (ThinkingBlock{"t", 0}));
  EXPECT_EQ(native->exchange.usage.input_tokens, 10u);
  EXPECT_EQ(native->exchange.usage.output_tokens, 5u);
  EXPECT_EQ(native->exchange.usage.total_tokens, 15u);

  // reasoning_content wins over reasoning when both are present; 8 bytes give an estimate of 8 / 4
  // = 2 tokens.
  auto first_source = interpret(R"({"choices":[{"message":{"reasoning_content":"abcdefgh","reasoning":"x"}}]})");
  EXPECT_EQ(first_source->thinking, (ThinkingBlock{"abcdefgh", 2}));
  // Detail items without text are skipped and the rest joined with a blank line.
  auto details = interpret(R"({"choices":[{"message":{"reasoning_details":[{"text":"a"},{"type":"x"},{"text":"b"}]}}]})");
  EXPECT_EQ(details->thinking->content, "a\n\nb");

  struct UsageCase {
    std::string usage;
    TokenUsage expected;
  };
  // Expected fields in order: input, output, cached, cache write, reasoning, total. Cached tokens
  // are taken out of the prompt and reasoning out of the completion: 100 - 30 = 70 and 40 - 10 =
  // 30. In the second row reasoning is capped at 3 and the missing total becomes 5 + 3 = 8; in the
  // third 5 - 4 - 4 stops at 0 instead of going below it.
  const UsageCase usages[] = {
      {R"({"prompt_tokens":100,"completion_tokens":40,"total_tokens":140,"prompt_tokens_details":{"cached_tokens":30},
           "completion_tokens_details":{"reasoning_tokens":10}})",
       {70, 30, 30, 0, 10, 140, std::nullopt, 0}},
      {R"({"prompt_tokens":5,"completion_tokens":3,"reasoning_tokens":9})", {5, 0, 0, 0, 3, 8, std::nullopt, 0}},
      {R"({"prompt_tokens":5,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4,
           "cache_creation_input_tokens":4}})",
       {0, 3, 4, 4, 0, 8, std::nullopt, 0}},
  };
  for (const auto& c : usages) {
    auto answer = interpret(R"({"choices":[{"message":{"content":""}}],"usage":)" + c.usage + "}");
    ASSERT_TRUE(answer) << c.usage;
    EXPECT_EQ(answer->exchange.usage, c.expected) << c.usage;
  }
  // For Google a total beyond prompt and completion is taken as reasoning: 170 - 100 - 20 = 50.
  // The completion count is left whole.
  auto google = interpret(R"({"choices":[{"message":{"content":""}}],"usage":{"prompt_tokens":100,
                              "completion_tokens":20,"total_tokens":170}})", "google-studio");
  EXPECT_EQ(google->exchange.usage.output_tokens, 20u);
  EXPECT_EQ(google->exchange.usage.reasoning_tokens, 50u);

  // total_cost is preferred to cost, and neither is used unless the provider is marked as
  // reporting costs. A prompt_cost alone, as in the next body, is only part of the price and gives
  // no cost.
  const std::string costly = R"({"choices":[{"message":{"content":""}}],"usage":{"total_cost":0.5,"cost":0.1}})";
  EXPECT_EQ(interpret(costly, "groq", "m", true)->exchange.usage.cost, 0.5);
  EXPECT_EQ(interpret(costly, "groq", "m", false)->exchange.usage.cost, std::nullopt);
  EXPECT_EQ(interpret(R"({"choices":[{"message":{}}],"usage":{"prompt_cost":0.1}})", "groq", "m", true)
                ->exchange.usage.cost,
            std::nullopt);
  EXPECT_EQ(interpret(R"({"choices":[{"message":{"content":"x"}}]})")->exchange.usage, TokenUsage{});
}

TEST(OpenAiCompatAnswer, ThoughtTagsToolCallsAndReaderErrors) {
  const std::string tagged = R"({"choices":[{"message":{"content":"A<think>r1</think>B<think>r2"},"finish_reason":"%"}]})";
  // Puts the finish reason in place of %, because it decides whether a missing closing tag is
  // accepted. The first % is replaced, so the content before it must hold none.
  auto with = [&](std::string reason) {
    std::string body = tagged;
    body.replace(body.find('%'), 1, reason);
    return interpret(body, "google-vertex", "gemini-4-argon");
  };
  // Cut off at the length limit, the open tag is tolerated and the rest of the text counts as
  // thinking. With stop the same text is an error.
  auto cut = with("length");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->content, "AB");
  EXPECT_EQ(cut->thinking->content, "r1\n\nr2");
  auto unclosed = with("stop");
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().to_string(), "Google response contains an unclosed thought tag");
  // google-studio requests carry no tag marker, so tags in the content stay ordinary text.
  auto studio = interpret(R"({"choices":[{"message":{"content":"<think>x</think>"}}]})", "google-studio",
                          "gemini-4-argon");
  EXPECT_EQ(studio->content, "<think>x</think>");
  EXPECT_TRUE(studio->exchange.response.contains("output_items"));

  // The custom call is skipped. Arguments that are not JSON are kept under raw_arguments, so the
  // call is not lost, and finish_reason becomes tool_calls although the body says stop.
  auto calls = interpret(R"({"choices":[{"message":{"tool_calls":[
      {"id":"x","type":"custom","function":{"name":"n","arguments":"{}"}},
      {"id":"c1","type":"function","function":{"name":"Bash","arguments":"not json"},"extra_content":{"g":1}}]},
      "finish_reason":"stop"}]})", "google-studio");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->tool_calls->size(), 1u);
  EXPECT_EQ((*calls->tool_calls)[0].arguments, Json({{"raw_arguments", "not json"}}));
  EXPECT_EQ(calls->finish_reason, "tool_calls");
  EXPECT_EQ(calls->exchange.response["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(calls->exchange.response["tool_calls"][0]["meta"]["extra_content"], Json({{"g", 1}}));

  auto missing = interpret(R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function"}]}}]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `function`"), std::string::npos);
  EXPECT_FALSE(interpret(""));
  EXPECT_FALSE(interpret(R"({"choices":[{"message":{"content":5}}]})"));
  // A member of one of the answer's records given twice fails the whole
  // answer, wherever the record stands; a member no record names, and a key
  // inside a free value or the arguments' text, may repeat.
  const struct {
    const char* body;
    const char* refusal;  // empty: reads
  } twice[] = {
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
       "Response parsing failed: duplicate field `content`"},
      {R"({"choices":[],"choices":[{"message":{"content":"b"}}]})",
       "Response parsing failed: duplicate field `choices`"},
      {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1,"prompt_tokens":2}})",
       "Response parsing failed: duplicate field `prompt_tokens`"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function","function":{"name":"f","name":"g",)"
       R"("arguments":"{}"}}]}}]})",
       "Response parsing failed: duplicate field `name`"},
      {R"({"choices":[{"message":{"content":"a"},"logprobs":1,"logprobs":2}],"system_fingerprint":"x",)"
       R"("system_fingerprint":"y"})",
       ""},
      {R"({"choices":[{"message":{"content":"a","reasoning_details":[{"text":"r","text":"s"}],"tool_calls":[)"
       R"({"id":"c","type":"function","function":{"name":"f","arguments":"{\"k\":1,\"k\":2}"},)"
       R"("extra_content":{"g":1,"g":2}}]}}],"usage":{"prompt_tokens_details":{"audio":1,"audio":2}}})",
       ""},
  };
  for (const auto& c : twice) {
    auto read = interpret(c.body);
    if (*c.refusal) {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().to_string(), c.refusal);
    } else {
      ASSERT_TRUE(read) << c.body << ": " << read.error().to_string();
    }
  }
  // Index 5 is the last row, so a row added before it means changing this number. Where repeats
  // are allowed the last value wins: k is 2 and the text is s.
  auto free = interpret(twice[5].body);
  EXPECT_EQ((*free->tool_calls)[0].arguments, Json({{"k", 2}}));
  EXPECT_EQ(free->thinking->content, "s");
}

// ---- over the wire ----

class OpenAiCompatWire : public ::testing::Test {
 protected:
  // These variables steer the local provider and outlive a test, so they are cleared on both
  // sides; TearDown reuses this method.
  void SetUp() override {
    for (const char* name : {"LOCAL_API_KEY", "LOCAL_API_URL", "LOCAL_API_MODE", "LOCAL_ANTHROPIC_MODELS"})
      unsetenv(name);
  }
  void TearDown() override { SetUp(); }
  // Goes the whole way from the environment through the factory to the provider. The "local:"
  // prefix only selects the provider; the request itself keeps the bare model name.
  wendro::Result<ProviderResponse> ask_local(ChatRequest request, std::string path) {
    setenv("LOCAL_API_URL", (fake.root_url() + path).c_str(), 1);
    auto selection = ProviderFactory::get_provider_for_model("local:" + request.model);
    if (!selection) return tl::unexpected(selection.error());
    return selection->provider->chat_completion(std::move(request));
  }
  // Skips the factory and the environment, so a provider name can be aimed at the fake with a key
  // of the test's choosing.
  wendro::Result<ProviderResponse> ask(std::string_view provider, ChatRequest request, std::string key = "") {
    OpenAiCompatConfig config = config_for(provider, fake.base_url() + "/chat/completions");
    config.api_key = std::move(key);
    return run_openai_compat_chat(std::move(config), std::move(request));
  }
  OpenAiFake fake;
};

TEST_F(OpenAiCompatWire, LocalDefaultModeStreamsWithoutAKeyAndReadsTheNativeAnswer) {
  ChatAnswer streamed;
  streamed.content = "hello there";
  fake.then(streamed);
  fake.start();
  auto answer = ask_local(one_turn("m"), "/v1/chat/completions");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "hello there");
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "");
  EXPECT_EQ(sent[0].raw_body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
                              R"("stream_options":{"include_usage":true}})");

  ChatAnswer native;
  native.raw_body =
      R"({"message":{"content":"ok","thinking":"t"},"done_reason":"stop","prompt_eval_count":10,"eval_count":5})";
  fake.then(native);
  // The native path changes both directions: the body asks for no stream, and the answer is a
  // single JSON object without choices.
  auto local = ask_local(one_turn("m"), "/api/chat/");
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_NE(fake.requests().back().raw_body.find(R"("stream":false)"), std::string::npos);
  EXPECT_EQ(local->content, "ok");
  EXPECT_EQ(local->finish_reason, "stop");
  EXPECT_EQ(local->exchange.usage.input_tokens, 10u);
  EXPECT_EQ(local->exchange.usage.output_tokens, 5u);
  EXPECT_EQ(local->exchange.usage.total_tokens, 15u);
}

TEST_F(OpenAiCompatWire, StatusErrorsRetriesAndCancellation) {
  ChatAnswer bad;
  bad.status = 400;
  // The body repeats the key, which must appear as [redacted] in the error text.
  bad.raw_body = "nope sk-env-secret";
  fake.then(bad);
  fake.start();
  auto refused = ask("cerebras", one_turn("m"), "sk-env-secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "cerebras API error 400 Bad Request: nope [redacted]");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(OpenAiCompatWire, RetryAfterIsHonouredAndServerErrorsAreRepeated) {
  ChatAnswer limited;
  limited.status = 429;
  // One second is far above the 1 ms base delay of one_turn, so the gap measured below shows that
  // the header sets the wait.
  limited.headers = {{"Retry-After", "1"}};
  ChatAnswer fine;
  fine.content = "ok";
  fake.then(limited).then(fine);
  fake.start();
  ChatRequest r = one_turn("m");
  r.max_retries = 1;
  auto answer = ask("cerebras", r);
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GE(sent[1].received - sent[0].received, 1s);

  OpenAiFake down;
  ChatAnswer unavailable;
  unavailable.status = 503;
  // A single queued 503 covers all three attempts, the first plus two retries.
  down.then(unavailable);
  down.start();
  OpenAiCompatConfig config = config_for("groq", down.base_url() + "/chat/completions");
  ChatRequest twice = one_turn("m");
  twice.max_retries = 2;
  auto failed = run_openai_compat_chat(config, twice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(down.requests().size(), 3u);
  EXPECT_NE(failed.error().to_string().find("groq API error 503 Service Unavailable"), std::string::npos);
}

TEST_F(OpenAiCompatWire, ACancelDuringTheWaitEndsTheCall) {
  ChatAnswer limited;
  limited.status = 429;
  // Long enough that the call can finish within the 10 s limit below only if the cancel interrupts
  // the wait.
  limited.headers = {{"Retry-After", "30"}};
  fake.then(limited);
  fake.start();
  std::stop_source cancel;
  ChatRequest r = one_turn("m");
  r.max_retries = 1;
  r.cancel_signal = cancel.get_token();
  // The cancel comes once the wait has begun, however long the first
  // attempt took.
  std::promise<void> waiting;
  // The callback refers to locals of this test, which outlive the call to ask. With one retry
  // allowed it runs once; a second set_value on the same promise would throw.
  r.retry_notifier = std::make_shared<const std::function<void(const RetryNotice&)>>(
      [&](const RetryNotice&) { waiting.set_value(); });
  std::thread canceller([&, notified = waiting.get_future()] {
    // The limit lets the thread end, and join return, even if no notice comes. The pause after it
    // gives the call time to get from the notice into the wait itself.
    notified.wait_for(60s);
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto answer = ask("groq", r);
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace lumolib::llm
