/*
 * Checks that a request with asynchronous tool results or the wait tool is well formed and that
 * the model supports it. The work comes in two stages: check_async_tool_request looks at the
 * request before a body exists, and check_async_tool_results walks the finished JSON body and then
 * asks the Models API. The outcome of the walk, whether a tool call is still running, tells the
 * chat exchange how to treat an empty turn.
 */
#include "lumolib/llm/providers/anthropic_async_tools.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "lumolib/llm/providers/anthropic.hpp"
#include "lumolib/llm/providers/anthropic_wire.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;

tl::unexpected<Error> refuse(std::string text) { return tl::unexpected<Error>(anthropic_unsupported_operation(std::move(text))); }
tl::unexpected<Error> misconfigured(std::string text) {
  return tl::unexpected<Error>(provider_failure(configuration_error(text)));
}

// A member that is missing or not a string gives an empty optional, which compares unequal to any
// text, so callers can test a type or status in one step.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The last result seen for a tool call. `assistant_count` is the number of assistant messages
// before it; a second result with the same count has had no answer from Claude in between.
struct RecordedResult {
  bool final = false;
  uint64_t assistant_count = 0;
};

}  // namespace

// A status on any message is enough, even without the wait tool.
bool uses_async_tools(const ChatRequest& request) {
  if (request.wait_tool) return true;
  for (const auto& message : request.messages)
    if (message.tool_result_status) return true;
  return false;
}

wendro::Error anthropic_unsupported_operation(std::string operation) {
  return provider_failure(ProviderError::unsupported_operation("anthropic", std::move(operation)));
}

wendro::Status check_async_tool_request(const ChatRequest& request, const std::optional<std::string>& models_url) {
  if (uses_async_tools(request) && !models_url)
    return misconfigured("async tools need Anthropic's own API: ANTHROPIC_API_URL names another endpoint");
  // Only a limited wait is checked; both 1 and kMaxWaitSeconds are accepted.
  if (request.wait_tool && request.wait_tool->kind == WaitTool::Kind::Limited &&
      (request.wait_tool->max_wait_seconds < 1 || request.wait_tool->max_wait_seconds > kMaxWaitSeconds))
    return misconfigured(fmt::format("wait tool max_wait_seconds must be 1 to {}, got {}", kMaxWaitSeconds,
                                     request.wait_tool->max_wait_seconds));
  if (request.wait_tool && request.tools)
    for (const auto& tool : *request.tools)
      if (tool.name == "wait")
        return misconfigured("a custom tool is named `wait`, which only the wait tool may be; give it another name");
  for (const auto& message : request.messages) {
    // Messages without a status are skipped too. A failed result must be text alone, so
    // whitespace-only content or an attached image is refused.
    if (message.tool_result_status != ToolResultStatus::Failed) continue;
    bool blank = trim_unicode_whitespace(message.content).empty();
    bool images = message.images && !message.images->empty();
    if (blank || images) return refuse("a tool result with status failed and content that is not non-empty text");
  }
  return {};
}

// Returns true if the last result of some call is still running. Example: a call to A, a running
// result, an assistant reply, then a result for A that isn't running. The counts are 1 and 2, so
// the second is accepted as late and the walk returns false; without that second result it returns
// true.
wendro::Result<bool> walk_async_tool_results(const Json& body) {
  std::set<std::string> custom_tools;
  bool wait_tool = false;
  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
    for (const Json& tool : *tools) {
      note_custom_tool_name(custom_tools, tool);
      if (auto type = string_member(tool, "type"); type && *type == "wait_20261101") wait_tool = true;
    }
  }

  uint64_t assistant_count = 0;
  std::map<std::string, std::string> tool_names;  // tool-use id -> tool name
  std::map<std::string, RecordedResult> results;  // tool-use id -> last result
  bool running_or_late = false;
  bool after_other_content = false;
  bool in_user_turn = false;

  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return false;
  for (const Json& message : *messages) {
    if (!message.is_object()) continue;
    std::string role = string_member(message, "role").value_or("");
    auto content = message.find("content");
    bool blocks = content != message.end() && content->is_array();
    if (role == "assistant") {
      in_user_turn = false;
      ++assistant_count;
      if (!blocks) continue;
      for (const Json& block : *content) {
        if (!block.is_object() || string_member(block, "type") != "tool_use") continue;
        auto id = string_member(block, "id");
        auto name = string_member(block, "name");
        if (id && name) tool_names[*id] = *name;
      }
      continue;
    }
    if (role != "user") {
      in_user_turn = false;
      continue;
    }
    // Reset only when a user turn begins, so user messages in a row count as one turn and text in
    // the first also stands ahead of results in the second.
    if (!in_user_turn) after_other_content = false;
    in_user_turn = true;
    if (!blocks) {
      after_other_content = true;
      continue;
    }
    for (const Json& block : *content) {
      if (!block.is_object() || string_member(block, "type") != "tool_result") {
        after_other_content = true;
        continue;
      }
      auto id = string_member(block, "tool_use_id");
      if (!id) continue;
      bool running = string_member(block, "status") == "running";
      bool late = false;
      if (auto earlier = results.find(*id); earlier != results.end()) {
        // The order picks the message: a result after a final one is reported as such even if no
        // assistant message lies between them.
        if (earlier->second.final) return refuse("a result follows the final result of its call");
        if (earlier->second.assistant_count == assistant_count)
          return refuse("two results for one call with no response from Claude between them");
        if (after_other_content) return refuse("a tool_result has other content ahead of it");
        late = true;
      } else if (after_other_content) {
        return refuse("a tool_result has other content ahead of it");
      }
      // An ordinary first and final result skips these checks, so plain tool use needs neither a
      // known call nor a defined tool.
      if (running || late) {
        running_or_late = true;
        auto call = tool_names.find(*id);
        if (call == tool_names.end()) return refuse("a running or late result of a call the request does not hold");
        if (!custom_tools.contains(call->second))
          return refuse("a running or late result of a tool the request does not define");
      }
      // Replaces the earlier record, so only the latest result of a call counts below.
      results[*id] = RecordedResult{!running, assistant_count};
    }
  }
  // Tested after the walk, so faults in the order of results are reported first.
  if (running_or_late && !wait_tool) return refuse("a running or late result needs the wait tool in the request");
  for (const auto& [id, result] : results)
    if (!result.final) return true;
  return false;
}

wendro::Result<bool> check_async_tool_results(const Json& body, std::string_view model,
                                              const std::string& models_url, const http::Headers& credentials) {
  // The walk needs no network, so a malformed history is refused before the capability lookup.
  auto running = walk_async_tool_results(body);
  if (!running) return running;
  auto supported = fetch_async_tools_capability(model, models_url, credentials);
  if (!supported) return tl::unexpected(supported.error());
  if (!*supported) return refuse(fmt::format("async tools for model {}", model));
  return *running;
}

}  // namespace lumolib::llm
