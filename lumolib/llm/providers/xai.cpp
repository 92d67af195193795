// The xAI provider: model families, prices, the request body with chaining
// and reasoning replay, the call, and the reading of its answer.
#include "lumolib/llm/providers/xai.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/providers/anthropic_compat.hpp"
#include "lumolib/llm/providers/responses.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::llm {

// The keys of the usage record and its details (each under its name and its
// alias): a key given twice in one of them fails the answer, which the parsed
// document, keeping one of them, cannot show.
namespace xai_keys {

using wendro::codec::Keys;
using wendro::codec::Skipped;

// These structs hold no values. They only describe the key layout that check_record_keys walks
// over the raw answer text, while the numbers themselves are read later from the parsed document
// by read_xai_usage.
struct InputDetails {
  Skipped cached_tokens;
};
struct OutputDetails {
  Skipped reasoning_tokens;
};
// A name and its alias are separate members here, so this layout sees them as two different keys.
// A record that gives both, such as input_tokens with prompt_tokens, is caught by xai_field
// instead.
struct Usage {
  Skipped input_tokens, prompt_tokens, output_tokens, completion_tokens, total_tokens, cost_in_usd_ticks;
  Keys<InputDetails> input_tokens_details, prompt_tokens_details;
  Keys<OutputDetails> output_tokens_details, completion_tokens_details;
};
struct Document {
  Keys<Usage> usage;
};

}  // namespace xai_keys

}  // namespace lumolib::llm

