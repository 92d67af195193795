/*
 * Builds a ChatGPT request from a chat request, runs it over HTTP or WebSocket under the retry
 * loop, and hands the answer to the shared Responses parser. On the HTTP path a process-wide store
 * links calls of one session: prepare_chatgpt_http_headers reads or clears the session's turn
 * state before sending, and record_chatgpt_turn_state saves the one returned after success. The
 * store is guarded by its mutex, which is not held while a request runs. Model limits, vision
 * support and pricing are delegated to the OpenAI provider's rules.
 */
#include "lumolib/llm/providers/chatgpt/provider.hpp"

#include <chrono>
#include <list>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/providers/chatgpt/auth.hpp"
#include "lumolib/llm/providers/chatgpt/events.hpp"
#include "lumolib/llm/providers/chatgpt/http.hpp"
#include "lumolib/llm/providers/chatgpt/websocket.hpp"
#include "lumolib/llm/providers/openai.hpp"
#include "lumolib/llm/providers/responses.hpp"
#include "lumolib/llm/retry.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;
using wendro::Result;

constexpr std::string_view kTurnStateHeader = "x-codex-turn-state";

// Session id → turn state, least recently used first.
struct TurnStateStore {
  // Must be held around find, touch and any use of the iterators they work with; the methods do
  // not lock it themselves.
  std::mutex mutex;
  std::list<std::pair<std::string, std::string>> pairs;

  // A linear search, which the capacity limit on the list keeps short.
  std::list<std::pair<std::string, std::string>>::iterator find(std::string_view session) {
    for (auto it = pairs.begin(); it != pairs.end(); ++it)
      if (it->first == session) return it;
    return pairs.end();
  }
  // Splicing within the same list moves the node to the most recently used end without copying,
  // and `it` stays valid, so callers may go on using it.
  void touch(std::list<std::pair<std::string, std::string>>::iterator it) { pairs.splice(pairs.end(), pairs, it); }
};

TurnStateStore& turn_state_store() {
  static TurnStateStore store;
  return store;
}

const OpenAiProvider& openai_rules() {
  static const OpenAiProvider provider;
  return provider;
}

}  // namespace

// Makes the body for either transport. The two differ in one member: WebSocket messages name their
// type, while HTTP requests ask for a stream.
Result<Json> build_chatgpt_request_body(const ChatRequest& request, bool websocket) {
  auto items = build_responses_api_request(request.messages, std::nullopt, false, request.tools, std::string("chatgpt"));
  if (!items) return tl::unexpected(items.error());
  Json input = Json::array();
  for (Json& item : *items) input.push_back(adapt_chatgpt_input_item(std::move(item)));
  Json body = Json::object();
  body["model"] = request.model;
  body["input"] = std::move(input);
  body["store"] = false;
  // With "store" false the server keeps no response to refer back to, so the reasoning is
  // requested in encrypted form that can be sent along in later input.
  body["include"] = Json::array({"reasoning.encrypted_content"});
  if (websocket) body["type"] = "response.create";
  else body["stream"] = true;
  if (auto effort = openai_reasoning_effort_value(request.model, request.reasoning_effort))
    body["reasoning"] = Json{{"effort", std::string(*effort)}};
  if (auto tools = build_responses_api_tools(request.tools)) {
    // The tools are wrapped in a single namespace instead of being listed at the top level. Its
    // name must stay equal to the one adapt_chatgpt_input_item puts on earlier function calls, or
    // those would refer to tools that are not declared.
    Json space = Json::object();
    space["description"] = "Tools available in this session.";
    space["name"] = "tools";
    space["tools"] = std::move(*tools);
    space["type"] = "namespace";
    body["tools"] = Json::array({std::move(space)});
  }
  if (request.response_format)
    if (auto text = build_responses_text_format(request.response_format)) body["text"] = std::move(*text);
  // The session id doubles as cache key, so successive calls of a session share one prompt cache
  // key.
  if (request.session_id) body["prompt_cache_key"] = *request.session_id;
  return body;
}

// Call once per request and before the retry loop, as chat_completion does: it changes the store,
// and all attempts then send the same headers. Without a session id the store is not touched.
std::optional<std::map<std::string, std::string>> prepare_chatgpt_http_headers(const ChatRequest& request) {
  auto headers = extra_headers_without_turn_state(request);
  if (!request.session_id) return headers;
  TurnStateStore& store = turn_state_store();
  std::lock_guard lock(store.mutex);
  if (!headers) headers.emplace();
  // emplace does not overwrite, so a "session-id" given in the caller's extra headers wins over
  // the request's own.
  headers->emplace("session-id", *request.session_id);
  auto it = store.find(*request.session_id);
  // The last message decides. After a user message the stored state is erased; after anything
  // else, such as a tool result, the call continues the turn and sends the state back. For
  // example, user, assistant, tool sends it, and a following user message drops it.
  if (!request.messages.empty() && request.messages.back().role == "user") {
    // A new user turn starts without a turn state.
    if (it != store.pairs.end()) store.pairs.erase(it);
  } else if (it != store.pairs.end()) {
    store.touch(it);
    (*headers)[std::string(kTurnStateHeader)] = it->second;
  }
  return headers;
}

