#pragma once
// `wendro configure` run in a pseudo-terminal, read as a user would see it.
// Include only in test sources.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"

namespace wendro::testing {

inline constexpr winsize kPtySize{30, 100, 0, 0};

// `wendro configure` run in a pseudo-terminal of `size` (100 x 30 cells
// unless told), or with `shell_line` the line `sh -c` runs there, "$0"
// naming the binary.
class PtyRun {
 public:
  explicit PtyRun(const Sandbox& sandbox, const std::vector<std::string>& extra_env = {}, winsize size = kPtySize,
                  const std::string& shell_line = {}) {
    std::vector<std::string> env_text = extra_env;
    for (std::string& entry : sanitizer_environment()) env_text.push_back(std::move(entry));
    for (const auto& [name, value] : sandbox.options().env) env_text.push_back(name + "=" + value);
    env_text.push_back(std::string("PATH=") + std::getenv("PATH"));
    env_text.push_back("TERM=xterm");
    env_text.push_back("NO_COLOR=1");
    const std::string binary = wendro_binary().string();
    // Built before the fork: the child of a process with threads only execs.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string program = shell_line.empty() ? binary : "/bin/sh";
    std::vector<std::string> argv_text = {"wendro", "configure"};
    if (!shell_line.empty()) argv_text = {"sh", "-c", shell_line, binary};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(program.c_str(), argv.data(), env.data());
      ::_exit(127);
    }
    watch_child(pid_);  // a session leader of its own
  }
  ~PtyRun() {
    if (pid_ > 0 && !reaped_) stop_child(pid_, SIGKILL);
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` shows after what earlier waits consumed.
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (true) {
      const std::size_t found = output_.find(text, seen_);
      if (found != std::string::npos) {
        seen_ = found + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (read_some(100) == Read::end) return false;
    }
  }

  void send(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // Reads to the end and gives the exit status.
  int finish() {
    while (read_some(15000) == Read::data) {
    }
    const int status = wait_child(pid_);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  enum class Read { data, nothing, end };
  Read read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) == 0) return Read::nothing;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return Read::end;
    output_.append(buffer, static_cast<std::size_t>(n));
    return Read::data;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::size_t seen_ = 0;
};

}  // namespace wendro::testing