namespace wendro::codec {

namespace xai_keys = lumolib::llm::xai_keys;

template <>
struct Record<xai_keys::InputDetails> {
  static constexpr std::string_view display = "InputTokenDetails";
  static constexpr auto fields = std::tuple{defaulted("cached_tokens", &xai_keys::InputDetails::cached_tokens)};
};
template <>
struct Record<xai_keys::OutputDetails> {
  static constexpr std::string_view display = "OutputTokenDetails";
  static constexpr auto fields = std::tuple{defaulted("reasoning_tokens", &xai_keys::OutputDetails::reasoning_tokens)};
};
template <>
struct Record<xai_keys::Usage> {
  static constexpr std::string_view display = "XaiUsage";
  static constexpr auto fields =
      std::tuple{defaulted("input_tokens", &xai_keys::Usage::input_tokens),
                 defaulted("prompt_tokens", &xai_keys::Usage::prompt_tokens),
                 defaulted("output_tokens", &xai_keys::Usage::output_tokens),
                 defaulted("completion_tokens", &xai_keys::Usage::completion_tokens),
                 defaulted("total_tokens", &xai_keys::Usage::total_tokens),
                 defaulted("input_tokens_details", &xai_keys::Usage::input_tokens_details),
                 defaulted("prompt_tokens_details", &xai_keys::Usage::prompt_tokens_details),
                 defaulted("output_tokens_details", &xai_keys::Usage::output_tokens_details),
                 defaulted("completion_tokens_details", &xai_keys::Usage::completion_tokens_details),
                 defaulted("cost_in_usd_ticks", &xai_keys::Usage::cost_in_usd_ticks)};
};
// The outermost record names just "usage", since that is the one part of the answer whose keys are
// checked for repeats. A new count read in read_xai_usage needs its key in these records too, or a
// repeat of it goes unnoticed.
template <>
struct Record<xai_keys::Document> {
  static constexpr std::string_view display = "XaiResponse";
  static constexpr auto fields = std::tuple{defaulted("usage", &xai_keys::Document::usage)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

constexpr const char* kXaiKeyVariable = "XAI_API_KEY";
constexpr const char* kXaiUrlVariable = "XAI_API_URL";

struct XaiFamilyRow {
  std::string_view name;
  XaiModelFamily family;
};

// Names are compared whole against a lowercased model name, so entries must be lowercase and each
// alias needs its own row. The family decides price and context size: "grok-3" is treated as
// grok-4.3, and "grok-build-latest" belongs to Grok45, not GrokBuild.
constexpr XaiFamilyRow kXaiModels[] = {
    {"grok-4.7", XaiModelFamily::Grok47}, {"grok-4.7-latest", XaiModelFamily::Grok47},
    {"grok-4.6", XaiModelFamily::Grok46}, {"grok-4.6-latest", XaiModelFamily::Grok46},
    {"grok-4.5", XaiModelFamily::Grok45}, {"grok-4.5-latest", XaiModelFamily::Grok45},
    {"grok-build-latest", XaiModelFamily::Grok45},
    {"grok-build-0.1", XaiModelFamily::GrokBuild}, {"grok-code-fast", XaiModelFamily::GrokBuild},
    {"grok-code-fast-1", XaiModelFamily::GrokBuild}, {"grok-code-fast-1-0825", XaiModelFamily::GrokBuild},
    {"grok-4.3", XaiModelFamily::Grok43}, {"grok-4.3-latest", XaiModelFamily::Grok43},
    {"grok-latest", XaiModelFamily::Grok43}, {"grok-4-0709", XaiModelFamily::Grok43},
    {"grok-3", XaiModelFamily::Grok43}, {"grok-4-fast-reasoning", XaiModelFamily::Grok43},
    {"grok-4-fast-non-reasoning", XaiModelFamily::Grok43}, {"grok-4-1-fast-reasoning", XaiModelFamily::Grok43},
    {"grok-4-1-fast-non-reasoning", XaiModelFamily::Grok43},
};

// All of these share the one family Grok420. Which variant a name stands for is worked out later
// from substrings in xai_price_row and xai_reasoning_effort_value, so a new name must keep the
// "multi-agent" and "non-reasoning" spellings to get the right row.
constexpr std::string_view kGrok420Models[] = {
    "grok-4.20", "grok-4.20-0309", "grok-4.20-beta", "grok-4.20-beta-0309", "grok-4.20-reasoning",
    "grok-4.20-beta-latest", "grok-4.20-multi-agent", "grok-4.20-non-reasoning", "grok-4.20-reasoning-gv2",
    "grok-4.20-0309-reasoning", "grok-4.20-beta-reasoning", "grok-4.20-multi-agent-0309",
    "grok-4.20-reasoning-latest", "grok-4.20-non-reasoning-gv2", "grok-4.20-0309-non-reasoning",
    "grok-4.20-beta-non-reasoning", "grok-4.20-multi-agent-latest", "grok-4.20-beta-0309-reasoning",
    "grok-4.20-non-reasoning-latest", "grok-4.20-beta-latest-reasoning", "grok-4.20-multi-agent-beta-0309",
    "grok-4.20-experimental-beta-0304", "grok-4.20-beta-0309-non-reasoning", "grok-4.20-multi-agent-beta-latest",
    "grok-4.20-experimental-beta-latest", "grok-4.20-beta-latest-non-reasoning",
    "grok-4.20-experimental-beta-0304-reasoning", "grok-4.20-experimental-beta-reasoning-latest",
    "grok-4.20-multi-agent-experimental-beta-0304", "grok-4.20-experimental-beta-0304-non-reasoning",
    "grok-4.20-multi-agent-experimental-beta-latest", "grok-4.20-experimental-beta-non-reasoning-latest",
};

// Prices are per million tokens, as the cost sum in interpret_xai_answer divides by 1e6. The row
// names must match the strings returned by xai_price_row, which is how aliases reach them.
constexpr PriceRow kXaiPrices[] = {
    {"grok-4.20-multi-agent-0309", {1.25, 2.5, 1.25, 0.2}},
    {"grok-4.20-0309-non-reasoning", {1.25, 2.5, 1.25, 0.2}},
    {"grok-4.20-0309-reasoning", {1.25, 2.5, 1.25, 0.2}},
    {"grok-build-0.1", {1.0, 2.0, 1.0, 0.2}},
    {"grok-4.7", {2.0, 6.0, 2.0, 0.5}},
    {"grok-4.6", {2.0, 6.0, 2.0, 0.5}},
    {"grok-4.5", {2.0, 6.0, 2.0, 0.3}},
    {"grok-4.3", {1.25, 2.5, 1.25, 0.2}},
};

// Expects a name already in lowercase, because the substring tests below are case-sensitive. Five
// families have one row each; only Grok420 leaves the switch to be split by variant.
std::string_view xai_price_row(XaiModelFamily family, std::string_view lowered) {
  switch (family) {
    case XaiModelFamily::Grok47: return "grok-4.7";
    case XaiModelFamily::Grok46: return "grok-4.6";
    case XaiModelFamily::Grok45: return "grok-4.5";
    case XaiModelFamily::GrokBuild: return "grok-build-0.1";
    case XaiModelFamily::Grok43: return "grok-4.3";
    case XaiModelFamily::Grok420: break;
  }
  // "non-reasoning" contains "reasoning", so it has to be looked for explicitly and the reasoning
  // row is what remains. "grok-4.20-beta-non-reasoning" gets the non-reasoning row, while plain
  // "grok-4.20" falls through to the reasoning one.
  if (lowered.find("multi-agent") != std::string_view::npos) return "grok-4.20-multi-agent-0309";
  if (lowered.find("non-reasoning") != std::string_view::npos) return "grok-4.20-0309-non-reasoning";
  return "grok-4.20-0309-reasoning";
}

// The previous response id and how many leading messages it makes redundant.
struct XaiChain {
  // Held without the "xai_response:" prefix, in the form the request body sends.
  std::optional<std::string> previous;
  size_t skip = 0;
};

// Decides whether the request continues a stored response. An id set on the request wins;
// otherwise the newest assistant message is asked for one. When neither gives an id, the result is
// empty with skip 0, and the whole history is sent.
XaiChain xai_chain(const ChatRequest& request) {
  XaiChain chain;
  if (request.previous_response_id) {
    std::string_view id = *request.previous_response_id;
    // The id may come with or without the prefix; both end up in the same bare form.
    if (id.starts_with(kXaiResponsePrefix)) id.remove_prefix(kXaiResponsePrefix.size());
    chain.previous = std::string(id);
  } else {
    // Walks backwards and stops at the first assistant message found, whether or not its id has
    // the prefix. If the latest answer came from another provider, an older xAI id is therefore
    // not picked up and the history goes out in full.
    for (size_t i = request.messages.size(); i-- > 0;) {
      if (request.messages[i].role != "assistant") continue;
      const auto& id = request.messages[i].id;
      if (id && id->starts_with(kXaiResponsePrefix)) chain.previous = id->substr(kXaiResponsePrefix.size());
      break;
    }
  }
  if (!chain.previous) return chain;
  // The prefix is put back to compare with the ids stored on messages. For system, user, assistant
  // with id "xai_response:r1", user, the match is at index 2, so skip becomes 3 and only the last
  // user message is sent. If no message carries the id, skip stays 0 and every message goes out
  // alongside the previous id.
  const std::string anchor = std::string(kXaiResponsePrefix) + *chain.previous;
  for (size_t i = request.messages.size(); i-- > 0;)
    if (request.messages[i].role == "assistant" && request.messages[i].id == anchor) {
      chain.skip = i + 1;
      break;
    }
  return chain;
}

// Sorting by name makes the tools part of the body independent of the order in which the caller
// lists them. The sort is stable, so tools with equal names keep their given order, and it moves
// pointers into the caller's vector rather than the definitions.
Json xai_tools(const std::vector<ToolDefinition>& tools) {
  std::vector<const ToolDefinition*> sorted;
  for (const auto& tool : tools) sorted.push_back(&tool);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ToolDefinition* a, const ToolDefinition* b) { return a->name < b->name; });
  Json out = Json::array();
  for (const ToolDefinition* tool : sorted)
    out.push_back({{"type", "function"},
                   {"name", tool->name},
                   {"description", tool->description},
                   {"parameters", tool->parameters}});
  return out;
}

// ---- the answer ----

wendro::Error xai_usage_error(std::string text) {
  return provider_failure(ProviderError::response_parsing(std::move(text)));
}

// Words for error texts only. The JSON library has a separate type for unsigned numbers, which
// falls to the default branch.
std::string_view xai_json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::number_integer: return "an integer";
    default: return "a number";
  }
}

