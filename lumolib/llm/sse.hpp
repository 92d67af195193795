#pragma once
// Reading a streamed (`text/event-stream`) answer into one JSON document.
//
// `read_sse_stream` sends a provider's prepared request, splits the event
// stream into lines and events as chunks arrive, folds each event with the
// stream accumulator, and at the terminal event returns the assembled
// document as if the vendor had answered without streaming. An answer that
// is not an event stream (a status outside 2xx, another content type) is read
// whole and returned unchanged for the provider to judge.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/stream_assembly.hpp"

namespace lumolib::llm {

// No answer head, or no further chunk, within the stream time limit.
// Message: "Stream timed out after {} without response data".
struct StreamTimeout : wendro::ErrorDetail {
  explicit StreamTimeout(Duration l) : limit(l) {}
  Duration limit;
};
wendro::Error stream_timeout(Duration limit);

// A duration in its short form with a unit: "30s", "1.5s", "500ms", "250us", "10ns".
std::string format_short_duration(Duration duration);

inline constexpr std::size_t kMaxSseEventBytes = 16777216;  // current line plus pending event data

// Whether an answer head announces an event stream (a 2xx status and the
// media type text/event-stream, in any letter case).
bool is_event_stream(const http::Response& head);

// A request time limit in whole milliseconds, at least one.
std::chrono::milliseconds to_ms(Duration duration);

// Takes an answer's head, then feeds an event stream to `Decoder` (whose
// `feed` yields the finished document once it has one, and whose `dialect`
// names the stream), or collects a plain body whole within the body limit.
template <typename Decoder>
class EventStreamHandler : public http::StreamHandler {
 public:
  EventStreamHandler(Decoder decoder, const std::string& url) : decoder_(std::move(decoder)), url_(url) {}

  bool on_head(const http::Response& head) override {
    response_.status = head.status;
    for (const http::Header& header : head.headers) response_.headers.emplace_back(header.name, header.value);
    content_type_ = head.header("Content-Type").value_or("");
    streaming_ = is_event_stream(head);
    return true;
  }

  bool on_data(std::string_view piece) override {
    if (!streaming_) {
      if (piece.size() > http::kMaxBodyBytes - body_.size()) {
        error_ = http::to_error(http::body_too_large(url_, http::kMaxBodyBytes));
        return false;
      }
      body_.append(piece);
      return true;
    }
    auto fed = decoder_.feed(piece);
    if (!fed) {
      error_ = std::move(fed.error());
      return false;
    }
    if (*fed) {
      answer_ = std::move(*fed);
      return false;  // the rest of the body is never read
    }
    return true;
  }

  wendro::Result<ProviderHttpResponse> finish() {
    if (error_) return tl::unexpected<wendro::Error>(std::move(*error_));
    if (!streaming_) {
      response_.body = http::decode_body_text(
          body_, content_type_.empty() ? std::nullopt : std::optional<std::string_view>(content_type_));
      return std::move(response_);
    }
    if (!answer_) return tl::unexpected<wendro::Error>(incomplete_stream(decoder_.dialect()));
    response_.body = answer_->dump(-1, ' ', false, Json::error_handler_t::replace);
    return std::move(response_);
  }

 private:
  Decoder decoder_;
  const std::string& url_;
  ProviderHttpResponse response_;
  std::string content_type_;
  std::string body_;
  bool streaming_ = false;
  std::optional<Json> answer_;
  std::optional<wendro::Error> error_;
};

// The line and event framing of one stream, fed chunk by chunk.
class SseDecoder {
 public:
  explicit SseDecoder(StreamDialect dialect) : accumulator_(dialect) {}
  // The next chunk: nothing yet, the finished document (bytes after the
  // terminal event are not looked at), or an error.
  wendro::Result<std::optional<Json>> feed(std::string_view chunk);
  StreamDialect dialect() const { return accumulator_.dialect(); }

 private:
  wendro::Result<std::optional<Json>> end_line();

  StreamAccumulator accumulator_;
  std::string line_;
  std::string pending_;
  bool after_cr_ = false;
  bool first_line_done_ = false;
};

using ExtraHeaders = std::map<std::string, std::string>;

// Sends `request` asking for an event stream and returns the assembled
// answer. `request_timeout` bounds the whole exchange; `stream_timeout` each
// wait for the head and for every chunk. The request's stop token cancels.
wendro::Result<ProviderHttpResponse> read_sse_stream(http::Request request, std::optional<Duration> request_timeout,
                                                     std::optional<Duration> stream_timeout,
                                                     const std::optional<ExtraHeaders>& extra_headers,
                                                     StreamDialect dialect,
                                                     const http::Client& client = http::shared_http_client());

}  // namespace lumolib::llm
