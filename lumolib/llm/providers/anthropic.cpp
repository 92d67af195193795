/*
 * Turns one chat request into a Messages API call and its answer, and tells what a model can do
 * from name lists, the price table or the Models API. run_anthropic_chat drives the exchange: it
 * picks endpoint and credential, checks the request, has assemble_anthropic_body build the JSON,
 * then continues a thread, creates one or sends the plain body, and repeats an empty turn at most
 * once. Threads and async tools depend on the endpoint being Anthropic's own. The state shared
 * between calls is the declared endpoint, behind a mutex, and the Models API client with its
 * capability cache.
 */
#include "lumolib/llm/providers/anthropic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/anthropic_async_tools.hpp"
#include "lumolib/llm/providers/anthropic_request.hpp"
#include "lumolib/llm/providers/anthropic_send.hpp"
#include "lumolib/llm/providers/anthropic_threads.hpp"
#include "lumolib/llm/providers/anthropic_wire.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;

constexpr std::string_view kAnthropicTarget = "lumolib::llm::providers::anthropic";
constexpr const char* kKeyVariable = key_variable_of("anthropic");
constexpr const char* kOauthVariable = "ANTHROPIC_OAUTH_ACCESS_TOKEN";
constexpr const char* kUrlVariable = "ANTHROPIC_API_URL";
constexpr auto kModelsTimeLimit = std::chrono::seconds(10);

// max_input_tokens tests this list before kLargeWindow, so claude-opus-4-8 gets 1000000 even where
// the shorter claude-opus-4 would match it too. A model in neither list gets 100000.
constexpr std::string_view kMillionWindow[] = {"claude-opus-5",    "claude-fable-5",  "claude-mythos-5",
                                               "claude-sonnet-5",  "claude-haiku-5-5", "claude-opus-4-8",
                                               "claude-opus-4-7",  "claude-opus-4-6", "claude-sonnet-4-6"};
constexpr std::string_view kLargeWindow[] = {"claude-opus-4", "claude-haiku-4"};
constexpr std::string_view kImageModels[] = {"claude-opus-4",  "claude-sonnet-4", "claude-haiku-4",
                                             "claude-opus-5",  "claude-sonnet-5", "claude-haiku-5",
                                             "claude-fable-5", "claude-mythos-5"};
// Searched for as substrings anywhere in the model name. A dated name that contains
// claude-opus-4-5 still matches opus-4-5, while claude-opus-4-1 matches no marker and counts as
// unsupported.
constexpr std::string_view kStructuredModels[] = {"fable-5",  "mythos-5",   "opus-5",     "opus-4-8",
                                                  "opus-4-7", "opus-4-6",   "opus-4-5",   "sonnet-5",
                                                  "sonnet-4-6", "sonnet-4-5", "haiku-5-5", "haiku-4-5"};

// A variable counts as set when it holds valid text, also when empty.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !wendro::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// ---- Anthropic's own endpoint, and the seam that stands a fake in for it ----

std::mutex& own_endpoint_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a reference to the shared slot without locking, so the caller must hold
// own_endpoint_mutex() for as long as it uses the reference.
std::optional<AnthropicOwnEndpoint>& declared_endpoint() {
  static std::optional<AnthropicOwnEndpoint> endpoint;
  return endpoint;
}

// ---- the Models API: client and capability cache ----

const http::Client& models_client() {
  // Default settings of the library: 20-second connect limit, no redirects.
  static const http::Client client = http::build_http_client(false);
  return client;
}

// The remembered answer for one lookup key. An empty `supported` means that no lookup has
// succeeded yet; false is a real answer and is not asked for again.
struct CapabilityEntry {
  std::mutex fill;  // one lookup at a time per entry; the others wait
  std::optional<bool> supported;
};

