// The Together provider: prices and limits, the request body, the call and
// the reading of its answer.
#include "lumolib/llm/providers/together.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/providers/gateway_common.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::llm {

// The arguments arrive as JSON text inside a string. They are kept as text here and parsed later
// in chat_completion, where a malformed text can be reported as an error.
struct TogetherFunction {
  std::string name;
  std::string arguments;
};
struct TogetherToolCall {
  std::string id;
  TogetherFunction function;
};
// Each member may be absent: a message that carries only tool calls has no content, and
// chat_completion then treats the content as an empty string.
struct TogetherResponseMessage {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<TogetherToolCall>> tool_calls;
};
struct TogetherChoice {
  TogetherResponseMessage message;
  std::optional<std::string> finish_reason;
};
struct TogetherPromptTokensDetails {
  std::optional<uint64_t> cached_tokens;
};
// The cached count can come in two places, at the top level or inside prompt_tokens_details.
// chat_completion prefers the top-level one and counts zero when both are absent.
struct TogetherUsage {
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
  std::optional<uint64_t> total_tokens;
  std::optional<uint64_t> cached_tokens;
  std::optional<TogetherPromptTokensDetails> prompt_tokens_details;
};
struct TogetherResponse {
  std::optional<std::string> id;
  std::vector<TogetherChoice> choices;
  std::optional<TogetherUsage> usage;
};

}  // namespace lumolib::llm

