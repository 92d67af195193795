/*
 * Serves GLM models over two kinds of endpoint and normalises the chat-completions answers into
 * ProviderResponse. chat_completion hands run_own_chat_mode an endpoint resolver, the settings for
 * the Anthropic-compatible mode and zai_chat_mode for the other one. In chat mode a request is
 * checked, turned into a ZaiRequest, written as JSON and sent, and zai_answer then turns the body
 * into content, reasoning, tool calls and usage. Both modes price their tokens through
 * zai_request_cost, so they share one table and one price cut-off. The model tests work on name
 * patterns, so the order in which patterns are tried matters throughout.
 */
#include "lumolib/llm/providers/zai.hpp"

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

constexpr std::string_view kZaiTarget = "lumolib::llm::providers::zai";
// 2026-09-09 16:00:00 UTC: glm-5.3-flash's introductory price ends.
constexpr std::chrono::sys_seconds kFlashPriceEnds{std::chrono::seconds(1788969600)};
using wendro::codec::JsonValue;

uint8_t zai_image_support(std::string_view) { return 0; }

// Reads the clock when the cost is worked out, so a price that changes with time follows the
// moment of the answer.
std::optional<double> zai_compat_cost(std::string_view model, const CompatUsageCounts& usage) {
  return zai_request_cost(model, usage.input_tokens, usage.cache_read_tokens, usage.output_tokens,
                          std::chrono::system_clock::now());
}

// The glm-5v test has to come first, because "glm-5v-turbo" also contains "glm-5" and would
// otherwise count as a preserved-thinking model. The "glm-5" pattern also takes in the point
// releases such as glm-5.2 and glm-5.4.
bool zai_preserved_thinking_model(std::string_view model) {
  if (model_contains(model, "glm-5v")) return false;
  return model_contains(model, "glm-5") || model_contains(model, "glm-4.7");
}

// Preserved-thinking models also get clear_thinking=false. This goes together with zai_message,
// which sends earlier assistant reasoning back as reasoning_content.
Json zai_enabled_thinking(std::string_view model) {
  if (zai_preserved_thinking_model(model)) return Json{{"clear_thinking", false}, {"type", "enabled"}};
  return Json{{"type", "enabled"}};
}

// Maps the effort to the word sent in reasoning_effort. For names containing "glm-5.3" the
// in-between levels step down: Medium becomes "low" and XHigh becomes "high", while other models
// get "medium" and "xhigh". build_zai_request handles None before it calls this, by disabling
// thinking.
std::string zai_effort_text(std::string_view model, ReasoningEffort effort) {
  const bool glm53 = model_contains(model, "glm-5.3");
  switch (effort) {
    case ReasoningEffort::None:
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return glm53 ? "low" : "medium";
    case ReasoningEffort::High: return "high";
    case ReasoningEffort::XHigh: return glm53 ? "high" : "xhigh";
    case ReasoningEffort::Max: return "max";
  }
  // Reached only by a value outside the enumerators above.
  return "low";
}

// A URL image is passed through untouched; other image data is taken as base64 text and wrapped,
// giving for example "data:image/png;base64,...".
std::string zai_media_url(const ImageAttachment& image) {
  if (image.data.kind == ImageData::Kind::Url) return image.data.value;
  return fmt::format("data:{};base64,{}", image.media_type, image.data.value);
}

// Converts one chat message to its wire form. Content is a plain string unless there are images,
// when it becomes an array with the text part first and one image_url part per image. Optional
// fields that stay unset are left out of the JSON.
ZaiMessage zai_message(const Message& message) {
  ZaiMessage out;
  out.role = message.role;
  if (message.images && !message.images->empty()) {
    Json parts = Json::array({Json{{"text", message.content}, {"type", "text"}}});
    for (const auto& image : *message.images)
      parts.push_back(Json{{"image_url", {{"url", zai_media_url(image)}}}, {"type", "image_url"}});
    out.content = JsonValue(std::move(parts));
  } else {
    out.content = JsonValue(Json(message.content));
  }
  // Only assistant turns carry reasoning back; thinking attached to another role is dropped.
  if (message.role == "assistant" && message.thinking) out.reasoning_content = message.thinking->content;
  if (message.tool_calls) {
    std::vector<ZaiToolCall> calls;
    if (auto generic = generic_tool_calls_from_json(*message.tool_calls))
      for (const auto& call : *generic)
        calls.push_back(ZaiToolCall{call.id, "function", {call.name, tool_arguments_json_text(call.arguments)}});
    out.tool_calls = std::move(calls);
  }
  out.tool_call_id = message.tool_call_id;
  return out;
}

