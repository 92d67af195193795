/*
 * Moves newline-ended JSON messages over a descriptor, under one byte limit that counts the
 * newline in both directions. Writing and reading wait by the same poll loop against an absolute
 * deadline, so a message that moves in many pieces gets no extra time for each. I/O failures carry
 * an `IoFailure` detail that `io_failure` finds again; a message over the limit fails with text
 * alone. Reply lines are built without their newline, which the writer adds.
 */
#include "wendro/core/inference_line.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "wendro/core/utf8.hpp"

namespace wendro::inference {

namespace {

Error io_error(IoFailure::Kind kind, int code, std::string message) {
  return Error(std::move(message)).with_detail(IoFailure(kind, code));
}

Error system_error(int code) { return io_error(IoFailure::Kind::system, code, errno_text(code)); }

// Waits until the descriptor is ready for `events`; false with errno set to
// ETIMEDOUT past the deadline.
bool wait_ready(int fd, short events, const Deadline& deadline) {
  if (!deadline) return true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    // The cast above drops fractions of a millisecond, so one is added to keep the last poll from
    // ending just short of the deadline. A wait over 60 s is polled in turns.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// For `wait_ready`'s errno only: an ETIMEDOUT that `send` or `read` reports itself stays of kind
// `system`.
Error wait_error(int code) {
  if (code == ETIMEDOUT) return io_error(IoFailure::Kind::timed_out, code, "timed out");
  return system_error(code);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

const IoFailure* io_failure(const Error& error) { return error.find_detail<IoFailure>(); }

// `json` must hold no raw newline, since the reader ends a line at the first one. A failure midway
// may leave part of the line sent.
Status write_inference_line(int fd, std::string_view json, Deadline deadline) {
  if (json.size() > kLineLimit - 1) return fail("local inference service message exceeds byte limit");
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  std::string_view rest = line;
  bool socket = true;
  while (!rest.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return fail(wait_error(errno));
    ssize_t n = socket ? ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) : ::write(fd, rest.data(), rest.size());
    // Not a socket (a pipe, say): nothing went, so the same bytes are tried again with `write`.
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(system_error(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> LineReader::read_line(Deadline deadline) {
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline + 1 > kLineLimit) return fail("local inference service line exceeds byte limit");
      std::string line = buffer_.substr(0, newline + 1);
      // Taken out before the UTF-8 check, so after a bad line the next call starts at the
      // following one.
      buffer_.erase(0, newline + 1);
      if (!utf8::valid(line))
        return fail(io_error(IoFailure::Kind::invalid_data, 0, "stream did not contain valid UTF-8"));
      return std::optional<std::string>(std::move(line));
    }
    scanned = buffer_.size();
    if (buffer_.size() > kLineLimit) return fail("local inference service line exceeds byte limit");
    if (!wait_ready(fd_, POLLIN, deadline)) return fail(wait_error(errno));
    char chunk[65536];
    // Never hold more than the limit plus one byte of one line.
    const std::size_t room = kLineLimit + 1 - buffer_.size();
    ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, room));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(system_error(errno));
    }
    if (n == 0) {
      if (buffer_.empty()) return std::optional<std::string>{};
      buffer_.clear();
      return fail(io_error(IoFailure::Kind::unexpected_eof, 0, "local inference service line is incomplete"));
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// `value_json` goes in unescaped, so it must already be JSON; an empty one gives {"Ok":null}.
std::string ok_line(std::string_view value_json) {
  std::string out = "{\"Ok\":";
  out.append(value_json.empty() ? std::string_view("null") : value_json);
  out.push_back('}');
  return out;
}

std::string err_line(std::string_view text) { return "{\"Err\":" + json_string(text) + "}"; }

}  // namespace wendro::inference
