// The OpenAI-compatible engine's request: the effort table and branches, the
// tool, response-format and streaming rules, and the message conversion.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/providers/gateway_common.hpp"
#include "lumolib/llm/providers/isoquant.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::llm {

namespace {

using E = ReasoningEffort;

// Model patterns are searched inside a lower-cased model name, so they must be written in lower
// case. Levels must run from weakest to strongest, because general_effort_text keeps the last one
// that does not exceed the request and falls back to the first.
struct EffortRule {
  std::string_view provider;
  std::string_view pattern;
  std::initializer_list<E> levels;
  bool accepts_none;
};

// First match wins: a longer pattern stands before the shorter one it contains.
const EffortRule kEffortRules[] = {
    {"amazon", "amazon.ergo-1.0", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, false},
    {"alibaba", "deepseek-v4", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, true},
    {"alibaba", "glm-5.3", {E::Low, E::High, E::Max}, false},
    {"alibaba", "glm-5.2", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, true},
    {"alibaba", "glm-5.1", {E::Low, E::Medium, E::High, E::XHigh}, true},
    {"alibaba", "qwen4-max", {E::Low, E::High, E::XHigh}, false},
    {"google-studio", "gemini-4-hydrogen", {E::Low, E::Medium, E::High, E::XHigh}, true},
    {"ollama", "glm-5.3", {E::Low, E::High, E::Max}, false},
    {"ollama", "glm-5.2", {E::High, E::Max}, true},
    {"ollama", "kimi-k3", {E::Low, E::High, E::Max}, true},
    {"ollama", "deepseek-v4", {E::Low, E::High, E::Max}, true},
    {"ollama", "gpt-oss", {E::Low, E::Medium, E::High}, true},
    {"ollama", "kimi-k2.6", {E::Low, E::Medium, E::High}, true},
    {"ollama", "kimi-k2.7", {E::Low, E::Medium, E::High}, true},
    {"ollama", "nemotron-3", {E::Low, E::Medium, E::High}, true},
    {"ollama", "gemma4", {E::Low, E::Medium, E::High}, true},
    {"ollama", "minimax-m2.7", {E::Low, E::Medium, E::High}, false},
    {"fireworks", "glm-5p3", {E::Low, E::High, E::Max}, false},
    {"fireworks", "glm-5p2", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, true},
    {"fireworks", "glm-5p1", {E::Low, E::Medium, E::High}, true},
    {"fireworks", "glm-4p5", {E::Low, E::Medium, E::High}, true},
    {"fireworks", "glm-4p6", {E::Low, E::Medium, E::High}, true},
    {"fireworks", "glm-4p7", {E::Low, E::Medium, E::High}, true},
    {"fireworks", "qwen3p8-2p4t", {E::Low, E::Medium, E::XHigh}, false},
    {"fireworks", "qwen3p8", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, true},
    {"fireworks", "deepseek-v4", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, true},
    {"fireworks", "deepseek-v3p2", {E::Low, E::Medium, E::High}, true},
    {"fireworks", "kimi-k3", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, true},
    {"nvidia", "glm-5.3", {E::Low, E::High, E::Max}, false},
    {"nvidia", "deepseek-v4.1", {E::Low, E::High, E::Max}, true},
    {"nvidia", "deepseek-v4", {E::High, E::Max}, true},
    {"nvidia", "kimi-k3", {E::Low, E::High, E::Max}, false},
    {"opencode", "kimi-k3", {E::Low, E::High, E::Max}, false},
    {"opencode", "glm-5.3", {E::Low, E::High, E::Max}, false},
    {"opencode", "glm-5.2", {E::High, E::Max}, false},
    {"opencode", "deepseek-v4-pro", {E::High, E::Max}, false},
    {"opencode", "deepseek-v4", {E::Low, E::High, E::Max}, false},
    {"opencode", "qwen3.8", {E::Low, E::Medium, E::XHigh}, false},
    {"opencode", "qwen4-max", {E::Low, E::High, E::XHigh}, false},
    {"cerebras", "qwen-3.8", {E::Low, E::Medium, E::High}, true},
    {"groq", "qwen3.8", {E::Low, E::Medium, E::High}, true},
    {"webwright", "wren-r1", {E::Low, E::Medium}, false},
    {"reflection", "beam", {E::Low, E::Medium, E::High, E::XHigh, E::Max}, false},
};

// These are the exact strings sent to a provider. XHigh is one word without a separator.
std::string_view effort_wire_text(E effort) {
  switch (effort) {
    case E::None: return "none";
    case E::Low: return "low";
    case E::Medium: return "medium";
    case E::High: return "high";
    case E::XHigh: return "xhigh";
    case E::Max: return "max";
  }
  return "none";
}

// An "opencode" row covers every provider whose name begins with that word, so "opencode-zen" and
// "opencode-go" share the same rows. All other rows need the whole name, ignoring case.
bool row_provider_matches(std::string_view row, std::string_view provider) {
  if (row == "opencode") return ascii_lowercase(provider).starts_with("opencode");
  return wendro::ascii::iequals(row, provider);
}


// Branch a): Google's thinking settings under "extra_body".
void write_google_thinking(std::string_view provider, std::optional<E> effort, Json& body) {
  // Thoughts are requested even when the caller gave no effort; only the level is then left out.
  Json thinking = {{"include_thoughts", true}};
  if (effort) {
    // Six levels fold into three: anything up to Low becomes "low", Medium stays, and High, XHigh
    // and Max all become "high". No value here switches thinking off.
    std::string_view level = *effort <= E::Low ? "low" : *effort == E::Medium ? "medium" : "high";
    thinking["thinking_level"] = level;
  }
  Json google = {{"thinking_config", std::move(thinking)}};
  if (wendro::ascii::iequals(provider, "google-vertex")) google["thought_tag_marker"] = "think";
  body["extra_body"] = {{"google", std::move(google)}};
}

// Picks the effort text in a fixed order: the Cloudflare catalog, then the effort table, then the
// general switch. A model with a table row never reaches the switch as long as its row lists at
// least one level.
std::string general_effort_text(std::string_view provider, std::string_view model, E effort) {
  // A Cloudflare model's catalog entry names its own effort; without one the
  // general rules below apply.
  if (wendro::ascii::iequals(provider, "cloudflare"))
    if (auto value = cloudflare_effort_value(model, effort)) return *value;
  if (auto row = model_effort_levels(provider, model)) {
    // Rounds down to the nearest accepted level, and up only when nothing lower exists. With the
    // nvidia "deepseek-v4" row {High, Max}, XHigh gives High, while Low finds no match and takes
    // the first entry, also High. With {Low, Medium, XHigh}, High gives Medium.
    std::optional<E> chosen;
    for (E level : row->accepted)
      if (level <= effort) chosen = level;
    if (!chosen && !row->accepted.empty()) chosen = row->accepted.front();
    if (chosen) return std::string(effort_wire_text(*chosen));
  }
  bool meta_or_tinker = wendro::ascii::iequals(provider, "meta") || wendro::ascii::iequals(provider, "tinker");
  // Fallback for models without a table row. None shares the "low" text, so a caller that wants
  // reasoning off must not come through here; write_effort handles None separately.
  switch (effort) {
    case E::None:
    case E::Low: return "low";
    case E::Medium: return "medium";
    case E::High: return "high";
    case E::XHigh: return meta_or_tinker ? "xhigh" : "high";
    // Max survives as "max" only for ollama. For meta and tinker it drops to "xhigh", and for
    // everyone else to "high".
    case E::Max: return wendro::ascii::iequals(provider, "ollama") ? "max" : meta_or_tinker ? "xhigh" : "high";
  }
  return "high";
}

// The provider branches are tried in order and each one returns, so a request gets the settings of
// a single branch. The Google branch comes first and is the only one that writes something when no
// effort was given.
void write_effort(std::string_view provider, std::string_view model, std::optional<E> effort, Json& body) {
  std::string lowered = ascii_lowercase(model);
  if (uses_google_thinking_config(provider, model)) return write_google_thinking(provider, effort, body);
  if (wendro::ascii::iequals(provider, "xiaomi")) {
    // Only on or off is sent here: Low and Max both give "enabled", and the chosen strength is
    // lost.
    if (effort) body["thinking"] = {{"type", *effort == E::None ? "disabled" : "enabled"}};
    return;
  }
  if (wendro::ascii::iequals(provider, "tinker") && contains(lowered, "nemotron")) {
    // The value is a JSON boolean here, not a level name: Low gives true and None gives false.
    if (effort) body["reasoning_effort"] = *effort != E::None;
    return;
  }
  if (wendro::ascii::iequals(provider, "isoquant")) {
    // When isoquant_effort_name has no name for this model and effort, the key is left out and
    // nothing else is tried.
    if (effort)
      if (auto name = isoquant_effort_name(model, *effort)) body["reasoning_effort"] = *name;
    return;
  }
  if (wendro::ascii::iequals(provider, "minimax")) {
    if (!effort) return;
    // The two settings are independent: for None on an M3 model, "thinking" is written whether or
    // not an effort value was found as well.
    if (auto value = minimax_reasoning_effort_value(model, *effort)) body["reasoning_effort"] = std::string(*value);
    if (*effort == E::None && is_minimax_m3_model(model)) body["thinking"] = {{"type", "disabled"}};
    return;
  }
  if (!effort) return;
  // Everything below tests the raised value and not the requested one, so a None that comes back
  // as a real level is sent as effort text and skips the switch-off rules.
  E raised = raise_effort_for_reasoning_only_models(provider, model, effort).value_or(*effort);
  if (raised != E::None) {
    std::string text = general_effort_text(provider, model, raised);
    if (!text.empty()) body["reasoning_effort"] = text;
    // These models get the switch along with the effort text, the counterpart of the false written
    // for None below.
    if (is_alibaba_deepseek_v4(provider, model)) body["enable_thinking"] = true;
    return;
  }
  // From here on the effort is None, and each provider has its own way to say so. Alibaba stands
  // before the table lookup, so its models get "enable_thinking" false even where their row
  // accepts "none". The two named models are left without any setting.
  if (wendro::ascii::iequals(provider, "alibaba")) {
    if (!contains(lowered, "qwen3.7-max-preview") && !contains(lowered, "qwen3.7-max-2026-05-17"))
      body["enable_thinking"] = false;
  } else if (wendro::ascii::iequals(provider, "cloudflare")) {
    // Only the catalog counts here: without an entry for None the body carries no effort key.
    if (auto value = cloudflare_effort_value(model, E::None)) body["reasoning_effort"] = *value;
  } else if (auto row = model_effort_levels(provider, model); row && row->accepts_none) {
    body["reasoning_effort"] = "none";
  } else if (is_nvidia_nemotron3(provider, model)) {
    body["chat_template_kwargs"] = {{"enable_thinking", false}};
  }
}

void write_tools(const OpenAiCompatConfig& config, const ChatRequest& request, const std::optional<ToolChoice>& choice,
                 Json& body) {
  // Without tools the tool choice is dropped too, even when the caller passed one.
  if (!request.tools || request.tools->empty()) return;
  body["tools"] = chat_function_tools(*request.tools);
  body["tool_choice"] = choice.value_or(ToolChoice::automatic()).to_wire();
  // The key is written only as true; when the flag is off it is absent and the provider's default
  // applies.
  if (config.parallel_tool_calls) body["parallel_tool_calls"] = true;
}

constexpr std::string_view kAlibabaSchemaInstruction =
    "When you produce the final answer, return one JSON object that conforms exactly to this JSON schema, with no "
    "markdown fences or trailing prose:\n";

// Must run after "messages" is filled, since some branches append a system message at the end, and
// before write_streaming, which reads the "response_format" written here.
void write_response_format(std::string_view provider, const ChatRequest& request, Json& body) {
  if (!request.response_format) return;
  const ResponseFormat& format = *request.response_format;
  const bool schema_kind = format.kind == ResponseFormat::Kind::MatchSchema;
  // Names are compared exactly here, which relies on provider_name being lower case. These two
  // take a top-level "format" holding the bare schema, or the word "json" when there is no schema,
  // and never get "response_format".
  if (provider == "ollama" || provider == "local") {
    body["format"] = schema_kind && format.schema ? *format.schema : Json("json");
    return;
  }
  // This reference is held while new keys are added to body, so it needs an object type whose
  // elements stay in place on insertion, as a map-backed one does.
  Json& messages = body["messages"];
  if (schema_kind) {
    // A schema request that carries no schema leaves the body unchanged instead of falling back to
    // plain JSON mode.
    if (!format.schema) return;
    // The schema travels as text in a trailing system message, and the format field asks only for
    // some JSON object. The provider is therefore not handed the schema as a constraint.
    if (is_alibaba_deepseek_v4(provider, request.model)) {
      body["response_format"] = {{"type", "json_object"}};
      messages.push_back({{"role", "system"}, {"content", std::string(kAlibabaSchemaInstruction) + format.schema->dump()}});
      return;
    }
    body["response_format"] = json_schema_response_format(*format.schema, format.strict);
    return;
  }
  body["response_format"] = {{"type", "json_object"}};
  if (wendro::ascii::iequals(provider, "alibaba"))
    messages.push_back({{"role", "system"}, {"content", "Respond with a single JSON object."}});
}

// A missing or oddly shaped format counts as no match, so callers can ask without checking first.
bool format_type_is(const Json& body, std::string_view type) {
  auto format = body.find("response_format");
  if (format == body.end() || !format->is_object()) return false;
  auto kind = format->find("type");
  return kind != format->end() && kind->is_string() && kind->get_ref<const std::string&>() == type;
}

// "stream" and "stream_options" by the provider's streaming policy.
wendro::Status write_streaming(const OpenAiCompatConfig& config, Json& body) {
  // Names are matched exactly, and a provider absent from every list makes the call fail. A new
  // provider therefore has to be added here before it can be used.
  const std::string_view name = config.provider_name;
  const Json usage_option = {{"include_usage", true}};
  static constexpr std::string_view kWithUsage[] = {
      "alibaba", "minimax", "fireworks", "inception", "reflection", "opencode-zen", "opencode-go",
      "google-studio", "google-vertex", "amazon", "nvidia", "byteplus", "isoquant", "meta"};
  if (std::find(std::begin(kWithUsage), std::end(kWithUsage), name) != std::end(kWithUsage)) {
    body["stream"] = true;
    body["stream_options"] = usage_option;
  } else if (name == "groq") {
    // A schema request to groq is sent without streaming and without usage options; plain JSON
    // mode still streams.
    bool stream = !format_type_is(body, "json_schema");
    body["stream"] = stream;
    if (stream) body["stream_options"] = usage_option;
  } else if (name == "cerebras") {
    // The reverse of groq: "json_object" turns streaming off here, while a schema request still
    // streams. No usage option is sent in either case.
    body["stream"] = !format_type_is(body, "json_object");
  } else if (name == "xiaomi" || name == "cloudflare" || name == "featherless") {
    body["stream"] = true;
  } else if (name == "ollama" || name == "local") {
    // parse_uri wants an absolute URI, so a bare path such as "/api/chat" fails here and the
    // parser's message becomes the error.
    auto parsed = boost::urls::parse_uri(config.api_url);
    if (!parsed) return wendro::fail(parsed.error().message());
    std::string path(parsed->path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    bool stream = path != "/api/chat";
    body["stream"] = stream;
    if (stream) body["stream_options"] = usage_option;
  } else if (name != "tinker" && name != "hetzner" && name != "webwright") {
    return wendro::fail(fmt::format("Missing streaming policy for provider {}", name));
  }
  return {};
}

// ---- message conversion ----

std::string attachment_url(const ImageData& data, const std::string& media_type) {
  // Anything that is not a URL is put into a data URL as it stands, so the value must already be
  // base64 text.
  if (data.kind == ImageData::Kind::Url) return data.value;
  return "data:" + media_type + ";base64," + data.value;
}

// Content stays a plain string unless there are attachments. With them it becomes a list: the text
// first, even if empty, then images, then videos, each in their given order.
Json content_of(const Message& message) {
  bool images = message.images && !message.images->empty();
  bool videos = message.videos && !message.videos->empty();
  if (!images && !videos) return message.content;
  Json parts = Json::array({{{"type", "text"}, {"text", message.content}}});
  if (images)
    for (const auto& image : *message.images)
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", attachment_url(image.data, image.media_type)}}}});
  if (videos)
    for (const auto& video : *message.videos)
      parts.push_back({{"type", "video_url"}, {"video_url", {{"url", attachment_url(video.data, video.media_type)}}}});
  return parts;
}

// Returns the "extra_content" stored with an earlier assistant answer, but only if the items are
// tagged with the provider now being called. One provider's data is thus not replayed to another
// after a switch. Only the first item is looked at.
std::optional<Json> provider_extra_content(const Message& message, std::string_view provider) {
  if (message.role != "assistant" || !message.provider_items || !message.provider_items->is_object()) return std::nullopt;
  const Json& items = *message.provider_items;
  auto owner = items.find("provider");
  if (owner == items.end() || !owner->is_string() || owner->get_ref<const std::string&>() != provider)
    return std::nullopt;
  auto list = items.find("items");
  if (list == items.end() || !list->is_array() || list->empty() || !(*list)[0].is_object()) return std::nullopt;
  auto extra = (*list)[0].find("extra_content");
  if (extra == (*list)[0].end()) return std::nullopt;
  return *extra;
}

// A cache mark sits on a content part, so plain text is first turned into a one-part list. Blank
// text is left as a string without a mark, and a message without content, such as an assistant
// turn with only tool calls, is left alone.
void mark_last_part(Json& converted, CacheMarks marks) {
  auto content = converted.find("content");
  if (content == converted.end()) return;
  if (content->is_string()) {
    if (trim_unicode_whitespace(content->get_ref<const std::string&>()).empty()) return;
    *content = Json::array({{{"type", "text"}, {"text", *content}}});
  }
  if (!content->is_array() || content->empty()) return;
  // The mark goes on the last part, which is the last image or video when the message has
  // attachments.
  content->back()["cache_control"] =
      cache_control_json(marks == CacheMarks::OneHour ? std::optional<std::string_view>("1h") : std::nullopt);
}

}  // namespace

// Model names match by substring after lower-casing, so a vendor prefix does not matter. For
// nvidia, "x/DeepSeek-V4.1" takes the "deepseek-v4.1" row because it precedes "deepseek-v4". No
// match means that the table has no opinion, not that effort is refused.
std::optional<EffortLevels> model_effort_levels(std::string_view provider, std::string_view model) {
  std::string lowered = ascii_lowercase(model);
  for (const auto& row : kEffortRules) {
    if (!row_provider_matches(row.provider, provider) || !contains(lowered, row.pattern)) continue;
    return EffortLevels{std::vector<E>(row.levels), row.accepts_none};
  }
  return std::nullopt;
}

bool is_alibaba_deepseek_v4(std::string_view provider, std::string_view model) {
  return wendro::ascii::iequals(provider, "alibaba") && contains(ascii_lowercase(model), "deepseek-v4");
}

bool is_nvidia_nemotron3(std::string_view provider, std::string_view model) {
  return wendro::ascii::iequals(provider, "nvidia") && contains(ascii_lowercase(model), "nemotron-3");
}

// The first model matches as a substring on both Google providers; the second needs the whole name
// and only on google-studio, so a suffixed variant of it does not qualify.
bool uses_google_thinking_config(std::string_view provider, std::string_view model) {
  if (is_google_provider(provider) && contains(ascii_lowercase(model), "gemini-4-argon")) return true;
  return wendro::ascii::iequals(provider, "google-studio") && wendro::ascii::iequals(model, "gemini-4-carbon");
}

bool is_google_provider(std::string_view provider) {
  return wendro::ascii::iequals(provider, "google-studio") || wendro::ascii::iequals(provider, "google-vertex");
}


// With reflection set, each replayed assistant message gets some text: missing or blank thinking
// is replaced by the placeholder. Otherwise missing thinking gives none, while empty recorded
// thinking is passed on as an empty string.
std::optional<std::string> replayed_reasoning_content(bool replay, bool reflection, const Message& message) {
  if (!replay) return std::nullopt;
  const bool has = message.thinking.has_value();
  if (reflection && (!has || trim_unicode_whitespace(message.thinking->content).empty()))
    return std::string("(no reasoning recorded)");
  if (!has) return std::nullopt;
  return message.thinking->content;
}

Json convert_compat_messages(std::vector<Message> messages, std::string_view provider, std::string_view model,
                             CacheMarks marks) {
  // The list is taken by value because this step rewrites it. It must come before the search for
  // the last assistant message, or that index could point at the wrong entry.
  move_tool_images_to_user_messages(messages);
  std::optional<size_t> last_assistant;
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == "assistant") last_assistant = i;
  const bool reflection = wendro::ascii::iequals(provider, "reflection");
  const bool replay = (wendro::ascii::iequals(provider, "alibaba") && alibaba_model_replays_reasoning(model)) ||
                      wendro::ascii::iequals(provider, "xiaomi") || wendro::ascii::iequals(provider, "isoquant") || reflection;
  const bool ollama = wendro::ascii::iequals(provider, "ollama");
  const bool kimi = kimi_model_replays_reasoning(model);

