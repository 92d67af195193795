/*
 * Tells the codec how the Z.ai records map to JSON and offers the two conversions that zai.cpp
 * uses. Each Record specialization pairs JSON keys with struct members and says whether a key is
 * required, optional or defaulted. The message and tool-call records serve both directions, since
 * they appear in requests and in the choices of an answer. The specializations stand before the
 * two functions because they must be declared before the codec templates are instantiated with
 * these types.
 */
#include "lumolib/llm/providers/zai_wire.hpp"

#include "wendro/codec/codec.hpp"

namespace wendro::codec {

using namespace lumolib::llm;

// arguments is a string holding JSON text, not a nested object, so it is encoded before sending
// and parsed separately after reading.
template <>
struct Record<ZaiFunction> {
  static constexpr std::string_view display = "ZaiFunction";
  static constexpr auto fields = std::tuple{
      required("name", &ZaiFunction::name),
      required("arguments", &ZaiFunction::arguments),
  };
};

template <>
struct Record<ZaiToolCall> {
  static constexpr std::string_view display = "ZaiToolCall";
  static constexpr auto fields = std::tuple{
      required("id", &ZaiToolCall::id),
      required("type", &ZaiToolCall::type),
      required("function", &ZaiToolCall::function),
  };
};

// An unset optional is dropped from the request instead of being written as null. When reading, an
// answer may lack content, for example when it only calls tools, but it must have a role.
template <>
struct Record<ZaiMessage> {
  static constexpr std::string_view display = "ZaiMessage";
  static constexpr auto fields = std::tuple{
      required("role", &ZaiMessage::role),
      optional("content", &ZaiMessage::content).omit_when_none(),
      optional("reasoning_content", &ZaiMessage::reasoning_content).omit_when_none(),
      optional("tool_calls", &ZaiMessage::tool_calls).omit_when_none(),
      optional("tool_call_id", &ZaiMessage::tool_call_id).omit_when_none(),
  };
};

// build_zai_request never sets stop, tool_choice, request_id, do_meta or web_search, so those keys
// do not appear in what it produces.
template <>
struct Record<ZaiRequest> {
  static constexpr std::string_view display = "ZaiRequest";
  static constexpr auto fields = std::tuple{
      required("model", &ZaiRequest::model),
      required("messages", &ZaiRequest::messages),
      optional("max_tokens", &ZaiRequest::max_tokens).omit_when_none(),
      optional("stop", &ZaiRequest::stop).omit_when_none(),
      optional("stream", &ZaiRequest::stream).omit_when_none(),
      optional("tools", &ZaiRequest::tools).omit_when_none(),
      optional("tool_choice", &ZaiRequest::tool_choice).omit_when_none(),
      optional("return_messages", &ZaiRequest::return_messages).omit_when_none(),
      optional("request_id", &ZaiRequest::request_id).omit_when_none(),
      optional("do_meta", &ZaiRequest::do_meta).omit_when_none(),
      optional("web_search", &ZaiRequest::web_search).omit_when_none(),
      optional("response_format", &ZaiRequest::response_format).omit_when_none(),
      optional("thinking", &ZaiRequest::thinking).omit_when_none(),
      optional("reasoning_effort", &ZaiRequest::reasoning_effort).omit_when_none(),
  };
};

// A missing cached_tokens stays at 0, and zai_answer then counts the whole prompt as uncached
// input.
template <>
struct Record<ZaiPromptTokensDetails> {
  static constexpr std::string_view display = "ZaiPromptTokensDetails";
  static constexpr auto fields = std::tuple{
      defaulted("cached_tokens", &ZaiPromptTokensDetails::cached_tokens),
  };
};

// A usage object must carry all three counts; only the cache details may be missing.
template <>
struct Record<ZaiUsage> {
  static constexpr std::string_view display = "ZaiUsage";
  static constexpr auto fields = std::tuple{
      required("prompt_tokens", &ZaiUsage::prompt_tokens),
      required("completion_tokens", &ZaiUsage::completion_tokens),
      required("total_tokens", &ZaiUsage::total_tokens),
      defaulted("prompt_tokens_details", &ZaiUsage::prompt_tokens_details),
  };
};

template <>
struct Record<ZaiWebSearch> {
  static constexpr std::string_view display = "ZaiWebSearch";
  static constexpr auto fields = std::tuple{
      required("title", &ZaiWebSearch::title),
      required("content", &ZaiWebSearch::content),
      required("link", &ZaiWebSearch::link),
      required("media", &ZaiWebSearch::media),
      required("icon", &ZaiWebSearch::icon),
      required("refer", &ZaiWebSearch::refer),
      required("publish_date", &ZaiWebSearch::publish_date),
  };
};

template <>
struct Record<ZaiChoice> {
  static constexpr std::string_view display = "ZaiChoice";
  static constexpr auto fields = std::tuple{
      required("message", &ZaiChoice::message),
      optional("finish_reason", &ZaiChoice::finish_reason),
  };
};

// Usage may be absent, in which case zai_answer keeps its default token counts. A missing id,
// model or choices makes the read fail, while an empty choices array is accepted.
template <>
struct Record<ZaiResponse> {
  static constexpr std::string_view display = "ZaiResponse";
  static constexpr auto fields = std::tuple{
      required("id", &ZaiResponse::id),
      required("object", &ZaiResponse::object),
      required("created", &ZaiResponse::created),
      required("model", &ZaiResponse::model),
      required("choices", &ZaiResponse::choices),
      optional("usage", &ZaiResponse::usage),
      defaulted("web_search", &ZaiResponse::web_search),
  };
};

}  // namespace wendro::codec

namespace lumolib::llm {

// Goes through text to get from the codec's records to a Json value. Parsing with exceptions
// turned off would give a discarded value instead of throwing.
Json zai_request_json(const ZaiRequest& request) {
  // Only a path can fail to be written; a request holds none.
  return Json::parse(wendro::codec::to_json_text(request).value_or("null"), nullptr, false);
}

wendro::Result<ZaiResponse> read_zai_response(std::string_view text) {
  return wendro::codec::read_json<ZaiResponse>(text);
}

}  // namespace lumolib::llm