// Its mutex guards only the map and is released before the network lookup, which runs under the
// entry's own `fill` lock. A slow lookup for one model therefore doesn't hold up callers asking
// about another. The shared pointer lets a caller use its entry after the map lock is gone.
class CapabilityCache {
 public:
  std::shared_ptr<CapabilityEntry> entry(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<CapabilityEntry>();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CapabilityEntry>> entries_;
};

CapabilityCache& async_tools_capability_cache() {
  static CapabilityCache cache;
  return cache;
}

wendro::Result<bool> lookup_capability(const std::string& url, const http::Headers& credentials) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = credentials;
  http::set_header(request.headers, "User-Agent", *http::current_user_agent());
  http::set_header(request.headers, "anthropic-version", std::string(kAnthropicVersion));
  request.timeout = kModelsTimeLimit;
  auto answer = models_client().send(request);
  if (!answer) return tl::unexpected<Error>(provider_failure(ProviderError::network(answer.error().message)));
  std::string body = http::decode_body_text(answer->body, answer->header("content-type"));
  // The status is tested before the body is read as model info. The error quotes the body through
  // a redactor built from the same headers that were sent.
  if (answer->status < 200 || answer->status > 299) {
    return tl::unexpected<Error>(
        anthropic_api_error(answer->status, anthropic_quoted_body(body, credential_redactor(credentials))));
  }
  auto info = read_model_info(body);
  if (!info) return tl::unexpected<Error>(provider_failure(ProviderError::response_parsing(info.error().to_string())));
  // A model whose answer lacks the capabilities or the async_tools part counts as not supporting
  // them. That is a successful false, which the caller caches, unlike the errors above.
  return info->capabilities && info->capabilities->async_tools && info->capabilities->async_tools->supported;
}

// ---- body assembly ----

std::optional<DurationWithUnit> system_cache_lifetime(const std::vector<Message>& messages) {
  // Only the first system message decides, even if a later one carries a lifetime. With no
  // lifetime, or one that can't be parsed, the result is empty and assemble_anthropic_body falls
  // back to "5m".
  for (const auto& message : messages) {
    if (message.role != "system") continue;
    if (!message.cache_ttl) return std::nullopt;
    auto parsed = parse_cache_ttl(*message.cache_ttl);
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  return std::nullopt;
}

// Tools are sorted by name so that the same set gives the same JSON in whatever order the caller
// lists it; the thread fingerprint is computed over this array. Tools b and a with the wait tool
// come out as a, b, wait.
Json tools_json(const ChatRequest& request) {
  Json tools = Json::array();
  if (request.tools) {
    std::vector<const ToolDefinition*> sorted;
    for (const auto& tool : *request.tools) sorted.push_back(&tool);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ToolDefinition* a, const ToolDefinition* b) { return a->name < b->name; });
    for (const ToolDefinition* tool : sorted) {
      Json object{{"name", tool->name}, {"description", tool->description}, {"input_schema", tool->parameters}};
      if (tool->cache_control) object["cache_control"] = *tool->cache_control;
      tools.push_back(std::move(object));
    }
  }
  // Added after the sort, so the wait tool is last whatever the other names are. The seconds are
  // sent only for a limited wait.
  if (request.wait_tool) {
    Json wait{{"type", "wait_20261101"}, {"name", "wait"}};
    if (request.wait_tool->kind == WaitTool::Kind::Limited) wait["max_wait_seconds"] = request.wait_tool->max_wait_seconds;
    tools.push_back(std::move(wait));
  }
  return tools;
}

// True only for thinking of type "adaptive" or "enabled". A missing or malformed entry, or another
// type, gives false, and the body assembly then strips thinking blocks from the history.
bool thinking_kept(const Json& body) {
  auto thinking = body.find("thinking");
  if (thinking == body.end() || !thinking->is_object()) return false;
  auto type = thinking->find("type");
  return type != thinking->end() && type->is_string() &&
         (type->get<std::string>() == "adaptive" || type->get<std::string>() == "enabled");
}

// An assistant message with no content block is refused by the API, and a
// refused history would fail every later call; such a message is left out
// unless it is the last one.
void drop_empty_assistant_messages(Json& messages) {
  if (!messages.is_array() || messages.empty()) return;
  Json kept = Json::array();
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& message = messages[i];
    bool last = i + 1 == messages.size();
    // Only an empty content array counts; content given as a string is left alone. For example
    // user, assistant with [], user becomes user, user, while the same empty assistant message at
    // the end stays.
    bool empty_assistant = message.is_object() && message.value("role", "") == "assistant" &&
                           message.contains("content") && message["content"].is_array() &&
                           message["content"].empty();
    if (empty_assistant && !last) continue;
    kept.push_back(message);
  }
  messages = std::move(kept);
}

