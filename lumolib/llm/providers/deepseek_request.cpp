#include "lumolib/llm/providers/deepseek_request.hpp"

#include "lumolib/llm/tool_calls.hpp"

namespace lumolib::llm {

Json to_json(const DeepSeekToolCall& call) {
  return Json{{"id", call.id},
              {"type", call.type},
              {"function", Json{{"name", call.function.name}, {"arguments", call.function.arguments}}}};
}

Json to_json(const DeepSeekMessage& message) {
  Json out = Json::object();
  out["role"] = message.role;
  if (message.content) out["content"] = *message.content;
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  if (message.tool_calls) {
    Json calls = Json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(to_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (message.name) out["name"] = *message.name;
  return out;
}

Json to_json(const DeepSeekRequest& request) {
  Json out = Json::object();
  out["model"] = request.model;
  Json messages = Json::array();
  for (const auto& message : request.messages) messages.push_back(to_json(message));
  out["messages"] = std::move(messages);
  if (request.max_tokens) out["max_tokens"] = *request.max_tokens;
  out["stream"] = request.stream;
  out["stream_options"] = request.stream_options;
  if (request.response_format) out["response_format"] = *request.response_format;
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& tool : *request.tools)
      tools.push_back(Json{{"type", tool.type},
                           {"function", Json{{"name", tool.name},
                                             {"description", tool.description},
                                             {"parameters", tool.parameters}}}});
    out["tools"] = std::move(tools);
  }
  if (request.reasoning_effort) out["reasoning_effort"] = *request.reasoning_effort;
  out["thinking"] = Json{{"type", request.thinking_type}};
  return out;
}

DeepSeekToolCall deepseek_tool_call(const LlmToolCall& call, std::string type) {
  return DeepSeekToolCall{call.id, std::move(type), DeepSeekFunction{call.name, tool_arguments_json_text(call.arguments)}};
}

}  // namespace lumolib::llm
