/*
 * Runs one chat completion against an endpoint that speaks the Anthropic Messages protocol. The
 * request is first normalised (cache marks, prewarm, response format), then turned into a JSON
 * body and posted under the retry loop; the answer is split into text, reasoning, tool calls and
 * usage. Building the conversation, building the system blocks and making one HTTP attempt are
 * free functions that the engine class strings together. Vendor differences come from the
 * configuration record, where a null hook counts as the feature being absent. The attempt record
 * only borrows its inputs, so they must outlive the retries.
 */
#include "lumolib/llm/providers/anthropic_compat.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/providers/anthropic_wire.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

namespace {

// Goes into the unsupported-operation error that run_anthropic_compat_chat returns before anything
// is sent.
constexpr std::string_view kAsyncToolsOperation =
    "async tools (the wait tool, a tool result status); only Anthropic's own API takes them";
// How much of a vendor's error body an error text quotes.
constexpr size_t kQuotedBodyChars = 4096;


// `input` lands in the sentence as it is, so callers pass a noun phrase such as "video input".
wendro::Error media_refusal(const AnthropicCompatConfig& config, std::string_view model, std::string_view input) {
  return wendro::Error(fmt::format("{} model {} does not accept {} on its Anthropic-compatible endpoint",
                                   config.provider_name, model, input));
}

// Without an `image_support` hook the level is 0 and both kinds are refused. At level 1 a base64
// image passes and a linked one is refused with a text that names base64 as the accepted form;
// level 2 takes both.
wendro::Status check_compat_image(ImageData::Kind kind, const AnthropicCompatConfig& config, std::string_view model) {
  uint8_t level = config.image_support ? config.image_support(model) : 0;
  if (kind == ImageData::Kind::Url) {
    if (level >= 2) return {};
    return tl::unexpected(media_refusal(config, model, "URL images (base64 only)"));
  }
  if (level >= 1) return {};
  return tl::unexpected(media_refusal(config, model, "image input"));
}

// A missing hook means no video, so a vendor has to opt in.
bool video_allowed(const AnthropicCompatConfig& config, std::string_view model) {
  return config.supports_video && config.supports_video(model);
}

Json image_block(const ImageAttachment& image) {
  return {{"type", "image"}, {"source", media_source_json(image.data, image.media_type)}};
}

Json video_block(const VideoAttachment& video) {
  return {{"type", "video"}, {"source", media_source_json(video.data, video.media_type)}};
}

// Turns one tool message into a "tool_result" block. Attachments are checked before the block is
// built, so a refusal leaves nothing half done; the caller then gives up the whole conversation.
wendro::Result<Json> tool_result_block(const Message& message, const AnthropicCompatConfig& config,
                                       std::string_view model) {
  bool has_images = message.images && !message.images->empty();
  bool has_videos = message.videos && !message.videos->empty();
  if (has_images) {
    for (const auto& image : *message.images)
      if (auto checked = check_compat_image(image.data.kind, config, model); !checked)
        return tl::unexpected(checked.error());
  }
  if (has_videos && !video_allowed(config, model)) return tl::unexpected(media_refusal(config, model, "video input"));
  Json block = {{"type", "tool_result"}, {"tool_use_id", message.tool_call_id.value_or("")}};
  // Plain text travels as a string; the array form is used only when there is an image or a video
  // to carry beside it.
  if (!has_images && !has_videos) {
    block["content"] = message.content;
  } else {
    Json content = Json::array();
    // Blank text gets no block of its own, so the array may start with an image.
    if (!blank(message.content)) content.push_back({{"type", "text"}, {"text", message.content}});
    if (has_images)
      for (const auto& image : *message.images) content.push_back(image_block(image));
    if (has_videos)
      for (const auto& video : *message.videos) content.push_back(video_block(video));
    block["content"] = std::move(content);
  }
  // The cache mark sits on the tool_result block itself, not on a part of its content, so it works
  // for the string form too.
  if (auto marker = message_cache_marker(message)) block["cache_control"] = std::move(*marker);
  return block;
}

}  // namespace

// ---- request building ----

