#pragma once
// `wendro serve --stdio` driven one request at a time: each request line is
// written and its answer awaited before the test goes on, so a test can let
// background work of the server finish between two events. Standard error
// goes to a file. Include only in *_e2e_test.cpp sources.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/harness.hpp"
#include "tests/support/stdio_server.hpp"

namespace wendro::testing {

class StdioSession {
public:
  StdioSession(const RunOptions &options, fs::path err_path)
      : err_path_(std::move(err_path)), server_(options, err_path_) {}
  StdioSession(const StdioSession &) = delete;
  StdioSession &operator=(const StdioSession &) = delete;

  bool running() const { return server_.in() >= 0; }
  pid_t pid() const { return server_.pid(); }

  // Writes the lines; gives the answer line of request `id`, none when the
  // server sends none within the time limit.
  std::optional<std::string>
  ask(const std::string &lines, int id,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (server_.in() < 0 || ::write(server_.in(), lines.data(), lines.size()) !=
                                static_cast<ssize_t>(lines.size()))
      return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto line = rpc_response_line(buffered_, id))
        return line;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd fd{server_.out(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[4096];
      const ssize_t n = ::read(server_.out(), chunk, sizeof chunk);
      if (n <= 0)
        return rpc_response_line(buffered_, id);
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Standard error so far.
  std::string err() const {
    return fs::exists(err_path_) ? read_text(err_path_) : std::string();
  }

  // Closes standard input and waits for the exit; gives the exit status.
  int finish() { return server_.finish(); }

private:
  fs::path err_path_;
  StdioServer server_;
  std::string buffered_;
};

} // namespace wendro::testing
