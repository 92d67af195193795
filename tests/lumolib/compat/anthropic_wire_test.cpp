/*
 * Checks the reader for Messages API answers and model info, the small JSON helpers around
 * thinking blocks, settings and tool names, and the exact text written for a message. Reader tests
 * pass raw JSON text, put together by answer(), because cases such as duplicate keys would be lost
 * in a parsed Json. Refusals are recognised by a part of the error message, while the writer test
 * compares the dumped text so that key order counts.
 */
#include "lumolib/llm/providers/anthropic_wire.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

constexpr std::string_view kUsage = R"("usage":{"input_tokens":1,"output_tokens":2})";

// The pieces are pasted in as they are: usage brings its own key, and extra has to begin with a
// comma. Nothing is checked here, which is what lets a case build malformed answers.
std::string answer(std::string_view content, std::string_view usage = kUsage, std::string_view extra = "") {
  return std::string(R"({"id":"msg_1","content":)") + std::string(content) + "," + std::string(usage) +
         std::string(extra) + "}";
}

TEST(AnthropicResponseReadTest, ReadsEveryBlockKind) {
  // Keys the reader has no field for, such as citations, service_tier and model, must not make it
  // fail.
  auto read = read_anthropic_response(answer(
      R"([{"type":"text","text":"hi","citations":[]},
          {"type":"thinking","thinking":"hmm","signature":"sig","extra":1},
          {"type":"redacted_thinking","data":"secret"},
          {"type":"tool_use","id":"t1","name":"bash","input":null}])",
      R"("usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":null,
          "cache_creation":{"ephemeral_1h_input_tokens":4},"service_tier":"x"})",
      R"(,"stop_reason":null,"model":"m")"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->id, "msg_1");
  ASSERT_EQ(read->content.size(), 4u);
  EXPECT_EQ(std::get<AnthropicResponseContent::Text>(read->content[0].value).text, "hi");
  // A thinking block keeps its fields as they came, unknown ones included, with the type key taken
  // out.
  EXPECT_EQ(std::get<AnthropicResponseContent::Thinking>(read->content[1].value).fields,
            Json::parse(R"({"thinking":"hmm","signature":"sig","extra":1})"));
  EXPECT_TRUE(std::holds_alternative<AnthropicResponseContent::RedactedThinking>(read->content[2].value));
  const auto& tool = std::get<AnthropicResponseContent::ToolUse>(read->content[3].value);
  EXPECT_EQ(tool.id, "t1");
  // A null input is accepted as a value, whereas leaving the key out is refused in
  // RefusesWholeAnswer.
  EXPECT_TRUE(tool.input.is_null());
  EXPECT_EQ(read->usage.input_tokens, 10u);
  // Null reads the same as absent here: no value, not zero.
  EXPECT_FALSE(read->usage.cache_read_input_tokens);
  // The split gave just one of its two counts; the other is filled in as 0.
  EXPECT_EQ(read->usage.cache_creation, (AnthropicCacheCreation{0, 4}));
  EXPECT_FALSE(read->stop_reason);
}

