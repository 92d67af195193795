/*
 * Talks to Kimi models in one of two wire formats and turns the answers into ProviderResponse.
 * chat_completion hands run_own_chat_mode the endpoint resolver, a configuration for the Anthropic
 * format and moonshot_chat_mode for the chat-completions format. In the latter,
 * build_moonshot_request converts messages and tools into a typed body, the exchange sends it, and
 * the parsed answer is then priced and unpacked. Both formats share the price table and the effort
 * mapping. Video and strict-schema support depend on which format the environment selects.
 */
#include "lumolib/llm/providers/moonshot.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/providers/schema_defs.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kMoonshotTarget = "lumolib::llm::providers::moonshot";
using wendro::codec::JsonValue;

bool is_kimi_k3(std::string_view model) { return model_contains(model, "kimi-k3"); }

uint8_t moonshot_image_support(std::string_view) { return 1; }

// With 1,000 input tokens and cache writes of 200 and 300, 1,500 tokens are charged as input and
// none as cache writes.
std::optional<double> moonshot_compat_cost(std::string_view model, const CompatUsageCounts& usage) {
  auto prices = lookup_price_table(model, moonshot_price_table());
  if (!prices) return std::nullopt;
  // Cache writes are charged at the input price.
  return cost_at_prices(*prices, usage.input_tokens + usage.cache_write_5m_tokens + usage.cache_write_1h_tokens, 0,
                        usage.cache_read_tokens, usage.output_tokens);
}

// Images come before videos whatever their order in the conversation. One URL entry fails the
// whole message, and with it build_moonshot_request.
wendro::Result<std::vector<Json>> moonshot_media_parts(const Message& message, std::string_view model) {
  std::vector<Json> parts;
  if (message.images)
    for (const auto& image : *message.images) {
      if (image.data.kind == ImageData::Kind::Url)
        return wendro::fail(fmt::format(
            "moonshot model {} takes image data inline only: a URL image is refused rather than dropped", model));
      parts.push_back(Json{{"image_url", {{"url", fmt::format("data:{};base64,{}", image.media_type, image.data.value)}}},
                           {"type", "image_url"}});
    }
  if (message.videos)
    for (const auto& video : *message.videos) {
      if (video.data.kind == ImageData::Kind::Url)
        return wendro::fail(fmt::format(
            "moonshot model {} takes video data inline only: a URL video is refused rather than dropped", model));
      parts.push_back(Json{{"type", "video_url"},
                           {"video_url", {{"url", fmt::format("data:{};base64,{}", video.media_type, video.data.value)}}}});
    }
  return parts;
}

// `content` from a parts list: absent when empty, the text alone when the
// only part is the text part, else the list.
std::optional<JsonValue> moonshot_content_of(std::vector<Json> parts) {
  if (parts.empty()) return std::nullopt;
  // A lone text part "hi" becomes the plain string "hi"; a lone image stays a one-element list.
  if (parts.size() == 1 && parts[0].value("type", "") == "text") return JsonValue(parts[0]["text"]);
  return JsonValue(Json(std::move(parts)));
}

// One request message; none for a role the endpoint does not know.
wendro::Result<std::optional<MoonshotMessage>> moonshot_message(const Message& message, std::string_view model) {
  // There are three outcomes: an error, an empty optional that tells the caller to skip the
  // message, or a converted message.
  MoonshotMessage out;
  out.role = message.role;
  // Returns before media is looked at, so images on a tool message must already have been moved to
  // a user message, as build_moonshot_request does.
  if (message.role == "tool") {
    out.content = JsonValue(Json(message.content));
    out.tool_call_id = message.tool_call_id;
    out.name = message.name;
    return std::optional<MoonshotMessage>(std::move(out));
  }
  if (message.role != "system" && message.role != "user" && message.role != "assistant") {
    log_warning(kMoonshotTarget, fmt::format("Unknown message role: {}", message.role));
    return std::optional<MoonshotMessage>();
  }
  auto media = moonshot_media_parts(message, model);
  if (!media) return tl::unexpected(media.error());
  const bool with_calls = message.role == "assistant" && message.tool_calls.has_value();
  std::vector<Json> parts;
  // Blank text next to tool calls is left out, so without media the message has no content at all.
  // Without tool calls even an empty text is kept and sent as "".
  if (!with_calls || !blank(message.content)) parts.push_back(Json{{"text", message.content}, {"type", "text"}});
  for (Json& part : *media) parts.push_back(std::move(part));
  out.content = moonshot_content_of(std::move(parts));
  if (!with_calls) {
    // A plain assistant turn carries its reasoning only for models that replay it; a turn with
    // tool calls, further down, carries it for every model.
    if (message.role == "assistant" && kimi_model_replays_reasoning(model) && message.thinking)
      out.reasoning_content = message.thinking->content;
    return std::optional<MoonshotMessage>(std::move(out));
  }
  // Stored calls may be in the library's generic form or already in Moonshot's wire form, so the
  // second is tried when the first yields nothing. If neither can be read, tool_calls stays unset.
  auto generic = parse_generic_tool_calls(message.tool_calls, "moonshot");
  if (!generic.empty()) {
    std::vector<MoonshotToolCall> calls;
    for (const auto& call : generic)
      calls.push_back(MoonshotToolCall{call.id, "function", {call.name, tool_arguments_json_text(call.arguments)}});
    out.tool_calls = std::move(calls);
  } else if (auto wire = read_moonshot_tool_calls(*message.tool_calls)) {
    out.tool_calls = std::move(*wire);
  }
  if (message.thinking) out.reasoning_content = message.thinking->content;
  return std::optional<MoonshotMessage>(std::move(out));
}

