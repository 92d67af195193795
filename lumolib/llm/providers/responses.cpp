// The Responses API request body, its input items, tools and text format,
// and the reading of a complete answer.
#include "lumolib/llm/providers/responses.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::llm {

// The keys of the answer's records, by which a member given twice in one of
// them fails the reading; the parsed answer keeps one value per key. The free
// values ("arguments", "input") hold no record.
namespace responses_keys {

using wendro::codec::KeyList;
using wendro::codec::Keys;
using wendro::codec::Skipped;

// One part of an item's `content`. The key structs here carry no values: the answer is read from
// the parsed Json, and these only describe which members belong to which record.
struct Content {
  Skipped type, text;
};
// One item of `output`. The struct covers the members of messages, reasoning items and both kinds
// of tool call together, because the `type` that tells them apart is itself only a member.
struct Output {
  Skipped type, id, call_id, name, arguments, input;
  KeyList<Content> content;
};
struct InputDetails {
  Skipped cached_tokens, cache_write_tokens;
};
struct OutputDetails {
  Skipped reasoning_tokens;
};
struct Usage {
  Skipped input_tokens, output_tokens, total_tokens;
  Keys<InputDetails> input_tokens_details;
  Keys<OutputDetails> output_tokens_details;
};
struct Incomplete {
  Skipped reason;
};
// The root of the key check. The nested KeyList and Keys members lead it down into output items,
// content parts and the usage details, so a repeated member is found at those depths too.
struct Response {
  Skipped id;
  KeyList<Output> output;
  Keys<Usage> usage;
  Keys<Incomplete> incomplete_details;
};

}  // namespace responses_keys

}  // namespace lumolib::llm