// Accepts unsigned numbers and signed ones that are not negative. A float such as 12.0 fails even
// though it is whole, and so does null: a count that is present must be a real count, while a
// missing one is handled by the callers.
wendro::Result<uint64_t> xai_count(const Json& value, std::string_view field) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
  return tl::unexpected(
      xai_usage_error(fmt::format("invalid type for `{}`: {}, expected u64", field, xai_json_kind(value))));
}

// One field of a record read under its name or its alias; given twice is an error.
wendro::Result<const Json*> xai_field(const Json& object, std::string_view name, std::string_view alias = {}) {
  auto first = object.find(name);
  auto second = alias.empty() ? object.end() : object.find(alias);
  if (first != object.end() && second != object.end())
    return tl::unexpected(xai_usage_error(fmt::format("duplicate field `{}`", name)));
  if (first != object.end()) return &*first;
  if (second != object.end()) return &*second;
  return static_cast<const Json*>(nullptr);
}

// A details record with one count member, 0 when missing.
wendro::Result<uint64_t> xai_detail_count(const Json* details, std::string_view record, std::string_view field) {
  if (!details || details->is_null()) return uint64_t{0};
  if (details->is_array()) {
    if (details->size() > 1)
      return tl::unexpected(xai_usage_error(fmt::format("invalid length {}, expected {}", details->size(), record)));
    return details->empty() ? uint64_t{0} : xai_count((*details)[0], field);
  }
  if (!details->is_object())
    return tl::unexpected(
        xai_usage_error(fmt::format("invalid type: {}, expected {}", xai_json_kind(*details), record)));
  auto value = xai_field(*details, field);
  if (!value) return tl::unexpected(value.error());
  return *value ? xai_count(**value, field) : uint64_t{0};
}

