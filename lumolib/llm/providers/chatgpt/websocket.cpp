/*
 * Sends one Responses request over a WebSocket and reads events until the response is complete. An
 * attempt gets an access token, takes the session's slot from a process-wide pool and holds its
 * lock while it reclaims or opens a connection, sends one frame and reads the answer. A finished
 * connection is parked with a Continuation beside it, so that the next request can leave out items
 * that were already exchanged. Failures travel up with typed details attached; those details
 * decide at the end whether the attempt may be repeated or is marked final.
 */
#include "lumolib/llm/providers/chatgpt/websocket.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/chatgpt/auth.hpp"
#include "lumolib/llm/providers/chatgpt/events.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/stream_assembly.hpp"
#include "lumolib/ws/pool.hpp"
#include "lumolib/ws/transport.hpp"

namespace lumolib::llm {

// Named, not anonymous: the library builds in unity batches, and these
// helpers must not meet their namesakes in a neighbouring file.
namespace chatgpt_ws_detail {

using wendro::Error;
using wendro::Result;
using ws::Clock;
using ws::Instant;

constexpr std::string_view kProvider = "chatgpt";
constexpr std::string_view kLogTarget = "lumolib::llm::providers::chatgpt::websocket";
constexpr std::chrono::seconds kSetupLimit{20};

// Where the conversation on a connection stands after its last response:
// the items that response has seen, by count and digest, never in clear.
struct Continuation {
  // Goes into the next frame as `previous_response_id`; an empty id is refused before this struct
  // is filled.
  std::string previous_response_id;
  // Input items plus output items of the finished exchange, which is also the index of the first
  // item a continuation has to send.
  uint64_t sent_item_count = 0;
  std::array<unsigned char, 32> sent_items_digest{};
};

// Which failures of the WebSocket client are worth another attempt: a
// connection or protocol failure is, a handshake the server botched is not.
struct WebSocketClientFailure : wendro::ErrorDetail {
  explicit WebSocketClientFailure(bool h) : handshake(h) {}
  // Set when the upgrade was left incomplete. It is the one value that turns this detail into a
  // final failure in is_retryable.
  bool handshake;
};

// The static is built on first use, under the language's guarantee for concurrent callers, and
// lives until the process ends. Parked connections can therefore outlast the attempt that opened
// them.
ws::SharedWebSocketPool& chatgpt_pool() {
  static ws::SharedWebSocketPool pool;
  return pool;
}

Error final_failure(Error error) { return std::move(error).with_detail(TerminalStreamError{}); }

Error client_failure(Error error, std::string context, bool handshake) {
  return std::move(error).context(std::move(context)).with_detail(WebSocketClientFailure(handshake));
}

Error cancelled() { return provider_failure(ProviderError::cancelled()); }

// Counts in floating-point seconds so that a fraction survives: 1500 ms reads as 1.5.
std::string seconds_text(Duration limit) { return fmt::format("{}", std::chrono::duration<double>(limit).count()); }

Error setup_timeout() {
  return provider_failure(ProviderError::timeout(std::string(kProvider)))
      .context(fmt::format("ChatGPT WebSocket timed out after {}s {}", kSetupLimit.count(), "during connection setup"));
}

Error deadline_timeout(Duration limit) {
  return provider_failure(ProviderError::timeout(std::string(kProvider)))
      .context(fmt::format("ChatGPT WebSocket timed out after {}s before the complete response (request deadline)",
                           seconds_text(limit)));
}

// The detail makes this failure retryable. The error takes its text from `detail` first, and only
// then is `detail` moved into it.
Error cut_off() {
  ChatGptStreamError detail(ChatGptStreamError::Kind::CutOff, "ChatGPT stream ended without response.completed");
  return Error(detail.message).with_detail(std::move(detail));
}

// Whether the attempt loop may try again after this failure.
bool is_retryable(const Error& error) {
  // The checks run from specific to general, and the first detail found decides. An error with
  // none of these details is not retried.
  if (error.find_detail<ChatGptStreamError>()) return true;
  // A liveness failure is settled here: a missed heartbeat or a stuck write may be retried, any
  // other kind may not, whatever else the error carries.
  if (auto kind = ws::liveness_kind(error))
    return *kind == ws::LivenessKind::HeartbeatTimeout || *kind == ws::LivenessKind::WriteTimeout;
  if (error.find_detail<StreamTimeout>()) return true;
  // A provider error also ends the search. Timeouts of the setup and of the request deadline both
  // arrive here as TimeoutError and count as retryable, while a cancelled call does not.
  if (const ProviderError* provider = provider_error_of(error))
    return provider->kind == ProviderError::Kind::TimeoutError;
  if (error.find_detail<RetryableStatusError>()) return true;
  if (error.find_detail<http::Error>()) return true;
  if (const auto* client = error.find_detail<WebSocketClientFailure>()) return !client->handshake;
  return false;
}

// A cancelled call goes back without the final mark although is_retryable refuses it, so the
// caller can still tell a cancel from a failure.
Error classify(Error error) {
  if (has_provider_error(error, ProviderError::Kind::Cancelled) || is_retryable(error)) return error;
  return final_failure(std::move(error));
}

// Only the scheme changes: "https:" is six characters long, so substr(6) keeps the slashes and all
// that follows. A URL with another scheme, "wss:" and "ws:" included, is returned as it is.
std::string websocket_url(const std::string& url) {
  if (url.starts_with("https:")) return "wss:" + url.substr(6);
  if (url.starts_with("http:")) return "ws:" + url.substr(5);
  return url;
}

// Invalid UTF-8 is replaced instead of making dump throw, so text from a message or header cannot
// end the call with an exception here.
std::string compact_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// SHA-256 over the first `first_count` items of `first`, then over all of `second` if given.
// `first_count` must not exceed the size of `first`, because the loop indexes without a check.
std::array<unsigned char, 32> digest_items(const Json& first, size_t first_count, const Json* second) {
  std::array<unsigned char, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t i = 0; i < first_count; ++i) digest_json_item(ctx, first[i]);
  // Output items are put into the form of input items before hashing. The next request brings them
  // back as plain input, and the two digests can match only if both sides hash the same form.
  if (second)
    for (const Json& item : *second) digest_json_item(ctx, adapt_chatgpt_input_item(item));
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &size);
  EVP_MD_CTX_free(ctx);
  return out;
}

