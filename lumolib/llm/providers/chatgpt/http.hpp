#pragma once
// One streaming HTTP attempt of the ChatGPT provider: the bearer from the
// stored sign-in, the POST to the Responses endpoint, the event stream read
// by its own parser, one replay after a 401, and the sorting of failures into
// retryable ones and final ones (marked `TerminalStreamError`).
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/providers/chatgpt/events.hpp"
#include "lumolib/llm/stream_assembly.hpp"

namespace lumolib::llm {

inline constexpr std::size_t kChatGptMaxSseBytes = 16777216;

// The line and event framing of one event stream, fed piece by piece.
class ChatGptSseReader {
 public:
  // Nothing yet, or the final response object (the rest is not read).
  wendro::Result<std::optional<Json>> feed(std::string_view piece);
  StreamDialect dialect() const { return StreamDialect::Responses; }

 private:
  wendro::Result<std::optional<Json>> end_line();

  std::string line_;
  std::string data_;
  bool after_cr_ = false;
  bool first_line_done_ = false;
  CollectedOutputItems items_;
};

std::optional<std::map<std::string, std::string>> extra_headers_without_turn_state(const ChatRequest& request);

struct ChatGptHttpExchange {
  std::optional<Duration> request_timeout;
  std::optional<Duration> stream_timeout;
  std::optional<std::map<std::string, std::string>> extra_headers;
  std::stop_token stop;
};

// Sends one prepared request and reads its answer; an event stream's answer
// body is the final response's compact JSON text.
wendro::Result<ProviderHttpResponse> exchange_chatgpt_http(http::Request request, const ChatGptHttpExchange& options);

struct ChatGptHttpSuccess {
  Json response;
  std::optional<std::string> turn_state;
  std::string text;  // the answer's body as received
};

struct ChatGptHttpAttempt {
  std::string body_text;  // the serialised request body
  ChatGptHttpExchange exchange;
  bool want_turn_state = false;
};

wendro::Result<ChatGptHttpSuccess> run_chatgpt_http_attempt(const ChatGptHttpAttempt& attempt);

// Marks a failure final unless it comes from the transport, is a
// `ChatGptStreamError`, or is a stream time-out or cut-off.
wendro::Error classify_chatgpt_failure(wendro::Error error);

}  // namespace lumolib::llm