// Counts as the answer reports them: input still includes the cached tokens and output the
// reasoning tokens. ticks is optional so that a reported cost of zero stays distinct from no
// reported cost.
struct XaiUsage {
  uint64_t input = 0, output = 0, total = 0, cached = 0, reasoning = 0;
  std::optional<uint64_t> ticks;
};

// Brings both accepted shapes, object and positional array, into one array of pointers and then
// checks the values once. The first bad field ends the reading with an error, so no partly filled
// record is returned.
wendro::Result<XaiUsage> read_xai_usage(const Json& usage) {
  // The order matters twice: it gives the positions of the array form, and the code below picks
  // values by index, with 0 to 2 the plain counts, 3 and 4 the details and 5 the cost. A
  // reordering here must be followed there.
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"input_tokens", "prompt_tokens"},
      {"output_tokens", "completion_tokens"},
      {"total_tokens", ""},
      {"input_tokens_details", "prompt_tokens_details"},
      {"output_tokens_details", "completion_tokens_details"},
      {"cost_in_usd_ticks", ""},
  };
  const Json* values[6] = {};
  if (usage.is_array()) {
    if (usage.size() > 6)
      return tl::unexpected(xai_usage_error(fmt::format("invalid length {}, expected struct XaiUsage", usage.size())));
    // A shorter array is fine. The slots beyond its end stay null and count as missing fields.
    for (size_t i = 0; i < usage.size(); ++i) values[i] = &usage[i];
  } else if (usage.is_object()) {
    for (size_t i = 0; i < 6; ++i) {
      auto field = xai_field(usage, kFields[i].first, kFields[i].second);
      if (!field) return tl::unexpected(field.error());
      values[i] = *field;
    }
  } else {
    return tl::unexpected(
        xai_usage_error(fmt::format("invalid type: {}, expected struct XaiUsage", xai_json_kind(usage))));
  }
  XaiUsage out;
  // Lines up with the first three rows of kFields, so the same index serves the value, the target
  // and the name in the error text.
  uint64_t* counts[] = {&out.input, &out.output, &out.total};
  for (size_t i = 0; i < 3; ++i) {
    if (!values[i]) continue;
    auto count = xai_count(*values[i], kFields[i].first);
    if (!count) return tl::unexpected(count.error());
    *counts[i] = *count;
  }
  auto cached = xai_detail_count(values[3], "struct InputTokenDetails", "cached_tokens");
  if (!cached) return tl::unexpected(cached.error());
  auto reasoning = xai_detail_count(values[4], "struct OutputTokenDetails", "reasoning_tokens");
  if (!reasoning) return tl::unexpected(reasoning.error());
  out.cached = *cached;
  out.reasoning = *reasoning;
  // Unlike the three counts above, an explicit null is accepted here and treated like an absent
  // cost.
  if (values[5] && !values[5]->is_null()) {
    auto ticks = xai_count(*values[5], "cost_in_usd_ticks");
    if (!ticks) return tl::unexpected(ticks.error());
    out.ticks = *ticks;
  }
  return out;
}

// The texts of the parts of an item's array member that carry one.
void xai_part_texts(const Json& item, std::string_view key, std::optional<std::string>& joined,
                    std::string_view part_type = {}) {
  auto parts = item.find(key);
  if (parts == item.end() || !parts->is_array()) return;
  for (const Json& part : *parts) {
    if (!part.is_object()) continue;
    if (!part_type.empty() && part.value("type", std::string()) != part_type) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (joined) *joined += '\n';
    else joined.emplace();
    *joined += text->get_ref<const std::string&>();
  }
}