// A call without arguments may arrive as blank text, which becomes an empty object here instead of
// going to the JSON parser.
Json zai_tool_arguments(const std::string& text) {
  if (blank(text)) return Json::object();
  return parse_tool_call_arguments(text);
}

// Reads the body twice: first into typed records for the fields used here, later as a plain JSON
// document to keep in the exchange. Only the first choice is used, and an answer with no choices
// still succeeds with empty content. Errors from both reads pass through the redactor before they
// are returned.
wendro::Result<ProviderResponse> zai_answer(const std::string& body_text, const Json& request_json,
                                            const ChatRequest& request, const Redactor& redactor,
                                            uint64_t request_ms) {
  auto parsed = read_zai_response(body_text);
  if (!parsed) return tl::unexpected(redact_error(parsed.error(), redactor));
  ProviderResponse response;
  std::optional<std::string> reasoning;
  if (!parsed->choices.empty()) {
    const ZaiChoice& choice = parsed->choices.front();
    const ZaiMessage& message = choice.message;
    std::string content;
    // Content that is missing, null or not a string is treated as empty, as can happen when a turn
    // only calls tools.
    if (message.content && message.content->get().is_string()) content = message.content->get().get<std::string>();
    std::tie(response.content, reasoning) = zai_split_reasoning(std::move(content), message.reasoning_content);
    response.finish_reason = choice.finish_reason;
    if (message.tool_calls) {
      std::vector<LlmToolCall> calls;
      for (const auto& call : *message.tool_calls)
        calls.push_back(LlmToolCall{call.id, call.function.name, zai_tool_arguments(call.function.arguments)});
      response.tool_calls = std::move(calls);
    }
  }
  // The reasoning tokens are estimated at four bytes each, so 400 bytes of reasoning count as 100
  // tokens.
  const uint64_t estimate = reasoning ? reasoning->size() / 4 : 0;
  if (reasoning) response.thinking = ThinkingBlock{*reasoning, estimate};
  TokenUsage usage;
  uint64_t completion = 0;
  if (parsed->usage) {
    const ZaiUsage& counts = *parsed->usage;
    usage.cached_tokens = counts.prompt_tokens_details.cached_tokens;
    // Cached tokens are taken out of the prompt count so that they are not charged twice: 1000
    // prompt tokens with 300 cached leave 700. The comparison keeps the unsigned subtraction from
    // wrapping when the cached count is the larger one.
    usage.input_tokens = counts.prompt_tokens > usage.cached_tokens ? counts.prompt_tokens - usage.cached_tokens : 0;
    completion = counts.completion_tokens;
    // The estimate is capped at the reported completion count, so the next subtraction cannot go
    // below zero. With 80 completion tokens and an estimate of 100, reasoning gets 80 and output
    // gets 0.
    usage.reasoning_tokens = reasoning ? std::min(completion, estimate) : 0;
    usage.output_tokens = completion - usage.reasoning_tokens;
    usage.total_tokens = counts.total_tokens;
  }
  // Pricing uses the full completion count, not usage.output_tokens, because the reasoning share
  // has already been taken out of the latter. The model is the one named in the answer, which may
  // differ from the one requested.
  usage.cost = zai_request_cost(parsed->model, usage.input_tokens, usage.cached_tokens, completion,
                                std::chrono::system_clock::now());
  usage.request_time_ms = request_ms;
  auto document = parse_response_json(body_text, request.per_call_api_key);
  if (!document) return tl::unexpected(redact_error(document.error(), redactor));
  // The calls have to be attached before the document is moved into the exchange below.
  if (response.tool_calls) attach_tool_calls_json(*document, *response.tool_calls, std::nullopt);
  // Works on the content after zai_split_reasoning, so a leading think block does not get in the
  // way of the JSON.
  response.structured_output = parse_structured_output(response.content);
  response.response_id = parsed->id;
  response.exchange = new_provider_exchange(request_json, std::move(*document), usage, "zai");
  return response;
}

