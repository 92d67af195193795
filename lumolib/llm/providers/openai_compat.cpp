// The OpenAI-compatible engine's call (one attempt, the shared retry loop,
// status errors) and the reading of its answer.
#include "lumolib/llm/providers/openai_compat.hpp"

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/anthropic_compat.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::llm {

// The keys of the answer's records, by which a member given twice in one of
// them fails the answer; the parsed answer keeps one value per key. The free
// values ("reasoning_details", "extra_content") hold no record.
namespace compat_keys {

using wendro::codec::KeyList;
using wendro::codec::Keys;
using wendro::codec::Skipped;

// Sends a chat request to an OpenAI-style endpoint and turns the answer into a ProviderResponse.
// compat_chat_call checks the key, serialises the body once and runs compat_request_attempt in the
// retry loop; a 2xx body goes on to interpret_compat_answer. That function parses the text, checks
// it for repeated keys with the record types declared here, then reads content, reasoning, tool
// calls and usage in that order, because later steps depend on earlier ones. Nothing is kept
// between calls: the configuration, the redactor and the answer context are passed down.
struct Function {
  Skipped name, arguments;
};
// The function record is nested through Keys so that its own members are checked as well; the
// Skipped members are named here without describing what is inside them.
struct ToolCall {
  Skipped id, type, extra_content;
  Keys<Function> function;
};
struct Message {
  Skipped content, reasoning_details, reasoning, reasoning_content, thinking;
  KeyList<ToolCall> tool_calls;
};
struct Choice {
  Keys<Message> message;
  Skipped finish_reason;
};
struct CompletionDetails {
  Skipped reasoning_tokens;
};
struct PromptDetails {
  Skipped cached_tokens, cache_creation_input_tokens;
};
// Lists alternative spellings of the same count, such as input_tokens and prompt_tokens. They are
// different keys, so an answer may carry both; read_usage decides which one counts.
struct Usage {
  Skipped input_tokens, prompt_tokens, completion_tokens, output_tokens, total_tokens, reasoning_tokens, total_cost,
      cost, prompt_cost, completion_cost;
  Keys<CompletionDetails> completion_tokens_details;
  Keys<PromptDetails> prompt_tokens_details;
};
// Covers two answer shapes: a choices list with a usage object, and a single top-level message
// with its own counts and done_reason. Both use the same Message record.
struct Response {
  Skipped id, prompt_eval_count, eval_count, done_reason;
  KeyList<Choice> choices;
  Keys<Usage> usage;
  Keys<Message> message;
};

}  // namespace compat_keys

}  // namespace lumolib::llm

