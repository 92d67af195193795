/*
 * Describes how the DeepSeek chat structs map to JSON and offers the functions that write a
 * request and read a response. Each Record specialization pairs JSON keys with struct members, and
 * the codec calls at the end of the file work from those tables. Message and tool-call records
 * serve both directions, since a reply's choice holds the same message type that a request sends.
 * The specializations must stay above the functions that use them, because a template has to be
 * specialized before its first implicit instantiation.
 */
#include "lumolib/llm/providers/deepseek_request.hpp"

#include "lumolib/llm/tool_calls.hpp"
#include "wendro/codec/codec.hpp"

namespace wendro::codec {

using namespace lumolib::llm;

// The arguments travel as JSON text inside a string, not as a nested object: {"city":"Oslo"} is
// sent as "{\"city\":\"Oslo\"}".
template <>
struct Record<DeepSeekFunction> {
  static constexpr std::string_view display = "DeepSeekFunction";
  static constexpr auto fields = std::tuple{
      required("name", &DeepSeekFunction::name),
      required("arguments", &DeepSeekFunction::arguments),
  };
};

// The type is kept as free text, so a reply with an unfamiliar type still reads; the conversion to
// generic calls then skips it.
template <>
struct Record<DeepSeekToolCall> {
  static constexpr std::string_view display = "DeepSeekToolCall";
  static constexpr auto fields = std::tuple{
      required("id", &DeepSeekToolCall::id),
      required("type", &DeepSeekToolCall::type),
      required("function", &DeepSeekToolCall::function),
  };
};

// Only the role is required. A reply made up of tool calls may lack content, and a plain user
// message has no reasoning, calls or call id to write.
template <>
struct Record<DeepSeekMessage> {
  static constexpr std::string_view display = "DeepSeekMessage";
  static constexpr auto fields = std::tuple{
      required("role", &DeepSeekMessage::role),
      optional("content", &DeepSeekMessage::content).omit_when_none(),
      optional("reasoning_content", &DeepSeekMessage::reasoning_content).omit_when_none(),
      optional("tool_calls", &DeepSeekMessage::tool_calls).omit_when_none(),
      optional("tool_call_id", &DeepSeekMessage::tool_call_id).omit_when_none(),
      optional("name", &DeepSeekMessage::name).omit_when_none(),
  };
};

// The parameters member holds the tool's own JSON description and is written as nested JSON,
// unlike the arguments of a call.
template <>
struct Record<DeepSeekToolFunction> {
  static constexpr std::string_view display = "DeepSeekToolFunction";
  static constexpr auto fields = std::tuple{
      required("name", &DeepSeekToolFunction::name),
      required("description", &DeepSeekToolFunction::description),
      required("parameters", &DeepSeekToolFunction::parameters),
  };
};

template <>
struct Record<DeepSeekTool> {
  static constexpr std::string_view display = "DeepSeekTool";
  static constexpr auto fields = std::tuple{
      required("type", &DeepSeekTool::type),
      required("function", &DeepSeekTool::function),
  };
};

// stream_options and thinking are required because build_deepseek_request sets them on every
// request. The fields it fills conditionally, such as max_tokens and tools, are omitted when
// unset.
template <>
struct Record<DeepSeekRequest> {
  static constexpr std::string_view display = "DeepSeekRequest";
  static constexpr auto fields = std::tuple{
      required("model", &DeepSeekRequest::model),
      required("messages", &DeepSeekRequest::messages),
      optional("max_tokens", &DeepSeekRequest::max_tokens).omit_when_none(),
      optional("stream", &DeepSeekRequest::stream).omit_when_none(),
      required("stream_options", &DeepSeekRequest::stream_options),
      optional("response_format", &DeepSeekRequest::response_format).omit_when_none(),
      optional("tools", &DeepSeekRequest::tools).omit_when_none(),
      optional("reasoning_effort", &DeepSeekRequest::reasoning_effort).omit_when_none(),
      required("thinking", &DeepSeekRequest::thinking),
  };
};

// A missing count reads as the default, so a details object without it does not fail the whole
// answer.
template <>
struct Record<DeepSeekPromptTokensDetails> {
  static constexpr std::string_view display = "DeepSeekPromptTokensDetails";
  static constexpr auto fields = std::tuple{
      defaulted("cached_tokens", &DeepSeekPromptTokensDetails::cached_tokens),
  };
};

template <>
struct Record<DeepSeekCompletionTokensDetails> {
  static constexpr std::string_view display = "DeepSeekCompletionTokensDetails";
  static constexpr auto fields = std::tuple{
      defaulted("reasoning_tokens", &DeepSeekCompletionTokensDetails::reasoning_tokens),
  };
};

// The three totals must be present, while the cache counts may be missing. deepseek_token_usage
// takes a zero hit or miss count as the cue to work the figure out from the other fields.
template <>
struct Record<DeepSeekUsage> {
  static constexpr std::string_view display = "DeepSeekUsage";
  static constexpr auto fields = std::tuple{
      required("prompt_tokens", &DeepSeekUsage::prompt_tokens),
      required("completion_tokens", &DeepSeekUsage::completion_tokens),
      required("total_tokens", &DeepSeekUsage::total_tokens),
      defaulted("prompt_cache_hit_tokens", &DeepSeekUsage::prompt_cache_hit_tokens),
      defaulted("prompt_cache_miss_tokens", &DeepSeekUsage::prompt_cache_miss_tokens),
      optional("prompt_tokens_details", &DeepSeekUsage::prompt_tokens_details),
      optional("completion_tokens_details", &DeepSeekUsage::completion_tokens_details),
  };
};

// The message is the one part a choice cannot lack. finish_reason is handed on to the caller as it
// came.
template <>
struct Record<DeepSeekChoice> {
  static constexpr std::string_view display = "DeepSeekChoice";
  static constexpr auto fields = std::tuple{
      defaulted("index", &DeepSeekChoice::index),
      required("message", &DeepSeekChoice::message),
      optional("finish_reason", &DeepSeekChoice::finish_reason),
  };
};

// choices must be present but may be an empty list, which deepseek_chat_mode rejects itself. usage
// is optional, and an answer without it is still accepted.
template <>
struct Record<DeepSeekResponse> {
  static constexpr std::string_view display = "DeepSeekResponse";
  static constexpr auto fields = std::tuple{
      required("id", &DeepSeekResponse::id),
      optional("object", &DeepSeekResponse::object),
      optional("created", &DeepSeekResponse::created),
      optional("model", &DeepSeekResponse::model),
      required("choices", &DeepSeekResponse::choices),
      optional("usage", &DeepSeekResponse::usage),
      optional("system_fingerprint", &DeepSeekResponse::system_fingerprint),
  };
};

}  // namespace wendro::codec

namespace lumolib::llm {

std::string deepseek_request_text(const DeepSeekRequest& request) {
  // Only a path can fail to be written; a request holds none.
  return wendro::codec::to_json_text(request).value_or(std::string());
}

// Goes through the written text, so the recorded request matches what deepseek_request_text
// produces, omitted fields included. With exceptions turned off, unparsable text yields a
// discarded value instead of a throw.
Json deepseek_request_json(const DeepSeekRequest& request) {
  return Json::parse(deepseek_request_text(request), nullptr, false);
}

// Failure comes back as a Result; deepseek_chat_mode adds the start of the answer to the message
// and redacts it.
wendro::Result<DeepSeekResponse> read_deepseek_response(std::string_view text) {
  return wendro::codec::read_json<DeepSeekResponse>(text, wendro::codec::ReadOptions{.place_errors = false});
}

// The caller chooses the type text here, whereas deepseek_message always writes "function".
// Arguments are serialized the same way in both.
DeepSeekToolCall deepseek_tool_call(const LlmToolCall& call, std::string type) {
  return DeepSeekToolCall{call.id, std::move(type), DeepSeekFunction{call.name, tool_arguments_json_text(call.arguments)}};
}

}  // namespace lumolib::llm