  Json out = Json::array();
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    Json converted = {{"role", message.role}};
    if (message.role == "system" || message.role == "user") {
      converted["content"] = content_of(message);
    } else if (message.role == "tool") {
      // A tool result is sent as plain text; attachments still on it are not read here.
      converted["content"] = message.content;
      if (message.tool_call_id) converted["tool_call_id"] = *message.tool_call_id;
    } else if (message.role == "assistant") {
      if (auto extra = provider_extra_content(message, provider)) converted["extra_content"] = std::move(*extra);
      // The presence of the tool call field decides the shape. Without it, text and attachments go
      // through content_of; with it, only non-blank text is sent, and for blank text the "content"
      // key is left out.
      if (!message.tool_calls) {
        converted["content"] = content_of(message);
      } else {
        if (!trim_unicode_whitespace(message.content).empty()) converted["content"] = message.content;
        if (auto calls = generic_tool_calls_from_json(*message.tool_calls)) {
          Json list = Json::array();
          for (const auto& call : *calls) {
            // Arguments are sent as a string of JSON text, not as a nested object, as the
            // chat-completions format expects.
            Json object = {{"id", call.id},
                           {"type", "function"},
                           {"function", {{"name", call.name}, {"arguments", tool_arguments_json_text(call.arguments)}}}};
            // Extra content kept with a single call goes back onto that same call, apart from the
            // message-level one set above.
            if (call.meta && call.meta->is_object())
              if (auto extra = call.meta->find("extra_content"); extra != call.meta->end())
                object["extra_content"] = *extra;
            list.push_back(std::move(object));
          }
          converted["tool_calls"] = std::move(list);
        }
      }
      // Ollama gets back only the reasoning of the latest assistant message, except for kimi
      // models, which get it for each one that has thinking. The key is "reasoning", not the
      // "reasoning_content" used below.
      if (ollama && message.thinking && (last_assistant == i || kimi)) converted["reasoning"] = message.thinking->content;
      if (auto replayed = replayed_reasoning_content(replay, reflection, message))
        converted["reasoning_content"] = std::move(*replayed);
    } else {
      // A message with an unknown role is logged and skipped, so the result can be shorter than
      // the input.
      log_warning("lumolib::llm::openai_compat", fmt::format("Unknown message role: {}", message.role));
      continue;
    }
    // Marking comes last, once "content" has its final shape.
    if (marks != CacheMarks::Off && message.cached) mark_last_part(converted, marks);
    out.push_back(std::move(converted));
  }
  return out;
}