// A negative limit counts as zero, which puts the deadline at `from` itself. A limit that would
// run past the end of the clock gives no value, and callers take that as no deadline.
std::optional<Instant> deadline_after(Instant from, Duration limit) {
  auto ticks = std::chrono::duration_cast<Clock::duration>(limit);
  if (ticks.count() < 0) ticks = Clock::duration::zero();
  if (ticks > Instant::max() - from) return std::nullopt;
  return from + ticks;
}

// What one exchange needs, gathered by exchange_over_chatgpt_session. The pointers borrow from
// that function's arguments and are valid only while it runs.
struct ExchangeInput {
  std::string url;
  const std::string* token = nullptr;
  const ChatGptWebSocketHeaders* headers = nullptr;
  const Json* body = nullptr;
  std::optional<Duration> stream_timeout;
  // Kept beside `deadline` for the wording of the timeout error; the waiting itself goes by
  // `deadline`.
  std::optional<Duration> request_timeout;
  std::optional<Instant> deadline;
  std::stop_token stop;
};

// A new connection through the upgrade, within the setup limit (or the
// request deadline when that comes first); refusals are worded here.
Result<std::unique_ptr<ws::WebSocketConnection>> open_connection(const ExchangeInput& in) {
  ws::OpenOptions options;
  options.headers.emplace_back("Authorization", "Bearer " + *in.token);
  for (const auto& header : *in.headers) options.headers.push_back(header);
  const Instant started = Clock::now();
  Duration limit = kSetupLimit;
  bool deadline_first = false;
  // With 5 s left before the deadline the limit drops from 20 s to 5 s and a timeout is reported
  // as the request's; with 60 s left the 20 s stand and it is reported as a setup timeout. A
  // deadline already past gives zero.
  if (in.deadline && *in.deadline - started < limit) {
    limit = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*in.deadline - started));
    deadline_first = true;
  }
  // The cast cuts off fractions, so a limit below one millisecond would become 0; the floor keeps
  // it at 1 ms.
  options.timings.connect_timeout =
      std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  auto opened = ws::open_websocket(websocket_url(in.url), options);
  if (opened) return opened;
  Error& error = opened.error();
  if (const auto* refused = error.find_detail<ws::WebSocketUpgradeRefused>()) {
    // Kept apart from the other refusals because run_chatgpt_websocket_attempt looks for this
    // detail to decide on renewing the token.
    if (refused->status == 401)
      return tl::unexpected(Error(std::string(kChatGptUnauthorizedText)).with_detail(Unauthorized{}));
    ProviderHttpResponse answer{refused->status, refused->headers, refused->body};
    std::optional<std::string> code = chatgpt_error_code_of(answer.body);
    std::string message =
        fmt::format("ChatGPT WebSocket upgrade failed: {}: {}", http::status_with_reason(answer.status), answer.body);
    // A code with this prefix takes a 429 or 5xx out of the retry-after branch. A plain 429 goes
    // through retry_after_from_response, while a 429 with such a code, or a 403, becomes an API
    // error.
    const bool plan_usage = code && code->starts_with("subscription_sharing_usage");
    if ((answer.status == 429 || answer.status >= 500) && !plan_usage)
      return tl::unexpected(retry_after_from_response(answer, std::move(message)));
    return tl::unexpected(chatgpt_api_error(code, std::move(message)));
  }
  if (error.find_detail<ws::WebSocketUpgradeIncomplete>())
    return tl::unexpected(client_failure(std::move(error), "Completing ChatGPT WebSocket upgrade", true));
  // A timeout is recognised by the time elapsed and not by the error returned. `request_timeout`
  // has a value whenever `deadline_first` is set, since the deadline is computed from it.
  if (Clock::now() - started >= limit) {
    if (deadline_first) return tl::unexpected(deadline_timeout(*in.request_timeout));
    return tl::unexpected(setup_timeout());
  }
  return tl::unexpected(client_failure(std::move(error), "Opening ChatGPT WebSocket connection", false));
}

