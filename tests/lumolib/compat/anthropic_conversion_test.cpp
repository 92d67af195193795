/*
 * Checks how chat messages become the Anthropic messages array and how images on tool results are
 * moved out into user messages. The conversion tests go through convert(), which builds the typed
 * messages, serializes them and lets whole JSON values be compared. The last test calls
 * move_tool_images_to_user_messages, which changes the vector it is given. No server or
 * environment is used, and the tests share no state.
 */
#include "lumolib/llm/providers/anthropic_conversion.hpp"

#include <gtest/gtest.h>

#include "tests/lumolib/compat/sample_messages.hpp"

namespace lumolib::llm {
namespace {

using sample::msg;
using sample::tool;

// The calls differ in their id alone, so a test can steer the id matching of replay without other
// differences. The arguments come out as the input of a tool_use block.
Json calls(std::initializer_list<const char*> ids) {
  Json out = Json::array();
  for (const char* id : ids) out.push_back({{"id", id}, {"name", "bash"}, {"arguments", {{"cmd", "ls"}}}});
  return out;
}

// The media type is set for links too, though a url source is written without it; a base64 source
// carries it.
ImageAttachment image(ImageData::Kind kind, std::string value) {
  ImageAttachment a;
  a.data = {kind, std::move(value)};
  a.media_type = "image/png";
  return a;
}

Json convert(const std::vector<Message>& messages) { return anthropic_messages_json(build_anthropic_messages(messages)); }

// The system message leaves no entry in the array.
TEST(BuildAnthropicMessagesTest, TurnsAndRoles) {
  EXPECT_EQ(convert({msg("system", "s"), msg("user", "a"), msg("assistant", "b"), msg("user", "c")}),
            Json::parse(R"([{"role":"user","content":[{"type":"text","text":"a"}]},
                            {"role":"assistant","content":[{"type":"text","text":"b"}]},
                            {"role":"user","content":[{"type":"text","text":"c"}]}])"));

  Message call = msg("assistant", " ");
  call.tool_calls = calls({"t1", "t2"});
  // A result without an id is still sent, with an empty tool_use_id, and its failed status is
  // written out. The t1 result, whose status is not touched here, gets no status key.
  Message untagged = tool("", "");
  untagged.tool_call_id.reset();
  untagged.tool_result_status = ToolResultStatus::Failed;
  EXPECT_EQ(convert({call, tool("t1", "one"), untagged, msg("user", "next")}),
            Json::parse(R"([{"role":"assistant","content":[
                               {"type":"tool_use","id":"t1","name":"bash","input":{"cmd":"ls"}},
                               {"type":"tool_use","id":"t2","name":"bash","input":{"cmd":"ls"}}]},
                            {"role":"user","content":[
                               {"type":"tool_result","tool_use_id":"t1","content":"one"},
                               {"type":"tool_result","tool_use_id":"","content":"","status":"failed"},
                               {"type":"text","text":"next"}]}])"));

  // A system message ends a tool run; the user message stands alone.
  EXPECT_EQ(convert({tool("t1", "x"), msg("system", "s"), msg("user", "u")}).size(), 2u);

  // Unreadable tool calls and blank text: still sent, with no block.
  Message broken = msg("assistant", "");
  broken.tool_calls = Json("not a list");
  EXPECT_EQ(convert({broken}), Json::parse(R"([{"role":"assistant","content":[]}])"));
}

TEST(BuildAnthropicMessagesTest, ImagesAndCacheMarkers) {
  Message url_only = msg("user", " ");
  // An image link on a user message is not sent, and blank text gives no block, so the whole turn
  // disappears.
  url_only.images = {{image(ImageData::Kind::Url, "https://x/y.png")}};
  EXPECT_TRUE(convert({url_only}).empty());

  Message cached = msg("user", "look");
  cached.cached = true;
  cached.cache_ttl = "1h";
  // One image of each kind: the base64 one is sent, the link is dropped. The marker, with the
  // caller's ttl, sits on the text block.
  cached.images = {{image(ImageData::Kind::Base64, "AAA"), image(ImageData::Kind::Url, "https://x")}};
  EXPECT_EQ(convert({cached}), Json::parse(R"([{"role":"user","content":[
      {"type":"text","text":"look","cache_control":{"type":"ephemeral","ttl":"1h"}},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}}]}])"));

  // Inside a tool result a link is kept, unlike on a user message. With no cache_ttl set, the
  // marker has a type and nothing else.
  Message result = tool("t1", "");
  result.cached = true;
  result.images = {{image(ImageData::Kind::Url, "https://x/y.png")}};
  EXPECT_EQ(convert({result})[0]["content"][0],
            Json::parse(R"({"type":"tool_result","tool_use_id":"t1","cache_control":{"type":"ephemeral"},
                            "content":[{"type":"image","source":{"type":"url","url":"https://x/y.png"}}]})"));
}

