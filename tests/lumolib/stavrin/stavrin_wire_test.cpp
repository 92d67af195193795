// The gateway's body, its input items and the readers of its answers and
// envelopes.
#include <gtest/gtest.h>

#include "lumolib/llm/providers/stavrin_wire.hpp"
#include "tests/lumolib/compat/sample_messages.hpp"

namespace lumolib::llm {
namespace {

using sample::msg;

// Sets no cache_control, so the expected tool texts have no such key. The parameters are the
// smallest object schema, which the bodies repeat word for word.
ToolDefinition named_tool(std::string name, std::string description) {
  ToolDefinition tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.parameters = {{"type", "object"}};
  return tool;
}

// The id on an assistant message is what lets a later request continue from it: the body sends it
// as previous_completion_id and cuts the input after that message.
Message assistant_with_id(std::string content, std::string id) {
  Message m = msg("assistant", std::move(content));
  m.id = std::move(id);
  return m;
}

// Both system messages leave the input and are joined with a line feed into instructions. The
// answer with id "c1" is the cut, so "q1" and "r1" are left out and only "q2" is sent.
TEST(GatewayBody, AContinuedConversationSendsOnlyWhatFollowsTheChosenAnswer) {
  ChatRequest request = new_chat_request(
      {msg("system", "a"), msg("system", "b"), msg("user", "q1"), assistant_with_id("r1", "c1"), msg("user", "q2")},
      "auto", 0);
  // Given as b, a and expected as a, b: the body orders tools by name, whatever order the request
  // lists them in.
  request.tools = std::vector<ToolDefinition>{named_tool("b", "B"), named_tool("a", "A")};
  // The comparison is on exact text, so key order counts too; the keys of each object stand in
  // alphabetical order.
  EXPECT_EQ(gateway_body_text(build_gateway_request_body(request)),
            R"({"input":[{"content":"q2","role":"user","type":"message"}],"instructions":"a\nb","model":"auto",)"
            R"("previous_completion_id":"c1","tools":[{"description":"A","name":"a","parameters":{"type":"object"},)"
            R"("type":"function"},{"description":"B","name":"b","parameters":{"type":"object"},"type":"function"}]})");
}

TEST(GatewayBody, OptionalKeysFollowTheRequest) {
  struct Case {
    const char* what;
    // A std::function rather than a plain function pointer, because some cases capture the
    // messages built above the table.
    std::function<void(ChatRequest&)> change;
    std::string expected;
  };
  // Carries the newest id, "c2", but its name rules it out as a continuation point. The search
  // goes back to "c1", and the plan itself is then sent as the message that follows it.
  Message compression = assistant_with_id("plan", "c2");
  compression.name = "plan_compression";
  Message cached_system = msg("system", "s");
  cached_system.cached = true;
  cached_system.cache_ttl = "1h";
  // In the second case no message has the id "zz": it is still sent as previous_completion_id, but
  // there is no place to cut, so "u" stays in the input.
  const Case cases[] = {
      {"a plan compression's id is passed over",
       [&](ChatRequest& r) { r.messages = {msg("user", "u"), assistant_with_id("x", "c1"), compression}; },
       R"({"input":[{"content":"plan","role":"assistant","type":"message"}],"model":"m","previous_completion_id":"c1"})"},
      {"an own id that matches nothing keeps every message",
       [](ChatRequest& r) { r.previous_response_id = "zz"; },
       R"({"input":[{"content":"u","role":"user","type":"message"}],"model":"m","previous_completion_id":"zz"})"},
      {"limits, effort, pre-warm and a strict schema",
       [](ChatRequest& r) {
         r.max_tokens = 8192;
         r.reasoning_effort = ReasoningEffort::XHigh;
         r.cache_prewarm = true;
         // The schema passed in has no additionalProperties; the expected text has it as false, so
         // asking for the strict form also adds that key to the schema.
         r.response_format = ResponseFormat{Json{{"type", "object"}}, ResponseFormat::Kind::MatchSchema, true};
       },
       R"({"cache_prewarm":true,"input":[{"content":"u","role":"user","type":"message"}],"max_output_tokens":8192,)"
       R"("model":"m","reasoning_effort":"xhigh","text":{"format":{"name":"response_schema","schema":)"
       R"({"additionalProperties":false,"type":"object"},"strict":true,"type":"json_schema"}}})"},
      {"a schema format without a schema and an empty tool list add nothing",
       [](ChatRequest& r) {
         r.response_format = ResponseFormat{std::nullopt, ResponseFormat::Kind::MatchSchema, false};
         // A list that is present but empty must act like no list at all: the expected body has no
         // "tools" key, not an empty array.
         r.tools = std::vector<ToolDefinition>{};
       },
       R"({"input":[{"content":"u","role":"user","type":"message"}],"model":"m"})"},
      {"a cached system message makes the instructions one block",
       [&](ChatRequest& r) { r.messages.insert(r.messages.begin(), cached_system); },
       R"({"input":[{"content":"u","role":"user","type":"message"}],"instructions":[{"cache_control":)"
       R"({"ttl":"1h","type":"ephemeral"},"text":"s","type":"text"}],"model":"m"})"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a change made by one case cannot reach the next.
    ChatRequest request = new_chat_request({msg("user", "u")}, "m", 0);
    c.change(request);
    EXPECT_EQ(gateway_body_text(build_gateway_request_body(request)), c.expected) << c.what;
  }
}

// A message gives no item, one or several: system and developer messages give none here, an
// assistant message gives one for each tool call. Content stays a plain string until a cache mark,
// an image or a video turns it into a list of parts, and the text part is kept even when empty.
TEST(GatewayInputItems, EachRoleGivesItsItems) {
  Message cached_user = msg("user", "hi");
  // No cache_ttl is set, so cache_control holds the type alone; the system message in the test
  // above sets "1h" and gets a ttl key.
  cached_user.cached = true;
  Message with_image = msg("user", "");
  // Base64 data and media type are joined into one data URL, whereas the videos below are given by
  // URL and pass through unchanged.
  with_image.images = std::vector<ImageAttachment>{{ImageData{ImageData::Kind::Base64, "QUJD"}, "image/png", {}, {}, {}}};
  Message videos = msg("user", "v");
  videos.videos = std::vector<VideoAttachment>{{ImageData{ImageData::Kind::Url, "https://x/1.mp4"}, "video/mp4", {}, {}, {}, {}},
                                               {ImageData{ImageData::Kind::Url, "https://x/2.mp4"}, "video/mp4", {}, {}, {}, {}}};
  Message calls = msg("assistant", "");
  // The arguments are objects here but go out as JSON text inside a string, with "{}" for the
  // empty one. The empty content adds no message item beside the two calls.
  calls.tool_calls = Json::array({{{"id", "t1"}, {"name", "bash"}, {"arguments", {{"cmd", "ls"}}}},
                                  {{"id", "t2"}, {"name", "read"}, {"arguments", Json::object()}}});
  // Without an id the item still has its call_id key, holding an empty string.
  Message no_id_tool = msg("tool", "out");
  Message image_tool = sample::tool("t1", "seen");
  image_tool.images = with_image.images;
  Message video_tool = sample::tool("t1", "clip");
  // A video on a tool message does not reach the output, which stays the plain string "clip"; an
  // image in the same place turns it into parts.
  video_tool.videos = std::vector<VideoAttachment>{videos.videos->front()};
  struct Case {
    Message message;
    std::string expected;
  };
  const Case cases[] = {
      {msg("user", "hi"), R"([{"content":"hi","role":"user","type":"message"}])"},
      {cached_user,
       R"([{"content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"input_text"}],"role":"user","type":"message"}])"},
      {with_image,
       R"([{"content":[{"text":"","type":"input_text"},{"image_url":"data:image/png;base64,QUJD","type":"input_image"}],)"
       R"("role":"user","type":"message"}])"},
      {videos,
       R"([{"content":[{"text":"v","type":"input_text"},{"type":"input_video","video_url":"https://x/1.mp4"},)"
       R"({"type":"input_video","video_url":"https://x/2.mp4"}],"role":"user","type":"message"}])"},
      {calls,
       R"([{"arguments":"{\"cmd\":\"ls\"}","call_id":"t1","name":"bash","type":"function_call"},)"
       R"({"arguments":"{}","call_id":"t2","name":"read","type":"function_call"}])"},
      {no_id_tool, R"([{"call_id":"","output":"out","type":"function_call_output"}])"},
      {image_tool,
       R"([{"call_id":"t1","output":[{"text":"seen","type":"input_text"},{"image_url":"data:image/png;base64,QUJD",)"
       R"("type":"input_image"}],"type":"function_call_output"}])"},
      {video_tool, R"([{"call_id":"t1","output":"clip","type":"function_call_output"}])"},
      {msg("system", "s"), "[]"},
      {msg("developer", "d"), "[]"},
  };
  for (const auto& c : cases) {
    // Gathering the items in one array lets a single dump check their number, order and content,
    // and gives "[]" for a role without items.
    Json items = Json::array();
    for (Json& item : message_to_input_items(c.message)) items.push_back(std::move(item));
    EXPECT_EQ(items.dump(), c.expected) << c.message.role << " " << c.message.content;
  }
  ToolDefinition cached = named_tool("t", "d");
  // An explicit null is written out as null, unlike a cache_control that was never set, which
  // leaves the key out.
  cached.cache_control = Json(nullptr);
  EXPECT_EQ(gateway_tools({cached}).dump(),
            R"([{"cache_control":null,"description":"d","name":"t","parameters":{"type":"object"},"type":"function"}])");
}