void add_usage(TokenUsage& total, const TokenUsage& more) {
  total.input_tokens += more.input_tokens;
  total.output_tokens += more.output_tokens;
  total.cached_tokens += more.cached_tokens;
  total.cache_write_tokens += more.cache_write_tokens;
  total.reasoning_tokens += more.reasoning_tokens;
  total.total_tokens += more.total_tokens;
  // Cost and time stay unset only if both sides lack them; otherwise a missing side counts as 0. A
  // total without cost plus 0.02 gives 0.02.
  if (more.cost) total.cost = total.cost.value_or(0) + *more.cost;
  if (more.request_time_ms) total.request_time_ms = total.request_time_ms.value_or(0) + *more.request_time_ms;
}

}  // namespace

// ---- endpoints ----

AnthropicOwnEndpoint anthropic_own_endpoint() {
  std::lock_guard lock(own_endpoint_mutex());
  if (declared_endpoint()) return *declared_endpoint();
  return {std::string(kAnthropicMessagesUrl), std::string(kAnthropicModelsUrl)};
}

void declare_anthropic_own_endpoint(std::optional<AnthropicOwnEndpoint> endpoint) {
  std::lock_guard lock(own_endpoint_mutex());
  declared_endpoint() = std::move(endpoint);
}

std::string anthropic_endpoint_url() {
  if (auto url = env_text(kUrlVariable)) return *url;
  return anthropic_own_endpoint().messages_url;
}

std::optional<std::string> anthropic_models_url(std::string_view endpoint) {
  // One snapshot serves both the comparison and the result, so a concurrent declaration can't pair
  // the Messages URL of one endpoint with the Models URL of another.
  AnthropicOwnEndpoint own = anthropic_own_endpoint();
  if (endpoint != own.messages_url) return std::nullopt;
  return own.models_url;
}

// ---- credentials ----

wendro::Result<std::string> AnthropicProvider::api_key() const {
  // A set OAuth token makes this fail even when an API key is present as well, because the token
  // takes the key's place.
  if (env_text(kOauthVariable))
    return wendro::fail(
        fmt::format("Using OAuth authentication. API key not available when {} is set.", kOauthVariable));
  if (auto key = env_text(kKeyVariable)) return *key;
  return wendro::fail(fmt::format(
      "Anthropic API key not found in environment variable: {}. Set either {} for API key auth or {} for OAuth.",
      kKeyVariable, kKeyVariable, kOauthVariable));
}

// The order of the branches matters: api_key() fails while the OAuth variable is set, so it is
// asked only after the per-call key and the token have been ruled out.
wendro::Result<http::Headers> anthropic_auth_headers(const ChatRequest& request) {
  http::Header header;
  if (request.per_call_api_key) {
    header = {"x-api-key", *request.per_call_api_key};
  } else if (auto token = env_text(kOauthVariable)) {
    header = {"Authorization", "Bearer " + *token};
  } else {
    auto key = AnthropicProvider().api_key();
    if (!key) return tl::unexpected(key.error());
    header = {"x-api-key", *key};
  }
  // A key with, say, a line break inside is refused before anything is sent. The message names the
  // header but leaves out its value, which is the secret.
  if (!http::is_valid_header_value(header.value))
    return tl::unexpected<Error>(http::to_error(
        http::Error(http::ErrorKind::Build, "invalid value for request header `" + header.name + "`")));
  return http::Headers{std::move(header)};
}

wendro::Error anthropic_api_error(uint16_t status, std::string body) {
  return provider_failure(ProviderError::api_error("anthropic", status, std::move(body)));
}

// ---- the Models API ----

