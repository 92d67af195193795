#include "lumolib/llm/sse.hpp"

#include <cstring>

#include "lumolib/llm/providers/shared.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;
using wendro::Result;

}  // namespace

bool is_event_stream(const http::Response& head) {
  if (head.status < 200 || head.status > 299) return false;
  auto type = head.header("Content-Type");
  if (!type) return false;
  for (char c : *type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  static constexpr std::string_view kEventStream = "text/event-stream";
  if (media.size() != kEventStream.size()) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEventStream[i]) return false;
  }
  return true;
}

std::chrono::milliseconds to_ms(Duration duration) {
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(duration));
}

std::string format_short_duration(Duration duration) {
  using namespace std::chrono;
  auto count = duration.count();
  if (count < 0) count = 0;
  auto with_fraction = [](long long whole, long long fraction, int digits, const char* unit) {
    std::string text = std::to_string(whole);
    if (fraction > 0) {
      std::string frac = std::to_string(fraction);
      frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + unit;
  };
  if (count >= 1'000'000'000) return with_fraction(count / 1'000'000'000, count % 1'000'000'000, 9, "s");
  if (count >= 1'000'000) return with_fraction(count / 1'000'000, count % 1'000'000, 6, "ms");
  if (count >= 1'000) return with_fraction(count / 1'000, count % 1'000, 3, "us");
  return std::to_string(count) + "ns";
}

wendro::Error stream_timeout(Duration limit) {
  return Error("Stream timed out after " + format_short_duration(limit) + " without response data")
      .with_detail(StreamTimeout(limit));
}

Result<std::optional<Json>> SseDecoder::feed(std::string_view chunk) {
  const char* data = chunk.data();
  size_t size = chunk.size();
  size_t i = 0;
  while (i < size) {
    if (after_cr_) {
      after_cr_ = false;
      if (data[i] == '\n') {  // CR LF ends one line only
        ++i;
        continue;
      }
    }
    // Take the run of ordinary bytes up to the next line end in one step.
    size_t end = i;
    while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
    line_.append(data + i, end - i);
    if (line_.size() + pending_.size() > kMaxSseEventBytes)
      return tl::unexpected<Error>(
          into_stream_error(Error("SSE event exceeds " + std::to_string(kMaxSseEventBytes) + " bytes")));
    if (end == size) break;
    after_cr_ = data[end] == '\r';
    i = end + 1;
    auto done = end_line();
    if (!done || *done) return done;
  }
  return std::nullopt;
}

Result<std::optional<Json>> SseDecoder::end_line() {
  if (auto bad = wendro::utf8::find_invalid(line_))
    return tl::unexpected<Error>(into_stream_error(Error("Invalid UTF-8 in SSE line").caused_by(*bad)));
  std::string_view line = line_;
  if (!first_line_done_) {
    first_line_done_ = true;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  Result<std::optional<Json>> result = std::nullopt;
  if (line.starts_with("data:")) {
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    pending_.append(value);
    pending_ += '\n';
  } else if (line == "data") {
    pending_ += '\n';
  } else if (line.empty() && !pending_.empty()) {
    pending_.pop_back();
    result = accumulator_.accumulate(pending_);
    pending_.clear();
  }
  line_.clear();
  return result;
}

Result<ProviderHttpResponse> read_sse_stream(http::Request request, std::optional<Duration> request_timeout,
                                             std::optional<Duration> stream_timeout_limit,
                                             const std::optional<ExtraHeaders>& extra_headers, StreamDialect dialect,
                                             const http::Client& client) {
  http::set_header(request.headers, "Accept", "text/event-stream");
  apply_extra_headers(request, extra_headers);
  if (request_timeout) request.timeout = to_ms(*request_timeout);
  if (stream_timeout_limit) request.idle_timeout = to_ms(*stream_timeout_limit);
  EventStreamHandler<SseDecoder> handler(SseDecoder(dialect), request.url);
  auto sent = client.exchange(request, handler);
  if (!sent) {
    const http::Error& error = sent.error();
    if (error.kind == http::ErrorKind::Timeout && error.idle_limit)
      return tl::unexpected<Error>(stream_timeout(stream_timeout_limit.value_or(*error.idle_limit)));
    return tl::unexpected<Error>(http::to_error(error));
  }
  return handler.finish();
}

}  // namespace lumolib::llm