namespace wendro::codec {

using namespace lumolib::llm;

// A template specialisation must be declared in the template's own namespace or one enclosing it,
// which is why lumolib::llm is closed above and reopened after these records. Each one maps JSON
// member names to struct members; a new struct member is not read until it is listed here too.
template <>
struct Record<TogetherFunction> {
  static constexpr std::string_view display = "TogetherFunction";
  static constexpr auto fields = std::tuple{required("name", &TogetherFunction::name),
                                            required("arguments", &TogetherFunction::arguments)};
};
template <>
struct Record<TogetherToolCall> {
  static constexpr std::string_view display = "TogetherToolCall";
  static constexpr auto fields = std::tuple{required("id", &TogetherToolCall::id),
                                            required("function", &TogetherToolCall::function)};
};
template <>
struct Record<TogetherResponseMessage> {
  static constexpr std::string_view display = "TogetherResponseMessage";
  static constexpr auto fields = std::tuple{optional("content", &TogetherResponseMessage::content),
                                            optional("reasoning", &TogetherResponseMessage::reasoning),
                                            optional("tool_calls", &TogetherResponseMessage::tool_calls)};
};
template <>
struct Record<TogetherChoice> {
  static constexpr std::string_view display = "TogetherChoice";
  static constexpr auto fields = std::tuple{required("message", &TogetherChoice::message),
                                            optional("finish_reason", &TogetherChoice::finish_reason)};
};
template <>
struct Record<TogetherPromptTokensDetails> {
  static constexpr std::string_view display = "TogetherPromptTokensDetails";
  static constexpr auto fields = std::tuple{optional("cached_tokens", &TogetherPromptTokensDetails::cached_tokens)};
};
template <>
struct Record<TogetherUsage> {
  static constexpr std::string_view display = "TogetherUsage";
  static constexpr auto fields = std::tuple{
      optional("prompt_tokens", &TogetherUsage::prompt_tokens),
      optional("completion_tokens", &TogetherUsage::completion_tokens),
      optional("total_tokens", &TogetherUsage::total_tokens),
      optional("cached_tokens", &TogetherUsage::cached_tokens),
      optional("prompt_tokens_details", &TogetherUsage::prompt_tokens_details),
  };
};
template <>
struct Record<TogetherResponse> {
  // Of the top-level members only choices is required, so an answer without an id or a usage block
  // still parses.
  static constexpr std::string_view display = "TogetherResponse";
  static constexpr auto fields = std::tuple{optional("id", &TogetherResponse::id),
                                            required("choices", &TogetherResponse::choices),
                                            optional("usage", &TogetherResponse::usage)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

constexpr const char* kTogetherKeyVariable = "TOGETHER_API_KEY";
constexpr const char* kTogetherUrlVariable = "TOGETHER_API_URL";

// Prices are per million tokens, as chat_completion divides the token counts by 1e6 before
// multiplying. Where one name contains another, the longer stands first, for example
// MiniMax-M3.1-Flash before MiniMax-M3; new rows should keep to that.
constexpr PriceRow kTogetherPrices[] = {
    {"Qwen/Qwen3.8-Flash", {0.15, 0.47, 0.15, 0.15}},
    {"Qwen/Qwen3.7-Max", {2.5, 7.5, 2.5, 0.5}},
    {"Qwen/Qwen3.7-Plus", {0.32, 1.28, 0.32, 0.32}},
    {"Qwen/Qwen3.6-Plus", {0.5, 3.0, 0.5, 0.5}},
    {"Qwen/Qwen3.5-9B", {0.17, 0.25, 0.17, 0.17}},
    {"MiniMaxAI/MiniMax-M3.1-Flash", {0.15, 0.6, 0.15, 0.015}},
    {"MiniMaxAI/MiniMax-M3", {0.3, 1.2, 0.3, 0.06}},
    {"moonshotai/Kimi-K3.1-Pro", {2.0, 10.0, 2.0, 0.2}},
    {"moonshotai/Kimi-K3", {3.0, 15.0, 3.0, 0.3}},
    {"zai-org/GLM-5.3-Flash", {0.15, 0.5, 0.15, 0.03}},
    {"zai-org/GLM-5.3", {1.4, 4.4, 1.4, 0.26}},
    {"zai-org/GLM-5.2", {1.4, 4.4, 1.4, 0.26}},
    {"deepseek-ai/DeepSeek-V4.1-Flash-1017-fast", {0.6, 2.4, 0.6, 0.012}},
    {"deepseek-ai/DeepSeek-V4.1-Flash-1017", {0.3, 1.2, 0.3, 0.006}},
    {"deepseek-ai/DeepSeek-V4.1-Flash", {0.3, 1.2, 0.3, 0.006}},
    {"deepseek-ai/DeepSeek-V4-Pro-0813", {1.32, 3.96, 1.32, 0.13}},
    {"openai/gpt-oss-120b", {0.15, 0.6, 0.15, 0.15}},
    {"thinkingmachines/Inkling-2-Small", {0.3, 1.0, 0.3, 0.03}},
    {"thinkingmachines/Inkling", {1.0, 4.05, 1.0, 0.17}},
    {"meta-models/Muse-Glimmer-30B", {0.35, 1.5, 0.35, 0.04}},
    {"meta-models/Muse-Spark-Open-816B-A42B", {1.25, 4.25, 1.25, 0.15}},
    {"reflection/Beam-1.0-501B-A23B", {0.4, 1.2, 0.4, 0.04}},
    {"nvidia/NVIDIA-Nemotron-3.5-Super-VL", {0.15, 0.5, 0.15, 0.02}},
    {"Prism-ML/Ternary-Bonsai-27B", {0.0, 0.0, 0.0, 0.0}},
    {"Tev1-4B-experimental", {0.042, 0.0, 0.042, 0.042}},
};

struct WindowRow {
  std::string_view pattern;
  uint64_t limit;
};
// The first pattern found in the lower-cased name wins, so patterns must be lower case and the
// more specific ones must come first. If "minimaxai/minimax-m3" stood above
// "minimaxai/minimax-m3.1-flash", the flash model would get 524288 instead of 1048576. A short
// pattern can serve a family: "moonshotai/kimi-k3" also covers Kimi-K3.1-Pro.
constexpr WindowRow kWindows[] = {
    {"tev1-4b-experimental", 32768},
    {"minimaxai/minimax-m3.1-flash", 1048576},
    {"thinkingmachines/inkling-2-small", 1048576},
    {"thinkingmachines/inkling", 524288},
    {"minimaxai/minimax-m3", 524288},
    {"moonshotai/kimi-k3", 1048576},
    {"deepseek-ai/deepseek-v4-pro-0813", 1048576},
    {"zai-org/glm-5.3", 1048575},
    {"meta-models/muse-spark-open-816b-a42b", 1048576},
    {"reflection/beam-1.0-501b-a23b", 1048576},
    {"nvidia/nvidia-nemotron-3.5-super-vl", 1048576},
    {"qwen/qwen3.5-9b", 262144},
    {"prism-ml/ternary-bonsai-27b", 262144},
    {"qwen/qwen3.8-flash", 1000000},
    {"qwen/qwen3.7-plus", 1000000},
    {"qwen/qwen3.6-plus", 1000000},
    {"zai-org/glm-5.2", 1000000},
    {"deepseek-ai/deepseek-v4.1-flash", 1000000},
    {"openai/gpt-oss-120b", 131072},
    {"meta-models/muse-glimmer-30b", 131072},
};

// Also lower-case substrings, so each one covers every variant whose name contains it:
// "thinkingmachines/inkling" admits Inkling-2-Small too. Order has no effect here, as any match is
// enough.
constexpr std::string_view kStrictPatterns[] = {"deepseek-ai/deepseek-v4.1-flash", "thinkingmachines/inkling",
                                                "minimaxai/minimax-m3", "openai/gpt-oss"};

// Takes one of three shapes: a tool result, an assistant turn with tool calls, or a plain message.
// Media parts are added only for the last, because the first two return early.
wendro::Result<Json> convert_together_message(const Message& message) {
  Json out = {{"role", message.role}};
  if (message.role == "tool") {
    out["content"] = message.content;
    if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
    if (message.name) out["name"] = *message.name;
    return out;
  }
  if (message.role == "assistant" && message.tool_calls) {
    auto calls = require_generic_tool_calls(*message.tool_calls, "together");
    if (!calls) return tl::unexpected(calls.error());
    // A turn that only calls tools gets null content, not an empty or blank string.
    out["content"] = blank(message.content) ? Json(nullptr) : Json(message.content);
    out["tool_calls"] = chat_tool_calls_json(*calls);
    return out;
  }
  // The text goes in as the first part and media follow it. If nothing was appended the array
  // still has one element, and the content is sent as a plain string; the array form is used only
  // when there is media.
  Json parts = Json::array({{{"type", "text"}, {"text", message.content}}});
  append_chat_media_parts(message, parts);
  out["content"] = parts.size() == 1 ? Json(message.content) : std::move(parts);
  return out;
}

// The reasoning members for an effort and a model family; "off" switches
// reasoning off, an empty text writes nothing.
std::string_view reasoning_value(std::string_view model, ReasoningEffort effort) {
  // Picks a column by model family and a row by effort. For "deepseek-ai/DeepSeek-V4-Pro-0813" the
  // family is 3, so Low gives "high" and XHigh gives "max". A name that matches no family keeps 7,
  // where None gives an empty text and nothing is sent.
  const std::string lowered = ascii_lowercase(model);
  int family = 7;
  if (contains(lowered, "moonshotai/kimi-k3"))
    family = 1;
  else if (contains(lowered, "zai-org/glm-5.3"))
    family = 2;
  else if (contains(lowered, "deepseek-ai/deepseek-v4-pro"))
    family = 3;
  else if (contains(lowered, "deepseek-ai/deepseek-v4.1"))
    family = 4;
  else if (contains(lowered, "openai/gpt-oss"))
    family = 5;
  else if (contains(lowered, "minimaxai/minimax-m3") || contains(lowered, "zai-org/glm-5.2") ||
           contains(lowered, "qwen/qwen3.6-plus") || contains(lowered, "qwen/qwen3.5-9b"))
    family = 6;
  //                                     1        2        3       4        5        6        7
  static constexpr std::string_view kTable[6][7] = {
      {"off", "low", "off", "off", "", "off", ""},                           // none
      {"low", "low", "high", "low", "low", "low", "low"},                    // low
      {"medium", "medium", "high", "low", "medium", "medium", "medium"},     // medium
      {"high", "high", "high", "high", "high", "high", "high"},              // high
      {"high", "high", "max", "xhigh", "high", "high", "high"},              // xhigh
      {"max", "max", "max", "max", "high", "high", "high"},                  // max
  };
  // The enum's numeric value is the row index, so the rows must follow the order of
  // ReasoningEffort, starting at zero with none. A new enumerator needs a new row, or the index
  // runs past the table. Families count from 1, hence the subtraction.
  return kTable[static_cast<int>(effort)][family - 1];
}

}  // namespace

wendro::Result<std::string> TogetherProvider::api_key() const {
  return env_api_key("together", kTogetherKeyVariable);
}

// Refuses every forced tool choice without sending anything, so callers get an error instead of a
// silently ignored choice.
wendro::Result<ProviderResponse> TogetherProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported("together"));
}