wendro::Result<bool> fetch_async_tools_capability(std::string_view model, std::string_view models_url,
                                                  const http::Headers& credentials) {
  auto parsed = boost::urls::parse_absolute_uri(models_url);
  if (!parsed)
    return tl::unexpected<Error>(provider_failure(configuration_error("invalid Anthropic Models API URL")));
  // The model is appended as a single path segment, so a slash inside its name is percent-encoded
  // and does not start a new segment. The finished URL is both the lookup address and the cache
  // key.
  boost::urls::url url(*parsed);
  url.segments().push_back(model);
  std::string key(url.buffer());

  auto entry = async_tools_capability_cache().entry(key);
  // Held across the network call: callers asking about the same model at once wait here, then find
  // the answer filled in on the next line.
  std::lock_guard fill(entry->fill);
  if (entry->supported) return *entry->supported;
  auto answer = lookup_capability(key, credentials);
  // A failed lookup leaves the entry empty, so the next call tries again.
  if (answer) entry->supported = *answer;
  return answer;
}

// ---- the seventeen operations ----

bool AnthropicProvider::supports_model(std::string_view model) const {
  return lookup_price_table(model, anthropic_price_table()).has_value();
}

wendro::Result<ProviderResponse> AnthropicProvider::chat_completion(ChatRequest request) const {
  return run_anthropic_chat(std::move(request));
}

bool AnthropicProvider::supports_async_tools(std::string_view model) const {
  auto models_url = anthropic_models_url(anthropic_endpoint_url());
  if (!models_url) return false;
  // The probe has no per-call key, so this check runs on the credentials from the environment. A
  // missing credential or a failed lookup ends in a warning and false, not in an error for the
  // caller.
  ChatRequest probe;
  probe.model = std::string(model);
  wendro::Result<bool> answer = anthropic_auth_headers(probe).and_then(
      [&](const http::Headers& headers) { return fetch_async_tools_capability(model, *models_url, headers); });
  if (answer) return *answer;
  log_warning(kAnthropicTarget, "Anthropic async tools: capability lookup failed; treated as unsupported",
              {{"model", model}, {"error", answer.error().to_string()}});
  return false;
}

std::optional<Duration> AnthropicProvider::cache_refresh_interval(std::string_view, bool long_ttl) const {
  return refresh_before_expiry(long_ttl);
}

std::optional<Duration> AnthropicProvider::cache_ttl(std::string_view, bool long_ttl) const {
  return hour_or_five_minute_cache_ttl(long_ttl);
}

uint64_t AnthropicProvider::max_input_tokens(std::string_view model) const {
  if (model_matches_any_pattern(model, kMillionWindow)) return 1000000;
  if (model_matches_any_pattern(model, kLargeWindow)) return 200000;
  return 100000;
}

bool AnthropicProvider::supports_vision(std::string_view model) const {
  return model_matches_any_pattern(model, kImageModels);
}

bool AnthropicProvider::supports_structured_output(std::string_view model) const {
  for (std::string_view marker : kStructuredModels)
    if (model.find(marker) != std::string_view::npos) return true;
  return false;
}

std::optional<ModelPricing> AnthropicProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, anthropic_price_table());
}

// ---- the exchange ----

std::string anthropic_system_text(const std::vector<Message>& messages) {
  for (const auto& message : messages)
    if (message.role == "system") return message.content;
  return std::string(kAnthropicDefaultSystem);
}