// An item without a string call_id and a string name gives nullopt, since its result could not be
// matched to a call. Arguments given as a string are parsed from their JSON text, other values are
// taken as they are, and absent ones become an empty object.
std::optional<LlmToolCall> parse_function_call_item(const Json& item) {
  auto call_id = item.find("call_id");
  auto name = item.find("name");
  if (call_id == item.end() || !call_id->is_string() || name == item.end() || !name->is_string())
    return std::nullopt;
  Json arguments = Json::object();
  if (auto given = item.find("arguments"); given != item.end())
    arguments = given->is_string() ? parse_tool_call_arguments(given->get_ref<const std::string&>()) : *given;
  return LlmToolCall{call_id->get<std::string>(), name->get<std::string>(), std::move(arguments)};
}

// One try, called by run_with_retry through the lambda in chat_completion. Transport failures,
// status 429 and statuses from 500 up come back as errors; any other status comes back as an
// answer, so a 400 reaches the retry code as a success and is turned into an error only after it.
wendro::Result<ProviderHttpResponse> xai_request_attempt(const std::string& url, const std::string& key,
                                                         const ChatRequest& request, const std::string& body_text,
                                                         const Redactor& redactor, std::stop_token stop) {
  http::Request post;
  post.method = "POST";
  post.url = url;
  post.headers.push_back({"Authorization", "Bearer " + key});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = body_text;
  post.stop = std::move(stop);
  auto answer = read_sse_stream(std::move(post), request.request_timeout, request.stream_timeout,
                                request.extra_headers, StreamDialect::Responses);
  if (!answer) return tl::unexpected(redact_error(answer.error(), redactor));
  if (answer->status == 429 || answer->status >= 500)
    return tl::unexpected(retry_after_from_response(
        *answer, compat_api_error_text("xAI", answer->status, answer->body, redactor)));
  // The body of a refused request may echo the key, and chat_completion quotes it in its error
  // text. A 2xx body is left untouched because it is parsed as the answer.
  if (answer->status < 200 || answer->status > 299) answer->body = redactor.apply(answer->body);
  return answer;
}

}  // namespace

// Matches whole names without regard to ASCII case: "Grok-4.7" is found, "grok-4.7-mini" is not.
// chat_completion refuses a model for which this gives nullopt, so a new model must be in one of
// the tables before it can be called.
std::optional<XaiModelFamily> xai_model_family(std::string_view model) {
  const std::string lowered = ascii_lowercase(model);
  for (const auto& row : kXaiModels)
    if (row.name == lowered) return row.family;
  for (std::string_view name : kGrok420Models)
    if (name == lowered) return XaiModelFamily::Grok420;
  return std::nullopt;
}

std::optional<ModelPricing> xai_model_pricing(std::string_view model, uint64_t input_tokens) {
  auto family = xai_model_family(model);
  if (!family) return std::nullopt;
  auto prices = lookup_price_table(xai_price_row(*family, ascii_lowercase(model)), kXaiPrices);
  // Passing the limit raises the rate of the whole request, not just of the tokens above it. For
  // grok-4.5 at 200000 tokens the row 2.0, 6.0, 2.0, 0.3 becomes 4.0, 12.0, 4.0, 0.6; at 199999 it
  // is unchanged.
  if (prices && input_tokens > 199999) {
    prices->input_price *= 2;
    prices->output_price *= 2;
    prices->cache_write_price *= 2;
    prices->cache_read_price *= 2;
  }
  return prices;
}

