/*
 * Sends a gateway request as one WebSocket text message and turns the single reply envelope into
 * the same ProviderHttpResponse that HTTP gives. run_gateway_websocket picks a pooled or private
 * session, sets one deadline for all attempts and runs websocket_exchange under the retry rules.
 * An attempt holds the session's lock while it reuses or opens a connection, sends, and waits for
 * the reply. Once sending has begun, failures of the connection or of a malformed reply are marked
 * final, whereas an envelope with 429 or 5xx is a known outcome and may be retried.
 */
#include "lumolib/llm/providers/stavrin_websocket.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "lumolib/llm/providers/stavrin.hpp"
#include "lumolib/llm/providers/stavrin_wire.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/stream_assembly.hpp"
#include "lumolib/ws/pool.hpp"
#include "lumolib/ws/transport.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;
using wendro::fail;
using ws::Clock;
using ws::Instant;

// A failure that ends the call at once: the outcome of a request that may
// have reached the gateway is unknown, so it is never sent again.
tl::unexpected<Error> final_unexpected(Error error) {
  return tl::unexpected<Error>(std::move(error).with_detail(TerminalStreamError{}));
}

// The gateway's own pool of sessions, for the life of the process; at exit
// its parked connections are closed and their idle readers joined.
ws::SharedWebSocketPool& gateway_pool() {
  // Created on first use; the language makes that safe when several threads arrive together.
  static ws::SharedWebSocketPool pool;
  return pool;
}

// Only the scheme changes; host, port and path stay. "http:" cannot match an "https:" address
// because its fifth character differs, so the order of the tests does not matter.
std::string websocket_url(const std::string& http_url) {
  if (http_url.starts_with("https:")) return "wss:" + http_url.substr(6);
  if (http_url.starts_with("http:")) return "ws:" + http_url.substr(5);
  return http_url;
}

// Requests share a session only if address, key, session id and headers agree. The call must have
// a session_id, as it is dereferenced here unchecked; run_gateway_websocket calls this only for
// pooled calls.
ws::PoolKey gateway_session_key(const GatewayWebSocketCall& call) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : call.headers) headers.emplace_back(ascii_lowercase(header.name), header.value);
  // Sorting lower-cased names makes the key independent of header order and case. The stable sort
  // keeps repeated values of one name in their sent order, which can carry meaning.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts{*call.session_id};
  for (auto& [name, value] : headers) {
    parts.push_back(std::move(name));
    parts.push_back(std::move(value));
  }
  return ws::websocket_pool_key(call.url, call.key, parts);
}

// The seconds of a duration in their shortest decimal form: 600, 2.5.
std::string seconds_text(Duration limit) {
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

Error gateway_timeout(Duration limit) {
  return provider_failure(ProviderError::timeout(std::string(kStavrinProviderName)))
      .context(fmt::format("Stavrin WebSocket timed out after {}s", seconds_text(limit)));
}

// A stop signal that fires when the caller cancels or, once armed, when the
// deadline comes. An attempt watches the deadline itself; the timer thread is
// needed only for the waits between attempts, so it starts with the first
// retry and a call that succeeds at once starts no thread.
class DeadlineStop {
 public:
  // The callback holds `this`, so the object must stay where it was built. If the caller has
  // already cancelled, the callback runs right here and the token is stopped from the start.
  DeadlineStop(const std::optional<std::stop_token>& caller, Instant deadline) : deadline_(deadline) {
    if (caller) forward_.emplace(*caller, std::function<void()>([this] { source_.request_stop(); }));
  }
  ~DeadlineStop() {
    // The timer thread uses source_ and deadline_, so it must be ended before they go. Its own
    // stop request wakes the wait, and the join does not last until the deadline.
    if (timer_.joinable()) {
      timer_.request_stop();
      timer_.join();
    }
  }
  // Starts the timer at the first call; later retries find it running and return. No lock guards
  // timer_, so calls must not overlap.
  void arm() {
    if (timer_.joinable()) return;
    timer_ = std::jthread([this](std::stop_token own) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate is always false, so the wait ends only at the deadline or on the timer's own
      // stop. Checking the latter keeps a call that is finishing from being reported as past its
      // deadline.
      if (!wake.wait_until(lock, own, deadline_, [] { return false; }) && !own.stop_requested())
        source_.request_stop();
    });
  }
  std::stop_token token() const { return source_.get_token(); }
  // Asks the clock rather than the token, because the timer may never have been armed and the
  // token also fires when the caller cancels.
  bool expired() const { return Clock::now() >= deadline_; }

 private:
  Instant deadline_;
  // Declared before forward_ and timer_, so it is destroyed after both and neither can touch a
  // dead stop source.
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::jthread timer_;
};