void compat_text_block(const Message& message, Json& blocks) {
  // A blank message also loses its cache mark, since the mark would sit on this block.
  if (blank(message.content)) return;
  Json block = {{"type", "text"}, {"text", message.content}};
  if (auto marker = message_cache_marker(message)) block["cache_control"] = std::move(*marker);
  blocks.push_back(std::move(block));
}

// Blocks are appended as they pass their checks, so on a refusal `blocks` may already hold the
// earlier ones. Callers return the error and drop the array.
wendro::Status compat_user_blocks(const Message& message, const AnthropicCompatConfig& config, std::string_view model,
                                  Json& blocks) {
  compat_text_block(message, blocks);
  if (message.images) {
    for (const auto& image : *message.images) {
      if (auto checked = check_compat_image(image.data.kind, config, model); !checked) return checked;
      blocks.push_back(image_block(image));
    }
  }
  if (message.videos) {
    for (const auto& video : *message.videos) {
      if (!video_allowed(config, model)) return tl::unexpected(media_refusal(config, model, "video input"));
      blocks.push_back(video_block(video));
    }
  }
  return {};
}

// Walks the conversation with one index, because a single turn may consume several messages. A run
// of tool messages plus the user message right after it becomes one user turn: tool, tool, user,
// user gives a turn with two results and the first user's blocks, then a second turn for the last
// message.
wendro::Result<Json> build_compat_messages(const std::vector<Message>& messages, const AnthropicCompatConfig& config,
                                           std::string_view model) {
  Json out = Json::array();
  size_t i = 0;
  while (i < messages.size()) {
    const Message& message = messages[i];
    if (message.role == "tool") {
      Json blocks = Json::array();
      // The length test lets through "tool" and "user", the two roles handled below; "assistant"
      // and "system" end the run. The first pass is always a tool message, so `i` advances at
      // least once and the outer loop cannot stall.
      while (i < messages.size() && messages[i].role.size() == 4) {
        const Message& next = messages[i];
        if (next.role == "tool") {
          auto block = tool_result_block(next, config, model);
          if (!block) return tl::unexpected(block.error());
          blocks.push_back(std::move(*block));
          ++i;
        } else if (next.role == "user") {
          // The user's blocks go after the results in the same turn, as Anthropic's protocol wants
          // tool results first in the user turn that follows the calls. Only one user message is
          // folded in, hence the break.
          if (auto added = compat_user_blocks(next, config, model, blocks); !added) return tl::unexpected(added.error());
          ++i;
          break;
        } else {
          break;
        }
      }
      out.push_back({{"role", "user"}, {"content", std::move(blocks)}});
      continue;
    }
    ++i;
    // System messages are not turns in this protocol; build_body collects them again for the
    // "system" field.
    if (message.role == "system") continue;
    if (message.role == "assistant") {
      // Stored items of this same provider are sent back as they were received, which preserves
      // thinking blocks that cannot be rebuilt from the generic fields. Otherwise the turn is
      // rebuilt from text and tool calls below.
      if (auto items = replayable_provider_items(message, config.provider_name)) {
        out.push_back({{"role", "assistant"}, {"content", std::move(*items)}});
        continue;
      }
      // This turn is added even when no block came out of it; the pass at the end removes it
      // unless it is last. An assistant message without tool calls falls through to the general
      // case.
      if (message.tool_calls) {
        Json blocks = Json::array();
        compat_text_block(message, blocks);
        for (auto& call : parse_generic_tool_calls(message.tool_calls, config.provider_name)) {
          blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
        }
        out.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
        continue;
      }
    }
    Json blocks = Json::array();
    if (auto added = compat_user_blocks(message, config, model, blocks); !added) return tl::unexpected(added.error());
    // A message that yields no block is dropped here, so an empty content array is not sent for
    // it.
    if (!blocks.empty()) out.push_back({{"role", message.role}, {"content", std::move(blocks)}});
  }
  // Vendors refuse an assistant turn without content anywhere but at the end,
  // and a refused turn would fail every later call of the conversation: such
  // turns are left out.
  auto& list = out.get_ref<Json::array_t&>();
  // The bound `k + 1 < size` spares the last turn and also copes with an empty list. After an
  // erase the next turn slides into position k, so k stays put: with user, empty assistant, user
  // the middle one goes and two user turns remain.
  for (size_t k = 0; k + 1 < list.size();) {
    if (list[k]["role"] == "assistant" && list[k]["content"].empty()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      ++k;
    }
  }
  return out;
}