// The choice goes by name rather than by family, because aliases of one family differ: "grok-4.3"
// takes an effort, while "grok-3", also Grok43, gets nullopt. Of the 4.20 names only the
// multi-agent ones take one. On nullopt the body is built without a "reasoning" member.
std::optional<std::string_view> xai_reasoning_effort_value(std::string_view model,
                                                           std::optional<ReasoningEffort> effort) {
  if (!effort) return std::nullopt;
  const std::string m = ascii_lowercase(model);
  bool none_as_low = false, none_as_none = false;
  if (m == "grok-4.7" || m == "grok-4.7-latest" || m == "grok-4.6" || m == "grok-4.6-latest" || m == "grok-4.5" ||
      m == "grok-4.5-latest" || m == "grok-build-latest")
    none_as_low = true;
  else if (m == "grok-4.3" || m == "grok-4.3-latest")
    none_as_none = true;
  else if (!(m == "grok-latest" ||
             (xai_model_family(m) == XaiModelFamily::Grok420 && m.find("multi-agent") != std::string::npos)))
    return std::nullopt;
  switch (*effort) {
    // A request for no reasoning has three outcomes: the 4.5 to 4.7 names get "low", grok-4.3 and
    // its latest alias get "none", and the remaining accepted names send no effort at all.
    case ReasoningEffort::None:
      if (none_as_low) return "low";
      if (none_as_none) return "none";
      return std::nullopt;
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
    case ReasoningEffort::XHigh:
    case ReasoningEffort::Max: return "xhigh";
  }
  return std::nullopt;
}

// With images, the text is the first part even when it is empty, followed by the images in their
// order. An image held as data becomes a data URL, for instance one starting
// "data:image/png;base64," for media type image/png.
Json xai_content_value(const Message& message) {
  if (!message.images || message.images->empty()) return message.content;
  Json parts = Json::array({{{"type", "input_text"}, {"text", message.content}}});
  for (const auto& image : *message.images) {
    std::string url = image.data.kind == ImageData::Kind::Url
                          ? image.data.value
                          : fmt::format("data:{};base64,{}", image.media_type, image.data.value);
    parts.push_back({{"type", "input_image"}, {"image_url", std::move(url)}});
  }
  return parts;
}

// Turns messages from index skip onward into input items; one message may give several. An
// assistant turn with text and two calls becomes three items, plus its reasoning items when replay
// is set. Messages with a role other than the four tested add nothing.
Json build_xai_input_items(const std::vector<Message>& messages, size_t skip, bool replay) {
  Json items = Json::array();
  for (size_t i = skip; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.role == "system") {
      items.push_back({{"role", "system"}, {"content", message.content}});
    } else if (message.role == "user") {
      items.push_back({{"role", "user"}, {"content", xai_content_value(message)}});
    } else if (message.role == "tool") {
      items.push_back({{"type", "function_call_output"},
                       {"call_id", message.tool_call_id.value_or("")},
                       {"output", xai_content_value(message)}});
    } else if (message.role == "assistant") {
      const auto calls = parse_generic_tool_calls(message.tool_calls, "xai");
      // Only the first call's meta is read, so a turn's reasoning items go in once however many
      // calls it made. They are placed ahead of the turn's text and calls, as the model produced
      // them before acting. A missing or differently shaped meta is passed over without an error.
      if (replay && !calls.empty() && calls[0].meta && calls[0].meta->is_object()) {
        auto replayed = calls[0].meta->find("xai_reasoning_items");
        if (replayed != calls[0].meta->end() && replayed->is_array())
          for (const Json& item : *replayed) items.push_back(item);
      }
      // A turn that only called tools has empty content and gets no assistant text item.
      if (!message.content.empty()) items.push_back({{"role", "assistant"}, {"content", message.content}});
      for (const auto& call : calls)
        items.push_back({{"type", "function_call"},
                         {"call_id", call.id},
                         {"name", call.name},
                         {"arguments", tool_arguments_json_text(call.arguments)}});
    }
  }
  return items;
}

// Optional members are left out rather than sent as null or zero. The model name goes out as the
// caller spelled it; lowercasing is used for lookups alone.
Json build_xai_request_body(const ChatRequest& request) {
  const XaiChain chain = xai_chain(request);
  Json body = Json::object();
  body["stream"] = true;
  body["model"] = request.model;
  // Replay is on exactly when there is no previous id: a chained request refers to a stored
  // response that already has its reasoning, so sending the items again would duplicate them.
  body["input"] = build_xai_input_items(request.messages, chain.skip, !chain.previous);
  // Asks for reasoning items with their encrypted content, which is what lets a later unchained
  // request hand them back.
  body["include"] = Json::array({"reasoning.encrypted_content"});
  if (chain.previous) body["previous_response_id"] = *chain.previous;
  if (request.max_tokens != 0) body["max_output_tokens"] = request.max_tokens;
  if (auto effort = xai_reasoning_effort_value(request.model, request.reasoning_effort))
    body["reasoning"] = {{"effort", *effort}};
  if (request.tools && !request.tools->empty()) body["tools"] = xai_tools(*request.tools);
  if (auto text = build_responses_text_format(request.response_format)) body["text"] = std::move(*text);
  return body;
}