// One request on the session's connection: reclaimed or opened, sent in
// full or as a continuation, read to the completed response, and parked
// for the session's next request. Any failure drops the connection.
Result<ChatGptWebSocketSuccess> exchange_on_chatgpt_websocket(ws::SessionState& slot, bool pooled,
                                                              const ExchangeInput& in, WebSocketRequestTrace& trace) {
  std::unique_ptr<ws::WebSocketConnection> connection;
  std::optional<Continuation> continuation;
  if (slot.parked) {
    // The state is taken out of the slot before the reclaim, so nothing stale stays behind if the
    // parked connection turns out to be gone. It is used only when that same connection comes
    // back; a new one starts with the full request.
    std::any kept = std::move(slot.beside_parked);
    slot.beside_parked.reset();
    connection = ws::reclaim_parked_connection(slot, kProvider);
    if (connection) {
      trace.reused = true;
      // The pointer form of any_cast yields null for an empty or different value, where the
      // reference form would throw.
      if (const auto* state = std::any_cast<Continuation>(&kept)) continuation = *state;
    }
  }
  if (!connection) {
    auto opened = open_connection(in);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
  }
  // open_connection does not look at the stop token, so a cancel that came during setup is noticed
  // here, before anything is sent.
  if (in.stop.stop_requested()) return tl::unexpected(cancelled());

  const Json& body = *in.body;
  // The frame is a copy that may be shortened. `body` keeps the full input, which the digest for
  // the next request is computed from.
  Json frame = body;
  if (continuation) {
    auto input = body.find("input");
    if (input == body.end() || !input->is_array()) return wendro::fail("ChatGPT request is missing input");
    const size_t seen = continuation->sent_item_count;
    // The size test must come first, as digest_items would otherwise read past the end. If the
    // history was cut or edited, the digests differ and the full request goes out on the same
    // connection.
    if (input->size() >= seen && digest_items(*input, seen, nullptr) == continuation->sent_items_digest) {
      frame["previous_response_id"] = continuation->previous_response_id;
      Json fresh = Json::array();
      // With 5 items seen and 6 in the input, only the item at index 5 is sent. With exactly 5 the
      // array stays empty.
      for (size_t i = seen; i < input->size(); ++i) fresh.push_back((*input)[i]);
      frame["input"] = std::move(fresh);
    }
  }
  const std::string text = compact_text(frame);

  // Set before the send, so a send that fails is traced as a request without events and not as one
  // never sent.
  trace.sent_at = Clock::now();
  // Read from the frame because a reused connection may still carry a full request.
  trace.continued = frame.contains("previous_response_id");
  if (auto sent = ws::websocket_send_with_timeout(*connection, text); !sent) {
    // Liveness errors go up unwrapped and are judged by their kind. Other send failures get the
    // client detail, which allows a retry.
    if (ws::liveness_kind(sent.error())) return tl::unexpected(std::move(sent.error()));
    return tl::unexpected(client_failure(std::move(sent.error()), "Sending the ChatGPT request", false));
  }

  // The stream timeout runs from here and starts again with each message, while the request
  // deadline stays fixed.
  Instant last = Clock::now();
  CollectedOutputItems items;
  Json response;
  for (;;) {
    Instant stop_at = in.deadline.value_or(Instant::max());
    // The earlier limit wins. With a deadline at 60 s, a stream timeout of 10 s and the last
    // message at 55 s, the wait ends at 60 s and not at 65 s.
    if (in.stream_timeout)
      if (auto quiet = deadline_after(last, *in.stream_timeout)) stop_at = std::min(stop_at, *quiet);
    auto received = ws::receive_websocket_message_until(*connection, stop_at, in.stop);
    if (!received) {
      if (ws::liveness_kind(received.error())) return tl::unexpected(std::move(received.error()));
      return tl::unexpected(client_failure(std::move(received.error()), "Reading the ChatGPT response", false));
    }
    // No message means a cancel or an expired limit. The cancel is tested first, then the
    // deadline, so when both limits have run out the deadline is the one reported.
    if (!*received) {
      if (in.stop.stop_requested()) return tl::unexpected(cancelled());
      const bool deadline_passed = in.deadline && Clock::now() >= *in.deadline;
      if (in.stream_timeout && !deadline_passed) return tl::unexpected(stream_timeout(*in.stream_timeout));
      return tl::unexpected(deadline_timeout(in.request_timeout.value_or(Duration::zero())));
    }
    ws::WebSocketMessage& message = **received;
    // This error carries none of the details is_retryable looks for, so it ends up final, as does
    // malformed JSON below.
    if (message.kind == ws::WebSocketMessage::Kind::Binary)
      return wendro::fail("ChatGPT WebSocket returned a binary event; expected JSON text");
    if (message.kind == ws::WebSocketMessage::Kind::Close) {
      record_trace_event(trace, "close");
      return tl::unexpected(cut_off());
    }
    // Ending without a close message is the same failure to the caller, but leaves no "close" in
    // the trace.
    if (message.kind == ws::WebSocketMessage::Kind::End) return tl::unexpected(cut_off());
    last = Clock::now();
    Json event;
    try {
      event = Json::parse(message.text);
    } catch (const Json::exception& e) {
      return tl::unexpected(Error("Malformed ChatGPT WebSocket event").caused_by(e.what()));
    }
    auto type = event.is_object() ? event.find("type") : event.end();
    // Must come before the event is moved into the handler, because `type` points into it. An
    // event without a string type is counted as "untyped" and still handled.
    record_trace_event(trace, type != event.end() && type->is_string() ? type->get_ref<const std::string&>()
                                                                        : std::string_view("untyped"));
    auto handled = handle_chatgpt_event(items, std::move(event));
    if (!handled) return tl::unexpected(std::move(handled.error()));
    // A Json in the result is the completed response; otherwise the loop reads on.
    if (auto* done = std::get_if<Json>(&*handled)) {
      response = std::move(*done);
      break;
    }
  }

  // A request sent in full has not had its input checked yet. Failing in these checks drops the
  // connection, so none is parked with a continuation that could not be used.
  auto input = body.find("input");
  if (input == body.end() || !input->is_array()) return wendro::fail("ChatGPT request is missing input");
  auto output = response.find("output");
  if (output == response.end() || !output->is_array()) return wendro::fail("ChatGPT response is missing output");
  auto id = response.find("id");
  if (id == response.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return wendro::fail("ChatGPT response is missing id");
  Continuation next;
  next.previous_response_id = id->get<std::string>();
  // With 3 input items and 2 output items the count is 5, and the next request should begin with
  // those five in this order.
  next.sent_item_count = input->size() + output->size();
  next.sent_items_digest = digest_items(*input, input->size(), &*output);

  // The caller still holds the session lock here, so the slot can be filled step by step. Without
  // a session id nobody could reclaim the connection, so it is closed, and a failed close is
  // ignored because the answer is already complete.
  if (pooled) {
    slot.parked = ws::park_websocket_connection(std::move(connection));
    slot.beside_parked = std::move(next);
    slot.last_activity = slot.parked->parked_at();
  } else {
    (void)ws::close_websocket(*connection);
  }
  return ChatGptWebSocketSuccess{std::move(frame), std::move(response)};
}

// Waits for the session's lock, giving up when the call is cancelled.
std::optional<ws::SessionLock> lock_session(const ws::WebSocketSession& session, const std::stop_token& stop) {
  // Polls because try_lock cannot wait on a stop token. The pauses go 1, 2, 4, 8, 16, 32 and then
  // 50 ms, so a cancel is noticed after one pause at most. A free lock is taken even if the stop
  // was already requested; the exchange checks again.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto held = session.try_lock()) return held;
    if (stop.stop_requested()) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The session's pooled slot (a private one without a session id), its lock,
// the exchange under the request deadline, and one debug line with the trace.
Result<ChatGptWebSocketSuccess> exchange_over_chatgpt_session(const ChatGptWebSocketAttempt& attempt,
                                                              const std::string& url, const std::string& token,
                                                              const std::stop_token& stop) {
  ws::WebSocketSession session;
  const bool pooled = attempt.session_id.has_value();
  if (pooled) {
    // The token is part of the key, so a renewed token leads to a different slot and never picks
    // up a connection opened with the old one.
    auto key = chatgpt_session_key(*attempt.session_id, attempt.model, token, attempt.headers);
    auto taken = chatgpt_pool().take(key);
    if (!taken) return tl::unexpected(std::move(taken.error()));
    session = *taken;
  }
  // `held` lives until the return, so requests of one session run one after another and cannot mix
  // their frames on the connection.
  auto held = lock_session(session, stop);
  if (!held) return tl::unexpected(cancelled());
  WebSocketRequestTrace trace;
  ExchangeInput in;
  in.url = url;
  in.token = &token;
  in.headers = &attempt.headers;
  in.body = attempt.body;
  in.stream_timeout = attempt.stream_timeout;
  in.request_timeout = attempt.request_timeout;
  // The deadline starts once the lock is held: waiting for an earlier request of the session does
  // not use up the time limit.
  if (attempt.request_timeout) in.deadline = deadline_after(Clock::now(), *attempt.request_timeout);
  in.stop = stop;
  auto result = exchange_on_chatgpt_websocket(**held, pooled, in, trace);
  // Written for failed exchanges too, but not when the pool or the lock gave up before.
  log_debug(kLogTarget, fmt::format("ChatGPT WebSocket response: {}", format_websocket_trace(trace)),
            {{"succeeded", result ? "true" : "false"}});
  return result;
}

// Writes text as a JSON array of byte values: "ab" becomes [97,98]. Any byte can be written this
// way, valid UTF-8 or not. The inner cast keeps bytes above 127 from turning negative where char
// is signed.
std::string byte_array(std::string_view text) {
  Json bytes = Json::array();
  for (char c : text) bytes.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return bytes.dump();
}

// Accepts tab and printable ASCII, and also empty text. Bytes above 0x7e fail whether char is
// signed or not.
bool visible_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Names are lowered before the search, so "Session-Id" and "session-id" are one header. A repeated
// name replaces the value in its old place; the cast is needed because tolower is undefined for
// negative values.
void set_header(ChatGptWebSocketHeaders& headers, std::string_view name, std::string value) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& [existing, old] : headers)
    if (existing == lower) {
      old = std::move(value);
      return;
    }
  headers.emplace_back(std::move(lower), std::move(value));
}

}  // namespace chatgpt_ws_detail