// Records may come as objects with keys or as arrays read by position. The accepted text mixes
// both: an object outside, arrays for the output item and the usage.
TEST(GatewayReaders, AnswersTakeBothFormsAndRefuseWhatIsMissingOrRepeated) {
  auto ok = read_stavrin_response(
      R"( {"created":5,"output":[["function_call","c",null,null,null]],"usage":[10,5,15,null,null,null,1,null],"id":null} )");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_FALSE(ok->id);
  // The second place of the item array is call_id; the nulls after it read as absent values, as
  // the missing arguments show.
  EXPECT_EQ(ok->output.at(0).call_id, "c");
  EXPECT_FALSE(ok->output.at(0).arguments);
  // The cost is the seventh place of the usage array, and the whole number 1 is accepted for it.
  EXPECT_EQ(ok->usage.cost, 1.0);
  EXPECT_FALSE(ok->usage.cache_read_tokens);

  struct Case {
    const char* text;
    // Only a part of the expected message; the loop searches for it in the full error text.
    const char* error;
  };
  const Case refused[] = {
      {R"({"output":[]})", "missing field `usage`"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})", "missing field `output`"},
      {R"({"output":[],"usage":{"input_tokens":1,"output_tokens":1}})", "missing field `total_tokens`"},
      {R"({"output":[],"output":[],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
       "duplicate field `output`"},
      {R"({"output":[],"usage":{"input_tokens":-1,"output_tokens":1,"total_tokens":2}})", "invalid"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : refused) {
    auto answer = read_stavrin_response(c.text);
    // Must stop the test here, since an accepted answer has no error for the next line to read.
    ASSERT_FALSE(answer) << c.text;
    EXPECT_NE(answer.error().to_string().find(c.error), std::string::npos) << answer.error().to_string();
  }
}

// A repeated header name keeps its last value, here "2", while a repeated field of an answer is
// refused above. Space after the envelope is allowed, a second value is not.
TEST(GatewayReaders, EnvelopesRefuseAnyKeyOrShapeTheyDoNotDeclare) {
  auto ok = read_envelope(R"({"status":200,"headers":{"x":"1","x":"2"},"body":{}} )");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->headers.at("x"), "2");
  // The array form takes status, headers and body in that order.
  EXPECT_TRUE(read_envelope(R"([201,{},{"a":1}])"));
  // Each text breaks one rule: an extra key, a header value that is a number, a body that is an
  // array, a status of 70000, a second value after the envelope, and a missing body.
  for (const char* text : {R"({"status":200,"headers":{},"body":{},"id":1})", R"({"status":200,"headers":{"x":1},"body":{}})",
                           R"({"status":200,"headers":{},"body":[]})", R"({"status":70000,"headers":{},"body":{}})",
                           R"({"status":200,"headers":{},"body":{}}{})", R"({"status":200,"headers":{}})"})
    EXPECT_FALSE(read_envelope(text)) << text;
}

}  // namespace
}  // namespace lumolib::llm