namespace wendro::codec {

namespace compat_keys = lumolib::llm::compat_keys;

// The specialisations have to stand in the codec's namespace and ahead of the check_record_keys
// call that uses them. Each ties a JSON key to a member of the struct above, so a new member needs
// its entry here as well.
template <>
struct Record<compat_keys::Function> {
  static constexpr std::string_view display = "OpenAiCompatFunction";
  static constexpr auto fields = std::tuple{defaulted("name", &compat_keys::Function::name),
                                            defaulted("arguments", &compat_keys::Function::arguments)};
};
template <>
struct Record<compat_keys::ToolCall> {
  static constexpr std::string_view display = "OpenAiCompatToolCall";
  static constexpr auto fields = std::tuple{defaulted("id", &compat_keys::ToolCall::id),
                                            defaulted("type", &compat_keys::ToolCall::type),
                                            defaulted("function", &compat_keys::ToolCall::function),
                                            defaulted("extra_content", &compat_keys::ToolCall::extra_content)};
};
template <>
struct Record<compat_keys::Message> {
  static constexpr std::string_view display = "OpenAiCompatResponseMessage";
  static constexpr auto fields = std::tuple{defaulted("content", &compat_keys::Message::content),
                                            defaulted("tool_calls", &compat_keys::Message::tool_calls),
                                            defaulted("reasoning_details", &compat_keys::Message::reasoning_details),
                                            defaulted("reasoning", &compat_keys::Message::reasoning),
                                            defaulted("reasoning_content", &compat_keys::Message::reasoning_content),
                                            defaulted("thinking", &compat_keys::Message::thinking)};
};
template <>
struct Record<compat_keys::Choice> {
  static constexpr std::string_view display = "OpenAiCompatChoice";
  static constexpr auto fields = std::tuple{defaulted("message", &compat_keys::Choice::message),
                                            defaulted("finish_reason", &compat_keys::Choice::finish_reason)};
};
template <>
struct Record<compat_keys::CompletionDetails> {
  static constexpr std::string_view display = "CompletionTokensDetails";
  static constexpr auto fields =
      std::tuple{defaulted("reasoning_tokens", &compat_keys::CompletionDetails::reasoning_tokens)};
};
template <>
struct Record<compat_keys::PromptDetails> {
  static constexpr std::string_view display = "PromptTokensDetails";
  static constexpr auto fields =
      std::tuple{defaulted("cached_tokens", &compat_keys::PromptDetails::cached_tokens),
                 defaulted("cache_creation_input_tokens", &compat_keys::PromptDetails::cache_creation_input_tokens)};
};
// These are the keys that read_usage looks up in the usage object; keep the two in step when a
// spelling is added.
template <>
struct Record<compat_keys::Usage> {
  static constexpr std::string_view display = "OpenAiCompatUsage";
  static constexpr auto fields = std::tuple{
      defaulted("input_tokens", &compat_keys::Usage::input_tokens),
      defaulted("prompt_tokens", &compat_keys::Usage::prompt_tokens),
      defaulted("completion_tokens", &compat_keys::Usage::completion_tokens),
      defaulted("output_tokens", &compat_keys::Usage::output_tokens),
      defaulted("total_tokens", &compat_keys::Usage::total_tokens),
      defaulted("reasoning_tokens", &compat_keys::Usage::reasoning_tokens),
      defaulted("completion_tokens_details", &compat_keys::Usage::completion_tokens_details),
      defaulted("prompt_tokens_details", &compat_keys::Usage::prompt_tokens_details),
      defaulted("total_cost", &compat_keys::Usage::total_cost),
      defaulted("cost", &compat_keys::Usage::cost),
      defaulted("prompt_cost", &compat_keys::Usage::prompt_cost),
      defaulted("completion_cost", &compat_keys::Usage::completion_cost)};
};
template <>
struct Record<compat_keys::Response> {
  static constexpr std::string_view display = "OpenAiCompatResponse";
  static constexpr auto fields = std::tuple{
      defaulted("id", &compat_keys::Response::id),
      defaulted("choices", &compat_keys::Response::choices),
      defaulted("usage", &compat_keys::Response::usage),
      defaulted("message", &compat_keys::Response::message),
      defaulted("prompt_eval_count", &compat_keys::Response::prompt_eval_count),
      defaulted("eval_count", &compat_keys::Response::eval_count),
      defaulted("done_reason", &compat_keys::Response::done_reason)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

constexpr std::string_view kCompatLogTarget = "lumolib::llm::openai_compat";

// Gathers the per-call key, the configured key and the extra secrets once per call, so attempts,
// status errors and answer errors are cleaned by the same set.
Redactor compat_call_redactor(const OpenAiCompatConfig& config, const ChatRequest& request) {
  Redactor redactor;
  redactor.add(request.per_call_api_key).add(config.api_key);
  for (const auto& secret : config.extra_secrets) redactor.add(secret);
  return redactor;
}

// Runs one attempt and sorts its outcome for the retry loop: a transport failure, 429 or a status
// from 500 up becomes an error, and any other status becomes an answer. A 404 therefore leaves
// here as an answer, and compat_chat_call makes the failure from it.
wendro::Result<ProviderHttpResponse> compat_request_attempt(const OpenAiCompatConfig& config,
                                                            const ChatRequest& request, const std::string& body_text,
                                                            bool stream, const Redactor& redactor,
                                                            std::stop_token stop) {
  http::Request post;
  post.method = "POST";
  post.url = config.api_url;
  post.headers.push_back({"Content-Type", "application/json"});
  // With an empty key the header is left out altogether, which lets endpoints without a key be
  // called.
  if (!config.api_key.empty()) post.headers.push_back({"Authorization", "Bearer " + config.api_key});
  post.body = body_text;
  post.stop = std::move(stop);
  // The flag must agree with the body's stream member, since it decides whether the reply is read
  // as an event stream or as one document.
  auto answer = stream ? read_sse_stream(std::move(post), request.request_timeout, request.stream_timeout,
                                         request.extra_headers, StreamDialect::Chat)
                       : send_provider_request(std::move(post), request.request_timeout, request.extra_headers);
  // Every secret of the call leaves here, so neither the loop's log line nor
  // the returned failure can show one.
  if (!answer) return tl::unexpected(redact_error(answer.error(), redactor));
  if (answer->status == 429 || answer->status >= 500)
    return tl::unexpected(retry_after_from_response(
        *answer, compat_api_error_text(config.provider_name, answer->status, answer->body, redactor)));
  // The body of a rejected request may repeat a credential, so it is cleaned before it leaves the
  // attempt.
  if (answer->status < 200 || answer->status > 299) answer->body = redactor.apply(answer->body);
  return answer;
}

// ---- reading the answer ----

wendro::Error reader_error(std::string text, const CompatAnswerContext& context) {
  // The redactor pointer may be null, and then the text is used as it is. Parser messages can
  // quote parts of the answer, which is why they pass through here.
  std::string message = context.redactor ? context.redactor->apply(text) : std::move(text);
  return provider_failure(ProviderError::response_parsing(std::move(message)));
}

wendro::Error missing_field(std::string_view field, const CompatAnswerContext& context) {
  return reader_error(fmt::format("missing field `{}`", field), context);
}

// Keeps three outcomes apart: no member gives an empty optional, a string gives its text, and any
// other type fails the whole answer. Callers test the Result first and the optional second.
wendro::Result<std::optional<std::string>> text_member(const Json& object, std::string_view key,
                                                      const CompatAnswerContext& context) {
  const Json* value = present_member(object, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string())
    return tl::unexpected(reader_error(fmt::format("invalid type for `{}`: expected a string", key), context));
  return std::optional<std::string>(value->get<std::string>());
}

wendro::Result<std::optional<uint64_t>> count_member(const Json& object, std::string_view key,
                                                    const CompatAnswerContext& context) {
  const Json* value = present_member(object, key);
  if (!value) return std::optional<uint64_t>();
  // The JSON library marks just non-negative integers as unsigned, so 12 passes while -1 and 12.0
  // fail. An integer too large for 64 bits is parsed as a floating-point number and fails too.
  if (!value->is_number_unsigned())
    return tl::unexpected(
        reader_error(fmt::format("invalid type for `{}`: expected an unsigned integer", key), context));
  return std::optional<uint64_t>(value->get<uint64_t>());
}

// Unlike the counts, a cost may be an integer, a fraction or a negative number.
wendro::Result<std::optional<double>> cost_member(const Json& object, std::string_view key,
                                                 const CompatAnswerContext& context) {
  const Json* value = present_member(object, key);
  if (!value) return std::optional<double>();
  if (!value->is_number())
    return tl::unexpected(reader_error(fmt::format("invalid type for `{}`: expected a number", key), context));
  return std::optional<double>(value->get<double>());
}

// The comparison subtracts first so that the test itself cannot wrap. Adding 5 to UINT64_MAX - 1
// gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Stops at zero instead of wrapping: 3 minus 5 gives 0.
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Joins the text members with a blank line between them and skips elements that are not objects or
// hold no string text. An empty text still counts as found, so the result is empty just when no
// element had one.
std::optional<std::string> reasoning_detail_text(const Json& details) {
  if (!details.is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const Json& element : details) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    if (any) joined += "\n\n";
    joined += text->get_ref<const std::string&>();
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

// Takes the first of three reasoning members that is present, then falls back to
// reasoning_details. An empty string counts as present and ends the search. A member of the wrong
// type fails the answer if it is reached, but those after the first hit are not looked at.
wendro::Result<std::optional<ThinkingBlock>> message_reasoning_text(const Json& message,
                                                                   const CompatAnswerContext& context) {
  for (std::string_view key : {"reasoning_content", "reasoning", "thinking"}) {
    auto text = text_member(message, key, context);
    if (!text) return tl::unexpected(text.error());
    // The token count is a rough estimate of one per four bytes, rounded down: 400 bytes give 100
    // and 3 bytes give 0.
    if (*text) return std::optional<ThinkingBlock>(ThinkingBlock{**text, (*text)->size() / 4});
  }
  if (const Json* details = present_member(message, "reasoning_details"))
    if (auto text = reasoning_detail_text(*details)) return std::optional<ThinkingBlock>(ThinkingBlock{*text, text->size() / 4});
  return std::optional<ThinkingBlock>();
}

// The counts as the answer states them: input still includes the cached and cache-write tokens,
// and output still includes reasoning. interpret_compat_answer separates them later.
struct ReadUsage {
  uint64_t input = 0, output = 0, total = 0, cached = 0, cache_write = 0, reasoning = 0;
  std::optional<double> reported_cost;
  // Tells an answer that reported counts, even zeros, from one that reported none.
  bool present = false;
};

// Reads counts from the usage object, with the top-level counts as a fallback. It needs the
// reasoning block first, because its estimate stands in when the answer gives no reasoning count.
wendro::Result<ReadUsage> read_usage(const Json& answer, const std::optional<ThinkingBlock>& thinking,
                                     bool thought_tags, const CompatAnswerContext& context) {
  ReadUsage out;
  // Read before the usage object is looked at, so a malformed top-level count fails the answer
  // even when usage would have supplied the number.
  auto prompt_eval = count_member(answer, "prompt_eval_count", context);
  if (!prompt_eval) return tl::unexpected(prompt_eval.error());
  auto eval = count_member(answer, "eval_count", context);
  if (!eval) return tl::unexpected(eval.error());
  // Reasoning taken from tags adds no estimate; for Google providers the caller can derive the
  // hidden tokens from the total instead.
  const uint64_t estimate = thinking && !thought_tags ? thinking->tokens : 0;
  const Json* usage = present_member(answer, "usage");
  if (usage && !usage->is_object())
    return tl::unexpected(reader_error("invalid type for `usage`: expected an object", context));
  // The optionals are tested for presence, not value, so a reported count of 0 still marks usage
  // as present.
  out.present = usage || *prompt_eval || *eval;
  if (!usage) {
    out.input = prompt_eval->value_or(0);
    out.output = eval->value_or(0);
    out.total = saturating_add(out.input, out.output);
    out.reasoning = estimate;
    return out;
  }
  auto count = [&](std::string_view key) { return count_member(*usage, key, context); };
  auto input_tokens = count("input_tokens");
  auto prompt_tokens = count("prompt_tokens");
  auto completion_tokens = count("completion_tokens");
  auto output_tokens = count("output_tokens");
  auto total_tokens = count("total_tokens");
  auto reasoning_tokens = count("reasoning_tokens");
  // All six are checked before the first is used, because the lines below dereference them without
  // a test.
  for (auto* read : {&input_tokens, &prompt_tokens, &completion_tokens, &output_tokens, &total_tokens, &reasoning_tokens})
    if (!*read) return tl::unexpected(read->error());
  // The most specific spelling wins and the top-level count comes last. With prompt_tokens 120 and
  // prompt_eval_count 90 and no input_tokens, the input is 120; a present 0 also wins over a later
  // spelling.
  out.input = input_tokens->value_or(prompt_tokens->value_or(prompt_eval->value_or(0)));
  out.output = completion_tokens->value_or(output_tokens->value_or(eval->value_or(0)));
  out.total = total_tokens->value_or(saturating_add(out.input, out.output));
  if (const Json* details = present_member(*usage, "prompt_tokens_details")) {
    auto cached = count_member(*details, "cached_tokens", context);
    auto write = count_member(*details, "cache_creation_input_tokens", context);
    if (!cached) return tl::unexpected(cached.error());
    if (!write) return tl::unexpected(write.error());
    out.cached = cached->value_or(0);
    out.cache_write = write->value_or(0);
  }
  // A direct count is preferred even when it is 0, and then the details object is not read.
  // Details without a count give 0, not the estimate, which is used when both members are absent.
  if (*reasoning_tokens) {
    out.reasoning = **reasoning_tokens;
  } else if (const Json* details = present_member(*usage, "completion_tokens_details")) {
    auto reasoning = count_member(*details, "reasoning_tokens", context);
    if (!reasoning) return tl::unexpected(reasoning.error());
    out.reasoning = reasoning->value_or(0);
  } else {
    out.reasoning = estimate;
  }
  auto total_cost = cost_member(*usage, "total_cost", context);
  auto cost = cost_member(*usage, "cost", context);
  auto prompt_cost = cost_member(*usage, "prompt_cost", context);
  auto completion_cost = cost_member(*usage, "completion_cost", context);
  for (auto* read : {&total_cost, &cost, &prompt_cost, &completion_cost})
    if (!*read) return tl::unexpected(read->error());
  // A stated total wins over cost, and cost over the sum of the two parts. The sum needs both:
  // 0.002 and 0.006 give 0.008, while a prompt cost alone leaves the cost unset.
  if (*total_cost) out.reported_cost = *total_cost;
  else if (*cost) out.reported_cost = *cost;
  else if (*prompt_cost && *completion_cost) out.reported_cost = **prompt_cost + **completion_cost;
  return out;
}

// Two lists that share an index: entry i of extra_contents belongs to entry i of calls, so both
// must grow together.
struct ReadToolCalls {
  std::vector<LlmToolCall> calls;
  std::vector<std::optional<Json>> extra_contents;  // one per function call, in order
};

// Reads the calls in order and gives up at the first malformed one, so no partial list is
// returned. Name and arguments are demanded before the type is looked at, which means a call of
// another type must have them too.
wendro::Result<ReadToolCalls> read_tool_calls(const Json& list, const CompatAnswerContext& context) {
  if (!list.is_array()) return tl::unexpected(reader_error("invalid type for `tool_calls`: expected an array", context));
  ReadToolCalls out;
  for (const Json& call : list) {
    if (!call.is_object()) return tl::unexpected(reader_error("invalid type for a tool call: expected an object", context));
    // Presence of the key is required here, apart from its value: a value that text_member reports
    // as absent later becomes empty text.
    for (std::string_view field : {"id", "type", "function"})
      if (!call.contains(field)) return tl::unexpected(missing_field(field, context));
    auto id = text_member(call, "id", context);
    if (!id) return tl::unexpected(id.error());
    auto type = text_member(call, "type", context);
    if (!type) return tl::unexpected(type.error());
    const Json& function = call["function"];
    if (!function.is_object())
      return tl::unexpected(reader_error("invalid type for `function`: expected an object", context));
    for (std::string_view field : {"name", "arguments"})
      if (!function.contains(field)) return tl::unexpected(missing_field(field, context));
    auto name = text_member(function, "name", context);
    if (!name) return tl::unexpected(name.error());
    auto arguments = text_member(function, "arguments", context);
    if (!arguments) return tl::unexpected(arguments.error());
    // A call of another type is dropped with a warning rather than failing the answer. The jump
    // comes before both push_back calls, which keeps the two lists aligned.
    if (type->value_or("") != "function") {
      // The type is text from the answer, so it is redacted before it is logged.
      std::string shown = context.redactor ? context.redactor->apply(type->value_or("")) : type->value_or("");
      log_warning(kCompatLogTarget, fmt::format("Unexpected tool type: {}", shown));
      continue;
    }
    const Json* extra = present_member(call, "extra_content");
    out.extra_contents.push_back(extra ? std::optional<Json>(*extra) : std::nullopt);
    // Arguments that are not JSON keep their text, with a warning.
    out.calls.push_back({id->value_or(""), name->value_or(""), parse_tool_call_arguments(arguments->value_or(""))});
  }
  return out;
}

}  // namespace

// Separates tagged reasoning from visible text. With the tag thought,
// "<thought>a</thought>b<thought>c</thought>d" gives the visible text "bd" and the reasoning "a",
// a blank line, "c". Tags do not nest: an opening tag inside a segment stays in it as plain text.
wendro::Result<std::pair<std::string, std::optional<std::string>>> split_thought_tags(
    std::string_view content, std::string_view tag, std::optional<std::string_view> finish_reason) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::string visible;
  // These views point into content, which must stay alive until they have been joined into an
  // owned string below.
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (true) {
    size_t start = content.find(open, at);
    if (start == std::string_view::npos) {
      visible += content.substr(at);
      break;
    }
    visible += content.substr(at, start - at);
    size_t inner = start + open.size();
    size_t end = content.find(close, inner);
    // An open tag is accepted when the answer was cut off by its length limit, and the rest then
    // counts as reasoning. With another finish reason, or none, the call fails, so unfinished
    // reasoning is not passed off as visible text.
    if (end == std::string_view::npos) {
      if (finish_reason != "length") return wendro::fail("Google response contains an unclosed thought tag");
      segments.push_back(content.substr(inner));
      break;
    }
    segments.push_back(content.substr(inner, end - inner));
    // Continues behind the closing tag, so each round moves forward and the loop ends.
    at = end + close.size();
  }
  // Stays unset when no tag was found; an empty pair of tags gives reasoning that is present but
  // empty.
  std::optional<std::string> reasoning;
  if (!segments.empty()) {
    reasoning.emplace();
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i) *reasoning += "\n\n";
      *reasoning += segments[i];
    }
  }
  return std::make_pair(std::move(visible), std::move(reasoning));
}