// Looks in the local table first, then in the shared reference limits, and falls back to 262144
// when neither knows the model. "zai-org/GLM-5.3-Flash" is settled by the "zai-org/glm-5.3" row
// and gives 1048575.
uint64_t TogetherProvider::max_input_tokens(std::string_view model) const {
  const std::string lowered = ascii_lowercase(model);
  for (const auto& row : kWindows)
    if (contains(lowered, row.pattern)) return row.limit;
  if (auto limits = reference_model_limits(model)) return limits->context_window;
  return 262144;
}

bool TogetherProvider::supports_strict_schema(std::string_view model) const {
  const std::string lowered = ascii_lowercase(model);
  return std::any_of(std::begin(kStrictPatterns), std::end(kStrictPatterns),
                     [&](std::string_view p) { return contains(lowered, p); });
}

// The local price takes precedence over the shared reference price for the same model.
std::optional<ModelPricing> TogetherProvider::model_pricing(std::string_view model) const {
  if (auto price = lookup_price_table(model, kTogetherPrices)) return price;
  return reference_model_pricing(model);
}

// Builds the body without touching the network or the key. Optional settings are left out entirely
// when unset, and the one failure passed on is that of converting the messages.
wendro::Result<Json> build_together_request_body(const ChatRequest& request) {
  auto converted = chat_messages_json(request, convert_together_message);
  if (!converted) return tl::unexpected(converted.error());
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = std::move(*converted);
  // Zero stands for no limit given, so the member is omitted rather than sent as 0.
  if (request.max_tokens != 0) body["max_tokens"] = request.max_tokens;
  // Streaming is always requested. In the chat-completions protocol a stream reports token counts
  // only when include_usage is set, and without them chat_completion could compute neither usage
  // nor cost.
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  // The two outcomes use different members: "off" writes a reasoning object with enabled set to
  // false, and any other non-empty value goes into reasoning_effort. Both are never sent together.
  if (request.reasoning_effort) {
    std::string_view value = reasoning_value(request.model, *request.reasoning_effort);
    if (value == "off")
      body["reasoning"] = {{"enabled", false}};
    else if (!value.empty())
      body["reasoning_effort"] = value;
  }
  // An empty tool list counts as no tools, so tool_choice is never sent without a list to choose
  // from.
  if (request.tools && !request.tools->empty()) {
    body["tools"] = chat_function_tools(*request.tools);
    body["tool_choice"] = "auto";
  }
  // A format that is neither AnyObject nor supplied with a schema adds nothing to the body.
  if (request.response_format) {
    const ResponseFormat& format = *request.response_format;
    if (format.kind == ResponseFormat::Kind::AnyObject)
      body["response_format"] = {{"type", "json_object"}};
    else if (format.schema)
      body["response_format"] = json_schema_response_format(*format.schema, format.strict);
  }
  return body;
}

