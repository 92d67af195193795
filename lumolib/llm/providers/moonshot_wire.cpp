/*
 * Maps the Moonshot wire structs to JSON by specialising the codec's Record template, then wraps
 * the codec in a few functions for the provider. Each specialisation pairs JSON keys with struct
 * members and says how a missing value is treated. They have to be declared before the functions
 * at the end, whose codec calls use them. Tool calls and messages use the same records in requests
 * and responses, so a change there affects both directions.
 */
#include "lumolib/llm/providers/moonshot_wire.hpp"

#include "wendro/codec/codec.hpp"

namespace wendro::codec {

using namespace lumolib::llm;

// The arguments are JSON carried as text, not a nested object: the provider serialises them when
// sending and parses them when receiving.
template <>
struct Record<MoonshotFunction> {
  static constexpr std::string_view display = "MoonshotFunction";
  static constexpr auto fields = std::tuple{
      required("name", &MoonshotFunction::name),
      required("arguments", &MoonshotFunction::arguments),
  };
};

// Also used to recognise stored calls that are already in wire form, through
// read_moonshot_tool_calls.
template <>
struct Record<MoonshotToolCall> {
  static constexpr std::string_view display = "MoonshotToolCall";
  static constexpr auto fields = std::tuple{
      required("id", &MoonshotToolCall::id),
      required("type", &MoonshotToolCall::type),
      required("function", &MoonshotToolCall::function),
  };
};

// Unset members leave no key behind. An assistant turn with tool calls and blank text is thus
// written without "content", not with a null.
template <>
struct Record<MoonshotMessage> {
  static constexpr std::string_view display = "MoonshotMessage";
  static constexpr auto fields = std::tuple{
      required("role", &MoonshotMessage::role),
      optional("content", &MoonshotMessage::content).omit_when_none(),
      optional("tool_calls", &MoonshotMessage::tool_calls).omit_when_none(),
      optional("tool_call_id", &MoonshotMessage::tool_call_id).omit_when_none(),
      optional("name", &MoonshotMessage::name).omit_when_none(),
      optional("reasoning_content", &MoonshotMessage::reasoning_content).omit_when_none(),
  };
};

template <>
struct Record<MoonshotToolFunction> {
  static constexpr std::string_view display = "MoonshotToolFunction";
  static constexpr auto fields = std::tuple{
      required("name", &MoonshotToolFunction::name),
      required("description", &MoonshotToolFunction::description),
      required("parameters", &MoonshotToolFunction::parameters),
  };
};

template <>
struct Record<MoonshotTool> {
  static constexpr std::string_view display = "MoonshotTool";
  static constexpr auto fields = std::tuple{
      required("type", &MoonshotTool::type),
      required("function", &MoonshotTool::function),
  };
};

// Unset options are omitted, so a model is not sent settings that do not apply to it.
// stream_options is the exception among the options: it is required, and build_moonshot_request
// fills it for every request.
template <>
struct Record<MoonshotRequest> {
  static constexpr std::string_view display = "MoonshotRequest";
  static constexpr auto fields = std::tuple{
      required("model", &MoonshotRequest::model),
      required("messages", &MoonshotRequest::messages),
      optional("max_tokens", &MoonshotRequest::max_tokens).omit_when_none(),
      optional("max_completion_tokens", &MoonshotRequest::max_completion_tokens).omit_when_none(),
      optional("reasoning_effort", &MoonshotRequest::reasoning_effort).omit_when_none(),
      optional("stream", &MoonshotRequest::stream).omit_when_none(),
      required("stream_options", &MoonshotRequest::stream_options),
      optional("response_format", &MoonshotRequest::response_format).omit_when_none(),
      optional("tools", &MoonshotRequest::tools).omit_when_none(),
      optional("tool_choice", &MoonshotRequest::tool_choice).omit_when_none(),
      optional("thinking", &MoonshotRequest::thinking).omit_when_none(),
  };
};

// A missing count falls back to a default here, so a details object without it can still be read.
template <>
struct Record<MoonshotPromptTokensDetails> {
  static constexpr std::string_view display = "MoonshotPromptTokensDetails";
  static constexpr auto fields = std::tuple{
      defaulted("cached_tokens", &MoonshotPromptTokensDetails::cached_tokens),
  };
};

template <>
struct Record<MoonshotCompletionTokensDetails> {
  static constexpr std::string_view display = "MoonshotCompletionTokensDetails";
  static constexpr auto fields = std::tuple{
      defaulted("reasoning_tokens", &MoonshotCompletionTokensDetails::reasoning_tokens),
  };
};

// The three totals must be present, while the cached count may be missing here or sit in the
// details instead; moonshot_token_usage compares both places.
template <>
struct Record<MoonshotUsage> {
  static constexpr std::string_view display = "MoonshotUsage";
  static constexpr auto fields = std::tuple{
      required("prompt_tokens", &MoonshotUsage::prompt_tokens),
      required("completion_tokens", &MoonshotUsage::completion_tokens),
      required("total_tokens", &MoonshotUsage::total_tokens),
      defaulted("cached_tokens", &MoonshotUsage::cached_tokens),
      optional("prompt_tokens_details", &MoonshotUsage::prompt_tokens_details),
      optional("completion_tokens_details", &MoonshotUsage::completion_tokens_details),
  };
};

// The provider reads only the message and finish reason, but the index and logprobs are kept so
// that they reach the recorded response.
template <>
struct Record<MoonshotChoice> {
  static constexpr std::string_view display = "MoonshotChoice";
  static constexpr auto fields = std::tuple{
      required("index", &MoonshotChoice::index),
      required("message", &MoonshotChoice::message),
      optional("finish_reason", &MoonshotChoice::finish_reason),
      optional("logprobs", &MoonshotChoice::logprobs),
  };
};

// A response without usage is accepted and simply goes unpriced. The choices key is required, yet
// its list may be empty, so the caller checks before taking the first.
template <>
struct Record<MoonshotResponse> {
  static constexpr std::string_view display = "MoonshotResponse";
  static constexpr auto fields = std::tuple{
      required("id", &MoonshotResponse::id),
      required("object", &MoonshotResponse::object),
      required("created", &MoonshotResponse::created),
      required("model", &MoonshotResponse::model),
      required("choices", &MoonshotResponse::choices),
      optional("usage", &MoonshotResponse::usage),
  };
};

}  // namespace wendro::codec

