#pragma once
// One line of compact JSON per message: the framing between wendro's
// processes and their machine-wide local model workers (the shared
// embedding service, the turn scorer), on loopback sockets and on a child's
// standard output alike.
//
// A line, its line feed included, holds at most 8 MiB; the reader never
// keeps more than that plus one byte, whatever the peer sends.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::inference {

inline constexpr std::size_t kLineLimit = 8'388'608;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What kind of input/output failure an error of this framing is, so that a
// caller can tell a peer that went away from one that answered badly.
struct IoFailure : ErrorDetail {
  enum class Kind { system, unexpected_eof, invalid_data, timed_out };
  Kind kind = Kind::system;
  int code = 0;  // errno for system failures
  IoFailure(Kind k, int c) : kind(k), code(c) {}
};

// The IoFailure anywhere in the error's chain, if any.
const IoFailure* io_failure(const Error& error);

// Writes `json` (compact, no line feed inside) and one line feed. A text
// longer than the limit minus one is refused before any byte is written:
// "local inference service message exceeds byte limit". Sockets are written
// without SIGPIPE. Past the deadline the write fails as timed out.
Status write_inference_line(int fd, std::string_view json, Deadline deadline = std::nullopt);

// Reads lines from one descriptor, keeping what follows a line for the next.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, its line feed included; none at the end of the stream
  // between lines. Errors: "local inference service line exceeds byte limit",
  // "local inference service line is incomplete" (unexpected end of stream),
  // invalid UTF-8 (invalid data), a time-out past the deadline, or the
  // system's error.
  Result<std::optional<std::string>> read_line(Deadline deadline = std::nullopt);

 private:
  int fd_;
  std::string buffer_;
};

// The result wrapper of the turn scorer's lines: `{"Ok":<value>}` with the
// value's compact JSON (or "null"), `{"Err":"<text>"}`.
std::string ok_line(std::string_view value_json);
std::string err_line(std::string_view text);

}  // namespace wendro::inference
