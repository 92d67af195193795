/*
 * Carries one attempt from stored sign-in to parsed response. run_chatgpt_http_attempt obtains a
 * token, and exchange_chatgpt_http posts the body and feeds the answer to a ChatGptSseReader. The
 * reader cuts the bytes into lines, joins data lines into events and passes them to
 * handle_chatgpt_event until a final response or a failure appears. Its buffers and collected
 * items belong to a single stream, so each exchange creates its own reader. Tokens go into a
 * redactor before they are sent, so later error texts can be cleared of them.
 */
#include "lumolib/llm/providers/chatgpt/http.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/http/status.hpp"
#include "lumolib/llm/providers/chatgpt/auth.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/stream_assembly.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;
using wendro::Result;

// Admits tab and printable ASCII only. Bytes from 0x80 up fail whether char is signed (negative,
// below 0x20) or unsigned (above 0x7e). An empty text passes.
bool visible_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}


Error final_failure(Error error) { return std::move(error).with_detail(TerminalStreamError{}); }

}  // namespace

Result<std::optional<Json>> ChatGptSseReader::feed(std::string_view piece) {
  for (char c : piece) {
    if (c == '\r' || c == '\n') {
      // CR, LF and CRLF each end one line. The LF of a CRLF is skipped, as it would otherwise
      // count as an empty line and dispatch the event early. The flag is a member because the pair
      // may be split between two pieces.
      bool skip = c == '\n' && after_cr_;
      after_cr_ = c == '\r';
      if (skip) continue;
      auto ended = end_line();
      // Both a failure and a final response stop the reading here; whatever is left of the piece
      // is not looked at.
      if (!ended || *ended) return ended;
    } else {
      after_cr_ = false;
      line_ += c;
    }
    // Line and event data are counted together, so neither one endless line nor an event of very
    // many short lines can grow past the limit. Exactly 16777216 bytes still pass.
    if (line_.size() + data_.size() > kChatGptMaxSseBytes)
      return tl::unexpected(into_stream_error(Error(fmt::format("SSE event exceeds {} bytes", kChatGptMaxSseBytes))));
  }
  return std::optional<Json>();
}

