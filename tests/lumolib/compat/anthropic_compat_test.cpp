/*
 * Drives the Anthropic-compatible chat call against a fake server and checks both the JSON body
 * and headers that reach it and the answer or error that comes back. Fixture tests build a request
 * and a vendor config, hand them to send(), and compare the body the fake recorded. Answers are
 * pushed to the fake before the call that consumes them; with nothing pushed the fake still gives
 * a readable answer. The last test skips the server and calls build_compat_messages directly,
 * comparing the messages array or the refusal text.
 */
#include "lumolib/llm/providers/anthropic_compat.hpp"

#include <gtest/gtest.h>

#include "tests/support/anthropic_fake.hpp"
#include "tests/lumolib/compat/sample_messages.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::AnthropicFake;

using sample::msg;
using sample::tool;

// The result is a level, not a flag: with 2 an image link is sent on as a url source, with 0 the
// same link is refused. Both outcomes are checked in TurnsMediaAndEmptyAssistants.
uint8_t links_too(std::string_view) { return 2; }
uint8_t no_images(std::string_view) { return 0; }
bool yes(std::string_view) { return true; }
bool no(std::string_view) { return false; }
// Stands in for a vendor's reasoning hook. It writes to the body just when an effort is set, so a
// "thinking" key in a sent body proves that the hook ran and received the request's effort.
void mark_reasoning(std::string_view, std::optional<ReasoningEffort> effort, Json& body) {
  if (effort) body["thinking"] = {{"type", "enabled"}};
}

// The name matters beyond labels: it starts the refusal texts checked below and is compared with
// the provider recorded in provider_items to decide on replay. No default_system is set here, so a
// test that wants one has to add it.
AnthropicCompatConfig vendor(uint8_t cache_mode = 0) {
  AnthropicCompatConfig config;
  config.provider_name = "vendor";
  config.image_support = links_too;
  config.supports_video = yes;
  config.supports_native_output_format = yes;
  config.apply_reasoning = mark_reasoning;
  config.cache_mode = cache_mode;
  return config;
}

// Retries are off so that one call makes at most one request, which keeps the request counts and
// indexes in these tests exact. A max_tokens of 0 stands for "not given".
ChatRequest request(std::vector<Message> messages, uint32_t max_tokens = 50) {
  ChatRequest r = new_chat_request(messages, "vendor-model", max_tokens);
  r.max_retries = 0;
  return r;
}

class AnthropicCompatTest : public ::testing::Test {
 protected:
  // Returns the body of the newest request, so at least one must have been recorded. The check is
  // EXPECT rather than ASSERT because ASSERT needs a function returning void; a failed call is
  // reported and the test runs on.
  Json send(ChatRequest r, const AnthropicCompatConfig& config, bool use_x_api_key = false, std::string key = "k") {
    auto answer = run_anthropic_compat_chat(std::move(key), fake.url(), std::move(r), config, use_x_api_key);
    EXPECT_TRUE(answer) << answer.error().to_string();
    return fake.body(fake.requests().size() - 1);
  }
  // GoogleTest builds a new fixture for each test, so the request log starts empty and index 0 is
  // the test's own first request.
  AnthropicFake fake;
};