// Opens a new connection within the opening limit; refusals are worded here.
wendro::Result<std::unique_ptr<ws::WebSocketConnection>> open_gateway_connection(const GatewayWebSocketCall& call) {
  ws::OpenOptions options;
  for (const auto& header : call.headers) options.headers.emplace_back(header.name, header.value);
  options.timings.connect_timeout = kStavrinWebSocketOpenLimit;
  options.read_message_max = kStavrinWebSocketMaxMessage;
  options.write_buffer_bytes = 128u * 1024;
  const Instant started = Clock::now();
  auto opened = ws::open_websocket(websocket_url(call.url), options);
  if (opened) return opened;
  Error& error = opened.error();
  // The server answered the upgrade with an HTTP status, so the request itself has not been sent.
  // That leaves 429 and 5xx open to a retry, while other statuses, such as 401, are final.
  if (const auto* refused = error.find_detail<ws::WebSocketUpgradeRefused>()) {
    ProviderHttpResponse answer{refused->status, refused->headers, refused->body};
    if (answer.status == 429 || answer.status >= 500) return tl::unexpected(gateway_retryable_status(answer, false));
    std::optional<std::string> key;
    if (!call.key.empty()) key = call.key;
    return final_unexpected(gateway_status_error(answer.status, redact_call_key(answer.body, key), call.own_key));
  }
  if (error.find_detail<ws::WebSocketUpgradeIncomplete>())
    return final_unexpected(std::move(error).context("Completing Stavrin WebSocket upgrade"));
  // The elapsed time decides the wording: a failure at or past the opening limit is reported as a
  // timeout, an earlier one keeps its own error.
  if (Clock::now() - started >= kStavrinWebSocketOpenLimit)
    return fail(gateway_timeout(kStavrinWebSocketOpenLimit).context("Opening Stavrin WebSocket connection"));
  return fail(std::move(error).context("Opening Stavrin WebSocket connection"));
}

// One attempt: the session's parked connection or a new one, the request
// out as one text message, one envelope back. A 2xx reply parks the
// connection for the session's next request; anything else discards it.
wendro::Result<ProviderHttpResponse> websocket_exchange(const GatewayWebSocketCall& call,
                                                        const ws::WebSocketSession& session, bool pooled,
                                                        Instant deadline, std::stop_token stop) {
  // Held until the function returns, so calls of one session take turns and cannot mix their
  // messages on its connection.
  ws::SessionLock slot = session.lock();
  std::unique_ptr<ws::WebSocketConnection> connection = ws::reclaim_parked_connection(*slot, kStavrinProviderName);
  // Nothing to reuse, as on the first call of a session or after a failed exchange.
  if (!connection) {
    auto opened = open_gateway_connection(call);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
  }
  // From here on the gateway may have received the request, so a failed send is final.
  if (auto sent = ws::websocket_send_with_timeout(*connection, call.body_text); !sent)
    return final_unexpected(std::move(sent.error()));
  auto message = ws::receive_websocket_message_until(*connection, deadline, stop);
  if (!message) return final_unexpected(std::move(message.error()));
  // A successful result without a message means the wait ended by the stop signal or the deadline.
  // If the armed timer caused the stop, run_gateway_websocket replaces this cancellation with the
  // timeout error.
  if (!*message) {
    if (stop.stop_requested()) return fail(provider_failure(ProviderError::cancelled()));
    return final_unexpected(Error("Stavrin WebSocket reply not received before the deadline"));
  }
  switch ((*message)->kind) {
    case ws::WebSocketMessage::Kind::Text: break;
    case ws::WebSocketMessage::Kind::Binary:
      return final_unexpected(Error("Stavrin WebSocket returned binary data; expected a JSON text envelope"));
    case ws::WebSocketMessage::Kind::Close:
      return final_unexpected(Error(fmt::format(
          "Stavrin WebSocket closed before its reply (code {}); request outcome is unknown, not retried",
          websocket_close_code_name((*message)->close_code))));
    case ws::WebSocketMessage::Kind::End:
      return final_unexpected(
          Error("Stavrin WebSocket disconnected before its reply; request outcome is unknown, not retried"));
  }
  auto answer = envelope_to_response((*message)->text);
  if (!answer) return final_unexpected(std::move(answer.error()));
  // The gateway has answered, so the outcome is known and the error is not marked final. The
  // connection is not parked, and the next attempt starts without it.
  if (answer->status == 429 || answer->status >= 500) return tl::unexpected(gateway_retryable_status(*answer, true));
  if (answer->status >= 200 && answer->status <= 299) {
    // A private session ends with its call, so parking would serve no later request and the
    // connection is closed. The result of closing is ignored because the answer is already in
    // hand.
    if (pooled) slot->parked = ws::park_websocket_connection(std::move(connection));
    else (void)ws::close_websocket(*connection);
  }
  slot->last_activity = Clock::now();
  return answer;
}

}  // namespace