// Turns the body of a successful answer into the result. Each step may end the reading with a
// failure, and the parsed tree is moved into the exchange record last, once the values needed from
// it have been read.
wendro::Result<ProviderResponse> interpret_compat_answer(std::string_view body, const CompatAnswerContext& context,
                                                         const Json& request_body) {
  Json answer;
  try {
    answer = Json::parse(body);
  } catch (const Json::exception& e) {
    return tl::unexpected(reader_error(e.what(), context));
  }
  // Works on the raw text because the parsed tree has already dropped repeated keys. It runs after
  // the parse, so broken JSON is reported as a syntax error first.
  if (auto keys = wendro::codec::check_record_keys<compat_keys::Response>(body); !keys)
    return tl::unexpected(reader_error(keys.error().to_string(), context));
  if (!answer.is_object()) return tl::unexpected(reader_error("invalid type: expected a JSON object", context));

  const Json* message = nullptr;
  std::optional<std::string> finish_reason;
  // Just the first choice is used. A missing list, an empty one or a null message falls through to
  // the top-level message below, while a choice without the message key is an error.
  if (auto choices = answer.find("choices"); choices != answer.end()) {
    if (!choices->is_array())
      return tl::unexpected(reader_error("invalid type for `choices`: expected an array", context));
    if (!choices->empty()) {
      const Json& first = (*choices)[0];
      if (!first.is_object()) return tl::unexpected(reader_error("invalid type for a choice: expected an object", context));
      if (!first.contains("message")) return tl::unexpected(missing_field("message", context));
      if (!first["message"].is_null()) {
        message = &first["message"];
        auto reason = text_member(first, "finish_reason", context);
        if (!reason) return tl::unexpected(reason.error());
        finish_reason = std::move(*reason);
      }
    }
  }
  // In this shape the reason is called done_reason, so it is read from there and replaces whatever
  // was held before.
  if (!message) {
    message = present_member(answer, "message");
    if (!message) return wendro::fail("No choices/message in response");
    auto reason = text_member(answer, "done_reason", context);
    if (!reason) return tl::unexpected(reason.error());
    finish_reason = std::move(*reason);
  }
  if (!message->is_object()) return tl::unexpected(reader_error("invalid type for `message`: expected an object", context));

  ProviderResponse result;
  auto content = text_member(*message, "content", context);
  if (!content) return tl::unexpected(content.error());
  result.content = content->value_or("");

  // The tags are looked for just with these models, so the same characters in another model's
  // answer remain visible text.
  const bool thought_model = uses_google_thinking_config(context.provider_name, context.model);
  bool tag_reasoning = false;
  if (thought_model) {
    std::string_view tag = wendro::ascii::iequals(context.provider_name, "google-vertex") ? "think" : "thought";
    auto split = split_thought_tags(result.content, tag,
                                    finish_reason ? std::optional<std::string_view>(*finish_reason) : std::nullopt);
    if (!split) return tl::unexpected(split.error());
    result.content = std::move(split->first);
    if (split->second) {
      // Zero tokens are recorded for tagged reasoning, and the flag tells read_usage not to
      // estimate any.
      result.thinking = ThinkingBlock{std::move(*split->second), 0};
      tag_reasoning = true;
    }
  }
  // The reasoning members are consulted when tags yielded nothing, so tagged reasoning takes
  // precedence over them.
  if (!result.thinking) {
    auto thinking = message_reasoning_text(*message, context);
    if (!thinking) return tl::unexpected(thinking.error());
    result.thinking = std::move(*thinking);
  }

  ReadToolCalls read_calls;
  const Json* tool_list = present_member(*message, "tool_calls");
  if (tool_list) {
    auto calls = read_tool_calls(*tool_list, context);
    if (!calls) return tl::unexpected(calls.error());
    read_calls = std::move(*calls);
    // The calls are copied, not moved, because they are needed again when they are written into
    // the raw answer.
    result.tool_calls = read_calls.calls;
  }
  // Google answers may say stop although they hold calls; callers should see tool_calls then.
  // Calls that were skipped for their type do not count.
  if (is_google_provider(context.provider_name) && finish_reason == "stop" && !read_calls.calls.empty())
    finish_reason = "tool_calls";

  auto counts = read_usage(answer, result.thinking, tag_reasoning, context);
  if (!counts) return tl::unexpected(counts.error());
  // Google totals can include thinking tokens that the output count leaves out. With total 100,
  // input 60 and output 25, 40 lie beyond the input, so 15 are hidden: output becomes 40 and
  // reasoning 15, replacing any reasoning count read before.
  if (is_google_provider(context.provider_name)) {
    uint64_t beyond_input = floor_sub(counts->total, counts->input);
    if (beyond_input > counts->output) {
      uint64_t hidden = beyond_input - counts->output;
      counts->output += hidden;
      counts->reasoning = hidden;
    }
  }
  // A reported cost needs the provider's consent through use_reported_cost; otherwise the fixed
  // cost is used, which may itself be unset.
  std::optional<double> cost =
      context.use_reported_cost && counts->reported_cost ? counts->reported_cost : context.fixed_cost;

  TokenUsage usage;
  // When the answer gave no counts, no reasoning and no cost, the usage keeps its defaults, and
  // the request time is then not recorded either.
  if (counts->present || counts->reasoning || cost) {
    // Cached and cache-write tokens are reported apart, so they are taken out of the input: 1000
    // input with 600 cached and 100 written leaves 300. The floor keeps inconsistent counts from
    // wrapping to huge numbers.
    usage.input_tokens = floor_sub(floor_sub(counts->input, counts->cached), counts->cache_write);
    usage.cached_tokens = counts->cached;
    usage.cache_write_tokens = counts->cache_write;
    // Reasoning is part of the output and may not exceed it. An estimate of 80 against an output
    // of 50 becomes 50, leaving 0 visible tokens; without the limit the subtraction would wrap.
    uint64_t reasoning = std::min(counts->reasoning, counts->output);
    usage.output_tokens = counts->output - reasoning;
    usage.reasoning_tokens = reasoning;
    usage.total_tokens = counts->total;
    usage.cost = cost;
    usage.request_time_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(context.elapsed).count());
  }

  // The move hands over the parsed tree, so message still points into what is now raw. answer must
  // not be read from here on.
  Json raw = std::move(answer);
  if (thought_model) {
    const Json* first_message = nullptr;
    if (auto choices = raw.find("choices"); choices != raw.end() && !choices->empty())
      first_message = present_member((*choices)[0], "message");
    // The original message, tags included, is kept next to the answer. When the message did not
    // come from the first choice, the single item is null.
    raw["output_items"] = {{"provider", context.provider_name},
                           {"items", Json::array({first_message ? *first_message : Json()})}};
  }
  if (!read_calls.calls.empty()) {
    std::optional<Json> meta;
    if (wendro::ascii::iequals(context.provider_name, "local"))
      if (const Json* details = present_member(*message, "reasoning_details")) meta = attach_reasoning_details_json(*details);
    // Has to run before the loop below, which adds to the tool_calls entries this call writes at
    // the top level of raw.
    attach_tool_calls_json(raw, read_calls.calls, meta);
    // The shared index pairs each extra content with its call. It is stored under meta beside what
    // is already there, and the second bound guards against a shorter array.
    for (size_t i = 0; i < read_calls.extra_contents.size() && i < raw["tool_calls"].size(); ++i)
      if (read_calls.extra_contents[i]) raw["tool_calls"][i]["meta"]["extra_content"] = *read_calls.extra_contents[i];
  }

  // Read from raw because the tree now lives there; this must stay ahead of the move into the
  // exchange.
  auto id = text_member(raw, "id", context);
  if (!id) return tl::unexpected(id.error());
  result.response_id = std::move(*id);
  result.finish_reason = std::move(finish_reason);
  // Uses the content after the tags were removed, since leading reasoning text would keep it from
  // being plain JSON.
  result.structured_output = parse_structured_output(result.content);
  result.exchange = new_provider_exchange(request_body, std::move(raw), usage, std::string(context.provider_name));
  return result;
}