namespace wendro::codec {

namespace responses_keys = lumolib::llm::responses_keys;

// The Record specializations tie the JSON member names to the key structs above, so a member added
// to a struct has to be listed here as well. They must stand before parse_responses_api_answer,
// whose check_record_keys call instantiates them.
template <>
struct Record<responses_keys::Content> {
  static constexpr std::string_view display = "ResponseContent";
  static constexpr auto fields =
      std::tuple{defaulted("type", &responses_keys::Content::type), defaulted("text", &responses_keys::Content::text)};
};
template <>
struct Record<responses_keys::Output> {
  static constexpr std::string_view display = "ResponseOutput";
  static constexpr auto fields = std::tuple{
      defaulted("type", &responses_keys::Output::type),           defaulted("id", &responses_keys::Output::id),
      defaulted("call_id", &responses_keys::Output::call_id),     defaulted("name", &responses_keys::Output::name),
      defaulted("arguments", &responses_keys::Output::arguments), defaulted("input", &responses_keys::Output::input),
      defaulted("content", &responses_keys::Output::content)};
};
template <>
struct Record<responses_keys::InputDetails> {
  static constexpr std::string_view display = "InputTokensDetails";
  static constexpr auto fields =
      std::tuple{defaulted("cached_tokens", &responses_keys::InputDetails::cached_tokens),
                 defaulted("cache_write_tokens", &responses_keys::InputDetails::cache_write_tokens)};
};
template <>
struct Record<responses_keys::OutputDetails> {
  static constexpr std::string_view display = "OutputTokensDetails";
  static constexpr auto fields =
      std::tuple{defaulted("reasoning_tokens", &responses_keys::OutputDetails::reasoning_tokens)};
};
template <>
struct Record<responses_keys::Usage> {
  static constexpr std::string_view display = "ResponseUsage";
  static constexpr auto fields =
      std::tuple{defaulted("input_tokens", &responses_keys::Usage::input_tokens),
                 defaulted("output_tokens", &responses_keys::Usage::output_tokens),
                 defaulted("total_tokens", &responses_keys::Usage::total_tokens),
                 defaulted("input_tokens_details", &responses_keys::Usage::input_tokens_details),
                 defaulted("output_tokens_details", &responses_keys::Usage::output_tokens_details)};
};
template <>
struct Record<responses_keys::Incomplete> {
  static constexpr std::string_view display = "IncompleteDetails";
  static constexpr auto fields = std::tuple{defaulted("reason", &responses_keys::Incomplete::reason)};
};
// The four members here are the ones parse_responses_api_answer takes its results from. `status`
// and `error` are read there too, but straight from the Json and before this check runs.
template <>
struct Record<responses_keys::Response> {
  static constexpr std::string_view display = "ResponsesApiResponse";
  static constexpr auto fields =
      std::tuple{defaulted("id", &responses_keys::Response::id), defaulted("output", &responses_keys::Response::output),
                 defaulted("usage", &responses_keys::Response::usage),
                 defaulted("incomplete_details", &responses_keys::Response::incomplete_details)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

// The grammar of a freeform tool: any non-empty text.
constexpr std::string_view kFreeformGrammar = "start: plain_source\nplain_source: SOURCE\nSOURCE: /[\\s\\S]+/";

// The comparison is case-sensitive, so callers lower the model name first. A prefix also covers
// longer names: "gpt-5.6" matches "gpt-5.6-cyber", which is why callers that treat the two
// differently must test the longer one first.
bool responses_prefix_any(std::string_view lowered, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (lowered.starts_with(prefix)) return true;
  return false;
}

// A Url value passes through as it is and its media type is dropped. Other data is taken to be
// base64 text already: "image/png" with "AAAA" gives "data:image/png;base64,AAAA".
std::string responses_media_url(const ImageData& data, const std::string& media_type) {
  if (data.kind == ImageData::Kind::Url) return data.value;
  return "data:" + media_type + ";base64," + data.value;
}

// The result points into the caller's vector and lives no longer than it. If two tools share a
// name, the first one wins.
const ToolDefinition* responses_tool_named(const std::optional<std::vector<ToolDefinition>>& tools, std::string_view name) {
  if (!tools) return nullptr;
  for (const auto& tool : *tools)
    if (tool.name == name) return &tool;
  return nullptr;
}

// The raw input of a call to a freeform tool, or none.
std::optional<std::string> responses_freeform_input(const ToolDefinition* tool, const Json& arguments) {
  // `freeform` holds the name of the one argument that carries the raw text. With freeform
  // "patch", the arguments {"patch": "abc"} give "abc"; a missing or non-string "patch" gives
  // none, and the call is then sent as an ordinary function call.
  if (!tool || !tool->freeform || !arguments.is_object()) return std::nullopt;
  auto it = arguments.find(*tool->freeform);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Borrows the string inside `object` without copying it, so the pointer must not outlive the
// object or a change to it. Null covers three cases alike: not an object, no such key, and a value
// that is not a string.
const std::string* responses_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The stored items of an assistant message, when the block has an "items" array.
const Json* responses_stored_items(const Message& message) {
  if (!message.provider_items || !message.provider_items->is_object()) return nullptr;
  auto it = message.provider_items->find("items");
  if (it == message.provider_items->end() || !it->is_array()) return nullptr;
  return &*it;
}

// The stored items to replay verbatim for the message, or none.
const Json* responses_replayable_items(const Message& message, const std::string& replay_provider) {
  // Stored items are replayed only if they came from the same provider and still agree with the
  // message's tool calls. On null the caller rebuilds the message from its content and calls.
  const Json* items = responses_stored_items(message);
  const std::string* provider = message.provider_items ? responses_text(*message.provider_items, "provider") : nullptr;
  if (!items || !provider || *provider != replay_provider) return nullptr;
  std::vector<GenericToolCall> calls;
  if (message.tool_calls) {
    // Tool calls that can't be read only rule out the replay here; the request itself does not
    // fail.
    auto read = require_generic_tool_calls(*message.tool_calls, replay_provider);
    if (!read) return nullptr;
    calls = std::move(*read);
  }
  // The stored items may hold text and reasoning besides calls, so just the ids of call items are
  // gathered for the comparison.
  std::vector<std::string> call_ids, item_ids;
  for (const auto& call : calls) call_ids.push_back(call.id);
  for (const Json& item : *items) {
    if (!is_responses_tool_call_item(item)) continue;
    const std::string* id = responses_text(item, "call_id");
    // A call item without an id counts as an empty string instead of being left out. That keeps
    // the two lists from matching by accident when a stored call has lost its id.
    item_ids.push_back(id ? *id : std::string());
  }
  // Sorting makes the order irrelevant while duplicates still count. Calls a, b against items b, a
  // match and are replayed; if call b has since been removed from the message, a against a, b
  // differs and the stored items are not used. A message with no calls on either side matches as
  // well.
  std::sort(call_ids.begin(), call_ids.end());
  std::sort(item_ids.begin(), item_ids.end());
  return call_ids == item_ids ? items : nullptr;
}

}  // namespace

// This answer steers two exclusive paths in build_responses_request_body: models that match get
// explicit breakpoints, the others may get the 24h retention setting.
bool is_long_cache_model(std::string_view model) {
  return responses_prefix_any(ascii_lowercase(model), {"gpt-5.6", "gpt-6", "gpt-daybreak"});
}

// Replay matching depends on this test to decide which stored items need a partner among the
// message's calls.
bool is_responses_tool_call_item(const Json& item) {
  const std::string* type = responses_text(item, "type");
  return type && (*type == "function_call" || *type == "custom_tool_call");
}

Json build_responses_content(const Message& message, bool cache_breakpoints) {
  // An assistant message sent back as input is marked as output text; text from the other roles is
  // input text.
  const char* text_type = message.role == "assistant" ? "output_text" : "input_text";
  const bool has_images = message.images && !message.images->empty();
  const bool has_videos = message.videos && !message.videos->empty();
  const bool breakpoint = cache_breakpoints && message.cached;
  // A message with nothing but text stays a plain string. A breakpoint can only be attached to a
  // part, so a cached message becomes an array even if it has no media.
  if (!has_images && !has_videos && !breakpoint) return message.content;
  Json text_part = {{"type", text_type}, {"text", message.content}};
  if (breakpoint) text_part["prompt_cache_breakpoint"] = {{"mode", "explicit"}};
  // The text part comes first, even when the text is empty, then the images and then the videos,
  // each in the message's own order.
  Json parts = Json::array({std::move(text_part)});
  if (has_images)
    for (const auto& image : *message.images)
      parts.push_back({{"type", "input_image"}, {"image_url", responses_media_url(image.data, image.media_type)}});
  if (has_videos)
    for (const auto& video : *message.videos)
      parts.push_back({{"type", "input_video"}, {"video_url", responses_media_url(video.data, video.media_type)}});
  return parts;
}

// Works in two passes. The first learns from the whole history which call ids belong to freeform
// tools; the second emits items from `skip` on. A tool result carries only a call id, so its item
// type can't be chosen until the call behind it has been looked up.
wendro::Result<std::vector<Json>> build_responses_api_request(const std::vector<Message>& messages,
                                                              const std::optional<std::string>& previous_response_id,
                                                              bool cache_breakpoints,
                                                              const std::optional<std::vector<ToolDefinition>>& tools,
                                                              const std::optional<std::string>& replay_provider) {
  // Messages up to and including the assistant turn with the previous response id are left out.
  // With five messages and a match at index 2, skip is 3 and the messages at 3 and 4 are sent.
  // Without a match skip stays 0 and the whole history goes out. The search runs backwards, so the
  // latest match counts.
  size_t skip = 0;
  if (previous_response_id)
    for (size_t i = messages.size(); i-- > 0;)
      if (messages[i].role == "assistant" && messages[i].id == previous_response_id) {
        skip = i + 1;
        break;
      }

  // First pass over every message: captured call items and each assistant's calls.
  std::map<std::string, Json> captured;
  // Indexed like `messages`; entries for other roles stay empty. Skipped messages are included on
  // purpose, since a tool result after the cut may answer a call before it.
  std::vector<std::vector<GenericToolCall>> calls_of(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.role != "assistant") continue;
    if (const Json* items = responses_stored_items(message)) {
      for (const Json& item : *items) {
        const std::string* type = responses_text(item, "type");
        if (!type) continue;
        if (*type != "function_call" && *type != "custom_tool_call") continue;
        const std::string* call_id = responses_text(item, "call_id");
        // A custom call without an id fails the whole request, even if its message lies before
        // `skip`; a function call without one is merely not captured.
        if (!call_id) {
          if (*type == "custom_tool_call") return wendro::fail("Captured custom_tool_call is missing call_id");
          continue;
        }
        // If a call id occurs again in a later item, the later item replaces the earlier one.
        captured[*call_id] = item;
      }
    }
    calls_of[i] = parse_generic_tool_calls(message.tool_calls, "openai");
  }
  // Calls without a captured item are judged by the current tool list and their arguments. This is
  // the same test that picks the call's item type below, so a call and its result end up as the
  // same kind.
  std::map<std::string, bool> freeform_flags;
  for (const auto& calls : calls_of)
    for (const auto& call : calls)
      if (!captured.contains(call.id))
        freeform_flags[call.id] = responses_freeform_input(responses_tool_named(tools, call.name), call.arguments).has_value();

  std::vector<Json> input;
  for (size_t i = skip; i < messages.size(); ++i) {
    const Message& message = messages[i];
    // Replay replaces the message entirely: its content and calls are not added again, as the
    // stored items already contain them. build_responses_request_body passes no replay provider,
    // so requests built there take the paths below.
    if (replay_provider)
      if (const Json* items = responses_replayable_items(message, *replay_provider)) {
        for (const Json& item : *items) input.push_back(item);
        continue;
      }
    if (message.role == "assistant") {
      // A turn that only calls tools has no text, and then no assistant message item is written,
      // just its calls.
      if (!message.content.empty())
        input.push_back({{"role", "assistant"}, {"content", build_responses_content(message, cache_breakpoints)}});
      for (const auto& call : calls_of[i]) {
        std::optional<std::string> raw_input;
        // The captured item outranks the current tool list. A call first made as a function call
        // stays one even if its tool has since become freeform, and a captured custom call keeps
        // its original input text instead of having it rebuilt from the arguments.
        if (auto it = captured.find(call.id); it != captured.end()) {
          // The dereference is sound because the first pass stores only items whose `type` is a
          // string.
          if (*responses_text(it->second, "type") == "custom_tool_call") {
            const std::string* text = responses_text(it->second, "input");
            if (!text) return wendro::fail(fmt::format("Captured custom_tool_call '{}' requires a string input", call.id));
            raw_input = *text;
          }
        } else {
          raw_input = responses_freeform_input(responses_tool_named(tools, call.name), call.arguments);
        }
        if (raw_input)
          input.push_back({{"type", "custom_tool_call"}, {"call_id", call.id}, {"name", call.name}, {"input", *raw_input}});
        else
          input.push_back({{"type", "function_call"},
                           {"call_id", call.id},
                           {"name", call.name},
                           {"arguments", tool_arguments_json_text(call.arguments)}});
      }
    } else if (message.role == "user" || message.role == "system") {
      // The role is kept as it is, so a system message stays in its place within the input list.
      input.push_back({{"role", message.role}, {"content", build_responses_content(message, cache_breakpoints)}});
    } else if (message.role == "tool") {
      const std::string call_id = message.tool_call_id.value_or("");
      bool freeform = false;
      // Looks for the kind of the answered call in order of certainty: the captured item, then the
      // flag worked out in the first pass, and last the declaration of the tool named by the
      // message. The last step serves results whose call is nowhere in the history; with no name
      // either, the result counts as an ordinary function output.
      if (auto it = captured.find(call_id); it != captured.end()) {
        freeform = *responses_text(it->second, "type") == "custom_tool_call";
      } else if (auto flag = freeform_flags.find(call_id); flag != freeform_flags.end()) {
        freeform = flag->second;
      } else if (message.name) {
        const ToolDefinition* tool = responses_tool_named(tools, *message.name);
        freeform = tool && tool->freeform;
      }
      // A result with images needs the parts form; without images the output is the plain content
      // string.
      Json output = message.images && !message.images->empty() ? build_responses_content(message, cache_breakpoints)
                                                                : Json(message.content);
      input.push_back({{"type", freeform ? "custom_tool_call_output" : "function_call_output"},
                       {"call_id", call_id},
                       {"output", std::move(output)}});
    }
  }
  return input;
}

std::optional<Json> build_responses_api_tools(const std::optional<std::vector<ToolDefinition>>& tools) {
  // None, and not an empty array, tells the caller to leave `tools` out of the body.
  if (!tools || tools->empty()) return std::nullopt;
  std::vector<const ToolDefinition*> sorted;
  for (const auto& tool : *tools) sorted.push_back(&tool);
  // Sorting pointers leaves the request's own list untouched and copies no definitions. The same
  // set of distinctly named tools gives the same array whatever order it came in: "b", "a" is sent
  // as "a", "b". Tools with equal names keep their given order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ToolDefinition* a, const ToolDefinition* b) { return a->name < b->name; });
  Json out = Json::array();
  for (const ToolDefinition* tool : sorted) {
    // A freeform tool is declared by a grammar in place of its `parameters`, since the model
    // answers with raw text and not with a JSON object.
    if (tool->freeform)
      out.push_back({{"type", "custom"},
                     {"name", tool->name},
                     {"description", tool->description},
                     {"format", {{"type", "grammar"}, {"syntax", "lark"}, {"definition", kFreeformGrammar}}}});
    else
      out.push_back({{"type", "function"},
                     {"name", tool->name},
                     {"description", tool->description},
                     {"strict", false},
                     {"parameters", tool->parameters}});
  }
  return out;
}

std::optional<Json> build_responses_text_format(const std::optional<ResponseFormat>& format) {
  if (!format) return std::nullopt;
  Json out;
  if (format->kind == ResponseFormat::Kind::AnyObject) {
    out = {{"type", "json_object"}};
  } else {
    // A schema format without a schema gives no text format at all, so the request goes out
    // unconstrained instead of failing.
    if (!format->schema) return std::nullopt;
    out = {{"type", "json_schema"},
           {"name", "response_schema"},
           {"schema", prepare_response_schema(*format->schema, format->strict)}};
    // The flag is written only when set. It is also given to prepare_response_schema, so the
    // schema is prepared for the same mode that the request announces.
    if (format->strict) out["strict"] = true;
  }
  return Json{{"format", std::move(out)}};
}

// Collects the listed headers that the answer has. If two headers map to one key, the first in the
// list stays, because emplace does not overwrite.
std::map<std::string, std::string> rate_limit_map(const ProviderHttpResponse& answer,
                                                  std::span<const RateLimitHeader> headers) {
  std::map<std::string, std::string> out;
  for (const auto& [header, key] : headers) {
    auto value = answer.header(header);
    if (!value) continue;
    bool visible = true;
    // Accepts tab and the bytes 32 to 126; one byte outside that drops the entire value. Reading
    // as unsigned char matters: a byte such as 200 must compare as greater than 126 and not as a
    // negative number.
    for (unsigned char c : *value)
      if (c != '\t' && (c < 32 || c > 126)) visible = false;
    if (visible) out.emplace(key, std::move(*value));
  }
  return out;
}

size_t count_cache_breakpoints(const Json& input) {
  size_t count = 0;
  for (const Json& item : input) {
    if (!item.is_object()) continue;
    auto content = item.find("content");
    // Content in plain string form has no parts and so can't hold a breakpoint.
    if (content == item.end() || !content->is_array()) continue;
    for (const Json& part : *content)
      if (part.is_object() && part.contains("prompt_cache_breakpoint")) ++count;
  }
  return count;
}

wendro::Result<Json> build_responses_request_body(const ChatRequest& request) {
  std::optional<std::string> previous;
  // An id given by the caller settles the matter: if it lacks the "resp_" prefix, no previous
  // response is used and the history is not searched for another.
  if (request.previous_response_id) {
    if (request.previous_response_id->starts_with("resp_")) previous = request.previous_response_id;
  } else {
    for (size_t i = request.messages.size(); i-- > 0;)
      if (request.messages[i].role == "assistant") {
        const auto& id = request.messages[i].id;
        if (id && id->starts_with("resp_")) previous = id;
        break;
      }
  }
  const bool long_cache = is_long_cache_model(request.model);
  // The same `previous` goes into the item builder and into the body, so the messages left out are
  // those the named response already stands for.
  auto items = build_responses_api_request(request.messages, previous, long_cache, request.tools, std::nullopt);
  if (!items) return tl::unexpected(items.error());
  Json body = Json::object();
  body["stream"] = true;
  body["model"] = request.model;
  body["input"] = Json(std::move(*items));
  const size_t breakpoints = count_cache_breakpoints(body["input"]);
  // Counted on the finished items, after skipped messages are gone, so breakpoints in those do not
  // use up the limit. Exactly kMaxCacheBreakpoints still passes.
  if (breakpoints > kMaxCacheBreakpoints)
    return wendro::fail(fmt::format(
        "OpenAI GPT-5.6 supports at most 4 explicit prompt cache breakpoints per request; got {}", breakpoints));
  if (breakpoints > 0) body["prompt_cache_options"] = {{"mode", "explicit"}, {"ttl", "30m"}};
  if (previous) body["previous_response_id"] = *previous;
  // Zero stands for no limit, and the member is then omitted.
  if (request.max_tokens != 0) body["max_output_tokens"] = request.max_tokens;
  if (auto effort = openai_reasoning_effort_value(request.model, request.reasoning_effort))
    body["reasoning"] = {{"effort", *effort}};
  if (auto tools = build_responses_api_tools(request.tools)) body["tools"] = std::move(*tools);
  if (auto text = build_responses_text_format(request.response_format)) body["text"] = std::move(*text);
  if (!long_cache && request.extended_cache_retention) body["prompt_cache_retention"] = "24h";
  return body;
}

std::optional<ModelPricing> openai_pricing_for_size(std::string_view model, uint64_t input_tokens) {
  auto prices = openai_model_pricing(model);
  // The threshold is exclusive: 272000 tokens keep the base prices, 272001 may raise them. A model
  // without known prices stays without.
  if (!prices || input_tokens <= 272000) return prices;
  const std::string lowered = ascii_lowercase(model);
  bool surcharge = false;
  // The order of the tests matters, as the longer names also match the shorter prefixes.
  // "gpt-5.4-mini" must be caught before "gpt-5.4", or it would be surcharged. A model that
  // matches none of them keeps its base prices.
  if (responses_prefix_any(lowered, {"gpt-5.6-cyber", "gpt-daybreak-red"})) surcharge = false;
  else if (responses_prefix_any(lowered, {"gpt-5.6", "gpt-6", "gpt-daybreak"})) surcharge = true;
  else if (lowered.starts_with("gpt-5.5-cyber")) surcharge = false;
  else if (lowered.starts_with("gpt-5.5")) surcharge = true;
  else if (responses_prefix_any(lowered, {"gpt-5.4-mini", "gpt-5.4-nano"})) surcharge = false;
  else if (lowered.starts_with("gpt-5.4")) surcharge = true;
  if (!surcharge) return prices;
  // The raised prices hold for the whole request and not just for the tokens above the threshold.
  // An input price of 2 becomes 4 and an output price of 10 becomes 15.
  prices->input_price *= 2;
  prices->cache_write_price *= 2;
  prices->cache_read_price *= 2;
  prices->output_price *= 1.5;
  return prices;
}

// ---- the answer ----

namespace {

// Gives the shape errors below one common kind, a response parsing failure.
wendro::Error responses_reader_error(std::string text) {
  return provider_failure(ProviderError::response_parsing(std::move(text)));
}

// An absent optional count reads as 0, while an absent required one is an error.
wendro::Result<uint64_t> responses_count(const Json& object, std::string_view key, bool required) {
  const Json* value = present_member(object, key);
  if (!value) {
    if (required) return tl::unexpected(responses_reader_error(fmt::format("missing field `{}`", key)));
    return uint64_t{0};
  }
  // Both integer forms of the parsed Json are accepted as long as the value is not negative. 12
  // passes; -1, 12.0 and "12" are refused.
  if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<int64_t>() >= 0))
    return tl::unexpected(
        responses_reader_error(fmt::format("invalid type for `{}`: expected an unsigned integer", key)));
  return value->get<uint64_t>();
}

// Checks the type only and hands nothing back; the callers read the text later and rely on this
// check having passed.
wendro::Status responses_expect_text(const Json& object, std::string_view key, bool required) {
  const Json* value = present_member(object, key);
  if (!value) {
    if (required) return tl::unexpected(responses_reader_error(fmt::format("missing field `{}`", key)));
    return {};
  }
  if (!value->is_string())
    return tl::unexpected(responses_reader_error(fmt::format("invalid type for `{}`: expected a string", key)));
  return {};
}

// The counts as the provider reports them: `input` still includes the cached and written tokens,
// and `output` the reasoning tokens. parse_responses_api_answer takes them apart.
struct ResponsesUsage {
  uint64_t input = 0, output = 0, total = 0, cached = 0, write = 0, reasoning = 0;
};

wendro::Result<ResponsesUsage> read_responses_usage(const Json& usage) {
  if (!usage.is_object()) return tl::unexpected(responses_reader_error("invalid type for `usage`: expected an object"));
  ResponsesUsage out;
  auto input = responses_count(usage, "input_tokens", true);
  auto output = responses_count(usage, "output_tokens", true);
  auto total = responses_count(usage, "total_tokens", true);
  // All three are read first, and the first failure in this order is the one reported.
  for (auto* read : {&input, &output, &total})
    if (!*read) return tl::unexpected(read->error());
  out.input = *input;
  out.output = *output;
  out.total = *total;
  if (const Json* details = present_member(usage, "input_tokens_details")) {
    if (!details->is_object())
      return tl::unexpected(responses_reader_error("invalid type for `input_tokens_details`: expected an object"));
    auto cached = responses_count(*details, "cached_tokens", false);
    auto write = responses_count(*details, "cache_write_tokens", false);
    if (!cached) return tl::unexpected(cached.error());
    if (!write) return tl::unexpected(write.error());
    out.cached = *cached;
    out.write = *write;
  }
  if (const Json* details = present_member(usage, "output_tokens_details")) {
    if (!details->is_object())
      return tl::unexpected(responses_reader_error("invalid type for `output_tokens_details`: expected an object"));
    auto reasoning = responses_count(*details, "reasoning_tokens", false);
    if (!reasoning) return tl::unexpected(reasoning.error());
    out.reasoning = *reasoning;
  }
  return out;
}

// The checks of the answer record's shape, before anything is taken from it.
wendro::Status check_responses_answer(const Json& answer) {
  // The later reading indexes members and takes string references without testing again, so a
  // check removed here must be replaced there.
  if (!answer.is_object()) return tl::unexpected(responses_reader_error("invalid type: expected a JSON object"));
  if (auto status = responses_expect_text(answer, "id", false); !status) return status;
  const Json* output = present_member(answer, "output");
  if (!output) return tl::unexpected(responses_reader_error("missing field `output`"));
  if (!output->is_array()) return tl::unexpected(responses_reader_error("invalid type for `output`: expected an array"));
  for (const Json& item : *output) {
    if (!item.is_object()) return tl::unexpected(responses_reader_error("invalid type for an output item: expected an object"));
    for (std::string_view key : {"id", "call_id", "name"})
      if (auto status = responses_expect_text(item, key, false); !status) return status;
    // `type` is required because the reading indexes it directly on each item; the other texts may
    // be absent and are tested where they are used.
    if (auto status = responses_expect_text(item, "type", true); !status) return status;
    const Json* content = present_member(item, "content");
    if (!content) continue;
    if (!content->is_array()) return tl::unexpected(responses_reader_error("invalid type for `content`: expected an array"));
    for (const Json& part : *content) {
      if (!part.is_object()) return tl::unexpected(responses_reader_error("invalid type for a content part: expected an object"));
      if (auto status = responses_expect_text(part, "type", true); !status) return status;
      if (auto status = responses_expect_text(part, "text", false); !status) return status;
    }
  }
  // Only the presence is checked here; read_responses_usage checks that it is an object and what
  // it holds.
  if (!present_member(answer, "usage")) return tl::unexpected(responses_reader_error("missing field `usage`"));
  if (const Json* details = present_member(answer, "incomplete_details")) {
    if (!details->is_object())
      return tl::unexpected(responses_reader_error("invalid type for `incomplete_details`: expected an object"));
    if (auto status = responses_expect_text(*details, "reason", false); !status) return status;
  }
  return {};
}

// The "output_text" parts of an item that carry a text.
template <typename Visit>
void responses_each_output_text(const Json& item, Visit visit) {
  // Relies on check_responses_answer having established that content is an array and that each
  // part has a `type`. The visitor gets a reference into the answer, so it must copy what it wants
  // to keep.
  const Json* content = present_member(item, "content");
  if (!content) return;
  for (const Json& part : *content)
    if (part["type"] == "output_text")
      if (const Json* text = present_member(part, "text")) visit(text->get_ref<const std::string&>());
}

}  // namespace

