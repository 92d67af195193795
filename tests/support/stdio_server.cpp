/*
 * Spawns the binary with two pipes and keeps the parent's ends. ask() exchanges newline-ended JSON
 * over them, while finish(), wait() and wait_for() collect the exit status. A descriptor of -1
 * means closed and a pid of 0 means already reaped; the other methods rely on both marks to avoid
 * closing or reaping twice.
 */
#include "tests/support/stdio_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/children.hpp"

namespace wendro::testing {

StdioServer::StdioServer(const RunOptions& options, const std::optional<std::filesystem::path>& stderr_file,
                         const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end. The dup2 copies onto 0 and 1 do not inherit the flag.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (stderr_file)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::vector<std::string> env;
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  std::vector<std::string> argv = options.launcher;
  argv.push_back(wendro_binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn_child(argv, env, &actions);
  // The child's ends are closed here too: while the parent held out[1], reading out_ would never
  // meet the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

// Both pipes close before the wait, so a child reading input sees its end and one blocked on a
// full output pipe is released.
StdioServer::~StdioServer() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) wait();
}

void StdioServer::close_input() {
  ::close(in_);
  in_ = -1;
}

void StdioServer::close_output() {
  ::close(out_);
  out_ = -1;
}

int StdioServer::threads() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // "Threads:" is 8 characters; stoi skips the tab that follows.
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

nlohmann::json StdioServer::ask(const nlohmann::json& request) {
  const std::string line = request.dump() + "\n";
  EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  while (true) {
    const auto feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      nlohmann::json answer = nlohmann::json::parse(buffer_.substr(0, feed), nullptr, false);
      // Bytes after the newline stay buffered for the next call. Lines that are not JSON objects
      // or carry another id are dropped.
      buffer_.erase(0, feed + 1);
      if (answer.is_object() && answer.value("id", nlohmann::json()) == request.at("id")) return answer;
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return nlohmann::json();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int StdioServer::finish() {
  if (pid_ <= 0) return status_;
  if (in_ >= 0) close_input();
  char chunk[4096];
  // Drained before waiting, since a child blocked on a full pipe would never exit.
  while (out_ >= 0 && ::read(out_, chunk, sizeof chunk) > 0) {
  }
  return wait();
}

std::optional<int> StdioServer::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const std::optional<int> status = wait_child_for(pid_, limit);
  if (!status) return std::nullopt;
  pid_ = 0;
  // A signal death is reported as a shell does: signal 9 gives 137.
  status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  return status_;
}

// Needs a child not yet reaped, as it does not check pid_ itself.
int StdioServer::wait() {
  const int status = wait_child(pid_);
  pid_ = 0;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

}  // namespace wendro::testing
