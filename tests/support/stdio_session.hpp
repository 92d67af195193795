#pragma once
// `wendro serve --stdio` driven one request at a time: each request line is
// written and its answer awaited before the test goes on, so a test can let
// background work of the server finish between two events. Standard error
// goes to a file. Include only in *_e2e_test.cpp sources.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace wendro::testing {

class StdioSession {
 public:
  StdioSession(const RunOptions& options, fs::path err_path) : err_path_(std::move(err_path)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = wendro_binary().string(), serve = "serve", stdio = "--stdio";
    char* argv[] = {binary.data(), serve.data(), stdio.data(), nullptr};
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~StdioSession() { finish(); }
  StdioSession(const StdioSession&) = delete;
  StdioSession& operator=(const StdioSession&) = delete;

  bool running() const { return pid_ > 0; }

  // Writes the lines; gives the answer line of request `id`, none when the
  // server sends none within the time limit.
  std::optional<std::string> ask(const std::string& lines, int id,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (in_ < 0 || ::write(in_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto line = rpc_response_line(buffered_, id)) return line;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return rpc_response_line(buffered_, id);
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Standard error so far.
  std::string err() const { return fs::exists(err_path_) ? read_text(err_path_) : std::string(); }

  // Closes standard input and waits for the exit; gives the exit status.
  int finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = -1;
    if (pid_ > 0) {
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      pid_ = 0;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return status;
  }

 private:
  fs::path err_path_;
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace wendro::testing