// The order gives the precedence: the extra headers are set last and so replace the User-Agent or
// session id of the same name.
wendro::Result<ChatGptWebSocketHeaders> prepare_chatgpt_websocket_headers(const ChatRequest& request) {
  ChatGptWebSocketHeaders headers;
  const std::string agent = *http::current_user_agent();
  if (!chatgpt_ws_detail::visible_or_tab(agent)) return wendro::fail("Invalid ChatGPT User-Agent");
  chatgpt_ws_detail::set_header(headers, "User-Agent", agent);
  if (request.session_id) {
    if (!http::is_valid_header_value(*request.session_id)) return wendro::fail("Invalid ChatGPT session header");
    chatgpt_ws_detail::set_header(headers, "session-id", *request.session_id);
  }
  if (request.extra_headers) {
    for (const auto& [name, value] : *request.extra_headers) {
      if (!http::is_valid_header_name(name)) return wendro::fail("Invalid ChatGPT header name");
      // The message gives the header's name and leaves out its value.
      if (!http::is_valid_header_value(value)) return wendro::fail(fmt::format("Invalid ChatGPT header {}", name));
      chatgpt_ws_detail::set_header(headers, name, value);
    }
  }
  return headers;
}

std::array<uint8_t, 32> chatgpt_session_key(const std::string& session_id, const std::string& model,
                                            const std::string& access_token, const ChatGptWebSocketHeaders& headers) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The length goes in front as eight bytes, highest first: 258 is written as 0 0 0 0 0 0 1 2.
  // Without it "ab" then "c" would hash like "a" then "bc".
  auto part = [ctx](std::string_view text) {
    unsigned char length[8];
    uint64_t n = text.size();
    for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<unsigned char>(n & 0xff);
    EVP_DigestUpdate(ctx, length, sizeof length);
    EVP_DigestUpdate(ctx, text.data(), text.size());
  };
  part(chatgpt_ws_detail::compact_text(Json::array({session_id, model, access_token})));
  // Sorts pointers so the caller's list keeps its order. The same headers give the same key
  // however they were added.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& header : headers) sorted.push_back(&header);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* header : sorted) part("[" + chatgpt_ws_detail::byte_array(header->first) + "," + chatgpt_ws_detail::byte_array(header->second) + "]");
  std::array<uint8_t, 32> key{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, key.data(), &size);
  EVP_MD_CTX_free(ctx);
  return key;
}