// Runs one chat-completions call. Video input and the key are checked first, so a request that
// fails either check is never sent.
wendro::Result<ProviderResponse> zai_chat_mode(const ChatRequest& request, const std::string& key,
                                               const std::string& url) {
  for (const Message& message : request.messages)
    if (message.videos && !message.videos->empty())
      return wendro::fail(
          fmt::format("zai model {} does not accept video input on its Chat Completions endpoint", request.model));
  if (auto checked = check_header_key(request, key, key_variable_of("zai")); !checked)
    return tl::unexpected(checked.error());
  const ZaiRequest body = build_zai_request(request);
  const Json body_json = zai_request_json(body);
  // Writes compact JSON and replaces invalid UTF-8 bytes; with the default handler dump would
  // throw on them.
  const std::string body_text = body_json.dump(-1, ' ', false, Json::error_handler_t::replace);
  const Redactor redactor = call_redactor(request, key);
  // Logs roles and field names only, never message text. It captures body by reference, so body
  // has to outlive the send below.
  const auto refused = [&](const ProviderHttpResponse& answer) {
    const std::string status = std::to_string(answer.status);
    const std::string count = std::to_string(body.messages.size());
    const std::string shapes = zai_message_shapes(body);
    log_warning(kZaiTarget, "Z.ai rejected the request; message shape logged for diagnosis",
                {{"status", status}, {"messages", count}, {"shape", shapes}});
  };
  auto sent = send_chat_mode({url, key, "Z.ai", &body_text, &request, &redactor}, refused);
  if (!sent) return tl::unexpected(sent.error());
  return zai_answer(sent->answer.body, body_json, request, redactor, sent->request_ms);
}

}  // namespace

// Longer names stand before the shorter ones they contain, as with glm-5.3-flashx, glm-5.3-flash
// and glm-5.3; keep that order when adding a row. A row of zeros means a known price of nothing,
// while a model without a row has no price. supports_model reads the same patterns, so a new row
// also makes its model supported.
std::span<const PriceRow> zai_price_table() {
  static constexpr PriceRow rows[] = {
      {"glm-5.4", {1.4, 4.4, 0, 0.26}},          {"glm-5.3-flashx-legal", {0.37, 1.25, 0, 0.075}},
      {"glm-5.3-flashx", {0.37, 1.25, 0, 0.075}}, {"glm-5.3-flash", {0.15, 0.5, 0, 0.03}},
      {"glm-5.3", {1.4, 4.4, 0, 0.26}},          {"glm-5.2", {1.4, 4.4, 0, 0.26}},
      {"glm-5.1-turbo", {1.4, 4.4, 0, 0.26}},    {"glm-5.1", {1.4, 4.4, 0, 0.26}},
      {"glm-5v-turbo", {1.2, 4.0, 0, 0.24}},     {"glm-5-turbo", {1.2, 4.0, 0, 0.24}},
      {"glm-5", {1.0, 3.2, 0, 0.2}},             {"glm-4.7-flashx", {0.07, 0.4, 0, 0.01}},
      {"glm-4.7-flash", {0, 0, 0, 0}},           {"glm-4.7", {0.6, 2.2, 0, 0.11}},
      {"glm-4.6v-flashx", {0.04, 0.4, 0, 0.004}}, {"glm-4.6v-flash", {0, 0, 0, 0}},
      {"glm-4.6v", {0.3, 0.9, 0, 0.05}},         {"glm-ocr", {0.03, 0.03, 0, 0}},
      {"glm-4.6", {0.6, 2.2, 0, 0.11}},          {"glm-4.5-airx", {1.1, 4.5, 0, 0.22}},
      {"glm-4.5-air", {0.2, 1.1, 0, 0.03}},      {"glm-4.5-flash", {0, 0, 0, 0}},
      {"glm-4.5v", {0.6, 1.8, 0, 0.11}},         {"glm-4.5-x", {2.2, 8.9, 0, 0.45}},
      {"glm-4.5", {0.6, 2.2, 0, 0.11}},          {"glm-4-32b-0414-128k", {0.1, 0.1, 0, 0}},
  };
  return rows;
}