std::string websocket_close_code_name(uint16_t code) {
  switch (code) {
    case 1000: return "Normal";
    case 1001: return "Away";
    case 1002: return "Protocol";
    case 1003: return "Unsupported";
    case 1005: return "Status";
    case 1006: return "Abnormal";
    case 1007: return "Invalid";
    case 1008: return "Policy";
    case 1009: return "Size";
    case 1010: return "Extension";
    case 1011: return "Error";
    case 1012: return "Restart";
    case 1013: return "Again";
    case 1015: return "Tls";
    default: break;
  }
  // Codes without a name above fall into ranges: 1004 gives "Reserved(1004)", 3000 "Iana(3000)",
  // 4001 "Library(4001)" and 999 "Bad(999)".
  if (code >= 1000 && code <= 2999) return fmt::format("Reserved({})", code);
  if (code >= 3000 && code <= 3999) return fmt::format("Iana({})", code);
  if (code >= 4000 && code <= 4999) return fmt::format("Library({})", code);
  return fmt::format("Bad({})", code);
}

// Checks the envelope as strictly as a real HTTP answer, since later steps treat the result as
// one. The first bad header fails the whole envelope.
wendro::Result<ProviderHttpResponse> envelope_to_response(std::string_view text) {
  auto envelope = read_envelope(text);
  if (!envelope) return fail(std::move(envelope.error()).context("Malformed Stavrin WebSocket envelope"));
  if (envelope->status < 100 || envelope->status > 599) return fail("Invalid Stavrin WebSocket envelope status");
  ProviderHttpResponse answer;
  answer.status = envelope->status;
  for (const auto& [name, value] : envelope->headers) {
    // "content-type" passes and "Content-Type" fails; names are refused rather than converted.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      return fail("Stavrin WebSocket envelope header names must be lowercase");
    if (!http::is_valid_header_name(name)) return fail(fmt::format("invalid HTTP header name `{}`", name));
    if (!http::is_valid_header_value(value)) return fail(fmt::format("invalid value for HTTP header `{}`", name));
    answer.headers.emplace_back(name, value);
  }
  // The body arrives as JSON and is written back to text, because assemble_gateway_response parses
  // text whichever transport was used.
  answer.body = gateway_body_text(envelope->body.get());
  return answer;
}

wendro::Result<ProviderHttpResponse> run_gateway_websocket(const GatewayWebSocketCall& call,
                                                           const RetryInputs& retry) {
  // Checked before a session is taken or a connection opened; a body of exactly the limit is
  // accepted.
  if (call.body_text.size() > kStavrinWebSocketMaxRequest)
    return fail("Stavrin WebSocket request exceeds the 16 MiB limit");
  ws::WebSocketSession session;  // private unless the call names its session
  const bool pooled = call.session_id.has_value();
  if (pooled) {
    auto taken = gateway_pool().take(gateway_session_key(call));
    if (!taken) return fail(std::move(taken.error()));
    session = *taken;
  }
  const Duration limit = call.request_timeout.value_or(kStavrinWebSocketDefaultDeadline);
  const Instant now = Clock::now();
  // Comparing with the time left on the clock avoids overflow: a limit too large to add to now
  // becomes the latest possible instant, in effect no deadline.
  const Instant deadline = limit >= Instant::max() - now ? Instant::max() : now + std::chrono::duration_cast<Clock::duration>(limit);
  DeadlineStop stop(retry.cancel_signal, deadline);
  RetryInputs inputs = retry;
  // The retry loop now watches the combined signal, so a wait between attempts ends at the
  // deadline as well as on the caller's cancellation.
  inputs.cancel_signal = stop.token();
  // The first retry notice arms the timer, then the caller's notifier runs if there is one. `stop`
  // is captured by reference, so it must be declared before `inputs` and outlive the loop.
  inputs.retry_notifier = std::make_shared<const std::function<void(const RetryNotice&)>>(
      [&stop, outer = retry.retry_notifier](const RetryNotice& notice) {
        stop.arm();
        if (outer && *outer) (*outer)(notice);
      });
  auto answer = run_with_retry(inputs, [&](std::stop_token token) {
    return websocket_exchange(call, session, pooled, deadline, std::move(token));
  });
  const bool caller_cancelled = retry.cancel_signal && retry.cancel_signal->stop_requested();
  // After the deadline, whatever error the last attempt left is replaced by one timeout message,
  // unless the caller cancelled. An answer that did arrive is returned even if the deadline has
  // since passed.
  if (!answer && stop.expired() && !caller_cancelled) return fail(gateway_timeout(limit));
  return answer;
}

}  // namespace lumolib::llm