// Saves the turn state of a successful HTTP call. A call without a session id or without a
// returned state leaves the store as it is, including its order of use.
void record_chatgpt_turn_state(const ChatRequest& request, const std::optional<std::string>& turn_state) {
  if (!request.session_id || !turn_state) return;
  TurnStateStore& store = turn_state_store();
  std::lock_guard lock(store.mutex);
  auto it = store.find(*request.session_id);
  if (it != store.pairs.end()) {
    store.touch(it);  // the first value of the turn stays
    return;
  }
  // Room is made before the insertion, so the list does not exceed its capacity. The front entry
  // is the one unused for longest, since touch moves used entries to the back.
  if (store.pairs.size() >= kChatGptTurnStateCapacity) store.pairs.pop_front();
  store.pairs.emplace_back(*request.session_id, *turn_state);
}

std::optional<std::string> stored_chatgpt_turn_state(std::string_view session_id) {
  TurnStateStore& store = turn_state_store();
  std::lock_guard lock(store.mutex);
  auto it = store.find(session_id);
  if (it == store.pairs.end()) return std::nullopt;
  // Returns a copy made under the lock, and does not count as a use: the entry keeps its place in
  // the eviction order.
  return it->second;
}

// Returns the stored access token as it is, with no expiry check and no renewal; sending a request
// goes through ensure_chatgpt_access_token instead.
Result<std::string> ChatGptProvider::api_key() const {
  auto path = chatgpt_credentials_path();
  if (!path) return tl::unexpected(path.error());
  auto record = read_stored_chatgpt_credentials(*path);
  if (!record) return tl::unexpected(record.error());
  return record->access_token;
}

uint64_t ChatGptProvider::max_input_tokens(std::string_view model) const {
  return openai_rules().max_input_tokens(model);
}

bool ChatGptProvider::supports_vision(std::string_view model) const { return openai_rules().supports_vision(model); }

std::optional<ModelPricing> ChatGptProvider::model_pricing(std::string_view model) const {
  return openai_rules().model_pricing(model);
}

Result<ProviderResponse> ChatGptProvider::chat_completion(ChatRequest request) const {
  // Access comes from the stored sign-in, so a key supplied for a single call is refused before
  // any work is done.
  if (auto refused = per_call_key_unsupported_error("chatgpt", request.per_call_api_key))
    return tl::unexpected(std::move(*refused));
  const bool websocket = request.chatgpt_websocket;
  auto body = build_chatgpt_request_body(request, websocket);
  if (!body) return tl::unexpected(body.error());
  // Started outside the retry loop, so the reported time covers failed attempts and the waits
  // between them, not just the attempt that succeeded.
  const auto started = std::chrono::steady_clock::now();
  ResponsesAnswerContext context;
  context.provider_name = "chatgpt";
  // A pointer into `request`, which is held by value and therefore lives until the answer has been
  // parsed.
  context.tools = &request.tools;
  auto elapsed_ms = [started] {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  };

  if (websocket) {
    auto headers = prepare_chatgpt_websocket_headers(request);
    if (!headers) return tl::unexpected(headers.error());
    ChatGptWebSocketAttempt attempt;
    // Points at the local body, which must stay alive and in place until the retry loop has
    // returned.
    attempt.body = &*body;
    attempt.headers = std::move(*headers);
    attempt.model = request.model;
    attempt.session_id = request.session_id;
    attempt.request_timeout = request.request_timeout;
    attempt.stream_timeout = request.stream_timeout;
    // Set from inside the lambda, because the loop itself only passes back a status; it is read
    // only after the loop has reported success.
    std::optional<ChatGptWebSocketSuccess> success;
    auto done = run_retry_loop(RetryInputs::from(request), [&](std::stop_token stop) -> wendro::Status {
      auto result = run_chatgpt_websocket_attempt(attempt, std::move(stop));
      if (!result) return tl::unexpected(std::move(result.error()));
      success = std::move(*result);
      return {};
    });
    if (!done) return tl::unexpected(std::move(done.error()));
    context.request_time_ms = elapsed_ms();
    // The request as sent: a continuation carries only the new items.
    return parse_responses_api_answer(success->request, std::move(success->response), context);
  }

  ChatGptHttpAttempt attempt;
  // Serialised once, so each attempt sends identical bytes. The replace handler turns invalid
  // UTF-8 into U+FFFD, where the default handler would throw.
  attempt.body_text = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  attempt.exchange.request_timeout = request.request_timeout;
  attempt.exchange.stream_timeout = request.stream_timeout;
  attempt.exchange.extra_headers = prepare_chatgpt_http_headers(request);
  attempt.want_turn_state = request.session_id.has_value();
  std::optional<ChatGptHttpSuccess> success;
  auto done = run_retry_loop(RetryInputs::from(request), [&](std::stop_token stop) -> wendro::Status {
    // Each attempt works on its own copy, so its stop token does not carry over to the next one.
    ChatGptHttpAttempt one = attempt;
    one.exchange.stop = std::move(stop);
    auto result = run_chatgpt_http_attempt(one);
    if (!result) return tl::unexpected(std::move(result.error()));
    success = std::move(*result);
    return {};
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  // Reached only after success, so failed attempts leave the stored turn state unchanged.
  record_chatgpt_turn_state(request, success->turn_state);
  context.request_time_ms = elapsed_ms();
  context.text = success->text;
  return parse_responses_api_answer(*body, std::move(success->response), context);
}

}  // namespace lumolib::llm