// One block per message is kept, rather than one joined text, so that each can carry its own cache
// mark.
std::vector<Json> compat_system_blocks(const std::vector<const Message*>& system_messages) {
  std::vector<Json> blocks;
  for (const Message* message : system_messages) {
    if (blank(message->content)) continue;
    Json block = {{"type", "text"}, {"text", message->content}};
    if (auto marker = message_cache_marker(*message)) block["cache_control"] = std::move(*marker);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Redaction runs before clipping. The other way round, a key straddling the cut would no longer
// match as a whole and part of it would stay in the text.
std::string compat_api_error_text(std::string_view provider, uint16_t status, std::string_view body,
                                  const Redactor& redactor) {
  return fmt::format("{} API error {}: {}", provider, http::status_with_reason(status),
                     clip_middle(redactor.apply(body), kQuotedBodyChars));
}

// Makes a single attempt and leaves repeating to the caller's retry loop. A 503 comes back as an
// error, while a 400 comes back as a normal answer that chat_completion then turns into a failure.
wendro::Result<ProviderHttpResponse> send_compat_attempt(const CompatAttempt& attempt, std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(attempt.endpoint_url);
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"anthropic-version", "2023-06-01"});
  if (!attempt.api_key.empty()) {
    if (attempt.use_x_api_key) {
      request.headers.push_back({"x-api-key", std::string(attempt.api_key)});
    } else {
      request.headers.push_back({"Authorization", "Bearer " + std::string(attempt.api_key)});
    }
  }
  // Serialises without indentation. The `replace` handler swaps invalid UTF-8 for the replacement
  // character; the library's default would throw on such text, which can easily arrive in tool
  // output.
  request.body = attempt.body->dump(-1, ' ', false, Json::error_handler_t::replace);
  request.stop = std::move(stop);
  // Static because `extra` is a reference and needs something lasting to bind to when the attempt
  // has no headers pointer.
  static const std::optional<std::map<std::string, std::string>> kNoHeaders;
  const auto& extra = attempt.extra_headers ? *attempt.extra_headers : kNoHeaders;
  auto answer = read_sse_stream(std::move(request), attempt.request_timeout, attempt.stream_timeout, extra,
                                StreamDialect::Messages);
  if (!answer) return answer;
  if (answer->status == 429 || answer->status >= 500) {
    Redactor redactor;
    redactor.add(attempt.api_key);
    return tl::unexpected(retry_after_from_response(
        *answer, compat_api_error_text(attempt.provider_name, answer->status, answer->body, redactor)));
  }
  return answer;
}

// ---- the engine ----

namespace {

// Holds the key, the URL and its own copy of the configuration, and changes none of them during a
// call. All per-call state lives in chat_completion's locals.
class AnthropicCompatProvider final : public LlmProvider {
 public:
  AnthropicCompatProvider(std::string api_key, std::string endpoint_url, const AnthropicCompatConfig& config,
                          bool use_x_api_key)
      : api_key_(std::move(api_key)), endpoint_url_(std::move(endpoint_url)), config_(config),
        use_x_api_key_(use_x_api_key) {}