TEST_F(AnthropicCompatTest, CacheModes) {
  Message cached = msg("user", "hi");
  cached.cached = true;
  // The caller's lifetime is deliberately unlike any expected one: mode 0 sends the marker without
  // a ttl, mode 1 sends "1h" in place of "5m", and mode 2 sends no marker.
  cached.cache_ttl = "5m";
  ChatRequest r = request({cached});
  r.tools = std::vector<ToolDefinition>{
      {"marked", "d", std::nullopt, Json::object(), Json{{"type", "ephemeral"}, {"ttl", "5m"}}},
      {"plain", "d", std::nullopt, Json::object(), std::nullopt}};
  struct Case {
    uint8_t mode;
    Json message_marker;  // null: none
    Json tool_marker;
  };
  const Case cases[] = {
      {0, {{"type", "ephemeral"}}, {{"type", "ephemeral"}}},
      {1, {{"type", "ephemeral"}, {"ttl", "1h"}}, {{"type", "ephemeral"}, {"ttl", "1h"}}},
      {2, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Json body = send(r, vendor(c.mode));
    const Json& block = body["messages"][0]["content"][0];
    // contains() is asked first so that an absent marker turns into a null Json, which is what the
    // nullptr entries of mode 2 compare equal to.
    EXPECT_EQ(block.contains("cache_control") ? block["cache_control"] : Json(), c.message_marker) << int(c.mode);
    EXPECT_EQ(body["tools"][0].contains("cache_control") ? body["tools"][0]["cache_control"] : Json(), c.tool_marker);
    // A tool that came without a marker must not gain one in any of the three modes.
    EXPECT_FALSE(body["tools"][1].contains("cache_control"));
  }
}

TEST_F(AnthropicCompatTest, BodyAssembly) {
  AnthropicCompatConfig config = vendor();
  // No max_tokens when the vendor does not need it; the default system text.
  config.default_system = "You are a helpful assistant.";
  ChatRequest r = request({msg("user", "hi")}, 0);
  r.reasoning_effort = ReasoningEffort::Low;
  // With AnyObject the schema given here is not used: an array schema goes in, and the body is
  // expected to carry a plain object schema.
  r.response_format = ResponseFormat{Json{{"type", "array"}}, ResponseFormat::Kind::AnyObject, true};
  fake.push(AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", "{\"a\":1}"}}})));
  Json body = send(r, config);
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_EQ(body["system"], "You are a helpful assistant.");
  EXPECT_EQ(body["output_config"], Json::parse(R"({"format":{"type":"json_schema","schema":{"type":"object"}}})"));
  EXPECT_EQ(body["thinking"], Json::parse(R"({"type":"enabled"})"));
  EXPECT_EQ(body["stream"], true);

  // Pre-warm: one token, no output format; a cached system message is a list.
  Message system = msg("system", "rules");
  system.cached = true;
  // The config still has its default system text, but the request's own system message takes its
  // place. The blank second one adds no block, so the expected list has a single entry.
  r = request({system, msg("system", " "), msg("user", "hi")});
  r.cache_prewarm = true;
  // A format is set on purpose, so that the missing output_config below is due to the pre-warm
  // flag. The same flag turns the request's 50 tokens into 1.
  r.response_format = ResponseFormat{Json{{"type", "object"}}, ResponseFormat::Kind::MatchSchema, false};
  body = send(r, config);
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_FALSE(body.contains("output_config"));
  EXPECT_EQ(body["system"], Json::parse(R"([{"type":"text","text":"rules","cache_control":{"type":"ephemeral"}}])"));

  // Blank system messages give an empty system text; no default, no system key.
  body = send(request({msg("system", "  "), msg("user", "hi")}), vendor());
  EXPECT_EQ(body["system"], "");
  body = send(request({msg("user", "hi")}), vendor());
  EXPECT_FALSE(body.contains("system"));

  // Tools sorted by name, a prefix first.
  r = request({msg("user", "hi")});
  // Listed in the reverse of the expected order, so a list passed through unsorted fails.
  r.tools = std::vector<ToolDefinition>{{"b", "", std::nullopt, Json::object(), std::nullopt},
                                        {"ab", "", std::nullopt, Json::object(), std::nullopt},
                                        {"a", "", std::nullopt, Json::object(), std::nullopt}};
  body = send(r, vendor());
  EXPECT_EQ(body["tools"][0]["name"], "a");
  EXPECT_EQ(body["tools"][1]["name"], "ab");
  EXPECT_EQ(body["tools"][2]["name"], "b");
}

TEST_F(AnthropicCompatTest, KeyHeaders) {
  // The flag chooses the header that carries the key: here x-api-key and no Authorization. The
  // next call has an empty key and must send neither header.
  send(request({msg("user", "hi")}), vendor(), true, "xk");
  send(request({msg("user", "hi")}), vendor(), false, "");
  // This is a copy taken after two calls; the third request is read from the fake again.
  auto sent = fake.requests();
  EXPECT_EQ(sent[0].header("x-api-key"), "xk");
  EXPECT_FALSE(sent[0].headers.count("Authorization"));
  EXPECT_FALSE(sent[1].headers.count("Authorization"));
  EXPECT_FALSE(sent[1].headers.count("x-api-key"));

  ChatRequest r = request({msg("user", "hi")});
  // A header the caller supplies reaches the server with the caller's value, including a protocol
  // header such as anthropic-version.
  r.extra_headers = std::map<std::string, std::string>{{"anthropic-version", "2024-01-01"}, {"X-Team", "t"}};
  send(r, vendor());
  EXPECT_EQ(fake.requests()[2].header("anthropic-version"), "2024-01-01");
  EXPECT_EQ(fake.requests()[2].header("X-Team"), "t");

  // A header value cannot hold a line break. The call has to fail before anything is sent, which
  // the unchanged count of 3 shows. It bypasses send() because that helper expects an answer.
  auto refused = run_anthropic_compat_chat("bad\nkey", fake.url(), request({msg("user", "hi")}), vendor(), true);
  EXPECT_FALSE(refused);
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(AnthropicCompatTest, AnswerShapes) {
  struct Case {
    Json content;
    std::string error;  // empty: read
  };
  // A tool_use block must have a non-blank string id, a string name and an object as input, or the
  // whole answer is an error. The last row mixes a bare number, a non-string type and an unknown
  // type with one good call: the first three are skipped and one tool call remains.
  const Case cases[] = {
      {nullptr, "Messages response has no content array"},
      {Json::parse(R"([{"type":"tool_use","id":"  ","name":"x","input":{}}])"),
       "vendor returned a tool_use block without a string id"},
      {Json::parse(R"([{"type":"tool_use","id":"t","name":3,"input":{}}])"),
       "vendor returned a tool_use block without a string name"},
      {Json::parse(R"([{"type":"tool_use","id":"t","name":"x","input":[]}])"), "tool_use block has no input object"},
      {Json::parse(R"([7,{"type":5},{"type":"mystery"},{"type":"tool_use","id":"t","name":"x","input":{}}])"), ""},
  };
  for (const auto& c : cases) {
    Json message = AnthropicFake::message(c.content);
    // A null row stands for a message without the content key, not for one whose content is null.
    if (c.content.is_null()) message.erase("content");
    fake.push(AnthropicFake::plain(message));
    auto answer = run_anthropic_compat_chat("k", fake.url(), request({msg("user", "hi")}), vendor(), false);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(answer->content, "");
      EXPECT_EQ(answer->tool_calls->size(), 1u);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().to_string(), c.error);
    }
  }
}

