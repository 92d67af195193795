/*
 * Turns a chat request into DeepSeek's own chat-completions body, sends it and reads the answer
 * back, and supplies the settings for the Anthropic-compatible route.
 * DeepSeekProvider::chat_completion hands the endpoint resolver, those settings and
 * deepseek_chat_mode to the shared dual-mode runner. In chat mode build_deepseek_request converts
 * the messages one by one, and deepseek_chat_mode reads the reply both as raw JSON and as typed
 * records. Both routes price usage with the table in force at that moment, so equal calls made at
 * different hours can cost different amounts.
 */
#include "lumolib/llm/providers/deepseek.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kDeepseekTarget = "lumolib::llm::providers::deepseek";
// Used by supports_model alone. A name added here also gets vision unless deepseek_supports_vision
// excludes it, because that test names only the models without it.
constexpr std::string_view kDeepseekPatterns[] = {"deepseek-flash", "deepseek-v4-flash", "deepseek-v4-pro"};
using wendro::codec::JsonValue;

uint8_t deepseek_image_support(std::string_view model) { return deepseek_supports_vision(model) ? 2 : 0; }

// Cost hook for the Anthropic-compatible route. It shares deepseek_call_cost with chat mode, so
// the two routes cannot drift apart in price.
std::optional<double> deepseek_compat_cost(std::string_view model, const CompatUsageCounts& usage) {
  return deepseek_call_cost(deepseek_prices_now(), model, usage.input_tokens, usage.cache_read_tokens,
                            usage.output_tokens);
}

// A linked image keeps its address, while any other kind is inlined as a data URL such as
// "data:image/png;base64,...". The stored value is pasted in unchanged, so it must already be
// base64.
std::string deepseek_media_url(const ImageAttachment& image) {
  if (image.data.kind == ImageData::Kind::Url) return image.data.value;
  return fmt::format("data:{};base64,{}", image.media_type, image.data.value);
}

// Converts one recorded message to its wire form. Plain messages carry their content as a JSON
// string; messages with images carry an array of parts instead. Fails only when a recorded tool
// call cannot be read.
wendro::Result<DeepSeekMessage> deepseek_message(const Message& message, bool offers_tools) {
  DeepSeekMessage out;
  out.role = message.role;
  if (message.images && !message.images->empty()) {
    // The text part comes first and is present even when the text is empty, so a message with two
    // images yields three parts.
    Json parts = Json::array({Json{{"text", message.content}, {"type", "text"}}});
    for (const auto& image : *message.images)
      parts.push_back(Json{{"image_url", {{"url", deepseek_media_url(image)}}}, {"type", "image_url"}});
    out.content = JsonValue(std::move(parts));
  } else {
    out.content = JsonValue(Json(message.content));
  }
  // Earlier reasoning is replayed only for assistant turns of a request that offers tools;
  // otherwise the field stays unset.
  if (offers_tools && message.role == "assistant" && message.thinking) out.reasoning_content = message.thinking->content;
  if (message.tool_calls) {
    // A recorded call that cannot be read would leave its tool result
    // orphaned on the wire, which the endpoint refuses; say so here instead.
    auto calls = require_generic_tool_calls(*message.tool_calls, "deepseek");
    if (!calls) return tl::unexpected(calls.error());
    std::vector<DeepSeekToolCall> wire;
    for (const auto& call : *calls)
      wire.push_back(DeepSeekToolCall{call.id, "function", {call.name, tool_arguments_json_text(call.arguments)}});
    out.tool_calls = std::move(wire);
  }
  out.tool_call_id = message.tool_call_id;
  out.name = message.name;
  return out;
}

// Calls of a type other than "function" are logged and dropped, so the result can be shorter than
// the input, or empty.
std::vector<LlmToolCall> convert_deepseek_tool_calls(const std::vector<DeepSeekToolCall>& calls,
                                                     const Redactor& redactor) {
  std::vector<LlmToolCall> out;
  for (const auto& call : calls) {
    if (call.type != "function") {
      log_warning(kDeepseekTarget, fmt::format("Unexpected tool type: {}", redactor.apply(call.type)));
      continue;
    }
    out.push_back(LlmToolCall{call.id, call.function.name, parse_tool_call_arguments(call.function.arguments)});
  }
  return out;
}

// The first `limit` characters (code points) of a text.
std::string first_characters(std::string_view text, size_t limit) {
  size_t count = 0, at = 0;
  while (at < text.size() && count < limit) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++count;
  }
  return std::string(text.substr(0, at));
}