// Runs the whole exchange for a finished body. Both chat_completion variants end here, so key
// check, retries and error texts are the same for them.
wendro::Result<ProviderResponse> compat_chat_call(const OpenAiCompatConfig& config, const ChatRequest& request,
                                                  const Json& body) {
  const Redactor redactor = compat_call_redactor(config, request);
  // A key with control characters cannot go into a header; the failure names
  // where the key came from, never the key.
  if (!config.api_key.empty() && !http::is_valid_header_value("Bearer " + config.api_key)) {
    std::string source = request.per_call_api_key ? std::string("The per-call API key")
                         : config.key_variable  ? std::string(config.key_variable)
                                                : std::string("The API key");
    return wendro::fail(source + " holds a character that cannot be sent in a request header");
  }
  // Invalid UTF-8 is replaced instead of throwing, and the text is built once so that retries send
  // identical bytes.
  const std::string body_text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The mode is taken from the body that is really sent, so reading and request cannot disagree. A
  // missing or non-boolean member means no streaming.
  auto stream_member = body.find("stream");
  const bool stream = stream_member != body.end() && stream_member->is_boolean() && stream_member->get<bool>();
  // Started before the retry loop, so the elapsed time covers all attempts and the pauses between
  // them.
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_with_retry(RetryInputs::from(request), [&](std::stop_token stop) {
    return compat_request_attempt(config, request, body_text, stream, redactor, std::move(stop));
  });
  if (!answer) return tl::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return wendro::fail(compat_api_error_text(config.provider_name, answer->status, answer->body, redactor));
  // The context borrows the local redactor by pointer and is used just for the call below, while
  // the redactor is alive.
  CompatAnswerContext context{config.provider_name, request.model, config.fixed_cost, config.use_reported_cost,
                              &redactor, std::chrono::steady_clock::now() - started};
  return interpret_compat_answer(answer->body, context, body);
}

// Passes no tool choice to the body builder; a body that cannot be built fails before anything is
// sent.
wendro::Result<ProviderResponse> OpenAiCompatProvider::chat_completion(ChatRequest request) const {
  auto body = build_compat_chat_body(config_, request, std::nullopt);
  if (!body) return tl::unexpected(body.error());
  return compat_chat_call(config_, request, *body);
}

wendro::Result<ProviderResponse> OpenAiCompatProvider::chat_completion_with_tool_choice(ChatRequest request,
                                                                                      ToolChoice choice) const {
  auto body = build_compat_chat_body(config_, request, choice);
  if (!body) return tl::unexpected(body.error());
  return compat_chat_call(config_, request, *body);
}

// Makes a provider for this single call and leaves the request to complete_with_schema_tool, which
// works through the provider rather than calling compat_chat_call directly.
wendro::Result<ProviderResponse> run_openai_compat_chat(OpenAiCompatConfig config, ChatRequest request) {
  OpenAiCompatProvider provider(std::move(config));
  return complete_with_schema_tool(provider, std::move(request));
}

}  // namespace lumolib::llm