TEST(AnthropicResponseReadTest, OptionalFieldsAbsentOrNull) {
  auto read = read_anthropic_response(
      answer("[]", R"("usage":{"input_tokens":1,"output_tokens":2,"cache_creation":null})", R"(,"stop_reason":"end_turn")"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->usage.cache_creation);
  EXPECT_EQ(read->stop_reason, "end_turn");
  // An empty object differs from null: the split is present with both counts 0, while null above
  // leaves it without a value.
  auto empty_split = read_anthropic_response(answer("[]", R"("usage":{"input_tokens":1,"output_tokens":2,"cache_creation":{}})"));
  ASSERT_TRUE(empty_split);
  EXPECT_EQ(empty_split->usage.cache_creation, (AnthropicCacheCreation{0, 0}));
}

// One bad block or field fails the whole answer. This is stricter than the compat chat call, which
// skips a block of unknown type.
TEST(AnthropicResponseReadTest, RefusesWholeAnswer) {
  struct Case {
    std::string text;
    std::string error;  // a part of the reader's message
  };
  // Number errors come in two kinds: -1 is an integer outside the allowed range and gives "invalid
  // value", while 2.5 is not an integer and gives "invalid type". Duplicate keys are refused both
  // inside a block and at the top level.
  const Case cases[] = {
      {answer(R"([{"type":"server_tool_use","id":"x"}])"), "unknown variant `server_tool_use`"},
      {answer(R"([{"text":"no type"}])"), "missing field `type`"},
      {answer(R"(["plain"])"), "expected internally tagged enum AnthropicResponseContent"},
      {answer(R"([null])"), "invalid type: null"},
      {answer(R"([{"type":"text","text":"a","text":"b"}])"), "duplicate field `text`"},
      {answer(R"([{"type":"text"}])"), "missing field `text`"},
      {answer(R"([{"type":"tool_use","id":"t","name":"n"}])"), "missing field `input`"},
      {answer(R"([{"type":"tool_use","id":5,"name":"n","input":{}}])"), "invalid type: integer `5`"},
      {answer("[]", R"("usage":{"input_tokens":1})"), "missing field `output_tokens`"},
      {answer("[]", R"("usage":{"input_tokens":-1,"output_tokens":2})"), "invalid value"},
      {answer("[]", R"("usage":{"input_tokens":2.5,"output_tokens":2})"), "invalid type: floating point `2.5`"},
      {answer("[]", kUsage, R"(,"id":"again")"), "duplicate field `id`"},
      {R"({"content":[],)" + std::string(kUsage) + "}", "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto read = read_anthropic_response(c.text);
    // ASSERT stops the test here, since the next line reads an error that a successful read would
    // not have.
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << c.text << " -> " << read.error().to_string();
  }
}

TEST(ModelInfoReadTest, CapabilityPath) {
  struct Case {
    std::string text;
    // Rows that must fail carry nullopt as well, but it is not compared, as the loop moves on
    // before that.
    std::optional<bool> supported;  // nullopt: no capability
    bool ok = true;
  };
  // Absent capabilities, an empty object and a null async_tools all read as "no capability". Once
  // async_tools is an object, supported must be there and be a boolean: "yes" is not converted.
  // Text after the closing brace is refused too.
  const Case cases[] = {
      {R"({"id":"m","display_name":"M"})", std::nullopt},
      {R"({"capabilities":{}})", std::nullopt},
      {R"({"capabilities":{"async_tools":null}})", std::nullopt},
      {R"({"capabilities":{"async_tools":{"supported":true}}})", true},
      {R"({"capabilities":{"async_tools":{}}})", std::nullopt, false},
      {R"({"capabilities":{}} x)", std::nullopt, false},
      {R"({"capabilities":{"async_tools":{"supported":"yes"}}})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto read = read_model_info(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    std::optional<bool> supported;
    // Both levels are optional, so each is tested before it is followed.
    if (read->capabilities && read->capabilities->async_tools) supported = read->capabilities->async_tools->supported;
    EXPECT_EQ(supported, c.supported) << c.text;
  }
}

TEST(AnthropicWireHelpersTest, ThinkingBlocks) {
  EXPECT_TRUE(is_thinking_block(Json::parse(R"({"type":"thinking"})")));
  EXPECT_TRUE(is_thinking_block(Json::parse(R"({"type":"redacted_thinking"})")));
  // The type must match exactly: other case, a trailing space, a number, a missing type and a bare
  // string are all turned down without an error.
  for (const char* text : {R"({"type":"Thinking"})", R"({"type":"thinking "})", R"({"type":1})", R"({})", R"("thinking")"})
    EXPECT_FALSE(is_thinking_block(Json::parse(text))) << text;
  Json blocks = Json::parse(R"([{"type":"thinking"},{"type":"text","text":"a"},{"type":"redacted_thinking"},{"type":"tool_use"}])");
  // Works on the array in place and keeps the order of the remaining blocks.
  remove_thinking_blocks(blocks);
  EXPECT_EQ(blocks, Json::parse(R"([{"type":"text","text":"a"},{"type":"tool_use"}])"));
}

TEST(AnthropicWireHelpersTest, SettingsAndToolNames) {
  // messages, system and tools are the request's content rather than settings, so a body with
  // nothing else yields no entries.
  EXPECT_TRUE(request_settings_entries(Json::parse(R"({"messages":[],"system":"s","tools":[]})")).empty());
  auto entries = request_settings_entries(Json::parse(R"({"stream":true,"messages":[],"model":"m"})"));
  ASSERT_EQ(entries.size(), 2u);
  // The entries come out in key order: stream was written first, yet model leads. An input that is
  // not an object gives an empty list.
  EXPECT_EQ(entries[0].first, "model");
  EXPECT_EQ(entries[1].first, "stream");
  EXPECT_TRUE(request_settings_entries(Json::array()).empty());

  std::set<std::string> names;
  note_custom_tool_name(names, Json::parse(R"({"name":"bash","input_schema":{}})"));
  // A tool entry with a versioned type is not a custom tool, so its name is not noted. The next
  // two add nothing either: one name is a number, the other is already in the set.
  note_custom_tool_name(names, Json::parse(R"({"type":"wait_20261101","name":"wait"})"));
  note_custom_tool_name(names, Json::parse(R"({"name":7})"));
  note_custom_tool_name(names, Json::parse(R"({"name":"bash"})"));
  EXPECT_EQ(names, (std::set<std::string>{"bash"}));
}

TEST(AnthropicWireHelpersTest, ToolUseStringField) {
  // The blank value mixes plain spaces with U+3000, an ideographic space, so the blank test has to
  // know Unicode whitespace and not just ASCII. The id shows that a usable value is returned
  // untrimmed, leading space included.
  Json block = Json::parse(R"({"id":" t1","name":7,"blank":"  \u3000"})");
  EXPECT_EQ(*tool_use_string_field(block, "id", "local"), " t1");
  for (const char* key : {"name", "blank", "missing"}) {
    auto field = tool_use_string_field(block, key, "local");
    ASSERT_FALSE(field);
    // A wrong type, a blank value and a missing key give the same message; the key name is the
    // part that varies.
    EXPECT_EQ(field.error().to_string(), std::string("local returned a tool_use block without a string ") + key);
  }
}

TEST(AnthropicWireWriteTest, BlocksInKeyOrder) {
  using B = AnthropicContentBlock;
  // One message with five kinds of block. The image has no cache marker and must be written
  // without that key; the spaces around "hi" must survive.
  AnthropicMessage message{"user",
                           {{B::TextBlock{" hi ", Json{{"type", "ephemeral"}}}},
                            {B::ImageBlock{{"base64", "image/png", "AAA"}, std::nullopt}},
                            {B::ToolResultBlock{"t1", "done", ToolResultStatus::Running, Json{{"type", "ephemeral"}}}},
                            {B::ToolUseBlock{"t2", "bash", Json{{"cmd", "ls"}}}},
                            {B::RawBlock{Json{{"z", 1}, {"a", 2}}}}}};
  // Compared as text because comparing Json values would not reveal key order. Keys are sorted at
  // each level, so content precedes role, and the raw block given as z, a is written as a, z.
  EXPECT_EQ(to_json(message).dump(),
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":" hi ","type":"text"},)"
            R"({"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"cache_control":{"type":"ephemeral"},"content":"done","status":"running","tool_use_id":"t1","type":"tool_result"},)"
            R"({"id":"t2","input":{"cmd":"ls"},"name":"bash","type":"tool_use"},{"a":2,"z":1}],"role":"user"})");
}

}  // namespace
}  // namespace lumolib::llm