// The order of steps matters: the messages must exist before the response format may append to
// them, and streaming is decided last because it depends on the chosen format.
wendro::Result<Json> build_compat_chat_body(const OpenAiCompatConfig& config, const ChatRequest& request,
                                            const std::optional<ToolChoice>& choice) {
  const std::string_view provider = config.provider_name;
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = convert_compat_messages(request.messages, provider, request.model, config.cache_marks);
  // Zero means no limit was requested, so the key is left out instead of being sent as 0.
  if (request.max_tokens != 0) body["max_tokens"] = request.max_tokens;
  // Asks ollama to keep the model loaded for one hour with extended cache retention, otherwise for
  // five minutes.
  if (provider == "ollama")
    body["keep_alive"] = format_duration_with_unit(
        {request.extended_cache_retention ? 1u : 5u,
         request.extended_cache_retention ? DurationWithUnit::Unit::Hours : DurationWithUnit::Unit::Minutes});
  write_effort(provider, request.model, request.reasoning_effort, body);
  write_tools(config, request, choice, body);
  write_response_format(provider, request, body);
  // On a streaming error the body built so far is discarded and only the error is returned.
  if (auto streaming = write_streaming(config, body); !streaming) return tl::unexpected(streaming.error());
  return body;
}

}  // namespace lumolib::llm