wendro::Result<Json> assemble_anthropic_body(const ChatRequest& request, Json messages, std::string_view system,
                                             bool own_endpoint) {
  Json body = Json::object();
  body["stream"] = !request.cache_prewarm;
  body["model"] = request.model;
  body["messages"] = std::move(messages);

  // Keeps the normal limit for the reasoning settings below even in a pre-warm, where the body
  // itself asks for 0 output tokens. A request value of 0 means unset and takes the model's
  // default.
  const uint32_t max_tokens = request.max_tokens != 0 ? request.max_tokens : anthropic_default_max_tokens(request.model);
  body["max_tokens"] = request.cache_prewarm ? 0u : max_tokens;

  // The cache marker needs the block form of the system prompt; without it the text goes out as a
  // plain string. One cached system message anywhere in the list is enough.
  bool cached_system = std::any_of(request.messages.begin(), request.messages.end(),
                                   [](const Message& m) { return m.role == "system" && m.cached; });
  if (cached_system) {
    auto lifetime = system_cache_lifetime(request.messages);
    std::string ttl = lifetime ? format_duration_with_unit(*lifetime) : std::string("5m");
    body["system"] = Json::array({Json{{"type", "text"},
                                       {"text", std::string(system)},
                                       {"cache_control", Json{{"type", "ephemeral"}, {"ttl", ttl}}}}});
  } else {
    body["system"] = std::string(system);
  }

  Json tools = tools_json(request);
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
    body["tool_choice"] = Json{{"type", "auto"}, {"disable_parallel_tool_use", false}};
  }

  // Must run before the steps below: it is handed the body to fill in, and they read "thinking"
  // and "output_config" from it.
  apply_anthropic_reasoning(request.model, request.reasoning_effort, max_tokens, request.cache_prewarm, own_endpoint,
                            body);

  if (const Json* schema = request.requested_schema()) {
    // An existing output_config is extended, not replaced, so settings already in it survive next
    // to the schema format.
    if (!body.contains("output_config")) body["output_config"] = Json::object();
    body["output_config"]["format"] = Json{{"type", "json_schema"}, {"schema", anthropic_output_schema(*schema)}};
  }

  if (!thinking_kept(body)) {
    Json kept = Json::array();
    for (Json& message : body["messages"]) {
      if (message.is_object() && message.contains("content") && message["content"].is_array()) {
        Json& content = message["content"];
        // Separates a message emptied by the stripping from one that was empty before. An
        // assistant message holding only a thinking block is dropped here, even in last place; one
        // that began empty goes on to drop_empty_assistant_messages, which keeps it if it is last.
        bool had_blocks = !content.empty();
        remove_thinking_blocks(content);
        if (had_blocks && content.empty()) continue;
      }
      kept.push_back(std::move(message));
    }
    body["messages"] = std::move(kept);
  }
  drop_empty_assistant_messages(body["messages"]);

  // A manual budget must fit below max_tokens, which is 0 in a pre-warm, so the combination is
  // refused here before a request is made.
  if (request.cache_prewarm) {
    auto thinking = body.find("thinking");
    if (thinking != body.end() && thinking->value("type", "") == "enabled")
      return wendro::fail(
          fmt::format("Cache pre-warm is not supported with a manual thinking budget ({})", request.model));
  }
  return body;
}