wendro::Result<ProviderResponse> parse_responses_api_answer(const Json& request_body, Json answer,
                                                            const ResponsesAnswerContext& context) {
  // Tested before the shape checks, so that a failed answer reports its own error and not a field
  // it happens to lack. The error is quoted as JSON, or as "null" if there is none.
  if (answer.is_object())
    if (auto status = answer.find("status"); status != answer.end() && *status == "failed") {
      auto error = answer.find("error");
      return wendro::fail(fmt::format("{} response failed: {}", context.provider_name,
                                      error == answer.end() ? std::string("null") : error->dump()));
    }
  // This needs the raw text, because repeated members have already been merged in `answer`. It is
  // skipped when the context brings no text.
  if (!context.text.empty())
    if (auto keys = wendro::codec::check_record_keys<responses_keys::Response>(context.text); !keys)
      return tl::unexpected(responses_reader_error(keys.error().to_string()));
  if (auto checked = check_responses_answer(answer); !checked) return tl::unexpected(checked.error());
  auto counts = read_responses_usage(answer["usage"]);
  if (!counts) return tl::unexpected(counts.error());

  std::string content;
  std::optional<std::string> reasoning;
  std::vector<LlmToolCall> calls;
  bool custom_calls = false;
  for (const Json& item : answer["output"]) {
    const std::string& type = item["type"].get_ref<const std::string&>();
    if (type == "message") {
      // Texts are joined by line breaks, across parts and across message items: "a" and "b" give
      // "a\nb". No break is added while the content is still empty.
      responses_each_output_text(item, [&](const std::string& text) {
        if (!content.empty()) content += '\n';
        content += text;
      });
    } else if (type == "reasoning") {
      responses_each_output_text(item, [&](const std::string& text) { reasoning = text; });
    } else if (type == "function_call") {
      const Json* name = present_member(item, "name");
      const Json* arguments = present_member(item, "arguments");
      const Json* call_id = present_member(item, "call_id");
      // An incomplete function call is passed over and the rest of the answer is still used,
      // whereas an incomplete custom call below fails the reading.
      if (!name || !arguments || !call_id) continue;
      // Arguments that are not JSON keep their text, with a warning.
      Json value = arguments->is_string() ? parse_tool_call_arguments(arguments->get_ref<const std::string&>())
                                          : *arguments;
      calls.push_back({call_id->get<std::string>(), name->get<std::string>(), std::move(value)});
    } else if (type == "custom_tool_call") {
      custom_calls = true;
      const Json* name = present_member(item, "name");
      if (!name) return wendro::fail("Responses custom_tool_call is missing name");
      const std::string& tool_name = name->get_ref<const std::string&>();
      // Custom calls are accepted only for tools declared as freeform, because the declaration
      // supplies the argument name under which the raw input is filed.
      const ToolDefinition* tool = context.tools ? responses_tool_named(*context.tools, tool_name) : nullptr;
      if (!tool || !tool->freeform)
        return wendro::fail(fmt::format("Responses custom_tool_call references undeclared freeform tool '{}'", tool_name));
      const Json* call_id = present_member(item, "call_id");
      if (!call_id) return wendro::fail(fmt::format("Responses custom_tool_call for '{}' is missing call_id", tool_name));
      const Json* input = present_member(item, "input");
      if (!input || !input->is_string())
        return wendro::fail(fmt::format("Responses custom_tool_call for '{}' requires a string input", tool_name));
      // Turns the raw text back into ordinary arguments, the reverse of responses_freeform_input:
      // with freeform "patch", the input "abc" becomes {"patch": "abc"}.
      calls.push_back({call_id->get<std::string>(), tool_name, Json{{*tool->freeform, *input}}});
    }
  }

  // With 1000 input tokens, 600 cached and 100 written, 300 are left at the full price. If the
  // parts reach or exceed the input, the result is 0, since the unsigned subtraction would
  // otherwise wrap round.
  const uint64_t uncached = counts->input > counts->cached + counts->write
                                ? counts->input - counts->cached - counts->write
                                : 0;
  std::optional<double> cost;
  // The price tier follows the larger of the reported input and the cached plus written tokens.
  // The cost stays empty when the request names no model or the model has no known price.
  if (const std::string* model = responses_text(request_body, "model"))
    if (auto prices = openai_pricing_for_size(*model, std::max(counts->input, counts->cached + counts->write)))
      cost = (static_cast<double>(uncached) * prices->input_price +
              static_cast<double>(counts->write) * prices->cache_write_price +
              static_cast<double>(counts->cached) * prices->cache_read_price +
              static_cast<double>(counts->output) * prices->output_price) /
             1000000.0;
  TokenUsage usage;
  usage.input_tokens = uncached;
  usage.cached_tokens = counts->cached;
  usage.cache_write_tokens = counts->write;
  // Capped at the output count so that the subtraction on the next line can't wrap. An output of
  // 50 with 20 reasoning tokens is recorded as 30 and 20.
  usage.reasoning_tokens = std::min(counts->reasoning, counts->output);
  usage.output_tokens = counts->output - usage.reasoning_tokens;
  usage.total_tokens = counts->total;
  usage.cost = cost;
  usage.request_time_ms = context.request_time_ms;

  std::optional<std::string> finish_reason;
  // Running into the token limit is reported as "length"; other reasons keep the provider's own
  // word. An answer without incomplete details has no finish reason.
  if (const Json* details = present_member(answer, "incomplete_details"))
    if (const Json* reason = present_member(*details, "reason"))
      finish_reason = *reason == "max_output_tokens" ? std::string("length") : reason->get<std::string>();
  std::optional<std::string> response_id;
  if (const Json* id = present_member(answer, "id")) response_id = id->get<std::string>();

  if (!calls.empty()) attach_tool_calls_json(answer, calls, std::nullopt);
  auto store = request_body.is_object() ? request_body.find("store") : request_body.end();
  // Only an explicit `false` counts; a request without `store` is not treated as unstored.
  const bool not_stored = request_body.is_object() && store != request_body.end() && *store == false;
  if (custom_calls || not_stored) {
    // Copies the items, so the answer keeps its own `output` as well. The provider and items pair
    // has the shape that responses_stored_items and responses_replayable_items look for in a
    // message.
    Json items = answer.contains("output") ? answer["output"] : Json();
    answer["output_items"] = {{"provider", context.provider_name}, {"items", std::move(items)}};
  }

  ProviderResponse result;
  // Must run before the content is moved away on the next line.
  result.structured_output = parse_structured_output(content);
  result.content = std::move(content);
  if (reasoning) result.thinking = ThinkingBlock{std::move(*reasoning), counts->reasoning};
  if (!calls.empty()) result.tool_calls = std::move(calls);
  result.finish_reason = std::move(finish_reason);
  result.response_id = std::move(response_id);
  std::string provider(context.provider_name);
  result.exchange = context.rate_limits.empty()
                        ? new_provider_exchange(request_body, std::move(answer), usage, std::move(provider))
                        : new_provider_exchange_with_limits(request_body, std::move(answer), usage,
                                                            std::move(provider), context.rate_limits);
  return result;
}

}  // namespace lumolib::llm
