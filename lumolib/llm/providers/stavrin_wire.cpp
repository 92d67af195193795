/*
 * Builds the JSON body of a gateway request from a ChatRequest and describes to the codec how the
 * gateway's replies are read back. Going out, build_gateway_request_body picks the previous
 * completion id, drops the messages that id already covers, converts the rest to input items and
 * adds instructions, format and tools; gateway_body_text then turns the value into bytes. Coming
 * back, the Record specialisations name the keys of each reply type, and the two read functions at
 * the end run the codec over them. Nothing is shared between calls.
 */
#include "lumolib/llm/providers/stavrin_wire.hpp"

#include <algorithm>
#include <array>

#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kGatewayName = "stavrin";

Json gateway_cache_control(const Message& message) {
  return cache_control_json(message.cache_ttl ? std::optional<std::string_view>(*message.cache_ttl) : std::nullopt);
}

// A link as given; inline data as a data URL.
std::string gateway_media_url(const ImageData& data, const std::string& media_type) {
  // The value is put in as it stands, so inline data must already be base64: type image/png with
  // value AAAA gives data:image/png;base64,AAAA.
  if (data.kind == ImageData::Kind::Url) return data.value;
  return "data:" + media_type + ";base64," + data.value;
}

Json gateway_text_part(const std::string& text, const Message& message) {
  Json part = {{"type", "input_text"}, {"text", text}};
  if (message.cached) part["cache_control"] = gateway_cache_control(message);
  return part;
}

// The `content` of a user item: parts when the message has media or is
// marked cached, else the plain text.
Json user_content(const Message& message) {
  // A missing list and an empty one both count as no media.
  bool images = message.images && !message.images->empty();
  bool videos = message.videos && !message.videos->empty();
  if (!images && !videos && !message.cached) return message.content;
  // The text part comes first and is written even when the text is empty. It is also the part that
  // carries the cache mark; media parts have none.
  Json parts = Json::array({gateway_text_part(message.content, message)});
  if (images)
    for (const auto& image : *message.images)
      parts.push_back({{"type", "input_image"}, {"image_url", gateway_media_url(image.data, image.media_type)}});
  if (videos)
    for (const auto& video : *message.videos)
      parts.push_back({{"type", "input_video"}, {"video_url", gateway_media_url(video.data, video.media_type)}});
  return parts;
}

// `from` counts messages, not items, since one message may give no item or several. A `from` at or
// past the end gives an empty array, not null.
Json items_of(const std::vector<Message>& messages, size_t from) {
  Json items = Json::array();
  for (size_t i = from; i < messages.size(); ++i)
    for (Json& item : message_to_input_items(messages[i])) items.push_back(std::move(item));
  return items;
}

// Joins the system messages into one text, one newline between them. One cached message marks the
// whole text as cached, and the first ttl found is used even if its own message is not cached: "A"
// with ttl "1h" and a cached "B" without one give "A\nB" marked with "1h".
Json gateway_instructions(const std::vector<Message>& messages) {
  std::string joined;
  // A flag rather than a test for empty text: an empty first message still gets its separator, so
  // "" and "B" give "\nB".
  bool first = true;
  bool cached = false;
  // A view into the messages' own strings, valid here because the list outlives the call.
  std::optional<std::string_view> ttl;
  for (const Message& message : messages) {
    if (message.role != "system") continue;
    if (!first) joined += '\n';
    first = false;
    joined += message.content;
    cached = cached || message.cached;
    if (!ttl && message.cache_ttl) ttl = *message.cache_ttl;
  }
  if (!cached) return joined;
  return Json::array({{{"type", "text"}, {"text", joined}, {"cache_control", cache_control_json(ttl)}}});
}

// Returns nothing when no format is asked for, or when a schema format comes without its schema;
// the body then has no `text` key at all. `strict` is written only when true, never as false.
std::optional<Json> gateway_text_format(const std::optional<ResponseFormat>& format) {
  if (!format) return std::nullopt;
  if (format->kind == ResponseFormat::Kind::AnyObject) return Json{{"format", {{"type", "json_object"}}}};
  if (!format->schema) return std::nullopt;
  Json shape = {{"type", "json_schema"},
                {"name", "response_schema"},
                {"schema", prepare_response_schema(*format->schema, format->strict)}};
  if (format->strict) shape["strict"] = true;
  return Json{{"format", std::move(shape)}};
}