wendro::Result<ProviderResponse> run_anthropic_chat(ChatRequest request) {
  const std::string endpoint = anthropic_endpoint_url();
  const std::optional<std::string> models_url = anthropic_models_url(endpoint);
  // Starts as the wish to use threads and is cleared once the API reports them as unsupported,
  // which leads to the plain body further down.
  bool threads = models_url.has_value() && !request.cache_prewarm;

  auto headers = anthropic_auth_headers(request);
  if (!headers) return tl::unexpected(headers.error());
  // Runs before the body is built and before any network call. It also refuses async tools on a
  // foreign endpoint, so the later async check is not skipped for a request that needs it.
  if (auto checked = check_async_tool_request(request, models_url); !checked) return tl::unexpected(checked.error());

  const std::string system = anthropic_system_text(request.messages);
  auto body = assemble_anthropic_body(request, anthropic_conversation_json(request.messages), system, models_url.has_value());
  if (!body) return tl::unexpected(body.error());

  bool async_active = false;
  if (uses_async_tools(request) && models_url) {
    auto running = check_async_tool_results(*body, request.model, *models_url, *headers);
    if (!running) return tl::unexpected(running.error());
    async_active = *running;
  }

  AnthropicRequestParams params = AnthropicRequestParams::from(request, endpoint, *headers);
  params.credentials.add(env_text(kKeyVariable));
  params.credentials.add(env_text(kOauthVariable));
  // The continuation lookup and the fingerprint both get this same value, null when there are no
  // tools. If the two differed, a later call could not match the thread it should continue.
  const Json tools = body->contains("tools") ? (*body)["tools"] : Json(nullptr);

  // Continue a thread, create one, or send the plain body.
  std::optional<wendro::Result<ProviderResponse>> answer;
  bool threaded = false;
  if (threads) {
    if (auto continuation = find_anthropic_thread_continuation(request.messages, system, tools)) {
      // These messages are a separate array from the one in the body, so the clean-up done during
      // assembly has not touched them.
      drop_empty_assistant_messages(continuation->messages);
      auto sent = send_anthropic_request(
          params, build_thread_continue_body(*body, continuation->previous_message_id, continuation->messages));
      if (sent) {
        answer = std::move(sent);
        threaded = true;
      } else {
        // Restart leaves `threads` set and falls through to creating a new thread; Unsupported
        // skips that and sends the plain body; any other error goes to the caller at once.
        switch (classify_thread_error(sent.error())) {
          case ThreadErrorClass::Restart:
            log_debug(kAnthropicTarget, "Anthropic thread can't be continued; starting a new one",
                      {{"error", sent.error().to_string()}});
            break;
          case ThreadErrorClass::Unsupported: threads = false; break;
          case ThreadErrorClass::Other: return sent;
        }
      }
    }
    if (!threaded && threads) {
      // Works on a copy, so `body` stays free of the thread entry for the plain send and for the
      // retry below.
      Json create = *body;
      create["thread"] = Json{{"type", "create"}};
      auto sent = send_anthropic_request(params, create);
      if (sent) {
        answer = std::move(sent);
        threaded = true;
      } else if (classify_thread_error(sent.error()) == ThreadErrorClass::Unsupported) {
        threads = false;
      } else {
        // Here Restart is an error like any other, since there is no older thread left to give up.
        return sent;
      }
    }
  }
  // Still empty when threads were off or turned out to be unsupported. In the longest case a
  // continue, a create and this plain send follow one another.
  if (!answer) answer = send_anthropic_request(params, *body);
  if (!*answer) return std::move(*answer);
  ProviderResponse response = std::move(**answer);

  // A pre-warm asks for no output, so an empty turn is expected and must not set off the retry or
  // the schema check.
  if (request.cache_prewarm) return response;

  std::optional<std::string> fingerprint;
  // Taken over the full request history, since the thread now covers all of it. A refusal gets no
  // fingerprint and so no marker.
  if (threaded && response.finish_reason != "refusal")
    fingerprint = anthropic_thread_fingerprint(system, tools, request.messages, request.messages.size());

  bool check_structure = true;
  if (is_empty_anthropic_turn(response)) {
    // While a tool call is still running, Claude may end its turn with nothing to say. Asking it
    // to continue would be pointless, and with no text there is nothing to hold against the
    // schema.
    if (async_active && response.finish_reason == "end_turn") {
      log_debug(kAnthropicTarget, "Anthropic ended an empty turn over a running call; it goes back to the caller");
      check_structure = false;
    } else {
      log_warning(kAnthropicTarget, "Empty Anthropic turn; retrying once with a continuation prompt",
                  {{"finish_reason", response.finish_reason.value_or("")}});
      // The plain body again, never a thread call: a thread that was just
      // continued cannot be continued from the same point twice.
      Json again = *body;
      again["messages"].push_back(Json{{"role", "user"}, {"content", "Please continue"}});
      auto second = send_anthropic_request(params, again);
      if (!second) return second;
      // Both calls were made, so the caller gets the sum of their usage. The first usage is copied
      // before `response` is overwritten.
      TokenUsage total = response.exchange.usage;
      add_usage(total, second->exchange.usage);
      response = std::move(*second);
      response.exchange.usage = total;
      // The new answer came from a plain body and belongs to no thread, so marking it would point
      // later calls at a thread that lacks it.
      fingerprint.reset();
    }
  }

  if (fingerprint) apply_thread_marker(response, *fingerprint);

  if (const Json* schema = request.requested_schema(); schema && check_structure)
    return check_structured_output(std::move(response), *schema, "anthropic", params.credentials);
  return response;
}

}  // namespace lumolib::llm
