/*
 * Checks the plain records that chat calls are built from: message validation, request defaults,
 * cache lifetimes as text and the JSON form of a tool choice. Nothing here uses the network or
 * state shared between tests. The table-driven tests give the input beside the expected result,
 * with nullopt standing for the opposite outcome in each table: success for messages, failure for
 * lifetimes.
 */
#include "lumolib/llm/chat_records.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

// Several inputs break more than one rule, so the expected message shows which check runs first.
TEST(BuildMessageTest, ChecksInOrder) {
  struct Case {
    MessageParts parts;
    std::optional<std::string> error;  // nullopt: builds
  };
  auto parts = [](std::optional<std::string> role, std::optional<std::string> content,
                  std::optional<std::string> id = {}, std::optional<std::string> name = {}) {
    MessageParts p;
    p.role = std::move(role);
    p.content = std::move(content);
    p.tool_call_id = std::move(id);
    p.name = std::move(name);
    return p;
  };
  // The role is checked for presence, then the content, then the role's spelling, then the two
  // fields a tool message needs. Content must be present but may be empty: `Tool` with empty
  // content fails on its capital letter, and an empty assistant message builds.
  const Case cases[] = {
      {parts(std::nullopt, std::nullopt), "Tool message missing required field: role"},
      {parts("user", std::nullopt), "Missing required content for message"},
      {parts("Tool", ""), "Invalid role: Tool"},
      {parts("tool", "x"), "Tool message missing required field: tool_call_id"},
      {parts("tool", "x", "c1"), "Tool message missing required field: name"},
      {parts("tool", "x", "c1", "bash"), std::nullopt},
      {parts("assistant", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto built = build_message(c.parts);
    if (c.error) {
      ASSERT_FALSE(built) << *c.error;
      EXPECT_EQ(built.error().message(), *c.error);
    } else {
      ASSERT_TRUE(built);
      // No timestamp was given, so the builder fills in the current time. The bound shows that the
      // field came from a clock and was not left at zero.
      EXPECT_GT(built->timestamp, 1700000000u);
      EXPECT_FALSE(built->provider_items);
    }
  }
  MessageParts given = parts("user", "hi");
  // A timestamp supplied by the caller is kept, so rebuilding a stored message does not change its
  // time.
  given.timestamp = 42;
  EXPECT_EQ(build_message(given)->timestamp, 42u);
}

TEST(ChatRequestTest, Defaults) {
  ChatRequest request = new_chat_request({}, "gpt-5", 100);
  EXPECT_EQ(request.max_retries, 3u);
  EXPECT_EQ(request.retry_base_delay, std::chrono::seconds(1));
  EXPECT_FALSE(request.request_timeout);
  EXPECT_FALSE(request.stream_timeout);
  EXPECT_FALSE(request.response_format);
  EXPECT_EQ(request.requested_schema(), nullptr);
  // Holding a schema is not enough: it is reported once the kind is MatchSchema too. Below, the
  // kind changes while the schema stays the same.
  request.response_format = ResponseFormat{Json::object(), ResponseFormat::Kind::AnyObject, false};
  EXPECT_EQ(request.requested_schema(), nullptr);
  request.response_format->kind = ResponseFormat::Kind::MatchSchema;
  EXPECT_NE(request.requested_schema(), nullptr);
}

TEST(CacheTtlTest, FormatsAndParses) {
  using U = DurationWithUnit::Unit;
  EXPECT_EQ(format_duration_with_unit({5, U::Minutes}), "5m");
  EXPECT_EQ(format_duration_with_unit({1, U::Hours}), "1h");
  struct Case {
    const char* text;
    std::optional<DurationWithUnit> want;
  };
  // The number must fit 32 unsigned bits: 4294967295 passes, and one more is an error instead of
  // wrapping to 0. A leading plus and any letter case are accepted, but a space before the unit is
  // not. The unit is kept as written, so `300s` stays 300 seconds and does not become 5 minutes.
  // The last case has a unit of more than one byte.
  const Case cases[] = {
      {"5m", DurationWithUnit{5, U::Minutes}},  {"1h", DurationWithUnit{1, U::Hours}},
      {"300s", DurationWithUnit{300, U::Seconds}}, {"2HOURS", DurationWithUnit{2, U::Hours}},
      {"+7min", DurationWithUnit{7, U::Minutes}},  {"4294967295s", DurationWithUnit{4294967295u, U::Seconds}},
      {"4294967296s", std::nullopt},               {"+2 hours", std::nullopt},
      {"m5", std::nullopt},                         {"5", std::nullopt},
      {"5 m", std::nullopt},                        {"", std::nullopt},
      {"+m", std::nullopt},                         {"-5m", std::nullopt},
      {"5days", std::nullopt},                      {"5é", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cache_ttl(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.want) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
  // The error names the setting, so a user can tell which value was refused.
  EXPECT_NE(parse_cache_ttl("").error().to_string().find("cache_ttl"), std::string::npos);
}

TEST(ToolChoiceTest, WireForms) {
  EXPECT_EQ(ToolChoice::required().to_wire(), "required");
  EXPECT_EQ(ToolChoice::function("f").to_wire().dump(), R"({"function":{"name":"f"},"type":"function"})");
}

}  // namespace
}  // namespace lumolib::llm