std::pair<std::string, std::optional<std::string>> split_think_tags(std::string_view content,
                                                                    const std::optional<std::string>& reasoning) {
  // Separate reasoning wins when it has any visible text, and the content is then returned
  // untouched, even if it contains think tags.
  if (reasoning && !blank(*reasoning)) return {std::string(content), *reasoning};
  size_t open = content.find("<think>");
  if (open != std::string_view::npos) {
    // The offsets 7 and 8 are the lengths of the opening and closing tags. For
    // "<think>plan</think> 42", open is 0 and close is 11, so the thinking is the 4 characters
    // from 7 and the answer is what follows 19, trimmed to "42". Only the first block is taken
    // out.
    size_t close = content.find("</think>", open + 7);
    if (close != std::string_view::npos) {
      std::string thinking(content.substr(open + 7, close - open - 7));
      std::string joined = std::string(trim_unicode_whitespace(content.substr(0, open))) +
                           std::string(trim_unicode_whitespace(content.substr(close + 8)));
      std::string text(trim_unicode_whitespace(joined));
      // An empty block is still removed from the text but is reported as no thinking at all.
      if (thinking.empty()) return {std::move(text), std::nullopt};
      return {std::move(text), std::move(thinking)};
    }
  }
  // Reached when there is no opening tag or it is never closed; the content then stays whole, so a
  // cut-off answer loses no text.
  return {std::string(content), std::nullopt};
}