TEST(BuildAnthropicMessagesTest, Replay) {
  Json items = Json::parse(R"([{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"a"},
                               {"type":"tool_use","id":"x","name":"bash","input":{}},
                               {"type":"tool_use","id":"y","name":"bash","input":{}}])");
  Message m = msg("assistant", "ignored");
  // Listed in the reverse of the items' order, since matching ignores order.
  m.tool_calls = calls({"y", "x"});
  m.provider_items = Json{{"provider", "anthropic"}, {"items", items}};
  m.cached = true;
  Json expected = items;
  // The marker goes on the text item, not on the thinking item before it or the tool calls after
  // it. Everything else is replayed unchanged, and the message's own "ignored" text is not used.
  expected[1]["cache_control"] = {{"type", "ephemeral"}};
  EXPECT_EQ(convert({m})[0]["content"], expected);

  // Ids that do not match, another provider, or no text item to mark.
  Message twice = m;
  // One call with id x against two items with id x: repeated ids count, so this is no match and
  // the turn is rebuilt from the message's text and calls.
  twice.tool_calls = calls({"x"});
  twice.provider_items = Json{{"provider", "anthropic"}, {"items", Json::parse(
      R"([{"type":"tool_use","id":"x"},{"type":"tool_use","id":"x"}])")}};
  EXPECT_EQ(convert({twice})[0]["content"][0], Json::parse(R"({"type":"text","text":"ignored","cache_control":{"type":"ephemeral"}})"));
  Message other = m;
  other.provider_items = Json{{"provider", "local"}, {"items", items}};
  // Three blocks are the text and the two tool calls, rebuilt from the message; the four stored
  // items would give four.
  EXPECT_EQ(convert({other})[0]["content"].size(), 3u);
  Message no_text = msg("assistant", "");
  no_text.cached = true;
  // No calls on either side counts as a match, so the item is replayed, and without a text item
  // the marker is left off.
  no_text.provider_items = Json{{"provider", "anthropic"}, {"items", Json::parse(R"([{"type":"thinking","thinking":"t"}])")}};
  EXPECT_EQ(convert({no_text})[0]["content"], Json::parse(R"([{"type":"thinking","thinking":"t"}])"));
}

TEST(MoveToolImagesTest, MovesAfterTheRun) {
  Message a = tool("ta", "A");
  a.name = "shot";
  a.timestamp = 7;
  a.images = {{image(ImageData::Kind::Base64, "1"), image(ImageData::Kind::Base64, "2")}};
  Message b = tool("tb", "B");
  // A list that is present but empty has nothing to move; it must stay present and produce no user
  // message.
  b.images = std::vector<ImageAttachment>{};
  Message c = tool("tc", "C");
  c.images = {{image(ImageData::Kind::Url, "u")}};
  // The assistant message closes the run of tool results, so the new user messages go in before
  // it: four messages plus one each for ta and tc make six.
  std::vector<Message> messages = {a, b, c, msg("assistant", "done")};
  move_tool_images_to_user_messages(messages);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_FALSE(messages[0].images);
  EXPECT_TRUE(messages[1].images && messages[1].images->empty());
  EXPECT_FALSE(messages[2].images);
  EXPECT_EQ(messages[3].role, "user");
  EXPECT_EQ(messages[3].content, "Images returned by tool shot (tool_call_id: ta):");
  EXPECT_EQ(messages[3].images->size(), 2u);
  // The new message takes over the timestamp of the tool result it came from.
  EXPECT_EQ(messages[3].timestamp, 7u);
  EXPECT_EQ(messages[4].content, "Images returned by tool bash (tool_call_id: tc):");
  EXPECT_EQ(messages[5].role, "assistant");

  std::vector<Message> untouched = {b, msg("user", "u")};
  // An unchanged data pointer shows that the vector is left in place, not rebuilt, when there is
  // nothing to move.
  const Message* before = untouched.data();
  move_tool_images_to_user_messages(untouched);
  EXPECT_EQ(untouched.data(), before);
  EXPECT_EQ(untouched.size(), 2u);
}

}  // namespace
}  // namespace lumolib::llm