// Also decides the default endpoint in resolve_zai_endpoint, so a new pattern here changes where
// that model's calls go. "glm-5.3-flash" covers the flashx names too, but plain glm-5.3 is not
// matched.
bool zai_supports_vision(std::string_view model) {
  for (std::string_view pattern : {"glm-5.4", "glm-5.3-flash", "glm-5v", "glm-4.6v", "glm-4.5v", "glm-ocr"})
    if (model_contains(model, pattern)) return true;
  return false;
}

// The first matching rule wins, so narrower patterns must come first: glm-4.5v gets 64000 only
// because it is tried before glm-4.5. glm-5v-turbo has no rule of its own and takes the 200000 of
// glm-5, while glm-ocr reaches the default.
uint64_t zai_max_input_tokens(std::string_view model) {
  static constexpr std::pair<std::string_view, uint64_t> kRules[] = {
      {"glm-5.4", 1000000}, {"glm-5.3", 1000000},      {"glm-5.2", 1000000}, {"glm-5", 200000},
      {"glm-4.7", 200000},  {"glm-4.5v", 64000},       {"glm-4.6v", 128000}, {"glm-4.6", 200000},
      {"glm-4.5-flash", 200000}, {"glm-4.5", 131072},
  };
  for (const auto& [pattern, tokens] : kRules)
    if (model_contains(model, pattern)) return tokens;
  return 128000;
}

std::optional<ModelPricing> zai_model_pricing(std::string_view model, std::chrono::system_clock::time_point now) {
  auto row = lookup_price_table(model, zai_price_table());
  if (!row) return std::nullopt;
  // flashx names contain "glm-5.3-flash" as well, so they are excluded explicitly and keep their
  // row. The end is exclusive: at exactly kFlashPriceEnds the table price applies.
  if (model_contains(model, "glm-5.3-flash") && !model_contains(model, "glm-5.3-flashx") && now < kFlashPriceEnds)
    return ModelPricing{0.075, 0.25, 0, 0.015};
  return row;
}

// input_tokens must not include the cached tokens, which are priced separately. A model without a
// price gives no cost instead of zero, which keeps unknown apart from free.
std::optional<double> zai_request_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_read_tokens,
                                       uint64_t output_tokens, std::chrono::system_clock::time_point now) {
  auto prices = zai_model_pricing(model, now);
  if (!prices) return std::nullopt;
  return cost_at_prices(*prices, input_tokens, 0, cache_read_tokens, output_tokens);
}

// By default glm-5.3-flash goes to chat completions and glm-5.3 to Messages, following
// zai_supports_vision.
wendro::Result<DualModeEndpoint> resolve_zai_endpoint(std::string_view model) {
  static const std::string anthropic = std::string(kZaiHost) + "/api/anthropic/v1/messages";
  static const std::string openai = std::string(kZaiHost) + "/api/paas/v4/chat/completions";
  ApiMode fallback = zai_supports_vision(model) ? ApiMode::OpenAi : ApiMode::Anthropic;
  return resolve_dual_mode_endpoint("ZAI_API_MODE", "ZAI_API_URL", {fallback, anthropic, openai});
}

// Without an effort the body is left alone. The test looks at the raised effort, so a model whose
// None is raised to something higher gets "enabled". Unlike chat mode, this sends no effort level.
void zai_compat_thinking(std::string_view model, std::optional<ReasoningEffort> effort, Json& body) {
  if (!effort) return;
  auto raised = raise_effort_for_reasoning_only_models("zai", model, effort);
  body["thinking"] = Json{{"type", raised == ReasoningEffort::None ? "disabled" : "enabled"}};
}

// Built once on first use and shared by later calls, so the returned reference stays valid. The
// designated initializers have to follow the declaration order of the struct.
const AnthropicCompatConfig& zai_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "zai",
      .default_system = "",
      .image_support = zai_image_support,
      .supports_video = never,
      .supports_native_output_format = never,
      .apply_reasoning = zai_compat_thinking,
      .estimate_cost = zai_compat_cost,
      .cache_mode = 0,
      .requires_max_tokens = false,
  };
  return config;
}