// Indexed by the numeric value of the request's reasoning effort, so the order must follow that
// enum: value 2 sends "medium". A value past the last name makes `at` throw.
constexpr std::array<std::string_view, 6> kEffortNames = {"none", "low", "medium", "high", "xhigh", "max"};

}  // namespace

Json user_message_item(const Message& message) {
  return {{"type", "message"}, {"role", "user"}, {"content", user_content(message)}};
}

// An assistant message gives its text first and then one item per tool call, so a text with two
// calls becomes three items.
std::vector<Json> message_to_input_items(const Message& message) {
  std::vector<Json> items;
  if (message.role == "user") {
    items.push_back(user_message_item(message));
  } else if (message.role == "assistant") {
    // An assistant turn made only of tool calls sends no empty message item.
    if (!message.content.empty()) {
      Json content = message.cached ? Json::array({gateway_text_part(message.content, message)})
                                    : Json(message.content);
      items.push_back({{"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}});
    }
    for (const GenericToolCall& call : parse_generic_tool_calls(message.tool_calls, kGatewayName))
      items.push_back({{"type", "function_call"},
                       {"call_id", call.id},
                       {"name", call.name},
                       {"arguments", tool_arguments_json_text(call.arguments)}});
  } else if (message.role == "tool") {
    // Images decide the form of the output; once they do, user_content builds the parts and adds
    // any videos too.
    bool images = message.images && !message.images->empty();
    Json item = {{"type", "function_call_output"},
                 {"call_id", message.tool_call_id.value_or("")},
                 {"output", images ? user_content(message) : Json(message.content)}};
    // The mark sits on the item itself because a plain-text output has no part to hold it.
    if (message.cached) item["cache_control"] = gateway_cache_control(message);
    items.push_back(std::move(item));
  }
  return items;
}

Json input_items(const std::vector<Message>& messages) { return items_of(messages, 0); }

Json input_items_after(const std::vector<Message>& messages, size_t n) { return items_of(messages, n); }

std::vector<std::string> system_texts(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const Message& message : messages)
    if (message.role == "system") texts.push_back(message.content);
  return texts;
}

// A tool's own cache_control is copied through as it is. Sorting is left to the caller, and
// build_gateway_request_body does it.
Json gateway_tools(const std::vector<ToolDefinition>& tools) {
  Json entries = Json::array();
  for (const ToolDefinition& tool : tools) {
    Json entry = {{"type", "function"},
                  {"name", tool.name},
                  {"description", tool.description},
                  {"parameters", tool.parameters}};
    if (tool.cache_control) entry["cache_control"] = *tool.cache_control;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Searches from the newest message back. With assistant ids a1 and then a2, where a2 is named
// plan_compression, the result is a1.
std::optional<std::string> choose_previous_completion_id(const ChatRequest& request) {
  if (request.previous_response_id) return *request.previous_response_id;
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
    if (it->role == "assistant" && it->id && it->name.value_or("") != "plan_compression") return *it->id;
  return std::nullopt;
}

Json build_gateway_request_body(const ChatRequest& request) {
  Json body = Json::object();
  if (request.cache_prewarm) body["cache_prewarm"] = true;
  auto previous = choose_previous_completion_id(request);
  // Stays 0 when there is no previous id, or when the request names one that no assistant message
  // here carries; the whole conversation is then sent, in the second case along with the id.
  size_t from = 0;
  if (previous) {
    // Finds the latest assistant message with that id and starts just after it. For system, user,
    // assistant r1, user, the match at index 2 gives `from` 3, so only the last user message
    // becomes input. The test comes before the decrement, so the unsigned index never wraps, even
    // on an empty list.
    for (size_t i = request.messages.size(); i-- > 0;) {
      const Message& message = request.messages[i];
      if (message.role == "assistant" && message.id == *previous) {
        from = i + 1;
        break;
      }
    }
    body["previous_completion_id"] = *previous;
  }
  // System messages give no items here; their text travels in `instructions`. If the matched
  // answer is the last message, `input` is an empty array.
  body["input"] = input_items_after(request.messages, from);
  // Looks at all messages, not just those after `from`, so the system text goes out again on every
  // continued request. A system message with empty text still writes the key.
  if (std::any_of(request.messages.begin(), request.messages.end(),
                  [](const Message& m) { return m.role == "system"; }))
    body["instructions"] = gateway_instructions(request.messages);
  // Zero means no limit was set, so the key is left out.
  if (request.max_tokens != 0) body["max_output_tokens"] = request.max_tokens;
  body["model"] = request.model;
  if (request.reasoning_effort) body["reasoning_effort"] = kEffortNames.at(static_cast<size_t>(*request.reasoning_effort));
  if (auto text = gateway_text_format(request.response_format)) body["text"] = std::move(*text);
  if (request.tools && !request.tools->empty()) {
    // Sorts a copy by name so that the same tools listed in another order give the same body text.
    // The sort is stable: tools with equal names keep their given order.
    std::vector<ToolDefinition> sorted = *request.tools;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
    body["tools"] = gateway_tools(sorted);
  }
  return body;
}

// Without the replace handler, dump would throw on text that is not valid UTF-8; with it, the bad
// bytes become U+FFFD. Other non-ASCII text is written as it is, not escaped.
std::string gateway_body_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace lumolib::llm

// ---- readers ----

namespace wendro::codec {

using lumolib::llm::Envelope;
using lumolib::llm::OutputContent;
using lumolib::llm::OutputItem;
using lumolib::llm::StavrinResponse;
using lumolib::llm::StavrinUsage;

// These specialisations stand before the read_json calls below because C++ wants a specialisation
// declared before the first use that would instantiate the general template.
template <>
struct Record<OutputContent> {
  static constexpr std::string_view display = "OutputContent";
  static constexpr auto fields = std::tuple{
      required("type", &OutputContent::type),
      optional("text", &OutputContent::text),
  };
};

// One record serves every kind of output item, so only `type` is required. Code that uses an item
// must check that the fields for its kind are present.
template <>
struct Record<OutputItem> {
  static constexpr std::string_view display = "OutputItem";
  static constexpr auto fields = std::tuple{
      required("type", &OutputItem::type),         optional("call_id", &OutputItem::call_id),
      optional("name", &OutputItem::name),         optional("arguments", &OutputItem::arguments),
      optional("content", &OutputItem::content),
  };
};

// The three main counts are required. The others stay empty when absent, which keeps "not
// reported" apart from a reported zero.
template <>
struct Record<StavrinUsage> {
  static constexpr std::string_view display = "StavrinUsage";
  static constexpr auto fields = std::tuple{
      required("input_tokens", &StavrinUsage::input_tokens),
      required("output_tokens", &StavrinUsage::output_tokens),
      required("total_tokens", &StavrinUsage::total_tokens),
      optional("cache_read_tokens", &StavrinUsage::cache_read_tokens),
      optional("cache_write_tokens", &StavrinUsage::cache_write_tokens),
      optional("reasoning_tokens", &StavrinUsage::reasoning_tokens),
      optional("cost", &StavrinUsage::cost),
      optional("request_time_ms", &StavrinUsage::request_time_ms),
  };
};

template <>
struct Record<StavrinResponse> {
  static constexpr std::string_view display = "StavrinResponse";
  static constexpr auto fields = std::tuple{
      optional("id", &StavrinResponse::id),
      required("output", &StavrinResponse::output),
      required("usage", &StavrinResponse::usage),
      optional("structured_output", &StavrinResponse::structured_output),
      optional("finish_reason", &StavrinResponse::finish_reason),
  };
};

template <>
struct Record<Envelope> {
  static constexpr std::string_view display = "Envelope";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      required("status", &Envelope::status),
      required("headers", &Envelope::headers),
      required("body", &Envelope::body),
  };
  // Accepts only an object as the body; any other JSON value fails the read of the whole envelope.
  static ReadResult<void> after_read(Envelope& envelope) {
    const nlohmann::json& body = envelope.body.get();
    if (body.is_object()) return {};
    // Names what was found for the error message. Numbers and booleans have no wording of their
    // own and appear as their JSON text, so a body of 5 is reported as 5.
    std::string found = body.is_array()    ? std::string(msg::found_sequence)
                        : body.is_string() ? msg::found_string(body.get<std::string>())
                        : body.is_null()   ? std::string(msg::found_null)
                                           : body.dump();
    return read_fail(msg::invalid_type(found, "a map"));
  }
};

}  // namespace wendro::codec

namespace lumolib::llm {

wendro::Result<StavrinResponse> read_stavrin_response(std::string_view text) {
  return wendro::codec::read_json<StavrinResponse>(text);
}

wendro::Result<Envelope> read_envelope(std::string_view text) { return wendro::codec::read_json<Envelope>(text); }

}  // namespace lumolib::llm