// Times that would come out negative count as zero. For a request sent at 0 s with events at 2, 3
// and 9 s, `first_event_after` is 2 s and `longest_gap` is 6 s.
void record_trace_event(WebSocketRequestTrace& trace, std::string_view type, WebSocketRequestTrace::Instant now) {
  auto since = [now](WebSocketRequestTrace::Instant then) {
    return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration::zero();
  };
  std::optional<WebSocketRequestTrace::Instant> reference;
  // `last_event_at` means something only once a type is recorded; until then the gap is measured
  // from the send.
  if (trace.last_event_type) reference = trace.last_event_at;
  else reference = trace.sent_at;
  if (reference) trace.longest_gap = std::max(trace.longest_gap, since(*reference));
  if (!trace.first_event_after && trace.sent_at) trace.first_event_after = since(*trace.sent_at);
  trace.event_counts[std::string(type)] += 1;
  trace.last_event_type = std::string(type);
  trace.last_event_at = now;
}

void record_trace_event(WebSocketRequestTrace& trace, std::string_view type) {
  record_trace_event(trace, type, std::chrono::steady_clock::now());
}

// The longest gap covers the time up to the last event; silence since then shows only in the "ago"
// figure. Counts follow in name order, as the map is sorted.
std::string format_websocket_trace(const WebSocketRequestTrace& trace, WebSocketRequestTrace::Instant now) {
  if (!trace.sent_at) return "request not sent";
  auto seconds = [](Duration d) { return std::chrono::duration<double>(std::max(d, Duration::zero())).count(); };
  auto since = [&](WebSocketRequestTrace::Instant then) {
    return seconds(std::chrono::duration_cast<Duration>(now - then));
  };
  std::string text = fmt::format("{} request on a {} connection, {:.1f}s since send",
                                 trace.continued ? "continued" : "full", trace.reused ? "reused" : "new",
                                 since(*trace.sent_at));
  if (!trace.first_event_after || !trace.last_event_type) return text + ", no events";
  text += fmt::format(", first event after {:.1f}s, longest gap {:.1f}s, last `{}` {:.1f}s ago; events:",
                      seconds(*trace.first_event_after), seconds(trace.longest_gap), *trace.last_event_type,
                      since(trace.last_event_at));
  for (const auto& [type, count] : trace.event_counts) text += fmt::format(" {}={}", type, count);
  return text;
}