TEST(CompatMessagesTest, TurnsMediaAndEmptyAssistants) {
  AnthropicCompatConfig config = vendor();
  Message user = msg("user", "u");
  // Tool results wait for the next user message and go in front of its text: t1 joins "u", t2
  // joins "later", and t3, with no user message after it, forms its own turn. The empty result of
  // t2 is kept as an empty string.
  auto built = build_compat_messages({tool("t1", "r1"), user, tool("t2", ""), msg("user", "later"), tool("t3", "r3")},
                                     config, "m");
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, Json::parse(R"([
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},{"type":"text","text":"u"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":""},{"type":"text","text":"later"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"r3"}]}])"));

  // A user message is not merged backwards; an unknown role passes through.
  built = build_compat_messages({msg("user", "a"), tool("t1", "r"), msg("critic", "c")}, config, "m");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->size(), 3u);
  EXPECT_EQ((*built)[2]["role"], "critic");

  // Media in a tool result: text only when not blank, then images and videos.
  Message media = tool("t1", "  ");
  ImageAttachment link;
  link.data = {ImageData::Kind::Url, "https://x/a.png"};
  VideoAttachment clip;
  clip.data = {ImageData::Kind::Base64, "VVV"};
  clip.media_type = "video/mp4";
  media.images = {{link}};
  media.videos = {{clip}};
  media.cached = true;
  built = build_compat_messages({media}, config, "m");
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)[0]["content"][0], Json::parse(R"({"type":"tool_result","tool_use_id":"t1",
      "cache_control":{"type":"ephemeral"},
      "content":[{"type":"image","source":{"type":"url","url":"https://x/a.png"}},
                 {"type":"video","source":{"type":"base64","media_type":"video/mp4","data":"VVV"}}]})"));
  // Images are still accepted at this point, so the video is what gets refused.
  config.supports_video = no;
  auto refused = build_compat_messages({media}, config, "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "vendor model m does not accept video input on its Anthropic-compatible endpoint");
  // Now both kinds are refused and the image error is the one returned, so images are checked
  // before videos.
  config.image_support = no_images;
  refused = build_compat_messages({media}, config, "m");
  EXPECT_EQ(refused.error().to_string(),
            "vendor model m does not accept URL images (base64 only) on its Anthropic-compatible endpoint");

  // An assistant turn left without blocks is dropped unless it is the last.
  Message empty = msg("assistant", " ");
  empty.tool_calls = Json("unreadable");
  // The same empty turn appears twice: the one in the middle vanishes and leaves two user turns
  // side by side, unmerged, while the last one stays with an empty content list.
  built = build_compat_messages({msg("user", "a"), empty, msg("user", "b"), empty}, vendor(), "m");
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, Json::parse(R"([{"role":"user","content":[{"type":"text","text":"a"}]},
      {"role":"user","content":[{"type":"text","text":"b"}]},{"role":"assistant","content":[]}])"));

  // Replay of this vendor's own items; another vendor's items are rebuilt.
  Message replay = msg("assistant", "text");
  // The calls are listed a, b and the items b, a: replay needs the same ids, not the same order,
  // and the items keep their own order.
  replay.tool_calls = Json::parse(R"([{"id":"a","name":"x","arguments":{}},{"id":"b","name":"x","arguments":{}}])");
  Json items = Json::parse(R"([{"type":"thinking","thinking":"t","signature":"s"},
      {"type":"tool_use","id":"b","name":"x","input":{}},{"type":"tool_use","id":"a","name":"x","input":{}}])");
  replay.provider_items = Json{{"provider", "vendor"}, {"items", items}};
  EXPECT_EQ((*build_compat_messages({replay}, vendor(), "m"))[0]["content"], items);
  replay.provider_items = Json{{"provider", "other"}, {"items", items}};
  EXPECT_EQ((*build_compat_messages({replay}, vendor(), "m"))[0]["content"][0],
            Json::parse(R"({"type":"text","text":"text"})"));
}

}  // namespace
}  // namespace lumolib::llm