Result<std::optional<Json>> ChatGptSseReader::end_line() {
  // Checked on the complete line rather than per piece, since a multi-byte character may be split
  // between pieces.
  if (!wendro::utf8::valid(line_)) return tl::unexpected(into_stream_error(Error("Invalid UTF-8 in SSE line")));
  std::string_view line = line_;
  if (!first_line_done_) {
    first_line_done_ = true;
    // A byte order mark is dropped only from the first line of the stream; left in place, it would
    // hide a "data:" prefix.
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  Result<std::optional<Json>> result = std::optional<Json>();
  if (line.empty()) {
    // An empty line ends an event. Without data there is nothing to dispatch, so repeated empty
    // lines do no harm.
    if (!data_.empty()) {
      // Each data line added its own newline, so the last one is surplus: lines "data: {" and
      // "data: }" are stored as "{\n}\n" and parsed as "{\n}".
      if (data_.back() == '\n') data_.pop_back();
      Json event;
      try {
        event = Json::parse(data_);
      } catch (const Json::exception& e) {
        line_.clear();
        return tl::unexpected(Error("Malformed ChatGPT SSE event").caused_by(e.what()));
      }
      data_.clear();
      auto handled = handle_chatgpt_event(items_, std::move(event));
      if (!handled) result = tl::unexpected(std::move(handled.error()));
      else if (auto* final_response = std::get_if<Json>(&*handled)) result = std::optional<Json>(std::move(*final_response));
    }
  } else if (line == "data") {
    data_ += '\n';
  } else if (line.starts_with("data:")) {
    std::string_view rest = line.substr(5);
    // Just one space after the colon belongs to the framing; further spaces are data. Comment
    // lines and fields such as "event:" match no branch and are ignored, as the event type is read
    // from the JSON.
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    data_.append(rest);
    data_ += '\n';
  }
  line_.clear();
  return result;
}

std::optional<std::map<std::string, std::string>> extra_headers_without_turn_state(const ChatRequest& request) {
  if (!request.extra_headers) return std::nullopt;
  std::map<std::string, std::string> kept;
  // Header names are case-insensitive, so any spelling of the turn-state header is left out. The
  // HTTP path adds its own stored value later.
  for (const auto& [name, value] : *request.extra_headers)
    if (!wendro::ascii::iequals(name, "x-codex-turn-state")) kept.emplace(name, value);
  if (kept.empty()) return std::nullopt;
  return kept;
}

Result<ProviderHttpResponse> exchange_chatgpt_http(http::Request request, const ChatGptHttpExchange& options) {
  http::set_header(request.headers, "Accept", "text/event-stream");
  apply_extra_headers(request, options.extra_headers);
  if (options.request_timeout) request.timeout = to_ms(*options.request_timeout);
  if (options.stream_timeout) request.idle_timeout = to_ms(*options.stream_timeout);
  request.stop = options.stop;
  EventStreamHandler<ChatGptSseReader> handler(ChatGptSseReader(), request.url);
  auto sent = http::shared_http_client().exchange(request, handler);
  if (!sent) {
    const http::Error& error = sent.error();
    // An idle time-out is reported as a stream time-out, naming the configured limit or, without
    // one, the limit the client reports. Other failures keep their transport form.
    if (error.kind == http::ErrorKind::Timeout && error.idle_limit)
      return tl::unexpected<Error>(stream_timeout(options.stream_timeout.value_or(*error.idle_limit)));
    return tl::unexpected<Error>(http::to_error(error));
  }
  return handler.finish();
}

Error classify_chatgpt_failure(Error error) {
  // These failures keep their details unmarked so that they stay open to another attempt; the rest
  // get the terminal mark.
  if (error.find_detail<http::Error>() || error.find_detail<ChatGptStreamError>() || transport_error_kind(error))
    return error;
  return final_failure(std::move(error));
}

Result<ChatGptHttpSuccess> run_chatgpt_http_attempt(const ChatGptHttpAttempt& attempt) {
  const ChatGptEndpoints endpoints = chatgpt_endpoints();
  http::Request base;
  base.method = "POST";
  base.url = endpoints.responses_url;
  base.headers.push_back({"Content-Type", "application/json"});
  base.body = attempt.body_text;

  auto path = chatgpt_credentials_path();
  if (!path) return tl::unexpected(final_failure(path.error()));
  Redactor redactor;
  auto token = ensure_chatgpt_access_token(*path, endpoints.token_url, std::nullopt);
  if (!token) return tl::unexpected(classify_chatgpt_failure(std::move(token.error())));
  redactor.add(*token);

  // Sent from a copy, because `base` is needed again, still without a bearer, if the answer is a
  // 401.
  http::Request first = base;
  http::set_header(first.headers, "Authorization", "Bearer " + *token);
  auto answer = exchange_chatgpt_http(std::move(first), attempt.exchange);
  if (answer && answer->status == 401) {
    // Passing the refused token forces a renewal even if its stored expiry still looks fresh. The
    // replay happens once; a second 401 falls through to the final failure at the end.
    auto renewed = ensure_chatgpt_access_token(*path, endpoints.token_url, *token);
    if (!renewed) return tl::unexpected(classify_chatgpt_failure(redact_error(renewed.error(), redactor)));
    redactor.add(*renewed);
    http::Request replay = std::move(base);
    http::set_header(replay.headers, "Authorization", "Bearer " + *renewed);
    answer = exchange_chatgpt_http(std::move(replay), attempt.exchange);
  }
  if (!answer) return tl::unexpected(classify_chatgpt_failure(redact_error(answer.error(), redactor)));

  if (answer->status >= 200 && answer->status <= 299) {
    std::optional<std::string> turn_state;
    if (attempt.want_turn_state) {
      if (auto header = answer->header("x-codex-turn-state")) {
        if (!visible_or_tab(*header))
          return wendro::fail("ChatGPT response returned an invalid x-codex-turn-state header");
        turn_state = *header;
      }
    }
    Json document;
    try {
      document = Json::parse(answer->body);
    } catch (const Json::exception& e) {
      return tl::unexpected(final_failure(Error("Malformed ChatGPT response").caused_by(e.what())));
    }
    return ChatGptHttpSuccess{std::move(document), std::move(turn_state), std::move(answer->body)};
  }
  const std::string body = redactor.apply(answer->body);
  std::string message = fmt::format("ChatGPT API error {}: {}", http::status_with_reason(answer->status), body);
  // The code is read from the body as received, while the message uses the redacted copy. The code
  // is only compared and does not enter the message.
  std::optional<std::string> code = chatgpt_error_code_of(answer->body);
  bool plan_usage = code && code->starts_with("subscription_sharing_usage");
  // Status 429 and 5xx are normally worth a retry, but not when the code reports plan usage: a 429
  // with "subscription_sharing_usage_limit_exceeded" becomes final and gets its explanation.
  if ((answer->status == 429 || answer->status >= 500) && !plan_usage)
    return tl::unexpected(retry_after_from_response(*answer, std::move(message)));
  return tl::unexpected(final_failure(chatgpt_api_error(code, std::move(message))));
}

}  // namespace lumolib::llm