// Runs one chat-mode call from request to ProviderResponse. Errors built from the answer body pass
// through the redactor before they are returned, since the body may echo the key.
wendro::Result<ProviderResponse> deepseek_chat_mode(const ChatRequest& request, const std::string& key,
                                                    const std::string& url) {
  auto exchange = exchange_chat_mode(request, key, url, key_variable_of("deepseek"), "DeepSeek", build_deepseek_request,
                                     deepseek_request_text);
  if (!exchange) return tl::unexpected(exchange.error());
  const Redactor& redactor = exchange->redactor;
  auto document = parse_response_json(exchange->sent.answer.body, request.per_call_api_key);
  if (!document) return tl::unexpected(redact_error(document.error(), redactor));
  auto parsed = read_deepseek_response(exchange->sent.answer.body);
  if (!parsed) {
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw while this error is being built.
    std::string shown = first_characters(document->dump(-1, ' ', false, Json::error_handler_t::replace), 500);
    return wendro::fail(redactor.apply(fmt::format("DeepSeek API response deserialization error: {} — response: {}",
                                                   parsed.error().to_string(), shown)));
  }
  // An empty choices list parses without error, so it must be ruled out before front() is called.
  if (parsed->choices.empty()) return wendro::fail("No choices in DeepSeek response");
  const DeepSeekMessage& message = parsed->choices.front().message;

  ProviderResponse response;
  if (message.content && message.content->get().is_string()) response.content = message.content->get().get<std::string>();
  // The raw document is moved out here, so nothing below may read it through document again. The
  // typed copy in parsed stays valid, and message still refers into it.
  Json raw = std::move(*document);
  if (message.tool_calls) {
    response.tool_calls = convert_deepseek_tool_calls(*message.tool_calls, redactor);
    attach_tool_calls_json(raw, *response.tool_calls, std::nullopt);
  }
  TokenUsage usage;
  // Without a usage block the counts keep their defaults and only the request time is filled in.
  if (parsed->usage) usage = deepseek_token_usage(*parsed->usage, request.model, deepseek_prices_now());
  usage.request_time_ms = exchange->sent.request_ms;
  response.exchange = new_provider_exchange(deepseek_request_json(exchange->body), std::move(raw), usage, "deepseek");
  response.thinking = deepseek_thinking_block(message.reasoning_content);
  response.finish_reason = parsed->choices.front().finish_reason;
  response.structured_output = parse_structured_output(response.content);
  return response;
}

}  // namespace

bool deepseek_supports_vision(std::string_view model) { return !model_contains(model, "deepseek-v4-pro"); }

std::span<const PriceRow> deepseek_prices_now() { return time_window_price_table(std::chrono::system_clock::now()); }

// Without overriding variables the Anthropic mode is chosen. The two default addresses are built
// on the first call and kept for the life of the process.
wendro::Result<DualModeEndpoint> resolve_deepseek_endpoint() {
  static const std::string anthropic = std::string(kDeepseekHost) + "/anthropic/v1/messages";
  static const std::string openai = std::string(kDeepseekHost) + "/chat/completions";
  return resolve_dual_mode_endpoint("DEEPSEEK_API_MODE", "DEEPSEEK_API_URL",
                                    {ApiMode::Anthropic, anthropic, openai});
}

// A model missing from the table gives no cost at all, which keeps an unknown price distinct from
// a free call.
std::optional<double> deepseek_call_cost(std::span<const PriceRow> table, std::string_view model,
                                         uint64_t input_tokens, uint64_t cache_read_tokens, uint64_t output_tokens) {
  auto prices = lookup_price_table(model, table);
  if (!prices) return std::nullopt;
  return cost_at_prices(*prices, input_tokens, 0, cache_read_tokens, output_tokens);
}

std::optional<std::string> deepseek_effort_value(std::optional<ReasoningEffort> effort) {
  if (!effort || *effort == ReasoningEffort::None) return std::nullopt;
  return std::string(three_step_effort(*effort));
}

// Writes the Anthropic-style fields. No effort leaves the body untouched, ReasoningEffort::None
// disables thinking explicitly, and any other effort sets both fields. The dereference below is
// sound because deepseek_effort_value is empty only for the two cases already handled.
void apply_deepseek_thinking(std::string_view, std::optional<ReasoningEffort> effort, Json& body) {
  if (!effort) return;
  if (*effort == ReasoningEffort::None) {
    body["thinking"] = Json{{"type", "disabled"}};
    return;
  }
  body["output_config"] = Json{{"effort", *deepseek_effort_value(effort)}};
  body["thinking"] = Json{{"type", "enabled"}};
}