namespace lumolib::llm {

std::string moonshot_request_text(const MoonshotRequest& request) {
  // Only a path can fail to be written; a request holds none.
  return wendro::codec::to_json_text(request).value_or(std::string());
}

// Goes through the same text function that is given to the exchange, so the recorded request has
// the content of the sent one. With exceptions off, unparsable text gives a discarded value
// instead of a throw.
Json moonshot_request_json(const MoonshotRequest& request) {
  return Json::parse(moonshot_request_text(request), nullptr, false);
}

// A failure is returned with the codec's message, which moonshot_chat_mode redacts before passing
// it on.
wendro::Result<MoonshotResponse> read_moonshot_response(std::string_view text) {
  return wendro::codec::read_json<MoonshotResponse>(text);
}

// If writing fails, the fallback text parses to a JSON null, so the caller still gets a valid
// value.
Json moonshot_response_json(const MoonshotResponse& response) {
  return Json::parse(wendro::codec::to_json_text(response).value_or("null"), nullptr, false);
}

// Reads from JSON that is already parsed. A shape that does not fit comes back as an error, which
// moonshot_message takes to mean that there are no wire-form calls.
wendro::Result<std::vector<MoonshotToolCall>> read_moonshot_tool_calls(const Json& value) {
  return wendro::codec::read_value<std::vector<MoonshotToolCall>>(value);
}

}  // namespace lumolib::llm