ZaiRequest build_zai_request(const ChatRequest& request) {
  // Works on a copy, because moving the tool images rewrites the message list and the caller's
  // request must stay as it is.
  std::vector<Message> messages = request.messages;
  move_tool_images_to_user_messages(messages);
  ZaiRequest body;
  body.model = request.model;
  for (const Message& message : messages) body.messages.push_back(zai_message(message));
  // Zero means no limit was asked for, so the key is left out.
  if (request.max_tokens != 0) body.max_tokens = request.max_tokens;
  body.stream = true;
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& tool : *request.tools)
      tools.push_back(Json{{"function", {{"description", tool.description}, {"name", tool.name},
                                         {"parameters", tool.parameters}}},
                           {"type", "function"}});
    body.tools = JsonValue(std::move(tools));
  }
  body.return_messages = true;
  if (request.response_format)
    body.response_format = JsonValue(Json{{"type", request.response_format->strict ? "json_object" : "auto"}});
  // With no effort given, preserved-thinking models still get an explicit thinking block so that
  // clear_thinking=false is sent; other models get no thinking key. In both cases reasoning_effort
  // stays unset.
  if (!request.reasoning_effort) {
    if (zai_preserved_thinking_model(request.model)) body.thinking = JsonValue(zai_enabled_thinking(request.model));
    return body;
  }
  auto raised = raise_effort_for_reasoning_only_models("zai", request.model, request.reasoning_effort);
  if (raised == ReasoningEffort::None) {
    body.thinking = JsonValue(Json{{"type", "disabled"}});
    return body;
  }
  // An effort that ends up as XHigh on glm-5.3 sends an enabled thinking block with
  // clear_thinking=false and reasoning_effort "high".
  body.thinking = JsonValue(zai_enabled_thinking(request.model));
  body.reasoning_effort = zai_effort_text(request.model, *raised);
  return body;
}

// A non-blank reasoning field wins and the content is then not searched for tags. Otherwise only
// the first complete block is cut out, and an unclosed one leaves the content unchanged.
std::pair<std::string, std::optional<std::string>> zai_split_reasoning(std::string content,
                                                                       const std::optional<std::string>& reasoning) {
  if (reasoning && !blank(*reasoning)) return {std::move(content), *reasoning};
  size_t open = content.find("<think>");
  if (open == std::string::npos) return {std::move(content), std::nullopt};
  size_t close = content.find("</think>", open + 7);
  if (close == std::string::npos) return {std::move(content), std::nullopt};
  // 7 and 8 are the lengths of the opening and closing tags. For "<think>plan</think> Done", open
  // is 0 and close is 11, so four characters from position 7 give "plan" and the text becomes
  // "Done".
  std::string inner = content.substr(open + 7, close - open - 7);
  std::string joined = std::string(trim_unicode_whitespace(std::string_view(content).substr(0, open))) +
                       std::string(trim_unicode_whitespace(std::string_view(content).substr(close + 8)));
  std::string text(trim_unicode_whitespace(joined));
  // An empty block is still removed from the text but reports no reasoning.
  if (inner.empty()) return {std::move(text), std::nullopt};
  return {std::move(text), std::move(inner)};
}

// Lists roles and which optional fields are set, leaving out their contents, so the result can go
// into a log.
std::string zai_message_shapes(const ZaiRequest& request) {
  std::string out;
  for (const ZaiMessage& message : request.messages) {
    if (!out.empty()) out += " | ";
    out += message.role;
    if (message.reasoning_content) out += "+reasoning";
    if (message.tool_calls) out += "+tool_calls";
    if (message.tool_call_id) out += "+tool_call_id";
  }
  return out;
}

bool ZaiProvider::supports_model(std::string_view model) const {
  for (const auto& row : zai_price_table())
    if (model_contains(model, row.pattern)) return true;
  return false;
}

wendro::Result<std::string> ZaiProvider::api_key() const { return dual_mode_api_key("zai", key_variable_of("zai")); }

uint64_t ZaiProvider::max_input_tokens(std::string_view model) const { return zai_max_input_tokens(model); }
bool ZaiProvider::supports_vision(std::string_view model) const { return zai_supports_vision(model); }

std::optional<ModelPricing> ZaiProvider::model_pricing(std::string_view model) const {
  return zai_model_pricing(model, std::chrono::system_clock::now());
}

wendro::Result<ProviderResponse> ZaiProvider::chat_completion(ChatRequest request) const {
  // The name is copied before the request is moved away, since the resolver lambda still needs it
  // inside the call.
  const std::string model = request.model;
  return run_own_chat_mode(*this, std::move(request), [&] { return resolve_zai_endpoint(model); }, zai_compat_config(),
                           zai_chat_mode);
}

}  // namespace lumolib::llm