// Goes through key, body, send with retry, parse, usage and result in that order, and returns at
// the first failure. The HTTP status is checked before parsing, since an error body need not have
// the shape of TogetherResponse.
wendro::Result<ProviderResponse> TogetherProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  // Both keys are registered before the first attempt, because errors from sending, parsing and
  // tool arguments are passed through this redactor on their way out.
  Redactor redactor;
  redactor.add(request.per_call_api_key).add(*key);
  auto body = build_together_request_body(request);
  if (!body) return tl::unexpected(body.error());
  // Serialised once, outside the retry loop, so each attempt sends the same bytes. The replace
  // handler turns invalid UTF-8 into the replacement character; the library's default would throw
  // from dump.
  const std::string body_text = body->dump(-1, ' ', false, Json::error_handler_t::replace);

  // The clock starts before the retry loop, so the reported request time covers all attempts and
  // any waiting between them. A steady clock is not disturbed by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  // The lambda captures by reference and passes pointers to body_text, request and redactor, so
  // these must stay alive and unmoved until the retry loop returns.
  auto answer = run_with_retry(RetryInputs::from(request), [&](std::stop_token stop) {
    const std::string url = api_url_from_env(kTogetherUrlVariable, kTogetherChatUrl);
    return send_chat_mode_attempt({url, *key, "Together.ai", &body_text, &request, &redactor}, std::move(stop));
  });
  if (!answer) return tl::unexpected(redact_error(answer.error(), redactor));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (answer->status < 200 || answer->status > 299)
    return wendro::fail(fmt::format("Together.ai API error {}: {}", status_text(answer->status),
                                    clip_middle(answer->body, kGatewayQuotedBodyChars)));

  auto parsed = wendro::codec::read_json<TogetherResponse>(answer->body);
  if (!parsed) return tl::unexpected(redact_error(parsed.error(), redactor));
  // Calling front() on an empty vector is undefined, so this check must come before the next line.
  // Later choices, if there are any, are ignored.
  if (parsed->choices.empty()) return wendro::fail("Together response is missing choices");
  TogetherChoice& choice = parsed->choices.front();
  auto [content, thinking] = split_think_tags(choice.message.content.value_or(""), choice.message.reasoning);

  std::vector<LlmToolCall> calls;
  if (choice.message.tool_calls)
    for (const auto& call : *choice.message.tool_calls) {
      Json arguments;
      // Json::parse throws on malformed text, including an empty string, and the exception is
      // turned into an error result here. One bad call fails the whole response; calls already
      // converted are dropped.
      try {
        arguments = Json::parse(call.function.arguments);
      } catch (const Json::exception& e) {
        return tl::unexpected(redact_error(wendro::Error(e.what()), redactor));
      }
      calls.push_back({call.id, call.function.name, std::move(arguments)});
    }

  // An estimate of one token per four bytes of thinking text, rounded down: 400 bytes count as 100
  // tokens, and 3 bytes as 0.
  const uint64_t thinking_tokens = thinking ? thinking->size() / 4 : 0;
  TokenUsage usage;
  Json usage_json = nullptr;
  if (parsed->usage) {
    const TogetherUsage& u = *parsed->usage;
    const uint64_t prompt = u.prompt_tokens.value_or(0);
    const uint64_t completion = u.completion_tokens.value_or(0);
    uint64_t cached = 0;
    if (u.cached_tokens)
      cached = *u.cached_tokens;
    else if (u.prompt_tokens_details && u.prompt_tokens_details->cached_tokens)
      cached = *u.prompt_tokens_details->cached_tokens;
    uint64_t sum = 0;
    // The prompt count includes the cached tokens, so they are taken off: 1000 with 200 cached
    // leaves 800. The comparison guards the unsigned subtraction, which would wrap to a huge
    // number if cached exceeded prompt.
    usage.input_tokens = prompt > cached ? prompt - cached : 0;
    usage.cached_tokens = cached;
    // The estimate is capped at the completion count so that the next subtraction cannot wrap.
    // With 50 completion tokens and an estimate of 80, reasoning becomes 50 and output 0.
    usage.reasoning_tokens = std::min(completion, thinking_tokens);
    usage.output_tokens = completion - usage.reasoning_tokens;
    // A reported total is taken as it is. Otherwise prompt and completion are added, and a sum
    // that overflows is held at UINT64_MAX.
    usage.total_tokens = u.total_tokens ? *u.total_tokens : __builtin_add_overflow(prompt, completion, &sum) ? UINT64_MAX : sum;
    usage.request_time_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // Cached tokens are charged at their own rate, and the whole completion, reasoning included,
    // at the output rate. At prices of 1.0 for input, 0.1 for cache reads and 4.0 for output, 800
    // uncached, 200 cached and 100 completion tokens cost 0.0008 + 0.00002 + 0.0004 = 0.00122.
    // Without a price the cost keeps its default.
    if (auto price = model_pricing(request.model))
      usage.cost = static_cast<double>(usage.input_tokens) / 1e6 * price->input_price +
                   0.0 * price->cache_write_price +
                   static_cast<double>(cached) / 1e6 * price->cache_read_price +
                   static_cast<double>(completion) / 1e6 * price->output_price;
    usage_json = {{"prompt_tokens", prompt},
                  {"completion_tokens", completion},
                  {"total_tokens", usage.total_tokens},
                  {"cached_tokens", cached}};
  }

  // The recorded response is rebuilt from the parsed values, not copied from the wire, so it shows
  // content and reasoning after the split. Usage stays null when the answer carried none.
  Json response_json = {
      {"id", parsed->id ? Json(*parsed->id) : Json(nullptr)},
      {"object", "chat.completion"},
      {"choices",
       Json::array({{{"index", 0},
                     {"message",
                      {{"role", "assistant"},
                       {"content", content},
                       {"reasoning", thinking ? Json(*thinking) : Json(nullptr)}}},
                     {"finish_reason", choice.finish_reason ? Json(*choice.finish_reason) : Json(nullptr)}}})},
      {"usage", std::move(usage_json)},
  };
  // Must run before the calls are moved into the result below.
  if (!calls.empty()) attach_tool_calls_json(response_json, calls, std::nullopt);

  ProviderResponse out;
  out.content = content;
  if (thinking) out.thinking = ThinkingBlock{*thinking, thinking_tokens};
  if (!calls.empty()) out.tool_calls = std::move(calls);
  out.finish_reason = choice.finish_reason;
  out.response_id = parsed->id;
  // Runs on every answer, whether or not a response format was requested, and needs out.content to
  // be set already.
  out.structured_output = parse_structured_output(out.content);
  // The body can be given away here because the retry loop sent body_text, a separate string, and
  // has finished.
  out.exchange = new_provider_exchange(std::move(*body), std::move(response_json), usage, "together");
  return out;
}

}  // namespace lumolib::llm
