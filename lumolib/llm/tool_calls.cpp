/*
 * Turns tool calls into JSON and back. One reader checks a stored list and stops at the first bad
 * element; two wrappers treat its error differently, one logging it and returning an empty list,
 * the other returning a provider failure. Tool-call arguments pass between text and JSON through
 * their own two functions, which log JSON errors and return a fallback value. The response writer
 * builds its list with the same object layout that the reader expects.
 */
#include "lumolib/llm/tool_calls.hpp"

#include <fmt/format.h>

#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kSharedTarget = "lumolib::llm::providers::shared";

// Only a missing field is named in the error. A number 5 under the key gives "invalid type:
// integer `5`, expected a string".
tl::expected<std::string, std::string> read_text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return tl::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return tl::unexpected(fmt::format("invalid type: {}, expected a string", describe_json_value(*it)));
  return it->get<std::string>();
}

}  // namespace

Json to_json(const GenericToolCall& call) {
  Json out = Json::object();
  out["id"] = call.id;
  out["name"] = call.name;
  out["arguments"] = call.arguments;
  // The reader takes `meta` back only as an object or null, so a value of another type written
  // here makes the whole list unreadable.
  if (call.meta) out["meta"] = *call.meta;
  return out;
}

Json to_json(const std::vector<GenericToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) out.push_back(to_json(call));
  return out;
}

// The first error ends the read and no partial list is returned. Fields are checked in the order
// id, name, arguments, meta, so an element lacking both id and name reports id.
tl::expected<std::vector<GenericToolCall>, std::string> generic_tool_calls_from_json(const Json& value) {
  if (!value.is_array())
    return tl::unexpected(fmt::format("invalid type: {}, expected a sequence", describe_json_value(value)));
  std::vector<GenericToolCall> calls;
  calls.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_object())
      return tl::unexpected(fmt::format("invalid type: {}, expected struct GenericToolCall", describe_json_value(element)));
    GenericToolCall call;
    auto id = read_text_field(element, "id");
    if (!id) return tl::unexpected(id.error());
    auto name = read_text_field(element, "name");
    if (!name) return tl::unexpected(name.error());
    // Only absence is an error here; a null or a bare string is kept as the arguments.
    auto arguments = element.find("arguments");
    if (arguments == element.end()) return tl::unexpected(std::string("missing field `arguments`"));
    call.id = std::move(*id);
    call.name = std::move(*name);
    call.arguments = *arguments;
    // A null `meta` reads as absent, so such a call compares equal to one that never had it.
    if (auto meta = element.find("meta"); meta != element.end() && !meta->is_null()) {
      if (!meta->is_object())
        return tl::unexpected(fmt::format("invalid type: {}, expected a map", describe_json_value(*meta)));
      call.meta = *meta;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<GenericToolCall> parse_generic_tool_calls(const std::optional<Json>& value, std::string_view provider) {
  // Only an empty optional is silent. One that holds JSON null is not an array, so it takes the
  // warning path below.
  if (!value) return {};
  auto calls = generic_tool_calls_from_json(*value);
  if (!calls) {
    log_warning(kSharedTarget, "Failed to parse GenericToolCall list; dropping malformed tool_calls",
                {{"provider", provider}, {"error", calls.error()}});
    return {};
  }
  return std::move(*calls);
}

wendro::Result<std::vector<GenericToolCall>> require_generic_tool_calls(const Json& value, std::string_view provider) {
  auto calls = generic_tool_calls_from_json(value);
  if (!calls)
    return tl::unexpected(provider_failure(ProviderError::from(
        ToolCallError::invalid_format(std::string(provider), "tool_calls must be Vec<GenericToolCall>"))));
  return std::move(*calls);
}

// dump() throws on invalid UTF-8. An empty result always means failure, since even null arguments
// give the text "null".
std::string tool_arguments_json_text(const Json& arguments) {
  try {
    return arguments.dump();
  } catch (const Json::exception& e) {
    log_warning(kSharedTarget, "Failed to serialize tool-call arguments", {{"error", e.what()}});
    return {};
  }
}

Json parse_tool_call_arguments(std::string_view text) {
  auto raw = [&] { return Json{{"raw_arguments", std::string(text)}}; };
  // The limit counts bytes and is checked before parsing; a text of exactly 1000000 bytes is still
  // parsed.
  if (text.size() > kMaxToolArgumentsBytes) {
    log_warning(kSharedTarget, "Tool-call arguments exceed size limit; preserving as raw string",
                {{"length", std::to_string(text.size())}});
    return raw();
  }
  try {
    // Cut-off text such as {"a": throws and is kept whole under raw_arguments. Empty text throws
    // too and gives {"raw_arguments": ""}.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    log_warning(kSharedTarget, "Failed to parse tool-call arguments JSON", {{"error", e.what()}});
    return raw();
  }
}

std::optional<Json> attach_reasoning_details_json(const std::optional<Json>& reasoning_details) {
  if (!reasoning_details) return std::nullopt;
  return Json{{"reasoning_details", *reasoning_details}};
}

void attach_tool_calls_json(Json& response, const std::vector<LlmToolCall>& calls, const std::optional<Json>& meta) {
  if (calls.empty()) return;
  Json list = Json::array();
  // Every call in the list gets its own copy of the same `meta`.
  for (const auto& call : calls) list.push_back(to_json(GenericToolCall{call.id, call.name, call.arguments, meta}));
  // Indexing by key turns a null response into an object but throws for arrays, strings and
  // numbers, so those are logged and left as they are.
  if (!response.is_object() && !response.is_null()) {
    log_warning(kSharedTarget, "Failed to serialize tool_calls for response", {{"error", "response JSON is not an object"}});
    return;
  }
  // Replaces any list already there, whereas an empty `calls` returned earlier and leaves an
  // existing one in place.
  response["tool_calls"] = std::move(list);
}

}  // namespace lumolib::llm