wendro::Result<std::vector<MoonshotTool>> convert_moonshot_tools(const std::vector<ToolDefinition>& tools) {
  // Sorting a copy by name gives the same request for the same set of uniquely named tools,
  // whatever order the caller lists them in. The stable sort keeps equal names in their given
  // order.
  std::vector<ToolDefinition> sorted = tools;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  std::vector<MoonshotTool> out;
  for (const auto& tool : sorted) {
    // One schema that cannot be converted fails the whole list, rather than sending the request
    // with a tool missing.
    auto parameters = schema_without_defs(tool.parameters, tool.name);
    if (!parameters) return tl::unexpected(parameters.error());
    out.push_back(MoonshotTool{"function", {tool.name, tool.description, JsonValue(std::move(*parameters))}});
  }
  return out;
}

std::optional<Json> moonshot_response_format(const ChatRequest& request) {
  if (!request.response_format) return std::nullopt;
  const Json* schema = request.requested_schema();
  // JSON was asked for without a schema, so the model is merely told to answer with a JSON object.
  if (!schema) return Json{{"type", "json_object"}};
  const bool strict = request.response_format->strict;
  Json shape = {{"name", "schema"}, {"schema", prepare_response_schema(*schema, strict)}};
  // The key is written only when strict is on; otherwise it is absent rather than false.
  if (strict) shape["strict"] = true;
  return Json{{"json_schema", std::move(shape)}, {"type", "json_schema"}};
}

std::vector<LlmToolCall> convert_moonshot_tool_calls(const std::vector<MoonshotToolCall>& calls,
                                                     const Redactor& redactor) {
  std::vector<LlmToolCall> out;
  for (const auto& call : calls) {
    if (call.type != "function") {
      // The type text comes from the server, so it goes through the redactor before it reaches the
      // log. The call itself is skipped and the remaining ones are still converted.
      log_warning(kMoonshotTarget,
                  fmt::format("Unexpected tool type '{}' from Moonshot API", redactor.apply(call.type)));
      continue;
    }
    out.push_back(LlmToolCall{call.id, call.function.name, parse_tool_call_arguments(call.function.arguments)});
  }
  return out;
}

wendro::Result<ProviderResponse> moonshot_chat_mode(const ChatRequest& request, const std::string& key,
                                                    const std::string& url) {
  auto exchange = exchange_chat_mode(request, key, url, key_variable_of("moonshot"), "Moonshot AI",
                                     build_moonshot_request, moonshot_request_text);
  if (!exchange) return tl::unexpected(exchange.error());
  // Refers into exchange, which therefore has to outlive the uses below.
  const Redactor& redactor = exchange->redactor;
  auto parsed = read_moonshot_response(exchange->sent.answer.body);
  if (!parsed) return tl::unexpected(redact_error(parsed.error(), redactor));
  // Rebuilt from the parsed record, not from the received text. It stays modifiable until the end,
  // because converted tool calls are attached to it before it is stored.
  Json raw = moonshot_response_json(*parsed);
  // Must come before front(), which is undefined on an empty list.
  if (parsed->choices.empty()) return wendro::fail("No choices in Moonshot response");
  const MoonshotChoice& choice = parsed->choices.front();
  const MoonshotMessage& message = choice.message;

  ProviderResponse response;
  TokenUsage usage;
  if (parsed->usage) usage = moonshot_token_usage(*parsed->usage, request.model);
  // Set after the usage conversion, which returns a fresh TokenUsage and would overwrite the time.
  // An answer without usage still gets its time recorded.
  usage.request_time_ms = exchange->sent.request_ms;
  response.content = moonshot_content_text(message.content);
  if (message.tool_calls) {
    response.tool_calls = convert_moonshot_tool_calls(*message.tool_calls, redactor);
    attach_tool_calls_json(raw, *response.tool_calls, std::nullopt);
  }
  // Needs the reasoning count, so usage has to be filled in first.
  if (message.reasoning_content) response.thinking = ThinkingBlock{*message.reasoning_content, usage.reasoning_tokens};
  response.finish_reason = choice.finish_reason;
  response.response_id = parsed->id;
  response.structured_output = parse_structured_output(response.content);
  response.exchange = new_provider_exchange(moonshot_request_json(exchange->body), std::move(raw), usage, "moonshot");
  return response;
}

}  // namespace

