#pragma once
// Folding a streamed answer back into one JSON document.
//
// Vendors stream an answer as JSON events; `accumulate_sse_event` folds them,
// one event's data text at a time, into the document the vendor would have
// sent without streaming, so a provider reads streamed and plain answers
// alike. Three event shapes are understood (`StreamDialect`). The error kinds
// below are error details, so the retry policy can tell a transient vendor
// error inside a stream from a broken stream.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wendro/core/result.hpp"

namespace lumolib::llm {

// Which event shape a stream carries; written "Chat", "Messages", "Responses".
enum class StreamDialect : uint8_t { Chat, Messages, Responses };
std::string_view dialect_name(StreamDialect dialect);

// A vendor's overload, rate or server error reported inside a stream: worth
// repeating the request. Message: "Transient provider stream error: {}".
struct TransientStreamError : wendro::ErrorDetail {
  explicit TransientStreamError(nlohmann::json error_object) : error(std::move(error_object)) {}
  nlohmann::json error;
  std::shared_ptr<const wendro::ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override;
};

// The body ended before the terminal event. Message: "{} stream ended before
// its terminal event" with the dialect's name.
struct IncompleteStream : wendro::ErrorDetail {
  explicit IncompleteStream(StreamDialect d) : dialect(d) {}
  StreamDialect dialect;
};

// A malformed or inconsistent stream, or a plain vendor error inside it: not
// worth repeating. Its message is the wrapped failure's, unchanged.
struct TerminalStreamError : wendro::ErrorDetail {};

wendro::Error transient_stream_error(nlohmann::json error_object);
wendro::Error incomplete_stream(StreamDialect dialect);
// An `IncompleteStream` or `TransientStreamError` comes back unchanged; every
// other failure is marked as a `TerminalStreamError`.
wendro::Error into_stream_error(wendro::Error error);
// A `TransientStreamError` for overload, rate and server errors; otherwise
// the plain "Provider stream error: {}".
wendro::Error classify_stream_error(const nlohmann::json& error_value);

inline constexpr uint64_t kMaxStreamDataBytes = 268435456;  // 256 MiB per stream

// The state of one streamed answer; one per request.
class StreamAccumulator {
 public:
  explicit StreamAccumulator(StreamDialect dialect) : dialect_(dialect) {}
  StreamDialect dialect() const { return dialect_; }
  bool terminal() const { return terminal_; }

  // One event's data text: nothing yet, the finished document (at the
  // terminal event), or an error (already passed through into_stream_error).
  wendro::Result<std::optional<nlohmann::json>> accumulate(std::string_view data);

 private:
  wendro::Status chat_chunk(nlohmann::json& chunk);
  // The common small chunk (scalars and one choice with a flat delta) folded
  // straight from its text, exactly as `chat_chunk` folds its parsed form;
  // none when the chunk has another shape and must be parsed whole.
  std::optional<wendro::Status> chat_fast_chunk(std::string_view data);
  wendro::Status finish_chat();
  wendro::Status messages_event(nlohmann::json& event);
  wendro::Status responses_event(nlohmann::json& event);

  StreamDialect dialect_;
  nlohmann::json root_ = nlohmann::json::object();
  std::map<uint64_t, nlohmann::json> choices_;
  std::map<uint64_t, nlohmann::json> blocks_;
  std::map<uint64_t, std::string> partial_inputs_;
  std::set<uint64_t> open_blocks_;
  uint64_t total_bytes_ = 0;
  bool terminal_ = false;
};

inline wendro::Result<std::optional<nlohmann::json>> accumulate_sse_event(StreamAccumulator& accumulator,
                                                                          std::string_view data) {
  return accumulator.accumulate(data);
}

}  // namespace lumolib::llm