  std::string provider_name() const override { return config_.provider_name; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override { return api_key_; }
  // Also consulted by build_body, so the answer given to callers and the use of "output_config"
  // cannot drift apart.
  bool supports_strict_schema(std::string_view model) const override {
    return config_.supports_native_output_format && config_.supports_native_output_format(model);
  }

 private:
  wendro::Result<Json> build_body(const ChatRequest& request) const;

  std::string api_key_;
  std::string endpoint_url_;
  AnthropicCompatConfig config_;
  bool use_x_api_key_;
};

// The count at `key` when it is a non-negative integer, else 0.
uint64_t count_at(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  // The JSON parser stores non-negative integers as unsigned, so 12 is read while -1, 12.5 or "12"
  // count as 0.
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

bool tool_name_less(const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; }

// Fails on a refused attachment or a missing token limit, in both cases before any request goes
// out. The request itself is left untouched.
wendro::Result<Json> AnthropicCompatProvider::build_body(const ChatRequest& request) const {
  auto messages = build_compat_messages(request.messages, config_, request.model);
  if (!messages) return tl::unexpected(messages.error());
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = std::move(*messages);
  body["stream"] = true;
  // With 0 and an endpoint that does not insist on the field, "max_tokens" is left out and the
  // vendor's own default applies.
  if (request.max_tokens > 0) {
    body["max_tokens"] = request.max_tokens;
  } else if (config_.requires_max_tokens) {
    return tl::unexpected(provider_failure(configuration_error(
        fmt::format("{}'s Messages endpoint requires max_tokens above 0", config_.provider_name))));
  }

  std::vector<const Message*> system_messages;
  for (const auto& message : request.messages)
    if (message.role == "system") system_messages.push_back(&message);
  // The default applies only when there is no system message at all. Messages that are all blank
  // still count as given: they send an empty string and so suppress the default.
  if (system_messages.empty()) {
    if (!config_.default_system.empty()) body["system"] = config_.default_system;
  } else {
    std::vector<Json> blocks = compat_system_blocks(system_messages);
    if (blocks.empty()) {
      body["system"] = "";
    } else if (blocks.size() == 1 && !blocks[0].contains("cache_control")) {
      auto text = blocks[0].find("text");
      body["system"] = text == blocks[0].end() ? Json() : *text;
    } else {
      body["system"] = Json(std::move(blocks));
    }
  }

  if (request.tools && !request.tools->empty()) {
    std::vector<ToolDefinition> tools = *request.tools;
    // Sorting makes the same set of tools serialise the same way whatever order the caller listed
    // them in, which matters to prompt caches that match on a prefix. The sort works on a copy,
    // and being stable it keeps tools of equal name in the order given.
    std::stable_sort(tools.begin(), tools.end(), tool_name_less);
    Json list = Json::array();
    for (const auto& tool : tools) {
      Json object = {{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}};
      if (tool.cache_control) object["cache_control"] = *tool.cache_control;
      list.push_back(std::move(object));
    }
    body["tools"] = std::move(list);
  }

  // For other models the schema is not written into the body here.
  if (supports_strict_schema(request.model)) {
    if (const Json* schema = request.requested_schema())
      body["output_config"] = {{"format", {{"type", "json_schema"}, {"schema", *schema}}}};
  }
  // Comes last so that the hook sees the finished body and may adjust fields set above, such as
  // "max_tokens".
  if (config_.apply_reasoning) config_.apply_reasoning(request.model, request.reasoning_effort, body);
  return body;
}

// Builds the body once, posts it as often as the retry loop asks, then reads the answer. Malformed
// tool calls fail the whole call, while unknown block types and blocks that are not objects are
// skipped.
wendro::Result<ProviderResponse> AnthropicCompatProvider::chat_completion(ChatRequest request) const {
  auto built = build_body(request);
  if (!built) return tl::unexpected(built.error());
  const Json body = std::move(*built);

  // The attempt holds views and pointers into this object, `body` and `request`; all three stay in
  // place until run_with_retry returns.
  CompatAttempt attempt;
  attempt.endpoint_url = endpoint_url_;
  attempt.api_key = api_key_;
  attempt.provider_name = config_.provider_name;
  attempt.body = &body;
  attempt.extra_headers = &request.extra_headers;
  attempt.request_timeout = request.request_timeout;
  attempt.stream_timeout = request.stream_timeout;
  attempt.use_x_api_key = use_x_api_key_;
  // Taken before the retry loop, so the reported request time includes failed attempts as well as
  // the successful one.
  auto started = std::chrono::steady_clock::now();
  auto answer = run_with_retry(RetryInputs::from(request),
                               [&](std::stop_token stop) { return send_compat_attempt(attempt, std::move(stop)); });
  if (!answer) return tl::unexpected(answer.error());

  Redactor redactor;
  // Both the provider's own key and the key given for this call are removed from a quoted error
  // body.
  redactor.add(api_key_).add(request.per_call_api_key);
  if (answer->status < 200 || answer->status > 299)
    return wendro::fail(compat_api_error_text(config_.provider_name, answer->status, answer->body, redactor));

  auto parsed = parse_response_json(answer->body, request.per_call_api_key);
  if (!parsed) return tl::unexpected(parsed.error());
  Json response = std::move(*parsed);

  auto content = response.is_object() ? response.find("content") : response.end();
  // An empty array passes and gives an answer with empty text; a missing or mistyped one is an
  // error.
  if (!response.is_object() || content == response.end() || !content->is_array())
    return wendro::fail("Messages response has no content array");
  ProviderResponse result;
  if (auto reason = response.find("stop_reason"); reason != response.end() && reason->is_string())
    result.finish_reason = reason->get<std::string>();
  if (auto id = response.find("id"); id != response.end() && id->is_string()) result.response_id = id->get<std::string>();

  std::vector<std::string> texts;
  std::vector<std::string> thoughts;
  std::vector<LlmToolCall> calls;
  // Kept apart from `thoughts` because a thinking block may have no text and still has to be
  // stored for replay.
  bool has_thinking = false;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
      if (auto text = block.find("text"); text != block.end() && text->is_string()) texts.push_back(text->get<std::string>());
    } else if (kind == "thinking") {
      has_thinking = true;
      if (auto text = block.find("thinking"); text != block.end() && text->is_string() && !text->empty())
        thoughts.push_back(text->get<std::string>());
    } else if (kind == "tool_use") {
      auto id = tool_use_string_field(block, "id", config_.provider_name);
      if (!id) return tl::unexpected(id.error());
      auto name = tool_use_string_field(block, "name", config_.provider_name);
      if (!name) return tl::unexpected(name.error());
      auto input = block.find("input");
      // Arguments must be a JSON object; a call without them is not passed on as one with empty
      // arguments.
      if (input == block.end() || !input->is_object()) return wendro::fail("tool_use block has no input object");
      calls.push_back({std::move(*id), std::move(*name), *input});
    }
  }
  auto join = [](const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k) out += separator;
      out += parts[k];
    }
    return out;
  };
  result.content = join(texts, "\n");
  std::string reasoning = join(thoughts, "\n\n");

  TokenUsage usage;
  auto usage_object = response.find("usage");
  if (usage_object != response.end() && usage_object->is_object()) {
    const Json& u = *usage_object;
    CompatUsageCounts counts;
    counts.input_tokens = count_at(u, "input_tokens");
    counts.cache_read_tokens = count_at(u, "cache_read_input_tokens");
    counts.output_tokens = count_at(u, "output_tokens");
    // Prefers the split by lifetime: 100 and 50 stay separate for pricing. Without the split, a
    // flat count of 150 is booked entirely as five-minute writes.
    if (auto split = u.find("cache_creation"); split != u.end() && split->is_object()) {
      counts.cache_write_5m_tokens = count_at(*split, "ephemeral_5m_input_tokens");
      counts.cache_write_1h_tokens = count_at(*split, "ephemeral_1h_input_tokens");
    } else {
      counts.cache_write_5m_tokens = count_at(u, "cache_creation_input_tokens");
    }
    // An estimate of four bytes per token, so 400 bytes of reasoning count as 100 tokens. It
    // stands only when the endpoint reports no "thinking_tokens".
    uint64_t reasoning_tokens = reasoning.size() / 4;
    if (auto details = u.find("output_tokens_details"); details != u.end() && details->is_object()) {
      if (auto t = details->find("thinking_tokens"); t != details->end() && t->is_number_unsigned())
        reasoning_tokens = t->get<uint64_t>();
    }
    if (!reasoning.empty()) result.thinking = ThinkingBlock{reasoning, reasoning_tokens};
    // Reasoning is part of the output count and is split off from it. The cap prevents the
    // unsigned subtraction below from wrapping: with 80 output tokens and an estimate of 100,
    // reasoning becomes 80 and the remaining output 0.
    uint64_t capped = std::min(counts.output_tokens, reasoning_tokens);
    usage.input_tokens = counts.input_tokens;
    usage.cached_tokens = counts.cache_read_tokens;
    usage.cache_write_tokens = counts.cache_write_5m_tokens + counts.cache_write_1h_tokens;
    usage.reasoning_tokens = capped;
    usage.output_tokens = counts.output_tokens - capped;
    // Adds the full output count, not the reduced one, so reasoning is counted once: 10 input, 200
    // read, 50 written and 80 output give 340.
    usage.total_tokens = counts.input_tokens + counts.cache_read_tokens + usage.cache_write_tokens + counts.output_tokens;
    // The hook receives the counts as reported, before reasoning is split off, and may return no
    // price.
    if (config_.estimate_cost) usage.cost = config_.estimate_cost(body["model"].get<std::string>(), counts);
    usage.request_time_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  } else if (!reasoning.empty()) {
    result.thinking = ThinkingBlock{reasoning, reasoning.size() / 4};
  }

  // Has to run before `calls` is moved into the result below.
  attach_tool_calls_json(response, calls, std::nullopt);
  // Stores the untouched blocks with the provider's name, the shape replayable_provider_items
  // looks for when a later request sends the turn back.
  if (has_thinking) response["output_items"] = {{"items", *content}, {"provider", config_.provider_name}};
  result.structured_output = parse_structured_output(result.content);
  if (!calls.empty()) result.tool_calls = std::move(calls);
  // Moves `response` away, so everything read from it, including through `content`, must come
  // earlier.
  result.exchange = new_provider_exchange(body, std::move(response), usage, config_.provider_name);
  return result;
}

}  // namespace

