/*
 * Checks two gates for asynchronous tool results. One walks a finished request body and reports
 * whether a call is still running, all are done, or the conversation is refused; the other judges
 * a ChatRequest together with an optional models URL. Small builders assemble the JSON messages,
 * and a table pairs each conversation with its verdict. The second test changes one shared request
 * step by step, so its checks depend on their order.
 */
#include "lumolib/llm/providers/anthropic_async_tools.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

const std::string kPrefix = "Unsupported operation for provider anthropic: ";

Json tool_use(const std::string& id, const std::string& name) {
  return {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}})}};
}
// With nullopt the status key is left out rather than written as null; the walk treats such a
// block as a final result.
Json result_block(const std::string& id, std::optional<std::string> status) {
  Json block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "r"}};
  if (status) block["status"] = *status;
  return block;
}
Json user(Json blocks) { return {{"role", "user"}, {"content", std::move(blocks)}}; }
Json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
Json assistant_text() { return {{"role", "assistant"}, {"content", Json::array({text("ok")})}}; }

// `search` is defined in every body, while `wait` decides whether the wait tool joins it. That
// entry does not count as a defined tool for results: a running result for a call to `wait` is
// refused.
Json body_of(std::vector<Json> messages, bool wait = true) {
  Json tools = Json::array({{{"name", "search"}, {"description", ""}, {"input_schema", Json::object()}}});
  if (wait) tools.push_back({{"type", "wait_20261101"}, {"name", "wait"}});
  return {{"messages", Json(std::move(messages))}, {"tools", tools}};
}

TEST(AnthropicAsyncWalkTest, ConversationsAndTheirVerdicts) {
  struct Case {
    std::string name;
    Json body;
    std::string expected;  // "running", "done" or the refusal text
  };
  // Consecutive user messages form one turn, so text in the first is "ahead of" a result in the
  // second. Only an assistant message between two results of t1 lets the later one follow a
  // running one. The t9 case keeps the wait tool, so its refusal comes from the missing call
  // alone.
  const Case cases[] = {
      {"running then completed after a reply",
       body_of({tool_use("t1", "search"), user({result_block("t1", "running")}), assistant_text(),
                user({result_block("t1", "completed")})}),
       "done"},
      {"still running", body_of({tool_use("t1", "search"), user({result_block("t1", "running")})}), "running"},
      {"two results without a reply",
       body_of({tool_use("t1", "search"), user({result_block("t1", "running"), result_block("t1", "completed")})}),
       "two results for one call with no response from Claude between them"},
      {"a result after the final one",
       body_of({tool_use("t1", "search"), user({result_block("t1", "running")}), assistant_text(),
                user({result_block("t1", "completed")}), assistant_text(), user({result_block("t1", "completed")})}),
       "a result follows the final result of its call"},
      {"text ahead of a first final result",
       body_of({tool_use("t1", "search"), user({text("x"), result_block("t1", std::nullopt)})}),
       "a tool_result has other content ahead of it"},
      {"text ending one user message of the turn",
       body_of({tool_use("t1", "search"), user({text("x")}), user({result_block("t1", "completed")})}),
       "a tool_result has other content ahead of it"},
      {"running result of the wait tool",
       body_of({tool_use("t1", "wait"), user({result_block("t1", "running")})}),
       "a running or late result of a tool the request does not define"},
      {"running result of an unknown call", body_of({user({result_block("t9", "running")})}),
       "a running or late result of a call the request does not hold"},
      {"running result without the wait tool",
       body_of({tool_use("t1", "search"), user({result_block("t1", "running")})}, false),
       "a running or late result needs the wait tool in the request"},
      {"only a completed status", body_of({tool_use("t1", "search"), user({result_block("t1", "completed")})}, false),
       "done"},
  };
  for (const auto& c : cases) {
    auto verdict = walk_async_tool_results(c.body);
    // The outer test separates a verdict from an error and must come first, because "done" is a
    // successful result holding false.
    std::string got = verdict ? (*verdict ? "running" : "done") : verdict.error().to_string();
    std::string expected = c.expected == "running" || c.expected == "done" ? c.expected : kPrefix + c.expected;
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(AnthropicAsyncRequestTest, RequestLevelChecks) {
  const std::optional<std::string> own = "https://api.anthropic.com/v1/models";
  ChatRequest request = new_chat_request({}, "claude-opus-5", 0);
  EXPECT_TRUE(check_async_tool_request(request, std::nullopt));

  // Captures the request by reference, so each call judges the fields as last changed below.
  auto text_of = [&](std::optional<std::string> models) {
    auto checked = check_async_tool_request(request, models);
    return checked ? std::string("ok") : checked.error().to_string();
  };
  // Both ends of the range are allowed; 0 and 86401 just outside it are refused below.
  for (uint32_t limit : {1u, 86400u}) {
    request.wait_tool = WaitTool{WaitTool::Kind::Limited, limit};
    EXPECT_EQ(text_of(own), "ok");
  }
  request.wait_tool = WaitTool{WaitTool::Kind::Limited, 86401};
  EXPECT_EQ(text_of(own), "Configuration error: wait tool max_wait_seconds must be 1 to 86400, got 86401");
  request.wait_tool = WaitTool{WaitTool::Kind::Limited, 0};
  EXPECT_EQ(text_of(own), "Configuration error: wait tool max_wait_seconds must be 1 to 86400, got 0");
  // A default wait tool passes the range check, and replacing the limit of 0 lets the next calls
  // reach the endpoint check.
  request.wait_tool = WaitTool{};
  EXPECT_EQ(text_of(own), "ok");
  EXPECT_EQ(text_of(std::nullopt),
            "Configuration error: async tools need Anthropic's own API: ANTHROPIC_API_URL names another endpoint");
  request.tools = std::vector<ToolDefinition>{{"wait", "", std::nullopt, Json::object(), std::nullopt}};
  EXPECT_EQ(text_of(own),
            "Configuration error: a custom tool is named `wait`, which only the wait tool may be; give it another name");
  // Both are cleared so that the remaining outcomes rest on the message's status and content.
  request.tools.reset();
  request.wait_tool.reset();
  Message failed;
  failed.role = "tool";
  // Two spaces are not empty, yet they count as blank text for a failed result.
  failed.content = "  ";
  failed.tool_result_status = ToolResultStatus::Failed;
  request.messages = {failed};
  EXPECT_EQ(text_of(own), kPrefix + "a tool result with status failed and content that is not non-empty text");
  request.messages[0].content = "boom";
  EXPECT_EQ(text_of(own), "ok");
  // A completed status alone still needs Anthropic's own endpoint.
  request.messages[0].tool_result_status = ToolResultStatus::Completed;
  // Only a refusal is required here; its wording is left open.
  EXPECT_NE(text_of(std::nullopt), "ok");
}

}  // namespace
}  // namespace lumolib::llm