// Reads the usage first, then the output items, and builds the result last. Bad usage fails the
// whole answer, while unknown or malformed output items are skipped. An answer with no usage
// record is read with all counts at zero.
wendro::Result<ProviderResponse> interpret_xai_answer(const Json& request_body, Json answer,
                                                      const XaiAnswerContext& context) {
  if (!context.text.empty())
    if (auto keys = wendro::codec::check_record_keys<xai_keys::Document>(context.text); !keys)
      return tl::unexpected(xai_usage_error(keys.error().to_string()));
  XaiUsage counts;
  if (answer.is_object())
    if (auto usage = answer.find("usage"); usage != answer.end()) {
      auto read = read_xai_usage(*usage);
      if (!read) return tl::unexpected(read.error());
      counts = *read;
    }
  TokenUsage usage;
  // Splits the reported counts into parts that do not overlap. Input 1000 with 200 cached gives
  // 800 and 200; output 300 with 120 reasoning gives 180 and 120. More cached than input gives 0
  // instead of wrapping round, and capping reasoning at output keeps the next subtraction from
  // underflowing.
  usage.input_tokens = counts.input > counts.cached ? counts.input - counts.cached : 0;
  usage.cached_tokens = counts.cached;
  usage.reasoning_tokens = std::min(counts.output, counts.reasoning);
  usage.output_tokens = counts.output - usage.reasoning_tokens;
  // A reported total of 0 counts as missing and is replaced by input plus output. The test before
  // the addition holds the sum at UINT64_MAX where it would overflow.
  usage.total_tokens = counts.total != 0                          ? counts.total
                       : counts.input > UINT64_MAX - counts.output ? UINT64_MAX
                                                                  : counts.input + counts.output;
  usage.request_time_ms = context.request_time_ms;
  // A cost reported by the service takes precedence over the price table, with 1e10 ticks to the
  // dollar: 25000000000 ticks are 2.5. Otherwise the full input count, cached part included,
  // selects the price level, and reasoning tokens are charged at the output price through
  // counts.output.
  if (counts.ticks) {
    usage.cost = static_cast<double>(*counts.ticks) / 1e10;
  } else if (auto prices = xai_model_pricing(context.model, std::max(counts.input, counts.cached))) {
    usage.cost = static_cast<double>(usage.input_tokens) / 1e6 * prices->input_price +
                 static_cast<double>(counts.cached) / 1e6 * prices->cache_read_price +
                 static_cast<double>(counts.output) / 1e6 * prices->output_price;
  }

  std::optional<std::string> content, reasoning;
  std::vector<LlmToolCall> calls;
  Json reasoning_items = Json::array();
  if (answer.is_object())
    if (auto output = answer.find("output"); output != answer.end() && output->is_array())
      for (const Json& item : *output) {
        if (!item.is_object()) continue;
        const std::string type = item.value("type", std::string());
        if (type == "message") {
          xai_part_texts(item, "content", content, "output_text");
        } else if (type == "reasoning") {
          // The item is kept whole, not just its texts, because build_xai_input_items sends it
          // back unchanged. The readable summary and content go separately into the thinking text.
          reasoning_items.push_back(item);
          xai_part_texts(item, "summary", reasoning);
          xai_part_texts(item, "content", reasoning);
        } else if (type == "function_call") {
          if (auto call = parse_function_call_item(item)) calls.push_back(std::move(*call));
        }
      }
  // The prefix marks the id as one of xAI's. xai_chain looks for it on the next request to tell
  // this id from those of other providers.
  std::optional<std::string> response_id;
  if (answer.is_object())
    if (auto id = answer.find("id"); id != answer.end() && id->is_string())
      response_id = std::string(kXaiResponsePrefix) + id->get<std::string>();
  // Reasoning items are kept only when there are calls, whose meta carries them. This has to run
  // before calls and answer are moved into the result below.
  if (!calls.empty()) {
    std::optional<Json> meta;
    if (!reasoning_items.empty()) meta = Json{{"xai_reasoning_items", std::move(reasoning_items)}};
    attach_tool_calls_json(answer, calls, meta);
  }

  ProviderResponse result;
  result.content = content.value_or("");
  if (reasoning) result.thinking = ThinkingBlock{std::move(*reasoning), usage.reasoning_tokens};
  if (!calls.empty()) result.tool_calls = std::move(calls);
  result.response_id = std::move(response_id);
  // Works on the content set above, so it must follow that assignment.
  result.structured_output = parse_structured_output(result.content);
  // The answer document is given away here, so everything needed from it has to be read before
  // this point.
  result.exchange = context.rate_limits.empty()
                        ? new_provider_exchange(request_body, std::move(answer), usage, "xai")
                        : new_provider_exchange_with_limits(request_body, std::move(answer), usage, "xai",
                                                            context.rate_limits);
  return result;
}