// Specific names precede the general ones they contain: "kimi-k3.1-pro-highspeed" also contains
// "kimi-k3.1-pro", whose prices differ. Static storage keeps the returned span valid.
std::span<const PriceRow> moonshot_price_table() {
  static constexpr PriceRow rows[] = {
      {"kimi-k3.1-pro-highspeed", {4.0, 20.0, 4.0, 0.2}},
      {"kimi-k3.1-pro", {2.0, 10.0, 2.0, 0.2}},
      {"kimi-k3", {3.0, 15.0, 3.0, 0.3}},
      {"kimi-k2.7-code-highspeed", {1.9, 8.0, 1.9, 0.38}},
      {"kimi-k2.7", {0.95, 4.0, 0.95, 0.19}},
      {"kimi-k2.6", {0.95, 4.0, 0.95, 0.16}},
  };
  return rows;
}

wendro::Result<DualModeEndpoint> resolve_moonshot_endpoint() {
  static const std::string anthropic = std::string(kMoonshotHost) + "/anthropic/v1/messages";
  static const std::string openai = std::string(kMoonshotHost) + "/v1/chat/completions";
  return resolve_dual_mode_endpoint("MOONSHOT_API_MODE", "MOONSHOT_API_URL", {ApiMode::Anthropic, anthropic, openai});
}

// An endpoint that cannot be resolved counts as not in chat mode, so the capability checks built
// on this answer false instead of reporting an error.
bool moonshot_chat_mode_active() {
  auto endpoint = resolve_moonshot_endpoint();
  return endpoint && endpoint->mode == ApiMode::OpenAi;
}

// Serves both formats: apply_moonshot_effort writes the text into the Anthropic body, and
// build_moonshot_request into reasoning_effort.
std::optional<std::string> kimi_effort_value(std::string_view model, std::optional<ReasoningEffort> effort) {
  if (!effort || !is_kimi_k3(model)) return std::nullopt;
  return std::string(three_step_effort(*effort));
}

void apply_moonshot_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body) {
  if (auto text = kimi_effort_value(model, effort)) set_output_effort(body, *text);
}

// Takes no cache-write count, since the chat-mode usage record has none.
std::optional<double> moonshot_call_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_read_tokens,
                                         uint64_t output_tokens) {
  auto prices = lookup_price_table(model, moonshot_price_table());
  if (!prices) return std::nullopt;
  return cost_at_prices(*prices, input_tokens, 0, cache_read_tokens, output_tokens);
}

// Applies to the Anthropic format. Video is refused here, which is why
// MoonshotProvider::supports_video requires chat mode.
const AnthropicCompatConfig& moonshot_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "moonshot",
      .default_system = "",
      .image_support = moonshot_image_support,
      .supports_video = never,
      .supports_native_output_format = never,
      .apply_reasoning = apply_moonshot_effort,
      .estimate_cost = moonshot_compat_cost,
      .cache_mode = 0,
      .requires_max_tokens = true,
  };
  return config;
}

wendro::Result<MoonshotRequest> build_moonshot_request(const ChatRequest& request) {
  // Works on a copy because the next step rearranges messages. That step must precede the
  // conversion, which ignores images on tool messages.
  std::vector<Message> messages = request.messages;
  move_tool_images_to_user_messages(messages);
  MoonshotRequest body;
  body.model = request.model;
  for (const Message& message : messages) {
    auto converted = moonshot_message(message, request.model);
    if (!converted) return tl::unexpected(converted.error());
    // Messages with an unknown role come back empty and are dropped here.
    if (*converted) body.messages.push_back(std::move(**converted));
  }
  // Zero means no limit was requested, so neither field is sent. K3 models take the limit under a
  // different name, and at most one of the two is set.
  if (request.max_tokens != 0) {
    if (is_kimi_k3(request.model)) body.max_completion_tokens = request.max_tokens;
    else body.max_tokens = request.max_tokens;
  }
  body.reasoning_effort = kimi_effort_value(request.model, request.reasoning_effort);
  body.stream = true;
  // A streamed answer in this format reports token counts only on request; without them the answer
  // could not be priced.
  body.stream_options = JsonValue(Json{{"include_usage", true}});
  if (auto format = moonshot_response_format(request)) body.response_format = JsonValue(std::move(*format));
  // An empty tool list is treated like no list, so tool_choice is never sent without tools.
  if (request.tools && !request.tools->empty()) {
    auto tools = convert_moonshot_tools(*request.tools);
    if (!tools) return tl::unexpected(tools.error());
    body.tools = std::move(*tools);
    body.tool_choice = JsonValue(Json("auto"));
  }
  // Only an explicit None turns thinking off; a request that gives no effort takes the enabled
  // branch.
  if (model_contains(request.model, "kimi-k2.6")) {
    body.thinking = request.reasoning_effort == ReasoningEffort::None
                        ? JsonValue(Json{{"type", "disabled"}})
                        : JsonValue(Json{{"keep", "all"}, {"type", "enabled"}});
  }
  return body;
}