// Blank reasoning counts as none. The second field is the byte length divided by four, so 400
// bytes give 100; multibyte text counts higher than its characters.
std::optional<ThinkingBlock> deepseek_thinking_block(const std::optional<std::string>& reasoning) {
  if (!reasoning || trim_unicode_whitespace(*reasoning).empty()) return std::nullopt;
  return ThinkingBlock{*reasoning, reasoning->size() / 4};
}

const AnthropicCompatConfig& deepseek_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "deepseek",
      .default_system = "",
      .image_support = deepseek_image_support,
      .supports_video = never,
      .supports_native_output_format = never,
      .apply_reasoning = apply_deepseek_thinking,
      .estimate_cost = deepseek_compat_cost,
      .cache_mode = 0,
      .requires_max_tokens = false,
  };
  return config;
}

wendro::Result<DeepSeekRequest> build_deepseek_request(const ChatRequest& request) {
  std::vector<Message> messages = request.messages;
  // Works on the local copy, leaving the caller's request unchanged. It has to run before the
  // loop, which would otherwise write the images into the tool messages themselves.
  move_tool_images_to_user_messages(messages);
  const bool offers_tools = request.tools && !request.tools->empty();
  DeepSeekRequest body;
  body.model = request.model;
  for (const Message& message : messages) {
    auto converted = deepseek_message(message, offers_tools);
    if (!converted) return tl::unexpected(converted.error());
    body.messages.push_back(std::move(*converted));
  }
  // Zero means no limit was requested, so the field is left out of the body.
  if (request.max_tokens != 0) body.max_tokens = request.max_tokens;
  body.stream = true;
  // In a streamed answer the token counts arrive only when they are asked for.
  body.stream_options = JsonValue(Json{{"include_usage", true}});
  if (request.response_format) body.response_format = JsonValue(Json{{"type", "json_object"}});
  if (offers_tools) {
    std::vector<DeepSeekTool> tools;
    for (const auto& tool : *request.tools)
      tools.push_back(DeepSeekTool{"function", {tool.name, tool.description, JsonValue(tool.parameters)}});
    body.tools = std::move(tools);
  }
  body.reasoning_effort = deepseek_effort_value(request.reasoning_effort);
  // An absent effort compares unequal to None, so chat mode enables thinking by default and sends
  // no effort text.
  bool disabled = request.reasoning_effort == ReasoningEffort::None;
  body.thinking = JsonValue(Json{{"type", disabled ? "disabled" : "enabled"}});
  return body;
}

// Splits the counts so that cached and fresh input do not overlap, nor do reasoning and visible
// output. With 1000 prompt tokens, 600 cached and no miss count, input is 400. With 300 completion
// tokens, 120 of them reasoning, output is 180.
TokenUsage deepseek_token_usage(const DeepSeekUsage& usage, std::string_view model, std::span<const PriceRow> table) {
  TokenUsage out;
  if (usage.prompt_cache_hit_tokens != 0) out.cached_tokens = usage.prompt_cache_hit_tokens;
  else if (usage.prompt_tokens_details) out.cached_tokens = usage.prompt_tokens_details->cached_tokens;
  if (usage.prompt_cache_miss_tokens != 0) out.input_tokens = usage.prompt_cache_miss_tokens;
  else out.input_tokens = usage.prompt_tokens > out.cached_tokens ? usage.prompt_tokens - out.cached_tokens : 0;
  // Capping reasoning at the completion count keeps the unsigned subtraction below from wrapping.
  if (usage.completion_tokens_details)
    out.reasoning_tokens = std::min(usage.completion_tokens_details->reasoning_tokens, usage.completion_tokens);
  out.output_tokens = usage.completion_tokens - out.reasoning_tokens;
  out.total_tokens = usage.total_tokens;
  // Priced on the full completion count, because output_tokens no longer includes the reasoning
  // share.
  out.cost = deepseek_call_cost(table, model, out.input_tokens, out.cached_tokens, usage.completion_tokens);
  return out;
}

bool DeepSeekProvider::supports_model(std::string_view model) const {
  return model_matches_any_pattern(model, kDeepseekPatterns);
}

wendro::Result<std::string> DeepSeekProvider::api_key() const {
  return dual_mode_api_key("deepseek", key_variable_of("deepseek"));
}

bool DeepSeekProvider::supports_vision(std::string_view model) const { return deepseek_supports_vision(model); }

// The answer depends on the clock, so a caller that stores it may hold a price that no longer
// applies.
std::optional<ModelPricing> DeepSeekProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, deepseek_prices_now());
}

wendro::Result<ProviderResponse> DeepSeekProvider::chat_completion(ChatRequest request) const {
  return run_own_chat_mode(*this, std::move(request), resolve_deepseek_endpoint, deepseek_compat_config(), deepseek_chat_mode);
}

}  // namespace lumolib::llm