wendro::Result<std::string> XaiProvider::api_key() const {
  return env_api_key("xai", kXaiKeyVariable);
}

// An unknown model gives 0. A new family needs a case here as well as in xai_price_row.
uint64_t XaiProvider::max_input_tokens(std::string_view model) const {
  auto family = xai_model_family(model);
  if (!family) return 0;
  switch (*family) {
    case XaiModelFamily::Grok47:
    case XaiModelFamily::Grok46:
    case XaiModelFamily::Grok45: return 500000;
    case XaiModelFamily::GrokBuild: return 256000;
    case XaiModelFamily::Grok43:
    case XaiModelFamily::Grok420: return 1000000;
  }
  return 0;
}

wendro::Result<ProviderResponse> XaiProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported("xai"));
}

// Checks the model and the key before anything is sent, builds the body once, runs the attempts,
// then hands the parsed document to interpret_xai_answer. Errors from the call, the parsing and
// the reading pass through redact_error on their way out.
wendro::Result<ProviderResponse> XaiProvider::chat_completion(ChatRequest request) const {
  if (!xai_model_family(request.model))
    return tl::unexpected(provider_failure(ProviderError::model_not_supported("xai", request.model)));
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  Redactor redactor;
  // Both the per-call key and the resolved one are registered, before the first error text that
  // could quote either.
  redactor.add(request.per_call_api_key).add(*key);
  // Fails early with a message that names where the key came from and not the key itself.
  if (!http::is_valid_header_value("Bearer " + *key))
    return wendro::fail(std::string(request.per_call_api_key ? "The per-call API key" : kXaiKeyVariable) +
                        " holds a character that cannot be sent in a request header");
  const Json body = build_xai_request_body(request);
  const std::string url = valid_env_text(kXaiUrlVariable).value_or(std::string(kXaiResponsesUrl));
  // Invalid UTF-8 in a message is replaced instead of making dump throw. The text is made once, so
  // each attempt sends the same bytes.
  const std::string body_text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Taken before the retry loop, so the reported request time covers failed attempts and the waits
  // between them, not just the last call.
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_with_retry(RetryInputs::from(request), [&](std::stop_token stop) {
    return xai_request_attempt(url, *key, request, body_text, redactor, std::move(stop));
  });
  if (!answer) return tl::unexpected(redact_error(answer.error(), redactor));
  if (answer->status < 200 || answer->status > 299)
    return wendro::fail(compat_api_error_text("xAI", answer->status, answer->body, redactor));
  auto document = parse_response_json(answer->body, request.per_call_api_key);
  if (!document) return tl::unexpected(redact_error(document.error(), redactor));
  static constexpr RateLimitHeader kHeaders[] = {
      {"x-ratelimit-limit-requests", "x-ratelimit-limit-requests"},
      {"x-ratelimit-remaining-requests", "x-ratelimit-remaining-requests"},
      {"x-ratelimit-reset-requests", "x-ratelimit-reset-requests"},
      {"x-ratelimit-limit-tokens", "x-ratelimit-limit-tokens"},
      {"x-ratelimit-remaining-tokens", "x-ratelimit-remaining-tokens"},
      {"x-ratelimit-reset-tokens", "x-ratelimit-reset-tokens"},
  };
  // model and text are views into request.model and answer->body, so both must stay alive and
  // unchanged until interpret_xai_answer returns.
  XaiAnswerContext context;
  context.model = request.model;
  context.rate_limits = rate_limit_map(*answer, kHeaders);
  context.request_time_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  context.text = answer->body;
  auto parsed = interpret_xai_answer(body, std::move(*document), context);
  if (!parsed) return tl::unexpected(redact_error(parsed.error(), redactor));
  return parsed;
}

}  // namespace lumolib::llm
