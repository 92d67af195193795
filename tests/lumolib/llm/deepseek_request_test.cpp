/*
 * Builds DeepSeek request records by hand and compares their JSON dump as exact text. The object
 * from to_json has sorted keys, so `max_tokens` comes before `messages` and `model` here, unlike
 * the declared order in the text that deepseek_request_text produces.
 */
#include "lumolib/llm/providers/deepseek_request.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

TEST(DeepSeekRequestTest, KeysSortedAndOptionalMembersSkipped) {
  DeepSeekRequest request;
  request.model = "deepseek-v4-pro";
  request.max_tokens = 512;
  request.thinking_type = "enabled";
  DeepSeekMessage user;
  user.role = "user";
  user.content = Json("hi");
  request.messages.push_back(user);
  // Unset optionals such as the tools and the effort leave no member, while an unset
  // `stream_options` is still written as null.
  EXPECT_EQ(to_json(request).dump(),
            R"({"max_tokens":512,"messages":[{"content":"hi","role":"user"}],"model":"deepseek-v4-pro",)"
            R"("stream":false,"stream_options":null,"thinking":{"type":"enabled"}})");

  DeepSeekMessage assistant;
  assistant.role = "assistant";
  assistant.reasoning_content = "because";
  // The argument object becomes a JSON string inside the JSON, hence the escaped quotes below; its
  // keys are sorted too, so `mode` precedes `path`.
  assistant.tool_calls = std::vector<DeepSeekToolCall>{
      deepseek_tool_call(LlmToolCall{"c1", "read", Json{{"path", "a"}, {"mode", "r"}}})};
  DeepSeekMessage empty_calls;
  empty_calls.role = "assistant";
  // A present but empty list is written as `[]`, unlike an absent one, which is skipped.
  empty_calls.tool_calls = std::vector<DeepSeekToolCall>{};
  request.messages = {assistant, empty_calls};
  request.max_tokens.reset();
  request.stream = true;
  request.stream_options = Json{{"include_usage", true}};
  request.response_format = Json{{"type", "json_object"}};
  request.reasoning_effort = "high";
  request.tools = std::vector<DeepSeekTool>{{"function", "read", "Reads a file", Json{{"type", "object"}}}};
  EXPECT_EQ(to_json(request).dump(),
            R"({"messages":[{"reasoning_content":"because","role":"assistant","tool_calls":[{"function":)"
            R"({"arguments":"{\"mode\":\"r\",\"path\":\"a\"}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"role":"assistant","tool_calls":[]}],"model":"deepseek-v4-pro","reasoning_effort":"high",)"
            R"("response_format":{"type":"json_object"},"stream":true,"stream_options":{"include_usage":true},)"
            R"("thinking":{"type":"enabled"},"tools":[{"function":{"description":"Reads a file","name":"read",)"
            R"("parameters":{"type":"object"}},"type":"function"}]})");
}

}  // namespace
}  // namespace lumolib::llm