std::string format_websocket_trace(const WebSocketRequestTrace& trace) {
  return format_websocket_trace(trace, std::chrono::steady_clock::now());
}

wendro::Result<ChatGptWebSocketSuccess> run_chatgpt_websocket_attempt(const ChatGptWebSocketAttempt& attempt,
                                                                      std::stop_token stop) {
  const ChatGptEndpoints endpoints = chatgpt_endpoints();
  auto path = chatgpt_credentials_path();
  // A missing credentials path is final at once, without asking classify.
  if (!path) return tl::unexpected(chatgpt_ws_detail::final_failure(std::move(path.error())));
  auto token = ensure_chatgpt_access_token(*path, endpoints.token_url, std::nullopt);
  if (!token) return tl::unexpected(chatgpt_ws_detail::classify(std::move(token.error())));
  // Collects the tokens in use so that errors from here on can have them removed; an upgrade
  // refusal, for one, quotes the server's answer.
  Redactor redactor;
  redactor.add(*token);
  auto result = chatgpt_ws_detail::exchange_over_chatgpt_session(attempt, endpoints.responses_url, *token, stop);
  if (!result && result.error().find_detail<Unauthorized>()) {
    // One new token, and one more exchange with it; a second refusal is final.
    auto renewed = ensure_chatgpt_access_token(*path, endpoints.token_url, *token);
    if (!renewed) return tl::unexpected(chatgpt_ws_detail::classify(redact_error(renewed.error(), redactor)));
    // The old token stays in the redactor beside the new one.
    redactor.add(*renewed);
    result = chatgpt_ws_detail::exchange_over_chatgpt_session(attempt, endpoints.responses_url, *renewed, stop);
  }
  // classify reads the details of the redacted error, so redact_error has to carry them over.
  if (!result) return tl::unexpected(chatgpt_ws_detail::classify(redact_error(result.error(), redactor)));
  return result;
}

std::size_t chatgpt_websocket_pool_size() { return chatgpt_ws_detail::chatgpt_pool().size(); }

}  // namespace lumolib::llm
