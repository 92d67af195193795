/*
 * Checks how tool calls are read from JSON and written back: parsing argument text, reading a list
 * leniently or strictly, and attaching calls to a response. The lenient reader answers bad input
 * with an empty list and a warning, while the strict one returns an error for the same input.
 * LogCapture makes the warnings visible to the tests through stderr and the global log level. The
 * last test feeds attached calls back into the reader to show that both directions agree.
 */
#include "lumolib/llm/tool_calls.hpp"

#include <gtest/gtest.h>

#include "wendro/core/log.hpp"

namespace lumolib::llm {
namespace {

// Captures the warnings written while it lives.
class LogCapture {
 public:
  LogCapture() {
    wendro::log::set_level(wendro::log::Level::info);
    ::testing::internal::CaptureStderr();
  }
  // Call this once per instance: it ends the capture and silences the log again. GoogleTest
  // permits one stderr capture at a time, so a new LogCapture must wait until the previous one was
  // taken.
  std::string take() {
    std::string out = ::testing::internal::GetCapturedStderr();
    wendro::log::set_level(wendro::log::Level::none);
    return out;
  }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Any complete JSON value is accepted, including scalars and null, with blanks around it. Empty,
// cut off or trailing text is wrapped under raw_arguments so the original wording is not lost.
TEST(ToolArgumentsTest, ParseKeepsRawTextWhenUnusable) {
  struct Case {
    std::string text;
    Json want;
  };
  const Case cases[] = {
      {R"({"a":1})", Json{{"a", 1}}},
      {" [1, 2] ", Json{1, 2}},
      {R"("just text")", Json("just text")},
      {"42", Json(42)},
      {"null", Json(nullptr)},
      {"", Json{{"raw_arguments", ""}}},
      {R"({"a":)", Json{{"raw_arguments", R"({"a":)"}}},
      {R"({"a":1} x)", Json{{"raw_arguments", R"({"a":1} x)"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_call_arguments(c.text), c.want) << c.text;
}

TEST(ToolArgumentsTest, SizeLimitIsInclusive) {
  // Two bytes go to the quotes, so the text is exactly as long as the limit.
  std::string at_limit = "\"" + std::string(kMaxToolArgumentsBytes - 2, 'x') + "\"";
  ASSERT_EQ(at_limit.size(), kMaxToolArgumentsBytes);
  EXPECT_TRUE(parse_tool_call_arguments(at_limit).is_string());
  // A trailing blank is valid JSON, so size alone can be the reason for refusing this text. It is
  // one byte over, which the logged 1000001 confirms.
  std::string over = at_limit + " ";
  LogCapture capture;
  Json parsed = parse_tool_call_arguments(over);
  std::string log = capture.take();
  EXPECT_EQ(parsed, (Json{{"raw_arguments", over}}));
  EXPECT_NE(log.find("Tool-call arguments exceed size limit; preserving as raw string"), std::string::npos);
  EXPECT_NE(log.find("length=1000001"), std::string::npos);
}

TEST(GenericToolCallTest, LenientAndStrictReads) {
  // A null meta reads as absent, string arguments are kept as they are, and the unknown member
  // extra is ignored.
  Json good = Json::array({Json{{"id", "1"}, {"name", "a"}, {"arguments", {{"x", 1}}}, {"meta", nullptr}},
                           Json{{"id", "2"}, {"name", "b"}, {"arguments", "raw"}, {"extra", true}}});
  auto calls = parse_generic_tool_calls(good, "openai");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].meta);
  EXPECT_EQ(calls[1].arguments, "raw");

  Json missing_arguments = good;
  missing_arguments[1].erase("arguments");
  Json string_meta = good;
  string_meta[0]["meta"] = "x";
  // One bad entry drops the whole list, including its good neighbour, with a single warning. A
  // JSON null counts as malformed, whereas the missing optional further down is simply empty and
  // logs nothing.
  for (const Json& bad : {missing_arguments, string_meta, Json(nullptr)}) {
    LogCapture capture;
    EXPECT_TRUE(parse_generic_tool_calls(bad, "openai").empty());
    std::string log = capture.take();
    EXPECT_EQ(count(log, "Failed to parse GenericToolCall list; dropping malformed tool_calls"), 1u) << bad;
    auto strict = require_generic_tool_calls(bad, "openai");
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().to_string(),
              "Tool call processing failed: Invalid tool call format for provider openai: tool_calls must be "
              "Vec<GenericToolCall>");
  }
  EXPECT_EQ(generic_tool_calls_from_json(missing_arguments).error(), "missing field `arguments`");
  LogCapture capture;
  EXPECT_TRUE(parse_generic_tool_calls(std::nullopt, "openai").empty());
  EXPECT_EQ(capture.take(), "");
}

TEST(GenericToolCallTest, AttachToResponse) {
  std::vector<LlmToolCall> calls = {{"c1", "read", Json{{"path", "a"}}}, {"c2", "write", Json::object()}};
  Json response = {{"id", "r"}};
  // The same reasoning details are attached to each of the two calls, not just to the first.
  attach_tool_calls_json(response, calls, attach_reasoning_details_json(Json::array({"step"})));
  ASSERT_EQ(response["tool_calls"].size(), 2u);
  EXPECT_EQ(response["tool_calls"][0]["meta"], (Json{{"reasoning_details", {"step"}}}));
  EXPECT_EQ(response["tool_calls"][1]["meta"], response["tool_calls"][0]["meta"]);
  EXPECT_EQ(response["tool_calls"][0].dump(),
            R"({"arguments":{"path":"a"},"id":"c1","meta":{"reasoning_details":["step"]},"name":"read"})");

  Json plain = {{"tool_calls", "kept"}};
  // Without calls the response is left untouched, even an odd tool_calls value. With calls, that
  // value is replaced by the list, and absent details leave out meta instead of writing null.
  attach_tool_calls_json(plain, {}, std::nullopt);
  EXPECT_EQ(plain, (Json{{"tool_calls", "kept"}}));
  attach_tool_calls_json(plain, calls, attach_reasoning_details_json(std::nullopt));
  EXPECT_FALSE(plain["tool_calls"][0].contains("meta"));
  // Round trip through the reader.
  auto back = generic_tool_calls_from_json(plain["tool_calls"]);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].arguments, calls[0].arguments);
  EXPECT_EQ(tool_arguments_json_text(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace lumolib::llm