// Takes the request by value and rewrites it for the vendor, so the caller's copy keeps its marks
// and format. The rewriting precedes the provider, whose build_body relies on cache marks already
// being settled.
wendro::Result<ProviderResponse> run_anthropic_compat_chat(std::string api_key, std::string endpoint_url,
                                                           ChatRequest request, const AnthropicCompatConfig& config,
                                                           bool use_x_api_key) {
  bool status_given = std::any_of(request.messages.begin(), request.messages.end(),
                                  [](const Message& m) { return m.tool_result_status.has_value(); });
  if (request.wait_tool || status_given)
    return tl::unexpected(
        provider_failure(ProviderError::unsupported_operation(config.provider_name, std::string(kAsyncToolsOperation))));

  // A prewarm call is made for its effect on the cache, so one token of output is enough, and a
  // response format could not be met within it.
  if (request.cache_prewarm) {
    request.max_tokens = 1;
    request.response_format.reset();
  }

  // Clearing `cached` is enough for messages, because message_cache_marker then returns nothing;
  // tools carry their mark as JSON and need it removed.
  if (config.cache_mode == 2) {
    for (auto& message : request.messages) message.cached = false;
    if (request.tools)
      for (auto& tool : *request.tools) tool.cache_control.reset();
  } else {
    // The configured lifetime replaces whatever each message asked for, and in mode 0 it is
    // cleared to the default. Only tools already marked get a new mark; the others stay unmarked.
    std::optional<std::string> ttl = config.cache_mode == 1 ? std::optional<std::string>("1h") : std::nullopt;
    for (auto& message : request.messages) message.cache_ttl = ttl;
    if (request.tools) {
      for (auto& tool : *request.tools)
        if (tool.cache_control) tool.cache_control = cache_control_json(ttl);
    }
  }

  // "Any object" is expressed as the loosest object schema, so the code after this has one schema
  // path to deal with.
  if (request.response_format && request.response_format->kind == ResponseFormat::Kind::AnyObject) {
    request.response_format->kind = ResponseFormat::Kind::MatchSchema;
    request.response_format->schema = Json{{"type", "object"}};
  }

  AnthropicCompatProvider provider(std::move(api_key), std::move(endpoint_url), config, use_x_api_key);
  return complete_with_schema_tool(provider, std::move(request));
}

}  // namespace lumolib::llm