// Text pieces are joined without a separator, so "Hel" and "lo" give "Hello". Array elements that
// are not objects are skipped, and absent content or another JSON type gives an empty string.
std::string moonshot_content_text(const std::optional<JsonValue>& content) {
  if (!content) return "";
  const Json& value = content->get();
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_array())
    for (const Json& element : value)
      if (element.is_object())
        if (auto text = json_text_field(element)) out += *text;
  return out;
}

// Splits the reported totals into parts that do not overlap. A prompt of 1,000 with 300 cached and
// a completion of 200 with 50 reasoning give input 700, cached 300, output 150 and reasoning 50.
// The cost uses the full completion of 200, so reasoning is charged as output.
TokenUsage moonshot_token_usage(const MoonshotUsage& usage, std::string_view model) {
  TokenUsage out;
  // The cached count may be reported in the details, at the top level or in both; taking the
  // larger avoids counting it twice.
  out.cached_tokens = usage.prompt_tokens_details
                          ? std::max(usage.prompt_tokens_details->cached_tokens, usage.cached_tokens)
                          : usage.cached_tokens;
  // Cached tokens beyond the prompt give zero input instead of a negative difference. Capping
  // reasoning at the completion count below protects the output subtraction likewise.
  out.input_tokens = usage.prompt_tokens > out.cached_tokens ? usage.prompt_tokens - out.cached_tokens : 0;
  if (usage.completion_tokens_details)
    out.reasoning_tokens = std::min(usage.completion_tokens_details->reasoning_tokens, usage.completion_tokens);
  out.output_tokens = usage.completion_tokens - out.reasoning_tokens;
  out.total_tokens = usage.total_tokens;
  out.cost = moonshot_call_cost(model, out.input_tokens, out.cached_tokens, usage.completion_tokens);
  return out;
}

bool MoonshotProvider::supports_model(std::string_view model) const {
  // One matching row is enough, so row order plays no part here.
  for (const auto& row : moonshot_price_table())
    if (model_contains(model, row.pattern)) return true;
  return false;
}

wendro::Result<std::string> MoonshotProvider::api_key() const {
  return dual_mode_api_key("moonshot", key_variable_of("moonshot"));
}

bool MoonshotProvider::supports_caching(std::string_view model) const {
  return model_contains(model, "kimi-k2") || model_contains(model, "kimi-k3");
}

// The request for a long lifetime is ignored: caching models get 180 seconds either way.
std::optional<Duration> MoonshotProvider::cache_ttl(std::string_view model, bool) const {
  if (!supports_caching(model)) return std::nullopt;
  return seconds(180);
}

uint64_t MoonshotProvider::max_input_tokens(std::string_view model) const {
  if (model_contains(model, "kimi-k3")) return 1048576;
  if (model_contains(model, "kimi-k2")) return 262144;
  return 128000;
}

// A model missing from the reference limits is reported as having no video support.
bool MoonshotProvider::supports_video(std::string_view model) const {
  if (!moonshot_chat_mode_active()) return false;
  auto limits = reference_model_limits(model);
  return limits && limits->video;
}

// Narrower than the other K3 checks: plain "kimi-k3" does not qualify, nor does a K3.1 model in
// the Anthropic format.
bool MoonshotProvider::supports_strict_schema(std::string_view model) const {
  return moonshot_chat_mode_active() && model_contains(model, "kimi-k3.1");
}

std::optional<ModelPricing> MoonshotProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, moonshot_price_table());
}

wendro::Result<ProviderResponse> MoonshotProvider::chat_completion(ChatRequest request) const {
  return run_own_chat_mode(*this, std::move(request), resolve_moonshot_endpoint, moonshot_compat_config(), moonshot_chat_mode);
}

}  // namespace lumolib::llm
